#!/usr/bin/python3
"""Fails when a relative link of README.md or docs/*.md names a missing file.

    check_doc_links.py ROOT       checks ROOT/README.md and ROOT/docs/*.md
    check_doc_links.py --self-test

Links are Markdown inline links and images, [text](target) and
![alt](target), and reference definitions, [name]: target. Anchors within a
page (#...), web and mail links are not files and are left alone; a target's
own #anchor is dropped before the file is looked for. Code spans and fenced
code blocks are not text, so what looks like a link there is skipped.
"""
import os
import re
import sys
import tempfile
from urllib.parse import unquote

INLINE = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*(<[^>]*>|[^)\s]+)(?:\s+(?:\"[^\"]*\"|'[^']*'))?\s*\)")
REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
FENCE = re.compile(r"^\s{0,3}(```|~~~)")
CODE_SPAN = re.compile(r"(`+)(?:(?!\1).)+?\1")
NOT_FILES = ("#", "http://", "https://", "mailto:")


def targets(text):
    """(line number, target) of every link outside code."""
    fence = None
    for number, line in enumerate(text.split("\n"), 1):
        opening = FENCE.match(line)
        if fence:
            if opening and opening.group(1) == fence:
                fence = None
            continue
        if opening:
            fence = opening.group(1)
            continue
        line = CODE_SPAN.sub("", line)
        found = [m.group(1) for m in INLINE.finditer(line)]
        reference = REFERENCE.match(line)
        if reference:
            found.append(reference.group(1))
        for target in found:
            if target.startswith("<") and target.endswith(">"):
                target = target[1:-1]
            yield number, target


def broken(path):
    """The links of one Markdown file whose file does not exist."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    here = os.path.dirname(path)
    for number, target in targets(text):
        if not target or target.lower().startswith(NOT_FILES):
            continue
        name = unquote(target.split("#", 1)[0].split("?", 1)[0])
        if not os.path.exists(os.path.join(here, name)):
            yield number, target


def check(root):
    pages = [os.path.join(root, "README.md")]
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        pages += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
    faults = []
    for page in pages:
        if not os.path.isfile(page):
            faults.append(f"{os.path.relpath(page, root)}: missing")
            continue
        for number, target in broken(page):
            faults.append(f"{os.path.relpath(page, root)}:{number}: no file for link {target}")
    return len(pages), faults


def self_test():
    """The checker against a small tree whose faults are known."""
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "docs"))
        os.makedirs(os.path.join(root, "engine"))
        open(os.path.join(root, "engine", "talvex.h"), "w").close()
        open(os.path.join(root, "docs", "a b.png"), "w").close()
        with open(os.path.join(root, "README.md"), "w", encoding="utf-8") as f:
            f.write(
                "# T\n"
                "[ok](docs/page.md) [ok too](docs/page.md#part) ![pic](docs/a%20b.png)\n"
                "[anchor](#t) [web](https://example.org/x.md) [mail](mailto:a@b.c)\n"
                "`[not a link](nowhere.md)` and [titled](engine/talvex.h \"the interface\")\n"
                "```\n[in a block](nowhere.md)\n```\n"
                "[gone](docs/gone.md) ![gone pic](docs/gone.png)\n"
                "[ref]: engine/missing.h\n"
            )
        with open(os.path.join(root, "docs", "page.md"), "w", encoding="utf-8") as f:
            f.write("[up](../engine/talvex.h) [sibling](other.md) [<angled>](<../README.md>)\n")
        pages, faults = check(root)
        expected = [
            "README.md:8: no file for link docs/gone.md",
            "README.md:8: no file for link docs/gone.png",
            "README.md:9: no file for link engine/missing.h",
            "docs/page.md:1: no file for link other.md",
        ]
        if pages != 2 or faults != expected:
            print("self-test failed:", pages, faults, file=sys.stderr)
            return 1
    print("self-test passed")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    pages, faults = check(argv[1])
    for fault in faults:
        print(fault)
    print(f"{pages} pages, {len(faults)} broken links")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

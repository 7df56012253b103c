#!/usr/bin/env python3
"""The maker's download service as the tool tests see it.

serve ROOT CERT KEY: serves the files under ROOT over https on 127.0.0.1
(a port the system chooses, printed on the first line), until standard input
closes. Each request's path is appended to ROOT/_requests.log; ROOT/_routes.json,
read at each request, may give a path its own answer:
{"/path": {"status": 404}} or {"/path": {"nolength": true}} (no Content-Length,
the body ends with the connection); "pace": seconds to wait after each 64 KiB,
so that a client sees the body arrive in several reads.

pack OUT: writes the tar archive OUT from a JSON list of members read on
standard input, each {"name", "type": file|dir|symlink|hardlink, "from": a
file to copy, "data": text, "size": bytes of filler, "mode", "target"}; the
members are written as given, also those no safe archive holds.
"""
import http.server
import io
import json
import os
import ssl
import sys
import tarfile
import threading
import time


def serve(root, cert, key):
    root = os.path.realpath(root)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            with open(os.path.join(root, "_requests.log"), "a") as log:
                log.write(path + "\n")
            try:
                with open(os.path.join(root, "_routes.json")) as f:
                    routes = json.load(f)
            except (OSError, ValueError):
                routes = {}
            route = routes.get(path, {})
            file = os.path.realpath(os.path.join(root, path.lstrip("/")))
            status = route.get("status")
            if status is None:
                status = 200 if file.startswith(root + os.sep) and os.path.isfile(file) else 404
            body = b"not here"
            if status == 200:
                with open(file, "rb") as f:
                    body = f.read()
            self.send_response(status)
            if not route.get("nolength"):
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            for at in range(0, len(body), 65536):
                self.wfile.write(body[at:at + 65536])
                self.wfile.flush()
                if route.get("pace"):
                    time.sleep(float(route["pace"]))

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)

    def watch():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()
    server.serve_forever()


def pack(out):
    members = json.load(sys.stdin)
    with tarfile.open(out, "w") as tar:
        for m in members:
            info = tarfile.TarInfo(m["name"])
            info.mode = m.get("mode", 0o644)
            kind = m.get("type", "file")
            data = None
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = m.get("mode", 0o755)
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = m["target"]
            elif kind == "hardlink":
                info.type = tarfile.LNKTYPE
                info.linkname = m["target"]
            else:
                if "from" in m:
                    with open(m["from"], "rb") as f:
                        data = f.read()
                else:
                    data = m.get("data", "").encode()
                    data += b"#" * max(0, m.get("size", 0) - len(data))
                info.size = len(data)
            tar.addfile(info, io.BytesIO(data) if data is not None else None)


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(*sys.argv[2:5])
    elif sys.argv[1] == "pack":
        pack(sys.argv[2])
    else:
        sys.exit("usage: download_service.py serve ROOT CERT KEY | pack OUT")

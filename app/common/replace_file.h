#pragma once
// Replacing a file whole or not at all: the new content goes to a temporary
// name beside the target and takes the target's name only once written, so
// that a failed write leaves the old file as it was and no half file under
// its name.
#include <QString>

namespace quarlis::app {

// Moves `from` over `to` in one step (both on one file system): false, both
// left as they were, when it cannot; `error` then says why.
bool replaceFile(const QString& from, const QString& to, QString* error = nullptr);

// A new empty file beside `target` whose name is this caller's
// (".<name>.XXXXXX.part"), for a writer that needs a path to write over
// before the result takes the target's name; empty when the folder takes no
// file. The caller removes it or renames it over `target`.
QString reserveNameBeside(const QString& target);

// Copies `from` beside `to`, then over it: false (the old `to` untouched, no
// temporary left) when the copy or the renaming fails.
bool copyReplacing(const QString& from, const QString& to, QString* error = nullptr);

}  // namespace quarlis::app

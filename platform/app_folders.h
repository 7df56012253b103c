#pragma once
// Where the application keeps its own files on Linux.
#include <QString>

namespace quarlis::platform {

// The application's data folder: $XDG_DATA_HOME/Quarlis, by default
// ~/.local/share/Quarlis. Not created here.
QString appSupportFolder();

// The folder of the running program (/proc/self/exe).
QString programFolder();

// Creates `path` (and its parents) if needed and makes it mode 0700.
// Returns whether it is then private to this user (see isPrivateFolder).
bool makePrivateFolder(const QString& path);

// True when `path` is a real folder (not a link) owned by this user that
// no other user can read, write or enter.
bool isPrivateFolder(const QString& path);

// True when `path` is a regular file (not a link) owned by this user that
// no other user can write.
bool isOwnFile(const QString& path);

}  // namespace quarlis::platform

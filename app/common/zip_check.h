#pragma once
// Archives from the network are read before they are unpacked: an entry that
// would land outside the folder (an absolute name, a ".." step, a drive
// letter) or that is a symbolic link refuses the whole archive.
#include <QString>

#include <optional>

namespace quarlis::app {

// Why the ZIP archive at `path` must not be unpacked, or none when every
// entry is a plain file or folder below the unpacking folder. An archive
// whose central directory cannot be read is refused too.
std::optional<QString> zipRefusal(const QString& path);

}  // namespace quarlis::app

#pragma once
#include <QString>

namespace quarlis::platform {

// Shows a file or folder in the user's file manager: the file manager's
// D-Bus ShowItems when one answers, else xdg-open on the folder holding it.
void revealInFileManager(const QString& path);

}  // namespace quarlis::platform

#pragma once
#include <QString>

#include <functional>

namespace quarlis::platform {

// Shows a file or folder in the user's file manager: the file manager's
// D-Bus ShowItems when one answers, else xdg-open on the folder holding it.
void revealInFileManager(const QString& path);

// Opens `url` in the system's browser through xdg-open; `done` gets, on the
// event loop, whether the opener started and succeeded (no browser, or none
// that starts: false).
void openInBrowser(const QString& url, std::function<void(bool opened)> done);

}  // namespace quarlis::platform

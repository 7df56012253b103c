#pragma once
// The user interface's end of the `app/lifecycle` channel: the shell refuses
// every close or quit and sends onCloseRequested; we ask the user, stop the
// private ADB server and answer confirmedQuit. shareFile asks the shell to
// show its share picker.
#include <QString>

#include <functional>

namespace quarlis::app {

inline constexpr const char* lifecycleChannelName = "app/lifecycle";

// Installs the handler of `app/lifecycle` (once; later calls do nothing).
void installWindowLifecycle();

// True while the quit dialog is on screen.
bool quitDialogOpen();

// Sends shareFile(path) and waits for the answer; every failure is
// swallowed. `done` runs once the answer (whatever it is) came back.
void shareFile(const QString& path, std::function<void()> done = {});

}  // namespace quarlis::app

#pragma once
// The user interface's end of the `app/lifecycle` channel: the shell refuses
// every close or quit and sends onCloseRequested; we ask the user, stop the
// private ADB server and answer confirmedQuit. shareFile asks the shell to
// show its share picker.
#include "app/core/lifecycle_channel.h"

namespace quarlis::app {

// Installs the handler of `app/lifecycle` (once; later calls do nothing).
void installWindowLifecycle();

// True while the quit dialog is on screen.
bool quitDialogOpen();

}  // namespace quarlis::app

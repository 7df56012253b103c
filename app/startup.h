#pragma once
// The user interface's entry point: brings the shared services up in their
// order, installs the lifecycle handler and builds the root view.
#include "app/core/startup_steps.h"

class QWidget;

namespace quarlis::app {

class QuarlisApp;

// Runs start-up and returns the root view (not yet shown), or null when the
// preferences cannot be opened (the user has been told; the program stops).
QuarlisApp* startUserInterface(QWidget* parent = nullptr);

}  // namespace quarlis::app

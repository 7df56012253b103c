#pragma once
// The user interface's entry point: brings the shared services up in their
// order, installs the lifecycle handler and builds the root view.
#include <functional>

class QWidget;

namespace quarlis::app {

class QuarlisApp;

// Where services that land later join start-up.
enum class StartupStep {
  // Awaited, in registration order, after the language and the version
  // information: the project list, the preferences of consent and install ping.
  awaited,
  // Started without waiting once the awaited steps are done: the CRS
  // catalogue, the phone receiver, the cloud-jobs poller, the package pre-fetch.
  background,
};
void addStartupStep(StartupStep step, std::function<void()> run);

// Runs start-up and returns the root view (not yet shown), or null when the
// preferences cannot be opened (the user has been told; the program stops).
QuarlisApp* startUserInterface(QWidget* parent = nullptr);

}  // namespace quarlis::app

#pragma once
// Where services that land later join start-up: every layer registers its
// steps here, and the start-up sequence (app/startup.h) runs them.
#include <functional>
#include <vector>
namespace quarlis::app {
enum class StartupStep {
  // Awaited, in registration order, after the language and the version
  // information: the project list, the preferences of consent and install ping.
  awaited,
  // Started without waiting once the awaited steps are done: the CRS
  // catalogue, the phone receiver, the cloud-jobs poller, the package pre-fetch.
  background,
};
void addStartupStep(StartupStep step, std::function<void()> run);
// The steps registered so far for `step`, in registration order.
const std::vector<std::function<void()>>& startupSteps(StartupStep step);
}  // namespace quarlis::app

/*
 * Holds two lists of start-up steps, one per StartupStep, in registration order.
 */
#include "app/core/startup_steps.h"

namespace quarlis::app {
namespace {

std::vector<std::function<void()>>& steps(StartupStep step)
{
  // Built at first use, so the static initialisers of other files can already register.
  static std::vector<std::function<void()>> awaited, background;
  return step == StartupStep::awaited ? awaited : background;
}

}  // namespace

void addStartupStep(StartupStep step, std::function<void()> run) { steps(step).push_back(std::move(run)); }

const std::vector<std::function<void()>>& startupSteps(StartupStep step) { return steps(step); }

}  // namespace quarlis::app

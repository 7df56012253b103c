#pragma once
// The user interface's end of the `app/lifecycle` channel, for every layer:
// the handler that answers the shell's close requests is installed by the
// start-up sequence (app/window_lifecycle.h).
#include "platform/method_channel.h"

#include <QString>

#include <functional>

namespace quarlis::app {

inline constexpr const char* lifecycleChannelName = "app/lifecycle";

// The one application end of the channel.
platform::MethodChannel& lifecycleChannel();

// Sends shareFile(path) and waits for the answer; every failure is
// swallowed. `done` runs once the answer (whatever it is) came back.
void shareFile(const QString& path, std::function<void()> done = {});

}  // namespace quarlis::app

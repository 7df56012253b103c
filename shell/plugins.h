#pragma once
// The native plug-ins the user interface calls. Drag and drop, file pickers,
// the version information, the share picker, preferences and the URL
// launcher are Qt's own facilities; only the GPU render and colourise
// plug-in has a channel of its own.
#include "platform/method_channel.h"

#include <memory>

namespace quarlis::shell {

inline constexpr const char* lumenoChannelName = "lumeno/methods";

// The GPU render and colourise plug-in's end of `lumeno/methods`. Until the
// renderer lands it answers every method with not-implemented.
class LumenoPlugin {
 public:
  LumenoPlugin();

 private:
  platform::MethodChannel m_channel;
};

std::unique_ptr<LumenoPlugin> registerGeneratedPlugins();

}  // namespace quarlis::shell

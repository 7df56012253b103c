#pragma once
// The native plug-ins the user interface calls. Drag and drop, file pickers,
// the version information, the share picker, preferences and the URL
// launcher are Qt's own facilities; only the GPU render and colourise
// plug-in has a channel of its own, `lumeno/methods`.
#include "platform/plugin_host.h"

#include <map>
#include <memory>

namespace quarlis::lumeno {
class LumenoPlugin;
}

namespace quarlis::shell {

inline constexpr const char* lumenoChannelName = "lumeno/methods";

// The shell's texture registry: it keeps each registered texture until it
// is unregistered. No screen shows session textures yet, so a new frame is
// only noted.
class ShellTextureRegistry : public platform::TextureRegistry {
 public:
  int64_t registerTexture(std::shared_ptr<platform::ExternalTexture> texture) override;
  void unregisterTexture(int64_t id) override;
  void textureFrameAvailable(int64_t id) override;

 private:
  int64_t m_next = 0;
  std::map<int64_t, std::shared_ptr<platform::ExternalTexture>> m_textures;
};

// The registered plug-ins, alive as long as the window.
struct GeneratedPlugins {
  GeneratedPlugins();
  ~GeneratedPlugins();
  ShellTextureRegistry textures;
  std::unique_ptr<lumeno::LumenoPlugin> lumeno;
};

std::unique_ptr<GeneratedPlugins> registerGeneratedPlugins();

}  // namespace quarlis::shell

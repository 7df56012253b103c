/*
 * Keeps registered textures alive in an id-keyed map and hands that registry to the GPU plug-in as
 * it registers.
 */
#include "shell/plugins.h"

#include "plugins/lumeno/lumeno_plugin.h"

namespace quarlis::shell {

int64_t ShellTextureRegistry::registerTexture(std::shared_ptr<platform::ExternalTexture> texture)
{
  // Ids start at 1 and are not reused after an unregister.
  m_textures[++m_next] = std::move(texture);
  return m_next;
}

void ShellTextureRegistry::unregisterTexture(int64_t id) { m_textures.erase(id); }

void ShellTextureRegistry::textureFrameAvailable(int64_t) {}

GeneratedPlugins::GeneratedPlugins()
{
  lumeno = lumeno::LumenoPlugin::registerWithRegistrar(platform::PluginRegistrar("LumenoPlugin", textures));
}

// Defined here, where LumenoPlugin is a complete type.
GeneratedPlugins::~GeneratedPlugins() = default;

std::unique_ptr<GeneratedPlugins> registerGeneratedPlugins() { return std::make_unique<GeneratedPlugins>(); }

}  // namespace quarlis::shell

#pragma once
// The plug-in's entry: the channel "lumeno/methods" and its render sessions,
// each an engine, a texture and a serial queue on which every operation of
// that engine runs. Everything here but the engine's work runs on the main
// thread.
#include "plugins/lumeno/lumeno_engine.h"
#include "plugins/lumeno/x4/x4_stream.h"
#include "platform/plugin_host.h"

#include <map>
#include <optional>
#include <memory>

namespace quarlis::lumeno {

class LumenoTexture : public platform::ExternalTexture {
 public:
  explicit LumenoTexture(std::shared_ptr<LumenoEngine> engine) : engine(std::move(engine)) {}
  std::shared_ptr<const void> copyPixelBuffer() override { return engine->currentOutput(); }
  std::shared_ptr<LumenoEngine> engine;
};

// The 360 stream's latest decoded picture; the channel links it to each
// stream it starts.
class DoduzX4PreviewTexture : public platform::ExternalTexture {
 public:
  std::shared_ptr<const void> copyPixelBuffer() override
  {
    const auto linked = stream.lock();
    return linked ? linked->previewFrame() : nullptr;
  }
  std::weak_ptr<DoduzX4Stream> stream;
};

struct LumenoSession {
  std::shared_ptr<LumenoEngine> engine;
  std::shared_ptr<LumenoTexture> texture;
  std::shared_ptr<platform::SerialQueue> queue;
  bool disposing = false;
  uint64_t tag = 0;  // tells a session from a later one under the same id
};

class LumenoPlugin {
 public:
  static std::unique_ptr<LumenoPlugin> registerWithRegistrar(const platform::PluginRegistrar& registrar);
  void handle(const QString& method, const QVariant& arguments, platform::MethodReply result);
  static void report(const std::exception& error, platform::MethodReply result);

 private:
  explicit LumenoPlugin(platform::TextureRegistry& registry) : registry(registry) {}
  platform::TextureRegistry& registry;
  std::map<int64_t, std::shared_ptr<LumenoSession>> sessions;
  std::unique_ptr<platform::MethodChannel> channel;
  uint64_t lastTag = 0;
};

// Channel values as the engine reads them (typed lists of numbers become
// lists of numbers).
LumenoValue fromVariant(const QVariant& v);
QVariant toVariant(const LumenoValue& v);
// A number argument as a 64-bit integer: floats truncated toward zero and
// saturated; NaN and non-numbers are absent.
std::optional<int64_t> integerArgument(const QVariant& v);

}  // namespace quarlis::lumeno

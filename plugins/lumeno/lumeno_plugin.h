#pragma once
// The plug-in's entry: the channel "lumeno/methods" and its render sessions,
// each an engine, a texture and a serial queue on which every operation of
// that engine runs. Everything here but the engine's work runs on the main
// thread.
#include "plugins/lumeno/lumeno_engine.h"
#include "plugins/lumeno/replay/replay_exporter.h"
#include "plugins/lumeno/x4/x4_stream.h"
#include "platform/plugin_host.h"

#include <QVariantMap>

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
  // The attached 360 stream, its preview texture and that texture's id
  // (registered by the first start, kept until dispose).
  std::shared_ptr<DoduzX4Stream> x4;
  std::shared_ptr<DoduzX4PreviewTexture> x4Preview = std::make_shared<DoduzX4PreviewTexture>();
  std::optional<int64_t> x4PreviewID;
  uint64_t tag = 0;  // tells a session from a later one under the same id
};

class LumenoPlugin {
 public:
  static std::unique_ptr<LumenoPlugin> registerWithRegistrar(const platform::PluginRegistrar& registrar);
  void handle(const QString& method, const QVariant& arguments, platform::MethodReply result);
  static void report(const std::exception& error, platform::MethodReply result);

 private:
  void initialize(const QVariantMap& args, platform::MethodReply result);
  void queueWork(const std::shared_ptr<LumenoSession>& session, int64_t textureId,
                 std::function<LumenoMap(LumenoEngine&)> work, platform::MethodReply result);
  bool queueEngineWork(const QString& method, const QVariantMap& args, const std::shared_ptr<LumenoSession>& session,
                       int64_t textureId, platform::MethodReply& result);
  void dispose(const std::shared_ptr<LumenoSession>& session, int64_t textureId, platform::MethodReply result);
  explicit LumenoPlugin(platform::TextureRegistry& registry) : registry(registry) {}
  void startStream(const QVariantMap& args, const std::shared_ptr<LumenoSession>& session, int64_t textureId,
                   bool file, platform::MethodReply result);
  void realign(const QVariantMap& args, const std::shared_ptr<LumenoSession>& session, platform::MethodReply result);
  void exportReplay(const QVariantMap& args, platform::MethodReply result);

  platform::TextureRegistry& registry;
  std::map<int64_t, std::shared_ptr<LumenoSession>> sessions;
  // The newest replay export, finished or not.
  std::shared_ptr<DoduzReplayExporter> exporting;
  // Held weakly by stream callbacks: they do nothing once the plug-in is gone.
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  std::unique_ptr<platform::MethodChannel> channel;
  uint64_t lastTag = 0;
};

// Channel values as the engine reads them (typed lists of numbers become
// lists of numbers).
LumenoValue fromVariant(const QVariant& v);
QVariant toVariant(const LumenoValue& v);
// The message of a failed replay export: the plug-in error's kind and its
// quoted text, or any other error's own text.
QString exportFailureText(const std::exception& error);
// A number argument as a 64-bit integer: floats truncated toward zero and
// saturated; NaN and non-numbers are absent.
std::optional<int64_t> integerArgument(const QVariant& v);

}  // namespace quarlis::lumeno

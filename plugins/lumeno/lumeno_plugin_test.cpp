// The channel "lumeno/methods" in-process, with a texture registry that
// records what the plug-in asks of it.
#include "plugins/lumeno/lumeno_plugin.h"

#include "testing/qt/widget_test.h"

#include <gtest/gtest.h>

#include <QVariantMap>

#include <algorithm>

namespace quarlis::lumeno {
namespace {

using platform::MethodResult;
using quarlis::testing::waitFor;

struct Recorder : platform::TextureRegistry {
  std::vector<std::string> events;
  std::map<int64_t, std::shared_ptr<platform::ExternalTexture>> textures;
  int64_t next = 100;
  int64_t registerTexture(std::shared_ptr<platform::ExternalTexture> t) override
  {
    textures[++next] = std::move(t);
    events.push_back("register " + std::to_string(next));
    return next;
  }
  void unregisterTexture(int64_t id) override
  {
    textures.erase(id);
    events.push_back("unregister " + std::to_string(id));
  }
  void textureFrameAvailable(int64_t id) override { events.push_back("frame " + std::to_string(id)); }
};

struct Fixture {
  Recorder registry;
  platform::PluginRegistrar registrar{"LumenoPlugin", registry};
  std::unique_ptr<LumenoPlugin> plugin = LumenoPlugin::registerWithRegistrar(registrar);
  platform::MethodChannel app{"lumeno/methods", platform::ChannelEnd::app};

  void send(const QString& method, const QVariant& args, std::optional<MethodResult>& answer, const char* tag = nullptr)
  {
    app.invokeMethod(method, args, [this, &answer, tag](MethodResult r) {
      if (tag) registry.events.push_back(std::string("reply ") + tag);
      answer = std::move(r);
    });
  }
  MethodResult call(const QString& method, const QVariant& args = {})
  {
    std::optional<MethodResult> answer;
    send(method, args, answer);
    EXPECT_TRUE(waitFor([&] { return answer.has_value(); }, 20000));
    return answer.value_or(MethodResult::error("timeout"));
  }
};

QVariantMap withId(qlonglong id, QVariantMap m = {})
{
  m.insert("textureId", id);
  return m;
}

TEST(LumenoPlugin, ChannelCases)
{
  Fixture f;
  // A new session: the frame signal comes before the reply.
  f.registry.events.clear();
  std::optional<MethodResult> answer;
  f.send("initialize", QVariantMap{{"width", 64}, {"height", 64.9}, {"pointChunkSize", 16}}, answer, "initialize");
  ASSERT_TRUE(waitFor([&] { return answer.has_value(); }, 20000));
  ASSERT_TRUE(answer->isSuccess()) << answer->errorMessage.toStdString();
  const qlonglong id = answer->value.toMap().value("textureId").toLongLong();
  EXPECT_EQ(f.registry.events, (std::vector<std::string>{"register " + std::to_string(id), "frame " + std::to_string(id),
                                                          "reply initialize"}));
  EXPECT_EQ(answer->value.toMap().value("points").toLongLong(), 0);
  auto frame = std::static_pointer_cast<const quarlis::gpu::PixelBuffer>(f.registry.textures.at(id)->copyPixelBuffer());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 64);

  struct Case {
    const char* name;
    QString method;
    QVariant args;
    MethodResult::Kind kind;
    QString code;
    QString message;
  };
  const QString notInit = "rgb_not_initialized", bad = "rgb_invalid_arguments";
  const Case cases[] = {
      {"no id before the name", "appendPoints", QVariantMap{{"xyz", QVariant::fromValue(QList<double>{1, 2, 3})}},
       MethodResult::Kind::error, notInit, "Renderer not initialized or disposed."},
      {"unknown name, no id", "frobnicate", QVariant(), MethodResult::Kind::error, notInit, ""},
      {"unknown name, stale id", "frobnicate", withId(999), MethodResult::Kind::error, notInit, ""},
      {"id as NaN", "reset", QVariantMap{{"textureId", std::nan("")}}, MethodResult::Kind::error, notInit, ""},
      {"unknown name, live id", "frobnicate", withId(id), MethodResult::Kind::notImplemented, "", ""},
      {"Float64List xyz", "appendPoints", withId(id, {{"xyz", QVariant::fromValue(QList<double>{1, 2, 3})}}),
       MethodResult::Kind::error, bad, "xyz must be Float32List."},
      {"xyz missing", "appendPoints", withId(id), MethodResult::Kind::error, bad, "xyz must be Float32List."},
      {"engine check", "appendPoints", withId(id, {{"xyz", QVariant::fromValue(QList<float>{1, 2})}}),
       MethodResult::Kind::error, bad, "xyz must contain Float32 x,y,z triples."},
      {"view check", "setView", withId(id, {{"zoom", 0}}), MethodResult::Kind::error, bad, "View zoom must be positive."},
      {"limits", "initialize", QVariantMap{{"width", 10}}, MethodResult::Kind::error, bad,
       "Texture dimensions must be 64…2048; pointChunkSize must be 1…1048576."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t sessions = f.registry.textures.size();
    const MethodResult r = f.call(c.method, c.args);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.errorCode, c.code);
    if (!c.message.isEmpty()) {
      EXPECT_EQ(r.errorMessage, c.message);
    }
    EXPECT_EQ(f.registry.textures.size(), sessions);
  }

  // Points with colours as any typed list; the map comes back.
  const MethodResult added = f.call("appendPoints", withId(id, {{"xyz", QVariant::fromValue(QList<float>{1, 2, 3, 4, 5, 6})},
                                                                {"rgb", QByteArray("\x01\x02\x03", 3)}}));
  ASSERT_TRUE(added.isSuccess()) << added.errorMessage.toStdString();
  EXPECT_EQ(added.value.toMap().value("points").toLongLong(), 2);
  EXPECT_EQ(added.value.toMap().value("colored").toLongLong(), 1);

  // Two views then dispose: replies in order, those after the dispose call
  // without a frame signal; later calls find no session.
  f.registry.events.clear();
  std::optional<MethodResult> v1, v2, gone;
  f.send("setView", withId(id, {{"yaw", 0.5}}), v1, "view1");
  f.send("setView", withId(id, {{"yaw", 0.6}}), v2, "view2");
  f.send("dispose", withId(id), gone, "dispose");
  const MethodResult after = f.call("reset", withId(id));
  EXPECT_EQ(after.errorCode, notInit);
  ASSERT_TRUE(waitFor([&] { return gone.has_value(); }, 20000));
  EXPECT_TRUE(v1 && v1->isSuccess() && v2 && v2->isSuccess());
  // The answers travel one more event-loop hop than the unregistration.
  std::vector<std::string> replies;
  for (const std::string& e : f.registry.events)
    if (e.rfind("reply", 0) == 0) replies.push_back(e);
  EXPECT_EQ(replies, (std::vector<std::string>{"reply view1", "reply view2", "reply dispose"}));
  EXPECT_EQ(std::count(f.registry.events.begin(), f.registry.events.end(), "unregister " + std::to_string(id)), 1);
  for (const std::string& e : f.registry.events) EXPECT_NE(e.rfind("frame", 0), 0u) << e;
  EXPECT_TRUE(f.registry.textures.empty());
}

TEST(LumenoPlugin, NoGpuGivesUnavailableAndNoSession)
{
  Fixture f;
  quarlis::gpu::Device::simulateUnavailable(true);
  const MethodResult r = f.call("initialize");
  quarlis::gpu::Device::simulateUnavailable(false);
  EXPECT_EQ(r.errorCode, "rgb_unavailable");
  EXPECT_EQ(r.errorMessage, "Metal is unavailable on this device.");
  EXPECT_TRUE(f.registry.textures.empty());
  EXPECT_TRUE(f.registry.events.empty());
  // Defaults: 1024 × 768.
  const MethodResult ok = f.call("initialize");
  ASSERT_TRUE(ok.isSuccess());
  const qlonglong id = ok.value.toMap().value("textureId").toLongLong();
  auto frame = std::static_pointer_cast<const quarlis::gpu::PixelBuffer>(f.registry.textures.at(id)->copyPixelBuffer());
  EXPECT_EQ(frame->width, 1024);
  EXPECT_EQ(frame->height, 768);
  EXPECT_TRUE(f.call("dispose", withId(id)).isSuccess());
}

TEST(LumenoPlugin, IntegerArgumentsFromFloats)
{
  EXPECT_EQ(integerArgument(QVariant(64.9)), 64);
  EXPECT_EQ(integerArgument(QVariant(-2.5)), -2);
  EXPECT_EQ(integerArgument(QVariant(1e300)), INT64_MAX);
  EXPECT_EQ(integerArgument(QVariant(-1e300)), INT64_MIN);
  EXPECT_EQ(integerArgument(QVariant(std::nan(""))), std::nullopt);
  EXPECT_EQ(integerArgument(QVariant("12")), std::nullopt);
  EXPECT_EQ(integerArgument(QVariant(qlonglong(1) << 40)), qlonglong(1) << 40);
}

TEST(LumenoPlugin, X4PreviewTextureFollowsItsStream)
{
  DoduzX4PreviewTexture texture;
  EXPECT_EQ(texture.copyPixelBuffer(), nullptr);  // no stream linked
  auto engine = std::make_shared<LumenoEngine>(64, 64, 16, [] { return makeCpuBackend(); });
  auto stream = DoduzX4Stream::create(engine, [](std::function<void()> work) { work(); }, 0.25);
  texture.stream = stream;
  EXPECT_EQ(texture.copyPixelBuffer(), nullptr);  // nothing decoded yet
  stream.reset();
  EXPECT_EQ(texture.copyPixelBuffer(), nullptr);  // the stream is gone
}

}  // namespace
}  // namespace quarlis::lumeno

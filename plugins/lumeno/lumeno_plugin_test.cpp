// The channel "lumeno/methods" in-process, with a texture registry that
// records what the plug-in asks of it.
#include "plugins/lumeno/lumeno_plugin.h"

#include "plugins/lumeno/colorize_fixtures.h"
#include "plugins/lumeno/realign_fixtures.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"
#include "testing/replay_folder.h"
#include "testing/video_check.h"

#include <gtest/gtest.h>

#include <QVariantMap>

#include <algorithm>
#include <filesystem>

namespace quarlis::lumeno {
namespace {

using platform::MethodResult;
using quarlis::testing::waitFor;

// Keeps registry calls and the reply entries of Fixture::send in one list, so a test can check
// their order against each other. The textures map holds what is registered at the moment, so its
// size shows whether a call left a texture behind.
struct Recorder : platform::TextureRegistry {
  std::vector<std::string> events;
  std::map<int64_t, std::shared_ptr<platform::ExternalTexture>> textures;
  // Incremented before use, so the first id is 101. Ids are not reused after an unregistration,
  // which keeps a disposed id stale for the rest of the test.
  int64_t next = 100;
  int64_t registerTexture(std::shared_ptr<platform::ExternalTexture> t) override
  {
    textures[++next] = std::move(t);
    events.push_back("register " + std::to_string(next));
    return next;
  }
  void unregisterTexture(int64_t id) override
  {
    // Drops the registry's own reference; a texture then lives on only if someone else still holds
    // it.
    textures.erase(id);
    events.push_back("unregister " + std::to_string(id));
  }
  void textureFrameAvailable(int64_t id) override { events.push_back("frame " + std::to_string(id)); }
};

// The member order matters. The plug-in keeps a plain reference to the registry, so the registry
// is declared first and destroyed last. The app end of the channel is declared after the plug-in
// and goes away before it.
struct Fixture {
  Recorder registry;
  platform::PluginRegistrar registrar{"LumenoPlugin", registry};
  std::unique_ptr<LumenoPlugin> plugin = LumenoPlugin::registerWithRegistrar(registrar);
  platform::MethodChannel app{"lumeno/methods", platform::ChannelEnd::app};

  // Returns without waiting, so a test can have several calls under way at once. The callback
  // writes through the reference to answer, which must therefore stay alive until the reply comes.
  // With a tag, the reply is also entered among the registry's events.
  void send(const QString& method, const QVariant& args, std::optional<MethodResult>& answer, const char* tag = nullptr)
  {
    app.invokeMethod(method, args, [this, &answer, tag](MethodResult r) {
      if (tag) registry.events.push_back(std::string("reply ") + tag);
      answer = std::move(r);
    });
  }
  // Turns a call into a blocking one by waiting until the callback has filled answer. If no reply
  // comes in time, the expectation fails and the caller gets an error result instead of reading an
  // empty optional.
  MethodResult call(const QString& method, const QVariant& args = {})
  {
    std::optional<MethodResult> answer;
    send(method, args, answer);
    EXPECT_TRUE(waitFor([&] { return answer.has_value(); }, 20000));
    return answer.value_or(MethodResult::error("timeout"));
  }
};

// Works on its own copy of the map, so the caller's map is unchanged. An existing "textureId" in
// it is replaced.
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
  // The height is sent as a float on purpose: by the rule of integerArgument 64.9 counts as 64,
  // the smallest size the limits allow.
  f.send("initialize", QVariantMap{{"width", 64}, {"height", 64.9}, {"pointChunkSize", 16}}, answer, "initialize");
  ASSERT_TRUE(waitFor([&] { return answer.has_value(); }, 20000));
  ASSERT_TRUE(answer->isSuccess()) << answer->errorMessage.toStdString();
  const qlonglong id = answer->value.toMap().value("textureId").toLongLong();
  // Comparing the whole list also shows that initialize registers one texture only; the preview
  // texture of a 360 stream is not registered until a stream starts.
  EXPECT_EQ(f.registry.events, (std::vector<std::string>{"register " + std::to_string(id), "frame " + std::to_string(id),
                                                          "reply initialize"}));
  EXPECT_EQ(answer->value.toMap().value("points").toLongLong(), 0);
  // The texture hands out a pointer to const void, so the reader has to know the real type. This
  // cast is not checked at run time and holds only while the engine's output is a PixelBuffer.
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
  // The rows fix the order of the checks. The session is looked up first, so a missing, stale or
  // NaN id gives the not-initialized error even for an unknown name or bad points. Only with a
  // live id does an unknown name become notImplemented. Argument types come next, then the
  // engine's own checks, such as two floats not forming a triple. initialize needs no id, so its
  // row fails on the limits: width 10 is below 64.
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
    // An empty message in the table means the text is not checked, which the unknown-name rows
    // rely on.
    if (!c.message.isEmpty()) {
      EXPECT_EQ(r.errorMessage, c.message);
    }
    EXPECT_EQ(f.registry.textures.size(), sessions);
  }

  // Points with colours as any typed list; the map comes back.
  const MethodResult added = f.call("appendPoints", withId(id, {{"xyz", QVariant::fromValue(QList<float>{1, 2, 3, 4, 5, 6})},
                                                                {"rgb", QByteArray("\x01\x02\x03", 3)}}));
  ASSERT_TRUE(added.isSuccess()) << added.errorMessage.toStdString();
  // Six floats make two points, while three colour bytes are enough for one, so the two counts
  // differ: points 2, colored 1.
  EXPECT_EQ(added.value.toMap().value("points").toLongLong(), 2);
  EXPECT_EQ(added.value.toMap().value("colored").toLongLong(), 1);

  // Two views then dispose: replies in order, those after the dispose call
  // without a frame signal; later calls find no session.
  f.registry.events.clear();
  // The three calls go out without waiting, so dispose can reach the plug-in while the views are
  // still in hand. Each call needs its own answer variable, alive until the waits below are over.
  std::optional<MethodResult> v1, v2, gone;
  f.send("setView", withId(id, {{"yaw", 0.5}}), v1, "view1");
  f.send("setView", withId(id, {{"yaw", 0.6}}), v2, "view2");
  f.send("dispose", withId(id), gone, "dispose");
  // The session is gone for new calls as soon as dispose has been called: this reset is refused
  // although the answer to dispose is waited for only afterwards.
  const MethodResult after = f.call("reset", withId(id));
  EXPECT_EQ(after.errorCode, notInit);
  ASSERT_TRUE(waitFor([&] { return gone.has_value(); }, 20000));
  // The views need no wait of their own. The session's queue is serial and they were sent before
  // dispose, so their answers are in once dispose has answered.
  EXPECT_TRUE(v1 && v1->isSuccess() && v2 && v2->isSuccess());
  // The answers travel one more event-loop hop than the unregistration.
  std::vector<std::string> replies;
  // rfind with position 0 can match only at the start, so this is a prefix test. It leaves out the
  // unregister entry, whose place among the replies is not fixed here.
  for (const std::string& e : f.registry.events)
    if (e.rfind("reply", 0) == 0) replies.push_back(e);
  EXPECT_EQ(replies, (std::vector<std::string>{"reply view1", "reply view2", "reply dispose"}));
  EXPECT_EQ(std::count(f.registry.events.begin(), f.registry.events.end(), "unregister " + std::to_string(id)), 1);
  // rfind returns 0 only for an entry that begins with "frame". Both views finish after the
  // dispose call, so a frame entry here would be a signal for a session already being disposed.
  for (const std::string& e : f.registry.events) EXPECT_NE(e.rfind("frame", 0), 0u) << e;
  EXPECT_TRUE(f.registry.textures.empty());
}

TEST(LumenoPlugin, NoGpuGivesUnavailableAndNoSession)
{
  Fixture f;
  // The switch is set on the class and not on the fixture, so it reaches beyond this plug-in. It
  // is turned back before anything is checked, and the second initialize below needs it off.
  quarlis::gpu::Device::simulateUnavailable(true);
  const MethodResult r = f.call("initialize");
  quarlis::gpu::Device::simulateUnavailable(false);
  EXPECT_EQ(r.errorCode, "rgb_unavailable");
  EXPECT_EQ(r.errorMessage, "Metal is unavailable on this device.");
  EXPECT_TRUE(f.registry.textures.empty());
  // An empty event list says more than an empty texture map: the failure came before any
  // registration, not after one that was undone.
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
  // Truncation goes toward zero, so -2.5 becomes -2; rounding down would give -3.
  EXPECT_EQ(integerArgument(QVariant(-2.5)), -2);
  // 1e300 is far beyond 64 bits, and C++ leaves such a conversion undefined. The value has to be
  // clamped before it is converted, here and for the negative case below.
  EXPECT_EQ(integerArgument(QVariant(1e300)), INT64_MAX);
  EXPECT_EQ(integerArgument(QVariant(-1e300)), INT64_MIN);
  EXPECT_EQ(integerArgument(QVariant(std::nan(""))), std::nullopt);
  // QVariant could convert this text to 12 by itself, so the type must be tested before any
  // conversion is asked for.
  EXPECT_EQ(integerArgument(QVariant("12")), std::nullopt);
  // 2 to the power of 40 does not fit in 32 bits, so a detour through int would lose it. The 1 is
  // widened before the shift for the same reason.
  EXPECT_EQ(integerArgument(QVariant(qlonglong(1) << 40)), qlonglong(1) << 40);
}

TEST(LumenoPlugin, ExportFailureTexts)
{
  EXPECT_EQ(exportFailureText(LumenoError::invalid("Trajectoire vide.")), "invalid(\"Trajectoire vide.\")");
  // Accented letters check that the narrow text is read as UTF-8 on its way into the QString.
  EXPECT_EQ(exportFailureText(LumenoError::unavailable("Export vidéo échoué.")), "unavailable(\"Export vidéo échoué.\")");
  EXPECT_EQ(exportFailureText(LumenoError::fileIO("x")), "fileIO(\"x\")");
  // An error of another type has no kind, so its text stands alone, without the brackets and
  // quotes of the cases above.
  EXPECT_EQ(exportFailureText(std::runtime_error("[json.exception.parse_error.101] parse error")),
            "[json.exception.parse_error.101] parse error");
}

TEST(LumenoPlugin, X4PreviewTextureFollowsItsStream)
{
  DoduzX4PreviewTexture texture;
  EXPECT_EQ(texture.copyPixelBuffer(), nullptr);  // no stream linked
  // The CPU backend lets this test run without a GPU.
  auto engine = std::make_shared<LumenoEngine>(64, 64, 16, [] { return makeCpuBackend(); });
  // This executor runs the work at once on the calling thread, so the test needs no event loop.
  auto stream = DoduzX4Stream::create(engine, [](std::function<void()> work) { work(); }, 0.25);
  texture.stream = stream;
  EXPECT_EQ(texture.copyPixelBuffer(), nullptr);  // nothing decoded yet
  // The texture holds its stream weakly and does not keep it alive. After this, lock() gives null
  // and copyPixelBuffer must answer null instead of reaching into the stream.
  stream.reset();
  EXPECT_EQ(texture.copyPixelBuffer(), nullptr);  // the stream is gone
}


// A live session of the fixture, its engine at hand.
struct Session {
  qlonglong id = 0;
  std::shared_ptr<LumenoEngine> engine;
};

// Goes through the channel like an app would, with the smallest allowed size unless told
// otherwise.
Session open(Fixture& f, QVariantMap args = {{"width", 64}, {"height", 64}})
{
  const MethodResult r = f.call("initialize", args);
  EXPECT_TRUE(r.isSuccess()) << r.errorMessage.toStdString();
  Session s;
  s.id = r.value.toMap().value("textureId").toLongLong();
  // The channel gives no access to the engine, so it is taken from the registered texture, which
  // shares it with the session. The cast is unchecked and relies on initialize registering a
  // LumenoTexture under this id. After a failed initialize the id is 0, which the Recorder never
  // gives out, and at() throws.
  s.engine = std::static_pointer_cast<LumenoTexture>(f.registry.textures.at(s.id))->engine;
  return s;
}

// Reinterprets raw bytes as 32-bit floats in the machine's byte order, so 24 bytes become 6 floats
// or two points. The length must be a multiple of four, because the list is sized by whole floats
// while the copy takes every byte.
QVariant floats(const std::vector<uint8_t>& bytes)
{
  QList<float> list(qsizetype(bytes.size() / 4));
  std::memcpy(list.data(), bytes.data(), bytes.size());
  return QVariant::fromValue(list);
}

// Builds a list of separate QVariants, not a typed QList<double>. The difference matters: colorize
// refuses a typed list as its camera matrix.
QVariantList numbers(std::initializer_list<double> values)
{
  QVariantList out;
  for (double v : values) out.push_back(v);
  return out;
}

TEST(LumenoPlugin, ArgumentChecksOfTheFurtherMethods)
{
  Fixture f;
  const Session s = open(f);
  // The calibration, the identity matrix and the bytes below pass the plug-in's argument checks,
  // so a colorize row in the table fails because of the argument it spoils.
  const QVariantMap calibration = toVariant(fixtures::kbCalibration(60, 60, 31.5, 31.5, 64, 64, {0, 0, 0, 0})).toMap();
  const QVariantList matrix = numbers({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
  // Three bytes suffice, since the rows that use them are refused before any picture is decoded.
  const QByteArray jpeg("\xFF\xD8\xFF", 3);
  // Each method has one message for all its missing or malformed arguments, so the rows of one
  // method share a text.
  const QString photo = "JPEG, camera matrix and calibration are required.", cloud = "An absolute cloud file path is required.",
                realign = "xyz, pivot and target are required.", stream = "host or path is required.",
                replay = "dir and output are required.";
  struct Case {
    const char* name;
    QString method;
    QVariantMap args;
    QString message;
  };
  // startX4 looks only at host and startX4File only at path: giving the other one does not help,
  // although the message names both. In the realignMap rows, 12 zero bytes are one valid point of
  // three floats, which leaves pivot or target as the reason. The last row passes the plug-in's
  // check for a non-empty host and is refused by the stream itself, under the same error code.
  const Case cases[] = {
      {"jpeg as a float list", "colorize",
       withId(s.id, {{"jpeg", QVariant::fromValue(QList<float>{1, 2})}, {"cameraFromWorld", matrix}, {"calibration", calibration}}),
       photo},
      {"no jpeg", "colorize", withId(s.id, {{"cameraFromWorld", matrix}, {"calibration", calibration}}), photo},
      {"matrix as a typed list", "colorize",
       withId(s.id, {{"jpeg", jpeg}, {"cameraFromWorld", QVariant::fromValue(QList<double>(16, 0.0))}, {"calibration", calibration}}),
       photo},
      {"matrix with a text", "colorize",
       withId(s.id, {{"jpeg", jpeg}, {"cameraFromWorld", QVariantList{1, "0"}}, {"calibration", calibration}}), photo},
      {"calibration a list", "colorize",
       withId(s.id, {{"jpeg", jpeg}, {"cameraFromWorld", matrix}, {"calibration", QVariantList{}}}), photo},
      {"save without path", "saveCloud", withId(s.id), cloud},
      {"load with a number", "loadCloud", withId(s.id, {{"path", 3}}), cloud},
      {"pivot of two numbers", "realignMap",
       withId(s.id, {{"xyz", QByteArray(12, 0)}, {"pivot", numbers({1, 2})}, {"target", numbers({1, 2, 3})}}), realign},
      {"target of four numbers", "realignMap",
       withId(s.id, {{"xyz", QByteArray(12, 0)}, {"pivot", numbers({1, 2, 3})}, {"target", numbers({1, 2, 3, 4})}}), realign},
      {"no xyz", "realignMap", withId(s.id, {{"pivot", numbers({1, 2, 3})}, {"target", numbers({1, 2, 3})}}), realign},
      {"xyz a list of numbers", "realignMap",
       withId(s.id, {{"xyz", numbers({1, 2, 3})}, {"pivot", numbers({1, 2, 3})}, {"target", numbers({1, 2, 3})}}), realign},
      {"empty host", "startX4", withId(s.id, {{"host", ""}}), stream},
      {"no host", "startX4", withId(s.id, {{"path", "/tmp/x.x4p"}}), stream},
      {"file with a host but no path", "startX4File", withId(s.id, {{"host", "127.0.0.1"}}), stream},
      {"no output", "exportReplay", QVariantMap{{"dir", "/tmp"}}, replay},
      {"dir a number", "exportReplay", QVariantMap{{"dir", 1}, {"output", "/tmp/v.mp4"}}, replay},
      {"the stream refuses a name", "startX4", withId(s.id, {{"host", "localhost"}}),
       "The X4 stream host must be a dotted-decimal IPv4 address: localhost."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MethodResult r = f.call(c.method, c.args);
    EXPECT_EQ(r.kind, MethodResult::Kind::error);
    EXPECT_EQ(r.errorCode, "rgb_invalid_arguments");
    EXPECT_EQ(r.errorMessage, c.message);
  }
  // A refused stream was neither attached nor did it register its preview
  // beyond the one texture a start keeps.
  EXPECT_EQ(f.call("x4Stats", withId(s.id)).value.toMap(), (QVariantMap{{"running", false}}));

  // Session methods still need a session; the export methods do not.
  EXPECT_EQ(f.call("colorize", QVariantMap{{"jpeg", jpeg}}).errorCode, "rgb_not_initialized");
  // 999 is never handed out here: the Recorder counts up from 101 and this test registers only a
  // few textures.
  EXPECT_EQ(f.call("x4Stats", withId(999)).errorCode, "rgb_not_initialized");
  const MethodResult progress = f.call("exportProgress");
  ASSERT_TRUE(progress.isSuccess());
  // The type tells the two states apart: an integer before the first export, a double once there
  // has been one.
  EXPECT_EQ(progress.value.typeId(), QMetaType::LongLong);  // the integer 0 before any export
  EXPECT_EQ(progress.value.toLongLong(), 0);
  const MethodResult cancel = f.call("exportCancel");
  EXPECT_TRUE(cancel.isSuccess());
  // Success with a null value, so cancelling when there is nothing to cancel is not an error.
  EXPECT_FALSE(cancel.value.isValid());
  // Still the integer, so the cancel did not create an export to report on.
  EXPECT_EQ(f.call("exportProgress").value.typeId(), QMetaType::LongLong);

  // setX4Colorize without a stream: null at once, and follow-from-camera off.
  s.engine->followFromCamera = true;
  const MethodResult off = f.call("setX4Colorize", withId(s.id, {{"colorize", false}}));
  EXPECT_TRUE(off.isSuccess());
  EXPECT_FALSE(off.value.isValid());
  // setX4Colorize answers before its queued work has run. setView enters the same serial queue
  // behind it, so once setView has answered the flag has been written and can be read here.
  ASSERT_TRUE(f.call("setView", withId(s.id)).isSuccess());  // after the queued change
  EXPECT_FALSE(s.engine->followFromCamera);
  s.engine->followFromCamera = true;
  // Without the argument, colorize counts as true.
  EXPECT_TRUE(f.call("setX4Colorize", withId(s.id)).isSuccess());
  ASSERT_TRUE(f.call("setView", withId(s.id)).isSuccess());
  EXPECT_TRUE(s.engine->followFromCamera);  // colorize true changes nothing
  EXPECT_TRUE(f.call("dispose", withId(s.id)).isSuccess());
}

TEST(LumenoPlugin, StreamsShareOnePreviewTextureUntilDispose)
{
  Fixture f;
  const Session s = open(f);
  const std::string sid = std::to_string(s.id);
  // Nothing listens on port 9 of this machine: the stream keeps retrying.
  const QVariantMap live = withId(s.id, {{"host", "127.0.0.1"}, {"port", 9}, {"interval", 0.5}, {"colorize", false}});
  // The start succeeds although no connection can be made, so the reply does not depend on one.
  const MethodResult first = f.call("startX4", live);
  ASSERT_TRUE(first.isSuccess()) << first.errorMessage.toStdString();
  const QVariantMap counters = first.value.toMap();
  const qlonglong preview = counters.value("previewTextureId").toLongLong();
  // The preview is a texture of its own, registered beside the session's.
  EXPECT_NE(preview, s.id);
  EXPECT_TRUE(f.registry.textures.count(preview));
  for (const char* key : {"received", "decoded", "colorized", "skipped", "unposed", "connected"})
    EXPECT_TRUE(counters.contains(key)) << key;
  const MethodResult stats = f.call("x4Stats", withId(s.id));
  EXPECT_EQ(stats.value.toMap().value("received").toLongLong(), 0);
  // The key "running" appears only in the reply for a session without a stream, so its absence
  // shows that one is attached.
  EXPECT_FALSE(stats.value.toMap().contains("running"));

  EXPECT_FALSE(f.call("stopX4", withId(s.id)).value.isValid());
  EXPECT_EQ(f.call("x4Stats", withId(s.id)).value.toMap(), (QVariantMap{{"running", false}}));
  EXPECT_TRUE(f.registry.textures.count(preview));  // kept across the stop
  const MethodResult again = f.call("startX4", live);
  EXPECT_EQ(again.value.toMap().value("previewTextureId").toLongLong(), preview);
  quarlis::testing::TempDir dir;
  // The file does not exist, yet the start succeeds: a missing file is not reported in this reply.
  // No stopX4 comes before it either, so a start may follow another and still keeps the same
  // preview texture.
  const MethodResult file = f.call("startX4File", withId(s.id, {{"path", QString::fromStdString(dir.file("none.x4p"))}}));
  ASSERT_TRUE(file.isSuccess()) << file.errorMessage.toStdString();
  EXPECT_EQ(file.value.toMap().value("previewTextureId").toLongLong(), preview);
  // setX4Colorize reaches the attached stream.
  EXPECT_TRUE(f.call("setX4Colorize", withId(s.id, {{"colorize", false}})).isSuccess());
  // A checked cast this time, which also proves that the replied id belongs to a preview texture.
  // The raw pointer is good only while the registry holds the texture, so it is not used after
  // dispose.
  auto* texture = dynamic_cast<DoduzX4PreviewTexture*>(f.registry.textures.at(preview).get());
  ASSERT_TRUE(texture);
  // This strong reference keeps the stream alive past dispose, so its reader can still be asked
  // about at the end.
  const auto stream = texture->stream.lock();
  ASSERT_TRUE(stream);
  // The one argument drives two flags of the stream: colouring, and following the camera.
  EXPECT_FALSE(stream->colorize.load());
  EXPECT_FALSE(stream->followEnabled.load());
  EXPECT_TRUE(f.call("setX4Colorize", withId(s.id, {{"colorize", true}})).isSuccess());
  EXPECT_TRUE(stream->colorize.load());
  EXPECT_TRUE(stream->followEnabled.load());

  // One registration in all; dispose unregisters both textures.
  EXPECT_EQ(std::count(f.registry.events.begin(), f.registry.events.end(), "register " + std::to_string(preview)), 1);
  f.registry.events.clear();
  EXPECT_TRUE(f.call("dispose", withId(s.id)).isSuccess());
  EXPECT_EQ(std::count(f.registry.events.begin(), f.registry.events.end(), "unregister " + std::to_string(preview)), 1);
  EXPECT_EQ(std::count(f.registry.events.begin(), f.registry.events.end(), "unregister " + sid), 1);
  EXPECT_TRUE(f.registry.textures.empty());
  // The test still owns the stream, so the reader cannot have ended through the stream's
  // destruction. It ends some time after dispose has answered, hence the wait.
  EXPECT_TRUE(waitFor([&] { return !stream->readerActive(); }, 20000));  // stopped by dispose
}

TEST(LumenoPlugin, PhotoColourAndCloudFiles)
{
  Fixture f;
  const Session s = open(f);
  std::vector<fixtures::Vec3> room = fixtures::sampleRoom(20000, 5, 0);
  ASSERT_TRUE(f.call("appendPoints", withId(s.id, {{"xyz", floats(fixtures::bytesOf(room))}})).isSuccess());
  std::vector<uint8_t> pixels(size_t(320) * 240 * 3);
  // Gives every pixel the same colour, 200 in the first channel and 90 in the other two. Loss from
  // JPEG encoding does not matter, because only the number of coloured points is checked.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i % 3 == 0 ? 200 : 90);
  const auto jpeg = fixtures::encodeJpeg(pixels.data(), 320, 240, 3);
  QVariantList matrix;
  // Copied value by value into an untyped list, the only form colorize takes for the matrix.
  for (double v : fixtures::lookAt({5, 3.5, 1.4}, {9, 2, 1})) matrix.push_back(v);
  // The values 159.5 and 119.5 are the middle of the 320 × 240 picture when pixels count from 0:
  // (320 − 1) / 2 and (240 − 1) / 2.
  const MethodResult coloured =
      f.call("colorize", withId(s.id, {{"jpeg", QByteArray(reinterpret_cast<const char*>(jpeg.data()), qsizetype(jpeg.size()))},
                                      {"cameraFromWorld", matrix},
                                      {"calibration", toVariant(fixtures::kbCalibration(150, 150, 159.5, 119.5, 320, 240, {0, 0, 0, 0}))}}));
  ASSERT_TRUE(coloured.isSuccess()) << coloured.errorMessage.toStdString();
  // A loose lower bound: the camera sees only part of the room, and the exact count is of no
  // interest here.
  EXPECT_GT(coloured.value.toMap().value("colored").toLongLong(), 100);
  // The engine's own checks come back through the error mapping.
  const MethodResult badCalibration =
      f.call("colorize", withId(s.id, {{"jpeg", QByteArray(reinterpret_cast<const char*>(jpeg.data()), qsizetype(jpeg.size()))},
                                      {"cameraFromWorld", matrix},
                                      {"calibration", QVariantMap{{"fx", 150}}}}));
  EXPECT_EQ(badCalibration.errorCode, "rgb_invalid_arguments");

  quarlis::testing::TempDir dir;
  const QString path = QString::fromStdString(dir.file("room.ply"));
  const MethodResult saved = f.call("saveCloud", withId(s.id, {{"path", path}}));
  ASSERT_TRUE(saved.isSuccess()) << saved.errorMessage.toStdString();
  EXPECT_EQ(saved.value.toMap().value("path").toString(), path);
  // Stands between save and load so that the 20000 points counted below speak for the file and not
  // for the cloud that was there before.
  EXPECT_TRUE(f.call("reset", withId(s.id)).isSuccess());
  const MethodResult loaded = f.call("loadCloud", withId(s.id, {{"path", path}}));
  ASSERT_TRUE(loaded.isSuccess()) << loaded.errorMessage.toStdString();
  EXPECT_EQ(loaded.value.toMap().value("points").toLongLong(), 20000);
  // A relative path is a text and so passes the plug-in's check for a missing path. The refusal
  // comes later, with the same code but another message.
  const MethodResult relative = f.call("saveCloud", withId(s.id, {{"path", "room.ply"}}));
  EXPECT_EQ(relative.errorCode, "rgb_invalid_arguments");
  EXPECT_EQ(relative.errorMessage, "Cloud path must be an absolute file path inside the app sandbox.");
  const MethodResult missing = f.call("loadCloud", withId(s.id, {{"path", QString::fromStdString(dir.file("none.ply"))}}));
  // The path itself is acceptable, so a file that cannot be read has a code of its own, distinct
  // from the one for bad arguments.
  EXPECT_EQ(missing.errorCode, "rgb_file_io");
  EXPECT_TRUE(f.call("dispose", withId(s.id)).isSuccess());
}

TEST(LumenoPlugin, RealignMapRepliesTheFixRowByRow)
{
  using namespace fixtures;
  Fixture f;
  const Session s = open(f);
  const auto map = sampleRoom(200000, 1, 0.004);
  ASSERT_TRUE(f.call("appendPoints", withId(s.id, {{"xyz", floats(bytesOf(map))}})).isSuccess());
  const Mat4 truth = yawMove(25 * kDeg, {0.8, -0.6, 0.1});
  const auto later = sampleRoom(60000, 2, 0.004);
  const Vec3 centre{5, 3.5, 1.2};
  // The sender's frame is the map's frame with truth undone, so the room's centre is moved the
  // same way to find it there. The fix that carries the source back onto the map, and this pivot
  // onto centre, is then truth itself.
  const Vec3 pivot = moved(undo(truth), centre);

  // A source far from its pivot finds nothing: ok false, the fix unchanged.
  const auto far = bytesOf(later, yawMove(0, {40, 0, 0}));
  // The points were shifted by 40 while pivot and target stay at the room's centre, so nothing
  // lies where the search looks. They are sent as raw bytes, and further down as a float list, to
  // cover both accepted forms.
  const MethodResult none = f.call("realignMap", withId(s.id, {{"xyz", QByteArray(reinterpret_cast<const char*>(far.data()), qsizetype(far.size()))},
                                                              {"pivot", numbers({centre[0], centre[1], centre[2]})},
                                                              {"target", numbers({centre[0], centre[1], centre[2]})}}));
  ASSERT_TRUE(none.isSuccess()) << none.errorMessage.toStdString();
  // Finding nothing is a success with ok false, not an error, and the reply then has no matrix,
  // inliers or rms.
  EXPECT_EQ(none.value.toMap(), (QVariantMap{{"ok", false}}));
  EXPECT_FALSE(s.engine->worldFixD.has_value());

  // The same room seen from the sender's frame (a float list this time).
  const auto source = bytesOf(later, undo(truth));
  // The target is 0.05 off the true centre, more than the 0.02 allowed for the move below. Simply
  // carrying pivot to target would not pass; the match has to correct the offset and find the turn
  // of 25 degrees.
  const MethodResult found = f.call("realignMap", withId(s.id, {{"xyz", floats(source)},
                                                               {"pivot", numbers({pivot[0], pivot[1], pivot[2]})},
                                                               {"target", numbers({centre[0] + 0.05, centre[1], centre[2]})}}));
  ASSERT_TRUE(found.isSuccess()) << found.errorMessage.toStdString();
  const QVariantMap reply = found.value.toMap();
  EXPECT_TRUE(reply.value("ok").toBool());
  EXPECT_GE(reply.value("inliers").toDouble(), 0.45);
  EXPECT_LE(reply.value("rms").toDouble(), 0.07);
  const QVariantList matrix = reply.value("matrix").toList();
  ASSERT_EQ(matrix.size(), 16);
  for (int k = 0; k < 16; ++k) {
    SCOPED_TRACE(k);
    // Indices 3, 7, 11 and 15 are the last column, which holds the translation and gets the wider
    // tolerance. A matrix sent column by column would have the translation at 12 to 14 and fail.
    EXPECT_NEAR(matrix[k].toDouble(), truth[size_t(k)], k % 4 == 3 ? 0.02 : 0.005);  // row after row
  }
  // Applied before the reply, as sent.
  ASSERT_TRUE(s.engine->worldFixD.has_value());
  // Compared exactly, so the reply and the engine must hold the same doubles, with no rounding
  // through float on either side.
  for (int k = 0; k < 16; ++k) EXPECT_EQ((*s.engine->worldFixD)[size_t(k)], matrix[k].toDouble());
  EXPECT_TRUE(f.call("dispose", withId(s.id)).isSuccess());
}

TEST(LumenoPlugin, ReplayExportsWithProgressAndCancel)
{
  namespace fs = std::filesystem;
  Fixture f;
  quarlis::testing::TempDir dir;
  quarlis::testing::ReplayFolderOptions o;
  o.seconds = 2;
  o.raysPerStep = 20000;
  const auto folder = quarlis::testing::writeReplayFolder(dir.path(), o);
  ASSERT_TRUE(folder.error.empty()) << folder.error;

  // Failures: the error's kind and text, the previous video left alone.
  quarlis::testing::TempDir out;
  // Both failing exports below are aimed at this existing file, which must survive them unchanged.
  const std::string previous = out.file("previous.mp4");
  quarlis::testing::writeFile(previous, "the previous video");
  const MethodResult noFolder =
      f.call("exportReplay", QVariantMap{{"dir", QString::fromStdString(out.file("none"))}, {"output", QString::fromStdString(previous)}});
  // Export failures share this code, whatever their kind; the kind shows only in the message, in
  // the form made by exportFailureText.
  EXPECT_EQ(noFolder.errorCode, "rgb_export_failed");
  EXPECT_EQ(noFolder.errorMessage.toStdString(),
            "fileIO(\"Lecture de « " + out.file("none") + "/rejeu.json » impossible : No such file or directory.\")");
  const MethodResult progress0 = f.call("exportProgress");
  // The plug-in keeps its newest export even after it has failed, so the progress now comes from
  // that one and is a double.
  EXPECT_EQ(progress0.value.typeId(), QMetaType::Double);  // the failed export's, unchanged from 0
  EXPECT_EQ(progress0.value.toDouble(), 0.0);
  quarlis::testing::TempDir shortWalk;
  // The other files are copied from the good folder, so only the trajectory can be the reason for
  // the refusal.
  for (const char* name : {"rejeu.json", "carte_xyz.bin", "carte_t.bin", "apercu.h264"})
    fs::copy_file(dir.file(name), shortWalk.file(name));
  // Two poses are written, yet the exporter answers that the trajectory is empty, so this text
  // also covers a file that does have lines.
  quarlis::testing::writeFile(shortWalk.file("trajectoire.txt"), "# t x y z qx qy qz qw\n1 0 0 0 0 0 0 1\n2 0 0 0 0 0 0 1\n");
  const MethodResult empty = f.call("exportReplay", QVariantMap{{"dir", QString::fromStdString(shortWalk.path())},
                                                                {"output", QString::fromStdString(previous)}});
  EXPECT_EQ(empty.errorCode, "rgb_export_failed");
  EXPECT_EQ(empty.errorMessage, "invalid(\"Trajectoire vide.\")");
  EXPECT_EQ(quarlis::testing::readFile(previous), "the previous video");

  // Two exports at once; the cancel reaches the newer only, once it has
  // written a frame or two.
  std::optional<MethodResult> first, second;
  const std::string a = out.file("a.mp4"), b = out.file("b.mp4");
  f.send("exportReplay", QVariantMap{{"dir", QString::fromStdString(dir.path())}, {"output", QString::fromStdString(a)}}, first);
  // Sent while the first export is still unanswered. From here on it is the newest, the one that
  // exportProgress and exportCancel address.
  f.send("exportReplay", QVariantMap{{"dir", QString::fromStdString(dir.path())}, {"output", QString::fromStdString(b)}}, second);
  // Progress is a share of the units, and a whole video has one frame per unit, so this is the
  // share of three frames. With 60 units it would be 0.05.
  const double begun = 3.0 / double(folder.units);
  // Each progress call below also runs the event loop, so the second export's answer can arrive
  // meanwhile. Testing for it ends the loop if that export stops early; otherwise a failure would
  // leave the loop waiting for progress that never comes.
  double progress = 0;
  while (!second && progress < begun) progress = f.call("exportProgress").value.toDouble();
  // The answer confirms the request only; the export itself replies later, hence the wait for
  // both.
  EXPECT_TRUE(f.call("exportCancel").isSuccess());
  ASSERT_TRUE(waitFor([&] { return first.has_value() && second.has_value(); }, 600000));
  ASSERT_TRUE(first->isSuccess()) << first->errorMessage.toStdString();
  ASSERT_TRUE(second->isSuccess()) << second->errorMessage.toStdString();
  EXPECT_EQ(first->value.toMap(), (QVariantMap{{"ok", true}, {"cancelled", false}}));
  // A cancelled export is a success too: ok stays true and only the flag differs. Its shorter
  // video is kept and must be readable, as the probe below checks.
  EXPECT_EQ(second->value.toMap(), (QVariantMap{{"ok", true}, {"cancelled", true}}));
  const MethodResult progress1 = f.call("exportProgress");
  EXPECT_EQ(progress1.value.typeId(), QMetaType::Double);
  // This is the cancelled export, so 1.0 means that it has ended, not that every frame was
  // written.
  EXPECT_EQ(progress1.value.toDouble(), 1.0);
  const auto whole = quarlis::testing::probeVideo(a), cut = quarlis::testing::probeVideo(b);
  ASSERT_TRUE(whole.ok && cut.ok) << whole.error << cut.error;
  EXPECT_EQ(whole.frames, folder.units);
  // The cancel was sent only after the progress had passed the share of three frames, so the cut
  // video cannot be empty, but it must be shorter than the whole one.
  EXPECT_GE(cut.frames, 2);
  EXPECT_LT(cut.frames, folder.units);
}

}  // namespace
}  // namespace quarlis::lumeno

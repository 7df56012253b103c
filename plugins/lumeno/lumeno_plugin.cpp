/*
 * Answers named method calls by running point cloud engines and sending back variant maps. A
 * session made by initialize ties an engine to a texture and a serial queue, and its texture id is
 * what later session calls must pass. Calls are checked where they arrive, engine work then runs
 * on the session's queue, and its outcome is posted to the main thread, where the session table is
 * kept. Streams submit to the same queue, so their work takes turns with the calls. Replay exports
 * need no session and run on threads of their own.
 */
#include "plugins/lumeno/lumeno_plugin.h"

#include "plugins/lumeno/doduz_ply.h"

#include <QVariantMap>

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <thread>

namespace quarlis::lumeno {

using platform::MethodResult;

namespace {

// A random UUID is added to this, so each session's queue has a name of its own.
const char* kQueuePrefix = "org.quarlis.lumeno.session.";

// Goes by the stored type and not by what QVariant could convert, so a bool or a string such as
// "5" is not a number here.
bool isNumber(const QVariant& v)
{
  switch (v.typeId()) {
    case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong: case QMetaType::ULongLong:
    case QMetaType::Double: case QMetaType::Float:
      return true;
    default:
      return false;
  }
}

// Matches the exact list type without converting, then copies the elements in the machine's byte
// order: three floats give 12 bytes.
template <class T>
std::optional<std::vector<uint8_t>> listBytes(const QVariant& v)
{
  if (v.typeId() != QMetaType::fromType<QList<T>>().id()) return std::nullopt;
  const QList<T> list = v.value<QList<T>>();
  std::vector<uint8_t> bytes(size_t(list.size()) * sizeof(T));
  // An empty list may have no data pointer, and memcpy must not be given a null one even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), list.constData(), bytes.size());
  return bytes;
}

// Any typed list as its raw bytes (u8 lists travel as byte arrays).
std::optional<std::vector<uint8_t>> typedListBytes(const QVariant& v)
{
  if (v.typeId() == QMetaType::QByteArray) {
    const QByteArray b = v.toByteArray();
    return std::vector<uint8_t>(b.begin(), b.end());
  }
  // The types differ, so at most one of these matches. Integers keep their own bits and are not
  // turned into floats. A value that is no typed list falls through to nullopt.
  if (auto b = listBytes<qint32>(v)) return b;
  if (auto b = listBytes<qint64>(v)) return b;
  if (auto b = listBytes<float>(v)) return b;
  return listBytes<double>(v);
}

MethodResult invalid(const QString& message) { return MethodResult::error("rgb_invalid_arguments", message); }

// A list whose every element is a number, as 64-bit floats (typed lists are
// not lists of numbers).
std::optional<std::vector<double>> numberList(const QVariant& v)
{
  if (v.typeId() != QMetaType::QVariantList) return std::nullopt;
  std::vector<double> out;
  for (const QVariant& e : v.toList()) {
    // One element of another type refuses the whole list. An empty list is still accepted, so
    // callers that need a length check it themselves.
    if (!isNumber(e)) return std::nullopt;
    out.push_back(e.toDouble());
  }
  return out;
}

// An empty string counts as present here; callers that need content test for it, as startStream
// does.
std::optional<std::string> text(const QVariant& v)
{
  if (v.typeId() != QMetaType::QString) return std::nullopt;
  return v.toString().toStdString();
}

std::optional<double> number(const QVariant& v)
{
  if (!isNumber(v)) return std::nullopt;
  return v.toDouble();
}

// Values of other types are not converted: a number 0 gives the fallback, not false.
bool boolean(const QVariant& v, bool fallback) { return v.typeId() == QMetaType::Bool ? v.toBool() : fallback; }

// Work queued from a stream or a search: held weakly, so that a queue is
// never released on its own thread.
DoduzX4Stream::Submit submitTo(const std::shared_ptr<platform::SerialQueue>& queue)
{
  return [weak = std::weak_ptr<platform::SerialQueue>(queue)](std::function<void()> work) {
    // Work that arrives after the queue has gone is dropped silently, which suits a stream that
    // outlasts its session for a moment.
    if (auto q = weak.lock()) q->async(std::move(work));
  };
}

}  // namespace

// Puts the kind in front of the quoted message, so a fileIO error with the text disk full reads
// fileIO("disk full"). Other exceptions keep their plain text.
QString exportFailureText(const std::exception& error)
{
  const auto* e = dynamic_cast<const LumenoError*>(&error);
  if (!e) return QString::fromUtf8(error.what());
  const char* kind = e->kind() == LumenoError::Kind::invalid       ? "invalid"
                     : e->kind() == LumenoError::Kind::unavailable ? "unavailable"
                                                                   : "fileIO";
  return QString("%1(\"%2\")").arg(kind, QString::fromUtf8(e->what()));
}

// Reads any number as an integer, cutting fractions towards zero: 2.9 gives 2 and -2.9 gives -2.
// NaN counts as absent, so callers fall back to their defaults.
std::optional<int64_t> integerArgument(const QVariant& v)
{
  if (!isNumber(v)) return std::nullopt;
  if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float) {
    const double d = v.toDouble();
    if (std::isnan(d)) return std::nullopt;
    // Converting a double that does not fit is undefined in C++, so the ends are clamped first.
    // This literal rounds up to 2^63, the first value too large, hence the comparison includes
    // equality.
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return int64_t(std::trunc(d));
  }
  return v.toLongLong();
}

// Converts nested lists and maps by calling itself. Types without a case here, byte arrays among
// them, become the empty value instead of raising an error.
LumenoValue fromVariant(const QVariant& v)
{
  switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool();
    case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong: return int64_t(v.toLongLong());
    case QMetaType::Double: case QMetaType::Float: return v.toDouble();
    case QMetaType::QString: return v.toString().toStdString();
    case QMetaType::QVariantList: {
      LumenoList list;
      for (const QVariant& e : v.toList()) list.push_back(fromVariant(e));
      return list;
    }
    case QMetaType::QVariantMap: {
      LumenoMap map;
      const QVariantMap m = v.toMap();
      // QVariantMap iterates by key, so the entries arrive in sorted order and not in the
      // caller's.
      for (auto it = m.begin(); it != m.end(); ++it) map.emplace_back(it.key().toStdString(), fromVariant(it.value()));
      return map;
    }
    default: break;
  }
  if (v.canConvert<QList<double>>() && v.typeId() == QMetaType::fromType<QList<double>>().id()) {
    LumenoList list;
    for (double d : v.value<QList<double>>()) list.push_back(d);
    return list;
  }
  // Float lists need their own branch because the type ids must match exactly; the elements are
  // widened to double, the one floating type a LumenoValue holds.
  if (v.typeId() == QMetaType::fromType<QList<float>>().id()) {
    LumenoList list;
    for (float f : v.value<QList<float>>()) list.push_back(double(f));
    return list;
  }
  return {};
}

// Picks the branch at compile time for the type held, and calls itself for the elements of lists
// and maps. The empty value becomes an invalid QVariant.
QVariant toVariant(const LumenoValue& value)
{
  return std::visit(
      [](const auto& x) -> QVariant {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return {};
        else if constexpr (std::is_same_v<T, bool>) return x;
        else if constexpr (std::is_same_v<T, int64_t>) return qlonglong(x);
        else if constexpr (std::is_same_v<T, double>) return x;
        else if constexpr (std::is_same_v<T, std::string>) return QString::fromStdString(x);
        else if constexpr (std::is_same_v<T, LumenoList>) {
          QVariantList l;
          for (const auto& e : x) l.push_back(toVariant(e));
          return l;
        } else {
          // A QVariantMap sorts its keys, so the order of the LumenoMap is lost in the reply. If a
          // key occurs twice, the later entry wins.
          QVariantMap m;
          for (const auto& [k, e] : x) m.insert(QString::fromStdString(k), toVariant(e));
          return m;
        }
      },
      value.v);
}

std::unique_ptr<LumenoPlugin> LumenoPlugin::registerWithRegistrar(const platform::PluginRegistrar& registrar)
{
  std::unique_ptr<LumenoPlugin> plugin(new LumenoPlugin(registrar.textures()));
  plugin->channel = registrar.channel("lumeno/methods");
  // The handler keeps a plain pointer to the plug-in, so no call may be delivered once the plug-in
  // has been destroyed.
  plugin->channel->setMethodCallHandler(
      [p = plugin.get()](const QString& method, const QVariant& arguments, platform::MethodReply reply) {
        p->handle(method, arguments, std::move(reply));
      });
  return plugin;
}

// Can be called from a session's queue, since the reply itself is posted to the main thread.
void LumenoPlugin::report(const std::exception& error, platform::MethodReply result)
{
  // Stands for the unavailable kind and also for exceptions that are not LumenoErrors, such as a
  // GpuError from shader compilation.
  QString code = "rgb_unavailable";
  if (auto* e = dynamic_cast<const LumenoError*>(&error)) {
    if (e->kind() == LumenoError::Kind::invalid) code = "rgb_invalid_arguments";
    if (e->kind() == LumenoError::Kind::fileIO) code = "rgb_file_io";
  }
  // The text is copied into the result now, because the exception is gone by the time the posted
  // work runs.
  platform::postToMain([result, r = MethodResult::error(code, QString::fromUtf8(error.what()))] { result(r); });
}

// A new session: its engine made on a queue of its own, its texture registered.
void LumenoPlugin::initialize(const QVariantMap& args, platform::MethodReply result)
{
  // Missing or non-numeric sizes take these defaults. Numbers out of range are passed on, and the
  // engine's constructor refuses them: a width of 50 comes back as rgb_invalid_arguments.
  const int64_t width = integerArgument(args.value("width")).value_or(1024);
  const int64_t height = integerArgument(args.value("height")).value_or(768);
  const int64_t chunk = integerArgument(args.value("pointChunkSize")).value_or(65536);
  auto queue = std::make_shared<platform::SerialQueue>(kQueuePrefix + randomUuidUpper());
  // No session exists yet to own the queue, so the work item holds a share of it until the main
  // thread takes over.
  queue->async([this, queue, width, height, chunk, result]() mutable {
    std::shared_ptr<LumenoEngine> engine;
    try {
      engine = std::make_shared<LumenoEngine>(width, height, chunk);
    } catch (const std::exception& e) {
      report(e, result);
      // The queue goes with its last holder, on the main thread.
      platform::postToMain([queue = std::move(queue)] {});
      return;
    }
    // Moving the share out leaves the work item without one, so finishing it cannot release the
    // queue on its own thread. The session table is changed on the main thread as well.
    platform::postToMain([this, engine, queue = std::move(queue), result] {
      auto session = std::make_shared<LumenoSession>();
      session->engine = engine;
      session->texture = std::make_shared<LumenoTexture>(engine);
      session->queue = queue;
      // The tag sets this session apart from a later one that gets the same texture id; queueWork
      // compares it before signalling a frame.
      session->tag = ++lastTag;
      const int64_t id = registry.registerTexture(session->texture);
      sessions[id] = session;
      // The engine has an output from construction on, so there is already a frame to show.
      registry.textureFrameAvailable(id);
      result(MethodResult::success(QVariantMap{{"textureId", qlonglong(id)}, {"points", qlonglong(0)},
                                               {"colored", qlonglong(0)}, {"processingMs", 0.0},
                                               {"dropped", qlonglong(0)}}));
    });
  });
}

// Work items hold the engine, never the session: the queue must not be
// released from its own thread.
void LumenoPlugin::queueWork(const std::shared_ptr<LumenoSession>& session, int64_t textureId,
                             std::function<LumenoMap(LumenoEngine&)> work, platform::MethodReply result)
{
  session->queue->async([this, engine = session->engine, tag = session->tag, textureId, work = std::move(work), result] {
    LumenoMap map;
    try {
      // A failure is reported and ends the item here, so no new frame is announced for it.
      map = work(*engine);
    } catch (const std::exception& e) {
      report(e, result);
      return;
    }
    platform::postToMain([this, tag, textureId, map = std::move(map), result] {
      // The session may have been disposed, or its id reused, while the work ran. The frame is
      // then not signalled, but the caller still gets its reply.
      const auto now = sessions.find(textureId);
      if (now != sessions.end() && now->second->tag == tag && !now->second->disposing)
        registry.textureFrameAvailable(textureId);
      result(MethodResult::success(toVariant(map)));
    });
  });
}

// The methods that are the engine's own work, queued; false for the others.
bool LumenoPlugin::queueEngineWork(const QString& method, const QVariantMap& args,
                                   const std::shared_ptr<LumenoSession>& session, int64_t textureId,
                                   platform::MethodReply& result)
{
  auto queued = [&](std::function<LumenoMap(LumenoEngine&)> work) {
    queueWork(session, textureId, std::move(work), result);
  };
  if (method == "appendPoints") {
    const QVariant xyz = args.value("xyz");
    // A list of doubles would yield bytes too, but append reads 4-byte floats and would see wrong
    // coordinates, so the exact type is required.
    if (xyz.typeId() != QMetaType::fromType<QList<float>>().id()) {
      result(invalid("xyz must be Float32List."));
      return true;
    }
    std::vector<uint8_t> bytes = *typedListBytes(xyz);
    // Colours are optional: without a typed list this is nullopt and the points are stored
    // uncoloured.
    std::optional<std::vector<uint8_t>> rgb = typedListBytes(args.value("rgb"));
    queued([bytes = std::move(bytes), rgb = std::move(rgb)](LumenoEngine& e) { return e.append(bytes, rgb); });
  } else if (method == "setView") {
    // The whole argument map goes to the engine, textureId included.
    LumenoMap view;
    const LumenoValue converted = fromVariant(QVariant(args));
    if (const LumenoMap* m = converted.map()) view = *m;
    queued([view = std::move(view)](LumenoEngine& e) { return e.setView(view); });
  } else if (method == "reset") {
    queued([](LumenoEngine& e) { return e.reset(); });
  } else if (method == "colorize") {
    const QVariant jpeg = args.value("jpeg");
    const auto matrix = numberList(args.value("cameraFromWorld"));
    const QVariant calibration = args.value("calibration");
    // Just the types are checked here; a matrix of any length is handed on. An empty byte array
    // also passes as a JPEG.
    if (jpeg.typeId() != QMetaType::QByteArray || !matrix || calibration.typeId() != QMetaType::QVariantMap) {
      result(invalid("JPEG, camera matrix and calibration are required."));
      return true;
    }
    std::vector<uint8_t> bytes = *typedListBytes(jpeg);
    // The type was checked above, so the conversion yields a map and the pointer is not null.
    LumenoMap calib = *fromVariant(calibration).map();
    queued([bytes = std::move(bytes), matrix = *matrix, calib = std::move(calib)](LumenoEngine& e) {
      return e.colorize(bytes, matrix, calib);
    });
  } else if (method == "saveCloud" || method == "loadCloud") {
    const auto path = text(args.value("path"));
    if (!path) {
      result(invalid("An absolute cloud file path is required."));
      return true;
    }
    if (method == "saveCloud")
      queued([path = *path](LumenoEngine& e) { return e.saveCloud(path); });
    else
      queued([path = *path](LumenoEngine& e) { return e.loadCloud(path); });
  } else {
    return false;
  }
  return true;
}

// The session's streams stopped, its textures released once its queue has run dry.
void LumenoPlugin::dispose(const std::shared_ptr<LumenoSession>& session, int64_t textureId,
                           platform::MethodReply result)
{
  if (session->x4) session->x4->stop();
  session->x4.reset();
  if (session->x4PreviewID) {
    registry.unregisterTexture(*session->x4PreviewID);
    session->x4PreviewID.reset();
  }
  // Set before the last item is queued: from here on handle refuses calls for this id, so none can
  // queue work behind it.
  session->disposing = true;
  // Does nothing on the queue itself. Being serial, the queue reaches this item after the work
  // queued earlier, and the main thread then removes the texture and the session.
  session->queue->async([this, textureId, result] {
    platform::postToMain([this, textureId, result] {
      registry.unregisterTexture(textureId);
      sessions.erase(textureId);
      result(MethodResult::success());
    });
  });
}

void LumenoPlugin::handle(const QString& method, const QVariant& arguments, platform::MethodReply result)
{
  // Arguments of any other type count as an empty map, so the checks below refuse them as missing
  // values.
  const QVariantMap args = arguments.typeId() == QMetaType::QVariantMap ? arguments.toMap() : QVariantMap();
  if (method == "initialize") {
    initialize(args, std::move(result));
    return;
  }

  // The export calls come before the session lookup because they carry no textureId and work
  // without a session.
  if (method == "exportReplay") {
    exportReplay(args, std::move(result));
    return;
  }
  if (method == "exportProgress") {
    result(MethodResult::success(exporting ? QVariant(exporting->progress.load()) : QVariant(qlonglong(0))));
    return;
  }
  if (method == "exportCancel") {
    // Raises a flag and replies at once, without waiting for the export to stop. The outcome
    // arrives in the reply to exportReplay.
    if (exporting) exporting->cancelled = true;
    result(MethodResult::success());
    return;
  }

  const auto id = integerArgument(args.value("textureId"));
  const auto found = id ? sessions.find(*id) : sessions.end();
  // A missing id, an unknown one and a session being disposed all get the same answer.
  if (found == sessions.end() || found->second->disposing) {
    result(MethodResult::error("rgb_not_initialized", "Renderer not initialized or disposed."));
    return;
  }
  // A share of its own keeps the session alive for the rest of the call, whatever happens to the
  // table entry.
  const std::shared_ptr<LumenoSession> session = found->second;
  const int64_t textureId = *id;
  if (queueEngineWork(method, args, session, textureId, result)) return;
  if (method == "realignMap") {
    realign(args, session, std::move(result));
  } else if (method == "startX4" || method == "startX4File") {
    startStream(args, session, textureId, method == "startX4File", std::move(result));
  } else if (method == "stopX4") {
    if (session->x4) session->x4->stop();
    session->x4.reset();
    result(MethodResult::success());
  } else if (method == "setX4Colorize") {
    const bool on = boolean(args.value("colorize"), true);
    if (session->x4) {
      session->x4->colorize = on;
      session->x4->followEnabled = on;
    }
    // Turning colouring off also ends following the camera. That flag belongs to the engine, so it
    // is changed on the queue, between other work items.
    if (!on) session->queue->async([engine = session->engine] { engine->followFromCamera = false; });
    result(MethodResult::success());
  } else if (method == "x4Stats") {
    // Without a stream the reply holds just running = false, so callers must not expect the other
    // counters.
    result(MethodResult::success(session->x4 ? toVariant(session->x4->counters()) : QVariantMap{{"running", false}}));
  } else if (method == "dispose") {
    dispose(session, textureId, std::move(result));
  } else {
    result(MethodResult::notImplemented());
  }
}

void LumenoPlugin::startStream(const QVariantMap& args, const std::shared_ptr<LumenoSession>& session,
                               int64_t textureId, bool file, platform::MethodReply result)
{
  const std::string host = text(args.value("host")).value_or("");
  const std::string path = text(args.value("path")).value_or("");
  // A file stream needs a path and a live one needs a host; an empty string counts as missing.
  if ((file ? path : host).empty()) {
    result(invalid("host or path is required."));
    return;
  }
  const int64_t port = integerArgument(args.value("port")).value_or(5691);
  const double interval = number(args.value("interval")).value_or(0.25);
  // The old stream is stopped before its successor is made, so two streams do not feed the same
  // engine at once.
  if (session->x4) session->x4->stop();
  auto stream = DoduzX4Stream::create(session->engine, submitTo(session->queue), interval);
  stream->colorize = boolean(args.value("colorize"), true);
  // Signals for the session's own texture or its preview, on the main
  // thread, while the plug-in and this very session live.
  auto signal = [this, token = std::weak_ptr<int>(alive), weakSession = std::weak_ptr<LumenoSession>(session),
                 textureId](bool preview) {
    return [=, this] {
      platform::postToMain([=, this] {
        // The plug-in may be gone when this runs, so the token is checked before any member is
        // touched.
        const auto plugin = token.lock();
        const auto live = weakSession.lock();
        if (!plugin || !live || live->disposing) return;
        // The id must still lead to this same session; after a dispose it could be absent or
        // belong to another.
        const auto now = sessions.find(textureId);
        if (now == sessions.end() || now->second != live) return;
        if (!preview)
          registry.textureFrameAvailable(textureId);
        else if (live->x4PreviewID)
          registry.textureFrameAvailable(*live->x4PreviewID);
      });
    };
  };
  // The callbacks are set before the stream starts, so its first frames are signalled too.
  stream->onColorized = signal(false);
  stream->onRendered = signal(false);
  stream->onPreviewFrame = signal(true);
  // The preview texture is registered once and kept when the stream is stopped or replaced, so its
  // id stays valid across restarts until dispose.
  if (!session->x4PreviewID) session->x4PreviewID = registry.registerTexture(session->x4Preview);
  session->x4Preview->stream = stream;
  session->x4 = stream;
  try {
    if (file) {
      stream->startFile(path, number(args.value("t0")).value_or(0), number(args.value("speed")).value_or(1));
    } else {
      const QVariant record = args.value("record");
      stream->start(host, port, record.typeId() == QMetaType::QString
                                    ? std::optional<std::string>(record.toString().toStdString())
                                    : std::nullopt);
    }
  } catch (const LumenoError& e) {
    // A host or port the stream refuses: nothing was started or attached.
    session->x4.reset();
    // Replies directly, without posting, because this method runs where the call arrived and not
    // on the session's queue.
    result(MethodResult::error(e.kind() == LumenoError::Kind::invalid ? "rgb_invalid_arguments" : "rgb_unavailable",
                               QString::fromUtf8(e.what())));
    return;
  }
  QVariantMap reply = toVariant(stream->counters()).toMap();
  reply.insert("previewTextureId", qlonglong(*session->x4PreviewID));
  result(MethodResult::success(reply));
}

void LumenoPlugin::realign(const QVariantMap& args, const std::shared_ptr<LumenoSession>& session,
                           platform::MethodReply result)
{
  auto xyz = typedListBytes(args.value("xyz"));
  const auto pivot = numberList(args.value("pivot"));
  const auto target = numberList(args.value("target"));
  // Both points need exactly three numbers, since they are copied into fixed arrays below.
  if (!xyz || !pivot || pivot->size() != 3 || !target || target->size() != 3) {
    result(invalid("xyz, pivot and target are required."));
    return;
  }
  const std::array<double, 3> from{(*pivot)[0], (*pivot)[1], (*pivot)[2]};
  const std::array<double, 3> to{(*target)[0], (*target)[1], (*target)[2]};
  session->queue->async([engine = session->engine, weakQueue = std::weak_ptr<platform::SerialQueue>(session->queue),
                         xyz = std::move(*xyz), from, to, result]() mutable {
    // Taken on the queue, so no other queued work changes the engine halfway through the copy.
    DoduzRealignSnapshot snapshot = engine->realignSnapshot();
    auto queue = weakQueue.lock();
    if (!queue) return;
    // The search runs off the session's queue, which keeps rendering.
    std::thread([engine, queue = std::move(queue), snapshot = std::move(snapshot), xyz = std::move(xyz), from, to,
                 result]() mutable {
      // Works on the snapshot and not on the live engine, so points appended during the search do
      // not affect its result.
      const auto found = LumenoEngine::computeRealign(snapshot, xyz, from, to);
      // Lets go of the snapshot before the result is queued, so it is not held while that item
      // waits its turn.
      snapshot = {};
      // Applying the correction changes the engine, so it goes back to the session's queue.
      queue->async([engine, found, result] {
        // Finding no match is still a successful call: ok is false, the matrix, inliers and rms
        // are left out, and the engine keeps its present correction.
        QVariantMap reply{{"ok", found.has_value()}};
        if (found) {
          engine->setWorldFix(found->fix);
          QVariantList matrix;
          for (double v : found->fix) matrix.push_back(v);
          reply.insert("matrix", matrix);
          reply.insert("inliers", found->inliers);
          reply.insert("rms", found->rms);
        }
        platform::postToMain([result, reply] { result(MethodResult::success(reply)); });
      });
    }).detach();
  });
}

void LumenoPlugin::exportReplay(const QVariantMap& args, platform::MethodReply result)
{
  const auto dir = text(args.value("dir"));
  const auto output = text(args.value("output"));
  if (!dir || !output) {
    result(invalid("dir and output are required."));
    return;
  }
  auto exporter = std::make_shared<DoduzReplayExporter>();
  // Stored before the thread starts, so progress and cancel calls reach this export from the
  // beginning. The thread has its own share, which keeps the exporter alive if another export
  // takes this place.
  exporting = exporter;
  std::thread([exporter, dir = *dir, output = *output, result] {
    // Linux allows 15 characters in a thread name and refuses longer ones; this one has 12.
    pthread_setname_np(pthread_self(), "doduz-replay");
    try {
      exporter->run(dir, output, 1280, 720, {});
      // A run that returns normally after being cancelled still reports ok as true, so callers
      // must read cancelled as well to tell a full export from a stopped one.
      const bool cancelled = exporter->cancelled.load();
      platform::postToMain([result, cancelled] {
        result(MethodResult::success(QVariantMap{{"ok", true}, {"cancelled", cancelled}}));
      });
    } catch (const std::exception& e) {
      // The failure text is built here, while the exception still exists, and just the finished
      // reply travels to the main thread.
      platform::postToMain(
          [result, r = MethodResult::error("rgb_export_failed", exportFailureText(e))] { result(r); });
    }
  }).detach();
}

}  // namespace quarlis::lumeno

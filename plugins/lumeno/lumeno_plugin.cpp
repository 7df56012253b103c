#include "plugins/lumeno/lumeno_plugin.h"

#include "plugins/lumeno/doduz_ply.h"

#include <QVariantMap>

#include <cmath>
#include <cstring>

namespace quarlis::lumeno {

using platform::MethodResult;

namespace {

const char* kQueuePrefix = "org.quarlis.lumeno.session.";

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

template <class T>
std::optional<std::vector<uint8_t>> listBytes(const QVariant& v)
{
  if (v.typeId() != QMetaType::fromType<QList<T>>().id()) return std::nullopt;
  const QList<T> list = v.value<QList<T>>();
  std::vector<uint8_t> bytes(size_t(list.size()) * sizeof(T));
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
  if (auto b = listBytes<qint32>(v)) return b;
  if (auto b = listBytes<qint64>(v)) return b;
  if (auto b = listBytes<float>(v)) return b;
  return listBytes<double>(v);
}

MethodResult invalid(const QString& message) { return MethodResult::error("rgb_invalid_arguments", message); }

}  // namespace

std::optional<int64_t> integerArgument(const QVariant& v)
{
  if (!isNumber(v)) return std::nullopt;
  if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float) {
    const double d = v.toDouble();
    if (std::isnan(d)) return std::nullopt;
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return int64_t(std::trunc(d));
  }
  return v.toLongLong();
}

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
  if (v.typeId() == QMetaType::fromType<QList<float>>().id()) {
    LumenoList list;
    for (float f : v.value<QList<float>>()) list.push_back(double(f));
    return list;
  }
  return {};
}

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
  plugin->channel->setMethodCallHandler(
      [p = plugin.get()](const QString& method, const QVariant& arguments, platform::MethodReply reply) {
        p->handle(method, arguments, std::move(reply));
      });
  return plugin;
}

void LumenoPlugin::report(const std::exception& error, platform::MethodReply result)
{
  QString code = "rgb_unavailable";
  if (auto* e = dynamic_cast<const LumenoError*>(&error)) {
    if (e->kind() == LumenoError::Kind::invalid) code = "rgb_invalid_arguments";
    if (e->kind() == LumenoError::Kind::fileIO) code = "rgb_file_io";
  }
  platform::postToMain([result, r = MethodResult::error(code, QString::fromUtf8(error.what()))] { result(r); });
}

void LumenoPlugin::handle(const QString& method, const QVariant& arguments, platform::MethodReply result)
{
  const QVariantMap args = arguments.typeId() == QMetaType::QVariantMap ? arguments.toMap() : QVariantMap();
  if (method == "initialize") {
    const int64_t width = integerArgument(args.value("width")).value_or(1024);
    const int64_t height = integerArgument(args.value("height")).value_or(768);
    const int64_t chunk = integerArgument(args.value("pointChunkSize")).value_or(65536);
    auto queue = std::make_shared<platform::SerialQueue>(kQueuePrefix + randomUuidUpper());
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
      platform::postToMain([this, engine, queue = std::move(queue), result] {
        auto session = std::make_shared<LumenoSession>();
        session->engine = engine;
        session->texture = std::make_shared<LumenoTexture>(engine);
        session->queue = queue;
        session->tag = ++lastTag;
        const int64_t id = registry.registerTexture(session->texture);
        sessions[id] = session;
        registry.textureFrameAvailable(id);
        result(MethodResult::success(QVariantMap{{"textureId", qlonglong(id)}, {"points", qlonglong(0)},
                                                 {"colored", qlonglong(0)}, {"processingMs", 0.0},
                                                 {"dropped", qlonglong(0)}}));
      });
    });
    return;
  }

  const auto id = integerArgument(args.value("textureId"));
  const auto found = id ? sessions.find(*id) : sessions.end();
  if (found == sessions.end() || found->second->disposing) {
    result(MethodResult::error("rgb_not_initialized", "Renderer not initialized or disposed."));
    return;
  }
  const std::shared_ptr<LumenoSession> session = found->second;
  const int64_t textureId = *id;

  // Work items hold the engine, never the session: the queue must not be
  // released from its own thread.
  auto queued = [&](std::function<LumenoMap(LumenoEngine&)> work) {
    session->queue->async([this, engine = session->engine, tag = session->tag, textureId, work = std::move(work), result] {
      LumenoMap map;
      try {
        map = work(*engine);
      } catch (const std::exception& e) {
        report(e, result);
        return;
      }
      platform::postToMain([this, tag, textureId, map = std::move(map), result] {
        const auto now = sessions.find(textureId);
        if (now != sessions.end() && now->second->tag == tag && !now->second->disposing)
          registry.textureFrameAvailable(textureId);
        result(MethodResult::success(toVariant(map)));
      });
    });
  };

  if (method == "appendPoints") {
    const QVariant xyz = args.value("xyz");
    if (xyz.typeId() != QMetaType::fromType<QList<float>>().id()) {
      result(invalid("xyz must be Float32List."));
      return;
    }
    std::vector<uint8_t> bytes = *typedListBytes(xyz);
    std::optional<std::vector<uint8_t>> rgb = typedListBytes(args.value("rgb"));
    queued([bytes = std::move(bytes), rgb = std::move(rgb)](LumenoEngine& e) { return e.append(bytes, rgb); });
  } else if (method == "setView") {
    LumenoMap view;
    const LumenoValue converted = fromVariant(QVariant(args));
    if (const LumenoMap* m = converted.map()) view = *m;
    queued([view = std::move(view)](LumenoEngine& e) { return e.setView(view); });
  } else if (method == "reset") {
    queued([](LumenoEngine& e) { return e.reset(); });
  } else if (method == "dispose") {
    session->disposing = true;
    session->queue->async([this, textureId, result] {
      platform::postToMain([this, textureId, result] {
        registry.unregisterTexture(textureId);
        sessions.erase(textureId);
        result(MethodResult::success());
      });
    });
  } else {
    result(MethodResult::notImplemented());
  }
}

}  // namespace quarlis::lumeno

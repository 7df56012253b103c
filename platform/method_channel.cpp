#include "platform/method_channel.h"

#include <QCoreApplication>
#include <QHash>
#include <QMetaObject>

#include <atomic>
#include <exception>
#include <memory>

namespace quarlis::platform {
namespace {

struct Registered {
  quint64 token = 0;
  MethodHandler handler;
};

// Handlers by channel name and end. Channels are used from the GUI thread
// only. Never freed: channels held in statics unregister at exit.
QHash<QString, Registered>& handlers()
{
  static auto* table = new QHash<QString, Registered>;
  return *table;
}

QString slot(const QString& name, ChannelEnd end)
{
  return (end == ChannelEnd::host ? QStringLiteral("host:") : QStringLiteral("app:")) + name;
}

quint64 nextToken()
{
  static std::atomic<quint64> counter{0};
  return ++counter;
}

void post(std::function<void()> fn)
{
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

}  // namespace

MethodChannel::MethodChannel(QString name, ChannelEnd end) : m_name(std::move(name)), m_end(end), m_token(nextToken()) {}

MethodChannel::~MethodChannel()
{
  auto it = handlers().find(slot(m_name, m_end));
  if (it != handlers().end() && it->token == m_token)
    handlers().erase(it);
}

void MethodChannel::setMethodCallHandler(MethodHandler handler)
{
  if (handler)
    handlers().insert(slot(m_name, m_end), Registered{m_token, std::move(handler)});
  else
    handlers().remove(slot(m_name, m_end));
}

void MethodChannel::invokeMethod(const QString& method, const QVariant& argument, MethodReply onAnswer) const
{
  const QString target = slot(m_name, m_end == ChannelEnd::host ? ChannelEnd::app : ChannelEnd::host);
  post([target, method, argument, onAnswer = std::move(onAnswer)] {
    // Answers reach the caller once, on a later turn of the event loop.
    auto answered = std::make_shared<bool>(false);
    MethodReply reply = [onAnswer, answered](MethodResult result) {
      if (*answered)
        return;
      *answered = true;
      if (onAnswer)
        post([onAnswer, result = std::move(result)] { onAnswer(result); });
    };
    auto it = handlers().constFind(target);
    if (it == handlers().constEnd()) {
      reply(MethodResult::notImplemented());
      return;
    }
    // A copy: the handler may replace itself while it runs.
    MethodHandler handler = it->handler;
    try {
      handler(method, argument, reply);
    } catch (const std::exception& e) {
      reply(MethodResult::error(QStringLiteral("exception"), QString::fromUtf8(e.what())));
    }
  });
}

}  // namespace quarlis::platform

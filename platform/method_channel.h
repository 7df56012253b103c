#pragma once
// Named method channels inside one process: the application and its shell
// each hold an end of a channel by name and call methods on the other end
// with one QVariant argument. Calls and answers are delivered through the
// event loop, never inside the caller's stack, as a native channel would.
#include <QString>
#include <QVariant>

#include <functional>

namespace quarlis::platform {

struct MethodResult {
  enum class Kind { success, error, notImplemented };
  Kind kind = Kind::notImplemented;
  QVariant value;
  QString errorCode;
  QString errorMessage;

  static MethodResult success(QVariant value = {}) { return {Kind::success, std::move(value), {}, {}}; }
  static MethodResult error(QString code, QString message = {})
  {
    return {Kind::error, {}, std::move(code), std::move(message)};
  }
  static MethodResult notImplemented() { return {}; }
  bool isSuccess() const { return kind == Kind::success; }
};

// Called at most once per call; a handler may keep it and answer later.
using MethodReply = std::function<void(MethodResult)>;
using MethodHandler = std::function<void(const QString& method, const QVariant& argument, MethodReply reply)>;

// Which end of a channel an object stands for: the shell (host) or the
// user interface (app). A call sent from one end reaches the other's handler.
enum class ChannelEnd { host, app };

class MethodChannel {
 public:
  MethodChannel(QString name, ChannelEnd end);
  // Removes this end's handler; later calls to it answer not-implemented.
  ~MethodChannel();
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const QString& name() const { return m_name; }

  // Replaces this end's handler (an empty one removes it).
  void setMethodCallHandler(MethodHandler handler);

  // Calls `method` on the other end. `onAnswer` (optional) receives its
  // answer on the event loop; with no handler there, the answer is
  // not-implemented. A handler that drops its reply without answering
  // answers nothing.
  void invokeMethod(const QString& method, const QVariant& argument = {}, MethodReply onAnswer = {}) const;

 private:
  QString m_name;
  ChannelEnd m_end;
  quint64 m_token;
};

}  // namespace quarlis::platform

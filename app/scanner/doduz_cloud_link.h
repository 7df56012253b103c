#pragma once
// The scanner agent's cloud upload ("Doduz Link"): the link token asked of
// the service, and the agent's two requests. The agent is reached through a
// port forward of the private ADB server, so that its bearer token and the
// link token never cross the network in a plain HTTP request.
#include <QByteArray>
#include <QFuture>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <optional>

namespace quarlis::app {

class DoduzInstaller;

// One agent or service exchange: the answer's JSON object, or why it failed
// (no connection, time-out, an answer that is not a JSON object).
struct LinkReply {
  std::optional<QJsonObject> body;
  QString failure;
};

class DoduzCloudLink {
 public:
  static constexpr int agentPort = 8088;
  static constexpr int configTimeoutSec = 8;
  static constexpr int statusTimeoutSec = 5;
  static constexpr int serviceTimeoutSec = 10;

  // "https://<service host>" of the default service address, without path
  // or trailing slash; an address overridden by the environment is not
  // followed.
  static QString serverRoot();
  // The body of /api/cloud/config: server, token, enabled in this order.
  static QByteArray configBody(const QString& server, const QString& token, bool enabled);

  // The link token of the logged-in user; none when the service gives none.
  static QFuture<LinkReply> linkToken(const QString& sessionToken, QObject* context);

  // One request to the agent of the scanner at `address` (attached over
  // the network), through `forward tcp:0 tcp:8088`, removed afterwards.
  // `timeoutSec` bounds the wait from the start until the answer's head.
  static QFuture<LinkReply> agentRequest(DoduzInstaller& installer, const QString& address, const QByteArray& method,
                                         const QString& path, const QByteArray& body,
                                         const std::optional<QString>& agentToken, int timeoutSec, QObject* context);
};

}  // namespace quarlis::app

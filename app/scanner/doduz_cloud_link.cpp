#include "app/scanner/doduz_cloud_link.h"

#include "app/cloud/cloud_splat.h"
#include "app/common/cloud_request.h"
#include "app/core/net_service.h"
#include "app/scanner/doduz_installer.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace quarlis::app {

namespace {

const QString kTimedOut = QStringLiteral("délai d'attente dépassé");

// A JSON string literal of `text`.
QByteArray jsonString(const QString& text)
{
  // The text travels in a one-element array whose brackets are cut off again, which leaves quoting
  // and escaping to the toolkit. For ab the array is 6 bytes long, and the middle 4 are the quoted
  // literal.
  const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
  return array.mid(1, array.size() - 2);
}

LinkReply readReply(const cloud::Answer& answer)
{
  if (!answer.ok())
    return {std::nullopt, answer.errorText};
  try {
    return {cloud::jsonObject(answer.body), {}};
  } catch (const cloud::Unreadable&) {
    return {std::nullopt, QStringLiteral("réponse illisible")};
  }
}

}  // namespace

QString DoduzCloudLink::serverRoot()
{
  const QUrl host = serviceHost();
  if (host.isEmpty() || host.host().isEmpty())
    return {};
  // Only host and port are carried over, so a path, query or user name in the address is dropped
  // and the scheme is https whatever it was. A missing port is -1 in QUrl and stays out of the
  // text.
  QUrl root;
  root.setScheme(QStringLiteral("https"));
  root.setHost(host.host());
  root.setPort(host.port());
  return root.toString(QUrl::FullyEncoded);
}

QByteArray DoduzCloudLink::configBody(const QString& server, const QString& token, bool enabled)
{
  // Written by hand: a JSON object of the toolkit would sort the keys.
  return "{\"server\":" + jsonString(server) + ",\"token\":" + jsonString(token) +
         ",\"enabled\":" + (enabled ? "true" : "false") + '}';
}

QFuture<LinkReply> DoduzCloudLink::linkToken(const QString& sessionToken, QObject* context)
{
  auto p = cloud::promise<LinkReply>();
  cloud::Exchange exchange;
  exchange.url = DidazEvidi::actionUrl(QStringLiteral("dezazivud_token"));
  exchange.token = sessionToken;
  exchange.connectTimeoutSec = serviceTimeoutSec;
  QPointer<QObject> alive(context);
  cloud::call(std::move(exchange), [p, alive](const cloud::Answer& answer) {
    if (alive)
      cloud::resolve(p, readReply(answer));
  });
  return p->future();
}

QFuture<LinkReply> DoduzCloudLink::agentRequest(DoduzInstaller& installer, const QString& address,
                                                const QByteArray& method, const QString& path, const QByteArray& body,
                                                const std::optional<QString>& agentToken, int timeoutSec,
                                                QObject* context)
{
  auto p = cloud::promise<LinkReply>();
  // The first reply wins: the timer, the agent's answer and the error handler may each get here,
  // and whatever comes after the future is finished is ignored.
  auto settle = [p](LinkReply reply) {
    if (!p->future().isFinished())
      cloud::resolve(p, std::move(reply));
  };
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  // Attaching to an absent scanner may hang well past the agent's own limit.
  auto* deadline = new QTimer(context);
  deadline->setSingleShot(true);
  deadline->setTimerType(Qt::PreciseTimer);
  QObject::connect(deadline, &QTimer::timeout, context, [settle, deadline] {
    settle({std::nullopt, kTimedOut});
    deadline->deleteLater();
  });
  deadline->start(timeoutSec * 1000);
  auto finish = [settle, deadline = QPointer<QTimer>(deadline)](LinkReply reply) {
    if (deadline)
      deadline->deleteLater();
    settle(std::move(reply));
  };

  const QString serial = DoduzInstaller::_serial(address);
  DoduzInstaller* inst = &installer;
  inst->_adb({QStringLiteral("connect"), serial}, true)
      .then(context, [inst, serial](const AdbResult&) {
        // Port 0 lets adb pick a free local port, which it prints for the next step to read. The
        // connect result is not inspected; a scanner that did not attach shows up as a failing
        // forward.
        return inst->_adb({QStringLiteral("-s"), serial, QStringLiteral("forward"), QStringLiteral("tcp:0"),
                           QStringLiteral("tcp:%1").arg(agentPort)},
                          true);
      })
      .unwrap()
      .then(context,
            [inst, serial, method, path, body, agentToken, timeoutSec, clock, finish, p, context](const AdbResult& r) {
              bool number = false;
              const int port = r.out.trimmed().toInt(&number);
              if (r.exitCode != 0 || !number || port <= 0 || port > 65535) {
                const QString why = (r.err + r.out).trimmed();
                finish({std::nullopt, QStringLiteral("transfert de port impossible") +
                                          (why.isEmpty() ? QString() : QStringLiteral(" : ") + why)});
                return;
              }
              auto removeForward = [inst, serial, port] {
                inst->_adb({QStringLiteral("-s"), serial, QStringLiteral("forward"), QStringLiteral("--remove"),
                            QStringLiteral("tcp:%1").arg(port)},
                           true);
              };
              if (p->future().isFinished()) {  // the limit passed while attaching
                // The forward now exists though the caller already has its time-out, so it is
                // taken down without contacting the agent.
                removeForward();
                return;
              }
              cloud::Exchange exchange;
              exchange.method = method;
              exchange.url = QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path));
              if (agentToken)
                exchange.headers.push_back({"Authorization", "Bearer " + agentToken->toUtf8()});
              if (method != "GET") {
                exchange.contentType = "application/json; charset=utf-8";
                exchange.body = body;
              }
              // The answer's head gets only what attaching and forwarding left over: with 8 s
              // allowed and 2.3 s gone, 5.7 rounds up to 6. The minimum of 1 keeps a nearly spent
              // limit from becoming zero, and the timer still ends the wait on time.
              const double left = timeoutSec - double(clock->elapsed()) / 1000.0;
              exchange.headTimeoutSec = std::max(1, int(std::ceil(left)));
              cloud::call(std::move(exchange), [finish, removeForward, alive = QPointer<QObject>(context)](
                                                    const cloud::Answer& answer) {
                if (!alive)
                  return;
                // Done before the reply is looked at, so a failed answer, or one that comes after
                // the time-out, removes the forward too.
                removeForward();
                finish(readReply(answer));
              });
            })
      .onFailed(context, [finish](const std::exception& e) {
        finish({std::nullopt, QString::fromUtf8(e.what())});
      });
  return p->future();
}

}  // namespace quarlis::app

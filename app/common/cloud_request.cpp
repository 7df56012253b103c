/*
 * Runs HTTP exchanges and child programs on the Qt event loop and hands each result to a callback.
 * A caller fills an Exchange, by hand or through multipartPost with a PartsDevice as its body;
 * send turns it into a QNetworkReply, whose signals drive the time-outs, the progress and the sink
 * until the finished handler builds the Answer. State shared by those handlers lives in shared
 * pointers captured by the lambdas. The answer's body can then go through jsonObject and the typed
 * field readers, which throw Unreadable on a wrong type.
 */
#include "app/common/cloud_request.h"

#include "app/common/tool_child.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QStringDecoder>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

namespace quarlis::app::cloud {

// Qt already leaves letters, digits and - . _ ~ alone; the second argument adds the other five. A
// space becomes %20, not '+': "a b&c" gives a%20b%26c.
QByteArray uriComponent(const QString& value) { return QUrl::toPercentEncoding(value, QByteArrayLiteral("!*'()")); }

QByteArray formBody(const std::vector<std::pair<QString, QString>>& fields)
{
  QByteArray out;
  for (const auto& [key, value] : fields) {
    // Each pair adds at least its '=', so an empty buffer means the first pair: (a, "1 2"), (b,
    // "x") gives a=1%202&b=x.
    if (!out.isEmpty())
      out += '&';
    out += key.toUtf8() + '=' + uriComponent(value);
  }
  return out;
}

QList<QByteArray> Answer::header(const QByteArray& name) const
{
  // Header names match in any letter case, and a name that occurs several times gives one entry
  // for each; an absent one gives an empty list.
  QList<QByteArray> values;
  for (const auto& [key, value] : headers)
    if (key.compare(name, Qt::CaseInsensitive) == 0)
      values << value;
  return values;
}

namespace {

// Errors that carry an HTTP status: the exchange itself went through.
bool isHttpStatusError(QNetworkReply::NetworkError e)
{
  // Three ranges of Qt's error enum: content (4xx, such as 404), protocol and server (5xx) errors.
  // The finished handler also asks for a valid status, since a protocol error can arise without
  // one.
  return (e >= QNetworkReply::ContentAccessDenied && e <= QNetworkReply::UnknownContentError) ||
         (e >= QNetworkReply::ProtocolUnknownError && e <= QNetworkReply::ProtocolFailure) ||
         (e >= QNetworkReply::InternalServerError && e <= QNetworkReply::UnknownServerError);
}

bool isUnreachable(QNetworkReply::NetworkError e)
{
  switch (e) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
      return true;
    default:
      return false;
  }
}

// The request sent, its body from the exchange's device or bytes.
QNetworkReply* sendRequest(QNetworkAccessManager* client, const Exchange& exchange)
{
  QNetworkRequest request(exchange.url);
  // A redirect would carry the session header to another address.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  // Must be set before the request is sent, like the other attributes; the exchange then stays on
  // HTTP/1.1.
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  if (exchange.token)
    request.setRawHeader("X-User-Token", exchange.token->toUtf8());
  // setRawHeader replaces an earlier value of the same name, so a repeated name keeps its last
  // value, and an entry here can override the token header above.
  for (const auto& [name, value] : exchange.headers)
    request.setRawHeader(name, value);
  if (!exchange.contentType.isEmpty())
    request.setHeader(QNetworkRequest::ContentTypeHeader, exchange.contentType);
  // A device wins over both `body` and the method test below. It is read while the exchange runs,
  // so it must stay open and alive until the reply has finished.
  if (exchange.device) {
    request.setHeader(QNetworkRequest::ContentLengthHeader, exchange.deviceLength);
    return client->sendCustomRequest(request, exchange.method, exchange.device);
  }
  // A GET ignores `body`; any other method sends it, even when empty, with its length.
  if (exchange.method == "GET")
    return client->get(request);
  request.setHeader(QNetworkRequest::ContentLengthHeader, exchange.body.size());
  return client->sendCustomRequest(request, exchange.method, exchange.body);
}

}  // namespace

void send(QNetworkAccessManager* client, Exchange exchange, QObject* context, std::function<void(Answer)> done)
{
  QNetworkReply* reply = sendRequest(client, exchange);
  // Tells an abort by a timer from any other abort: Qt reports both as a cancelled operation.
  auto timedOut = std::make_shared<bool>(false);
  // Starts a one-shot timer that aborts the reply, or gives null when no limit is wanted. The
  // reply owns the timer, so a pending one goes with it. The flag is set before abort(), because
  // finished can be raised from inside that call.
  auto arm = [reply, timedOut](int seconds) -> QTimer* {
    if (seconds <= 0)
      return nullptr;
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);  // a coarse timer may end a time-out 5 % early
    QObject::connect(timer, &QTimer::timeout, reply, [reply, timedOut] {
      *timedOut = true;
      reply->abort();
    });
    timer->start(seconds * 1000);
    return timer;
  };
  // Covers name lookup, connection and TLS handshake, up to the moment the request goes out.
  if (QTimer* connecting = arm(exchange.connectTimeoutSec))
    QObject::connect(reply, &QNetworkReply::requestSent, connecting, &QTimer::stop);
  // Runs from the start of the exchange, upload included, and stops at the answer's head; the time
  // taken by the answer's body is not bounded.
  if (QTimer* head = arm(exchange.headTimeoutSec))
    QObject::connect(reply, &QNetworkReply::metaDataChanged, head, &QTimer::stop);
  if (exchange.answerTimeoutSec > 0) {
    // Armed once the body is through, so that a slow upload does not use up the wait.
    auto armed = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                     [reply, arm, armed, seconds = exchange.answerTimeoutSec](qint64 sent, qint64 total) {
                       // Nothing to arm while bytes remain or the total is unknown, when the timer
                       // already runs, or when the server answered before this signal: with the
                       // head already in, no later metaDataChanged might come to stop the timer.
                       if (sent < total || total < 0 || *armed ||
                           reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
                         return;
                       *armed = true;
                       QObject::connect(reply, &QNetworkReply::metaDataChanged, arm(seconds), &QTimer::stop);
                     });
  }
  if (exchange.onSent)
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                     [onSent = exchange.onSent](qint64 sent, qint64) { onSent(sent); });
  auto received = std::make_shared<qint64>(0);
  auto announced = [reply] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    return length.isValid() ? length.toLongLong() : qint64(-1);
  };
  // Written through as it comes, so that a large answer is never held whole.
  auto drain = [reply, received, sink = exchange.sink, onReceived = exchange.onReceived, announced] {
    // Takes what the reply has buffered. A short write to the sink aborts the transfer, which then
    // ends as Failure::other rather than as a time-out.
    const QByteArray chunk = reply->readAll();
    if (chunk.isEmpty())
      return;
    *received += chunk.size();
    if (sink->write(chunk) != chunk.size())
      reply->abort();
    else if (onReceived)
      onReceived(*received, announced());
  };
  if (exchange.sink)
    QObject::connect(reply, &QNetworkReply::readyRead, reply, drain);
  QObject::connect(reply, &QNetworkReply::finished, reply,
                   [reply, timedOut, received, announced, drain, sink = exchange.sink, context = QPointer<QObject>(context), done = std::move(done)] {
                     // Comes before the context test so that the reply is freed on each path;
                     // deletion waits for the event loop, so the reads below still work.
                     reply->deleteLater();
                     // A null context counts as one that has gone: the exchange runs, but `done`
                     // is not called.
                     if (!context)
                       return;
                     Answer answer;
                     const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                     const QNetworkReply::NetworkError error = reply->error();
                     // Tested first, since a timed-out reply also carries a cancellation error
                     // that would otherwise read as Failure::other.
                     if (*timedOut) {
                       answer.failure = Answer::Failure::timeout;
                       answer.errorText = QStringLiteral("délai d'attente dépassé");
                     } else if (error != QNetworkReply::NoError && !(status.isValid() && isHttpStatusError(error))) {
                       answer.failure = isUnreachable(error) ? Answer::Failure::unreachable : Answer::Failure::other;
                       answer.errorText = reply->errorString();
                     } else {
                       // A 404 lands here with Failure::none and status 404, as does a redirect
                       // with its 3xx status, so ok() on the Answer does not mean success on the
                       // HTTP level.
                       answer.status = status.toInt();
                       if (sink) {
                         // Picks up bytes that arrived after the last readyRead, so that the count
                         // below includes them.
                         drain();
                       } else {
                         answer.body = reply->readAll();
                         *received = answer.body.size();
                       }
                       answer.received = *received;
                       answer.length = announced();
                       answer.headers = reply->rawHeaderPairs();
                     }
                     done(std::move(answer));
                   });
}

QByteArray multipartBoundary()
{
  // Changes with each call, so keep the value: the parts, the tail and the content type of one
  // body must all carry the same boundary.
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  return "----quarlis" + QByteArray::number(qint64(now.count()));
}

QByteArray multipartField(const QByteArray& boundary, const QByteArray& name, const QString& value)
{
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value.toUtf8() + "\r\n";
}

QByteArray multipartFileHead(const QByteArray& boundary, const QByteArray& name, const QByteArray& fileName,
                             const QByteArray& type)
{
  // Ends with the blank line that closes the part's headers; the file's bytes must follow
  // directly.
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + fileName +
         "\"\r\nContent-Type: " + type + "\r\n\r\n";
}

// The leading line break ends the file's bytes, which carry none of their own; it belongs to the
// delimiter, not to the content.
QByteArray multipartTail(const QByteArray& boundary) { return "\r\n--" + boundary + "--\r\n"; }

PartsDevice::PartsDevice(QByteArray head, const QString& path, QByteArray tail)
    : m_head(std::move(head)), m_file(path), m_tail(std::move(tail))
{
}

// The file goes first: if it cannot be opened, the device itself stays closed.
bool PartsDevice::open(OpenMode mode) { return m_file.open(QIODevice::ReadOnly) && QIODevice::open(mode); }

void PartsDevice::close()
{
  m_file.close();
  QIODevice::close();
}

qint64 PartsDevice::size() const { return m_head.size() + m_file.size() + m_tail.size(); }

bool PartsDevice::seek(qint64 pos)
{
  if (!QIODevice::seek(pos))
    return false;
  // Offsets in the head map to the file's start and those in the tail to its end. With a 10-byte
  // head and a 100-byte file, 5 gives 0 and 113 gives 100.
  const qint64 inFile = pos - m_head.size();
  return m_file.seek(std::clamp<qint64>(inFile, 0, m_file.size()));
}

qint64 PartsDevice::readData(char* data, qint64 max)
{
  // Copies across the parts until `max` is met or the tail ends. With head 10, file 100 and tail
  // 5, a read of 20 at 108 takes 2 file bytes and 5 tail bytes and returns 7.
  qint64 at = pos(), done = 0;
  const qint64 fileSize = m_file.size();
  while (done < max) {
    if (at < m_head.size()) {
      const qint64 n = std::min(max - done, m_head.size() - at);
      std::memcpy(data + done, m_head.constData() + at, size_t(n));
      done += n;
      at += n;
    } else if (at < m_head.size() + fileSize) {
      // The file's position is derived from the offset each time, so it cannot drift from the
      // device's own.
      m_file.seek(at - m_head.size());
      const qint64 n = m_file.read(data + done, std::min(max - done, m_head.size() + fileSize - at));
      // A file that fails or has become shorter ends the read: bytes already copied are returned
      // first, and the error shows on a read that gets none.
      if (n <= 0)
        return done > 0 ? done : -1;
      done += n;
      at += n;
    } else if (at < size()) {
      const qint64 off = at - m_head.size() - fileSize;
      const qint64 n = std::min(max - done, m_tail.size() - off);
      std::memcpy(data + done, m_tail.constData() + off, size_t(n));
      done += n;
      at += n;
    } else {
      break;
    }
  }
  return done;
}

Exchange multipartPost(const QUrl& url, const QString& token, const QByteArray& boundary, QIODevice* body)
{
  Exchange e;
  e.method = "POST";
  e.url = url;
  e.token = token;
  e.contentType = "multipart/form-data; boundary=" + boundary;
  e.device = body;
  // Taken once, here, so the body must already have its final size. The Exchange only borrows the
  // device.
  e.deviceLength = body->size();
  return e;
}

std::function<void(qint64 sent)> pieceProgress(qint64 headSize, qint64 size, qint64 piece,
                                               std::function<void(double)> onProgress)
{
  // Kept across calls, so a piece is reported once even if a later `sent` is smaller.
  auto reported = std::make_shared<qint64>(0);
  return [headSize, size, piece, onProgress = std::move(onProgress), reported](qint64 sent) {
    const qint64 contentSent = std::clamp<qint64>(sent - headSize, 0, size);
    // One call may complete several pieces. With a head of 100, size 25 and piece 10, sent 120
    // reports 0.4 and 0.8, and 125 reports 1.0. A size of 0 reports nothing, which also avoids the
    // division by zero; `piece` must be positive for the loop to advance.
    while (*reported < size && std::min(*reported + piece, size) <= contentSent) {
      *reported = std::min(*reported + piece, size);
      if (onProgress)
        onProgress(double(*reported) / double(size));
    }
  };
}

QJsonObject jsonObject(const QByteArray& body)
{
  // Stateless makes a sequence cut off at the end of the body an error instead of a state kept for
  // a next call.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(body);
  if (decoder.hasError())
    throw Unreadable("réponse non UTF-8");
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject())
    throw Unreadable("réponse non JSON");
  return doc.object();
}

bool isOk(const QJsonObject& answer)
{
  const QJsonValue ok = answer.value(QStringLiteral("ok"));
  // A string "true", a number 1 or a missing field all count as not ok.
  return ok.isBool() && ok.toBool();
}

std::optional<QString> text(const QJsonObject& o, const QString& key)
{
  const QJsonValue v = o.value(key);
  if (v.isUndefined() || v.isNull())
    return std::nullopt;
  if (!v.isString())
    throw Unreadable("champ " + key.toStdString());
  return v.toString();
}

std::optional<double> number(const QJsonObject& o, const QString& key)
{
  const QJsonValue v = o.value(key);
  if (v.isUndefined() || v.isNull())
    return std::nullopt;
  if (!v.isDouble())
    throw Unreadable("champ " + key.toStdString());
  return v.toDouble();
}

std::optional<qint64> integer(const QJsonObject& o, const QString& key)
{
  const std::optional<double> v = number(o, key);
  if (!v)
    return std::nullopt;
  // Below 2^53, about 9.007e15, a double holds each whole number exactly, so the cast loses
  // nothing: 12.0 gives 12, while 12.5 and 1e16 throw.
  if (std::trunc(*v) != *v || std::abs(*v) > 9e15)
    throw Unreadable("champ " + key.toStdString());
  return qint64(*v);
}

std::optional<QJsonObject> object(const QJsonObject& o, const QString& key)
{
  const QJsonValue v = o.value(key);
  if (v.isUndefined() || v.isNull())
    return std::nullopt;
  if (!v.isObject())
    throw Unreadable("champ " + key.toStdString());
  return v.toObject();
}

}  // namespace quarlis::app::cloud

namespace quarlis::app::cloud {

void call(Exchange exchange, std::function<void(Answer)> done)
{
  auto* client = new QNetworkAccessManager;
  if (exchange.url.isEmpty()) {
    // Deferred to the event loop so that `done` is not called before call() has returned, as with
    // a real exchange.
    QTimer::singleShot(0, client, [client, done = std::move(done)] {
      Answer answer;
      answer.failure = Answer::Failure::unreachable;
      answer.errorText = QStringLiteral("adresse du service inutilisable");
      client->deleteLater();
      done(std::move(answer));
    });
    return;
  }
  // The client is its own context, so `done` is not dropped. deleteLater leaves it alive until
  // control is back in the event loop, and its reply with it.
  send(client, std::move(exchange), client, [client, done = std::move(done)](Answer answer) {
    client->deleteLater();
    done(std::move(answer));
  });
}

void runProgram(const QString& program, const QStringList& arguments, const QString& workDir,
                std::function<void(ProgramRun)> done)
{
  auto* process = new QProcess;
  process->setProgram(program);
  process->setArguments(arguments);
  if (!workDir.isEmpty())
    process->setWorkingDirectory(workDir);
  // With null devices the child reads end of file at once and its normal output is discarded; only
  // the error output is kept, for errorText.
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  // Shared by both handlers, so that `done` runs once whichever signal reports the end.
  auto finished = std::make_shared<bool>(false);
  QObject::connect(process, &QProcess::finished, process,
                   [process, done, finished](int code, QProcess::ExitStatus status) {
                     if (std::exchange(*finished, true))
                       return;
                     process->deleteLater();
                     ProgramRun run;
                     run.exitCode = status == QProcess::NormalExit ? code : -1;
                     run.errorText = QString::fromUtf8(process->readAllStandardError()).trimmed();
                     // A crashed program may have printed nothing; Qt's own text then fills the
                     // gap.
                     if (status != QProcess::NormalExit && run.errorText.isEmpty())
                       run.errorText = process->errorString();
                     done(std::move(run));
                   });
  QObject::connect(process, &QProcess::errorOccurred, process, [process, done, finished](QProcess::ProcessError error) {
    // Only a failed start is handled here, as no finished signal follows it; a crash raises both
    // signals and is left to the handler above.
    if (error != QProcess::FailedToStart || std::exchange(*finished, true))
      return;
    process->deleteLater();
    done(ProgramRun{-1, process->program() + QStringLiteral(": ") + process->errorString()});
  });
  endWithThisProgram(*process);
  process->start();
}

}  // namespace quarlis::app::cloud

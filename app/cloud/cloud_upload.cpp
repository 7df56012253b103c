// The two roads of a large archive to the service: parts PUT to signed
// object-storage addresses, or FTPS through the system's curl.
#include "app/cloud/cloud_splat.h"
#include "app/common/cloud_request.h"
#include "app/common/secret_store.h"
#include "app/core/loc.h"
#include "app/core/net_service.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>

#include <cmath>
#include <memory>

namespace quarlis::app {

using cloud::Answer;
using cloud::Exchange;
using cloud::Unreadable;

namespace {

// Applies only when the r2_start answer carries no part_size at all. A part_size that can't be
// read becomes 0 instead and ends in an abort.
constexpr qint64 kDefaultPartSize = 64LL * 1024 * 1024;

// One byte range of a file as a device, read straight from the file so
// that a part is never held whole in memory.
class FileRange : public QIODevice {
 public:
  FileRange(const QString& path, qint64 offset, qint64 length, QObject* parent)
      : QIODevice(parent), m_file(path), m_offset(offset), m_length(length)
  {
  }
  // The file is opened and moved to the start of the range before the device itself opens, because
  // readData() works out what is left from the file's own position. Unbuffered keeps QIODevice
  // from reading ahead of that position.
  bool openRange() { return m_file.open(QIODevice::ReadOnly) && m_file.seek(m_offset) && open(ReadOnly | Unbuffered); }
  bool isSequential() const override { return false; }
  qint64 size() const override { return m_length; }
  // Positions are relative to the range: with an offset of 1024, seek(10) puts the file at 1034.
  // The base class call must stay, as it is what keeps pos() and so atEnd() right. A position past
  // the range is refused before anything moves.
  bool seek(qint64 pos) override { return pos <= m_length && QIODevice::seek(pos) && m_file.seek(m_offset + pos); }
  bool atEnd() const override { return pos() >= m_length; }

 protected:
  qint64 readData(char* data, qint64 maxSize) override
  {
    // With offset 1024, length 476 and the file at 1400, 376 bytes are used and 100 are left.
    // Capping the read at that number keeps a part from running on into the next part's bytes.
    const qint64 left = m_length - (m_file.pos() - m_offset);
    if (left <= 0)
      return 0;
    return m_file.read(data, std::min(maxSize, left));
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QFile m_file;
  qint64 m_offset;
  qint64 m_length;
};

// A part's ETag: exactly one non-empty header. Repeated headers reach us
// joined by commas, which a storage ETag never holds.
std::optional<QString> singleEtag(const Answer& answer)
{
  const QList<QByteArray> tags = answer.header("etag");
  if (tags.size() != 1 || tags.first().trimmed().isEmpty() || tags.first().contains(','))
    return std::nullopt;
  // The quotes go because the value is later placed bare in the "number:etag" list sent with
  // r2_finish.
  return QString::fromUtf8(tags.first()).remove('"').trimmed();
}

// Uploads one file in parts, strictly one after another. run() asks for an upload with r2_start,
// then nextPart() and put() take turns, one fetching a signed address and the other sending the
// bytes, until finishUpload() has the service join the parts. The future yields the object key, or
// nullopt on any failure. Each pending callback holds a shared pointer to the object, and those
// pointers are all that keeps it alive.
class R2Upload : public std::enable_shared_from_this<R2Upload> {
 public:
  R2Upload(QString path, QString token, std::function<void(const QString&)> onStep)
      : m_path(std::move(path)), m_token(std::move(token)), m_onStep(std::move(onStep)),
        m_promise(cloud::promise<std::optional<QString>>())
  {
    // Thirteen digits of milliseconds followed by up to eight hex digits of randomness. This one
    // value goes with every r2_ action of the upload and is separate from m_token, the session.
    m_uploadToken = QString::number(QDateTime::currentMSecsSinceEpoch()) +
                    QString::number(QRandomGenerator::global()->bounded(2147483647), 16);
  }
  // The last reference can be dropped inside a callback that m_client is still delivering, so an
  // immediate delete would pull the object out from under its own caller. FileRange objects still
  // parented to the client go with it.
  ~R2Upload() { m_client->deleteLater(); }

  QFuture<std::optional<QString>> run()
  {
    QFileInfo info(m_path);
    m_size = info.size();
    // A missing path or a directory fails before any request is made. An empty file is accepted
    // and simply has no parts.
    if (!info.isFile()) {
      finish(std::nullopt);
      return m_promise->future();
    }
    auto self = shared_from_this();
    call(QStringLiteral("r2_start"), {{"token", m_uploadToken}}, [self](std::optional<QJsonObject> start) {
      self->started(std::move(start));
    });
    return m_promise->future();
  }

 private:
  // An r2_ action: counts only with status 200 and an object whose ok is true.
  void call(const QString& action, const std::vector<std::pair<QString, QString>>& fields,
            std::function<void(std::optional<QJsonObject>)> done)
  {
    Exchange e;
    e.method = "POST";
    e.url = DidazEvidi::actionUrl(action);
    e.token = m_token;
    e.contentType = "application/x-www-form-urlencoded";
    e.body = cloud::formBody(fields);
    e.connectTimeoutSec = 20;
    if (e.url.isEmpty()) {
      // The failure is delivered from the event loop, so done never runs before call() has
      // returned, whichever way the action fails.
      QTimer::singleShot(0, m_client, [done] { done(std::nullopt); });
      return;
    }
    cloud::send(m_client, std::move(e), m_client, [done](Answer answer) {
      // done runs inside this try, so a callback must catch its own Unreadable: one that escaped
      // would land in the handler below and call done a second time.
      try {
        if (!answer.ok() || answer.status != 200)
          throw Unreadable("refus");
        QJsonObject o = cloud::jsonObject(answer.body);
        if (!cloud::isOk(o))
          throw Unreadable("refus");
        done(std::move(o));
      } catch (const Unreadable&) {
        done(std::nullopt);
      }
    });
  }

  void started(std::optional<QJsonObject> start)
  {
    try {
      if (!start)
        throw Unreadable("start");
      m_key = cloud::text(*start, "key").value_or(QString());
      m_uploadId = cloud::text(*start, "upload_id").value_or(QString());
      if (m_key.isEmpty() || m_uploadId.isEmpty())
        throw Unreadable("start");
    } catch (const Unreadable&) {
      // Without both identifiers there is no upload that r2_abort could name, so this ends
      // directly.
      finish(std::nullopt);
      return;
    }
    // Three outcomes are kept apart: an absent value gives the default, an unreadable one gives 0,
    // and a number is rounded down, so 1024.9 becomes 1024 while 0.5 becomes 0 and is given back.
    std::optional<double> partSize;
    try {
      partSize = cloud::number(*start, "part_size");
    } catch (const Unreadable&) {
      partSize = 0;
    }
    m_partSize = partSize ? qint64(std::floor(*partSize)) : kDefaultPartSize;
    if (m_partSize < 1) {  // no sensible split: give the upload back
      abort();
      return;
    }
    // Division rounded up: 1025 bytes in parts of 1024 give (1025 + 1023) / 1024 = 2. An empty
    // file gives 0, so nextPart() goes straight to finishing.
    m_parts = (m_size + m_partSize - 1) / m_partSize;
    nextPart(0, 1);
  }

  void step(const QString& tail) { if (m_onStep) m_onStep(l10n::tr("cloud_step_upload") + tail); }

  // index counts from 0 and attempt from 1. A retry comes back through here, so it also asks for a
  // new signed address.
  void nextPart(qint64 index, int attempt)
  {
    if (index == m_parts) {
      step(QStringLiteral(" 100 %"));
      finishUpload();
      return;
    }
    const qint64 start = index * m_partSize;
    const qint64 length = std::min(m_partSize, m_size - start);
    // Share of the file already sent before this part, rounded to the nearest whole number in
    // integer arithmetic. For 1500 bytes and a start of 1024 it is (204800 + 1500) / 3000 = 68. A
    // tiny last part can therefore already show 100.
    const qint64 percent = m_size > 0 ? (start * 200 + m_size) / (2 * m_size) : 0;
    step(QStringLiteral(" %1 %").arg(percent) + (attempt > 1 ? QStringLiteral(" (essai %1)").arg(attempt) : QString()));
    auto self = shared_from_this();
    call(QStringLiteral("r2_part"),
         {{"token", m_uploadToken}, {"upload_id", m_uploadId}, {"part", QString::number(index + 1)}},
         [self, index, attempt, start, length](std::optional<QJsonObject> part) {
           std::optional<QString> url;
           try {
             if (part)
               url = cloud::text(*part, "url");
           } catch (const Unreadable&) {
           }
           if (!url || url->isEmpty()) {
             self->finish(std::nullopt);  // refused: no abort, no retry
             return;
           }
           self->put(QUrl(*url), index, attempt, start, length);
         });
  }

  void put(const QUrl& url, qint64 index, int attempt, qint64 start, qint64 length)
  {
    auto* range = new FileRange(m_path, start, length, m_client);
    auto self = shared_from_this();
    // Waits 2 seconds after the first failed try and 4 after the second; the third gives the
    // upload back. The timer is precise because a coarse one may fire early. The range is released
    // on each try, so open files don't pile up under m_client.
    auto failed = [self, index, attempt, range] {
      range->deleteLater();
      if (attempt >= 3) {
        self->abort();
        return;
      }
      QTimer::singleShot(attempt == 1 ? 2000 : 4000, Qt::PreciseTimer, self->m_client,
                         [self, index, attempt] { self->nextPart(index, attempt + 1); });
    };
    // The part's data goes to object storage only over TLS.
    if (url.scheme() != QLatin1String("https") || url.host().isEmpty() || !range->openRange()) {
      // An unusable address or an unreadable file counts as a failed try, so it gets the same
      // waits and the same limit of three.
      QTimer::singleShot(0, m_client, failed);
      return;
    }
    // The session token is deliberately left out of this request: the signed address is what
    // admits the PUT, and the host is not the service itself.
    Exchange e;
    e.method = "PUT";
    e.url = url;
    e.device = range;
    e.deviceLength = length;
    e.connectTimeoutSec = 20;
    cloud::send(m_client, std::move(e), m_client, [self, index, range, failed](Answer answer) {
      // Status 200 alone is not enough: without an ETag the part can't be named in r2_finish, so
      // it is sent again.
      const std::optional<QString> etag = answer.ok() && answer.status == 200 ? singleEtag(answer) : std::nullopt;
      if (!etag) {
        failed();
        return;
      }
      range->deleteLater();
      // Entries look like 1:abc and land in part order, since the next part starts only after this
      // one is recorded.
      self->m_partList << QString::number(index + 1) + ':' + *etag;
      self->nextPart(index + 1, 1);
    });
  }

  void finishUpload()
  {
    auto self = shared_from_this();
    call(QStringLiteral("r2_finish"),
         {{"token", m_uploadToken}, {"upload_id", m_uploadId}, {"parts", m_partList.join(',')}},
         [self](std::optional<QJsonObject> done) {
           if (!done) {
             self->abort();
             return;
           }
           // -1 stands for a size the service did not report, which is accepted. A reported size
           // is cut to a whole number, so 3000.7 matches 3000, and must equal the size measured in
           // run(). A reported 0 counts as a real size.
           qint64 size = -1;
           try {
             if (const std::optional<double> s = cloud::number(*done, "size"))
               size = qint64(std::trunc(*s));
           } catch (const Unreadable&) {
             self->abort();
             return;
           }
           if (size < 0 || size == self->m_size)
             self->finish(self->m_key);
           else
             self->abort();
         });
  }

  void abort()
  {
    auto self = shared_from_this();
    // The answer is ignored: the upload has failed either way, but the caller hears of it only
    // once the service has replied.
    call(QStringLiteral("r2_abort"), {{"token", m_uploadToken}, {"upload_id", m_uploadId}},
         [self](std::optional<QJsonObject>) { self->finish(std::nullopt); });
  }

  void finish(std::optional<QString> key)
  {
    // A promise can be resolved once, so a later outcome is dropped here.
    if (m_promise->future().isFinished())
      return;
    cloud::resolve(m_promise, std::move(key));
  }

  QString m_path, m_token;
  std::function<void(const QString&)> m_onStep;
  std::shared_ptr<QPromise<std::optional<QString>>> m_promise;
  QNetworkAccessManager* m_client = new QNetworkAccessManager;
  QString m_uploadToken, m_key, m_uploadId;
  qint64 m_size = 0, m_partSize = kDefaultPartSize, m_parts = 0;
  QStringList m_partList;
};

// Absent, malformed and non-object contents all give nullopt, which sends ftpCreds() on to fetch
// them again.
std::optional<QJsonObject> parseCreds(const std::optional<QString>& stored)
{
  if (!stored)
    return std::nullopt;
  const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8());
  return doc.isObject() ? std::optional<QJsonObject>(doc.object()) : std::nullopt;
}

}  // namespace

QFuture<std::optional<QString>> DidazEvidi::_deposerR2(const QString& path, const QString& token,
                                                       std::function<void(const QString&)> onStep)
{
  // The object must be owned by a shared pointer before run(), which calls shared_from_this().
  // This temporary owner ends with the statement, and the pending callbacks take over.
  return std::make_shared<R2Upload>(path, token, std::move(onStep))->run();
}

QFuture<void> DidazEvidi::_setFtp(const std::optional<QJsonObject>& credentials)
{
  if (!credentials)
    return SecretStore::remove(QString::fromLatin1(ftpEntry));
  return SecretStore::write(QString::fromLatin1(ftpEntry),
                            QString::fromUtf8(QJsonDocument(*credentials).toJson(QJsonDocument::Compact)));
}

// Asks the service for the login and stores it. The future resolves only after the write has
// ended, so a caller that sees credentials can expect the store to have been dealt with. No token,
// a refusal or an unreadable answer gives nullopt and leaves the stored entry untouched.
QFuture<std::optional<QJsonObject>> DidazEvidi::_fetchFtpCreds()
{
  auto p = cloud::promise<std::optional<QJsonObject>>();
  cloud::after(token(), [p](std::optional<QString> token) {
    if (!token || token->isEmpty()) {
      cloud::resolve(p, std::optional<QJsonObject>());
      return;
    }
    Exchange e;
    e.url = actionUrl(QStringLiteral("ftp"));
    e.token = *token;
    e.headTimeoutSec = 15;
    cloud::call(std::move(e), [p](Answer answer) {
      std::optional<QJsonObject> creds;
      try {
        if (answer.ok() && answer.status == 200)
          creds = cloud::object(cloud::jsonObject(answer.body), "ftp");
      } catch (const Unreadable&) {
        creds.reset();
      }
      if (!creds) {
        cloud::resolve(p, std::optional<QJsonObject>());
        return;
      }
      cloud::after(_setFtp(creds), [p, creds] { cloud::resolve(p, creds); });
    });
  });
  return p->future();
}

// The stored login comes first and is used without asking the service; the network is tried only
// when nothing usable is stored.
QFuture<std::optional<QJsonObject>> DidazEvidi::ftpCreds()
{
  auto p = cloud::promise<std::optional<QJsonObject>>();
  cloud::after(cloud::readMovingSecret(QString::fromLatin1(ftpEntry)), [p](std::optional<QString> stored) {
    if (std::optional<QJsonObject> creds = parseCreds(stored)) {
      cloud::resolve(p, std::move(creds));
      return;
    }
    cloud::after(_fetchFtpCreds(), [p](std::optional<QJsonObject> fetched) { cloud::resolve(p, std::move(fetched)); });
  });
  return p->future();
}

std::optional<QString> DidazEvidi::ftpsHost(const QJsonObject& credentials)
{
  const QJsonValue given = credentials.value(QStringLiteral("host"));
  // A host that is missing, empty or not a string falls back to the service's own host.
  const QString host = given.isString() && !given.toString().isEmpty() ? given.toString() : serviceHost().host();
  // A host name, an IPv4 address or a bracketed IPv6 address, and a port:
  // nothing that could add a path, a user or a curl option to the address.
  static const QRegularExpression form(QStringLiteral(
      "^(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*"
      "|\\[[0-9A-Fa-f:.]+\\])(?::([0-9]{1,5}))?$"));
  const QRegularExpressionMatch m = form.match(host);
  if (!m.hasMatch())
    return std::nullopt;
  // The pattern allows any one to five digits, so 0 and 99999 get through it and are stopped here.
  if (m.hasCaptured(1) && (m.captured(1).toInt() < 1 || m.captured(1).toInt() > 65535))
    return std::nullopt;
  return host;
}

QByteArray DidazEvidi::curlUserConfig(const QString& user, const QString& pass)
{
  QByteArray quoted;
  // Each of these characters would end the quoted value or the line and let the rest be read as
  // another option: a"b becomes a\"b. Working byte by byte is sound because UTF-8 never uses these
  // values inside a longer character.
  for (const char c : (user + ':' + pass).toUtf8()) {
    switch (c) {
      case '\\': quoted += "\\\\"; break;
      case '"': quoted += "\\\""; break;
      case '\r': quoted += "\\r"; break;
      case '\n': quoted += "\\n"; break;
      case '\t': quoted += "\\t"; break;
      default: quoted += c;
    }
  }
  return "user = \"" + quoted + "\"\n";
}

QFuture<CloudResult> DidazEvidi::ftpsUpload(const QString& path, const QString& prefix, int limitSec,
                                            const QJsonObject& credentials)
{
  auto p = cloud::promise<CloudResult>();
  const std::optional<QString> host = ftpsHost(credentials);
  if (!host) {
    QTimer::singleShot(0, QCoreApplication::instance(), [p] {
      cloud::resolve(p, CloudResult{false, l10n::tr("vaduvezud_ftps_down")});
    });
    return p->future();
  }
  const QString remote = prefix + QString::number(QDateTime::currentMSecsSinceEpoch()) + QStringLiteral(".zip");
  // The process has no parent. It is deleted by the finished handler, or by the error handler when
  // it never starts.
  auto* curl = new QProcess;
  curl->setProgram(QStringLiteral("curl"));
  // The login goes on standard input; nothing secret is ever an argument.
  curl->setArguments({QStringLiteral("--disable"), QStringLiteral("--ssl-reqd"), QStringLiteral("--ftp-pasv"),
                      QStringLiteral("--connect-timeout"), QStringLiteral("20"), QStringLiteral("--max-time"),
                      QString::number(limitSec), QStringLiteral("--silent"), QStringLiteral("--show-error"),
                      QStringLiteral("--config"), QStringLiteral("-"), QStringLiteral("--upload-file"), path,
                      QStringLiteral("ftp://") + *host + '/' + remote});
  curl->setStandardOutputFile(QProcess::nullDevice());
  const QByteArray config = curlUserConfig(credentials.value(QStringLiteral("user")).toString(),
                                           credentials.value(QStringLiteral("pass")).toString());
  QObject::connect(curl, &QProcess::started, curl, [curl, config] {
    curl->write(config);
    // curl reads its configuration to the end of input before it connects, so the channel must be
    // closed for the transfer to begin.
    curl->closeWriteChannel();
  });
  QObject::connect(curl, &QProcess::finished, curl, [curl, p, remote](int code, QProcess::ExitStatus status) {
    // Deletion waits for the event loop, so standard error can still be read below.
    curl->deleteLater();
    if (status == QProcess::NormalExit && code == 0)
      cloud::resolve(p, CloudResult{true, remote});
    else
      cloud::resolve(p, CloudResult{false, QStringLiteral("FTPS: ") + QString::fromUtf8(curl->readAllStandardError()).trimmed()});
  });
  QObject::connect(curl, &QProcess::errorOccurred, curl, [curl, p](QProcess::ProcessError error) {
    // Only a failed start is not followed by finished. Handling the other errors here as well
    // would resolve the promise twice.
    if (error != QProcess::FailedToStart)
      return;
    curl->deleteLater();
    cloud::resolve(p, CloudResult{false, QStringLiteral("FTPS: ") + curl->errorString()});
  });
  curl->start();
  return p->future();
}

}  // namespace quarlis::app

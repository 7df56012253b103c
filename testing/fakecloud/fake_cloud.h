#pragma once
// The maker's processing service as the tests see it: one https server on
// loopback (a certificate made by openssl at test time and trusted by this
// process only), the service script answering each `action` from a script or
// from its built-in behaviour, object storage with signed part addresses and
// ETags, and an FTPS drop box (pyftpdlib, TLS required). Every request is
// logged. Cloud and scanner tests add their actions here.
#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFuture>
#include <QFutureWatcher>
#include <QTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QSslServer>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <deque>
#include <type_traits>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quarlis::testing {

class FakeCloud : public QObject {
 public:
  struct Reply {
    int status = 200;
    QByteArray body;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    int delayMs = 0;
    bool hangUp = false;  // close the connection without an answer
    bool silent = false;  // keep the connection open and never answer
    // The Content-Length sent (the body's own when unset); none at all with
    // withoutLength, the end of the body then being the closed connection.
    std::optional<qint64> announcedLength;
    bool withoutLength = false;
    // The body in this many pieces, each after the previous one only once
    // nextPiece(pieces sent so far) says so: a test that counts what the
    // client sees as it arrives gets one arrival per piece.
    int pieces = 1;
    std::function<bool(int sent)> nextPiece;
  };
  static Reply json(const QJsonObject& body, int status = 200);
  static Reply raw(int status, QByteArray body);
  // Closes without an answer. The client resends a request once on such a
  // close, so a test scripts it with always().
  static Reply hangingUp();

  struct Request {
    QByteArray method;
    QString path;
    QByteArray rawQuery;  // as sent
    QString action;       // the `action` query key
    std::vector<std::pair<QByteArray, QByteArray>> headers;  // names in lower case
    QByteArray body;      // kept for the service script, not for stored parts
    qint64 bodySize = 0;
    qint64 atMs = 0;      // since the fake started
    QList<QByteArray> header(const QByteArray& name) const;
    std::optional<QByteArray> token() const;
    // The form fields in their order, values percent-decoded.
    std::vector<std::pair<QString, QString>> form() const;
    QString field(const QString& name) const;
  };

  struct Account {
    QString email = QStringLiteral("ana@example.org");
    QString password = QStringLiteral("s3cret pass");
    QString token = QStringLiteral("tok-7f3a9c");
    qint64 uid = 42;
    qint64 credits = 12;
    int admin = 0;
    QJsonObject ftp;  // filled by startFtps
  };

  struct Certificates {
    QString cert, key;
  };
  // Made once per process with openssl (CN localhost, 127.0.0.1 and ::1),
  // trusted by Qt in this process and by curl through CURL_CA_BUNDLE.
  static const Certificates& certificates();

  FakeCloud();
  ~FakeCloud() override;

  // https://127.0.0.1:<port>
  QUrl root() const;
  QString scriptPath() const { return QStringLiteral("/api/gsplat.php"); }
  QString scriptUrl() const { return root().toString() + scriptPath(); }
  // Makes this fake the service host of the application (setServiceHost).
  void becomeServiceHost() const;
  // Closes the port (connections are refused) or opens it again, same port.
  void refuseConnections(bool refuse);

  // The next request of `action` gets `reply` (queued, one each).
  void script(const QString& action, Reply reply) { m_script[action].push_back(std::move(reply)); }
  // Every request of `action` gets `reply` until cleared.
  void always(const QString& action, Reply reply) { m_always[action] = std::move(reply); }
  void clearScripts();
  // A GET or POST of `path` outside the service script (version manifests,
  // packages, the scanner report) gets `reply` until it is withdrawn.
  void publish(const QString& path, Reply reply) { m_files[path] = std::move(reply); }
  void withdraw(const QString& path) { m_files.erase(path); }
  std::vector<Request> requestsOf(const QString& path) const;
  // Requests of object-storage PUTs use the action name "put".

  Account account;
  qint64 partSize = 64LL * 1024 * 1024;

  std::vector<Request> log;
  std::vector<Request> requests(const QString& action) const;

  // The object stored under `key` by a finished chunked upload.
  std::optional<QString> objectPath(const QString& key) const;
  // Files received by a plain PUT to /raw/<name> (the benchmark's curl -T).
  QString rawPath(const QString& name) const { return m_store.filePath(QStringLiteral("raw-") + name); }

  // The FTPS drop box with this login; files land in ftpsRoot(). Throttles
  // data to `bytesPerSec` when above 0. The account's `ftp` is set to it.
  bool startFtps(const QString& user, const QString& pass, qint64 bytesPerSec = 0);
  quint16 ftpsPort() const { return m_ftpsPort; }
  QString ftpsRoot() const { return m_store.filePath(QStringLiteral("ftps")); }

 private:
  struct Connection;
  void accept();
  void readMore(const std::shared_ptr<Connection>& c);
  void headDone(const std::shared_ptr<Connection>& c);
  void requestDone(const std::shared_ptr<Connection>& c);
  Reply answer(Request& r, const std::shared_ptr<Connection>& c);
  Reply builtIn(const Request& r, const std::shared_ptr<Connection>& c);
  Reply storagePut(const Request& r, const std::shared_ptr<Connection>& c);
  void respond(const std::shared_ptr<Connection>& c, const Reply& reply);
  QByteArray partSignature(const QString& uploadId, int part) const;

  QSslServer m_server;
  QElapsedTimer m_clock;
  QTemporaryDir m_tmp;
  QDir m_store;
  std::map<QString, std::deque<Reply>> m_script;
  std::map<QString, Reply> m_always;
  std::map<QString, Reply> m_files;
  struct Upload {
    QString key;
    std::map<int, QString> etags;  // part → ETag without quotes
    bool finished = false, aborted = false;
  };
  std::map<QString, Upload> m_uploads;  // by upload id
  std::map<QString, QString> m_objects;  // key → file
  int m_nextUpload = 1;
  std::vector<std::shared_ptr<Connection>> m_connections;
  QProcess m_ftps;
  quint16 m_ftpsPort = 0;
};

// The program's one fake, made the service host at its first use: the
// client fixes the service address at its first request.
FakeCloud& sharedFakeCloud();

// Runs the event loop until `future` is finished (a failure after `ms`).
template <typename T>
T awaitFuture(QFuture<T> future, int ms = 60000)
{
  // Sleeps in the event loop (a processEvents loop would spin the CPU).
  if (!future.isFinished()) {
    QEventLoop loop;
    QFutureWatcher<T> watcher;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    if (!future.isFinished())
      loop.exec();
  }
  EXPECT_TRUE(future.isFinished()) << "still waiting after " << ms << " ms";
  if constexpr (!std::is_void_v<T>)
    return future.isFinished() ? future.result() : T{};
}

}  // namespace quarlis::testing

/*
 * Runs an HTTPS service on loopback inside the test's own event loop and answers one request per
 * connection. Bytes travel from accept() through readMore() to requestDone(), which logs the
 * request, asks answer() for a Reply and hands it to respond() on a timer. A Reply comes from the
 * queue for the action, then from the standing one, then from builtIn(), which works on the
 * account, uploads and published files held in the object. A chunked upload goes r2_start,
 * r2_part, a PUT to the signed address, then r2_finish, and shares its state through m_uploads and
 * the files in m_store.
 */
#include "testing/fakecloud/fake_cloud.h"

#include "app/cloud/cloud_splat.h"
#include "app/common/digest.h"
#include "app/core/net_service.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>
#include <QtEndian>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/prctl.h>

#include "testing/build_paths.h"

namespace quarlis::testing {

// State of one connection, good for one request. m_connections holds the lasting reference; the
// socket's handlers and the timers keep weak ones, so erasing the entry on disconnect turns late
// callbacks into no-ops.
struct FakeCloud::Connection {
  QSslSocket* socket = nullptr;
  QByteArray buffer;
  bool headParsed = false;
  bool done = false;
  Request request;
  qint64 contentLength = 0;
  // Counts body bytes whether they go to the sink or to request.body, and so also supplies
  // bodySize for a PUT, whose body stays empty.
  qint64 received = 0;
  std::unique_ptr<QFile> sink;  // object-storage bodies go to disk as they come
  QCryptographicHash md5{QCryptographicHash::Md5};
};

namespace {

QByteArray reason(int status)
{
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Builds the body alone. The HTTP status stays 200 unless the caller passes another to json(): a
// wrong password is a 200 with ok false, a missing session a 401.
QJsonObject refusal(const char* code) { return {{"ok", false}, {"error", QString::fromLatin1(code)}}; }

// The captcha picture: a small grey checkerboard, a whole PNG so that the
// sign-up dialog can show it.
const QByteArray kCaptchaImage = QByteArray::fromHex(
    "89504e470d0a1a0a0000000d4948445200000018000000080800000000c6ca60bf000000194944415478da633800040e40804e3350"
    "51029b2088a6a2040082f3600161b11aa70000000049454e44ae426082");

}  // namespace

FakeCloud::Reply FakeCloud::json(const QJsonObject& body, int status)
{
  Reply r;
  r.status = status;
  r.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
  r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

FakeCloud::Reply FakeCloud::raw(int status, QByteArray body)
{
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeCloud::Reply FakeCloud::hangingUp()
{
  Reply r;
  r.hangUp = true;
  return r;
}

// Gives the values in the order received, repeats included. The stored names are already lower
// case, so only the name asked for has to be lowered.
QList<QByteArray> FakeCloud::Request::header(const QByteArray& name) const
{
  QList<QByteArray> out;
  for (const auto& [k, v] : headers)
    if (k == name.toLower())
      out << v;
  return out;
}

// An absent header gives nullopt, a header sent with no value gives an empty token, so the two can
// be told apart.
std::optional<QByteArray> FakeCloud::Request::token() const
{
  const QList<QByteArray> t = header("x-user-token");
  return t.isEmpty() ? std::nullopt : std::optional<QByteArray>(t.first());
}

// Splits before decoding, so an encoded separator stays part of its value: "a=1%262&b" gives a =
// "1&2" and b = "". A '+' is left as it is, because fromPercentEncoding() does not turn it into a
// space.
std::vector<std::pair<QString, QString>> FakeCloud::Request::form() const
{
  std::vector<std::pair<QString, QString>> out;
  if (body.isEmpty())
    return out;
  for (const QByteArray& pair : body.split('&')) {
    const qsizetype eq = pair.indexOf('=');
    const QByteArray key = eq < 0 ? pair : pair.left(eq);
    const QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
    out.emplace_back(QString::fromUtf8(QByteArray::fromPercentEncoding(key)),
                     QString::fromUtf8(QByteArray::fromPercentEncoding(value)));
  }
  return out;
}

// Takes the first field of that name. A missing field and an empty one both come back as an empty
// string.
QString FakeCloud::Request::field(const QString& name) const
{
  for (const auto& [k, v] : form())
    if (k == name)
      return v;
  return {};
}

// The work sits in the initialiser of a function-local static, so it runs at the first call and
// later calls return the same paths. That first call blocks while openssl runs.
const FakeCloud::Certificates& FakeCloud::certificates()
{
  // Static because the files are read by path long after this call: by curl through the
  // environment variable and by the FTPS process through its configuration.
  static QTemporaryDir dir;
  static const Certificates made = [] {
    Certificates c{dir.filePath(QStringLiteral("cert.pem")), dir.filePath(QStringLiteral("key.pem"))};
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                   c.key, "-out", c.cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                   "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"});
    const bool ran = openssl.waitForFinished(60000) && openssl.exitCode() == 0;
    EXPECT_TRUE(ran) << "openssl (Debian package openssl) failed: " << openssl.readAllStandardError().toStdString();
    // Trusted here only: Qt's default configuration of this process, and
    // the curl it starts.
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    // Adds to the existing authorities instead of replacing them. Sockets that already exist keep
    // their old configuration, so this has to happen before a client connects.
    conf.addCaCertificates(c.cert);
    QSslConfiguration::setDefaultConfiguration(conf);
    qputenv("CURL_CA_BUNDLE", QFile::encodeName(c.cert));
    return c;
  }();
  return made;
}

// m_store takes its path from m_tmp, so m_tmp must stay declared before m_store in the class:
// members are initialised in declaration order.
FakeCloud::FakeCloud() : m_store(m_tmp.path())
{
  const Certificates& certs = certificates();
  QFile certFile(certs.cert), keyFile(certs.key);
  EXPECT_TRUE(certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly));
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  conf.setLocalCertificate(QSslCertificate(&certFile, QSsl::Pem));
  conf.setPrivateKey(QSslKey(&keyFile, QSsl::Ec, QSsl::Pem));
  conf.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients need no certificate
  m_server.setSslConfiguration(conf);
  // No port is given, so the system picks a free one and root() reads it back. Several fakes can
  // therefore run side by side.
  EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost));
  m_store.mkpath(QStringLiteral("ftps"));
  m_clock.start();
  // With QSslServer this signal comes once the TLS handshake is done; newConnection would come
  // before the socket is ready to be taken.
  connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] { accept(); });
}

// The FTPS process is ended first, so that it no longer writes to the store folder when m_tmp
// removes it. The sockets are children of m_server, which is declared first and destroyed last;
// without the disconnect their signals could reach handlers whose members are already gone.
FakeCloud::~FakeCloud()
{
  if (m_ftps.state() != QProcess::NotRunning) {
    m_ftps.kill();
    m_ftps.waitForFinished(5000);
  }
  for (const auto& c : m_connections)
    c->socket->disconnect(this);
}

QUrl FakeCloud::root() const { return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(m_server.serverPort())); }

void FakeCloud::becomeServiceHost() const { EXPECT_TRUE(app::setServiceHost(root())); }

void FakeCloud::refuseConnections(bool refuse)
{
  static quint16 port = 0;
  if (refuse) {
    // Must be read before close(), after which serverPort() is 0.
    port = m_server.serverPort();
    m_server.close();
  } else if (!m_server.isListening()) {
    EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, port));
  }
}

std::vector<FakeCloud::Request> FakeCloud::requestsOf(const QString& path) const
{
  std::vector<Request> out;
  for (const Request& r : log)
    if (r.path == path)
      out.push_back(r);
  return out;
}

void FakeCloud::clearScripts()
{
  m_script.clear();
  m_always.clear();
}

std::vector<FakeCloud::Request> FakeCloud::requests(const QString& action) const
{
  std::vector<Request> out;
  for (const Request& r : log)
    if (r.action == action)
      out.push_back(r);
  return out;
}

// Has a value once r2_finish has joined the parts under this key. The file lies in the temporary
// store and goes away with the fake.
std::optional<QString> FakeCloud::objectPath(const QString& key) const
{
  const auto it = m_objects.find(key);
  return it == m_objects.end() ? std::nullopt : std::optional<QString>(it->second);
}

void FakeCloud::accept()
{
  while (QTcpSocket* tcp = m_server.nextPendingConnection()) {
    auto c = std::make_shared<Connection>();
    c->socket = qobject_cast<QSslSocket*>(tcp);
    m_connections.push_back(c);
    std::weak_ptr<Connection> weak = c;
    connect(c->socket, &QSslSocket::readyRead, this, [this, weak] {
      if (auto c = weak.lock())
        readMore(c);
    });
    connect(c->socket, &QSslSocket::disconnected, this, [this, weak] {
      if (auto c = weak.lock()) {
        // deleteLater() because this runs inside a signal of that very socket. The local
        // shared_ptr keeps the Connection alive past the erase below.
        c->socket->deleteLater();
        std::erase(m_connections, c);
      }
    });
    // Bytes that arrived before readyRead was connected raise no new signal, so a short request
    // that is already complete would otherwise wait for ever.
    if (c->socket->bytesAvailable() > 0)
      readMore(c);
  }
}

// Works in two phases across any number of calls: it gathers bytes until the blank line that ends
// the head, then counts body bytes up to Content-Length.
void FakeCloud::readMore(const std::shared_ptr<Connection>& c)
{
  // Bytes after a complete request are dropped; counting them would log and answer the request a
  // second time.
  if (c->done) {
    c->socket->readAll();
    return;
  }
  QByteArray data = c->socket->readAll();
  if (!c->headParsed) {
    c->buffer += data;
    // Searches the whole buffer, not just the new bytes, since the four-byte end mark may be split
    // between two reads.
    const qsizetype end = c->buffer.indexOf("\r\n\r\n");
    if (end < 0)
      return;
    const QByteArray head = c->buffer.left(end);
    // What follows the head in the same read is already body, and goes through the common body
    // code below.
    data = c->buffer.mid(end + 4);
    c->buffer.clear();
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> first = lines.first().trimmed().split(' ');
    Request& r = c->request;
    r.method = first.value(0);
    const QByteArray target = first.value(1);
    // A target of /api/gsplat.php?action=list gives the path /api/gsplat.php, the raw query
    // "action=list" and the action "list". Without a query the action is empty.
    const qsizetype q = target.indexOf('?');
    r.path = QString::fromUtf8(q < 0 ? target : target.left(q));
    r.rawQuery = q < 0 ? QByteArray() : target.mid(q + 1);
    r.action = QUrlQuery(QString::fromUtf8(r.rawQuery)).queryItemValue(QStringLiteral("action"));
    if (r.method == "PUT")
      r.action = QStringLiteral("put");
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon > 0)
        r.headers.emplace_back(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    const QList<QByteArray> length = r.header("content-length");
    // The body's length is known from this header alone; without it the request counts as complete
    // right after the head.
    c->contentLength = length.isEmpty() ? 0 : length.first().toLongLong();
    c->headParsed = true;
    if (r.method == "PUT") {
      // The Connection's address makes the name unique among live connections, so parallel PUTs
      // write to separate files.
      c->sink = std::make_unique<QFile>(m_store.filePath(QStringLiteral("incoming-%1").arg(quintptr(c.get()))));
      EXPECT_TRUE(c->sink->open(QIODevice::WriteOnly | QIODevice::Truncate));
    }
  }
  c->received += data.size();
  if (c->sink) {
    c->sink->write(data);
    c->md5.addData(data);
  } else {
    c->request.body += data;
  }
  // Also true for a request without a body, 0 >= 0, which is then finished as soon as its head is
  // read.
  if (c->received >= c->contentLength)
    requestDone(c);
}

// Logs before choosing the answer, so requests that are scripted, refused or left hanging show up
// in the log too.
void FakeCloud::requestDone(const std::shared_ptr<Connection>& c)
{
  c->done = true;
  Request& r = c->request;
  r.bodySize = c->received;
  r.atMs = m_clock.elapsed();
  // Flushes the file, so that what storagePut() renames holds the whole body.
  if (c->sink)
    c->sink->close();
  log.push_back(r);
  const Reply reply = answer(r, c);
  if (c->sink && !c->sink->fileName().isEmpty())
    QFile::remove(c->sink->fileName());  // kept only when stored under its own name
  if (reply.silent)
    return;
  if (reply.hangUp) {
    // abort() can emit disconnected before it returns, which removes the entry from m_connections;
    // the caller's shared_ptr is what keeps c valid here.
    c->socket->abort();
    return;
  }
  std::weak_ptr<Connection> weak = c;
  // With the socket as context the timer dies with it. Even a delay of 0 goes through the event
  // loop, so the answer is not written from within the read handler.
  QTimer::singleShot(reply.delayMs, c->socket, [this, weak, reply] {
    if (auto c = weak.lock())
      respond(c, reply);
  });
}

void FakeCloud::respond(const std::shared_ptr<Connection>& c, const Reply& reply)
{
  QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason(reply.status) + "\r\n";
  for (const auto& [k, v] : reply.headers)
    out += k + ": " + v + "\r\n";
  // An announced length larger than the body plays a broken transfer: 1000 announced with 10 bytes
  // sent leaves the client 990 short when the connection closes.
  if (!reply.withoutLength)
    out += "Content-Length: " + QByteArray::number(reply.announcedLength.value_or(reply.body.size())) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (reply.pieces <= 1 || !reply.nextPiece) {
    c->socket->write(out + reply.body);
    // Closes only after the pending bytes are written, unlike abort(), which would discard them.
    c->socket->disconnectFromHost();
    return;
  }
  // Rounded up, so there are never more pieces than asked for: 10 bytes in 4 pieces gives 3, 3, 3
  // and 1. Short bodies can take fewer: 9 bytes in 4 gives three pieces of 3.
  const qsizetype piece = (reply.body.size() + reply.pieces - 1) / reply.pieces;
  c->socket->write(out + reply.body.left(piece));
  auto sent = std::make_shared<int>(1);
  auto* pacer = new QTimer(c->socket);
  std::weak_ptr<Connection> weak = c;
  // Polls nextPiece() and sends one piece per timeout once it agrees. With 10 bytes in pieces of
  // 3, sent = 1 writes from offset 3, and the last write leaves sent = 4, where 12 >= 10 ends it.
  // The reply is captured by value because respond()'s reference is gone by then.
  connect(pacer, &QTimer::timeout, c->socket, [weak, reply, piece, sent, pacer] {
    const auto c = weak.lock();
    if (!c || !reply.nextPiece(*sent))
      return;
    c->socket->write(reply.body.mid(*sent * piece, piece));
    if (++*sent * piece >= reply.body.size()) {
      pacer->stop();
      c->socket->disconnectFromHost();
    }
  });
  pacer->start(2);
}

// Scripts match on the action alone, ahead of path, token and signature checks. A queued reply is
// used up by one request; when the queue is empty the standing reply applies again. Requests with
// no action key are looked up under the empty string.
FakeCloud::Reply FakeCloud::answer(Request& r, const std::shared_ptr<Connection>& c)
{
  auto queued = m_script.find(r.action);
  if (queued != m_script.end() && !queued->second.empty()) {
    Reply reply = std::move(queued->second.front());
    queued->second.pop_front();
    return reply;
  }
  if (const auto it = m_always.find(r.action); it != m_always.end())
    return it->second;
  return builtIn(r, c);
}

// Signs text such as "up1:3", so an address handed out for part 3 does not open part 4 or another
// upload. r2_part and storagePut() both call this and must agree.
QByteArray FakeCloud::partSignature(const QString& uploadId, int part) const
{
  return app::hmacSha256Hex(QByteArrayLiteral("fake-storage"), (uploadId + ':' + QString::number(part)).toUtf8())
      .toLatin1();
}

// Accepts /raw/<name> without a signature, and /r2/<upload id>/<part> with the sig that r2_part
// put in the address.
FakeCloud::Reply FakeCloud::storagePut(const Request& r, const std::shared_ptr<Connection>& c)
{
  const QStringList segments = r.path.split('/', Qt::SkipEmptyParts);
  if (segments.size() == 2 && segments[0] == QLatin1String("raw")) {
    // QFile::rename() does not overwrite, so a file from an earlier PUT of the same name has to go
    // first.
    QFile::remove(rawPath(segments[1]));
    c->sink->rename(rawPath(segments[1]));
    // After the rename the sink names the kept file. Clearing the name stops requestDone() from
    // deleting it as a leftover.
    c->sink->setFileName(QString());
    return raw(200, "stored");
  }
  if (segments.size() != 3 || segments[0] != QLatin1String("r2"))
    return raw(404, "no such bucket");
  const QString uploadId = segments[1];
  const int part = segments[2].toInt();
  const auto upload = m_uploads.find(uploadId);
  const QByteArray sig = QUrlQuery(QString::fromUtf8(r.rawQuery)).queryItemValue(QStringLiteral("sig")).toLatin1();
  // The test for an unknown upload comes first, since the last one dereferences the iterator.
  if (upload == m_uploads.end() || sig != partSignature(uploadId, part) || upload->second.aborted)
    return raw(403, "<Error>SignatureDoesNotMatch</Error>");
  const QString etag = QString::fromLatin1(c->md5.result().toHex());
  const QString partFile = m_store.filePath(QStringLiteral("part-%1-%2").arg(uploadId).arg(part));
  QFile::remove(partFile);
  c->sink->rename(partFile);
  c->sink->setFileName(QString());
  // Kept without the quotes that the header carries, the form r2_finish compares with. Sending a
  // part again replaces both its file and its ETag.
  upload->second.etags[part] = etag;
  Reply reply = raw(200, {});
  reply.headers.push_back({"ETag", '"' + etag.toLatin1() + '"'});
  return reply;
}

// The order of the checks is the access rule: storage and published files come before the script
// path, login, captcha and signup need no token, and what follows the session check does.
FakeCloud::Reply FakeCloud::builtIn(const Request& r, const std::shared_ptr<Connection>& c)
{
  if (r.method == "PUT")
    return storagePut(r, c);
  if (const auto file = m_files.find(r.path); file != m_files.end() && (r.method == "GET" || r.method == "POST"))
    return file->second;
  if (r.path != scriptPath())
    return raw(404, "not found");
  const QString& a = r.action;
  if (a == QLatin1String("login")) {
    if (r.field("email") != account.email || r.field("password") != account.password)
      return json(refusal("identifiants_invalides"));
    QJsonObject o{{"ok", true}, {"token", account.token}, {"email", account.email}, {"uid", account.uid}};
    if (!account.ftp.isEmpty())
      o.insert("ftp", account.ftp);
    return json(o);
  }
  if (a == QLatin1String("captcha")) {
    Reply reply = raw(200, kCaptchaImage);
    reply.headers.push_back({"Content-Type", "image/png"});
    reply.headers.push_back({"X-Captcha", "cap-1"});
    return reply;
  }
  if (a == QLatin1String("signup")) {
    // The service checks the signature with the same key setting.
    const QString expected = app::hmacSha256Hex(app::DidazEvidi::signupKey().toUtf8(), r.field("email").toUtf8());
    if (r.field("sig") != expected)
      return json(refusal("signature"));
    return json({{"ok", true}});
  }
  if (!r.token() || QString::fromUtf8(*r.token()) != account.token)
    return json(refusal("session"), 401);
  if (a == QLatin1String("credits"))
    return json({{"ok", true}, {"credits", account.credits}, {"admin", account.admin}, {"email", account.email},
                 {"uid", account.uid}});
  if (a == QLatin1String("packs"))
    return json({{"ok", true},
                 {"packs", QJsonArray{QJsonObject{{"id", "p10"}, {"credits", 10}, {"price", 9.9},
                                                  {"url", root().toString() + "/compte/?pack=p10"}}}}});
  if (a == QLatin1String("health"))
    return json({{"ok", true}, {"online", true}});
  if (a == QLatin1String("list"))
    return json({{"ok", true}, {"projects", QJsonArray()}});
  if (a == QLatin1String("ftp"))
    return account.ftp.isEmpty() ? json(refusal("indisponible"), 503) : json({{"ok", true}, {"ftp", account.ftp}});
  if (a == QLatin1String("r2_start")) {
    const QString id = QStringLiteral("up%1").arg(m_nextUpload++);
    // The key depends on the form's token field, not on the upload id, so of two finished uploads
    // with the same token the later one is what objectPath() finds.
    m_uploads[id].key = QStringLiteral("uploads/") + r.field("token") + QStringLiteral(".zip");
    return json({{"ok", true}, {"key", m_uploads[id].key}, {"upload_id", id}, {"part_size", double(partSize)}});
  }
  const auto upload = m_uploads.find(r.field("upload_id"));
  // Guards the r2_ branches below, which use the iterator unchecked. A new action that needs an
  // upload must keep this prefix or test for itself.
  if (a.startsWith(QLatin1String("r2_")) && upload == m_uploads.end())
    return json(refusal("upload_inconnu"), 404);
  if (a == QLatin1String("r2_part")) {
    const int part = r.field("part").toInt();
    return json({{"ok", true},
                 {"url", root().toString() + QStringLiteral("/r2/%1/%2?sig=").arg(upload->first).arg(part) +
                             QString::fromLatin1(partSignature(upload->first, part))}});
  }
  if (a == QLatin1String("r2_finish")) {
    // Parts joined in the listed order, each checked against its ETag.
    const QString objectFile = m_store.filePath(QStringLiteral("object-") + upload->first);
    QFile out(objectFile);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    const QString list = r.field("parts");
    // An entry "2:abc" means part 2 with ETag abc. The object follows the order of the list, not
    // the part numbers. A part that was not stored has an empty ETag here and so fails against a
    // listed one.
    for (const QString& entry : list.split(',', Qt::SkipEmptyParts)) {
      const int part = entry.section(':', 0, 0).toInt();
      if (upload->second.etags[part] != entry.section(':', 1))
        return json(refusal("etag"), 400);
      QFile in(m_store.filePath(QStringLiteral("part-%1-%2").arg(upload->first).arg(part)));
      EXPECT_TRUE(in.open(QIODevice::ReadOnly));
      // Copies 1 MiB at a time, so that a large part is not held in memory whole.
      while (!in.atEnd())
        out.write(in.read(1 << 20));
      in.close();
      in.remove();
    }
    out.close();
    upload->second.finished = true;
    m_objects[upload->second.key] = objectFile;
    return json({{"ok", true}, {"size", double(QFileInfo(objectFile).size())}});
  }
  if (a == QLatin1String("r2_abort")) {
    // Sets the flag that makes storagePut() answer 403 for further parts. Parts already stored
    // stay on disk until the store folder goes.
    upload->second.aborted = true;
    return json({{"ok", true}});
  }
  if (a == QLatin1String("share")) {
    // Finds the marker inside the posted body and reads the 32-bit little-endian number that
    // starts 8 bytes after the marker's beginning: bytes 10 27 00 00 give 10000. Without the
    // marker the count is 0.
    const qsizetype at = r.body.indexOf("RVPV");
    const qint64 points = at < 0 ? 0 : qFromLittleEndian<quint32>(r.body.constData() + at + 8);
    return json({{"ok", true},
                 {"project", 41},
                 {"url", root().toString() + "/p/41"},
                 {"days", 8},
                 {"points", points},
                 {"expires_at", "2025-06-30 23:59:59"}});
  }
  if (a == QLatin1String("share_off") || a == QLatin1String("share_mail"))
    return json({{"ok", true}});
  return json(refusal("action_inconnue"), 404);
}

namespace {
FakeCloud* shared = nullptr;
}

// The pointer is created without a lock, so calls belong on one thread.
FakeCloud& sharedFakeCloud()
{
  if (!shared) {
    // Lives as long as the application, which takes its store folder with it.
    shared = new FakeCloud;
    shared->becomeServiceHost();
    // Runs while the application object is being destroyed, early enough for sockets and the child
    // process to be closed in order. Resetting the pointer lets a later application in the same
    // process get a new fake.
    qAddPostRoutine([] {
      delete shared;
      shared = nullptr;
    });
  }
  return *shared;
}

// Sends the settings as one line of JSON on the script's standard input and reads the port it
// chose from the first line of its output. Blocks up to 10 s for the start and 20 s for the port.
bool FakeCloud::startFtps(const QString& user, const QString& pass, qint64 bytesPerSec)
{
  m_ftps.setProgram(QStringLiteral("/usr/bin/python3"));
  m_ftps.setArguments({QString::fromStdString(quarlis::testing::sourcePath("testing/fakecloud/ftps_server.py"))});
  // Passes errors on to the test's own stderr and leaves standard output to the port number.
  m_ftps.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // The drop box ends with the test program, however that ends.
  m_ftps.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
  m_ftps.start();
  if (!m_ftps.waitForStarted(10000))
    return false;
  const QJsonObject cfg{{"user", user}, {"pass", pass}, {"root", ftpsRoot()}, {"cert", certificates().cert},
                        {"key", certificates().key}, {"throttle", double(bytesPerSec)}};
  m_ftps.write(QJsonDocument(cfg).toJson(QJsonDocument::Compact) + '\n');
  m_ftps.closeWriteChannel();
  if (!m_ftps.waitForReadyRead(20000)) {
    ADD_FAILURE() << "pyftpdlib (Debian package python3-pyftpdlib) did not start";
    return false;
  }
  // Text that is not a number becomes 0, which the return value reports as a failure.
  m_ftpsPort = quint16(m_ftps.readLine().trimmed().toUInt());
  account.ftp = QJsonObject{{"host", QStringLiteral("127.0.0.1:%1").arg(m_ftpsPort)}, {"user", user}, {"pass", pass}};
  return m_ftpsPort != 0;
}

}  // namespace quarlis::testing

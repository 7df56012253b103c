/*
 * Runs an HTTP server that stores posted JSON bodies in an inbox folder and downloads scan
 * recordings when asked to. A background startup step calls start, which prepares the folder,
 * lists the files already there and listens; handle then picks the route of a request. An upload
 * is written before it is answered, while an import is answered at once and goes on as a chain of
 * asynchronous downloads, one kind after another. The lists of items, imports and running scans
 * are shared by these paths without a lock, and the changed signal tells observers to read them
 * again.
 */
#include "app/scanner/local_receiver.h"

#include "app/common/replace_file.h"
#include "app/core/startup_steps.h"
#include "app/scanner/doduz_scans.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSaveFile>
#include <QStringDecoder>
#include <QSysInfo>
#include <QTimer>
#include <QUrlQuery>

namespace quarlis::app {

namespace {

const QByteArray kJson = "application/json; charset=utf-8";

// Only a literal address: a name (DNS rebinding) never reaches the routes.
bool hostIsAddress(const QByteArray& host)
{
  QByteArray h = host;
  if (h.startsWith('[')) {
    const qsizetype end = h.indexOf(']');
    if (end < 0)
      return false;
    h = h.mid(1, end - 1);
  } else if (const qsizetype colon = h.lastIndexOf(':'); colon >= 0) {
    h = h.left(colon);
  }
  // QHostAddress parses literals and does no name lookup, so "example.com" and an empty host both
  // give a null address and are refused.
  return !QHostAddress(QString::fromLatin1(h)).isNull();
}

// An agent address the desktop may fetch from: a unicast IPv4 address of
// another machine.
bool fetchable(const QHostAddress& a)
{
  return a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback() && !a.isLinkLocal() && !a.isMulticast() &&
         !a.isBroadcast() && a != QHostAddress(QHostAddress::AnyIPv4);
}

// The agent's request for one file of a scan.
QNetworkRequest scanFileRequest(const QString& ip, int port, const QString& scan, const QString& kind,
                                const QString& token)
{
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(ip);
  url.setPort(port);
  url.setPath(QStringLiteral("/api/scan/file"));
  // Encoding keeps a "&" or "=" inside a value from starting a new parameter: the kind "a&b" is
  // sent as "a%26b".
  url.setQuery(QStringLiteral("name=") + QString::fromLatin1(QUrl::toPercentEncoding(scan)) +
               QStringLiteral("&which=") + QString::fromLatin1(QUrl::toPercentEncoding(kind)));
  QNetworkRequest request(url);
  if (!token.isEmpty())
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
  return request;
}

// The reply aborted when no answer has begun within `ms`.
void abortUnlessAnswered(QNetworkReply* reply, int ms)
{
  // As a child of the reply the timer is deleted with it, so it cannot fire for a reply that is
  // gone.
  auto* connecting = new QTimer(reply);
  connecting->setSingleShot(true);
  QObject::connect(connecting, &QTimer::timeout, reply, &QNetworkReply::abort);
  // The arrival of the headers ends this wait; from then on the request's transfer timeout watches
  // the body. An abort leads to the reply's finished signal, so the importer's usual failure path
  // does the cleaning up.
  QObject::connect(reply, &QNetworkReply::metaDataChanged, connecting, &QTimer::stop);
  connecting->start(ms);
}

}  // namespace

PhoneReceiver& PhoneReceiver::instance()
{
  // Owned by the application object, which deletes it at exit. The first call must therefore come
  // after that object has been created.
  static PhoneReceiver* receiver = new PhoneReceiver(QCoreApplication::instance());
  return *receiver;
}

PhoneReceiver::PhoneReceiver(QObject* parent) : QObject(parent) {}

PhoneReceiver::~PhoneReceiver() = default;

QString PhoneReceiver::inboxFolder()
{
  const QString home = qEnvironmentVariable("HOME");
  return (home.isEmpty() ? QDir::tempPath() : home) + QStringLiteral("/Downloads/Varnou");
}

std::optional<QString> PhoneReceiver::localIp(const QList<QHostAddress>& addresses)
{
  for (const QHostAddress& a : addresses) {
    if (a.isLoopback() || a.isLinkLocal())
      continue;
    const QString text = a.toString();
    if (text.startsWith(QLatin1String("192.168.")) || text.startsWith(QLatin1String("10.")) ||
        text.startsWith(QLatin1String("172.")))
      return text;
  }
  for (const QHostAddress& a : addresses)
    if (!a.isLoopback() && !a.isLinkLocal())
      return a.toString();
  return std::nullopt;
}

QString PhoneReceiver::uploadName(const QString& given)
{
  QString name = given;
  // Slashes become "_" too, so the result is a single path segment: "../../x" ends as
  // ".._.._x.json". The test below 128 is needed because isLetterOrNumber also accepts letters
  // such as "é".
  for (QChar& c : name)
    if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'.' && c != u'_' && c != u'-')
      c = u'_';
  if (!name.toLower().endsWith(QLatin1String(".json")))
    name += QStringLiteral(".json");
  return name;
}

QString PhoneReceiver::address() const
{
  return m_lanAddress ? *m_lanAddress + ':' + QString::number(kPort) : QStringLiteral("—");
}

void PhoneReceiver::start()
{
  // m_server is set after listen has succeeded, so running() does not report a server that could
  // not bind its port.
  if (m_server)
    return;
  m_inbox = inboxFolder();
  if (!QDir().mkpath(m_inbox)) {
    m_error = QStringLiteral("cannot create ") + m_inbox;
    emit changed();
    return;
  }
  loadExisting();
  QList<QHostAddress> addresses;
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces())
    for (const QNetworkAddressEntry& e : i.addressEntries())
      addresses << e.ip();
  // This address is for display; the server itself listens on all IPv4 interfaces.
  m_lanAddress = localIp(addresses);
  auto* server = new HttpServer(this);
  server->screen = [](const HttpRequest& r) -> std::optional<HttpResponse> {
    // No web page may speak to it, nor reach it under a name of its own.
    if (r.headers.contains("origin") || (r.headers.contains("host") && !hostIsAddress(r.header("host"))))
      return HttpResponse{403, {}, {}};
    return std::nullopt;
  };
  // Other routes take no body, hence 0. An upload announcing 17 MiB is over the 16 MiB limit and
  // gets a 413.
  server->bodyLimit = [](const HttpRequest& r) -> qint64 {
    if (r.method == "POST" && r.path == QLatin1String("/upload"))
      return kUploadLimit;
    if (r.method == "POST" && r.path == QLatin1String("/doduz-import"))
      return kImportLimit;
    return 0;
  };
  server->handle = [this](const HttpRequest& r) { return handle(r); };
  // With IPv4 alone, peer addresses come in plain IPv4 form, which importRequest needs when it
  // compares them with the agent's address.
  if (!server->listen(QHostAddress::AnyIPv4, kPort)) {
    // The error text must be read before the server that holds it is deleted.
    m_error = server->errorString();
    delete server;
    emit changed();
    return;
  }
  m_server = server;
  m_error.reset();
  emit changed();
}

void PhoneReceiver::loadExisting()
{
  // Hidden files count because uploadName can produce a name with a leading dot. QDir::Time puts
  // the newest first, in line with later arrivals being prepended. Folders are left out, so scans
  // imported in an earlier run are not listed.
  const QFileInfoList files = QDir(m_inbox).entryInfoList(QDir::Files | QDir::Hidden, QDir::Time);
  for (const QFileInfo& f : files)
    if (f.fileName().toLower().endsWith(QLatin1String(".json")))
      m_items.append({f.fileName(), f.filePath(), f.size()});
}

HttpResponse PhoneReceiver::handle(const HttpRequest& r)
{
  // Answered for any path, but without CORS headers, so a browser gets no permission from it.
  if (r.method == "OPTIONS")
    return {204, {}, {}};
  if (r.method == "GET" && r.path == QLatin1String("/ping")) {
    const QJsonObject ping{{QStringLiteral("app"), QStringLiteral("varnou")},
                           {QStringLiteral("name"), QSysInfo::machineHostName()}};
    return {200, kJson, QJsonDocument(ping).toJson(QJsonDocument::Compact)};
  }
  if (r.method == "POST" && r.path == QLatin1String("/upload"))
    return upload(r);
  if (r.method == "POST" && r.path == QLatin1String("/doduz-import"))
    return importRequest(r);
  return {404, {}, {}};
}

HttpResponse PhoneReceiver::upload(const HttpRequest& r)
{
  // Decodes just to check the body, whose bytes are stored unchanged. Stateless makes a character
  // cut off at the end count as an error instead of being kept for a next call.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  [[maybe_unused]] const QString text = utf8(r.body);
  if (utf8.hasError())
    return {500, {}, {}};
  const QString given = r.query.hasQueryItem(QStringLiteral("name"))
                            ? r.query.queryItemValue(QStringLiteral("name"), QUrl::FullyDecoded)
                            : QStringLiteral("session.json");
  const QString name = uploadName(given);
  const QString path = m_inbox + '/' + name;
  // QSaveFile writes to a temporary file and renames it on commit, so a failed write leaves an
  // earlier file of the same name as it was.
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly) || out.write(r.body) != r.body.size() || !out.commit())
    return {500, {}, {}};
  m_items.prepend({name, path, r.body.size()});
  emit changed();
  return {200, "text/plain; charset=utf-8", "OK"};
}

// Text that is not valid UTF-8 or JSON gets a 500. A well-formed request gets the same "ok"
// whether or not it starts an import, so the answer says nothing about the checks below.
HttpResponse PhoneReceiver::importRequest(const HttpRequest& r)
{
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  [[maybe_unused]] const QString text = utf8(r.body);
  QJsonParseError parsed;
  const QJsonDocument doc = QJsonDocument::fromJson(r.body, &parsed);
  if (utf8.hasError() || parsed.error != QJsonParseError::NoError)
    return {500, {}, {}};
  const HttpResponse accepted{200, kJson, "{\"ok\":true}"};
  const QJsonObject o = doc.isObject() ? doc.object() : QJsonObject();
  const QJsonValue ip = o.value(QStringLiteral("ip")), scan = o.value(QStringLiteral("scan")),
                   port = o.value(QStringLiteral("port")), token = o.value(QStringLiteral("token")),
                   files = o.value(QStringLiteral("files"));
  if (!ip.isString() || !scan.isString() || ip.toString().isEmpty() || scan.toString().isEmpty())
    return accepted;
  // An absent field takes its default, but a wrong type ends the request: a port given as "8088"
  // or as null starts nothing.
  if ((!port.isUndefined() && !port.isDouble()) || (!token.isUndefined() && !token.isString()) ||
      (!files.isUndefined() && !files.isArray()))
    return accepted;
  // Fetched only from the agent that asked, and never from this machine.
  const QHostAddress agent(ip.toString());
  // The parsed address must print exactly as it was sent, so other spellings of the same address
  // are refused along with text that is no address.
  if (agent.isNull() || agent.toString() != ip.toString() || agent != r.peer || !fetchable(agent))
    return accepted;
  // Only the last part of a path is used, so "a/b" imports the scan "b". It becomes a folder and
  // file name, hence the check that follows.
  const QString name = scan.toString().section('/', -1);
  if (!isPlainSegment(name))
    return accepted;
  const double portNumber = port.isUndefined() ? 8088 : port.toDouble();
  // The range is checked on the double, since converting one that does not fit an int is
  // undefined. 70000 is refused.
  if (!(portNumber >= 1 && portNumber < 65536))
    return accepted;
  // Used when the request names no files. A given array replaces both, and an empty one makes an
  // import that fetches nothing and adds no item.
  QStringList kinds{QStringLiteral("lidar"), QStringLiteral("image")};
  if (files.isArray()) {
    kinds.clear();
    for (const QJsonValue& k : files.toArray()) {
      // A kind that is not a text ends the import there, as a failure.
      if (!k.isString()) {
        // The null string is a mark for importScan, which fetches the kinds before it and then
        // ends as failed.
        kinds << QString();
        break;
      }
      kinds << k.toString();
    }
  }
  // The same scan twice at once would write the same files.
  if (m_importing.contains(name))
    return accepted;
  importScan(agent.toString(), int(portNumber), name, token.toString(), kinds);
  return accepted;
}

// Fetches the kinds one at a time: step starts a download, and its finished handler either calls
// step again or calls end. The scan must be a single plain path segment that is not in m_importing
// yet, as the caller has checked.
void PhoneReceiver::importScan(const QString& ip, int port, const QString& scan, const QString& token,
                               const QStringList& kinds)
{
  // Shared with m_imports, so observers see the byte count grow. The record stays in that list
  // after the import, while the scan's name leaves m_importing.
  auto record = std::make_shared<DoduzImport>();
  m_imports.prepend(record);
  m_importing.insert(scan);
  emit changed();
  const QString folder = m_inbox + '/' + scan;
  auto* client = new QNetworkAccessManager(this);
  client->setProxy(QNetworkProxy::NoProxy);
  // A redirect is not followed, so neither the fetch nor its token goes to another host than the
  // agent.
  client->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);

  struct Run {
    qsizetype next = 0;
    bool wrote = false;
  };
  auto run = std::make_shared<Run>();
  // Each path through the import must finish here once; otherwise the scan stays in m_importing
  // and later requests for it are ignored. The client goes by deleteLater because this can run
  // inside a handler of one of its replies.
  auto end = [this, client, scan, folder, record, run](bool failed) {
    client->deleteLater();
    m_importing.remove(scan);
    // An item appears when no step failed and at least one file was stored. If the agent refuses
    // all kinds, the import ends quietly without one.
    if (!failed && run->wrote)
      m_items.prepend({scan + QStringLiteral(" (Doduz)"), folder, record->bytes});
    emit changed();
  };
  if (!QDir().mkpath(folder))
    return end(true);

  // Held by the running fetch only: it ends with the last one.
  auto step = std::make_shared<std::function<void()>>();
  *step = [this, ip, port, scan, token, kinds, folder, client, record, run, end,
           weak = std::weak_ptr<std::function<void()>>(step)] {
    // A strong capture would make the function own itself and never be freed. The lock succeeds
    // because whoever calls step holds a reference, and the finished handler then keeps this one
    // until the next kind.
    const auto step = weak.lock();
    if (run->next >= kinds.size())
      return end(false);
    const QString kind = kinds[run->next++];
    if (kind.isNull())
      return end(true);
    // Any kind but "lidar" gets the IMAGE_ name: for the scan S3, "calib" is stored as
    // IMAGE_S3.bag.
    const QString target =
        folder + '/' + (kind == QLatin1String("lidar") ? QStringLiteral("LIDAR_") : QStringLiteral("IMAGE_")) + scan +
        QStringLiteral(".bag");
    emit changed();
    QNetworkRequest request = scanFileRequest(ip, port, scan, kind, token);
    // Counts time without progress, not the length of the whole download, so a large recording may
    // take longer.
    request.setTransferTimeout(stallMs);
    QNetworkReply* reply = client->get(request);
    // Unbounded, the network thread would queue the whole recording in
    // memory whenever the disk is slower than the network.
    reply->setReadBufferSize(kReadBuffer);
    // Data goes to a ".part" file and takes the final name when complete. It is opened with the
    // first bytes of a 200 answer, so a refused kind creates no file.
    auto file = std::make_shared<QFile>(target + QStringLiteral(".part"));
    auto received = std::make_shared<qint64>(0);
    auto writeFailed = std::make_shared<bool>(false);
    abortUnlessAnswered(reply, kConnectMs);
    auto ok200 = [reply] { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200; };
    QObject::connect(reply, &QNetworkReply::readyRead, this, [this, reply, file, received, writeFailed, record, ok200] {
      // Read before the status is tested: with a limited read buffer, an error page left unread
      // would hold up its own reply.
      const QByteArray chunk = reply->readAll();
      if (!ok200() || *writeFailed)
        return;
      if (!file->isOpen() && !file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *writeFailed = true;
        return reply->abort();
      }
      if (file->write(chunk) != chunk.size()) {
        *writeFailed = true;
        return reply->abort();
      }
      *received += chunk.size();
      record->bytes += chunk.size();
      emit changed();
    });
    QObject::connect(reply, &QNetworkReply::finished, this,
                     [reply, file, received, writeFailed, target, ok200, run, end, step] {
                       reply->deleteLater();
                       const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                       const QByteArray announced = reply->rawHeader("Content-Length");
                       // An answer without Content-Length passes. With 100000 bytes announced and
                       // 10 received, the file is dropped and the import fails.
                       const bool complete = announced.isEmpty() || announced.toLongLong() == *received;
                       // This comes before the error test because Qt reports a 404 as an error
                       // too, and a kind the agent lacks must not end the import. With no HTTP
                       // answer at all the status is invalid and the test below fails the import.
                       if (status.isValid() && !ok200() && !*writeFailed) {
                         // The agent has no such file: the next kind.
                         file->remove();
                         return (*step)();
                       }
                       if (reply->error() != QNetworkReply::NoError || *writeFailed || !complete) {
                         file->remove();
                         return end(true);
                       }
                       // An empty file still arrives as one.
                       if (!file->isOpen() && !file->open(QIODevice::WriteOnly | QIODevice::Truncate))
                         return end(true);
                       // Buffered bytes have to be in the file before it takes its final name.
                       file->close();
                       if (!replaceFile(file->fileName(), target)) {
                         file->remove();
                         return end(true);
                       }
                       // Set after the rename, so it stands for a file under its final name. If a
                       // later kind fails, this file stays but no item is listed.
                       run->wrote = true;
                       (*step)();
                     });
  };
  (*step)();
}

namespace {
// Serves from the start of the user interface on; nothing waits for it.
const bool receiverRegistered = [] {
  // Registers a function while statics are initialised; the receiver is created when the step
  // runs, as it needs the application object.
  addStartupStep(StartupStep::background, [] { PhoneReceiver::instance().start(); });
  return true;
}();
}  // namespace

}  // namespace quarlis::app

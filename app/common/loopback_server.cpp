#include "app/common/loopback_server.h"

#include <QFile>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <algorithm>

namespace quarlis::app {

namespace {

constexpr qsizetype kMaxHead = 64 * 1024;
constexpr qint64 kChunk = 1 << 20;
constexpr qint64 kMaxQueued = 4 << 20;
const QByteArray kPlainText = "text/plain; charset=utf-8";

QByteArray reason(int status)
{
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 411: return "Length Required";
    case 431: return "Request Header Fields Too Large";
    default: return status >= 500 ? "Internal Server Error" : "Status";
  }
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler, QObject* parent) : QObject(parent), m_handler(std::move(handler))
{
  quint32 words[4];
  QRandomGenerator::system()->fillRange(words);
  m_token = QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex();
}

LoopbackServer::~LoopbackServer() { close(); }

bool LoopbackServer::listen(QString* error)
{
  close();
  m_server = new QTcpServer(this);
  if (!m_server->listen(QHostAddress::LocalHost, 0)) {
    if (error)
      *error = m_server->errorString();
    delete m_server;
    m_server = nullptr;
    return false;
  }
  connect(m_server, &QTcpServer::newConnection, this, [this] { accept(); });
  return true;
}

quint16 LoopbackServer::port() const { return m_server ? m_server->serverPort() : 0; }

QUrl LoopbackServer::url(const QString& pathAndQuery) const
{
  QUrl u(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(pathAndQuery));
  QUrlQuery q(u);
  q.addQueryItem(QStringLiteral("k"), QString::fromLatin1(m_token));
  u.setQuery(q);
  return u;
}

void LoopbackServer::close()
{
  if (m_server) {
    m_server->close();
    delete m_server;
    m_server = nullptr;
  }
  auto requests = std::move(m_requests);
  m_requests.clear();
  for (auto& [id, r] : requests) {
    abandon(r.get());
    r->socket->disconnect(this);
    r->socket->abort();
    r->socket->deleteLater();
  }
}

LoopbackServer::Request* LoopbackServer::find(quint64 id) const
{
  const auto it = m_requests.find(id);
  return it == m_requests.end() ? nullptr : it->second.get();
}

void LoopbackServer::abandon(Request* r)
{
  if (auto undo = std::exchange(r->onAbandon, nullptr))
    undo();
  r->onBody = nullptr;
}

void LoopbackServer::accept()
{
  while (QTcpSocket* socket = m_server->nextPendingConnection()) {
    auto r = std::make_unique<Request>();
    r->id = ++m_nextId;
    r->socket = socket;
    socket->setParent(this);
    Request* raw = r.get();
    m_requests[r->id] = std::move(r);
    connect(socket, &QTcpSocket::readyRead, this, [this, raw] { read(raw); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this, raw] { pump(raw); });
    // Queued: an abort inside a handler must not free the request under it.
    connect(socket, &QTcpSocket::disconnected, this, [this, raw] { drop(raw); }, Qt::QueuedConnection);
    if (socket->bytesAvailable() > 0)
      read(raw);
  }
}

void LoopbackServer::drop(Request* r)
{
  const auto it = m_requests.find(r->id);
  if (it == m_requests.end())
    return;
  std::unique_ptr<Request> owned = std::move(it->second);
  m_requests.erase(it);
  abandon(owned.get());
  owned->socket->disconnect(this);
  owned->socket->deleteLater();
}

void LoopbackServer::read(Request* r)
{
  const QByteArray data = r->socket->readAll();
  if (r->headDone) {
    if (const auto onBody = r->onBody)  // a copy: the handler may clear its own
      onBody(data);
    return;
  }
  r->buffer += data;
  const qsizetype end = r->buffer.indexOf("\r\n\r\n");
  if (end < 0) {
    if (r->buffer.size() > kMaxHead)
      reply(r, 431, kPlainText, {});
    return;
  }
  r->headDone = true;
  const QList<QByteArray> lines = r->buffer.left(end).split('\n');
  const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
  r->method = request.value(0);
  r->target = request.value(1);
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
      continue;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "host")
      r->host = value;
    else if (name == "cookie")
      r->cookie += (r->cookie.isEmpty() ? "" : "; ") + value;
    else if (name == "content-length") {
      bool ok = false;
      r->contentLength = value.toLongLong(&ok);
      if (!ok || r->contentLength < 0)
        r->contentLength = -2;
    }
  }
  r->buffer = r->buffer.mid(end + 4);
  dispatch(r);
}

void LoopbackServer::dispatch(Request* r)
{
  const QByteArray port = QByteArray::number(this->port());
  if (r->host != "127.0.0.1:" + port && r->host != "localhost:" + port)
    return reply(r, 403, kPlainText, "hôte refusé");
  const QUrlQuery query(QUrl(QString::fromUtf8(r->target)));
  const QByteArray cookieName = "qk" + port;
  bool allowed = query.queryItemValue(QStringLiteral("k")).toLatin1() == m_token;
  if (allowed) {
    r->setCookie = true;
  } else {
    for (const QByteArray& item : r->cookie.split(';'))
      if (item.trimmed() == cookieName + "=" + m_token)
        allowed = true;
  }
  if (!allowed)
    return reply(r, 403, kPlainText, "jeton refusé");
  try {
    m_handler(r);
  } catch (const std::exception& e) {
    fail(r, QString::fromUtf8(e.what()));
  }
}

void LoopbackServer::fail(Request* r, const QString& text)
{
  abandon(r);
  if (r->answered) {  // a body cut short must not read as complete
    r->socket->abort();
    return;
  }
  reply(r, 500, kPlainText, text.toUtf8());
}

QByteArray LoopbackServer::head(const Request* r, int status, const QByteArray& type, qint64 length) const
{
  QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
  out += "Content-Type: " + type + "\r\nContent-Length: " + QByteArray::number(length) + "\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\n";
  if (r->setCookie)
    out += "Set-Cookie: qk" + QByteArray::number(port()) + '=' + m_token + "; Path=/; HttpOnly; SameSite=Strict\r\n";
  return out + "\r\n";
}

void LoopbackServer::reply(Request* r, int status, const QByteArray& type, const QByteArray& body)
{
  if (r->answered)
    return;
  r->answered = true;
  r->onAbandon = nullptr;
  r->onBody = nullptr;
  r->socket->write(head(r, status, type, body.size()) + body);
  r->socket->disconnectFromHost();
}

void LoopbackServer::streamFile(Request* r, const QString& file, const QByteArray& type)
{
  auto f = std::make_unique<QFile>(file);
  if (!f->open(QIODevice::ReadOnly))
    return reply(r, 404, kPlainText, {});
  r->answered = true;
  r->sendLeft = f->size();
  r->sendFile = std::move(f);
  r->socket->write(head(r, 200, type, r->sendLeft));
  pump(r);
}

void LoopbackServer::pump(Request* r)
{
  if (!r->sendFile)
    return;
  while (r->sendLeft > 0 && r->socket->bytesToWrite() < kMaxQueued) {
    const QByteArray chunk = r->sendFile->read(std::min(kChunk, r->sendLeft));
    if (chunk.isEmpty()) {  // shorter than announced: cut, never complete
      r->sendFile.reset();
      r->socket->abort();
      return;
    }
    r->sendLeft -= chunk.size();
    r->socket->write(chunk);
  }
  if (r->sendLeft == 0) {
    r->sendFile.reset();
    r->socket->disconnectFromHost();
  }
}

}  // namespace quarlis::app

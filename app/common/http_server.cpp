#include "app/common/http_server.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace quarlis::app {

namespace {

constexpr qsizetype kMaxRequestHead = 16 * 1024;
// A peer that sends nothing for this long is dropped.
constexpr int kIdleMs = 60000;

void answer(QTcpSocket* socket, const HttpResponse& r)
{
  QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + HttpServer::reason(r.status) + "\r\n";
  if (!r.contentType.isEmpty())
    out += "Content-Type: " + r.contentType + "\r\n";
  out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += r.body;
  socket->write(out);
  socket->disconnectFromHost();
}

// The head of a request; false when it is not HTTP/1.x.
bool parseHead(const QByteArray& head, HttpRequest& r)
{
  const QList<QByteArray> lines = head.split('\n');
  const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
  if (first.size() != 3 || !first[2].startsWith("HTTP/1."))
    return false;
  r.method = first[0];
  const QUrl url = QUrl::fromEncoded(first[1], QUrl::StrictMode);
  if (!url.isValid() || !first[1].startsWith('/'))
    return false;
  r.path = url.path(QUrl::FullyDecoded);
  r.query = QUrlQuery(url.query(QUrl::FullyEncoded));
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    if (line.isEmpty())
      continue;
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
      return false;
    r.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
  }
  return true;
}

}  // namespace

HttpServer::HttpServer(QObject* parent) : QObject(parent), m_server(new QTcpServer(this))
{
  QObject::connect(m_server, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* s = m_server->nextPendingConnection())
      serve(s);
  });
}

HttpServer::~HttpServer() = default;

bool HttpServer::listen(const QHostAddress& address, quint16 port) { return m_server->listen(address, port); }

QString HttpServer::errorString() const { return m_server->errorString(); }

quint16 HttpServer::port() const { return m_server->serverPort(); }

QByteArray HttpServer::reason(int status)
{
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Content Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Status";
  }
}

void HttpServer::serve(QTcpSocket* socket)
{
  QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  auto* idle = new QTimer(socket);
  idle->setSingleShot(true);
  idle->start(kIdleMs);
  QObject::connect(idle, &QTimer::timeout, socket, [socket] { socket->abort(); });
  struct State {
    QByteArray buffer;
    std::optional<HttpRequest> request;
    qint64 length = 0;
    bool answered = false;
  };
  auto state = std::make_shared<State>();
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, idle, state] {
    if (state->answered) {
      socket->readAll();
      return;
    }
    idle->start(kIdleMs);
    state->buffer += socket->readAll();
    auto finish = [socket, state](const HttpResponse& r) {
      state->answered = true;
      state->buffer.clear();
      answer(socket, r);
    };
    if (!state->request) {
      const qsizetype end = state->buffer.indexOf("\r\n\r\n");
      if (end < 0) {
        if (state->buffer.size() > kMaxRequestHead)
          finish({400, {}, {}});
        return;
      }
      HttpRequest r;
      if (end > kMaxRequestHead || !parseHead(state->buffer.left(end), r))
        return finish({400, {}, {}});
      QHostAddress peer = socket->peerAddress();
      bool v4 = false;
      const quint32 ip4 = peer.toIPv4Address(&v4);
      r.peer = v4 ? QHostAddress(ip4) : peer;
      state->buffer.remove(0, end + 4);
      if (r.headers.contains("transfer-encoding"))
        return finish({501, {}, {}});
      bool ok = true;
      const QByteArray lengthText = r.header("content-length");
      state->length = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&ok);
      if (!ok || state->length < 0)
        return finish({400, {}, {}});
      if (screen)
        if (std::optional<HttpResponse> refused = screen(r))
          return finish(*refused);
      if (state->length > (bodyLimit ? bodyLimit(r) : 0))
        return finish({413, {}, {}});
      state->request = std::move(r);
    }
    if (state->buffer.size() < state->length)
      return;
    state->request->body = state->buffer.left(state->length);
    const QPointer<QTcpSocket> alive(socket);
    const HttpResponse r = handle ? handle(*state->request) : HttpResponse{404, {}, {}};
    if (alive)
      finish(r);
  });
}

}  // namespace quarlis::app

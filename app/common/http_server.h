#pragma once
// A small HTTP/1.1 server on the GUI thread's event loop for the desktop's
// own local services: one request per connection, a body only with
// Content-Length and never longer than the service allows (refused from the
// head, before any of it is read), every answer closing the connection.
#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrlQuery>

#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace quarlis::app {

struct HttpRequest {
  QByteArray method;
  QString path;      // decoded, without the query
  QUrlQuery query;
  QMap<QByteArray, QByteArray> headers;  // names in lower case
  QByteArray body;
  QHostAddress peer;  // IPv4 peers as plain IPv4
  QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
};

struct HttpResponse {
  int status = 200;
  QByteArray contentType;
  QByteArray body;
};

class HttpServer : public QObject {
 public:
  explicit HttpServer(QObject* parent = nullptr);
  ~HttpServer() override;

  // Looks at a request's head: an answer ends the request there, its body
  // never read. Unset: every head goes on.
  std::function<std::optional<HttpResponse>(const HttpRequest&)> screen;
  // The longest body this request may carry; a longer one is answered 413.
  std::function<qint64(const HttpRequest&)> bodyLimit;
  // Answers a whole request.
  std::function<HttpResponse(const HttpRequest&)> handle;

  bool listen(const QHostAddress& address, quint16 port);
  QString errorString() const;
  quint16 port() const;

  static QByteArray reason(int status);

 private:
  void serve(QTcpSocket* socket);
  QTcpServer* m_server;
};

}  // namespace quarlis::app

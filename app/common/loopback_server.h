#pragma once
// A small HTTP/1.1 server on 127.0.0.1, for pages that this program shows
// in its own web view or in the user's browser. One request per connection;
// every answer carries its length and closes the connection.
//
// Only this program's own pages may talk to it: the Host must be the
// server's own loopback address (no DNS rebinding) and every request proves
// the session token (128 random bits), either as the query item `k` of the
// addresses the program opens or in the cookie that such an answer sets
// (named after the port, as cookies ignore ports). Anything else gets 403
// before the handler sees it. No CORS header is ever sent.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>

class QFile;
class QTcpServer;
class QTcpSocket;

namespace quarlis::app {

class LoopbackServer : public QObject {
 public:
  struct Request {
    quint64 id = 0;
    QByteArray method, target;
    // Body bytes that came with the head; later ones go to onBody.
    QByteArray buffer;
    qint64 contentLength = -1;  // -1 absent, -2 not a length
    bool answered = false;      // the status line has gone out
    // Set by a handler that reads the body as it arrives.
    std::function<void(const QByteArray&)> onBody;
    // Called once when the request ends without being answered whole
    // (dropped, failed, server closed): undo what its handler began.
    std::function<void()> onAbandon;

   private:
    friend class LoopbackServer;
    QTcpSocket* socket = nullptr;
    QByteArray host, cookie;
    bool setCookie = false;
    bool headDone = false;
    std::unique_ptr<QFile> sendFile;
    qint64 sendLeft = 0;
  };
  using Handler = std::function<void(Request*)>;

  explicit LoopbackServer(Handler handler, QObject* parent = nullptr);
  ~LoopbackServer() override;

  void setHandler(Handler handler) { m_handler = std::move(handler); }
  // 127.0.0.1 on a port the system picks; false with `error` set on failure.
  bool listen(QString* error = nullptr);
  quint16 port() const;
  QByteArray token() const { return m_token; }
  // http://127.0.0.1:<port><pathAndQuery> with the session token added.
  QUrl url(const QString& pathAndQuery) const;
  // Stops listening and drops every open connection.
  void close();

  // The request still open under `id`, or null (for answers given later).
  Request* find(quint64 id) const;
  // Answers and closes; no-op once answered.
  void reply(Request* r, int status, const QByteArray& type, const QByteArray& body);
  // Streams `file` with its length as the socket drains; 404 when it cannot
  // be opened. A file that ends early cuts the connection.
  void streamFile(Request* r, const QString& file, const QByteArray& type);
  // 500 with `text`, or a cut connection when the answer has begun.
  void fail(Request* r, const QString& text);

 private:
  void accept();
  void read(Request* r);
  void dispatch(Request* r);
  QByteArray head(const Request* r, int status, const QByteArray& type, qint64 length) const;
  void pump(Request* r);
  void drop(Request* r);
  static void abandon(Request* r);

  Handler m_handler;
  QByteArray m_token;
  QTcpServer* m_server = nullptr;
  std::map<quint64, std::unique_ptr<Request>> m_requests;
  quint64 m_nextId = 0;
};

}  // namespace quarlis::app

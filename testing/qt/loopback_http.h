#pragma once
// A loopback HTTP server for tests of the network services (link Qt6::Network).
#include <QHostAddress>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <map>

namespace quarlis::testing {

// A loopback HTTP/1.1 server that logs every request line and answers each
// path as configured.
class LoopbackServer : public QObject {
 public:
  struct Answer {
    int status = 200;
    QByteArray body;
    int delayMs = 0;
  };

  LoopbackServer()
  {
    EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost));
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = m_server.nextPendingConnection())
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
    });
  }

  QUrl root() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort())); }
  void answer(const QString& path, Answer a) { m_answers[path] = std::move(a); }
  // Request targets (path and query) and their headers, in arrival order.
  QStringList targets;
  QList<QByteArray> heads;

 private:
  void serve(QTcpSocket* socket)
  {
    QByteArray& pending = m_buffers[socket];
    pending += socket->readAll();
    const qsizetype end = pending.indexOf("\r\n\r\n");
    if (end < 0)
      return;
    const QByteArray head = pending.left(end);
    pending.clear();
    const QByteArray target = head.split('\n').first().split(' ').value(1);
    targets << QString::fromUtf8(target);
    heads << head;
    const QString path = QUrl(QString::fromUtf8(target)).path();
    const auto it = m_answers.find(path);
    const Answer a = it == m_answers.end() ? Answer{404, "missing"} : it->second;
    QTimer::singleShot(a.delayMs, socket, [socket, a] {
      QByteArray reply = "HTTP/1.1 " + QByteArray::number(a.status) + " X\r\nContent-Length: " +
                         QByteArray::number(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
      socket->write(reply);
      socket->disconnectFromHost();
    });
  }

  QTcpServer m_server;
  std::map<QString, Answer> m_answers;
  std::map<QTcpSocket*, QByteArray> m_buffers;
};

}  // namespace quarlis::testing

/*
 * Joins a TCP socket to an RFB protocol session and publishes the outcome as an image, a connected
 * flag and an error text. Bytes read from the socket are fed to the session, whose callbacks write
 * replies, mark the handshake done, rebuild the image or report a failure. The socket and timer
 * exist only after connect(), so code that may run earlier checks them. Socket errors, a closed
 * connection and the time-out go through the session's fail(), so they end in onFailure();
 * dispose() is the silent way out.
 */
#include "app/scanner/doduz_rfb_client.h"

#include "app/core/loc.h"
#include "app/scanner/rfb_session.h"

#include <QTcpSocket>
#include <QTimer>

namespace quarlis::app {

RfbClient::RfbClient(QString host, int port, std::optional<QString> password, QObject* parent)
    : QObject(parent), m_host(std::move(host)), m_port(port)
{
  // An absent password and an empty one stay distinct: the optional is filled only when the caller
  // gave one.
  std::optional<std::vector<uint8_t>> secret;
  if (password) {
    const QByteArray bytes = password->toUtf8();
    secret.emplace(bytes.begin(), bytes.end());
  }
  m_session = std::make_unique<rfb::Session>(std::move(secret));
  m_session->send = [this](std::span<const uint8_t> bytes) {
    if (m_socket && !m_disposed)
      m_socket->write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
  };
  // The timer stops here and not when TCP connects, so the time-out covers the whole handshake.
  m_session->onReady = [this] {
    m_timeout->stop();
    m_connected = true;
    emit changed();
  };
  m_session->onUpdate = [this] { rebuildImage(); };
  m_session->onFailure = [this](const rfb::Failure& f) { onFailure(f); };
}

// The members, the session included, are destroyed before QObject deletes the child socket.
// dispose() cuts the socket's signals first, or they could reach a session that no longer exists.
RfbClient::~RfbClient() { dispose(); }

int RfbClient::width() const { return m_session->width(); }

int RfbClient::height() const { return m_session->height(); }

int RfbClient::copyRects() const { return m_session->copyRects(); }

QByteArray RfbClient::framebuffer() const
{
  const auto& fb = m_session->framebuffer();
  return QByteArray(reinterpret_cast<const char*>(fb.data()), qsizetype(fb.size()));
}

void RfbClient::connect()
{
  if (m_started || m_disposed)
    return;
  m_started = true;
  m_socket = new QTcpSocket(this);
  m_timeout = new QTimer(this);
  m_timeout->setSingleShot(true);
  QObject::connect(m_timeout, &QTimer::timeout, this,
                   [this] { m_session->fail({{}, QTcpSocket::tr("Socket operation timed out").toStdString()}); });
  QObject::connect(m_socket, &QTcpSocket::readyRead, this, [this] {
    const QByteArray block = m_socket->readAll();
    m_session->feed(std::span(reinterpret_cast<const uint8_t*>(block.constData()), size_t(block.size())));
  });
  // A remote close gives the same word as the disconnected signal, so the reason does not depend
  // on which signal arrives first.
  QObject::connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
    m_session->fail({{}, e == QAbstractSocket::RemoteHostClosedError ? std::string("closed")
                                                                       : m_socket->errorString().toStdString()});
  });
  QObject::connect(m_socket, &QTcpSocket::disconnected, this, [this] { m_session->fail({{}, "closed"}); });
  m_timeout->start(connectTimeoutMs);
  m_socket->connectToHost(m_host, quint16(m_port));
}

void RfbClient::sendPointer(int x, int y, bool down)
{
  if (m_socket && m_connected && !m_disposed)
    m_session->pointer(x, y, down);
}

void RfbClient::dispose()
{
  if (m_disposed)
    return;
  // Set before anything is stopped, so that callbacks triggered by the closing return at once.
  m_disposed = true;
  m_connected = false;
  m_session->stop();
  // Listeners go first: closing the socket must tell nobody.
  disconnect(this, &RfbClient::changed, nullptr, nullptr);
  if (m_timeout)
    m_timeout->stop();
  if (m_socket) {
    m_socket->disconnect(this);
    m_socket->abort();
  }
  m_image = QImage();
}

void RfbClient::onFailure(const rfb::Failure& f)
{
  if (m_disposed)
    return;
  // An empty key means a text shown as it is, such as "closed"; a key alone is translated; a key
  // with an argument is translated and filled in, as with "rfb_bad_encoding" and "5".
  const QString reason = f.key.empty() ? QString::fromStdString(f.arg)
                         : f.arg.empty() ? l10n::tr(QString::fromStdString(f.key))
                                         : l10n::trf(QString::fromStdString(f.key), QString::fromStdString(f.arg));
  if (m_timeout)
    m_timeout->stop();
  // Read before the flag is cleared, as it decides between "disconnected" and "failed".
  const bool wasConnected = m_connected;
  m_lastError = l10n::trf(wasConnected ? QStringLiteral("rfb_disconnected") : QStringLiteral("rfb_failed"), reason);
  m_connected = false;
  if (m_socket) {
    // What the client already said (a choice, a response) still leaves.
    m_socket->flush();
    m_socket->abort();
  }
  // A failed connect notifies its end; a connected client notifies once.
  emit changed();
}

void RfbClient::rebuildImage()
{
  if (m_rebuilding || width() == 0 || m_disposed)
    return;
  m_rebuilding = true;
  const auto& fb = m_session->framebuffer();
  // This QImage constructor only points at the session's buffer. The copy gives the image its own
  // pixels, which later updates cannot change.
  m_image = QImage(fb.data(), width(), height(), width() * 4, QImage::Format_RGBA8888).copy();
  m_rebuilding = false;
  ++m_frames;
  emit changed();
}

}  // namespace quarlis::app

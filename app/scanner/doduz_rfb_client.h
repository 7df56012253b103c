#pragma once
// The remote screen's client: RFB 3.8 to the VNC server started on the
// scanner, Raw and CopyRect only, the left button of the pointer and nothing
// else. A change notifier: `changed` on handshake success, on each new image
// and when the connection ends (once). Runs on the GUI thread's event loop.
#include <QImage>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QTcpSocket;
class QTimer;

namespace quarlis::app {

namespace rfb {
class Session;
struct Failure;
}

class RfbClient : public QObject {
  Q_OBJECT

 public:
  // The connection time-out.
  static constexpr int connectTimeoutMs = 8000;

  // Stores its arguments and opens nothing. The password is held in memory
  // only, for the handshake.
  RfbClient(QString host, int port, std::optional<QString> password, QObject* parent = nullptr);
  ~RfbClient() override;

  const QString& host() const { return m_host; }
  int port() const { return m_port; }
  int width() const;
  int height() const;
  bool connected() const { return m_connected; }
  int frames() const { return m_frames; }
  // The latest image (RGBA8888, owning its pixels); null until the first update.
  const QImage& image() const { return m_image; }
  // width × height × 4 bytes, RGBA, rows top to bottom; empty until known.
  QByteArray framebuffer() const;
  // CopyRect rectangles applied so far.
  int copyRects() const;
  // The localised text of how the connection failed or ended; empty while
  // all is well.
  const QString& lastError() const { return m_lastError; }

  // Opens the connection and runs the handshake; `changed` tells the outcome.
  // Called once: a client is never reconnected.
  void connect();
  // One PointerEvent, clamped to the framebuffer, while connected.
  void sendPointer(int x, int y, bool down);
  // Closes at once without a further notification and drops the listeners.
  void dispose();

 signals:
  void changed();

 private:
  void end(const QString& text);
  void onFailure(const rfb::Failure& f);
  void rebuildImage();

  QString m_host;
  int m_port;
  std::unique_ptr<rfb::Session> m_session;
  QTcpSocket* m_socket = nullptr;
  QTimer* m_timeout = nullptr;
  QImage m_image;
  bool m_connected = false;
  bool m_started = false;
  bool m_disposed = false;
  bool m_rebuilding = false;
  int m_frames = 0;
  QString m_lastError;
};

}  // namespace quarlis::app

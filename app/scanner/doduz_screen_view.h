#pragma once
// The scanner's own screen on the desktop, operated with the mouse: starts
// the scanner's screen server (or borrows the set-up page's connection),
// shows an eased loading panel until a fresh frame came, then the picture
// scaled to fit and centred on black.
#include <QFuture>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QProgressBar;
class QStackedWidget;

namespace quarlis::app {

class DoduzInstaller;
class RfbClient;

class DoduzScreenView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int easeIntervalMs = 90;
  static constexpr int pollIntervalMs = 80;
  static constexpr int waitLimitMs = 15000;

  // `client`: a connection made ahead by the set-up page, which keeps it.
  DoduzScreenView(QString ip, std::shared_ptr<DoduzInstaller> installer, RfbClient* client, QWidget* parent = nullptr);
  ~DoduzScreenView() override;

  // The milliseconds the easing and the waits count (a monotonic clock by
  // default; tests move their own).
  static void setClock(std::function<qint64()> now);
  // The loading fraction after `elapsedMs` of waiting: 0.97 approached by
  // 2.5 % of what is left every 90 ms.
  static double easedProgress(qint64 elapsedMs);
  // Where a pointer at `position` in an area of `area` falls on a framebuffer
  // of `frame`, the picture being scaled to fit and centred (not clamped).
  static QPoint framebufferPoint(QPointF position, QSizeF area, QSize frame);

  bool failed() const { return m_failed; }
  bool ready() const { return m_ready; }
  double progress() const { return m_progress; }
  RfbClient* client() const { return m_client; }
  QWidget* pictureArea() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void tick();
  void begin();
  QFuture<bool> waitUntil(std::function<bool()> condition);
  void warmupAndReveal();
  void send(QPointF position, QSizeF area, bool down);
  void refresh();

  QString m_ip;
  std::shared_ptr<DoduzInstaller> m_installer;
  QPointer<RfbClient> m_given;
  QPointer<RfbClient> m_client;
  bool m_failed = false;
  bool m_ready = false;
  bool m_ownsClient = true;
  double m_progress = 0;
  qint64 m_start = 0;
  QTimer m_timer;

  QStackedWidget* m_pages = nullptr;
  QLabel* m_percent = nullptr;
  QProgressBar* m_bar = nullptr;
  QWidget* m_picture = nullptr;
};

}  // namespace quarlis::app

#pragma once
// The splat viewer screen: a full-screen web view on the viewer's loopback
// server, two page modes (walk page, editor), the keyboard forwarded into the
// page, the scale question and the guard against leaving an unexported crop.
#include "app/splats/splat_server.h"

#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <optional>

class QKeyEvent;
class QLabel;
class QProgressBar;
class QStackedWidget;
class QTimer;
class QToolButton;
class QWebEngineView;

namespace quarlis::app {

// The DOM form of a key: its code and its key text.
struct DomKey {
  QString code, key;
  bool operator==(const DomKey&) const = default;
};
// Named keys, letters and digits; nothing for every other key. `nativeKey`
// (the X keysym) tells the right-hand modifiers from the left-hand ones.
std::optional<DomKey> domKey(int qtKey, quint32 nativeKey = 0);
// The script that replays a key event in the page.
QString keyEventScript(bool down, const DomKey& key, Qt::KeyboardModifiers modifiers);

// Keys held now, as seen by an application-wide filter from the moment it
// was installed: a key already down then is never held until pressed again.
class HeldKeys : public QObject {
 public:
  static HeldKeys& instance();
  QSet<QPair<int, quint32>> held() const { return m_held; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  HeldKeys();
  QSet<QPair<int, quint32>> m_held;
};

struct Splat3dOptions {
  QString assets = QStringLiteral(":/assets");
  bool webView = true;  // tests of the screen's own logic go without
};

class Splat3dView : public QWidget {
 public:
  using Options = Splat3dOptions;
  explicit Splat3dView(QString path, Options options, QWidget* parent = nullptr);
  explicit Splat3dView(QString path, QWidget* parent = nullptr) : Splat3dView(std::move(path), Options{}, parent) {}
  ~Splat3dView() override;

  // First 4096 bytes: "f_dc_0", else "scale_0" and "rot_0", else
  // "opacity"; true when unreadable (the screen then shows the error).
  static bool isSplatPly(const QString& path);
  // Pushes the screen over `context` for a splat, else the snack bar.
  static Splat3dView* open(QWidget* context, const QString& path, Options options = {});

  const QString& path() const { return m_state.path; }
  SplatViewState& state() { return m_state; }
  SplatServer& server() { return *m_server; }
  QString error() const { return m_error; }
  QString mode() const { return m_mode; }
  QWebEngineView* webView() const { return m_web; }
  QUrl urlFor(const QString& mode) const;
  void go(const QString& mode);
  // Leaves the screen, through the unsaved-crop question when needed.
  void requestClose();
  // The scale question; `answer` gets the text, or nothing.
  void askRealLength(double distance, std::function<void(std::optional<QString>)> answer);
  void exportCleaned();
  // One keep-alive tick (the timer calls it every 500 ms).
  void keepAlive();
  // The DOM codes of the keys held now, less those already held when the
  // screen first looked and not released since.
  QStringList keepAliveCodes();
  // Forwards a key event of the web view; true when it was handled.
  bool forwardKey(QKeyEvent* event);
  // Scripts run in the page, newest last (tests read them back).
  QStringList scriptsRun;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void start();
  void started(const QString& error);
  void runScript(const QString& script);
  void leave();

  SplatViewState m_state;
  Options m_options;
  SplatServer* m_server = nullptr;
  QString m_error;
  QString m_mode = QStringLiteral("walk");
  QStackedWidget* m_body = nullptr;
  QLabel* m_errorLabel = nullptr;
  QWebEngineView* m_web = nullptr;
  QPointer<QObject> m_keyTarget;
  QToolButton* m_walkButton = nullptr;
  QToolButton* m_editButton = nullptr;
  QTimer* m_keepalive = nullptr;
  std::optional<QSet<QPair<int, quint32>>> m_staleKeys;
  bool m_leaving = false;
};

}  // namespace quarlis::app

#pragma once
// The one main window of the program: it hosts the user interface, sizes
// itself to the screen and owns the shell's end of `app/lifecycle`. Every
// close or quit is refused until the user interface confirms it.
#include <QMainWindow>
#include <QRect>

#include <memory>

namespace quarlis::platform {
class MethodChannel;
}

namespace quarlis::shell {

struct GeneratedPlugins;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr QSize minimumWindowSize{900, 600};

  // Set once the user interface has confirmed quitting; never reset.
  static inline bool confirmedQuit = false;
  // The `app/lifecycle` channel of the latest window, if any.
  static platform::MethodChannel* lifecycleChannel();

  MainWindow();
  ~MainWindow() override;

  // False when the user interface could not start (it told the user why).
  bool started() const { return m_started; }

  // 92 % of the screen's available area, at most 1500 by 960 and at least
  // the minimum size, centred on it.
  static QRect initialGeometry(const QRect& available);

  // The quit shortcut and the application's own quit requests: pass once
  // confirmed, else ask the user interface.
  void requestQuit();

  // SIGTERM (a session's logout) and SIGINT end the program as a confirmed
  // quit does, without asking: the private ADB server stopped, then the event
  // loop ended, so that what the program holds (its jobs and their children,
  // its temporary copies) goes as on Quit. A second signal meanwhile ends it
  // at once. Installed once per process, from the main thread.
  static void quitOnSignals();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void installLifecycleChannel();
  void showSharePicker(const QString& path);

  bool m_started = false;
  std::unique_ptr<GeneratedPlugins> m_lumeno;
};

}  // namespace quarlis::shell

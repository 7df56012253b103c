#pragma once
// The page that brings scans from the scanner to the desktop: it finds the
// scanner (USB, the saved address, then the local network), lists the scan
// folders of its card and downloads the chosen ones into
// <home>/Downloads/Varnou, from where one opens as the current input.
#include "app/scanner/doduz_scans.h"
#include "app/widgets/screen.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace quarlis::app {

class AppModel;
class DoduzInstaller;
class ScanTile;

class DoduzScansScreen : public Screen {
  Q_OBJECT
 public:
  // One scan's download during this visit; every change replaces it.
  struct Dl {
    bool running = false;
    int percent = 0;
    double rate = 0;  // MiB/s, 0 until known
    bool done = false;
    qint64 seconds = 0;
    QString dest;
    bool failed = false;
  };

  // `model` is the application's one state, which an opened scan becomes
  // the input of.
  explicit DoduzScansScreen(AppModel& model, QWidget* parent = nullptr);
  ~DoduzScansScreen() override;

  // Where the page makes its scanner link (tests give one of their own).
  static std::function<std::unique_ptr<DoduzInstaller>()>& installerFactory();

  // "<home>/Downloads/Varnou", home from HOME, else USERPROFILE, else "".
  static QString _destParent();
  // French units with a decimal point: "1.00 Go", "1024 Mo", "0 Ko".
  static QString _humanSize(qint64 bytes);
  static QString _mmss(qint64 seconds);
  // The line under a running tile.
  static QString downloadingLine(int percent, double rate);

  void refresh() override;

  bool busy() const { return m_busy; }
  QString message() const { return m_message; }
  QString target() const { return m_target; }
  bool overUsb() const { return m_overUsb; }
  const QList<ScanEntry>& scans() const { return m_scans; }
  const std::map<QString, Dl>& downloads() const { return m_downloads; }

 private:
  void _connectAndList();
  void useScanner(const QString& address, bool usb);
  void sweep();
  void noScanner();
  void _download(const ScanEntry& entry);
  void finishDownload(const QString& name, const std::optional<ScanDownload>& result);
  void _openInApp(const QString& dest);
  void _reveal(const QString& dest);
  void leave();
  void rebuildTiles();

  AppModel& m_model;
  std::unique_ptr<DoduzInstaller> m_inst;
  QString m_target;
  bool m_overUsb = false;
  bool m_busy = false;
  QString m_message;
  QList<ScanEntry> m_scans;
  std::map<QString, Dl> m_downloads;
  bool m_leaving = false;

  QLabel* m_title;
  QPushButton* m_search;
  QStackedWidget* m_body;
  QLabel* m_busyMessage;
  QLabel* m_emptyMessage;
  QLabel* m_connIcon;
  QLabel* m_connLabel;
  QLabel* m_destLabel;
  QVBoxLayout* m_tileColumn;
  std::map<QString, QPointer<ScanTile>> m_tiles;
  std::vector<QPointer<QWidget>> m_listItems;
};

}  // namespace quarlis::app

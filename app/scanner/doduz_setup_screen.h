#pragma once
// The scanner set-up page: finds the scanner on the cable or the network,
// shows its status and the system's software on it, installs, updates and
// removes them, restarts or shuts the scanner down, sends its profile,
// switches its cloud upload and opens its screen; every step in the log.
// It owns one scanner link for its whole life.
#include "app/widgets/screen.h"

#include <QFuture>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QStringListModel;
class QVBoxLayout;

namespace quarlis::app {

class BusySpinner;
class DoduzInstaller;
class RfbClient;

class DoduzSetupScreen : public Screen {
  Q_OBJECT

 public:
  static constexpr const char* ipKey = "doduz_ip";

  explicit DoduzSetupScreen(QWidget* parent = nullptr);
  ~DoduzSetupScreen() override;

  void refresh() override;

  // Read by tests.
  const QStringList& lines() const { return m_lines; }
  bool busy() const { return m_busy; }
  bool cloudBusy() const { return m_cloudBusy; }
  const std::optional<QVariantMap>& status() const { return m_status; }
  const std::optional<QVariantMap>& qsStatus() const { return m_qsStatus; }
  const std::optional<QString>& usbSerial() const { return m_usbSerial; }
  std::optional<bool> cloudEnabled() const { return m_cloudEnabled; }
  bool hasAgentToken() const { return m_agentToken.has_value(); }
  RfbClient* prewarmed() const { return m_rfb; }
  DoduzInstaller& installer() { return *m_inst; }
  // Ends when the automatic first look has run.
  QFuture<void> firstLook() const { return m_firstLook; }

 signals:
  // Every operation of the page that ran to its end (tests wait on it).
  void settled();

 private:
  void build();
  QHBoxLayout* buildAddressRow(QWidget* page);
  void buildLog(QWidget* page, QVBoxLayout* column);
  void append(const QString& text);
  std::optional<QString> ip() const;
  std::optional<QString> target() const;
  void saveIp();
  QFuture<void> run(std::function<QFuture<void>(const QString&)> action);
  // Clears the busy state when `work` ends; an error is logged after `errorPrefix`.
  QFuture<void> busyFrame(QFuture<void> work, const QString& errorPrefix);
  QFuture<bool> detectUsb();
  QFuture<void> scan();
  QFuture<void> checkStatus();
  QFuture<void> statusSteps(const QString& target);
  QFuture<void> autoOnOpen();
  QFuture<void> refreshQs(const QString& target);
  void install();
  void uninstall();
  void installQs();
  void uninstallQs();
  void power(const QString& action);
  void powerNow(const QString& action);
  void sendReport();
  void openScreen();
  void prewarmScreen(const QString& target);
  void warmupInput(RfbClient* client);
  void toggleCloud(bool enabled);
  void refreshCloud();
  void onAction(const QString& action);
  void setBusy(bool busy);

  // Shared with the remote screen view, which borrows it.
  std::shared_ptr<DoduzInstaller> m_inst;
  QLineEdit* m_ipField = nullptr;
  QPushButton* m_scanButton = nullptr;
  QPushButton* m_checkButton = nullptr;
  QWidget* m_usbLine = nullptr;
  QLabel* m_usbText = nullptr;
  QVBoxLayout* m_statusArea = nullptr;
  QWidget* m_statusWidgets = nullptr;
  BusySpinner* m_spinner = nullptr;
  QListView* m_log = nullptr;
  QStringListModel* m_logModel = nullptr;
  QLabel* m_logEmpty = nullptr;

  QStringList m_lines;
  bool m_busy = false;
  std::optional<QString> m_agentToken;
  std::optional<bool> m_cloudEnabled;
  bool m_cloudBusy = false;
  std::optional<QString> m_agentAvail;
  std::optional<QVariantMap> m_status;
  RfbClient* m_rfb = nullptr;
  std::optional<QString> m_usbSerial;
  std::optional<QVariantMap> m_qsStatus;
  std::optional<QString> m_qsAvail;
  QFuture<void> m_firstLook;
};

}  // namespace quarlis::app

#pragma once
// What the home screen does once it exists: announces cloud extractions,
// restores the splat switch, runs the automation switches, then asks for the
// analytics consent once, checks for an update and shows the station-mode
// notice. Owned by the screen, so everything stops when the screen goes.
#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>

class QWidget;

namespace quarlis::app {

class AppModel;
struct CloudExtraction;

class HomeStartup : public QObject {
  Q_OBJECT
 public:
  // Starts the work for `screen` (its child); `model` may be null in tests.
  static HomeStartup* attach(QWidget* screen, AppModel* model);

  bool splatUnlocked() const { return m_splat; }

 signals:
  void splatChanged(bool on);
  // The consent question, the update check and the stations notice are done.
  void sequenceDone();
  // The viewer is asked for through this.
  void viewRequested(const QString& path, const QString& name);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  HomeStartup(QWidget* screen, AppModel* model);
  void afterFirstFrame();
  void onCloudExtraction();
  void runStartupSequence();
  void checkUpdate(std::function<void()> next);
  void noticeStations();
  void queueAutomation();
  void seedProjects();
  void downloadTest(const QString& name, const QString& folder);
  // The building-model run: waits (one check a second) for an idle model
  // on a folder with a tour, opens its model, then exports it for the web
  // when asked.
  void autoMaquette(int checks);
  static constexpr int kAutoMaquetteChecks = 1800;
  // Banners and snack bars show one at a time, each after the one before.
  void queueMessage(std::function<QWidget*()> show);
  void showNextMessage();

  QWidget* m_screen;
  QPointer<AppModel> m_model;
  bool m_splat = false;
  bool m_framed = false;
  std::vector<std::function<void()>> m_afterFrame;
  std::deque<std::function<QWidget*()>> m_messages;
  QPointer<QWidget> m_shown;
};

}  // namespace quarlis::app

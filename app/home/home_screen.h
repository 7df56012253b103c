#pragma once
// The main screen: the projects and the drop zone while nothing is open, else
// the open project (header, source, status, file tabs). Everything it shows
// comes from the AppModel at each refresh.
#include "app/core/projects.h"
#include "app/ffi/talvex.h"
#include "app/widgets/screen.h"

#include <QFuture>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <optional>

class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTabWidget;
class QVBoxLayout;
class QToolButton;

namespace quarlis::app {

class AnalyseAppareil;
class AppModel;
class BusySpinner;
class Clignote;
class CloudJobsTab;
class DatasetsTab;
class Dido360Card;
class DottedZone;
class ExportCard;
class FileList;
class ProjectsPanel;

// Produces only the high-quality COLMAP dataset of the selected scan through
// `extract`, restoring the user's seven format choices afterwards whatever
// happens; answers whether the run ended in `done` (a failure is passed on).
QFuture<bool> runHqDatasetExtract(AppModel& model, const std::function<QFuture<void>()>& extract);

class HomeScreen : public Screen {
  Q_OBJECT
 public:
  explicit HomeScreen(AppModel& model, QWidget* parent = nullptr);
  ~HomeScreen() override;
  void refresh() override;

  // The user's ways in (buttons, drops, the projects panel).
  void openDropped(const QStringList& paths);
  void openFolder(const QString& path);
  void chooseFolder();
  void openCloudFile();
  void openProject(const Project& project);
  void promptMultiProject(const QStringList& folders);
  void visualize(const QString& path, const QString& name);
  void confirmDeleteFile(const QString& path, const QString& name);
  // Pushes the viewer on an opened cloud; the viewer owns its handle.
  void pushViewer(const LoadedCloud& loaded, const QString& path, const QString& name);

  // Platform pickers and places, replaceable by tests.
  std::function<QString(QWidget*)> pickFolder;
  std::function<QString(QWidget*)> pickCloudFile;
  std::function<QString()> documentsFolder;
  std::function<QFuture<std::optional<LoadedCloud>>(const QString&)> loadCloud;
  std::function<void(int64_t handle)> closeCloud;
  std::function<void(const QUrl&)> openUrl;
  // The web export's destination folder (title given); "" when cancelled.
  std::function<QString(QWidget*, const QString& title)> pickExportFolder;
  // Shows a file in the file manager.
  std::function<void(const QString& path)> reveal;
  // Shows a tour folder in the tour screen, under `title`.
  std::function<void(const QString& folder, const QString& title)> showTour;

  bool dragHover() const { return m_dragHover; }
  void setDragHover(bool on);
  bool dollhouseBusy() const { return m_dollhouseBusy; }
  bool webExportBusy() const { return m_webExportBusy; }
  ProjectsPanel* projectsPanel() const { return m_projects; }
  ExportCard* exportCard() const { return m_exportCard; }
  // The hidden splat switch: every tenth tap on the export heading turns it over.
  bool splatSwitch() const { return m_splatOn; }
  void tapSplatText();

  static bool isSplatCached(const QString& path);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildTopBar(QVBoxLayout* column);
  QWidget* buildEmpty();
  QWidget* buildProject();
  QHBoxLayout* buildProjectHeader(QWidget* page);
  QWidget* buildTourGroup(QWidget* page);
  QWidget* buildProjectColumn(QWidget* page);
  QWidget* buildSourceCard(QWidget* left);
  QWidget* buildStatusCard(QWidget* left);
  QTabWidget* buildProjectTabs(QWidget* page);
  void buildFileListTabs();
  QWidget* buildPhoneTab();
  void refreshTopBar();
  void refreshProject();
  void refreshSourceCard();
  void refreshStatusCard();
  void refreshTabs();
  void refreshPhoneItems();
  void refreshAnalysis(bool fixed);
  void clearTourFresh();
  // The tour group's building-model actions (home_maquette.cpp).
  void openDollhouse();
  void exportForTheWeb();
  void storeHooks();

  AppModel& m_model;
  bool m_dragHover = false;
  bool m_dollhouseBusy = false;
  bool m_webExportBusy = false;
  bool m_splatOn = false;
  int m_splatTaps = 0;

  // top bar
  QLabel* m_engineChip;
  QPushButton* m_changeFolder;
  QPushButton* m_scans;
  QPushButton* m_setup;
  QToolButton* m_about;
  QToolButton* m_language;
  QMenu* m_languageMenu;
  // body
  QWidget* m_body;
  QStackedWidget* m_layouts;
  // empty layout
  ProjectsPanel* m_projects;
  DottedZone* m_dropZone;
  QLabel* m_dropTitle;
  QLabel* m_dropHint;
  QPushButton* m_chooseFolder;
  QPushButton* m_openCloud;
  QPushButton* m_download;
  // project header
  QLabel* m_projectTitle;
  QPushButton* m_visite;
  QLabel* m_deviceChip;
  QWidget* m_tourGroup;
  QPushButton* m_tourButton;
  QPushButton* m_maquetteButton;
  QPushButton* m_seamsButton;
  QToolButton* m_webExport;
  BusySpinner* m_webExportSpinner;  // in place of the button's icon while an export runs
  Clignote* m_blinkTour;
  Clignote* m_blinkMaquette;
  Clignote* m_blinkSeams;
  QLabel* m_phoneChip;
  // left column
  QFrame* m_sourceCard;
  QLabel* m_sourceHeading;
  QLabel* m_sourceIcon;
  QLabel* m_sourceRow;
  QComboBox* m_sourceCombo;
  QLabel* m_sourceDesc;
  ExportCard* m_exportCard;
  QFrame* m_statusCard;
  QLabel* m_statusIcon;
  QLabel* m_statusText;
  QPushButton* m_openExport;
  QPushButton* m_viewMap;
  QPushButton* m_openTour;
  QVBoxLayout* m_analysisSlot;
  QPointer<AnalyseAppareil> m_analysis;
  // right column
  QTabWidget* m_tabs;
  FileList* m_cloudList;
  FileList* m_docList;
  QPushButton* m_refreshClouds;
  QPushButton* m_refreshDocs;
  QLabel* m_phoneTitle;
  QLabel* m_phoneStatus;
  QWidget* m_phoneItems;  // the received items, rebuilt as they come
  CloudJobsTab* m_cloudTab = nullptr;
  DatasetsTab* m_datasetsTab = nullptr;
  QScrollArea* m_camScroll = nullptr;
  Dido360Card* m_camCard = nullptr;  // made when its tab is first shown
  QPointer<QWidget> m_spinner;
};

}  // namespace quarlis::app

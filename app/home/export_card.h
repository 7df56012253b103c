#pragma once
// The home screen's export card: what to extract (the type cards), the run's
// progress, the options of the chosen kind (point cloud, LAS, and the
// georeferencing panel inside them) and the extract button. It keeps no
// state: every control writes one model field and notifies, and refresh()
// shows the model again.
#include "app/home/crs_picker.h"

#include <QFrame>
#include <QFuture>
#include <QString>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class QToolButton;
class QVBoxLayout;

namespace quarlis::app {

class AppModel;
class BusySpinner;
class SplatPanel;
class TapFrame;
enum class ExportKind;

class ExportCard : public QFrame {
  Q_OBJECT
 public:
  explicit ExportCard(AppModel& model, QWidget* parent = nullptr);
  void refresh();
  // The main button's block (the extraction and what goes with it), which
  // the home screen keeps in sight under its scrolling column.
  QWidget* extractBlock() const { return m_extractBlock; }

  // The format word of the extract button: LAS, XYZ, E57 or PLY.
  static QString selectedFormat(const AppModel& m);
  static QString extractLabel(const AppModel& m);
  // The stage line of the progress block: the translated stage word (and the
  // detail after '|' on a second line), else the model's status.
  static QString stageLine(const AppModel& m);
  // "50 %", "93.4 %", then " · ⏱ 1 min 05 s" while a start time is known.
  static QString percentText(const AppModel& m);
  // The colour-step field's text as seconds: "," or "." as decimal mark,
  // anything else that does not read as a number of 0 or more gives 0.
  static double parseColorStep(QString text);

  // Single extraction preceded by the 360-photo offer; completes when the
  // extraction has ended.
  QFuture<void> extractWithOffer();

  // Platform pickers and neighbouring services, replaceable by tests.
  std::function<QString(QWidget*)> pickBaseFile;
  std::function<QFuture<std::optional<CrsPickResult>>(QWidget*)> pickCrs;
  std::function<QFuture<void>(const QString& folder, bool avantExtraction)> offerPhotos360;
  std::function<bool(const QString& folder)> projectHasDido;
  std::function<bool(const QString& folder)> sourceDisponible;
  std::function<QFuture<void>()> runExtract;
  std::function<QFuture<void>()> runExtractAll;
  // Counts taps on the heading (the hidden splat switch); empty: no effect.
  std::function<void()> headingTapped;
  // The cloud service: whether the account is an administrator, and the
  // submission of a raw scan for a cloud extraction (ok, job id or error).
  std::function<QFuture<bool>()> adminCached;
  std::function<QFuture<std::pair<bool, QString>>(const QString& folder,
                                                  const std::function<void(const QString&)>& onStep)>
      submitLidarExtraction;

  SplatPanel* splatPanel() const { return m_splatPanel; }
  // The cloud extraction: confirmation, progress, then the answer in a snack bar.
  void startVaruCloud();

 private:
  void build();
  QWidget* buildProgressBlock();
  QWidget* buildExtractBlock();
  QWidget* buildCloudViews();
  void buildFormatLines(QWidget* panel, QVBoxLayout* column);
  void buildColourLines(QWidget* panel, QVBoxLayout* column);
  void buildCleaningLines(QWidget* panel, QVBoxLayout* column);
  void buildSlamLine(QWidget* panel, QVBoxLayout* column);
  void buildPanoTile(QWidget* panel, QVBoxLayout* column);
  QWidget* buildGeoPanel();
  QWidget* buildPrecisionLine(QWidget* panel);
  QWidget* buildBaseBlock(QWidget* panel);
  QWidget* buildCrsTile(QWidget* panel);
  QWidget* optionRow(const char* object, const QString& icon, QCheckBox*& toggle, QLabel*& title,
                     QToolButton*& help, const std::function<void(bool)>& onChanged);
  void chooseKind(ExportKind kind);
  void pickFormat(const QString& format);
  void pressExtract();
  void refreshTypes();
  void refreshProgress();
  void refreshCloudViews();
  void refreshFormatLines(bool bag, bool las, bool lasGeo);
  void refreshColourLines(bool bag, bool hawk, bool lasGeo);
  void refreshCameraLine(bool hawk);
  void refreshCleaningLines(bool bag, bool cloud);
  void refreshSlamLine(bool cloudBag, bool varu);
  void refreshGeo();
  void refreshVaruCloud();
  bool eventFilter(QObject* watched, QEvent* event) override;
  QString bagFolder() const;

  AppModel& m_model;

  QLabel* m_heading;
  TapFrame* m_typeCloud;
  TapFrame* m_typeLas;
  TapFrame* m_typeSplat;
  QWidget* m_progressBlock;
  QProgressBar* m_progressBar;
  QLabel* m_stageLine;
  BusySpinner* m_spinner;
  QLabel* m_percent;
  QWidget* m_options;

  // point-cloud and LAS views
  QWidget* m_fmtLine;
  QPushButton* m_fmtPly;
  QPushButton* m_fmtXyz;
  QPushButton* m_fmtE57;
  QWidget* m_xyzLine;
  QLabel* m_xyzLabel;
  QComboBox* m_xyzMode;
  QLabel* m_noGnss;
  QWidget* m_colorizeTile;
  QLabel* m_colorizeTitle;
  QLabel* m_colorizeHint;
  QCheckBox* m_colorize;
  QWidget* m_colorSourceLine;
  QLabel* m_colorSourceLabel;
  QPushButton* m_sourceScanner;
  QPushButton* m_source360;
  QWidget* m_camLine;
  QLabel* m_camLabel;
  QComboBox* m_camCombo;
  QLabel* m_camText;
  QLabel* m_stepLabel;
  QLineEdit* m_step;
  QWidget* m_autoLevelRow;
  QCheckBox* m_autoLevel;
  QLabel* m_autoLevelTitle;
  QToolButton* m_autoLevelHelp;
  QWidget* m_trailRow;
  QCheckBox* m_trail;
  QLabel* m_trailTitle;
  QToolButton* m_trailHelp;
  QWidget* m_trailDistance;
  QLabel* m_trailDistanceLabel;
  QSlider* m_trailSlider;
  QLabel* m_trailValue;
  QWidget* m_densityLine;
  QLabel* m_densityLabel;
  QPushButton* m_densityHigh;
  QPushButton* m_densityNormal;
  QWidget* m_slamLine;
  QLabel* m_slamTitle;
  QToolButton* m_slamHelp;
  QPushButton* m_slamChips[4];
  TapFrame* m_panoTile;
  QLabel* m_panoTitle;
  QLabel* m_panoSubtitle;
  QCheckBox* m_panoSwitch;
  QWidget* m_varuWarning;
  QLabel* m_varuWarningText;
  QWidget* m_georefRow;
  QCheckBox* m_georef;
  QLabel* m_georefTitle;
  QToolButton* m_georefHelp;

  // georeferencing panel
  QWidget* m_geoPanel;
  QLabel* m_precisionLabel;
  QWidget* m_precisionChoice;
  QPushButton* m_precisionPpk;
  QPushButton* m_precisionMeter;
  QLabel* m_precisionRealTime;
  QWidget* m_baseBlock;
  QLabel* m_baseStatus;
  QPushButton* m_customBase;
  QToolButton* m_clearBase;
  QLineEdit* m_baseLlh;
  TapFrame* m_crsTile;
  QLabel* m_crsIcon;
  QLabel* m_crsTitle;
  QLabel* m_crsSubtitle;
  QLabel* m_crsChevron;
  QToolButton* m_crsClear;

  // extract block
  QWidget* m_extractBlock;
  QPushButton* m_extract;
  QPushButton* m_photosUpdate;
  QPushButton* m_varuCloud;
  QLabel* m_varuSoon;
  std::optional<bool> m_admin;
  bool m_adminAsked = false;

  SplatPanel* m_splatPanel;
};

}  // namespace quarlis::app

#pragma once
// The export card's Gaussian-splat panel: the image source (the scanner's
// cameras or a 360 video), the COLMAP dataset options with the dataset name
// asked before the extraction, the 360-video list, and the cloud splat
// settings. It keeps only the video chosen for the cloud; everything else
// is read from and written to the model.
#include "app/tours/dido_import.h"

#include <QDialog>
#include <QFuture>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace quarlis::app {

class DidazEvidiTile;
class LocalTrainTile;

class AppModel;

// Asks the name of a COLMAP dataset; answers the trimmed text, or nothing.
class DatasetNameDialog : public QDialog {
  Q_OBJECT
 public:
  DatasetNameDialog(QWidget* parent, const QString& name);
  QLineEdit* field() const { return m_field; }
  QPushButton* extractButton() const { return m_extract; }
  QPushButton* cancelButton() const { return m_cancel; }
  std::optional<QString> answer() const { return m_answer; }

 private:
  QLineEdit* m_field;
  QPushButton* m_cancel;
  QPushButton* m_extract;
  std::optional<QString> m_answer;
};

class SplatPanel : public QWidget {
  Q_OBJECT
 public:
  SplatPanel(AppModel& model, QWidget* parent = nullptr);
  void refresh();

  // The dataset name proposed: the selected source's file name without its
  // last extension, "dataset" without a source.
  static QString defaultDatasetName(const AppModel& m);
  // The dataset name dialog, then the extraction (started, not awaited).
  void promptDatasetNameThenExtract();
  std::optional<QString> corvidaVideo() const { return m_corvidaVideo; }

  // Neighbours and pickers, replaceable by tests.
  std::function<std::vector<DidoVideo>(const QString&)> findVideos;
  std::function<bool(const QString&)> projectHasDido;
  std::function<std::optional<QString>(const QString&)> trajectoire;
  std::function<QFuture<std::optional<QString>>(QWidget*, const QString&)> compareSources;
  std::function<void(QWidget*, const QString& video, const QString& folder, const QString& format)> exportSplat;
  std::function<void(QWidget*, const QString& folder, const QString& format)> pickAndExportSplat;
  std::function<QFuture<void>()> runExtract;

 private:
  QWidget* buildCorvida();
  QWidget* buildInstaList();
  QWidget* buildDoduzSteps();
  void refreshCorvida(const std::vector<DidoVideo>& videos);
  void refreshInstaList(const std::vector<DidoVideo>& videos);
  void refreshDoduzSteps(bool hasDido);
  void setSource(const QString& source);
  void setEngine(const QString& engine);

  AppModel& m_model;
  std::optional<QString> m_corvidaVideo;

  QLabel* m_sourceHeading;
  QPushButton* m_srcDoduz;
  QPushButton* m_srcInsta;
  QLabel* m_forced;
  QWidget* m_formatBlock;
  QLabel* m_formatHeading;
  QPushButton* m_fmtPolycam;
  QPushButton* m_fmtLichtfeld;
  QPushButton* m_fmtCorvida;
  QLabel* m_formatLine;

  // cloud splat (Corvida)
  QWidget* m_corvida;
  QLabel* m_corvidaNone;
  QWidget* m_corvidaBody;
  QLabel* m_corvidaPick;
  QWidget* m_videoChips;
  QStringList m_videoChipsShown;
  QLabel* m_settingsTitle;
  QPushButton* m_optMasques;
  QPushButton* m_optCiel;
  QPushButton* m_optNettoyage;
  QPushButton* m_optRepere;
  QLabel* m_presetLabel;
  QPushButton* m_preset3dgs;
  QPushButton* m_preset360;
  QLabel* m_floatersLabel;
  QPushButton* m_floaters[3];
  DidazEvidiTile* m_videoTile;

  // 360-video list
  QWidget* m_instaList;
  QLabel* m_instaHint;
  QLabel* m_instaNone;
  QWidget* m_instaRows;
  QStringList m_instaRowsShown;
  QPushButton* m_chooseDido;

  // scanner-camera steps
  QWidget* m_doduzSteps;
  QLabel* m_step1;
  QLabel* m_colmapHint;
  QWidget* m_colmapSource;
  QLabel* m_colmapSourceLabel;
  QPushButton* m_compare;
  QPushButton* m_colmapDoduz;
  QPushButton* m_colmapInsta;
  QLabel* m_colmap360Hint;
  QLabel* m_pinholeTitle;
  QLabel* m_pinholeHint;
  QCheckBox* m_pinhole;
  QLabel* m_hqTitle;
  QLabel* m_hqHint;
  QCheckBox* m_hq;
  QLabel* m_colmapNote;
  QPushButton* m_extractDataset;
  QLabel* m_step1Sub;
  QLabel* m_step2;
  QLabel* m_step2Local;
  QLabel* m_step2Cloud;
  DidazEvidiTile* m_cloudTile;
  LocalTrainTile* m_trainTile;
};

}  // namespace quarlis::app

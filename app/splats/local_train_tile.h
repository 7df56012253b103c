#pragma once
// The home screen's "Train on this machine" tile under the splat options,
// its dataset picker and download question, and the training dialog that
// shows a local training's four stages.
#include <QDialog>
#include <QFrame>
#include <QFuture>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quarlis::app {

class LocalTrainRun;
struct TrainClock;

class LocalTrainTile : public QFrame {
  Q_OBJECT
 public:
  // Asks the catalogue once, when the platform is supported; shows nothing
  // until it answered yes.
  LocalTrainTile(std::optional<QString> lastDataset, std::optional<QString> folder, QWidget* parent = nullptr);
  // The datasets are looked for again at each redraw.
  void refresh(std::optional<QString> lastDataset, std::optional<QString> folder);
  bool offered() const { return m_available; }

  // <dir>/sparse/0/images.txt exists.
  static bool isColmap(const QString& dir);
  static QStringList findDatasets(const std::optional<QString>& lastDataset, const std::optional<QString>& folder);
  static QString datasetDate(const QString& dir);
  static QString datasetImageCount(const QString& dir);

  // The picker: the chosen folder, none when closed without a choice.
  std::function<QFuture<std::optional<QString>>(QWidget*, const QStringList&)> pickDataset;
  std::function<void(QWidget*, const QString&)> openDialog;

 signals:
  void availabilityKnown();

 private:
  void redraw();
  void start(const QStringList& datasets);
  void withDataset(const QString& dataset);

  std::optional<QString> m_lastDataset, m_folder;
  bool m_available = false;
  QString m_gpuName;
  QPushButton* m_button = nullptr;
  QLabel* m_line = nullptr;
};

// The dataset picker, a dialog of one option per dataset.
QFuture<std::optional<QString>> pickTrainingDataset(QWidget* parent, const QStringList& datasets);

class LocalTrainDialog : public QDialog {
  Q_OBJECT
 public:
  LocalTrainDialog(const QString& path, QWidget* parent, std::shared_ptr<TrainClock> clock = {});
  ~LocalTrainDialog() override;
  // Shows the dialog over `parent`, modal, and starts the run.
  static LocalTrainDialog* open(QWidget* parent, const QString& path);
  const std::shared_ptr<LocalTrainRun>& run() const { return m_run; }

 private:
  void redraw();
  std::shared_ptr<LocalTrainRun> m_run;
  QVBoxLayout* m_rows = nullptr;
  QLabel* m_ending = nullptr;
  QPushButton* m_button = nullptr;
};

}  // namespace quarlis::app

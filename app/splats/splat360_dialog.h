#pragma once
// The splat dataset dialog: one 360-camera video turned into flat, masked
// views for Gaussian-splat training (Gaussian/SPLAT_<video>), posed by
// COLMAP in the "lichtfeld" format. It copies a video that lies outside the
// project into the project first, and lets the user discard the operator
// masks so that the next run asks for them again.
#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QFont;
class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class QWidget;

namespace quarlis::app {

class BusySpinner;
class Splat360Run;

struct SplatDialogState {
  std::optional<QString> video;  // inside the project; the run needs it
  double photosPerMinute = 60.0;
  QString format;
  double motionCutoff = 0;  // seconds; 0: none
  bool running = false;
  bool done = false;
  std::optional<QString> outDir;
  QStringList log;  // newest first
  bool downloading = false;
  double downloadProgress = 0;
  QString downloadStatus;
};

class SplatDialog : public QDialog {
  Q_OBJECT
 public:
  SplatDialog(const QString& videoPath, const QString& projectDir, const QString& format = QStringLiteral("splat"),
              QWidget* parent = nullptr);
  ~SplatDialog() override;

  // Where the helper programs are found; tests stand in for a missing one.
  std::function<std::optional<QString>(const QString&)> locate;
  // Shows a folder with the desktop's opener.
  std::function<void(const QString&)> openFolder;

  const SplatDialogState& state() const { return m_s; }
  const QString& projectDir() const { return m_projectDir; }
  // <project>/360/operator_mask_lens0.png and ..._lens1.png; none without a project.
  std::optional<std::pair<QString, QString>> maskPaths() const;
  bool hasMasks() const;

  // "42 % · 85,3 Mo/s": the share copied and the speed in megabytes a second.
  static QString copyStatus(qint64 copied, qint64 size, qint64 elapsedMs);
  // "f0007_l1_y-45_p-18": the view of a lens frame's window, lens, yaw and pitch.
  static QString viewName(const QString& window, int lens, int yaw, int pitch);
  // Whether the frame of window `window` ends after the motion cut-off.
  static bool pastCutoff(const QString& window, double photosPerMinute, double cutoff);

  void reject() override;

 private:
  friend class Splat360Run;
  void build();
  QHBoxLayout* buildRateRow(QWidget* content, const QFont& bold);
  QHBoxLayout* buildButtons();
  void refresh();
  void add(const QString& line);
  void download();
  void copyChunk();
  void copyEnded(const std::optional<QString>& error);
  void resetMasks();
  void openOut();
  void run();

  QString m_videoPath, m_projectDir;
  SplatDialogState m_s;
  struct Copy;
  std::unique_ptr<Copy> m_copy;
  std::shared_ptr<Splat360Run> m_run;

  QWidget* m_polycam = nullptr;
  QWidget* m_lichtfeld = nullptr;
  QLabel* m_polycamIcon = nullptr;
  QLabel* m_lichtfeldIcon = nullptr;
  QSlider* m_slider = nullptr;
  QLabel* m_rate = nullptr;
  QPlainTextEdit* m_log = nullptr;
  QWidget* m_copyRow = nullptr;
  QLabel* m_copyLabel = nullptr;
  QProgressBar* m_copyBar = nullptr;
  QWidget* m_runRow = nullptr;
  BusySpinner* m_spinner = nullptr;
  QPushButton* m_open = nullptr;
  QPushButton* m_maskEdit = nullptr;
  QPushButton* m_close = nullptr;
  QPushButton* m_download = nullptr;
  QPushButton* m_generate = nullptr;
};

}  // namespace quarlis::app

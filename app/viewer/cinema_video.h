#pragma once
// The showcase video of the shown cloud: the engine renders an orbit into raw
// frames in a worker of its own, ffmpeg encodes them into an MP4 beside the
// cloud. The frames live in a private temporary folder that goes in every case.
#include "app/widgets/pinned_dialog.h"

#include <QDialog>
#include <QFuture>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace quarlis::app {

class ViewerScreen;

// The video menu's entry: style 0 grey (x-ray), 1 night blue.
void makeCinemaVideo(ViewerScreen* screen, int style);

struct CinemaVideo {
  // "<cloud without .ply/.xyz/.las/.e57>_video_<gris|bleu>.mp4", then with
  // 2, 3, … before ".mp4" while a file is there.
  static QString outputPath(const QString& cloudPath, int style);
  static QStringList ffmpegArguments(const QString& frames, const QString& out);
  // The last line holding more than blanks; "?" when none does.
  static QString lastNonBlankLine(const QStringList& lines);

  // The render's result code, or the reason the engine could not be reached.
  struct Render {
    int64_t code = -1;
    QString error;
  };
  // Renders in a new thread with its own engine binding.
  static QFuture<Render> render(int64_t handle, const QString& frames, int style);

  // What the flow asks of its surroundings; tests replace them.
  static std::function<double()> progress;                  // the engine's, 0 … 1
  static std::function<void(const QString& path)> reveal;   // "Show in folder"
  static std::function<QString()> tempRoot;                 // where the frames' folder goes
};

// Cannot be dismissed: it closes when the video is made or failed.
class CinemaProgressDialog : public PinnedDialog {
  Q_OBJECT
 public:
  explicit CinemaProgressDialog(QWidget* parent);
  void setRendered();
  // Reads the engine's progress again (every 400 ms by itself).
  void poll();
  QProgressBar* bar() const { return m_bar; }
  QLabel* label() const { return m_label; }
  bool rendered() const { return m_rendered; }

 private:
  QProgressBar* m_bar;
  QLabel* m_label;
  QTimer* m_timer;
  bool m_rendered = false;
};

class CinemaDoneDialog : public QDialog {
  Q_OBJECT
 public:
  CinemaDoneDialog(QWidget* parent, const QString& path);
  QLabel* pathLabel() const { return m_path; }
  QPushButton* closeButton() const { return m_close; }
  QPushButton* showButton() const { return m_show; }

 private:
  QLabel* m_path;
  QPushButton* m_close;
  QPushButton* m_show;
};

}  // namespace quarlis::app

#pragma once
// The generation run of the splat dataset dialog: sharp lens frames from
// clipsift, six flat views of each by ffmpeg with the operator masked, the
// view masks, and COLMAP's poses for the "lichtfeld" format. Child processes
// run one after the other on the event loop; the dialog shows the log.
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <functional>
#include <utility>
#include <vector>

namespace quarlis::app {

class SplatDialog;
class TempFolder;
struct ToolEnd;

// ffmpeg's v360 text of one flat view of a 193-degree fisheye lens.
QString splatViewFilter(int yaw, int pitch);

class Splat360Run : public std::enable_shared_from_this<Splat360Run> {
 public:
  // Starts a run for `dialog`; it keeps itself alive until it ends.
  static std::shared_ptr<Splat360Run> start(SplatDialog* dialog);
  ~Splat360Run();

 private:
  struct Frame {
    QString path, window;
    int lens = 0;
  };
  explicit Splat360Run(SplatDialog* dialog);

  void begin();
  void masks();
  void previews(double motionTime);
  void askMasks();
  void dataset();
  void extract();
  void extracted(const ToolEnd& end);
  void flattenMask(int lens);
  void nextFrame();
  void nextView();
  void viewDone(bool ok);
  void finishViews();
  void pose();
  void end(bool normal);
  void fail(const QString& error);
  void log(const QString& line);
  void ffmpeg(const QStringList& args, std::function<void(const ToolEnd&)> done);
  bool dialogShown() const;

  QPointer<SplatDialog> m_dialog;
  QString m_project, m_video, m_base, m_clipsift, m_ffmpeg, m_dataset;
  double m_rate = 60, m_window = 1, m_cutoff = 0;
  QString m_format;
  std::optional<std::pair<QString, QString>> m_masks;  // the operator masks in use
  bool m_flat[2] = {false, false};                      // a flattened mask exists for the lens
  std::unique_ptr<TempFolder> m_temp;
  std::vector<Frame> m_frames;
  size_t m_frame = 0;
  int m_view = 0;
  int m_images = 0, m_excluded = 0, m_lastPercent = -1;
};

}  // namespace quarlis::app

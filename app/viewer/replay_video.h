#pragma once
// The walk replay recorded as an MP4: the frame count, the output name, the
// frame composed from the offscreen render and the scanner photos, and the
// ffmpeg child fed raw RGBA frames on its standard input.
#include <QByteArray>
#include <QImage>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QProcess;
class QTemporaryFile;

namespace quarlis::app {

inline constexpr int replayVideoWidth = 1920;
inline constexpr int replayVideoHeight = 1080;
inline constexpr int replayVideoFps = 30;

// max(1, ceil(duration / speed × 30)); `maxFrames` (the automatic mode's
// limit) caps it. A speed that is not a positive finite number gives 1.
int64_t replayVideoFrameCount(double duration, double speed, std::optional<int64_t> maxFrames = std::nullopt);

// `<root>/<root name>_parcours.mp4`, else the first free `-2`, `-3`, ...
QString replayVideoPath(const QString& root);

// ffmpeg's arguments for raw 1920x1080 RGBA frames on standard input.
QStringList replayVideoArgs(const QString& output);

// "mm:ss" of the rounded seconds.
QString replayMmss(double seconds);

// One inset: the photo as decoded and whether the scanner's image is
// landscape (its recorded height below its width).
struct ReplayInset {
  QImage image;
  bool landscape = false;
};

// A scanner photo decoded at 480 px on its longer side (by its recorded
// width and height); a null image when the bytes do not decode.
QImage decodeReplayInset(const QByteArray& bytes, int width, int height);

// The inset rectangle at `x`: 300 wide, as tall as the portrait aspect asks.
QRectF replayInsetRect(double x, const ReplayInset& inset);

// The insets drawn once on a transparent layer, redrawn only when the photos
// change: scaling and clipping them is most of a frame's composing. The
// layer is premultiplied in the frame's channel order. A recording's frames
// are also composed in buffers kept here, reused once no one else holds
// them: a fresh 8 MB frame costs its page faults every time.
class ReplayInsetLayer {
 public:
  const QImage& layer(const std::vector<ReplayInset>& insets, QImage::Format frame = QImage::Format_RGB32);

 private:
  friend QImage composeReplayFrame(const QImage&, const std::vector<ReplayInset>&, ReplayInsetLayer*);
  QImage& frameBuffer(QImage::Format format);
  std::vector<std::pair<qint64, bool>> m_key;
  QImage m_layer;
  // Per row of the layer, the pixels [first, last) that are not transparent.
  std::vector<std::pair<int, int>> m_covered;
  std::vector<QImage> m_frames;
};

// The render scaled into the whole frame, the insets over its top-left
// corner (landscape photos turned a quarter counter-clockwise). A recording
// passes the same `cache` for every frame.
QImage composeReplayFrame(const QImage& rendered, const std::vector<ReplayInset>& insets,
                          ReplayInsetLayer* cache = nullptr);

// Totals in microseconds of the four stages.
struct ReplayVideoTiming {
  std::array<int64_t, 4> us{};  // rendu, compose, relecture, ffmpeg
  // "rendu 12, compose 3, relecture 1, ffmpeg 5": milliseconds per frame.
  QString perFrame(int64_t frames) const;
};

// ffmpeg encoding one video; its standard error is collected meanwhile.
// Frames are written by a thread of their own, at most two ahead, so that
// composing the next frame overlaps reading the last one back and ffmpeg's
// encoding.
class ReplayVideoEncoder {
 public:
  ReplayVideoEncoder();
  ~ReplayVideoEncoder();
  ReplayVideoEncoder(const ReplayVideoEncoder&) = delete;
  ReplayVideoEncoder& operator=(const ReplayVideoEncoder&) = delete;

  // The failure's text, or none once ffmpeg runs.
  std::optional<QString> start(const QString& ffmpeg, const QString& output);
  // Hands over a 1920×1080 frame, waiting while two frames are still being
  // written; a failure's text (the size, or ffmpeg no longer reading). The
  // writing thread reads its pixels back as RGBA.
  std::optional<QString> write(const QImage& frame);
  // Microseconds the writing thread has spent reading frames back so far.
  int64_t readBackUs() const;
  // Closes the input and waits for ffmpeg: "ffmpeg <status> : <stderr>" when
  // it failed, "ffmpeg arrêté" when it ended before reading every frame.
  std::optional<QString> finish();
  // Stops ffmpeg at once (a failure of the kill is ignored).
  void kill();
  bool running() const;
  // Waits up to `ms` for ffmpeg to end on its own; true once it has. A write
  // fails soon after ffmpeg closes its input, before its exit is seen.
  bool waitEnded(int ms);

 private:
  struct Feed;
  void stopFeed(bool drop);
  std::unique_ptr<QProcess> m_process;
  std::unique_ptr<Feed> m_feed;
  std::unique_ptr<QTemporaryFile> m_err;  // ffmpeg's standard error
  bool m_feedFailed = false;
  int64_t m_readBackUs = 0;
  QImage m_inPipe;  // the last frame's pages, which ffmpeg may not have read yet
};

}  // namespace quarlis::app

/*
 * Estimates when the picture of a video starts and stops changing by comparing twelve small frames
 * spread over its length. A search object asks ffmpeg for the duration, grabs the frames one at a
 * time into a temporary folder, reads their red values and hands them to the pure function that
 * picks the times. Each step starts the next from its callback, and every path ends in the same
 * answer step, with default values on failure.
 */
#include "app/splats/splat360_motion.h"

#include "app/common/temp_folder.h"
#include "app/common/tool_child.h"

#include <QImage>
#include <QPointer>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace quarlis::app {

std::optional<int> probedDuration(const QString& ffmpegInfo)
{
  // "Duration: 00:02:10.50" gives 0 + 2 × 60 + 10 = 130. A duration without digits, such as "N/A",
  // does not match and gives none.
  static const QRegularExpression duration(QStringLiteral(R"(Duration: (\d+):(\d+):(\d+)\.(\d+))"));
  const auto m = duration.match(ffmpegInfo);
  if (!m.hasMatch())
    return std::nullopt;
  return m.captured(1).toInt() * 3600 + m.captured(2).toInt() * 60 + m.captured(3).toInt();
}

std::vector<double> motionSampleTimes(int durationSeconds)
{
  std::vector<double> times;
  // For 130 s the times are 10, 20 and so on to 120, so neither the first nor the last instant is
  // sampled.
  for (int k = 0; k < 12; ++k)
    times.push_back((k + 1) * double(durationSeconds) / 13.0);
  return times;
}

MotionTime motionFromFrames(const std::vector<std::vector<uint8_t>>& reds, const std::vector<double>& times)
{
  if (reds.size() < 12 || times.size() < 12)
    return {};
  // Entry j is the mean absolute change between frames j and j + 1, so twelve frames give eleven
  // entries. Red values missing from the earlier frame count as 0.
  std::vector<double> diff(11, 0.0);
  for (int j = 0; j < 11; ++j) {
    const auto& a = reds[size_t(j)];
    const auto& b = reds[size_t(j) + 1];
    if (b.empty())
      return {};
    double sum = 0;
    for (size_t i = 0; i < b.size(); ++i)
      sum += std::abs(int(b[i]) - int(i < a.size() ? a[i] : 0));
    diff[size_t(j)] = sum / double(b.size());
  }
  double top = 0;
  for (double d : diff)
    top = std::max(top, d);
  // Identical frames leave no peak to measure against, so the default start stands and there is no
  // cut-off.
  if (!(top > 0))
    return {};
  MotionTime out;
  // Searches backwards for the last change above 35 % of the peak. With samples every 10 s and j =
  // 7 that is times[8] = 90, so the cut-off is 95. In videos under 65 s it can fall after the end.
  for (int j = 10; j >= 0; --j)
    if (diff[size_t(j)] > 0.35 * top) {
      out.cutoff = times[size_t(j) + 1] + 5.0;
      break;
    }
  // Two strong changes in a row are required, so that a single jolt is not taken for the start.
  for (int j = 0; j <= 9; ++j)
    if (diff[size_t(j)] > 0.5 * top && diff[size_t(j) + 1] > 0.5 * top) {
      out.start = times[size_t(j) + 1];
      return out;
    }
  // Without such a pair the strongest change decides. The exact comparison is sound because top is
  // a copy of one of these entries.
  for (int j = 0; j < 11; ++j)
    if (diff[size_t(j)] == top) {
      out.start = times[size_t(j) + 1];
      break;
    }
  return out;
}

namespace {

// One search: the probe, then the twelve grabs one after the other.
struct MotionSearch : std::enable_shared_from_this<MotionSearch> {
  QString ffmpeg, video;
  QPointer<QObject> context;
  std::function<void(const MotionTime&)> done;
  std::vector<double> times;
  std::unique_ptr<TempFolder> work;
  std::vector<std::vector<uint8_t>> reds;

  // The frames are already in memory by now, so the folder can go before the callback runs.
  void answer(const MotionTime& m)
  {
    work.reset();
    if (context && done)
      done(m);
  }

  void probe()
  {
    // The callback's copy of this pointer keeps the search alive once findMotionTime has returned.
    auto self = shared_from_this();
    runToolStreams(ffmpeg, {QStringLiteral("-hide_banner"), QStringLiteral("-i"), video}, QString(),
                   QProcessEnvironment::systemEnvironment(), {},
                   [self](const ToolEnd& end) { self->probed(end); });
  }

  void probed(const ToolEnd& end)
  {
    // The exit status is not checked: ffmpeg reports an error when given no output file, even
    // though it has printed the duration.
    const auto d = end.started ? probedDuration(end.lines.join('\n')) : std::nullopt;
    if (!d)
      return answer({});
    // Short videos skip the grabs: 19 s gives a start of 9.5 s and no cut-off.
    if (*d < 20)
      return answer({*d / 2.0, std::nullopt});
    times = motionSampleTimes(*d);
    work = std::make_unique<TempFolder>(QStringLiteral("dido_motion"));
    if (!work->ok())
      return answer({});
    grab(0);
  }

  QString framePath(int k) const { return work->path() + QStringLiteral("/t%1.png").arg(k); }

  void grab(int k)
  {
    if (k == 12)
      return decode();
    auto self = shared_from_this();
    runToolStreams(ffmpeg,
                   {QStringLiteral("-y"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-ss"),
                    QString::number(times[size_t(k)], 'f', 1), QStringLiteral("-i"), video, QStringLiteral("-map"),
                    QStringLiteral("0:v:0"), QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-vf"),
                    QStringLiteral("scale=48:48"), framePath(k)},
                   QString(), QProcessEnvironment::systemEnvironment(), {}, [self, k](const ToolEnd& end) {
                     if (!end.started || end.status != 0)
                       return self->answer({});
                     self->grab(k + 1);
                   });
  }

  void decode()
  {
    for (int k = 0; k < 12; ++k) {
      const QImage image = QImage(framePath(k)).convertToFormat(QImage::Format_RGBA8888);
      if (image.isNull())
        return answer({});
      std::vector<uint8_t> red;
      red.reserve(size_t(image.width()) * size_t(image.height()));
      for (int y = 0; y < image.height(); ++y) {
        const uchar* row = image.constScanLine(y);
        // This format stores bytes in the order red, green, blue, alpha on every machine, so each
        // fourth byte is a red value.
        for (int x = 0; x < image.width(); ++x)
          red.push_back(row[4 * x]);
      }
      reds.push_back(std::move(red));
    }
    answer(motionFromFrames(reds, times));
  }
};

}  // namespace

void findMotionTime(const QString& ffmpeg, const QString& video, QObject* context,
                    std::function<void(const MotionTime&)> done)
{
  auto search = std::make_shared<MotionSearch>();
  search->ffmpeg = ffmpeg;
  search->video = video;
  search->context = context;
  search->done = std::move(done);
  search->probe();
}

}  // namespace quarlis::app

// The camera motion time: the duration probe, the frame differences, and
// ffmpeg on videos of a still and a turning rig.
#include "app/splats/splat360_motion.h"

#include "testing/peers.h"
#include "testing/qt/widget_test.h"
#include "testing/splat360/splat360_scene.h"

#include <QDir>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

namespace scene = quarlis::testing::splat360;
using quarlis::testing::waitFor;

TEST(MotionTime, DurationAndSampleTimes)
{
  EXPECT_EQ(probedDuration(QStringLiteral("  Duration: 00:01:05.83, start: 0.000000, bitrate: 15 kb/s")), 65);
  EXPECT_EQ(probedDuration(QStringLiteral("Duration: 01:00:00.00\nDuration: 00:00:09.00")), 3600);
  EXPECT_FALSE(probedDuration(QStringLiteral("Invalid data found when processing input")));
  EXPECT_FALSE(probedDuration(QStringLiteral("Duration: N/A, bitrate: N/A")));
  const auto times = motionSampleTimes(65);
  ASSERT_EQ(times.size(), 12u);
  for (int k = 0; k < 12; ++k)
    EXPECT_DOUBLE_EQ(times[size_t(k)], 5.0 * (k + 1));
}

// Twelve one-pixel frames whose red values step as `reds` says.
std::vector<std::vector<uint8_t>> frames(const std::vector<int>& reds)
{
  std::vector<std::vector<uint8_t>> out;
  for (int r : reds)
    out.push_back({uint8_t(r), uint8_t(r)});
  return out;
}

TEST(MotionTime, FromFrameDifferences)
{
  const auto t = motionSampleTimes(65);  // 5, 10, ..., 60
  struct Case {
    const char* name;
    std::vector<int> reds;
    double start;
    std::optional<double> cutoff;
  };
  for (const Case& c : std::vector<Case>{
           {"never moves", {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, 3.0, std::nullopt},
           // Only frames 4 and 5 differ: the later one, and its time plus 5 s.
           {"one pair", {9, 9, 9, 9, 9, 90, 90, 90, 90, 90, 90, 90}, 30.0, 35.0},
           // Moving from frame 2 to 6, then still: starts at the first of two big
           // steps, cut 5 s after the last.
           {"still tail", {0, 0, 0, 40, 80, 120, 160, 160, 160, 160, 160, 160}, 20.0, 40.0},
           // A small late twitch under 35 % of the largest step leaves the cut-off.
           {"late twitch", {0, 0, 0, 40, 80, 120, 160, 160, 160, 170, 160, 160}, 20.0, 40.0},
           // Big steps never twice in a row: the first largest.
           {"alternating", {0, 0, 50, 50, 100, 100, 100, 100, 100, 100, 100, 100}, 15.0, 30.0},
       }) {
    SCOPED_TRACE(c.name);
    const MotionTime m = motionFromFrames(frames(c.reds), t);
    EXPECT_DOUBLE_EQ(m.start, c.start);
    EXPECT_EQ(m.cutoff, c.cutoff);
  }
}

// ffmpeg's answers, waited for on the event loop.
MotionTime search(const QString& video)
{
  QObject context;
  std::optional<MotionTime> got;
  findMotionTime(QStringLiteral("/usr/bin/ffmpeg"), video, &context, [&](const MotionTime& m) { got = m; });
  EXPECT_TRUE(waitFor([&] { return got.has_value(); }, 120000));
  return got.value_or(MotionTime{-1, std::nullopt});
}

TEST(MotionTime, WithFfmpeg)
{
  quarlis::testing::TempDir dir;
  // Its own temporary folder, to see that the search leaves nothing there.
  const std::string tmp = dir.file("tmp");
  QDir().mkpath(QString::fromStdString(tmp));
  qputenv("TMPDIR", QByteArray::fromStdString(tmp));
  struct Case {
    const char* name;
    scene::SceneVideo video;
    double start;
    std::optional<double> cutoff;
  };
  // Samples every 2 s of the 26 s fixture: the turn from 9 to 13 s changes
  // the frames at 10 and 12 s and the one at 14 s, still afterwards; so the
  // start is 10 s and the cut-off 14 + 5 s.
  for (const Case& c : std::vector<Case>{
           {"15 s", {.width = 256, .fps = 2, .seconds = 15, .turnDegrees = 0}, 7.5, std::nullopt},
           {"still", {.width = 256, .fps = 2, .seconds = 24, .turnDegrees = 0}, 3.0, std::nullopt},
           {"turning", {.width = 512}, 10.0, 19.0},
       }) {
    SCOPED_TRACE(c.name);
    const std::string video = dir.file(std::string(c.name) + ".dido");
    ASSERT_EQ(scene::writeSceneVideo(video, c.video), "");
    const MotionTime m = search(QString::fromStdString(video));
    EXPECT_DOUBLE_EQ(m.start, c.start);
    EXPECT_EQ(m.cutoff, c.cutoff);
  }
  quarlis::testing::writeFile(dir.file("notes.dido"), "not a video");
  const MotionTime none = search(QString::fromStdString(dir.file("notes.dido")));
  EXPECT_DOUBLE_EQ(none.start, 3.0);
  EXPECT_FALSE(none.cutoff);
  EXPECT_TRUE(QDir(QString::fromStdString(tmp)).isEmpty());
  qunsetenv("TMPDIR");
}

}  // namespace
}  // namespace quarlis::app

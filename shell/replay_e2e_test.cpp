// The automated walk replay in the real program, in a real X server: the
// program opens an extracted corridor walk from its start-up switch, shows the
// replay panel six seconds after the viewer's first frame and moves along the
// walk at the speed asked.
#include "app/viewer/path_replay_scan.h"

#include "testing/build_paths.h"
#include "testing/qt/widget_test.h"
#include "testing/video_check.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(ReplayEndToEnd, StartUpSwitchesReplayTheWalk)
{
  QTemporaryDir dir;
  QString error;
  const QString ply = quarlis::app::copyReplayScan(dir.path(), &error);
  ASSERT_FALSE(ply.isEmpty()) << error.toStdString();
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("QUARLIS_TEST_HARNESS"));  // the program itself, with its start-up
  env.insert(QStringLiteral("QUARLIS_LANG"), QStringLiteral("en"));
  env.insert(QStringLiteral("QUARLIS_AUTOVIEW"), ply);
  env.insert(QStringLiteral("QUARLIS_AUTOTOOL"), QStringLiteral("replay"));
  env.insert(QStringLiteral("QUARLIS_REPLAY_SPEED"), QStringLiteral("3"));
  child.setProcessEnvironment(env);
  child.start(QString::fromStdString(quarlis::testing::binaryPath("shell/quarlis")), {});
  ASSERT_TRUE(child.waitForStarted());

  QString err;
  QElapsedTimer clock;
  qint64 viewAt = -1, startAt = -1;
  const QRegularExpression tick(QStringLiteral("\\[replay\\] horloge=([0-9.]+) t=([0-9.]+)"));
  std::vector<std::pair<double, double>> ticks;  // the replay's clock and time
  const bool seen = quarlis::testing::waitFor(
      [&] {
        err += QString::fromUtf8(child.readAllStandardError());
        if (viewAt < 0 && err.contains(QStringLiteral("[auto] view corridor.ply"))) {
          viewAt = clock.isValid() ? clock.elapsed() : 0;
          clock.start();
        }
        if (startAt < 0 && err.contains(QStringLiteral("[replay] debut")))
          startAt = clock.elapsed();
        ticks.clear();
        for (auto m = tick.globalMatch(err); m.hasNext();) {
          const auto found = m.next();
          ticks.emplace_back(found.captured(1).toDouble(), found.captured(2).toDouble());
        }
        return !ticks.empty() && ticks.back().first - ticks.front().first >= 3;
      },
      90000);
  child.kill();
  child.waitForFinished(5000);
  ASSERT_TRUE(seen) << err.toStdString();
  // Six seconds after the viewer's first frame, which comes after the
  // request to view.
  EXPECT_GE(startAt, 6000) << err.toStdString();
  EXPECT_LT(startAt, 20000) << err.toStdString();
  const auto start = QRegularExpression(QStringLiteral("\\[replay\\] debut duree=([0-9.]+) vitesse=3 panneau=1")).match(err);
  ASSERT_TRUE(start.hasMatch()) << err.toStdString();
  EXPECT_GT(start.captured(1).toDouble(), 18);
  // Three seconds of the walk per second of the replay's own clock.
  const double rate = (ticks.back().second - ticks.front().second) / (ticks.back().first - ticks.front().first);
  EXPECT_NEAR(rate, 3, 0.3) << err.toStdString();
}

// The unattended recording: the program writes 30 frames of the walk to the
// project folder's video and ends with status 0 and the file's path; forced
// to the processor it has no offscreen frame and ends with status 1.
TEST(ReplayEndToEnd, StartUpSwitchRecordsTheVideo)
{
  QTemporaryDir dir;
  QString error;
  const QString ply = quarlis::app::copyReplayScan(dir.path(), &error);
  ASSERT_FALSE(ply.isEmpty()) << error.toStdString();
  for (const bool cpu : {false, true}) {
    SCOPED_TRACE(cpu ? "QUARLIS_VIEW_CPU=1" : "GPU");
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QUARLIS_TEST_HARNESS"));
    env.insert(QStringLiteral("QUARLIS_LANG"), QStringLiteral("en"));
    env.insert(QStringLiteral("QUARLIS_AUTOVIEW"), ply);
    env.insert(QStringLiteral("QUARLIS_GPU"), QStringLiteral("1"));
    if (cpu)
      env.insert(QStringLiteral("QUARLIS_VIEW_CPU"), QStringLiteral("1"));
    env.insert(QStringLiteral("QUARLIS_AUTOTOOL"), QStringLiteral("replayvideo"));
    env.insert(QStringLiteral("QUARLIS_REPLAY_SPEED"), QStringLiteral("8"));
    env.insert(QStringLiteral("QUARLIS_REPLAY_MAXFRAMES"), QStringLiteral("30"));
    child.setProcessEnvironment(env);
    child.start(QString::fromStdString(quarlis::testing::binaryPath("shell/quarlis")), {});
    ASSERT_TRUE(child.waitForStarted());
    const bool ended = child.waitForFinished(240000);
    const QString err = QString::fromUtf8(child.readAllStandardError());
    if (!ended)
      child.kill();
    ASSERT_TRUE(ended) << err.toStdString();
    EXPECT_EQ(child.exitCode(), cpu ? 1 : 0) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("[replayvideo] 30 trames, ms/trame : rendu "))) << err.toStdString();
    if (cpu) {
      EXPECT_TRUE(err.contains(QStringLiteral("[replayvideo] ERREUR GPU Metal indisponible"))) << err.toStdString();
      continue;
    }
    const auto ok = QRegularExpression(QStringLiteral("\\[replayvideo\\] OK (.+_parcours\\.mp4)")).match(err);
    ASSERT_TRUE(ok.hasMatch()) << err.toStdString();
    quarlis::testing::expectVideo(ok.captured(1).toStdString(), {"h264", "yuv420p", 1920, 1080, "30/1", 30});
  }
}

}  // namespace

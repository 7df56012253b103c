// The automated walk replay in the real program, in a real X server: the
// program opens an extracted corridor walk from its start-up switch, shows the
// replay panel six seconds after the viewer's first frame and moves along the
// walk at the speed asked.
#include "app/viewer/path_replay_scan.h"
#include "app/viewer/replay_photos.h"
#include "app/viewer/replay_photos_scan.h"

#include "testing/build_paths.h"
#include "testing/qt/widget_test.h"
#include "testing/video_check.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTransform>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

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
  const QRegularExpression tick(QStringLiteral("\\[replay\\] horloge=([0-9.]+) t=([0-9.]+) bloque=([0-9.]+)"));
  // The replay's clock less the stalls it does not make up for, and its time.
  std::vector<std::pair<double, double>> ticks;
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
          ticks.emplace_back(found.captured(1).toDouble() - found.captured(3).toDouble(),
                             found.captured(2).toDouble());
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
  // Three seconds of the walk per second of the replay's own clock (a frame
  // later than 0.1 s moves it by 0.1 s only: on a loaded machine the walk
  // falls behind the clock by design).
  const double rate = (ticks.back().second - ticks.front().second) / (ticks.back().first - ticks.front().first);
  EXPECT_NEAR(rate, 3, 0.3) << err.toStdString();
}

// A project of the short scansim walk with three cameras: its image bag in
// the root, a cloud of points around the walk and the walk's trajectory in
// "Point clouds". Returns the cloud's path; the trajectory's first time in `t0`.
QString photoProject(const QString& root, double* t0, QString* error)
{
  const quarlis::scansim::ScanSimResult scan = quarlis::app::copyPhotoScan(root.toStdString());
  if (!scan.ok) {
    *error = QString::fromStdString(scan.error);
    return {};
  }
  QFile csv(root + "/truth/frames.csv");
  if (!csv.open(QIODevice::ReadOnly)) {
    *error = "no truth/frames.csv";
    return {};
  }
  QByteArray traj = "# t x y z qx qy qz qw\n";
  std::vector<std::array<float, 3>> centres;
  for (const QString& l : QString::fromUtf8(csv.readAll()).split('\n', Qt::SkipEmptyParts)) {
    const QStringList f = l.split(' ');
    if (l.startsWith('#') || f.size() < 11 || f[0] != QLatin1String("front"))
      continue;
    if (centres.empty())
      *t0 = f[3].toDouble();
    traj += QStringList(f.mid(3, 8)).join(' ').toUtf8() + '\n';
    centres.push_back({f[4].toFloat(), f[5].toFloat(), f[6].toFloat()});
  }
  QDir().mkpath(root + "/Point clouds");
  QFile t(root + "/Point clouds/walk.trajectory.txt");
  if (centres.empty() || !t.open(QIODevice::WriteOnly) || t.write(traj) != traj.size()) {
    *error = "no trajectory";
    return {};
  }
  // Rings of grey points around each pose: something to render.
  QByteArray body;
  int64_t n = 0;
  for (const auto& c : centres)
    for (int i = 0; i < 720; ++i) {
      const double a = i * 0.5 * std::numbers::pi / 180;
      const float p[3] = {float(c[0] + 2.5 * std::cos(a)), float(c[1] + 2.5 * std::sin(a)), float(c[2] + (i % 9) * 0.2 - 0.8)};
      body.append(reinterpret_cast<const char*>(p), sizeof p);
      body.append(3, char(150));
      ++n;
    }
  const QByteArray header = "ply\nformat binary_little_endian 1.0\nelement vertex " + QByteArray::number(qlonglong(n)) +
                            "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\n"
                            "property uchar green\nproperty uchar blue\nend_header\n";
  QFile ply(root + "/Point clouds/walk.ply");
  if (!ply.open(QIODevice::WriteOnly) || ply.write(header + body) != header.size() + body.size()) {
    *error = "cannot write the cloud";
    return {};
  }
  return ply.fileName();
}

// The unattended recording of the walk with its three cameras: the program
// writes 30 frames to the project folder's video, with "moov" before "mdat",
// each camera's photo in force at the walk's start in its inset of frame 0,
// and ends with status 0 and the file's path, whether the view draws on the
// GPU or is forced to the processor (the video's frames then come from the
// CPU painter, or from the GPU road offscreen).
TEST(ReplayEndToEnd, StartUpSwitchRecordsTheVideo)
{
  QTemporaryDir dir;
  QString error;
  double t0 = 0;
  const QString ply = photoProject(dir.path(), &t0, &error);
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
    // The walk lasts 4 s: at ×4 it gives the 30 frames the limit allows.
    env.insert(QStringLiteral("QUARLIS_REPLAY_SPEED"), QStringLiteral("4"));
    env.insert(QStringLiteral("QUARLIS_REPLAY_MAXFRAMES"), QStringLiteral("30"));
    child.setProcessEnvironment(env);
    child.start(QString::fromStdString(quarlis::testing::binaryPath("shell/quarlis")), {});
    ASSERT_TRUE(child.waitForStarted());
    const bool ended = child.waitForFinished(240000);
    const QString err = QString::fromUtf8(child.readAllStandardError());
    if (!ended)
      child.kill();
    ASSERT_TRUE(ended) << err.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("[replayvideo] 30 trames, ms/trame : rendu "))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("GPU Metal indisponible"))) << err.toStdString();
    // The second recording of the project takes the next free name.
    const auto ok = QRegularExpression(cpu ? QStringLiteral("\\[replayvideo\\] OK (.+_parcours-2\\.mp4)")
                                           : QStringLiteral("\\[replayvideo\\] OK (.+_parcours\\.mp4)"))
                        .match(err);
    ASSERT_TRUE(ok.hasMatch()) << err.toStdString();
    const QString video = ok.captured(1);
    EXPECT_EQ(QFileInfo(video).absolutePath(), QFileInfo(dir.path()).absoluteFilePath());
    quarlis::testing::expectVideo(video.toStdString(), {"h264", "yuv420p", 1920, 1080, "30/1", 30});
    QFile file(video);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const std::vector<std::string> boxes = quarlis::testing::mp4TopBoxes(file.readAll().toStdString());
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov"), mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_TRUE(moov != boxes.end() && mdat != boxes.end());
    EXPECT_LT(moov, mdat);

    const auto frames = quarlis::testing::decodeVideoBgra(video.toStdString(), 1920, 1080, 30);
    ASSERT_EQ(frames.size(), 1u);
    QImage first(frames[0].data(), 1920, 1080, QImage::Format_RGB32);
    // The photos the program had in force, read apart from it.
    const auto photos = quarlis::app::ReplayPhotos::charger(ply, quarlis::app::ReplayPhotoEngine::talvex());
    ASSERT_TRUE(photos);
    const QStringList cameras = photos->cameras();
    ASSERT_EQ(cameras.size(), 3);
    int x = 24;
    for (const QString& cam : cameras) {
      SCOPED_TRACE(cam.toStdString());
      const auto shown = photos->photoA(cam, true, t0);
      ASSERT_TRUE(shown);
      QImage photo = QImage::fromData(shown->second);
      ASSERT_FALSE(photo.isNull());
      // A landscape photo turned a quarter counter-clockwise: both fill 300 × 400.
      if (photo.width() > photo.height())
        photo = photo.transformed(QTransform().rotate(-90));
      photo = photo.scaled(300, 400, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
      double sum = 0;
      int64_t n = 0;
      // The interior, away from the outline and the rounded corners.
      for (int y = 8; y < 400 - 8; ++y)
        for (int i = 8; i < 300 - 8; ++i) {
          const QColor got = first.pixelColor(x + i, 24 + y), want = photo.pixelColor(i, y);
          for (const int d : {got.red() - want.red(), got.green() - want.green(), got.blue() - want.blue()}) {
            sum += double(d) * d;
            ++n;
          }
        }
      const double mse = sum / double(n);
      EXPECT_GE(mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse), 25.0);
      x += 312;
    }
  }
}

}  // namespace

// The replay's photos on the viewer screen, offscreen: the quarter-second
// update rule, the upright thumbnails and their panel, the photo texture's
// builds (only the latest counts, the last eight kept), and on a scansim
// scan with cameras through the real engine: the panel's screenshot and a
// replay frame whose points take the photo's colour.
#include "app/core/loc.h"
#include "app/viewer/viewer_screen.h"

#include "app/viewer/replay_photo_panel.h"
#include "app/viewer/replay_photos_scan.h"
#include "app/widgets/messages.h"
#include "testing/build_paths.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"
#include "testing/scansim/cameras.h"
#include "testing/video_check.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QTemporaryDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QtConcurrent/QtConcurrent>

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <numbers>

namespace quarlis::app {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

QByteArray jpegOf(QColor colour, int w, int h)
{
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 95);
  return bytes;
}

void writeText(const QString& path, const QByteArray& text)
{
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text);
}

std::shared_ptr<const CloudData> cloudOf(const std::vector<std::array<float, 3>>& points)
{
  auto d = std::make_shared<CloudData>();
  d->count = int64_t(points.size());
  for (const auto& p : points) {
    d->positions.insert(d->positions.end(), p.begin(), p.end());
    d->colors.insert(d->colors.end(), {128, 128, 128});
  }
  for (int a = 0; a < 3; ++a) {
    d->min[a] = 1e30;
    d->max[a] = -1e30;
    for (const auto& p : points) {
      d->min[a] = std::min<double>(d->min[a], p[size_t(a)]);
      d->max[a] = std::max<double>(d->max[a], p[size_t(a)]);
    }
  }
  return d;
}

// A camera of the scanner's model, and a mounting that shows the world's up
// at `degrees` clockwise from the image's up when the LiDAR stands level
// (optical axis along +x).
QByteArray cameraJson(const QString& name, int w = 120, int h = 160)
{
  const QString info = QStringLiteral(R"("%1": {"camera_model": "fisheyeKB", "K": [60,0,60,0,60,80,0,0,1],
      "coeff": [0,0,0,0], "image_width": %2, "image_height": %3})")
                           .arg(name)
                           .arg(w)
                           .arg(h);
  return info.toUtf8();
}

QByteArray mountJson(const QString& name, double degrees)
{
  const double a = degrees * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
  return QStringLiteral(R"("%1": {"transform_matrix": [[0,%2,%3,0],[0,%4,%5,0],[1,0,0,0],[0,0,0,1]]})")
      .arg(name)
      .arg(-c, 0, 'g', 17)
      .arg(s, 0, 'g', 17)
      .arg(-s, 0, 'g', 17)
      .arg(-c, 0, 'g', 17)
      .toUtf8();
}

// A project with a walk along +x (level, 30 s), hand-made photos and their
// calibration; the extraction hands out each entry's own picture.
struct Project {
  QTemporaryDir dir;
  QString root = dir.path();
  QString cloud = root + "/Point clouds/walk.ply";
  std::map<int64_t, QByteArray> pictures;  // by chunk position
  int extractions = 0;
  std::vector<ReplayPhotoEntry> entries;

  Project()
  {
    QByteArray traj = "# t x y z qx qy qz qw\n";
    for (int i = 0; i <= 30; ++i)
      traj += QByteArray::number(100 + i) + ' ' + QByteArray::number(i) + " 0 1.5 0 0 0 1\n";
    writeText(root + "/Point clouds/walk.trajectory.txt", traj);
  }
  void calibrate(const std::vector<std::pair<QString, double>>& cams)
  {
    QByteArray info, mounts;
    for (const auto& [name, up] : cams) {
      info += (info.isEmpty() ? "" : ",") + cameraJson(name);
      mounts += (mounts.isEmpty() ? "" : ",") + mountJson(name, up);
    }
    writeText(root + "/calibration/calib.json", "{\"camera_info\": {" + info + "}, \"out_put\": {" + mounts + "}}");
  }
  // A photo of `cam` at walk time `t` of `w` x `h` in `colour`.
  void photo(const QString& cam, double t, QColor colour, int w = 160, int h = 120)
  {
    ReplayPhotoEntry e;
    e.time = 100 + t;
    e.cam = cam;
    e.width = w;
    e.height = h;
    e.chunkStart = int64_t(entries.size()) + 1;
    pictures[e.chunkStart] = jpegOf(colour, w, h);
    entries.push_back(e);
  }
  ViewerHooks hooks()
  {
    ViewerHooks h;
    h.loadReplayPhotos = [this](const QString&) {
      ReplayPhotoEngine engine;
      engine.extract = [this](const ReplayPhotoEntry& e, const QString& out) {
        ++extractions;
        QFile f(out);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
          return 0;
        return int(f.write(pictures.at(e.chunkStart)));
      };
      return std::make_shared<ReplayPhotos>(entries, engine);
    };
    return h;
  }
};

std::unique_ptr<ViewerScreen> startedScreen(Project& p, std::shared_ptr<const CloudData> data = nullptr)
{
  if (!data)
    data = cloudOf({{0, 2, 0}, {30, -2, 3}, {15, 2, 1}});
  auto s = std::make_unique<ViewerScreen>(data, "walk.ply", 0, p.cloud, ViewerEngine{}, p.hooks());
  s->resize(1400, 860);
  s->show();
  waitFor([&] { return s->prefsLoaded(); });
  s->startReplay();
  if (!waitFor([&] { return s->replayActive() && s->replayPhotos(); }))
    return nullptr;
  // The test drives the replay's time itself.
  s->replayTicker()->stop();
  return s;
}

TEST(ViewerReplayPhotos, QuarterSecondUpdatesAndUprightThumbnails)
{
  Project p;
  p.calibrate({{"front", 60}, {"left", 0}});
  for (int k = 0; k < 600; ++k) p.photo("front", k * 0.05, QColor(k % 200, 40, 40));
  p.photo("left", 0, Qt::green, 120, 160);
  p.photo("back", 0, Qt::blue);
  p.photo("right", 25, Qt::white);  // not yet taken in this test
  auto screen = startedScreen(p);
  ASSERT_TRUE(screen);
  ViewerScreen& s = *screen;
  EXPECT_EQ(s.replayPhotos()->cameras(), (QStringList{"front", "left", "right", "back"}));
  for (const QString& cam : s.replayPhotos()->cameras()) ASSERT_TRUE(s.replayPhotoCell(cam));
  ASSERT_TRUE(s.replayPhotoPanel() && s.replayPhotoPanel()->isVisible());
  EXPECT_EQ(s.replayPhotoPanel()->geometry().right(), s.width() - 16 - 1);
  EXPECT_EQ(s.replayPhotoPanel()->geometry().bottom(), s.height() - 234 - 1);

  // Forwards, backwards and forced: one extraction of "front" per update
  // (its photos change every 0.05 s), four cameras at the first.
  struct Step {
    double at;
    bool seek;
    int extracted;
  };
  const Step steps[] = {{10.0, true, 3}, {10.2, false, 0}, {10.25, false, 1}, {10.1, false, 0},
                        {10.7, false, 1}, {10.5, false, 0}, {9.8, true, 3}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    const int before = p.extractions;
    if (step.seek)
      s.replaySeek(step.at);
    else
      s.replayUpdatePhotos(step.at);
    EXPECT_EQ(p.extractions - before, step.extracted);
  }
  // The texture is off: thumbnails only.
  EXPECT_EQ(s.replayTextureGeneration(), 0);
  EXPECT_FALSE(s.view()->config().photo);

  // Front: world up at 60 degrees turns its thumbnail three times clockwise,
  // less the landscape picture's own quarter turn back; left stays upright.
  // Cameras without a calibration get no straightening.
  EXPECT_EQ(s.replayTurns().at("front"), 3);
  EXPECT_EQ(s.replayTurns().at("left"), 0);
  EXPECT_FALSE(s.replayTurns().count("back"));
  struct Cell {
    const char* cam;
    int turns;
    QSizeF box;
    QSize image;  // decoded at 480 on the shorter side, turned
  };
  const Cell cells[] = {{"front", 2, {49.5, 49.5 * 3 / 4}, {640, 480}},
                        {"left", 0, {49.5, 66}, {480, 640}},
                        {"back", 3, {49.5, 66}, {480, 640}}};
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.cam);
    ReplayPhotoCell* cell = s.replayPhotoCell(c.cam);
    EXPECT_TRUE(waitFor([&] { return !cell->image().isNull(); }));
    EXPECT_EQ(cell->turns(), c.turns);
    EXPECT_EQ(cell->box(), c.box);
    EXPECT_EQ(cell->image().size(), c.image);
  }
  // Four cells as wide together as the mini map; one without a photo yet
  // is an empty portrait box.
  EXPECT_EQ(s.replayPhotoCell("right")->box(), QSizeF(49.5, 66));
  EXPECT_FALSE(s.replayPhotoCell("right")->hasPhoto());
  QTest::qWait(50);
  saveScreenshot(&s, "viewer_replay_photo_panel");

  s.stopReplay();
  EXPECT_FALSE(s.replayPhotoPanel());
  EXPECT_FALSE(s.replayCalib());
  EXPECT_TRUE(s.replayTurns().empty());
}

TEST(ViewerReplayPhotos, ThumbnailTurnsAsATable)
{
  struct Case {
    const char* name;
    int w, h, q;
    int turns;
    QSizeF box;
  };
  // A 40-pixel cell; pictures of 160 x 120 (landscape) or 120 x 160.
  const Case cases[] = {
      {"landscape, q 1: unturned, as stored", 160, 120, 1, 0, {40, 30}},
      {"landscape, q 0: back to portrait", 160, 120, 0, 3, {40, 160.0 / 3}},
      {"portrait, q 1: a quarter clockwise", 120, 160, 1, 1, {40, 30}},
      {"portrait, q 2: upside down", 120, 160, 2, 2, {40, 160.0 / 3}},
      {"no size known", 0, 0, 0, 0, {40, 160.0 / 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget host;
    ReplayPhotoCell cell(40, &host);
    ReplayPhotoEntry e;
    e.width = c.w;
    e.height = c.h;
    cell.setPhoto(e, jpegOf(Qt::red, std::max(c.w, 8), std::max(c.h, 8)), c.q);
    EXPECT_EQ(cell.turns(), c.turns);
    EXPECT_NEAR(cell.box().width(), c.box.width(), 1e-9);
    EXPECT_NEAR(cell.box().height(), c.box.height(), 1e-9);
  }
}

TEST(ViewerReplayPhotos, TextureBuildsLatestWinsAndEightKept)
{
  Project p;
  p.calibrate({{"front", 0}});
  for (int k = 0; k < 40; ++k) p.photo("front", k * 0.5, QColor(20 + 5 * k, 100, 30), 120, 160);
  auto screen = startedScreen(p);
  ASSERT_TRUE(screen);
  ViewerScreen& s = *screen;
  const auto texture = s.findChild<QToolButton*>("replayTexture");
  ASSERT_TRUE(texture && texture->isVisible());
  texture->click();
  ASSERT_TRUE(s.replayTexture());
  ASSERT_TRUE(waitFor([&] { return s.replayGpuPhotos().size() == 1; }));
  EXPECT_EQ(s.view()->config().photo, s.replayGpuPhoto());
  // Decoded at 2,000 pixels on the longer side, with the camera's model.
  EXPECT_EQ(s.replayGpuPhoto()->image.size(), QSize(1500, 2000));
  EXPECT_EQ(s.replayGpuPhoto()->fx, 60);
  EXPECT_EQ(s.replayGpuPhoto()->width, 120);

  const auto colourOf = [](const std::shared_ptr<GpuPhoto>& ph) { return QColor(ph->image.pixel(750, 1000)).red(); };
  // Two builds in quick succession: only the second one lands.
  s.replaySeek(5);
  s.replaySeek(6);
  const int gen = s.replayTextureGeneration();
  ASSERT_TRUE(waitFor([&] { return colourOf(s.replayGpuPhoto()) > 70; }));
  QTest::qWait(300);
  EXPECT_EQ(s.replayTextureGeneration(), gen);
  EXPECT_EQ(s.replayGpuPhotos().size(), 2u);
  EXPECT_NEAR(colourOf(s.replayGpuPhoto()), 20 + 5 * 12, 3);

  // Nine more builds: the list keeps the last eight, oldest first.
  for (int k = 0; k < 9; ++k) {
    s.replaySeek(7 + k);
    ASSERT_TRUE(waitFor([&] { return std::abs(colourOf(s.replayGpuPhoto()) - (20 + 5 * (14 + 2 * k))) <= 3; }));
  }
  ASSERT_EQ(s.replayGpuPhotos().size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(colourOf(s.replayGpuPhotos()[i]), 20 + 5 * (14 + 2 * (int(i) + 1)), 3);

  // Off: the points lose the photo; thumbnails go on without builds.
  texture->click();
  EXPECT_FALSE(s.replayGpuPhoto());
  EXPECT_FALSE(s.view()->config().photo);
  const int builds = s.replayTextureGeneration();
  s.replaySeek(2);
  EXPECT_EQ(s.replayTextureGeneration(), builds);
  // At the stop the list empties at once, but a frame in flight may still
  // draw its textures: they are released 2 s later.
  const std::weak_ptr<GpuPhoto> last = s.replayGpuPhotos().back();
  s.stopReplay();
  EXPECT_TRUE(s.replayGpuPhotos().empty());
  EXPECT_FALSE(last.expired());
  EXPECT_TRUE(waitFor([&] { return last.expired(); }, 4000));
}

TEST(ViewerReplayPhotos, NoCalibrationNoTextureSwitch)
{
  Project p;
  p.photo("front", 0, Qt::red);
  auto screen = startedScreen(p);
  ASSERT_TRUE(screen);
  const auto texture = screen->findChild<QToolButton*>("replayTexture");
  ASSERT_TRUE(texture);
  EXPECT_FALSE(texture->isVisible());
  screen->setReplayTexture(true);
  screen->replaySeek(1);
  QTest::qWait(200);
  EXPECT_EQ(screen->replayTextureGeneration(), 0);
}

// The scansim walk with cameras as a project: its image bag and calib.json
// at the root, the front camera's poses as the trajectory beside a cloud of
// points that photo `shot` saw 2.5 m away (grey).
struct ScansimProject {
  QTemporaryDir dir;
  QString root = dir.path();
  QString cloud = root + "/Point clouds/scan.ply";
  scansim::ScanSimResult scan;
  std::shared_ptr<const CloudData> data;
  double t0 = 0, shotTime = 0;

  explicit ScansimProject(int shot)
  {
    scan = copyPhotoScan(root.toStdString());
    if (!scan.ok)
      return;
    const scansim::CameraSimOptions co = photoScanOptions().cameras;
    const scansim::SimCamera front = scansim::makeCameras(co).front();
    QFile csv(root + "/truth/frames.csv");
    if (!csv.open(QIODevice::ReadOnly))
      return;
    QByteArray traj = "# t x y z qx qy qz qw\n";
    std::vector<std::array<float, 3>> points;
    int k = 0;
    for (const QString& l : QString::fromUtf8(csv.readAll()).split('\n', Qt::SkipEmptyParts)) {
      const QStringList f = l.split(' ');
      if (l.startsWith('#') || f.size() < 11 || f[0] != QLatin1String("front"))
        continue;
      traj += QStringList(f.mid(3, 8)).join(' ').toUtf8() + '\n';
      if (k == 0)
        t0 = f[3].toDouble();
      if (k++ != shot)
        continue;
      shotTime = f[3].toDouble();
      const LidarPose pose{0, f[4].toDouble(), f[5].toDouble(), f[6].toDouble(),
                           f[7].toDouble(), f[8].toDouble(), f[9].toDouble(), f[10].toDouble()};
      const auto R = pose.rotation();
      for (double u = 1; u < front.width; u += 1.5)
        for (double v = 1; v < front.height; v += 1.5)
          if (const auto ray = scansim::unprojectPixel(front, u, v)) {
            const talvex::Vec3 l = front.R.apply(*ray * 2.5) + front.t;
            points.push_back({float(R[0] * l.x + R[1] * l.y + R[2] * l.z + pose.x),
                              float(R[3] * l.x + R[4] * l.y + R[5] * l.z + pose.y),
                              float(R[6] * l.x + R[7] * l.y + R[8] * l.z + pose.z)});
          }
    }
    writeText(root + "/Point clouds/scan.trajectory.txt", traj);
    data = cloudOf(points);
  }
};

// The real extraction, its picture then painted one flat colour.
ReplayPhotoEngine flatExtraction(const QByteArray& flat)
{
  ReplayPhotoEngine engine = ReplayPhotoEngine::talvex();
  const auto real = engine.extract;
  engine.extract = [real, flat](const ReplayPhotoEntry& e, const QString& out) {
    const int n = real(e, out);
    QFile f(out);
    if (n <= 0 || !f.open(QIODevice::WriteOnly | QIODevice::Truncate))
      return 0;
    return int(f.write(flat));
  };
  return engine;
}

TEST(ViewerReplayPhotos, ScansimPhotosThroughTheEngine)
{
  ScansimProject p(3);
  ASSERT_TRUE(p.scan.ok) << p.scan.error;
  ASSERT_TRUE(p.data && p.data->count > 1000);
  const QByteArray flat = jpegOf(QColor(200, 60, 30), 160, 120);
  for (const bool texture : {false, true}) {
    SCOPED_TRACE(texture ? "the photo texture" : "the thumbnails");
    ViewerHooks hooks;
    hooks.loadReplayPhotos = [&flat, texture](const QString& cloud) {
      return ReplayPhotos::charger(cloud, texture ? flatExtraction(flat) : ReplayPhotoEngine::talvex());
    };
    auto screen = std::make_unique<ViewerScreen>(p.data, "scan.ply", 0, p.cloud, ViewerEngine{}, hooks);
    ViewerScreen& s = *screen;
    s.resize(1400, 860);
    s.show();
    waitFor([&] { return s.prefsLoaded(); });
    s.startReplay();
    ASSERT_TRUE(waitFor([&] { return s.replayActive() && s.replayPhotos(); }, 60000));
    s.replayTicker()->stop();
    EXPECT_EQ(s.replayPhotos()->cameras(), (QStringList{"front", "left", "right"}));
    ASSERT_TRUE(s.replayCalib());
    EXPECT_EQ(s.replayCalib()->size(), 3u);
    if (texture) {
      s.setGpu(true);
      if (s.edl())
        s.toggleEdl();
      s.setReplayTexture(true);
    }
    s.replaySeek(p.shotTime - p.t0 + 0.01);
    for (const QString& cam : s.replayPhotos()->cameras())
      EXPECT_TRUE(waitFor([&] { return !s.replayPhotoCell(cam)->image().isNull(); })) << cam.toStdString();
    if (!texture) {
      // Scansim's cameras stand upright on a level walk: one anticlockwise
      // turn brings each landscape picture back to portrait.
      for (const QString& cam : s.replayPhotos()->cameras()) {
        EXPECT_EQ(s.replayTurns().at(cam), 0) << cam.toStdString();
        EXPECT_EQ(s.replayPhotoCell(cam)->image().size(), QSize(480, 640)) << cam.toStdString();
      }
      QTest::qWait(50);
      saveScreenshot(&s, "viewer_replay_photos_scansim");
      continue;
    }
    ASSERT_TRUE(waitFor([&] { return bool(s.replayGpuPhoto()); }));
    ASSERT_TRUE(s.useGpu());
    const std::optional<QImage> frame = s.view()->renderOffscreen(s.replayGpuPhoto());
    ASSERT_TRUE(frame && !frame->isNull());
    frame->scaled(960, 540).save(QString::fromStdString(quarlis::testing::binaryPath("screenshots")) +
                                 "/viewer_replay_photo_texture.png");
    // The points the photo saw take its colour, brightened by the photo
    // pass's gain of 1.12 (the mean of the drawn pixels).
    double sum[3] = {0, 0, 0};
    int64_t drawn = 0;
    const QImage img = frame->convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); y += 2)
      for (int x = 0; x < img.width(); x += 2) {
        const QRgb c = img.pixel(x, y);
        if (qAlpha(c) < 255 || c == 0xFF0E1116u)
          continue;
        sum[0] += qRed(c);
        sum[1] += qGreen(c);
        sum[2] += qBlue(c);
        ++drawn;
      }
    ASSERT_GT(drawn, 2000);
    const double want[3] = {200 * 1.12, 60 * 1.12, 30 * 1.12};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(sum[i] / double(drawn), want[i], 10) << "channel " << i;
    // Switched off, the view gets no photo.
    s.setReplayTexture(false);
    EXPECT_FALSE(s.view()->config().photo);
  }
}

// The unattended recording of a replay with three cameras: a playable 1080p
// H.264 file in the project folder whose first frame shows each camera's
// photo in its inset, whether the view draws on the GPU or on the CPU.
TEST(ViewerReplayPhotos, RecordsTheReplayAsAVideo)
{
  ScansimProject p(3);
  ASSERT_TRUE(p.data && p.data->count > 1000);
  const QColor flat(200, 60, 30);
  const QByteArray jpeg = jpegOf(flat, 160, 120);
  qputenv("QUARLIS_REPLAY_MAXFRAMES", "6");
  std::vector<int> ends;
  ViewerScreen::endProgram = [&ends](int status) { ends.push_back(status); };
  for (const bool gpu : {true, false}) {
    SCOPED_TRACE(gpu ? "GPU" : "CPU");
    ViewerHooks hooks;
    hooks.loadReplayPhotos = [&jpeg](const QString& cloud) {
      return ReplayPhotos::charger(cloud, flatExtraction(jpeg));
    };
    // A failed trace mask is not waited on until its time-out.
    hooks.traceMask = [](std::shared_ptr<const CloudData>, std::vector<double>, std::vector<uint8_t>) {
      return QtConcurrent::run([]() -> std::vector<uint8_t> { throw std::runtime_error("test"); });
    };
    auto screen = std::make_unique<ViewerScreen>(p.data, "scan.ply", 0, p.cloud, ViewerEngine{}, hooks);
    ViewerScreen& s = *screen;
    s.resize(1400, 860);
    s.show();
    waitFor([&] { return s.prefsLoaded(); });
    s.setGpu(gpu);
    s.startReplay();
    ASSERT_TRUE(waitFor([&] { return s.replayActive() && s.replayPhotos(); }, 60000));
    s.replayTicker()->stop();
    ends.clear();
    QElapsedTimer clock;
    clock.start();
    s.exportReplayVideo(true, 8);
    EXPECT_LT(clock.elapsed(), 100000);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_FALSE(s.videoExporting());
    EXPECT_EQ(s.replayTime(), 0);
    const QString out = gpu ? p.root + "/" + QFileInfo(p.root).fileName() + "_parcours.mp4"
                            : p.root + "/" + QFileInfo(p.root).fileName() + "_parcours-2.mp4";
    EXPECT_EQ(ends[0], 0);
    quarlis::testing::expectVideo(out.toStdString(), {"h264", "yuv420p", 1920, 1080, "30/1", 6});
    const auto frames = quarlis::testing::decodeVideoBgra(out.toStdString(), 1920, 1080, 6);
    ASSERT_EQ(frames.size(), 1u);
    QImage first(frames[0].data(), 1920, 1080, QImage::Format_RGB32);
    first.copy(0, 0, 1000, 460).save(QString::fromStdString(quarlis::testing::binaryPath("screenshots")) +
                                      (gpu ? "/viewer_replay_video_insets.png" : "/viewer_replay_video_insets_cpu.png"));
    // Three portrait insets of 300 × 400, 12 px apart, filled with the photo
    // (its interior, away from the outline and the rounded corners).
    for (const int x : {24, 336, 648}) {
      SCOPED_TRACE(x);
      double sum = 0;
      int64_t n = 0;
      for (int y = 24 + 6; y < 24 + 400 - 6; ++y)
        for (int i = x + 6; i < x + 300 - 6; ++i) {
          const QColor c = first.pixelColor(i, y);
          for (const int d : {c.red() - flat.red(), c.green() - flat.green(), c.blue() - flat.blue()}) {
            sum += double(d) * d;
            ++n;
          }
        }
      const double mse = sum / double(n);
      EXPECT_GE(mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse), 25.0);
    }
    // Right of the third inset the render shows.
    EXPECT_NE(first.pixelColor(980, 200), flat);
  }
  qunsetenv("QUARLIS_REPLAY_MAXFRAMES");
}

QWidget* shownDialog(const QString& name)
{
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == name && w->isVisible())
      return w;
  return nullptr;
}

// The recording asked for by the user: the speed dialog's ×8, the progress
// dialog, then a cancel (the file deleted, no message) or the screen closed
// mid-way (the frames written make a playable file, no message).
TEST(ViewerReplayPhotos, RecordingCancelledOrScreenClosed)
{
  ScansimProject p(3);
  ASSERT_TRUE(p.data && p.data->count > 1000);
  const QString out = p.root + "/" + QFileInfo(p.root).fileName() + "_parcours.mp4";
  // The video is written beside its name until it is whole.
  const auto parts = [&] {
    return QDir(p.root).entryList({"." + QFileInfo(out).fileName() + ".*.part"}, QDir::Files | QDir::Hidden);
  };
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "screen closed");
    auto screen = std::make_unique<ViewerScreen>(p.data, "scan.ply", 0, p.cloud, ViewerEngine{}, ViewerHooks{});
    ViewerScreen* s = screen.get();
    s->resize(1400, 860);
    s->show();
    waitFor([&] { return s->prefsLoaded(); });
    s->setGpu(true);
    s->startReplay();
    ASSERT_TRUE(waitFor([&] { return s->replayActive(); }, 60000));
    s->replayTicker()->stop();
    QStringList lengths;
    double progressSeen = 0;
    bool stopped = false;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
      if (QWidget* speed = shownDialog("replayVideoSpeed")) {
        speed->findChild<QPushButton*>("replayVideoSpeed8")->click();
        lengths << speed->findChild<QLabel*>("replayVideoLength")->text();
        speed->findChild<QPushButton*>("replayVideoStart")->click();
        return;
      }
      if (stopped || !shownDialog("replayVideoProgress") || parts().isEmpty())
        return;
      EXPECT_FALSE(QFileInfo(out).exists()) << "not under its name before it is whole";
      progressSeen = s->videoProgress();
      stopped = true;
      if (cancel)
        shownDialog("replayVideoProgress")->findChild<QPushButton*>("replayVideoCancel")->click();
      else
        screen.reset();
    });
    driver.start(300);
    s->exportReplayVideo(false, 2);
    driver.stop();
    ASSERT_TRUE(stopped);
    ASSERT_EQ(lengths.size(), 1);
    EXPECT_TRUE(lengths[0].endsWith(QStringLiteral("  ·  1920×1080  ·  30 i/s"))) << lengths[0].toStdString();
    EXPECT_LT(progressSeen, 1);
    QTest::qWait(50);
    EXPECT_FALSE(shownDialog("replayVideoProgress"));
    EXPECT_EQ(parts(), QStringList());
    if (cancel) {
      EXPECT_FALSE(QFileInfo(out).exists());
      EXPECT_FALSE(s->videoExporting());
      EXPECT_EQ(s->replaySpeed(), 8);
      // The replay's own hint may still show; no word of the recording.
      if (SnackBar* bar = SnackBar::current(s)) {
        for (const char* key : {"replay_video_done", "replay_video_err"})
          EXPECT_FALSE(bar->text().startsWith(l10n::tr(QString::fromLatin1(key)))) << bar->text().toStdString();
      }
      continue;
    }
    const quarlis::testing::VideoFacts facts = quarlis::testing::probeVideo(out.toStdString());
    ASSERT_TRUE(facts.ok) << facts.error;
    EXPECT_EQ(facts.codec, "h264");
    EXPECT_GE(facts.frames, 1);
  }
}


// The recording's end as the unattended run reports it, with frames from a
// stand-in renderer and a stand-in ffmpeg: the timing lines after frames 149
// and 299 only, then the total; an ffmpeg that fails with a message gives
// "ffmpeg <status> : <message>"; without ffmpeg, the message names it. The
// user's recording shows the same failures in its snack bar.
TEST(ViewerReplayPhotos, RecordingEndsAndFailures)
{
  QTemporaryDir tools;
  const auto locate = ViewerScreen::locateFfmpeg;
  QImage flat(1920, 1080, QImage::Format_RGB32);
  flat.fill(QColor(20, 90, 160));
  int rendered = 0;
  ViewerScreen::videoFrameSource = [&]() -> std::optional<QImage> {
    ++rendered;
    return flat;
  };
  std::vector<int> ends;
  ViewerScreen::endProgram = [&ends](int status) { ends.push_back(status); };
  qputenv("QUARLIS_REPLAY_MAXFRAMES", "300");

  struct Case {
    const char* name;
    const char* ffmpeg;  // the stand-in's script; none: no ffmpeg anywhere
    bool automatic;
    int status;
    std::vector<const char*> lines;  // in the standard error (automatic) or the snack bar
    std::vector<const char*> absent;
  };
  const Case cases[] = {
      {"encodes", "#!/bin/sh\ncat >/dev/null\n", true, 0,
       {"[replayvideo] trame 149, cumul ms/trame : rendu ", "[replayvideo] trame 299, cumul ms/trame : rendu ",
        "[replayvideo] 300 trames, ms/trame : rendu ", "[replayvideo] OK "},
       {"trame 0,", "trame 150,", "trame 449", "ERREUR"}},
      {"ffmpeg fails", "#!/bin/sh\necho \"Unknown encoder 'libx264'\" >&2\nexit 1\n", true, 1,
       {"[replayvideo] ERREUR ffmpeg 1 : Unknown encoder 'libx264'"}, {"[replayvideo] OK"}},
      {"no ffmpeg", nullptr, true, 1, {"[replayvideo] ERREUR ffmpeg"}, {"trames"}},
      {"ffmpeg fails, shown", "#!/bin/sh\necho \"Unknown encoder 'libx264'\" >&2\nexit 1\n", false, -1,
       {" — ffmpeg 1 : Unknown encoder 'libx264'"}, {}},
      {"no ffmpeg, shown", nullptr, false, -1, {" : ffmpeg"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(tools.path() + "/ffmpeg");
    if (c.ffmpeg) {
      writeText(tools.path() + "/ffmpeg", c.ffmpeg);
      QFile::setPermissions(tools.path() + "/ffmpeg", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    ViewerScreen::locateFfmpeg = [&c, &tools]() -> std::optional<QString> {
      return c.ffmpeg ? std::optional<QString>(tools.path() + "/ffmpeg") : std::nullopt;
    };
    Project p;
    p.calibrate({{"cam0", 0}});
    p.photo("cam0", 1, Qt::red);
    auto s = startedScreen(p);
    ASSERT_TRUE(s);
    ends.clear();
    rendered = 0;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
      if (QWidget* speed = shownDialog("replayVideoSpeed")) {
        speed->findChild<QPushButton*>("replayVideoSpeed8")->click();
        speed->findChild<QPushButton*>("replayVideoStart")->click();
      }
    });
    driver.start(100);
    ::testing::internal::CaptureStderr();
    // A 30 s walk at a tenth of real time: far more than 300 frames.
    s->exportReplayVideo(c.automatic, 0.1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    driver.stop();
    if (c.automatic) {
      ASSERT_EQ(ends.size(), 1u) << err;
      EXPECT_EQ(ends[0], c.status) << err;
      for (const char* line : c.lines) EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
      for (const char* line : c.absent) EXPECT_EQ(err.find(line), std::string::npos) << line << "\n" << err;
      if (c.status == 0) {
        EXPECT_EQ(rendered, 300);
      }
    } else {
      EXPECT_TRUE(ends.empty());
      SnackBar* bar = SnackBar::current(s.get());
      ASSERT_TRUE(bar);
      EXPECT_TRUE(bar->text().startsWith(l10n::tr(QStringLiteral("replay_video_err")))) << bar->text().toStdString();
      for (const char* line : c.lines) EXPECT_TRUE(bar->text().endsWith(QString::fromUtf8(line))) << bar->text().toStdString();
    }
    EXPECT_FALSE(s->videoExporting());
    // Only a whole video takes its name; a failed one leaves nothing beside it.
    EXPECT_EQ(QDir(p.root).entryList({"*_parcours*"}, QDir::Files | QDir::Hidden),
              c.status == 0 ? QStringList{QFileInfo(p.root).fileName() + "_parcours.mp4"} : QStringList());
  }
  qunsetenv("QUARLIS_REPLAY_MAXFRAMES");
  ViewerScreen::videoFrameSource = nullptr;
  ViewerScreen::locateFfmpeg = locate;
}

}  // namespace
}  // namespace quarlis::app

// The viewer end to end on a cloud extracted from a synthetic scan: the
// program's benchmark mode opens it from the automation switch and reports
// the point count Open3D reads from the file; then the window shows the
// open screen on both drawing roads.
#include "app/home/home_screen.h"
#include "app/quarlis_app.h"
#include "app/viewer/cloud_painter.h"
#include "app/viewer/viewer_screen.h"
#include "shell/main_window.h"

#include "testing/peers.h"
#include "testing/qt/widget_test.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include "testing/build_paths.h"

namespace quarlis::shell {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

// One extracted cloud for every test of this run.
QString extractedCloud()
{
  // Both statics last as long as the process, so the folder and the cloud in it serve every test
  // that asks. An empty ply means that no run has got through yet: after a failed simulator or
  // extractor the next caller tries again.
  static QTemporaryDir dir;
  static QString ply;
  if (!ply.isEmpty())
    return ply;
  const QString scan = dir.path() + "/scan";
  // execute blocks until the simulator ends and gives a negative value when it can't be started or
  // crashes, so this one comparison covers those cases too.
  if (QProcess::execute(QString::fromStdString(quarlis::testing::binaryPath("testing/scansim/scansim")), {"--seconds", "10", scan}) != 0)
    return {};
  QProcess extract;
  extract.start(QString::fromStdString(quarlis::testing::binaryPath("tools/extract/quarlis-extract")), {scan, dir.path() + "/out"});
  // waitForFinished is false on a failed start as well as after the ten minutes, and the exit code
  // is read only once the process has ended.
  if (!extract.waitForFinished(600000) || extract.exitCode() != 0)
    return {};
  ply = dir.path() + "/out/scan.ply";
  return QFileInfo::exists(ply) ? ply : QString();
}

long long open3dCount(const QString& ply)
{
  // Open3D runs in a Python process of its own, so the count doesn't come from the engine under
  // test.
  const auto peer = quarlis::testing::runPython("import sys, open3d\n"
                                                "print(len(open3d.io.read_point_cloud(sys.argv[1]).points))\n",
                                                {ply.toStdString()}, "python3-open3d");
  EXPECT_EQ(peer.exitCode, 0) << peer.err;
  // stoll stops at the newline that print adds. The -1 matches no real count, so the caller's
  // comparison fails along with the check above.
  return peer.exitCode == 0 ? std::stoll(peer.out) : -1;
}

TEST(ViewerEndToEnd, BenchmarkModeReportsTheFilesPoints)
{
  const QString ply = extractedCloud();
  ASSERT_FALSE(ply.isEmpty());
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("QUARLIS_TEST_HARNESS"));  // the program itself, with its start-up
  env.insert(QStringLiteral("QUARLIS_LANG"), QStringLiteral("en"));
  env.insert(QStringLiteral("QUARLIS_AUTOVIEW"), ply);
  env.insert(QStringLiteral("QUARLIS_VIEWBENCH"), QStringLiteral("1"));
  child.setProcessEnvironment(env);
  child.start(QString::fromStdString(quarlis::testing::binaryPath("shell/quarlis")), {});
  // Nobody closes the window here: benchmark mode has to quit by itself within two minutes, or the
  // test stops before reading any output.
  ASSERT_TRUE(child.waitForFinished(120000));
  const QString out = QString::fromUtf8(child.readAllStandardOutput());
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
  // The groups are the point count, the native flag, the number of images in the summary and the
  // final step. The pattern holds a non-ASCII dot, so the output has to be decoded as UTF-8 before
  // it is matched.
  const auto m = QRegularExpression(QStringLiteral("VIEWBENCH: points=(\\d+) natif=(true|false) geste moyen "
                                                   "[0-9.]+ ms sur (\\d+) images \\(max \\d+ ms, pas final (\\d+)\\) · "
                                                   "repos \\d+ ms"))
                     .match(out);
  ASSERT_TRUE(m.hasMatch()) << out.toStdString();
  EXPECT_EQ(m.captured(1).toLongLong(), open3dCount(ply));
  EXPECT_EQ(m.captured(2), QStringLiteral("true"));  // the engine's projector
  // Every gesture paint is recorded (60 orbit steps, and paints that come
  // in between while the gesture lasts); the summary leaves out three.
  EXPECT_GE(m.captured(3).toInt(), 57);
  // Each recorded paint prints one line, the three left out of the summary included: a summary
  // over 57 images goes with 60 lines.
  EXPECT_EQ(out.count(QStringLiteral("BENCHFRAME ")), m.captured(3).toInt() + 3);
}

// Runs the window inside the test process, so that the screen's own state can be asked beside the
// pictures. The steps build on each other: the cloud is opened and drawn on the CPU, the same
// screen is switched to the GPU, then it is closed.
TEST(ViewerEndToEnd, OpenScreenOnBothRoads)
{
  const QString ply = extractedCloud();
  ASSERT_FALSE(ply.isEmpty());
  qputenv("QUARLIS_LANG", "en");
  MainWindow window;
  ASSERT_TRUE(window.started());
  window.resize(1600, 1000);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  auto* root = window.findChild<app::QuarlisApp*>();
  ASSERT_TRUE(root);
  root->home().visualize(ply, QFileInfo(ply).fileName());
  app::ViewerScreen* viewer = nullptr;
  // The screen may appear some time after visualize returns, so each poll looks it up again and
  // leaves the pointer in viewer for the steps below.
  ASSERT_TRUE(waitFor([&] { return (viewer = window.findChild<app::ViewerScreen*>()) != nullptr; }, 60000));
  EXPECT_EQ(root->pages().currentWidget(), viewer);
  EXPECT_EQ(viewer->engineCount(), open3dCount(ply));
  // The colour mode is changed only after the screen has its preferences, so that loading them
  // can't come after the choice made here.
  ASSERT_TRUE(waitFor([&] { return viewer->prefsLoaded(); }));
  QTest::qWait(200);
  saveScreenshot(&window, "viewer_e2e_cpu");
  viewer->setColorMode(app::ColorMode::file);
  QTest::qWait(100);
  saveScreenshot(&window, "viewer_e2e_cpu_file");
  // The button is found by its object name, which has to stay the same in the screen's code.
  // Clicking it takes the user's road to the GPU instead of calling a setter.
  QTest::mouseClick(viewer->findChild<QToolButton*>("gpuSegment"), Qt::LeftButton);
  QTest::qWait(300);
  EXPECT_TRUE(viewer->useGpu());
  EXPECT_FALSE(viewer->gpuUnavailable()) << viewer->view()->renderer().statusText().toStdString();
  // The screen's copy has to hold as many points as the engine counts; a thinned cloud would fail
  // here.
  EXPECT_EQ(viewer->cloudData()->count, viewer->engineCount());
  saveScreenshot(&window, "viewer_e2e_gpu");
  viewer->setColorMode(app::ColorMode::height);
  QTest::qWait(300);
  saveScreenshot(&window, "viewer_e2e_gpu_height");
  // Leaving returns to the home page and lets the cloud go.
  QPointer<app::ViewerScreen> alive(viewer);
  QTest::mouseClick(viewer->findChild<QToolButton*>("viewerClose"), Qt::LeftButton);
  // The page has to change before the click returns, while the screen itself may be deleted later
  // by the event loop. The QPointer turns null at that deletion, which the next wait looks for.
  EXPECT_EQ(root->pages().currentWidget(), &root->home());
  ASSERT_TRUE(waitFor([&] { return !alive; }));
  window.close();
}

// The CPU painter on the extracted room: the four colour modes, walking
// with the solid-walls look, and the engine's surface panels with bricks.
TEST(ViewerEndToEnd, ScansimRoomPictures)
{
  const QString ply = extractedCloud();
  ASSERT_FALSE(ply.isEmpty());
  app::Talvex& engine = app::Talvex::instance();
  const int64_t handle = engine.openCloudFile(ply);
  ASSERT_GT(handle, 0);
  // The painters below share this data and go on reading it after closeCloud, so it must not
  // depend on the open handle.
  auto data = std::make_shared<const app::CloudData>(engine.fillCloud(handle, 5'000'000));
  ASSERT_GT(data->count, 10000);
  // The engine has no panel module yet (its panel list is empty): the
  // panels are the simulated building's walls and floors, moved into the
  // extraction's frame (the first pose's position, its heading turned to 0).
  const std::optional<QString> json = engine.surfacePanels(handle);
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->contains(QStringLiteral("\"panels\"")));
  // The cloud lies in the out folder beside the scan folder, hence one step up from it.
  const QString scan = QFileInfo(ply).absolutePath() + "/../scan";
  QFile truth(scan + "/truth/truth.tum");
  ASSERT_TRUE(truth.open(QIODevice::ReadOnly));
  std::vector<double> pose;
  // Takes the first pose only: eight fields, being the time, the position x y z and the quaternion
  // x y z w.
  for (const QByteArray& line : truth.readAll().split('\n'))
    if (!line.startsWith('#') && line.split(' ').size() == 8) {
      for (const QByteArray& f : line.split(' ')) pose.push_back(f.toDouble());
      break;
    }
  ASSERT_EQ(pose.size(), 8u);
  const double qx = pose[4], qy = pose[5], qz = pose[6], qw = pose[7];
  // Heading alone, from the quaternion: with qz = qw = 0.7071 and the others 0 this is atan2(1,
  // 0), a quarter turn. Roll and pitch are left out, so the panels stay upright.
  const double yaw = std::atan2(2 * (qw * qz + qx * qy), 1 - 2 * (qy * qy + qz * qz));
  // Moves the first pose to the origin, then turns by minus its heading. With the pose at (2, 3)
  // and a heading of 90 degrees, the world point (2, 4) becomes (1, 0), one metre straight ahead.
  // Heights are only shifted.
  auto local = [&](double x, double y, double z) {
    const double dx = x - pose[1], dy = y - pose[2];
    return std::array<float, 3>{float(std::cos(-yaw) * dx - std::sin(-yaw) * dy),
                                float(std::sin(-yaw) * dx + std::cos(-yaw) * dy), float(z - pose[3])};
  };
  QFile planFile(scan + "/truth/plan.json");
  ASSERT_TRUE(planFile.open(QIODevice::ReadOnly));
  auto panels = std::make_shared<std::vector<float>>();
  // A panel is 13 floats in a flat list: its kind, 1 for a wall and 0 for a floor here, then four
  // corners of x, y, z.
  auto add = [&](int kind, const std::array<std::array<float, 3>, 4>& corners) {
    panels->push_back(float(kind));
    for (const auto& c : corners) panels->insert(panels->end(), c.begin(), c.end());
  };
  for (const QJsonValue& storey : QJsonDocument::fromJson(planFile.readAll()).object().value("storeys").toArray()) {
    const double floorZ = storey["floorZ"].toDouble(), ceilZ = storey["ceilZ"].toDouble();
    // The box starts inside out, so the first wall sets all four of its sides.
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    for (const QJsonValue& wall : storey["walls"].toArray()) {
      const QJsonArray w = wall.toArray();
      const double ax = w[0].toDouble(), ay = w[1].toDouble(), bx = w[2].toDouble(), by = w[3].toDouble();
      // The corners go round the outline, along the bottom and back along the top, so that
      // neighbours in the list share an edge.
      add(1, {local(ax, ay, floorZ), local(bx, by, floorZ), local(bx, by, ceilZ), local(ax, ay, ceilZ)});
      x0 = std::min({x0, ax, bx}), y0 = std::min({y0, ay, by}), x1 = std::max({x1, ax, bx}), y1 = std::max({y1, ay, by});
    }
    // The floor is the rectangle around the storey's walls, whatever shape they enclose.
    add(0, {local(x0, y0, floorZ), local(x1, y0, floorZ), local(x1, y1, floorZ), local(x0, y1, floorZ)});
  }
  // At 13 floats a panel, this asks for more than four panels.
  EXPECT_GT(panels->size(), 13u * 4);
  engine.closeCloud(handle);

  // Where the walk starts: the scanner's first position on the trajectory.
  QFile tum(QFileInfo(ply).path() + "/scan.tum");
  ASSERT_TRUE(tum.open(QIODevice::ReadOnly));
  app::OrbitCamera::Vec3 start{};
  for (const QByteArray& line : tum.readAll().split('\n'))
    if (!line.startsWith('#') && line.split(' ').size() >= 4) {
      const auto f = line.split(' ');
      start = {f[1].toDouble(), f[2].toDouble(), f[3].toDouble()};
      break;
    }

  app::OrbitCamera orbit;
  orbit.frame({data->min[0], data->min[1], data->min[2]}, {data->max[0], data->max[1], data->max[2]});
  // The whole cloud's bounds hold far outliers: frame on the walk instead.
  orbit.target = start;
  orbit.distance = 18;
  QImage image(1600, 1000, QImage::Format_ARGB32_Premultiplied);
  const struct {
    app::ColorMode mode;
    const char* name;
  } modes[] = {{app::ColorMode::height, "height"},
               {app::ColorMode::file, "file"},
               {app::ColorMode::mono, "mono"},
               {app::ColorMode::xray, "xray"}};
  const QString dir = QString::fromStdString(quarlis::testing::binaryPath("screenshots/"));
  for (const auto& m : modes) {
    app::CloudPainter painter(nullptr, orbit, data, m.mode, 1.0, 1.0, false);
    // The return value is held against half of the cloud's count, so a picture that leaves out
    // most of the points fails in whichever mode it happens.
    EXPECT_GT(painter.paintImpl(image), data->count / 2) << m.name;
    ASSERT_TRUE(image.save(dir + "scansim_room_" + m.name + ".png"));
  }
  app::OrbitCamera walker;
  walker.enterWalk(start);
  walker.yaw = 0.6;
  {
    app::CloudPainter painter(nullptr, walker, data, app::ColorMode::height, 1.0, 1.0, true);
    EXPECT_TRUE(painter.depthClasses());
    // The walker stands inside the room and looks one way, with much of the cloud out of view, so
    // the bar is far lower than for the orbit pictures.
    EXPECT_GT(painter.paintImpl(image), 1000);
    ASSERT_TRUE(image.save(dir + "scansim_room_walk_solid_walls.png"));
  }
  app::CloudPainter::Options withPanels;
  withPanels.panels = panels;
  // The camera's walk flag picks both the solid-walls look and the file name, so the two pictures
  // don't overwrite each other. They are saved for the eye; no point count is checked.
  for (const auto* cam : {&orbit, &walker}) {
    app::CloudPainter painter(nullptr, *cam, data, app::ColorMode::height, 1.0, 1.0, cam->walk, withPanels);
    painter.paintImpl(image);
    ASSERT_TRUE(image.save(dir + (cam->walk ? "scansim_room_walk_panels.png" : "scansim_room_panels.png")));
  }
}

}  // namespace
}  // namespace quarlis::shell

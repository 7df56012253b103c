// The viewer end to end on a cloud extracted from a synthetic scan: the
// program's benchmark mode opens it from the automation switch and reports
// the point count Open3D reads from the file; then the window shows the
// open screen on both drawing roads.
#include "app/quarlis_app.h"
#include "app/screens/home_screen.h"
#include "app/screens/viewer_screen.h"
#include "shell/main_window.h"

#include "testing/peers.h"
#include "testing/qt/widget_test.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace quarlis::shell {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

// One extracted cloud for every test of this run.
QString extractedCloud()
{
  static QTemporaryDir dir;
  static QString ply;
  if (!ply.isEmpty())
    return ply;
  const QString scan = dir.path() + "/scan";
  if (QProcess::execute(QStringLiteral(QUARLIS_BINARY_DIR "/testing/scansim/scansim"), {"--seconds", "10", scan}) != 0)
    return {};
  QProcess extract;
  extract.start(QStringLiteral(QUARLIS_BINARY_DIR "/tools/extract/quarlis-extract"), {scan, dir.path() + "/out"});
  if (!extract.waitForFinished(600000) || extract.exitCode() != 0)
    return {};
  ply = dir.path() + "/out/scan.ply";
  return QFileInfo::exists(ply) ? ply : QString();
}

long long open3dCount(const QString& ply)
{
  const auto peer = quarlis::testing::runPython("import sys, open3d\n"
                                                "print(len(open3d.io.read_point_cloud(sys.argv[1]).points))\n",
                                                {ply.toStdString()}, "python3-open3d");
  EXPECT_EQ(peer.exitCode, 0) << peer.err;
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
  child.start(QStringLiteral(QUARLIS_BINARY_DIR "/shell/quarlis"), {});
  ASSERT_TRUE(child.waitForFinished(120000));
  const QString out = QString::fromUtf8(child.readAllStandardOutput());
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
  const auto m = QRegularExpression(QStringLiteral("VIEWBENCH: points=(\\d+) natif=(true|false) geste moyen "
                                                   "[0-9.]+ ms sur (\\d+) images \\(max \\d+ ms, pas final (\\d+)\\) · "
                                                   "repos \\d+ ms"))
                     .match(out);
  ASSERT_TRUE(m.hasMatch()) << out.toStdString();
  EXPECT_EQ(m.captured(1).toLongLong(), open3dCount(ply));
  EXPECT_EQ(m.captured(2), QStringLiteral("true"));  // the engine's projector
  EXPECT_EQ(m.captured(3).toInt(), 57);              // 60 frames less the first three
  EXPECT_EQ(out.count(QStringLiteral("BENCHFRAME ")), 60);
}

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
  ASSERT_TRUE(waitFor([&] { return (viewer = window.findChild<app::ViewerScreen*>()) != nullptr; }, 60000));
  EXPECT_EQ(root->pages().currentWidget(), viewer);
  EXPECT_EQ(viewer->engineCount(), open3dCount(ply));
  ASSERT_TRUE(waitFor([&] { return viewer->prefsLoaded(); }));
  QTest::qWait(200);
  saveScreenshot(&window, "viewer_e2e_cpu");
  viewer->setColorMode(app::ColorMode::file);
  QTest::qWait(100);
  saveScreenshot(&window, "viewer_e2e_cpu_file");
  QTest::mouseClick(viewer->findChild<QToolButton*>("gpuSegment"), Qt::LeftButton);
  QTest::qWait(300);
  EXPECT_TRUE(viewer->useGpu());
  EXPECT_FALSE(viewer->gpuUnavailable()) << viewer->view()->renderer().statusText().toStdString();
  EXPECT_EQ(viewer->cloudData()->count, viewer->engineCount());
  saveScreenshot(&window, "viewer_e2e_gpu");
  viewer->setColorMode(app::ColorMode::height);
  QTest::qWait(300);
  saveScreenshot(&window, "viewer_e2e_gpu_height");
  // Leaving returns to the home page and lets the cloud go.
  QPointer<app::ViewerScreen> alive(viewer);
  QTest::mouseClick(viewer->findChild<QToolButton*>("viewerClose"), Qt::LeftButton);
  EXPECT_EQ(root->pages().currentWidget(), &root->home());
  ASSERT_TRUE(waitFor([&] { return !alive; }));
  window.close();
}

}  // namespace
}  // namespace quarlis::shell

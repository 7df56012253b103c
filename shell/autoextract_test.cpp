// The program's window with the automation switches on a synthetic scan:
// it opens the scan, extracts it and files the cloud and its trajectory in
// the scan's "Point clouds"; Open3D reads the point count the status gives.
#include "app/models/app_model.h"
#include "app/quarlis_app.h"
#include "shell/main_window.h"

#include "testing/peers.h"
#include "testing/qt/widget_test.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include "testing/build_paths.h"

namespace quarlis::shell {
namespace {

TEST(AutoExtract, ScanToPointClouds)
{
  QTemporaryDir tmp;
  const QString scan = tmp.path() + "/scan10";
  ASSERT_EQ(QProcess::execute(QString::fromStdString(quarlis::testing::binaryPath("testing/scansim/scansim")),
                              {"--seconds", "10", scan}),
            0);
  qputenv("QUARLIS_LANG", "en");
  qputenv("QUARLIS_AUTOOPEN", scan.toUtf8());
  qputenv("QUARLIS_AUTOEXTRACT", "plain");
  MainWindow window;
  qunsetenv("QUARLIS_AUTOOPEN");
  qunsetenv("QUARLIS_AUTOEXTRACT");
  ASSERT_TRUE(window.started());
  window.show();
  auto* root = window.findChild<app::QuarlisApp*>();
  ASSERT_TRUE(root);
  app::AppModel& model = root->model();
  // Opened at once, extracted three seconds later.
  ASSERT_TRUE(quarlis::testing::waitFor([&] { return model.stage == app::Stage::loaded; }, 2000));
  ASSERT_TRUE(quarlis::testing::waitFor([&] { return model.busy(); }, 6000));
  quarlis::testing::saveScreenshot(&window, "autoextract_running");
  ASSERT_TRUE(quarlis::testing::waitFor([&] { return !model.busy(); }, 300000));
  quarlis::testing::saveScreenshot(&window, "autoextract_done");
  ASSERT_EQ(model.stage, app::Stage::done) << model.status.toStdString();

  const QString clouds = scan + "/Point clouds/";
  const QString ply = clouds + "LIDAR_scansim_slam.ply";
  ASSERT_TRUE(QFileInfo::exists(ply));
  EXPECT_TRUE(QFileInfo::exists(clouds + "LIDAR_scansim_slam.trajectory.txt"));
  const auto m = QRegularExpression(QStringLiteral("Done: ([0-9 ]+) points")).match(model.status);
  ASSERT_TRUE(m.hasMatch()) << model.status.toStdString();
  const long long shown = m.captured(1).remove(' ').toLongLong();
  EXPECT_GT(shown, 10000);
  const auto peer = quarlis::testing::runPython(
      "import sys, open3d\n"
      "print(len(open3d.io.read_point_cloud(sys.argv[1]).points))\n",
      {ply.toStdString()}, "python3-open3d");
  ASSERT_EQ(peer.exitCode, 0) << peer.err;
  EXPECT_EQ(std::stoll(peer.out), shown);
  window.close();
}

}  // namespace
}  // namespace quarlis::shell

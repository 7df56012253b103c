// The state model against the real engine: scan input on hand-made folders,
// the extraction driver on a synthetic scan, the worker's files.
#include "app/ffi/talvex.h"
#include "app/models/app_model.h"
#include "app/models/extraction_worker.h"
#include "app/models/loc.h"
#include "app/prefs.h"
#include "app/project_layout.h"
#include "app/projects.h"
#include "app/screens/home_screen.h"

#include "testing/qt/widget_test.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

void touch(const QString& path, const QByteArray& bytes = "x")
{
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

QString scansim() { return QStringLiteral(QUARLIS_BINARY_DIR "/testing/scansim/scansim"); }

TEST(ScanExtraction, SyntheticScanToPointClouds)
{
  QTemporaryDir tmp;
  const QString scan = tmp.path() + "/scan10";
  ASSERT_EQ(QProcess::execute(scansim(), {"--seconds", "10", scan}), 0);
  AppModel model;
  ASSERT_FALSE(model.engineError) << model.engineError->toStdString();
  model.accept(scan);
  ASSERT_EQ(model.stage, Stage::loaded) << model.status.toStdString();
  ASSERT_EQ(model.sources.size(), 1u);
  EXPECT_EQ(model.deviceModel, "DIZ7");
  model.extract();
  EXPECT_TRUE(model.busy());
  ASSERT_TRUE(waitFor([&] { return !model.busy(); }, 240000));
  ASSERT_EQ(model.stage, Stage::done) << model.status.toStdString();
  const QString clouds = scan + "/Point clouds";
  EXPECT_TRUE(QFileInfo::exists(clouds + "/LIDAR_scansim_slam.ply")) << model.status.toStdString();
  EXPECT_TRUE(QFileInfo::exists(clouds + "/LIDAR_scansim_slam.trajectory.txt"));
  EXPECT_TRUE(QFileInfo::exists(clouds + "/LIDAR_scansim_slam.path.txt"));
  EXPECT_FALSE(QFileInfo::exists(scan + "/EXPORT_quarlis"));
  ASSERT_FALSE(model.clouds.empty());
}

}  // namespace
}  // namespace quarlis::app

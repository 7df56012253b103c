// The done cards of whole extractions through the application's worker and
// the real engine, on generated scans: what each says, word for word.
#include "app/core/loc.h"
#include "app/models/app_model.h"

#include "testing/build_paths.h"
#include "testing/colmap_dataset.h"
#include "testing/qt/widget_test.h"
#include "testing/replay_runner.h"
#include "testing/scansim/scansim.h"
#include "testing/shared_scans.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace quarlis::app {
namespace {

using quarlis::testing::waitFor;

QByteArray readAll(const QString& path)
{
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs the model's extraction of the scan folder to its end.
void extractAll(AppModel& model, const QString& scan)
{
  model.accept(scan);
  ASSERT_EQ(model.stage, Stage::loaded) << model.status.toStdString();
  model.extract();
  ASSERT_TRUE(waitFor([&] { return !model.busy(); }, 280000));
  ASSERT_EQ(model.stage, Stage::done) << model.status.toStdString();
}

// A COLMAP dataset run says how many images it posed and in which mode, in
// its own words: no points exported, no georeferencing for a scan without GNSS.
TEST(DoneCards, DatasetRun)
{
  Loc::instance().setLang("en");
  QTemporaryDir tmp;
  const QString scan = tmp.path() + "/scan";
  const auto made = quarlis::testing::copyOfSharedScan("colmap_markers", quarlis::testing::colmapScanOptions(),
                                                        scan.toStdString());
  ASSERT_TRUE(made.ok) << made.error;
  AppModel model;
  ASSERT_FALSE(model.engineError);
  model.useNewEngine = false;
  model.setExportKind(ExportKind::gsplat);
  ASSERT_TRUE(model.exportColmap);
  extractAll(model, scan);
  ASSERT_TRUE(model.colmapDir);
  // The posed images as the dataset lists them: an image's line holds ten
  // fields (its points' line a multiple of three, maybe none).
  int images = 0;
  for (const QString& l : QString::fromUtf8(readAll(*model.colmapDir + "/sparse/0/images.txt")).split('\n'))
    images += !l.startsWith('#') && l.split(' ', Qt::SkipEmptyParts).size() == 10 ? 1 : 0;
  ASSERT_GT(images, 0);
  EXPECT_EQ(model.status.section('\n', 0, 0),
            QStringLiteral("Done: COLMAP dataset, %1 posed images · perspective (Polycam/3DGS) (filed under “Gaussian”)")
                .arg(images));
  EXPECT_FALSE(model.status.contains("points exported")) << model.status.toStdString();
  EXPECT_FALSE(model.status.contains("Georeferenced")) << model.status.toStdString();
}

// Two tripod stations on two storeys, filmed by the scanner's camera at
// each stop: the station path colours the cloud itself, and the card's
// colour line gives each station's share and the pictures used.
TEST(DoneCards, StationModeWithCameras)
{
  Loc::instance().setLang("en");
  quarlis::scansim::ScanSimOptions o;
  o.scanName = "etages";
  o.storeys = 2;
  o.stations = 2;
  o.stationPresses = true;
  o.stationLeverArm = 0.07;
  o.stationStillSeconds = 4;
  o.accelBias = {0, 0, 0};
  o.pointsPerSweep = 1500;
  o.writeLabels = false;
  o.operatorVisible = false;
  o.cameras.enabled = true;
  o.cameras.width = 240;
  o.cameras.height = 320;
  o.cameras.supersample = 1;
  o.cameras.stationStopsOnly = true;
  QTemporaryDir tmp;
  const QString scan = tmp.path() + "/etages";
  const auto made = quarlis::testing::copyOfSharedScan("stations_two_storeys_camera", o, scan.toStdString());
  ASSERT_TRUE(made.ok) << made.error;
  ASSERT_GT(made.images, 0);
  // The runner replays the walk's truth: the station path without a SLAM's wait.
  const QString runner = tmp.path() + "/runner";
  quarlis::testing::makeReplayRunner(runner.toStdString(), quarlis::testing::gorranProgram(),
                                     quarlis::testing::varuConfigDir(), (scan + "/truth/truth.tum").toStdString());
  qputenv("DODUZ_VARU_BIN", (runner + "/gorran").toUtf8());
  qputenv("DODUZ_VARU_LOOP_WAIT", "0");

  AppModel model;
  ASSERT_FALSE(model.engineError);
  model.useNewEngine = true;
  model.colorize = true;
  extractAll(model, scan);
  qunsetenv("DODUZ_VARU_BIN");
  qunsetenv("DODUZ_VARU_LOOP_WAIT");

  // Each station's share from the run's report, as the engine wrote it.
  const QJsonArray colour =
      QJsonDocument::fromJson(readAll(scan + "/Point clouds/LIDAR_etages_stations.json")).object()["color"].toArray();
  ASSERT_EQ(colour.size(), 2) << model.status.toStdString();
  QStringList shares;
  qint64 frames = 0;
  for (const QJsonValue& v : colour) {
    const QJsonObject c = v.toObject();
    ASSERT_GT(c["points"].toDouble(), 0);
    shares << QString::number(std::lround(100 * c["colored"].toDouble() / c["points"].toDouble())) + " %";
    frames += qint64(c["frames"].toDouble());
  }
  const QStringList card = model.status.split('\n');
  ASSERT_GE(card.size(), 2) << model.status.toStdString();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^Done: [0-9 ,]+ points exported \\(filed under “Point clouds” / “Gaussian”\\)$"))
                  .match(card[0])
                  .hasMatch())
      << card[0].toStdString();
  EXPECT_EQ(card[1], QStringLiteral("Colour: %1 colorized by station (%2 images)").arg(shares.join(" · ")).arg(frames));
  EXPECT_FALSE(model.status.contains("colorization impossible")) << model.status.toStdString();
  EXPECT_TRUE(QFile::exists(scan + "/Point clouds/LIDAR_etages_stations_Color.ply") ||
              !QDir(scan + "/Point clouds").entryList({"*_Color.ply"}).isEmpty());
}

}  // namespace
}  // namespace quarlis::app

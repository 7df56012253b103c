// The state model against the real engine: scan input on hand-made folders,
// the extraction driver on a synthetic scan, the worker's files.
#include "app/core/durees_extraction.h"
#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/core/project_layout.h"
#include "app/core/projects.h"
#include "app/ffi/talvex.h"
#include "app/home/home_screen.h"
#include "app/models/app_model.h"
#include "app/models/extraction_worker.h"

#include "testing/qt/widget_test.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include "testing/build_paths.h"

namespace quarlis::app {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

// Creates the parent folders and replaces older content, so a second call on a path rewrites the
// file. ASSERT_TRUE needs a void function and leaves only this helper when it fails; the calling
// test goes on.
void touch(const QString& path, const QByteArray& bytes = "x")
{
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

// A missing file reads as empty, so comparing with non-empty content also proves that the file
// exists.
QByteArray readAll(const QString& path)
{
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString scansim() { return QString::fromStdString(quarlis::testing::binaryPath("testing/scansim/scansim")); }

TEST(ScanExtraction, SyntheticScanToPointClouds)
{
  QTemporaryDir tmp;
  const QString scan = tmp.path() + "/scan10";
  // execute() blocks until the generator exits, so the scan folder is complete before the model
  // reads it.
  ASSERT_EQ(QProcess::execute(scansim(), {"--seconds", "10", scan}), 0);
  AppModel model;
  ASSERT_FALSE(model.engineError) << model.engineError->toStdString();
  model.accept(scan);
  ASSERT_EQ(model.stage, Stage::loaded) << model.status.toStdString();
  ASSERT_EQ(model.sources.size(), 1u);
  EXPECT_EQ(model.deviceModel, "DIZ7");
  // A station photo exported from Studio beside its .insp: the run copies it.
  touch(scan + "/photos360/st1.insp", "insp");
  // The space after \xD8 ends the hex escape; without it the "e" of the next word would be read as
  // one more hex digit.
  touch(scan + "/photos360/st1.JPG", "\xFF\xD8 equirectangular");
  ::testing::internal::CaptureStderr();
  model.extract();
  // The stage must already have changed when extract() returns. Otherwise the wait below would see
  // an idle model and end before the run had begun.
  EXPECT_TRUE(model.busy());
  const bool ended = waitFor([&] { return !model.busy(); }, 240000);
  // The capture is closed before the assertion on `ended`: a failed ASSERT leaves the test at once
  // and would keep stderr redirected for the tests that follow.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  ASSERT_EQ(model.stage, Stage::done) << model.status.toStdString();
  // The copy takes the photo's stem, adds "_equirect" and gets a lower-case extension, although
  // the source is named .JPG.
  EXPECT_EQ(readAll(scan + "/ExportPhoto360-Jpg/st1_equirect.jpg"), "\xFF\xD8 equirectangular");
  EXPECT_NE(log.find("[extraction] 1 photo(s) 360 de station → ExportPhoto360-Jpg/\n"), std::string::npos) << log;
  const QString clouds = scan + "/Point clouds";
  EXPECT_TRUE(QFileInfo::exists(clouds + "/LIDAR_scansim_slam.ply")) << model.status.toStdString();
  EXPECT_TRUE(QFileInfo::exists(clouds + "/LIDAR_scansim_slam.trajectory.txt"));
  EXPECT_TRUE(QFileInfo::exists(clouds + "/LIDAR_scansim_slam.path.txt"));
  // The clouds are expected in "Point clouds", and the run's working folder must not be left
  // behind.
  EXPECT_FALSE(QFileInfo::exists(scan + "/EXPORT_quarlis"));
  ASSERT_FALSE(model.clouds.empty());
  // The run's duration is recorded beside the new cloud and ends the status.
  const QString shown = DureesExtraction::texte(clouds + "/LIDAR_scansim_slam.ply");
  EXPECT_TRUE(shown.startsWith("⏱ ")) << shown.toStdString();
  // mid(2) drops the clock sign and the space, one UTF-16 unit each, because the status carries
  // the duration without the sign.
  EXPECT_TRUE(model.status.endsWith(shown.mid(2))) << model.status.toStdString();
}

// No source and no tripod scan in the folder: extract() changes nothing.
TEST(ScanExtraction, NothingToExtract)
{
  QTemporaryDir tmp;
  AppModel model;
  model.accept(tmp.path());
  QTest::qWait(50);  // the preferences' own notification at start
  const Stage before = model.stage;
  const QString status = model.status;
  int notified = 0;
  QObject::connect(&model, &AppModel::changed, [&] { ++notified; });
  // The future is kept to check that it is already finished on return: with nothing to do, no
  // worker is started.
  auto run = model.extract();
  EXPECT_TRUE(run.isFinished());
  // Lets queued events run, so that a notification posted for a later turn would be counted too.
  QTest::qWait(50);
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(model.stage, before);
  EXPECT_EQ(model.status, status);
}

// A GGA sentence as the scanner logs it.
QByteArray gga(const char* lat, char ns, const char* lon, char ew, int quality)
{
  return QStringLiteral("$GNGGA,120000.00,%1,%2,%3,%4,%5,12,0.8,35.0,M,47.0,M,,*5B\r\n")
      .arg(lat)
      .arg(QChar(ns))
      .arg(lon)
      .arg(QChar(ew))
      .arg(quality)
      .toLatin1();
}

// Goes from paths to what accept() makes of them: stage, sources in order, selected source, clouds
// and status. Results are read right after the call, so accept() has to finish its scan before it
// returns.
TEST(ScanInput, WhatAPathHolds)
{
  QTemporaryDir tmp;
  const QString t = tmp.path();
  touch(t + "/single/scan.PLY");
  touch(t + "/single/map_raw.amap");
  touch(t + "/mixed/LIDAR_1.bag");
  touch(t + "/mixed/IMAGE_1.bag");
  touch(t + "/mixed/a.amap");
  touch(t + "/mixed/map_filter.amap");
  touch(t + "/nested/scan/LIDAR_2.bag");
  touch(t + "/share/ALL_0001.bag");
  touch(t + "/share/project_info.json", "{}");
  touch(t + "/loose/ALL_0001.bag");
  touch(t + "/empty/readme.txt");
  touch(t + "/clouds/a.ply");
  touch(t + "/clouds/b/c.las");
  touch(t + "/clouds/.hidden.ply");
  touch(t + "/clouds/plan.PDF");
  struct Case {
    const char* path;
    Stage stage;
    QStringList kinds;  // sources in order
    int selected;
    int clouds;
    const char* status;
  };
  // In "mixed" the IMAGE bag is no source, and the LiDAR bag is selected although it comes last,
  // at index 2. An .amap opened by itself counts as filtered even when its name says raw. "share"
  // and "loose" hold the same ALL_ bag; only the project_info.json beside it makes it an input.
  // "clouds" counts the .ply and the .las one folder down, but neither the hidden file nor the
  // PDF.
  const Case cases[] = {
      {"single/scan.PLY", Stage::loaded, {}, 0, 1, "st_cloud_ready"},
      {"single/map_raw.amap", Stage::loaded, {"filteredAmap"}, 0, 0, "st_amap_ready"},
      {"mixed", Stage::loaded, {"filteredAmap", "rawAmap", "lidarBag"}, 2, 0, "st_rawbag"},
      {"nested", Stage::loaded, {"lidarBag"}, 0, 0, "st_rawbag"},
      {"share", Stage::loaded, {"lidarBag"}, 0, 0, "st_rawbag"},
      {"loose", Stage::error, {}, 0, 0, "st_none"},
      {"empty", Stage::error, {}, 0, 0, "st_none"},
      {"clouds", Stage::loaded, {}, 0, 2, "st_n_clouds"},
  };
  // One model takes every row in turn, so each accept() must also clear the sources, clouds and
  // selection left by the row before: "nested" expects index 0 right after "mixed" left 2.
  AppModel model;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    model.accept(t + "/" + c.path);
    EXPECT_EQ(model.stage, c.stage);
    QStringList kinds;
    for (const Source& s : model.sources)
      kinds << s.kind;
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(model.selectedSource, c.selected);
    EXPECT_EQ(int(model.clouds.size()), c.clouds);
    // Two of the texts take an argument, the file name or the number of clouds, and are built with
    // trf(); the others are plain lookups.
    const QString expected = QString(c.status) == "st_cloud_ready" ? l10n::trf(c.status, "scan.PLY")
                             : QString(c.status) == "st_n_clouds"  ? l10n::trf(c.status, c.clouds)
                                                                   : l10n::tr(c.status);
    EXPECT_EQ(model.status, expected);
  }
  // Counts plan.PDF of the last row accepted, so "clouds" has to stay at the end of the table. The
  // upper-case extension must be recognised.
  EXPECT_EQ(model.documents.size(), 1u);
  EXPECT_TRUE(AppModel::isScanFolder(t + "/mixed"));
  EXPECT_TRUE(AppModel::isScanFolder(t + "/nested"));
  EXPECT_FALSE(AppModel::isScanFolder(t + "/loose"));

  // At most 300 files are listed.
  for (int i = 0; i < 500; ++i)
    touch(t + "/many/" + QString::number(i) + ".ply");
  model.accept(t + "/many");
  EXPECT_EQ(model.clouds.size(), 300u);

  // Recents: one entry per path, newest first, at most ten.
  for (int i = 0; i < 12; ++i)
    model.accept(t + "/r" + QString::number(i));
  // After r0 to r11 the list holds r11 down to r2. Accepting r5 again moves it to the front
  // instead of adding it, so the size stays 10. None of these folders exists: a path is remembered
  // even when nothing can be read from it.
  model.accept(t + "/r5");
  EXPECT_EQ(model.recents.size(), 10);
  EXPECT_EQ(model.recents.front(), t + "/r5");
  EXPECT_EQ(model.recents.count(t + "/r5"), 1);
  EXPECT_EQ(Prefs::value("recents").toStringList(), model.recents);
  // Clearing the input resets the stage but must leave the recent inputs alone.
  model.clearInput();
  EXPECT_EQ(model.stage, Stage::idle);
  EXPECT_EQ(model.recents.size(), 10);
}

TEST(ScanInput, DeviceModelAndCameras)
{
  QTemporaryDir tmp;
  struct Case {
    const char* calib;
    const char* model;
  };
  // A model name is shown in upper case; without one, the start of the serial number decides. An
  // unknown serial number or a file that is not JSON gives an empty model, and since the same
  // AppModel is reused, these rows also check that the earlier DIZ7 is forgotten.
  const Case cases[] = {
      {R"({"device":{"model":"diz7"}})", "DIZ7"},
      {R"({"device":{"SN":"diz7a1234"}})", "DIZ7"},
      {R"({"device":{"SN":"abc"}})", ""},
      {"not json", ""},
  };
  AppModel model;
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calib);
    const QString dir = tmp.path() + "/s" + QString::number(i++);
    touch(dir + "/calibration/calib.json", c.calib);
    touch(dir + "/LIDAR_x.bag");
    // Both spellings of the prefix, "camera_" and "Camera-", are cut from the listed names; a
    // folder without the prefix is not counted.
    QDir().mkpath(dir + "/camera/camera_front");
    QDir().mkpath(dir + "/camera/Camera-left");
    QDir().mkpath(dir + "/camera/other");
    model.accept(dir);
    EXPECT_EQ(model.deviceModel, c.model);
    EXPECT_EQ(model.cameraCount, 2);
    EXPECT_EQ(model.cameraNames, (QStringList{"front", "left"}));
  }
}

// Checks the path from a logged fix to a UTM system: position, zone code, central meridian and
// false northing, with the flags that the rover and base files set.
TEST(ScanInput, GeoDetection)
{
  QTemporaryDir tmp;
  struct Case {
    const char* name;
    QByteArray gga;      // content of gga.txt (empty: none)
    QByteArray rtk;      // content of rtk_1.bin (empty: none)
    bool rtcm;
    std::optional<double> lat, lon;
    int code;
    double meridian;
    // The default stands on the last member so that a row can leave it out; only the row with an
    // upper-case file name sets it.
    const char* rtkName = "rtk_1.bin";
  };
  // The zone is the longitude plus 180, divided by 6, rounded down, plus 1. Paris: 182.34 / 6
  // gives 30, so zone 31, code 32631 and meridian 31 * 6 - 183 = 3. South of the equator the code
  // starts at 32700: 18.5 gives zone 34 and 32734. Longitude 180 would give 61 and is held at zone
  // 60. In "rover-binary" the literal is split before "b", which would otherwise join the hex
  // escape.
  const Case cases[] = {
      {"paris", gga("4851.2000", 'N', "00220.4000", 'E', 1), {}, false, 48.853333, 2.34, 32631, 3},
      {"skip-quality-0",
       gga("1000.0000", 'N', "01000.0000", 'E', 0) + gga("4851.2000", 'N', "00220.4000", 'E', 4),
       {},
       false,
       48.853333,
       2.34,
       32631,
       3},
      {"west", gga("4000.0000", 'N', "00030.0000", 'W', 1), {}, false, 40.0, -0.5, 32630, -3},
      {"south", gga("3354.0000", 'S', "01830.0000", 'E', 2), {}, false, -33.9, 18.5, 32734, 21},
      {"date-line", gga("1000.0000", 'N', "18000.0000", 'E', 1), {}, false, 10.0 + 0.0, 180.0, 32660, 177},
      {"rover-binary",
       {},
       QByteArray("\x01\x02\xb5" "b") + gga("4851.2000", 'N', "00220.4000", 'E', 1),
       true,
       48.853333,
       2.34,
       32631,
       3},
      {"rover-as-the-scanner-names-it",
       {},
       gga("4851.2000", 'N', "00220.4000", 'E', 1),
       true,
       48.853333,
       2.34,
       32631,
       3,
       "RTK_0001.BIN"},
      {"none", {}, {}, false, std::nullopt, std::nullopt, 0, 0},
  };
  AppModel model;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString dir = tmp.path() + "/" + c.name;
    touch(dir + "/LIDAR_x.bag");
    if (!c.gga.isEmpty())
      touch(dir + "/gga.txt", c.gga);
    if (!c.rtk.isEmpty())
      touch(dir + "/" + c.rtkName, c.rtk);
    if (c.rtcm)
      touch(dir + "/diff_data.rtcm");
    model.accept(dir);
    // PPK is switched on by the rover file alone; the base file only sets its own flag.
    EXPECT_EQ(model.hasRtkRover, !c.rtk.isEmpty());
    EXPECT_EQ(model.usePPK, !c.rtk.isEmpty());
    EXPECT_EQ(model.hasBaseRtcm, c.rtcm);
    ASSERT_EQ(model.geoLat.has_value(), c.lat.has_value());
    // Only gga.txt counts for hasGps(). The rover rows have a position, read from the binary file,
    // and still expect false.
    EXPECT_EQ(model.hasGps(), !c.gga.isEmpty());
    // The row without a fix has no numbers to compare, and reading its empty optionals would be
    // undefined.
    if (!c.lat)
      continue;
    EXPECT_NEAR(*model.geoLat, *c.lat, 1e-6);
    EXPECT_NEAR(*model.geoLon, *c.lon, 1e-6);
    ASSERT_TRUE(model.autoCrs);
    EXPECT_EQ(model.autoCrs->code, c.code);
    EXPECT_EQ(model.autoCrs->p1, c.meridian);
    // A southern zone adds 10000000 to its northings so that they stay positive; a northern one
    // adds nothing.
    EXPECT_EQ(model.autoCrs->fn, *c.lat < 0 ? 10000000 : 0);
    // The detected system is also preselected as the one to use.
    EXPECT_EQ(model.crs, model.autoCrs);
  }
}

TEST(ExtractionDriver, OptionsBaseNamesAndExportKinds)
{
  AppModel model;
  struct Case {
    Source source;
    bool colorize;
    std::optional<QString> dataset;
    bool colmap;
    const char* base;
  };
  // A device map keeps its plain stem even with colour on. A bag gets "_slam", and "_Color" when
  // coloured. The dataset name counts only while the dataset export is on: "  Site A/B " is
  // trimmed, then its space and slash become underscores.
  const Case cases[] = {
      {{"rawAmap", "/s/map.amap"}, true, std::nullopt, false, "map"},
      {{"lidarBag", "/s/scan1.bag"}, true, std::nullopt, false, "scan1_slam_Color"},
      {{"lidarBag", "/s/scan1.bag"}, false, std::nullopt, false, "scan1_slam"},
      {{"lidarBag", "/s/scan1.bag"}, false, QStringLiteral("  Site A/B "), true, "Site_A_B"},
      {{"lidarBag", "/s/scan1.bag"}, false, QStringLiteral("  Site A/B "), false, "scan1_slam"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    model.colorize = c.colorize;
    model.datasetName = c.dataset;
    model.exportColmap = c.colmap;
    EXPECT_EQ(model.baseName(c.source), c.base);
  }

  // A device map with only the dataset chosen: no format, no colour.
  model.exportPly = false;
  model.exportColmap = true;
  model.colorize = true;
  model.georef = true;
  model.crs = utmEntry(48.85, 2.34);
  // Colour, dataset and georeferencing are all switched on in the model, yet the options of a
  // device map must carry them as off: the kind of source overrides the fields.
  QVariantMap o = model.extractionOptions({"rawAmap", "/s/map.amap"}, std::nullopt, std::nullopt);
  // Fixes the number of keys handed to the engine; an option added or removed has to change this
  // number too.
  EXPECT_EQ(o.size(), 29);
  EXPECT_TRUE(o.value("formats").toList().isEmpty());
  EXPECT_FALSE(o.value("colorize").toBool());
  EXPECT_FALSE(o.value("colmap").toBool());
  EXPECT_FALSE(o.value("georef").toBool());
  EXPECT_FALSE(o.value("crs").isValid());
  EXPECT_EQ(o.value("egoTrailRange").toDouble(), 0.0);
  EXPECT_EQ(o.value("outDir").toString(), "/s/EXPORT_quarlis");
  // The same fields with a bag as source: now the system goes through, and the trail range is the
  // field's default, 0.65, instead of 0.
  o = model.extractionOptions({"lidarBag", "/s/scan1.bag"}, std::nullopt, std::nullopt);
  EXPECT_EQ(o.value("crs").toMap().value("code").toInt(), 32631);
  EXPECT_EQ(o.value("egoTrailRange").toDouble(), 0.65);

  model.crs.reset();
  model.autoCrs = utmEntry(-33.9, 18.5);
  model.exportPly = model.exportXyz = model.exportE57 = model.exportLas = false;
  // With every format off, choosing the cloud tile turns .ply on, so the tile does not start
  // without an output.
  model.setExportKind(ExportKind::cloud);
  EXPECT_TRUE(model.exportPly);
  model.exportE57 = true;
  // The kinds exclude each other: choosing splat must drop both .ply and the E57 format set just
  // before.
  model.setExportKind(ExportKind::splat);
  EXPECT_TRUE(model.exportSplat);
  EXPECT_FALSE(model.exportPly || model.exportE57 || model.exportXyz);
  model.georef = false;
  // LAS output turns georeferencing on and fills the empty system from the detected one.
  model.setExportKind(ExportKind::las);
  EXPECT_TRUE(model.exportLas && model.georef);
  EXPECT_EQ(model.crs, model.autoCrs);
  model.setExportKind(ExportKind::gsplat);
  EXPECT_TRUE(model.exportColmap);
  EXPECT_FALSE(model.exportSplat || model.exportLas);

  // No source and no tripod scan: nothing changes, nobody is told.
  model.sources.clear();
  int notified = 0;
  QObject::connect(&model, &AppModel::changed, [&] { ++notified; });
  const QString before = model.status;
  model.extract();
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(model.status, before);
  // A source without any format: the status asks for one.
  model.sources = {{"lidarBag", "/s/scan1.bag"}};
  model.selectedSource = 0;
  model.exportColmap = false;
  // No format is left on at this point: .ply, E57 and XYZ went with the splat kind, splat and LAS
  // with the gsplat kind, and the dataset is cleared above. The run must stop at the message with
  // the stage still idle.
  model.extract();
  EXPECT_EQ(model.status, l10n::tr("st_select_format"));
  EXPECT_EQ(model.stage, Stage::idle);
}

TEST(AppModelFiles, NewCloudFiles)
{
  QTemporaryDir tmp;
  touch(tmp.path() + "/a.ply");
  touch(tmp.path() + "/b.PLY");
  touch(tmp.path() + "/c.las");
  AppModel model;
  model.markNewPlyFiles(tmp.path());
  EXPECT_TRUE(model.isNewFile(tmp.path() + "/a.ply"));
  EXPECT_TRUE(model.isNewFile(tmp.path() + "/b.PLY"));
  EXPECT_FALSE(model.isNewFile(tmp.path() + "/c.las"));
  // The stored set is loaded by the event loop, which has not run since the model was built, so
  // the list holds just the two files marked here.
  EXPECT_EQ(Prefs::value("new_cloud_files").toStringList().size(), 2);
  int notified = 0;
  QObject::connect(&model, &AppModel::changed, [&] { ++notified; });
  // This file was never marked, so nothing is stored and no screen is told to refresh.
  model.markFileSeen(tmp.path() + "/c.las");
  EXPECT_EQ(notified, 0);
  model.markFileSeen(tmp.path() + "/a.ply");
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(Prefs::value("new_cloud_files").toStringList(), QStringList{tmp.path() + "/b.PLY"});

  // Another model (the next run) loads the set and the recent inputs.
  AppModel next;
  // The constructor only queues the loading, so the set is still empty right after it; the wait
  // gives the event loop the turn it needs.
  ASSERT_TRUE(waitFor([&] { return next.isNewFile(tmp.path() + "/b.PLY"); }, 1000));

  // A deleted file leaves the lists even when it was already gone.
  model.accept(tmp.path());
  ASSERT_EQ(model.clouds.size(), 3u);
  // accept() has moved the loose clouds into this subfolder, so the list holds the new paths and
  // not those created above.
  const QString filed = tmp.path() + "/Point clouds/";
  // Removed behind the model's back first, so deleteFile() finds nothing on disk and must still
  // drop the entry.
  QFile::remove(filed + "c.las");
  model.deleteFile(filed + "c.las");
  EXPECT_EQ(model.clouds.size(), 2u);
  model.addCloudFile(filed + "a.ply");
  EXPECT_EQ(model.clouds.size(), 2u);
}

TEST(ProjectLayout, TidyUp)
{
  QTemporaryDir tmp;
  const QString r = tmp.path();
  touch(r + "/scan_slam.ply", "first");
  touch(r + "/scan_slam.trajectory.txt", "t1");
  touch(r + "/plan.pdf");
  touch(r + "/.DS_Store");
  touch(r + "/._scan.ply");
  QDir().mkpath(r + "/x_colmap");
  ProjectLayout::tidyProject(r);
  // Clouds, their side files, plans and datasets each go to their own folder, while names that
  // begin with a dot stay where they are, even "._scan.ply" with its cloud extension.
  for (const char* p : {"Point clouds/scan_slam.ply", "Point clouds/scan_slam.trajectory.txt", "Plans/plan.pdf",
                        "Gaussian/x_colmap", ".DS_Store", "._scan.ply"})
    EXPECT_TRUE(QFileInfo::exists(r + "/" + p)) << p;

  // A second cloud of that name takes a free name and brings its side files
  // along under the new stem; the first cloud's stay as they were.
  touch(r + "/EXPORT_quarlis/scan_slam.ply", "second");
  touch(r + "/EXPORT_quarlis/scan_slam.trajectory.txt", "t2");
  touch(r + "/EXPORT_quarlis/scan_slam.mapsample.bin", "m2");
  touch(r + "/EXPORT_quarlis/run.log");
  QDir().mkpath(r + "/EXPORT_quarlis/x_colmap");
  const auto tidied = ProjectLayout::tidyProject(r);
  const QString pc = r + "/Point clouds/";
  EXPECT_EQ(readAll(pc + "scan_slam.ply"), "first");
  EXPECT_EQ(readAll(pc + "scan_slam_2.ply"), "second");
  EXPECT_EQ(readAll(pc + "scan_slam.trajectory.txt"), "t1");
  EXPECT_EQ(readAll(pc + "scan_slam_2.trajectory.txt"), "t2");
  EXPECT_EQ(readAll(pc + "scan_slam_2.mapsample.bin"), "m2");
  // The sample belongs to the second cloud. Under the old stem it would be taken for the first
  // cloud's, which has none.
  EXPECT_FALSE(QFileInfo::exists(pc + "scan_slam.mapsample.bin"));
  // The dataset folder takes the next free name and says where it went.
  EXPECT_TRUE(QFileInfo(r + "/Gaussian/x_colmap_2").isDir());
  EXPECT_EQ(tidied.lastDatasetDir, r + "/Gaussian/x_colmap_2");
  // A file matching no rule keeps its folder alive.
  EXPECT_TRUE(QFileInfo::exists(r + "/EXPORT_quarlis/run.log"));

  // A side file of a cloud that keeps its name replaces the older one.
  QFile::remove(r + "/EXPORT_quarlis/run.log");
  touch(r + "/EXPORT_quarlis/scan_slam.trajectory.txt", "t3");
  ProjectLayout::tidyProject(r);
  EXPECT_EQ(readAll(pc + "scan_slam.trajectory.txt"), "t3");
  // With run.log gone and the trajectory moved, the export folder is empty and is removed.
  EXPECT_FALSE(QFileInfo::exists(r + "/EXPORT_quarlis"));

  // Only a path that ends in the known subfolder is cut back to the project; a file inside it
  // comes back unchanged.
  EXPECT_EQ(ProjectLayout::rootFrom("/a/b/Point clouds"), "/a/b");
  EXPECT_EQ(ProjectLayout::rootFrom("/a/b/Point clouds/x.ply"), "/a/b/Point clouds/x.ply");
  // The match is case-sensitive: "x_colmap" was filed as a dataset above, "x_COLMAP" is none.
  EXPECT_TRUE(ProjectLayout::isDataset("SPLAT_x"));
  EXPECT_FALSE(ProjectLayout::isDataset("x_COLMAP"));
}

TEST(Projects, StoreAndMultiScanProjects)
{
  // Four stored entries, two of them usable: the one with an unreadable date and the one that is
  // not JSON are dropped on load. The rest are sorted by last opening, newest first.
  Prefs::setValue("projects", QStringList{
                                  R"({"name":"old","path":"/p/old","lastOpened":"2024-01-01T10:00:00.000"})",
                                  R"({"name":"bad","path":"/p/bad","lastOpened":"not a date"})",
                                  R"({"name":"new","path":"/p/new","lastOpened":"2025-01-01T10:00:00.000"})",
                                  "not json",
                              });
  ProjectStore& store = ProjectStore::instance();
  store.load();
  ASSERT_EQ(store.projects().size(), 2u);
  EXPECT_EQ(store.projects()[0].name, "new");
  // The path identifies a project. A known one keeps its stored name, so "renamed" is ignored, but
  // the new date moves it to the front.
  store.upsert("renamed", "/p/old", QDateTime::currentDateTime());
  EXPECT_EQ(store.projects()[0].name, "old");
  EXPECT_EQ(Prefs::value("projects").toStringList().size(), 2);
  int notified = 0;
  QObject::connect(&store, &ProjectStore::changed, [&] { ++notified; });
  store.remove("/p/none");
  // Removing an unknown path still notifies once.
  EXPECT_EQ(notified, 1);
  EXPECT_FALSE(store.byPath("/p/none"));

  QTemporaryDir tmp;
  touch(tmp.path() + "/s1/LIDAR_1.bag");
  touch(tmp.path() + "/s2/LIDAR_2.bag");
  AppModel model;
  // Blank names and names made only of dots are refused before any folder is made; "." and ".."
  // would otherwise point at the parent folder or above it.
  for (const char* bad : {"", "  ", ".", "..", " ... "})
    EXPECT_EQ(model.createMultiProject(bad, tmp.path(), {}), QStringLiteral("Nom de projet vide.")) << bad;
  // The name is trimmed and its colon and slash become underscores, while the inner space stays,
  // giving "Site_ A_B". The scan "/gone" does not exist and is left out, so two scans remain.
  ASSERT_EQ(model.createMultiProject("  Site: A/B ", tmp.path(), {tmp.path() + "/s1", tmp.path() + "/s2", "/gone"}),
            std::nullopt);
  const QString dir = tmp.path() + "/Site_ A_B";
  const QJsonObject manifest = QJsonDocument::fromJson(readAll(dir + "/project.json")).object();
  EXPECT_EQ(manifest.value("kind").toString(), "multiscan");
  // Looks at the raw text, since parsing would hide the indentation: the manifest is written on
  // several lines, two spaces deep.
  EXPECT_TRUE(readAll(dir + "/project.json").contains("\n  \"kind\""));
  EXPECT_EQ(model.multiRoot, dir);
  EXPECT_EQ(model.multiScans.size(), 2);
  EXPECT_EQ(model.sources.size(), 2u);
  // A scan's output goes to the project folder, not to the scan's own.
  EXPECT_EQ(model.outputRoot(model.sources[0]), dir);
}

// Three million points against a budget of 1.5 million: the copy must keep every second point, and
// the expected values can be computed from the point's index alone.
TEST(CloudFill, ThreeMillionPointsToTheBudget)
{
  QTemporaryDir tmp;
  const int64_t n = 3'000'000;
  QByteArray ply = QStringLiteral("ply\nformat binary_little_endian 1.0\nelement vertex %1\n"
                                  "property float x\nproperty float y\nproperty float z\nend_header\n")
                       .arg(n)
                       .toLatin1();
  // 12 bytes a point, three floats of 4 bytes, as the header declares. They are written in the
  // host's byte order, so the test needs a little-endian machine to match the header.
  QByteArray body(qsizetype(n * 12), 0);
  auto* f = reinterpret_cast<float*>(body.data());
  for (int64_t i = 0; i < n; ++i) {
    f[3 * i] = float(i % 1000);
    f[3 * i + 1] = float(i / 1000);
    f[3 * i + 2] = float(i % 7);
  }
  touch(tmp.path() + "/big.ply", ply + body);
  Talvex& t = Talvex::instance();
  const int64_t h = t.openCloudFile(tmp.path() + "/big.ply");
  ASSERT_GT(h, 0);
  const CloudData d = t.fillCloud(h);
  // The handle can be closed before the checks because `d` holds its own copy of the points.
  t.closeCloud(h);
  ASSERT_EQ(d.count, 1'500'000);
  ASSERT_EQ(d.positions.size(), 4'500'000u);
  // The first two points, one in the middle and the last one. For k = 1499999 the source index is
  // 2999998, so x is 998 and y is 2999.
  for (int64_t k : {int64_t(0), int64_t(1), int64_t(777'777), int64_t(1'499'999)}) {
    SCOPED_TRACE(k);
    const int64_t i = 2 * k;  // every second point
    EXPECT_EQ(d.positions[size_t(3 * k)], float(i % 1000));
    EXPECT_EQ(d.positions[size_t(3 * k + 1)], float(i / 1000));
  }
  // The file has positions only, so these are the values filled in for a cloud without colour or
  // intensity.
  EXPECT_EQ(d.colors[0], 200);
  EXPECT_EQ(d.colors[2], 210);
  ASSERT_TRUE(d.intensity);
  EXPECT_EQ((*d.intensity)[5], 200);
  // The bounds cover the whole file, not only the kept points: an even index never gives an x
  // above 998, yet the maximum must be 999.
  EXPECT_EQ(d.min[0], 0.0);
  EXPECT_EQ(d.max[0], 999.0);
  EXPECT_EQ(d.max[1], 2999.0);
  EXPECT_EQ(d.max[2], 6.0);
}

}  // namespace
}  // namespace quarlis::app

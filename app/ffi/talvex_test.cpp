// The engine binding against stand-in engines built beside this test, each
// lacking one function: what is required, the optional groups' fallbacks,
// lazy lookups, the long-text convention, one binding per thread; and the
// extraction driver's batch on an engine that fails one scan.
#include "app/core/durees_extraction.h"
#include "app/core/loc.h"
#include "app/ffi/talvex.h"
#include "app/models/app_model.h"
#include "app/models/extraction_worker.h"

#include "testing/mount_namespace.h"
#include "testing/qt/widget_test.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <future>
#include <latch>
#include <thread>
#include "testing/build_paths.h"

namespace quarlis::app {
namespace {

using quarlis::testing::waitFor;

QString fake(const char* variant) { return QString::fromStdString(quarlis::testing::binaryPath("app/fake_engines/libfake_talvex_%1.so")).arg(variant); }

void* openFake(const char* variant) { return Talvex::open({fake(variant)}); }

// First in this program: the main thread has no binding yet.
TEST(AppModelStart, WithoutTheEngine)
{
  Talvex::setCandidatesForTesting({"/nonexistent/libTalvex.so"});
  qputenv("QUARLIS_AUTOOPEN", "/nonexistent/scan");
  qputenv("QUARLIS_AUTOEXTRACT", "plain");
  AppModel model;
  qunsetenv("QUARLIS_AUTOOPEN");
  qunsetenv("QUARLIS_AUTOEXTRACT");
  ASSERT_TRUE(model.engineError);
  EXPECT_TRUE(model.engineError->startsWith("Moteur Talvex introuvable")) << model.engineError->toStdString();
  EXPECT_EQ(model.status, l10n::tr("st_drop"));
  // A missing automation path switches the automation off.
  QTest::qWait(3300);
  EXPECT_EQ(model.stage, Stage::idle);
  EXPECT_FALSE(model.folder);
  Talvex::setCandidatesForTesting({});
}

TEST(TalvexBinding, LibrarySearchOrderAndItsError)
{
  // The first candidate that opens wins; missing ones are passed over.
  void* lib = Talvex::open({"/nonexistent/libTalvex.so", fake("full"), fake("no_varu")});
  EXPECT_EQ(lib, ::dlopen(fake("full").toUtf8().constData(), RTLD_NOW | RTLD_NOLOAD));
  try {
    Talvex::open({"/a/libTalvex.so", "libTalvexAbsent.so", "/b/libTalvex.so"});
    FAIL() << "no library should open";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Moteur Talvex introuvable. Chemins essayés : [/a/libTalvex.so, libTalvexAbsent.so, /b/libTalvex.so]");
  }
  // Beside the program first, then the loader's search by bare name.
  const QStringList defaults = Talvex::candidates();
  ASSERT_GE(defaults.size(), 2);
  EXPECT_EQ(defaults[0], QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath() + "/libTalvex.so");
  EXPECT_EQ(defaults[1], "libTalvex.so");
  for (const QString& c : defaults)
    EXPECT_TRUE(c == "libTalvex.so" || QDir::isAbsolutePath(c)) << c.toStdString();
}

TEST(TalvexBinding, RequiredAndOptionalFunctions)
{
  try {
    Talvex binding(openFake("no_slice_dir"));
    FAIL() << "a library without doduz_slice_dir is rejected";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("doduz_slice_dir"), std::string::npos) << e.what();
  }

  Talvex full(openFake("full"));
  EXPECT_TRUE(full.fixedStationsDetect("/x"));
  QTemporaryDir tmp;
  EXPECT_EQ(full.fixedStationsImport("/x", tmp.filePath("o.ply"), true), 7);
  EXPECT_TRUE(full.projectorAvailable());
  EXPECT_EQ(full.cpuCap(), 5'000'000);
  EXPECT_FALSE(full.varuAvailable());  // the engine's own answer, 0
  EXPECT_EQ(full.slamChoice(), 3);
  EXPECT_EQ(full.buildMaquette("/c.ply", "/t"), 0);
  // At most 63 bytes of a longer version text.
  EXPECT_EQ(full.version().size(), 63);
  EXPECT_EQ(full.stage(), "slam|fake");
  auto slam = full.slamInfo();
  ASSERT_TRUE(slam);
  EXPECT_TRUE(slam->usedVaru);
  EXPECT_FALSE(full.geoInfo());
  EXPECT_FALSE(full.crsInfo());
  EXPECT_FALSE(full.colorInfo());

  // Without detection the group ends there: the import is absent too.
  Talvex noDetect(openFake("no_fixed_detect"));
  EXPECT_FALSE(noDetect.fixedStationsDetect("/x"));
  EXPECT_EQ(noDetect.fixedStationsImport("/x", "/x/o.ply", true), -99);

  Talvex noOpacity(openFake("no_proj_opacity"));
  EXPECT_FALSE(noOpacity.projectorAvailable());
  EXPECT_EQ(noOpacity.cpuCap(), 1'500'000);
}

TEST(TalvexBinding, LazyFunctionsFallBackAndAreLookedUpAgain)
{
  Talvex noVaru(openFake("no_varu"));
  EXPECT_TRUE(noVaru.varuAvailable());
  const int after = noVaru.lazyLookups();
  EXPECT_TRUE(noVaru.varuAvailable());
  EXPECT_EQ(noVaru.lazyLookups(), after + 1);

  Talvex full(openFake("full"));
  full.varuAvailable();
  full.varuAvailable();
  EXPECT_EQ(full.lazyLookups(), 1);
  // Absent from every stand-in: answered by the fallback, never called.
  EXPECT_EQ(full.dumpImageFrames("/a.bag", "/out"), 0);
}

TEST(TalvexBinding, LongTextsAskAgainWhenTheyDoNotFit)
{
  void* lib = openFake("full");
  auto setLength = reinterpret_cast<void (*)(int32_t)>(::dlsym(lib, "fake_set_plan_length"));
  auto calls = reinterpret_cast<int32_t (*)()>(::dlsym(lib, "fake_plan_calls"));
  ASSERT_TRUE(setLength && calls);
  Talvex binding(lib);
  const int cap = 1 << 20;
  struct Case {
    int length;
    int calls;
  };
  for (const Case c : {Case{cap - 1, 1}, Case{cap, 2}, Case{2 * cap, 2}}) {
    SCOPED_TRACE(c.length);
    setLength(c.length);
    const int before = calls();
    const auto text = binding.plan2d(1);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), c.length);
    EXPECT_EQ(calls() - before, c.calls);
  }
  setLength(-2);
  EXPECT_FALSE(binding.plan2d(1));
}

struct LastCall {
  std::string name;
  double args[8] = {};
};

LastCall lastCall(void* lib)
{
  auto fn = reinterpret_cast<const char* (*)(double*)>(::dlsym(lib, "fake_last_call"));
  LastCall c;
  if (fn)
    c.name = fn(c.args);
  return c;
}

TEST(TalvexBinding, ScreenListsBecomeWholeVerticesAndDisks)
{
  void* lib = openFake("full");
  Talvex binding(lib);
  const std::vector<double> vp(16, 0.5);
  const std::vector<double> seven{1, 2, 3, 4, 5, 6, 7};
  const std::vector<double> eight{1, 2, 3, 4, 5, 6, 7, 8};

  binding.cropPolygon(1, vp, seven, 640, 480);
  LastCall c = lastCall(lib);
  EXPECT_EQ(c.name, "crop_polygon");
  EXPECT_EQ(c.args[0], 3);    // vertices
  EXPECT_EQ(c.args[1], 640);  // view width
  EXPECT_EQ(c.args[3], 1);    // keep inside

  binding.eraseDisks(1, vp, eight, 640, 480);
  c = lastCall(lib);
  EXPECT_EQ(c.name, "erase_disks");
  EXPECT_EQ(c.args[0], 2);

  // A band is chosen by the axis alone, with its default bounds.
  binding.eraseDisks(1, vp, eight, 640, 480, 1);
  c = lastCall(lib);
  EXPECT_EQ(c.name, "erase_disks_band");
  EXPECT_EQ(c.args[1], 1);
  EXPECT_EQ(c.args[2], 0);
  EXPECT_EQ(c.args[3], 0);
  binding.eraseDisks(1, vp, eight, 640, 480, -1, 2.5, 3.5);
  EXPECT_EQ(lastCall(lib).name, "erase_disks");

  // A short matrix is refused before the engine sees anything.
  binding.countPolygon(1, vp, seven, 640, 480);
  const std::vector<double> short15(15, 1.0);
  EXPECT_THROW(binding.cropPolygon(1, short15, seven, 640, 480), std::out_of_range);
  EXPECT_THROW(binding.transformPolygon(1, vp, seven, short15, 640, 480), std::out_of_range);
  EXPECT_THROW(binding.transformRange(1, short15, 0, 1), std::out_of_range);
  EXPECT_THROW(binding.eraseDisks(1, short15, eight, 640, 480, 2, 0, 1), std::out_of_range);
  EXPECT_EQ(lastCall(lib).name, "count_polygon");
}

TEST(TalvexBinding, GroundControlFit)
{
  void* lib = openFake("full");
  Talvex binding(lib);
  const int64_t h = binding.openCloudFile("/any.ply");
  std::vector<double> src, dst;
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 3; ++k) {
      src.push_back(i + 0.1 * k);
      dst.push_back(i + 0.1 * k + (k == 2 ? 0.5 * i : 0.0));
    }

  struct Case {
    const char* what;
    size_t srcValues, dstValues;
    int nFit;
    bool apply;
    bool answered;
    int passedFit;
    int checkCount;
  };
  const Case cases[] = {
      {"4 destination points for 5 sources", 15, 12, 0, false, false, 0, 0},
      {"one pair", 3, 3, 0, false, false, 0, 0},
      {"nFit 0 fits every pair", 15, 15, 0, false, true, 5, 0},
      {"nFit above n fits every pair", 16, 15, 9, false, true, 5, 0},
      {"two fitted, three check points", 15, 15, 2, true, true, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    binding.countPolygon(1, std::vector<double>(16, 0.0), {}, 1, 1);
    const auto fit = binding.gcpAlign(h, std::vector<double>(src.begin(), src.begin() + long(std::min<size_t>(c.srcValues, 15))),
                                      std::vector<double>(dst.begin(), dst.begin() + long(c.dstValues)), c.apply, 2,
                                      c.nFit);
    const LastCall call = lastCall(lib);
    ASSERT_EQ(fit.has_value(), c.answered);
    if (!c.answered) {
      EXPECT_EQ(call.name, "count_polygon");  // the engine was not called
      continue;
    }
    EXPECT_EQ(call.args[0], 5);
    EXPECT_EQ(call.args[1], c.passedFit);
    EXPECT_EQ(call.args[2], 2);
    EXPECT_EQ(call.args[3], c.apply ? 1 : 0);
    EXPECT_EQ(fit->checkCount, c.checkCount);
    EXPECT_EQ(fit->rms, 0.25);
    EXPECT_EQ(fit->yawDeg, 90.0);
    EXPECT_EQ(fit->rollDeg, 1.5);
    EXPECT_EQ(fit->pitchDeg, -2.5);
    EXPECT_EQ(fit->checkRms, 0.5);
    ASSERT_EQ(fit->residuals.size(), 15u);
    EXPECT_DOUBLE_EQ(fit->residuals[3 * 4 + 2], 2.0);  // dz of the fifth pair
    EXPECT_EQ(fit->residuals[0], 0.0);
    EXPECT_EQ(fit->handle.has_value(), c.apply);
    if (c.apply) {
      EXPECT_GE(*fit->handle, 1);
    }
  }
}

TEST(TalvexBinding, ImageBagsAndTheirFallbacks)
{
  // Missing from the engine: 0, and looked up again next time.
  Talvex plain(openFake("full"));
  char jpeg[128] = {};
  EXPECT_EQ(plain.imageBagIndex("/a.bag", "/a.idx"), 0);
  EXPECT_EQ(plain.imageBagRead("/a.bag", 1, 2, 3, true, 4, 5, jpeg), 0);
  const int lookups = plain.lazyLookups();
  EXPECT_EQ(plain.imageBagIndex("/a.bag", "/a.idx"), 0);
  EXPECT_EQ(plain.lazyLookups(), lookups + 1);

  Talvex withBags(openFake("image_bag"));
  EXPECT_EQ(withBags.imageBagIndex("/a.bag", "/a.idx"), 12);
  EXPECT_EQ(withBags.imageBagIndex("/fail.bag", "/a.idx"), 0);
  // The operation's order (length, size, start, compressed, offset, length)
  // rearranged into the engine's (start, length, compressed, size, …).
  const int n = withBags.imageBagRead("/a.bag", 200, 300, 100, true, 40, 50, jpeg);
  EXPECT_EQ(std::string(jpeg, size_t(std::max(n, 0))), "100 200 1 300 40 50");
}

TEST(TalvexBinding, OneBindingPerThread)
{
  Talvex::setCandidatesForTesting({fake("full")});
  Talvex* mine = &Talvex::instance();
  EXPECT_EQ(mine, &Talvex::instance());
  Talvex* a = nullptr;
  Talvex* b = nullptr;
  // Both workers alive together, as two running workers are.
  std::latch both(2);
  std::thread ta([&] {
    a = &Talvex::instance();
    both.arrive_and_wait();
  });
  std::thread tb([&] {
    b = &Talvex::instance();
    both.arrive_and_wait();
  });
  ta.join();
  tb.join();
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a, b);
  EXPECT_NE(a, mine);

  // A failed first use stores nothing: the next use starts over.
  std::thread tc([&] {
    Talvex::setCandidatesForTesting({"/nonexistent/libTalvex.so"});
    EXPECT_THROW(Talvex::instance(), std::runtime_error);
    Talvex::setCandidatesForTesting({fake("full")});
    EXPECT_NO_THROW(Talvex::instance());
  });
  tc.join();
}

TEST(TalvexBinding, FillCloudCopiesWhatTheEngineGives)
{
  Talvex binding(openFake("full"));
  const int64_t h = binding.openCloudFile("/any.ply");
  struct Case {
    int64_t maxN;
    int64_t count;
  };
  for (const Case c : {Case{1'500'000, 10}, Case{4, 4}, Case{0, 0}}) {
    SCOPED_TRACE(c.maxN);
    const CloudData d = binding.fillCloud(h, c.maxN);
    EXPECT_EQ(d.count, c.count);
    EXPECT_EQ(d.positions.size(), size_t(3 * c.count));
    EXPECT_EQ(d.colors.size(), size_t(3 * c.count));
    EXPECT_EQ(d.intensity.has_value(), c.count > 0);
    EXPECT_EQ(d.max[2], 5.0);
  }
  const CloudData unknown = binding.fillCloud(999'999);
  EXPECT_EQ(unknown.count, 0);
  EXPECT_FALSE(unknown.intensity);
  EXPECT_EQ(unknown.max[0], 0.0);
}

TEST(ExtractAll, StopsAtTheFirstFailedScan)
{
  Talvex::setCandidatesForTesting({fake("full")});
  QTemporaryDir tmp;
  const QString root = tmp.path() + "/multi";
  QStringList scans;
  for (const char* name : {"a", "b", "c"}) {
    const QString scan = tmp.path() + "/" + name;
    QDir().mkpath(scan);
    // The stand-in engine fails bags whose path holds "fail".
    QFile f(scan + "/LIDAR_" + (QLatin1String(name) == "b" ? QStringLiteral("fail") : QString(name)) + ".bag");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    scans << scan;
  }
  AppModel model;
  ASSERT_FALSE(model.engineError);
  ASSERT_EQ(model.createMultiProject("multi", tmp.path(), scans), std::nullopt);
  ASSERT_EQ(model.sources.size(), 3u);
  auto done = model.extractAll();
  ASSERT_TRUE(waitFor([&] { return done.isFinished(); }, 20000));
  EXPECT_EQ(model.stage, Stage::error);
  EXPECT_EQ(model.selectedSource, 1);
  EXPECT_FALSE(model.batchLabel);
  EXPECT_TRUE(QFileInfo::exists(root + "/Point clouds/LIDAR_a_slam.ply"));
  EXPECT_FALSE(QFileInfo::exists(root + "/Point clouds/LIDAR_c_slam.ply"));
  EXPECT_FALSE(model.status.contains("err_slam_failed")) << model.status.toStdString();

  // Three good scans: the batch's own closing status.
  QDir().rename(scans[1] + "/LIDAR_fail.bag", scans[1] + "/LIDAR_b.bag");
  model.accept(root);
  auto again = model.extractAll();
  ASSERT_TRUE(waitFor([&] { return again.isFinished(); }, 20000));
  EXPECT_EQ(model.stage, Stage::done) << model.status.toStdString();
  EXPECT_TRUE(QFileInfo::exists(root + "/Point clouds/LIDAR_c_slam.ply"));
  EXPECT_TRUE(QFileInfo::exists(root + "/Point clouds/LIDAR_a_slam_1.ply"));
  EXPECT_FALSE(model.batchLabel);
}

// A failed bag extraction names the reason the engine gives among its
// notices, in the window's language; without one, the plain SLAM failure.
TEST(Extract, AFailureNamesTheEnginesReason)
{
  void* lib = openFake("full");
  auto setNotice = reinterpret_cast<void (*)(const char*)>(::dlsym(lib, "fake_set_notice"));
  ASSERT_TRUE(setNotice);
  Talvex::setCandidatesForTesting({fake("full")});
  QTemporaryDir tmp;
  const QString scan = tmp.path() + "/scan";
  QDir().mkpath(scan);
  // The stand-in engine fails bags whose path holds "fail".
  QFile(scan + "/LIDAR_fail.bag").open(QIODevice::WriteOnly);
  struct Case {
    const char* notice;
    const char* key;
  };
  const Case cases[] = {{"", "err_slam_failed"},
                        {"bag_no_sweep", "err_slam_no_sweep"},
                        {"bag_unreadable", "err_slam_bag_unreadable"},
                        {"slam_slip|3;bag_no_sweep", "err_slam_no_sweep"},
                        {"bag_no_sweeps", "err_slam_failed"}};
  for (const char* lang : {"en", "de"}) {
    Loc::instance().setLang(lang);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(lang) + " " + c.notice);
      setNotice(c.notice);
      AppModel model;
      model.accept(scan);
      ASSERT_EQ(model.sources.size(), 1u);
      auto done = model.extract();
      ASSERT_TRUE(waitFor([&] { return done.isFinished(); }, 20000));
      EXPECT_EQ(model.stage, Stage::error);
      EXPECT_EQ(model.status, Loc::text(lang, c.key)) << model.status.toStdString();
    }
  }
  setNotice("");
  Loc::instance().setLang("fr");
}

// The end of a run: the engine's notices translated, the station summary
// of the project, the run's duration shown and recorded beside the clouds.
TEST(Extract, StatusAndDurations)
{
  void* lib = openFake("full");
  auto setNotice = reinterpret_cast<void (*)(const char*)>(::dlsym(lib, "fake_set_notice"));
  ASSERT_TRUE(setNotice);
  Talvex::setCandidatesForTesting({fake("full")});
  Loc::instance().setLang("en");
  QTemporaryDir tmp;
  const QString scan = tmp.path() + "/scan";
  QDir().mkpath(scan + "/Point clouds");
  QFile(scan + "/LIDAR_x.bag").open(QIODevice::WriteOnly);
  QFile report(scan + "/Point clouds/LIDAR_x_stations.json");
  ASSERT_TRUE(report.open(QIODevice::WriteOnly));
  report.write(R"({"stations": [{"id": 1, "level": 0}, {"id": 2, "level": 1}], "components": 1})");
  report.close();
  setNotice("slam_slip|12.5;not_a_code");
  AppModel model;
  model.accept(scan);
  ASSERT_EQ(model.sources.size(), 1u);
  auto done = model.extract();
  ASSERT_TRUE(waitFor([&] { return done.isFinished(); }, 20000));
  setNotice("");
  ASSERT_EQ(model.stage, Stage::done) << model.status.toStdString();
  const QString slip = Loc::text("en", "notice_slam_slip").replace("{0}", "12.5");
  const QString ending = AppModel::resumeStations(scan) + "\n\n" + slip + "\n" + l10n::trf("msg_done_duration", "0 s");
  EXPECT_TRUE(model.status.startsWith(l10n::trf("msg_done_points", "10") + "\n")) << model.status.toStdString();
  EXPECT_TRUE(model.status.endsWith(ending)) << model.status.toStdString();
  EXPECT_TRUE(model.status.contains("\n\n" + l10n::trf("st_resume", 2) + "\n" + l10n::trf("st_niveaux", 2)));
  const QString cloud = scan + "/Point clouds/LIDAR_x_slam.ply";
  ASSERT_TRUE(QFileInfo::exists(cloud));
  EXPECT_EQ(DureesExtraction::texte(cloud), "⏱ 0 s");
  // Files older than the run get no duration.
  EXPECT_EQ(DureesExtraction::texte(report.fileName()), "");
  Loc::instance().setLang("fr");
}

QString readText(const QString& path)
{
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// As the driver runs it: on a worker thread with its own binding.
Extracted inWorker(const QVariantMap& options)
{
  // A thread of its own: a pool task waited for may run on the waiting thread.
  return std::async(std::launch::async, [options] { return isoExtract(options); }).get();
}

// The worker's notes, map sample and path files with the user's locale set
// to French: numbers in files keep the decimal point.
TEST(ExtractionWorker, FilesUnderAFrenchLocale)
{
  qputenv("LC_ALL", "fr_FR.UTF-8");
  const char* set = std::setlocale(LC_ALL, "");
  QLocale::setDefault(QLocale(QLocale::French, QLocale::France));
  void* lib = openFake("full");
  auto setGeo = reinterpret_cast<void (*)(int32_t, double)>(::dlsym(lib, "fake_set_geo"));
  ASSERT_TRUE(setGeo);
  Talvex::setCandidatesForTesting({fake("full")});
  QTemporaryDir tmp;
  const QString scan = tmp.path() + "/scan";
  QDir().mkpath(scan);
  QVariantMap crs{{"code", 2154}, {"name", "RGF93 / Lambert-93"}, {"method", 1}, {"unit", 1.0}};
  auto options = [&](const QString& base) {
    return QVariantMap{{"kind", "lidarBag"},
                       {"src", scan + "/LIDAR_x.bag"},
                       {"georef", true},
                       {"outDir", scan + "/EXPORT_quarlis"},
                       {"base", base},
                       {"lang", "en"},
                       {"formats", QVariantList{QVariantMap{{"ext", "ply"}, {"code", 1}},
                                                QVariantMap{{"ext", "e57"}, {"code", 2}}}},
                       {"crs", crs}};
  };

  setGeo(1, 1.0);
  Extracted enu = inWorker(options("enu"));
  ASSERT_FALSE(enu.error);
  const QString out = scan + "/EXPORT_quarlis/";
  EXPECT_EQ(enu.points, 10);
  ASSERT_TRUE(enu.geo);
  EXPECT_EQ(*enu.geo, "ENU · origin 48.8566000, 2.3522000 · residual 0.01 m");
  const QString note = readText(out + "enu.georef.txt");
  EXPECT_TRUE(note.contains("lat=48.8566, lon=2.3522, alt=35.5 m")) << note.toStdString();
  EXPECT_TRUE(note.contains("residual 0.013 m horizontal RMS, 42 fixes")) << note.toStdString();
  // One stem for PLY and E57: one set of side files.
  EXPECT_EQ(QFileInfo(out + "enu.mapsample.bin").size(), 10 * 24);
  EXPECT_EQ(readText(out + "enu.path.txt"), "0 0 0\n1 0 0");
  EXPECT_TRUE(QFileInfo::exists(out + "enu.trajectory.txt"));
  EXPECT_FALSE(QFileInfo::exists(out + "enu.stations.txt"));

  struct Case {
    double unit;
    const char* label;
  };
  for (const Case c : {Case{1.0, "m"}, Case{1200.0 / 3937.0, "US ft"}, Case{0.3048006, "US ft"}, Case{0.3048, "ft"}}) {
    SCOPED_TRACE(c.label);
    setGeo(2, c.unit);
    Extracted projected = inWorker(options("grid"));
    ASSERT_TRUE(projected.geo);
    EXPECT_EQ(*projected.geo, QStringLiteral("EPSG:2154 · offset +652000, +6862001 %1 · residual 0.01 m").arg(c.label));
    const QString crsNote = readText(out + "grid.crs.txt");
    EXPECT_TRUE(crsNote.contains(QStringLiteral("Unit: %1\n").arg(c.label))) << crsNote.toStdString();
    EXPECT_TRUE(crsNote.contains("Easting  += 652000.25")) << crsNote.toStdString();
    EXPECT_TRUE(crsNote.contains("EPSG:2154 — RGF93 / Lambert-93"));
    QFile::remove(out + "grid.ply");
    QFile::remove(out + "grid.e57");
  }
  setGeo(0, 1.0);
  if (set)
    std::setlocale(LC_ALL, "C");
  QLocale::setDefault(QLocale::c());
  qunsetenv("LC_ALL");
}

QStringList entries(const QString& folder) { return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot); }

// A save that fails fails the run and its message names the file, in the
// run's language; nothing stays under the file's name: an output folder on a
// read-only file system, then on one with no room left. Mounts need a mount
// namespace of the test's own: CTest runs this program under unshare -m.
TEST(ExtractionWorker, AFailedSaveFailsTheRunAndNamesTheFile)
{
  if (!quarlis::testing::inOwnMountNamespace())
    GTEST_SKIP() << "not in a mount namespace of its own (unshare -m)";
  void* lib = openFake("full");
  ASSERT_TRUE(lib);
  Talvex::setCandidatesForTesting({fake("full")});
  QTemporaryDir tmp;
  const QString scan = tmp.path() + "/scan";
  struct Case {
    const char* name;
    unsigned long flags;
    const char* options;
    bool fill;  // the file system filled up first
  } cases[] = {{"read-only", MS_RDONLY, "size=1m", false}, {"full", 0, "size=64k", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString out = scan + "/EXPORT_" + c.name;
    ASSERT_TRUE(QDir().mkpath(out));
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(out).constData(), "tmpfs", c.flags, c.options), 0)
        << std::strerror(errno);
    if (c.fill) {
      QFile filler(out + "/filler");
      ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
      const QByteArray block(4096, 'x');
      while (filler.write(block) == block.size() && filler.flush()) {
      }
    }
    const QStringList before = entries(out);
    QVariantMap options{{"kind", "lidarBag"},
                        {"src", scan + "/LIDAR_x.bag"},
                        {"outDir", out},
                        {"base", "scan"},
                        {"lang", "en"},
                        {"formats", QVariantList{QVariantMap{{"ext", "ply"}, {"code", 1}}}}};
    const Extracted r = inWorker(options);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, "Save failed : " + out + "/scan.ply");
    EXPECT_EQ(entries(out), before);
    // The dataset's folder, which cannot be made there either.
    if (!c.fill) {
      options.insert("colmap", true);
      const Extracted d = inWorker(options);
      ASSERT_TRUE(d.error);
      EXPECT_EQ(*d.error, "Save failed : " + out + "/scan_colmap");
      EXPECT_EQ(entries(out), before);
    }
    ::umount2(QFile::encodeName(out).constData(), MNT_DETACH);
  }
}

TEST(ExtractionWorker, NumbersInFiles)
{
  struct Case {
    double v;
    const char* text;
  };
  for (const Case c : {Case{48.8566, "48.8566"}, Case{35.0, "35.0"}, Case{-0.5, "-0.5"}, Case{1e21, "1e+21"},
                       Case{std::nan(""), "NaN"}})
    EXPECT_EQ(shortestReal(c.v), c.text);
}

}  // namespace
}  // namespace quarlis::app

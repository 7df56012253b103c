// After a run: the engine's notices as paragraphs, the station summary,
// the durations file, opening a cloud within the renderer's budget and the
// fixed-station import, against a stand-in engine without the projector.
#include "app/core/durees_extraction.h"
#include "app/tours/visite360_page.h"
#include "app/core/ui_common.h"
#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/ffi/talvex.h"
#include "app/models/app_model.h"

#include "testing/peers.h"
#include "testing/qt/widget_test.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include "testing/build_paths.h"

namespace quarlis::app {
namespace {

using namespace std::chrono_literals;
using quarlis::testing::waitFor;

QString fakeEngine() { return QString::fromStdString(quarlis::testing::binaryPath("app/fake_engines/libfake_talvex_no_proj_opacity.so")); }

// Opens the same file that the suite gives the application, so dlsym on this handle reaches the
// settings of the engine the models will call.
void* fakeLibrary() { return Talvex::open({fakeEngine()}); }

// Creates the parent folders and replaces an earlier file. It returns void because ASSERT_TRUE
// needs that, and the file is closed on return, so the code under test reads the full content.
void write(const QString& path, const QByteArray& bytes)
{
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

// A file that cannot be opened reads as empty, so a comparison with expected text fails instead of
// the helper.
QByteArray readAll(const QString& path)
{
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class AfterRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    Talvex::setCandidatesForTesting({fakeEngine()});
    Loc::instance().setLang("en");
  }
};

// Expected texts are looked up by key instead of written out, so a change of wording does not
// break these tests; only the choice of text and the filled places are checked.
QString en(const char* key) { return Loc::text("en", key); }

TEST_F(AfterRun, NoticesBecomeParagraphs)
{
  const QString slip = en("notice_slam_slip").replace("{0}", "123.4");
  const QString sparse = en("notice_slam_sparse_reject")
                             .replace("{0}", "61.5")
                             .replace("{1}", "58–64 s")
                             .replace("{2}", "120")
                             .replace("{3}", "9800");
  struct Case {
    const char* notice;
    QString text;
  };
  // Notices are separated by ";" and their arguments by "|", the first argument filling {0}, the
  // second {1} and so on. Unknown codes and blank pieces drop out without leaving an empty
  // paragraph: the first case has three codes and gives two paragraphs.
  const Case cases[] = {
      {"slam_slip|123.4;no_such_code;gnss_nofix", slip + "\n\n" + en("notice_gnss_nofix")},
      {"", ""},
      {";", ""},
      {" ; \t;", ""},
      {"no_such_code|1", ""},
      {"slam_sparse_reject|61.5|58–64 s|120|9800", sparse},
      // Fewer arguments than the text has places: the rest stay visible.
      {"slam_sparse|12 s", en("notice_slam_sparse").replace("{0}", "12 s")},
      // An argument's own braces are never filled.
      {"slam_gps_incoherent|{0}", en("notice_slam_gps_incoherent")},
      {"gnss_unusable;;las_local_no_crs", en("notice_gnss_unusable") + "\n\n" + en("notice_las_local_no_crs")},
      {"recording_cut|42", en("notice_recording_cut").replace("{0}", "42")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice);
    EXPECT_EQ(AppModel::traduireAvis(c.notice), c.text);
  }
  EXPECT_TRUE(AppModel::traduireAvis("slam_sparse|12 s").contains("{1}"));

  // The Hawk notice ends with the maker's address, a setting.
  EXPECT_EQ(AppModel::traduireAvis("hawk_no_color"), en("notice_hawk_no_color") + " support@doduz.com");
  // The setting replaces the default address checked just above. It is removed again at the end,
  // since preferences outlive the test and others would see it.
  Prefs::setValue("contactAddress", "scans@example.org");
  EXPECT_TRUE(AppModel::traduireAvis("gnss_nofix;hawk_no_color").endsWith(" scans@example.org"));
  Prefs::remove("contactAddress");
}

// Writes a report from {id, level, component} triples. {{1, 0, 7}} with 1 component gives
// {"stations": [{"id": 1, "level": 0, "component": 7}], "components": 1}; without a count the
// "components" key is left out altogether, which is not the same as 0.
QByteArray stationsJson(const std::vector<std::array<int, 3>>& stations, std::optional<int> components)
{
  QByteArray s = "{\"stations\": [";
  for (size_t i = 0; i < stations.size(); ++i)
    s += QStringLiteral("%1{\"id\": %2, \"level\": %3, \"component\": %4}")
             .arg(i ? "," : "")
             .arg(stations[i][0])
             .arg(stations[i][1])
             .arg(stations[i][2])
             .toUtf8();
  s += "]";
  if (components)
    s += ", \"components\": " + QByteArray::number(*components);
  return s + "}";
}

TEST_F(AfterRun, StationSummaryFromTheNewestReport)
{
  const QString line = en("st_resume");
  // The pieces of the expected summary: it starts after a blank line, and the levels and the
  // groups each add one line, present only when there is more than one of them.
  auto resume = [](int n) { return "\n\n" + en("st_resume").replace("{0}", QString::number(n)); };
  auto levels = [](int n) { return "\n" + en("st_niveaux").replace("{0}", QString::number(n)); };
  auto groups = [](int n, const QString& ids) {
    return "\n" + en("st_groupes").replace("{0}", QString::number(n)).replace("{1}", ids);
  };
  // Stations 1 to 6 are on level 0 and 7 to 12 on level 1, all in one component, so only the level
  // line is added.
  std::vector<std::array<int, 3>> twelve;
  for (int i = 0; i < 12; ++i)
    twelve.push_back({i + 1, i < 6 ? 0 : 1, 0});
  // Groups of 5, 2 and 2 stations, met in the order 7, 0, 3.
  std::vector<std::array<int, 3>> split = {{1, 0, 7}, {2, 0, 0}, {3, 0, 0}, {4, 0, 3}, {5, 0, 3},
                                           {6, 0, 0}, {7, 0, 0}, {8, 0, 0}, {9, 0, 7}};
  struct Case {
    const char* what;
    QByteArray json;
    QString text;
  };
  // The largest group is not listed. In split that is component 0 with stations 2, 3, 6, 7 and 8;
  // the others follow in the order met, 7 with 1 and 9, then 3 with 4 and 5, which gives "1, 9, 4,
  // 5". The separate count decides whether groups are mentioned at all, and one value of the wrong
  // type empties the whole summary.
  const Case cases[] = {
      {"12 stations on two levels, one group", stationsJson(twelve, 1), resume(12) + levels(2)},
      {"groups of 5, 2 and 2", stationsJson(split, 3), resume(9) + groups(3, "1, 9, 4, 5")},
      {"no components: one group", stationsJson(split, std::nullopt), resume(9)},
      {"missing fields count as level 0, group 1, id 0",
       R"({"stations": [{"id": 4}, {"level": 0}, {"component": 2, "id": 3}], "components": 2})",
       resume(3) + groups(2, "3")},
      {"no stations", R"({"components": 2})", ""},
      {"an empty list", R"({"stations": []})", ""},
      {"a level that is text", R"({"stations": [{"id": 1, "level": "2"}]})", ""},
      {"stations that are not a list", R"({"stations": {"id": 1}})", ""},
      {"components that are text", R"({"stations": [{"id": 1}], "components": "3"})", ""},
      {"a station that is a number", R"({"stations": [3]})", ""},
      {"not JSON", "{stations", ""},
      {"a JSON list", "[1, 2]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir root;
    write(root.path() + "/Point clouds/LIDAR_x_stations.json", c.json);
    EXPECT_EQ(AppModel::resumeStations(root.path()), c.text);
  }

  // No "Point clouds" folder, or no report in it.
  QTemporaryDir empty;
  EXPECT_EQ(AppModel::resumeStations(empty.path()), "");
  // Neither file may count: the first has the right stem but is a .ply, the second is a valid
  // report one folder too deep.
  write(empty.path() + "/Point clouds/LIDAR_x_stations.ply", "ply");
  write(empty.path() + "/Point clouds/sub/LIDAR_y_stations.json", stationsJson(twelve, 1));
  EXPECT_EQ(AppModel::resumeStations(empty.path()), "");

  // The newest report wins; at equal times, the first listed.
  QTemporaryDir root;
  const QString a = root.path() + "/Point clouds/LIDAR_a_stations.json";
  const QString b = root.path() + "/Point clouds/LIDAR_b_stations.json";
  // The two reports differ in their number of stations, 2 against 3, so the summary tells which
  // one was read.
  write(a, stationsJson({{1, 0, 0}, {2, 0, 0}}, 1));
  write(b, stationsJson({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, 1));
  // Both files get one explicit time, because two writes in a row may or may not land on the same
  // timestamp.
  const QDateTime t = QDateTime::currentDateTime().addSecs(-60);
  for (const QString& p : {a, b}) {
    // setFileTime needs an open file, and ReadWrite without Truncate leaves the report's content
    // as it is.
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(t, QFileDevice::FileModificationTime));
  }
  EXPECT_EQ(AppModel::resumeStations(root.path()), resume(2));
  {
    QFile f(b);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(t.addSecs(1), QFileDevice::FileModificationTime));
  }
  EXPECT_EQ(AppModel::resumeStations(root.path()), resume(3));
}

// The done card's colour line of a station-mode run: the stations' own
// shares, word for word, never "impossible" when they are coloured.
TEST_F(AfterRun, StationColourLineFromTheReport)
{
  struct Case {
    const char* what;
    QByteArray json;
    std::optional<QString> line;
  };
  // Each share is colored over points: 90000 of 250000 is 36 %, 86000 of 200000 is 43 %, and the
  // images are summed, 24 + 22 = 46. A grey station still shows its 0 % as long as another has
  // colour; when none has, there is no line, even with 3 frames used.
  const Case cases[] = {
      {"two stations coloured",
       R"({"stations": [{"id": 1}, {"id": 2}], "color": [{"station": 1, "frames": 24, "points": 250000, "colored": 90000},
          {"station": 2, "frames": 22, "points": 200000, "colored": 86000}]})",
       QStringLiteral("36 % · 43 % colorized by station (46 images)")},
      {"one station left grey", R"({"color": [{"station": 1, "frames": 0, "points": 1000, "colored": 0},
          {"station": 2, "frames": 5, "points": 1000, "colored": 500}]})",
       QStringLiteral("0 % · 50 % colorized by station (5 images)")},
      {"nothing coloured", R"({"color": [{"station": 1, "frames": 3, "points": 1000, "colored": 0}]})", std::nullopt},
      {"no colour list", R"({"stations": [{"id": 1}]})", std::nullopt},
      {"not JSON", "{color", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir root;
    write(root.path() + "/Point clouds/LIDAR_x_stations.json", c.json);
    EXPECT_EQ(AppModel::stationColourLine(root.path()), c.line);
  }
  QTemporaryDir none;
  EXPECT_EQ(AppModel::stationColourLine(none.path()), std::nullopt);
}

TEST_F(AfterRun, DurationFormats)
{
  struct Case {
    std::chrono::milliseconds d;
    const char* text;
  };
  // Durations are cut, not rounded: 59900 ms is "59 s". From one hour on the seconds are dropped,
  // so 3725 s, which is 1 h 2 min 5 s, reads "1 h 02 min". Only the units after the first are
  // padded to two digits.
  for (const Case c : {Case{45s, "45 s"}, Case{125s, "2 min 05 s"}, Case{3725s, "1 h 02 min"}, Case{59900ms, "59 s"},
                       Case{0ms, "0 s"}, Case{60s, "1 min 00 s"}, Case{3600s, "1 h 00 min"},
                       Case{36000s + 59min, "10 h 59 min"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DureesExtraction::formater(c.d), c.text);
  }
}

TEST_F(AfterRun, DurationsFileKeepsOtherEntriesAndIsReadBack)
{
  QTemporaryDir dir;
  const QString a = dir.path() + "/LIDAR_a_slam.ply";
  const QString b = dir.path() + "/LIDAR_b_slam.ply";
  // One hidden file serves the whole folder of clouds, with an entry per cloud file name.
  const QString file = dir.path() + "/.durees_extraction.json";
  EXPECT_EQ(DureesExtraction::texte(a), "");  // no file

  // A malformed file reads as empty and the next record replaces it.
  write(file, "{not json");
  EXPECT_TRUE(DureesExtraction::index(dir.path()).isEmpty());
  EXPECT_EQ(DureesExtraction::texte(a), "");

  DureesExtraction::enregistrer(a, 125s, true);
  // Within the same second as the write before: the cache must not hide it.
  EXPECT_EQ(DureesExtraction::texte(a), "⏱ 2 min 05 s " + en("dur_with_color"));
  // The fraction is dropped: 45.9 s is shown as 45 s and, as the Python check below confirms,
  // stored as the integer 45.
  DureesExtraction::enregistrer(b, 45'900ms, false);
  EXPECT_EQ(DureesExtraction::texte(b), "⏱ 45 s");
  // A second record for the same cloud replaces its entry, colour flag included, while the entry
  // of the other cloud stays.
  DureesExtraction::enregistrer(a, 3725s, false);
  EXPECT_EQ(DureesExtraction::texte(a), "⏱ 1 h 02 min");
  EXPECT_EQ(DureesExtraction::texte(b), "⏱ 45 s");
  EXPECT_EQ(DureesExtraction::texte(dir.path() + "/other.ply"), "");

  const QByteArray text = readAll(file);
  EXPECT_TRUE(text.startsWith("{\n \"LIDAR_a_slam.ply\": {\n  \"")) << text.toStdString();
  // An independent JSON reader checks the stored form: a local-style time with exactly three
  // decimals and no zone, the duration as an integer and the colour as a real boolean. A failed
  // assert in the script shows up as a non-zero exit code.
  const auto run = quarlis::testing::runPython(
      "import json, re, sys\n"
      "d = json.load(open(sys.argv[1]))\n"
      "for name in sorted(d):\n"
      "    e = d[name]\n"
      "    assert re.fullmatch(r'\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}', e['le']), e['le']\n"
      "    print(name, type(e['s']).__name__, e['s'], e['couleur'])\n",
      {file.toStdString()}, "python3");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "LIDAR_a_slam.ply int 3725 False\nLIDAR_b_slam.ply int 45 False\n");

  // Entries whose duration is not a number show nothing; other keys are ignored.
  write(file, R"({"LIDAR_a_slam.ply": {"s": "125", "couleur": true},
                  "LIDAR_b_slam.ply": {"s": 125.9, "couleur": true, "extra": 1},
                  "LIDAR_c_slam.ply": 12})");
  // The string "125" is not taken for a number, whereas 125.9 is accepted and cut to 125 s, or 2
  // min 05 s. An entry that is a bare number instead of an object is passed over.
  EXPECT_EQ(DureesExtraction::texte(a), "");
  EXPECT_EQ(DureesExtraction::texte(b), "⏱ 2 min 05 s " + en("dur_with_color"));
  EXPECT_EQ(DureesExtraction::texte(dir.path() + "/LIDAR_c_slam.ply"), "");
}

TEST_F(AfterRun, CloudsOpenWithinTheRenderersBudget)
{
  AppModel model;
  ASSERT_FALSE(model.engineError);
  struct Case {
    bool useGpu;
    int64_t copied;
    int64_t step;
  };
  for (const Case c : {Case{false, 1'500'000, 2}, Case{true, 3'000'000, 1}}) {
    SCOPED_TRACE(c.useGpu);
    Prefs::setValue("useGpu", c.useGpu);
    auto future = model.loadCloud("/scans/cloud3M.ply");
    ASSERT_TRUE(waitFor([&] { return future.isFinished(); }, 20000));
    const std::optional<LoadedCloud> loaded = future.result();
    ASSERT_TRUE(loaded);
    EXPECT_GE(loaded->handle, 1);
    ASSERT_EQ(loaded->data.count, c.copied);
    ASSERT_EQ(loaded->data.positions.size(), size_t(3 * c.copied));
    // Spread evenly over the whole cloud.
    for (int64_t i : {int64_t(0), int64_t(1), c.copied / 2, c.copied - 1})
      EXPECT_EQ(loaded->data.positions[size_t(3 * i)], float(i * c.step)) << i;
  }
  Prefs::remove("useGpu");
}

TEST_F(AfterRun, FixedStationImport)
{
  void* lib = fakeLibrary();
  auto setImport = reinterpret_cast<void (*)(int64_t, int32_t)>(::dlsym(lib, "fake_set_import"));
  ASSERT_TRUE(setImport);
  QTemporaryDir tmp;
  const QString site = tmp.path() + "/site42";
  QDir().mkpath(site + "/Station1");
  // The cloud is named after the scan folder, and a trailing slash must not leave that name empty.
  EXPECT_EQ(AppModel::fixedStationsCloud("/data/site42/"), "/data/site42/Point clouds/LIDAR_site42_stations_Color.ply");
  EXPECT_EQ(AppModel::fixedStationsCloud("/data/site42"), "/data/site42/Point clouds/LIDAR_site42_stations_Color.ply");

  AppModel model;
  ASSERT_FALSE(model.engineError);
  EXPECT_FALSE(model.stationsFixesDejaExtrait());
  // With no scan accepted the call does nothing: it hands back a finished future and the stage
  // stays idle.
  auto nothing = model.importerStationsFixes();
  EXPECT_TRUE(nothing.isFinished());
  EXPECT_EQ(model.stage, Stage::idle);

  model.accept(site);
  ASSERT_TRUE(model.hasFixedStations);
  ASSERT_TRUE(model.sources.empty());
  EXPECT_FALSE(model.stationsFixesDejaExtrait());  // no "Point clouds" yet

  // No source selected and a fixed-station scan: extract() imports it.
  QStringList stages;
  // Stage texts are collected at each change, because the intermediate ones are overwritten and
  // could not be seen after the run.
  QObject::connect(&model, &AppModel::changed, [&] { stages << model.stageText; });
  setImport(1234567, 300);
  auto run = model.extract();
  // Checked before the event loop runs again: extract() must have set the stage and the status by
  // the time it returns, so the window shows the work at once.
  EXPECT_EQ(model.stage, Stage::decoding);
  EXPECT_EQ(model.status, en("st_decoding"));
  ASSERT_TRUE(waitFor([&] { return run.isFinished(); }, 20000));
  EXPECT_EQ(model.stage, Stage::done) << model.status.toStdString();
  EXPECT_EQ(model.status, en("msg_done_points").replace("{0}", "1 234 567"));
  EXPECT_EQ(model.outputDir, site + "/Point clouds");
  EXPECT_FALSE(model.tourFresh);
  for (const char* word : {"read", "color", "write"})
    EXPECT_TRUE(stages.contains(word)) << word << " not polled: " << stages.join(',').toStdString();
  EXPECT_FALSE(model.pollTimer);
  const QString cloud = site + "/Point clouds/LIDAR_site42_stations_Color.ply";
  EXPECT_TRUE(std::any_of(model.clouds.begin(), model.clouds.end(), [&](const CloudFile& c) { return c.path == cloud; }));
  EXPECT_TRUE(model.stationsFixesDejaExtrait());

  // A tour written by the import makes it fresh and gets its page (a page
  // that fails to be written fails nothing); each failure says what it is.
  write(site + "/Visite virtuelle/nodes.json", "{}");
  QStringList pages;
  AppModel::tourPageWriter() = [&](const QString& tour) {
    pages << tour;
    throw std::runtime_error("gabarit absent");
  };
  struct Case {
    int64_t result;
    Stage stage;
    QString status;
    bool tourFresh;
  };
  // Only a positive result is a success. -4 and -2 have messages of their own; -3, the unlisted
  // -99 and 0 share the general one.
  const Case cases[] = {
      {7, Stage::done, en("msg_done_points").replace("{0}", "7"), true},
      // The file the engine could not write is named.
      {-4, Stage::error, en("export_write_failed") + " : " + AppModel::fixedStationsCloud(site), false},
      {-2, Stage::error, en("err_no_calib"), false},
      {-3, Stage::error, en("unknown_device"), false},
      {-99, Stage::error, en("unknown_device"), false},
      {0, Stage::error, en("unknown_device"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    // Cleared for each case, or the true left by the first one would hide a failure that wrongly
    // keeps or sets it.
    model.tourFresh = false;
    setImport(c.result, 0);
    auto again = model.importerStationsFixes();
    ASSERT_TRUE(waitFor([&] { return again.isFinished(); }, 20000));
    EXPECT_EQ(model.stage, c.stage);
    EXPECT_EQ(model.status, c.status);
    EXPECT_EQ(model.tourFresh, c.tourFresh);
  }
  // Six imports ran with nodes.json in place, yet the page writer was called once: a failed import
  // must not touch the tour's page.
  EXPECT_EQ(pages, QStringList{site + "/Visite virtuelle"});
  // A page file that could not be written: still done, and the file named.
  const QString index = site + "/Visite virtuelle/index.html";
  // This exception type is told apart from the plain runtime_error above: that one left the status
  // unchanged, this one adds its text as a second line. Neither turns a finished import into an
  // error.
  AppModel::tourPageWriter() = [&](const QString&) { throw TourPageNotWritten(notWrittenText(index).toStdString()); };
  setImport(7, 0);
  auto unwritten = model.importerStationsFixes();
  ASSERT_TRUE(waitFor([&] { return unwritten.isFinished(); }, 20000));
  EXPECT_EQ(model.stage, Stage::done);
  EXPECT_EQ(model.status, en("msg_done_points").replace("{0}", "7") + '\n' + notWrittenText(index));
  // The writer is shared by all models, and the lambda refers to locals of this test, so it must
  // not stay in place.
  AppModel::tourPageWriter() = nullptr;

  // An output that cannot be written (a file where the folder should be).
  QTemporaryDir blocked;
  write(blocked.path() + "/Point clouds", "not a folder");
  // The engine is set to succeed, so the error can only come from the output folder that cannot be
  // created.
  setImport(7, 0);
  auto full = model.extraireStationsFixes(blocked.path() + "/");
  ASSERT_TRUE(waitFor([&] { return full.isFinished(); }, 20000));
  EXPECT_EQ(model.status, en("export_write_failed") + " : " + AppModel::fixedStationsCloud(blocked.path() + "/"));
  // The setting lives in the loaded library and not in the model, so it is put back to a success
  // for whatever runs next in this process.
  setImport(7, 0);
}

// QUARLIS_AUTOEXTRACT=hidden on a tripod scan imports its stations.
TEST_F(AfterRun, HiddenAutomationImportsFixedStations)
{
  void* lib = fakeLibrary();
  auto setImport = reinterpret_cast<void (*)(int64_t, int32_t)>(::dlsym(lib, "fake_set_import"));
  ASSERT_TRUE(setImport);
  // Set before the model is built, since the automation can start the import without any further
  // call from the test.
  setImport(42, 0);
  QTemporaryDir tmp;
  const QString site = tmp.path() + "/tripod";
  QDir().mkpath(site);
  // The model reads both variables while it is constructed. They are removed right after that, so
  // a model built later in the same process does not start an import by itself.
  qputenv("QUARLIS_AUTOOPEN", site.toUtf8());
  qputenv("QUARLIS_AUTOEXTRACT", "hidden");
  AppModel model;
  qunsetenv("QUARLIS_AUTOOPEN");
  qunsetenv("QUARLIS_AUTOEXTRACT");
  // Either end stops the wait, so a failed import is reported at once with its status text instead
  // of as a ten-second timeout.
  ASSERT_TRUE(waitFor([&] { return model.stage == Stage::done || model.stage == Stage::error; }, 10000));
  EXPECT_EQ(model.stage, Stage::done) << model.status.toStdString();
  EXPECT_EQ(model.status, en("msg_done_points").replace("{0}", "42"));
  EXPECT_TRUE(QFileInfo::exists(site + "/Point clouds/LIDAR_tripod_stations_Color.ply"));
  setImport(7, 0);
}

}  // namespace
}  // namespace quarlis::app

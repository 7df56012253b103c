/*
 * Tests the catalogue's loading, search, units and parameters, then the picker dialog on top of
 * it. Load cases write small assets to temporary folders, while most other tests share one
 * catalogue built from the real asset. The projection test turns entries into PROJ strings and
 * compares them with PROJ's own definitions of the same codes, first through the library, then on
 * a sample through the cs2cs program. The picker tests drive the dialog with simulated keys and
 * clicks and read its answer from the future.
 */
#include "app/home/crs_catalog.h"

#include <proj.h>

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <sstream>

#include "app/core/loc.h"
#include "app/home/crs_picker.h"
#include "testing/build_paths.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"

namespace quarlis::app {
namespace {

const QString kAsset = QString::fromStdString(quarlis::testing::sourcePath("app/assets/epsg_crs.json"));

// Loads the real asset on the first call and hands the same catalogue to later tests, which must
// not change it.
CrsCatalog& loadedCatalog()
{
  static CrsCatalog* c = [] {
    auto* cat = new CrsCatalog(kAsset);
    QFuture<void> f = cat->load();
    // The load ends in a continuation on this thread, so a plain blocking wait would never return.
    // EXPECT is used because ASSERT can't leave a function that returns a value.
    EXPECT_TRUE(testing::waitFor([&] { return f.isFinished(); }, 20000));
    EXPECT_TRUE(cat->loaded()) << cat->lastError().toStdString();
    return cat;
  }();
  return *c;
}

std::vector<int> codes(const std::vector<CrsEntry>& v)
{
  std::vector<int> out;
  for (const auto& e : v)
    out.push_back(e.code);
  return out;
}

TEST(CrsCatalog, LoadFailuresLeaveItUnloadedAndAGoodAssetLoads)
{
  struct Case {
    const char* name;
    std::optional<QByteArray> content;  // none: no file
    bool loads;
  };
  // The short cases miss by one item: the tm entry has 9 of 10, the lcc2 entry 10 of 11. The good
  // asset puts 32631 before 2154 and carries an extra item, so it also checks sorting and that
  // surplus items are ignored.
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"array", "[1,2]", false},
      {"not json", "{\"2154\":", false},
      {"key not a code", R"({"abc":["x","tm",1,6378137,298.257,3,0,0.9996,500000,0]})", false},
      {"too short", R"({"2154":["x","tm",1,6378137,298.257,3,0,0.9996,500000]})", false},
      {"lcc2 needs six", R"({"2154":["x","lcc2",1,6378137,298.257,3,46.5,49,44,700000]})", false},
      {"text for a number", R"({"2154":["x","tm","1",6378137,298.257,3,0,0.9996,500000,0]})", false},
      {"good with extra items", R"({"32631":["b","tm",1,6378137,298.257223563,3,0,0.9996,5e5,0,"extra"],)"
                                R"("2154":["a","lcc2",1,6378137,298.257222101,3,46.5,49,44,700000,6600000]})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const QString path = dir.filePath("epsg_crs.json");
    if (c.content) {
      // The file object ends with this block, which closes and flushes the file before the
      // catalogue reads it.
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(*c.content);
    }
    CrsCatalog cat(path);
    QFuture<void> f = cat.load();
    ASSERT_TRUE(testing::waitFor([&] { return f.isFinished(); }));
    EXPECT_EQ(cat.loaded(), c.loads);
    // An error text must be present exactly when the load fails.
    EXPECT_EQ(cat.lastError().isEmpty(), c.loads) << cat.lastError().toStdString();
    if (c.loads) {
      EXPECT_EQ(codes(cat.entries()), (std::vector<int>{2154, 32631}));
      const CrsEntry lambert = *cat.byCode(2154);
      EXPECT_EQ(lambert.method, 1);
      // The lcc2 numbers after the unit and ellipsoid are 3, 46.5, 49, 44, 700000 and 6600000, so
      // p3 and p4 are 49 and 44 and fn is the last.
      EXPECT_EQ(lambert.p3, 49);
      EXPECT_EQ(lambert.p4, 44);
      EXPECT_EQ(lambert.fn, 6600000);
      // A tm entry has no fourth parameter; p4 must stay 0 and not pick up the 500000 that belongs
      // to fe.
      EXPECT_EQ(cat.byCode(32631)->p4, 0);
      EXPECT_EQ(cat.byCode(32631)->fe, 500000);
    }
  }
}

TEST(CrsCatalog, SearchByCodeAndWords)
{
  CrsCatalog& cat = loadedCatalog();
  ASSERT_GT(cat.entries().size(), 1000u);
  // The picker's opening list is made of these codes, so each must exist in the asset.
  for (int code : kCrsDefaultCodes)
    EXPECT_TRUE(cat.byCode(code)) << code;

  // Every word in the lower-case name or the code, in code order, at most 80.
  const auto expected = [&](const QStringList& words) {
    // A plain restatement of the search rule without the shortcut for known codes. It doesn't
    // lower-case the words, so callers pass them in lower case.
    std::vector<int> out;
    for (const CrsEntry& e : cat.entries()) {
      bool all = true;
      for (const QString& w : words)
        all = all && (e.name.toLower().contains(w) || QString::number(e.code).contains(w));
      if (all && out.size() < 80)
        out.push_back(e.code);
    }
    return out;
  };
  // A known code must come back alone, even if its digits also occur in other entries.
  EXPECT_EQ(codes(cat.search("6535")), std::vector<int>{6535});
  EXPECT_EQ(codes(cat.search("  6535 ")), std::vector<int>{6535});
  EXPECT_TRUE(cat.search("").empty());
  EXPECT_TRUE(cat.search("   ").empty());
  const auto utm18n = codes(cat.search("utm 18n"));
  EXPECT_FALSE(utm18n.empty());
  EXPECT_EQ(utm18n, expected({"utm", "18n"}));
  EXPECT_TRUE(std::find(utm18n.begin(), utm18n.end(), 32618) != utm18n.end());
  // Neither case nor repeated blanks may change the result.
  EXPECT_EQ(codes(cat.search("New   YORK")), codes(cat.search("new york")));
  EXPECT_FALSE(cat.search("new york").empty());
  // Numbers that aren't codes are searched as digits within codes and names.
  EXPECT_EQ(codes(cat.search("653")), expected({"653"}));
  EXPECT_EQ(codes(cat.search("999999")), expected({"999999"}));
  const auto utm = codes(cat.search("utm"));
  // Exactly 80 shows that the limit was reached; the next check shows that the first 80 were kept.
  EXPECT_EQ(utm.size(), 80u);
  EXPECT_EQ(utm, expected({"utm"}));
  EXPECT_TRUE(std::is_sorted(utm.begin(), utm.end()));
}

TEST(CrsCatalog, UnitLabels)
{
  struct Case {
    double unit;
    const char* label;
    bool feet;
  };
  // The two feet differ by only about 0.0000006 m (0.3048006 against 0.3048), less than the
  // tolerance in isFeet(), so the label has to tell them apart more finely.
  for (const Case& c : {Case{1, "m", false}, Case{1200.0 / 3937.0, "US ft", true}, Case{0.3048, "ft", true}}) {
    CrsEntry e;
    e.unit = c.unit;
    EXPECT_EQ(e.unitLabel(), c.label) << c.unit;
    EXPECT_EQ(e.isFeet(), c.feet) << c.unit;
  }
  CrsCatalog& cat = loadedCatalog();
  EXPECT_EQ(cat.byCode(6535)->unitLabel(), "US ft");
  EXPECT_EQ(cat.byCode(32618)->unitLabel(), "m");
  // These three codes cover methods 3 to 5, which the projection test below skips.
  EXPECT_EQ(cat.byCode(5514)->method, 3);
  EXPECT_EQ(cat.byCode(5516)->method, 4);
  EXPECT_EQ(cat.byCode(2100)->method, 5);
}

// --- the entries' fields against PROJ ---------------------------------------

std::string num(double v)
{
  // to_chars gives the shortest text that reads back as the same double, whatever the locale, so
  // no parameter loses precision on its way into the PROJ string.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminating zero; the end comes from r.ptr.
  return std::string(buf, r.ptr);
}

// The PROJ string the engine's method and parameters stand for, output in the system's unit.
std::string projString(const CrsEntry& e)
{
  // Valid for methods 0 to 2 only: any number other than 0 and 1 is written as the one-parallel
  // Lambert, where p2 serves as both origin latitude and standard parallel and p3 is the scale.
  // The caller filters out the rest.
  std::string s;
  if (e.method == 0)
    s = "+proj=tmerc +lon_0=" + num(e.p1) + " +lat_0=" + num(e.p2) + " +k_0=" + num(e.p3);
  else if (e.method == 1)
    s = "+proj=lcc +lon_0=" + num(e.p1) + " +lat_0=" + num(e.p2) + " +lat_1=" + num(e.p3) + " +lat_2=" + num(e.p4);
  else
    s = "+proj=lcc +lon_0=" + num(e.p1) + " +lat_0=" + num(e.p2) + " +lat_1=" + num(e.p2) + " +k_0=" + num(e.p3);
  // PROJ takes x_0 and y_0 in metres, while fe and fn are in the system's unit: 500000 ft becomes
  // 500000 * 0.3048 = 152400 m. to_meter brings the output back to that unit.
  return s + " +x_0=" + num(e.fe * e.unit) + " +y_0=" + num(e.fn * e.unit) + " +a=" + num(e.a) + " +rf=" +
         num(e.invf) + " +to_meter=" + num(e.unit) + " +no_defs +type=crs";
}

// Either field stays empty when PROJ can't supply it; the test asserts that both are filled.
struct Probe {
  std::string base;                          // "EPSG:4269"
  std::vector<std::pair<double, double>> lonLat;  // over the area of use
};

Probe probeOf(PJ_CONTEXT* ctx, int code)
{
  Probe p;
  PJ* crs = proj_create_from_database(ctx, "EPSG", std::to_string(code).c_str(), PJ_CATEGORY_CRS, 0, nullptr);
  if (!crs)
    return p;
  // Starting from the system's own geodetic CRS keeps datum shifts out of the comparison, so that
  // it measures the projection.
  if (PJ* geo = proj_crs_get_geodetic_crs(ctx, crs)) {
    if (const char* id = proj_get_id_code(geo, 0))
      p.base = std::string(proj_get_id_auth_name(geo, 0)) + ":" + id;
    proj_destroy(geo);
  }
  double w = 0, s = 0, e = 0, n = 0;
  if (proj_get_area_of_use(ctx, crs, &w, &s, &e, &n, nullptr)) {
    // An area across the 180th meridian has its east bound below its west one. From 170 to -170, e
    // becomes 190; the point at 0.8 is then 186 and is wrapped to -174 below.
    if (e < w)
      e += 360;
    // Nine points, the centre first, all at least a fifth of the width and height away from the
    // edges.
    for (double fx : {0.5, 0.2, 0.8})
      for (double fy : {0.5, 0.2, 0.8}) {
        double lon = w + fx * (e - w);
        if (lon > 180)
          lon -= 360;
        p.lonLat.push_back({lon, s + fy * (n - s)});
      }
  }
  proj_destroy(crs);
  return p;
}

// Easting, northing of each (lon, lat) from the geographic CRS `from` into `to`, NaN outside.
std::vector<std::pair<double, double>> project(PJ_CONTEXT* ctx, const std::string& from, const std::string& to,
                                               const std::vector<std::pair<double, double>>& lonLat)
{
  // Prefilled, so that even when no transformation can be made the result has one pair for each
  // input point.
  std::vector<std::pair<double, double>> out(lonLat.size(), {NAN, NAN});
  PJ* raw = proj_create_crs_to_crs(ctx, from.c_str(), to.c_str(), nullptr);
  if (!raw)
    return out;
  // Fixes the axis order to longitude, latitude in and easting, northing out, whatever order each
  // CRS defines. It returns a new object, so the raw one is released separately.
  PJ* op = proj_normalize_for_visualization(ctx, raw);
  proj_destroy(raw);
  for (size_t i = 0; i < lonLat.size(); ++i) {
    const PJ_COORD c = proj_trans(op, PJ_FWD, proj_coord(lonLat[i].first, lonLat[i].second, 0, 0));
    out[i] = {c.xy.x, c.xy.y};
  }
  proj_destroy(op);
  return out;
}

TEST(CrsCatalog, EntriesProjectLikeTheirEpsgCodesWithinAMillimetre)
{
  CrsCatalog& cat = loadedCatalog();
  PJ_CONTEXT* ctx = proj_context_create();
  int checked = 0;
  std::vector<std::pair<CrsEntry, Probe>> peerSample;
  for (const CrsEntry& e : cat.entries()) {
    // projString() has no form for methods 3 to 5.
    if (e.method > 2)
      continue;
    const Probe p = probeOf(ctx, e.code);
    ASSERT_FALSE(p.base.empty()) << e.code;
    ASSERT_FALSE(p.lonLat.empty()) << e.code;
    const std::string mine = projString(e);
    const std::string epsg = "EPSG:" + std::to_string(e.code);
    const auto want = project(ctx, p.base, epsg, p.lonLat);
    const auto got = project(ctx, p.base, mine, p.lonLat);
    for (size_t i = 0; i < want.size(); ++i) {
      // Only a missing reference value is skipped. If just the entry's own value isn't finite, the
      // distance isn't below the limit and the test fails.
      if (!std::isfinite(want[i].first))
        continue;  // outside the projection's domain
      // The unit factor turns the distance into metres, so the limit is one millimetre for feet as
      // well.
      const double d = std::hypot(want[i].first - got[i].first, want[i].second - got[i].second) * e.unit;
      ASSERT_LT(d, 1e-3) << e.code << " " << e.name.toStdString() << " at " << p.lonLat[i].first << ","
                         << p.lonLat[i].second << "\n  " << mine;
    }
    ++checked;
    // Takes the 1st, 98th, 195th and so on, plus three fixed codes, since starting a program for
    // every entry would be slow.
    if (checked % 97 == 1 || e.code == 6535 || e.code == 6539 || e.code == 26918)
      peerSample.push_back({e, p});
  }
  proj_context_destroy(ctx);
  // Guards against a pass that compared hardly anything.
  EXPECT_GT(checked, 1000);

  // The same comparison through PROJ's own program, on a sample of every method.
  for (const auto& [e, p] : peerSample) {
    SCOPED_TRACE(e.code);
    std::ostringstream in;
    // The stream's default of 6 significant digits would turn -123.456789 into -123.457 and move
    // the point by many metres.
    in.precision(12);
    for (auto [lon, lat] : p.lonLat)
      in << lat << ' ' << lon << '\n';  // geographic EPSG systems read latitude first
    const auto run = [&](const std::string& to) {
      const auto r = quarlis::testing::runPeer({"cs2cs", "-f", "%.6f", p.base, "+to", to}, "proj-bin", in.str());
      EXPECT_EQ(r.exitCode, 0) << r.err;
      std::vector<std::pair<double, double>> out;
      std::istringstream lines(r.out);
      std::string a, b, c;
      // Each output line has three columns; the third is read only to get to the next line.
      while (lines >> a >> b >> c)
        out.push_back({std::atof(a.c_str()), std::atof(b.c_str())});
      return out;
    };
    const auto want = run("EPSG:" + std::to_string(e.code));
    const auto got = run(projString(e));
    // Both runs must give the same number of points, as they are compared by index.
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) {
      if (!std::isfinite(want[i].first) || !std::isfinite(got[i].first))
        continue;
      // An EPSG system may put northing first; the PROJ string always gives easting first.
      const double straight = std::hypot(want[i].first - got[i].first, want[i].second - got[i].second);
      // Compares with the reference axes exchanged: a reference of (200, 100) against (100, 200)
      // gives 0 here. The smaller distance counts, so either axis order passes.
      const double swapped = std::hypot(want[i].second - got[i].first, want[i].first - got[i].second);
      EXPECT_LT(std::min(straight, swapped) * e.unit, 1e-3) << i;
    }
  }
}

// --- the picker -------------------------------------------------------------

TEST(CrsPicker, ShowsDefaultsSearchesAndAnswers)
{
  CrsCatalog& cat = loadedCatalog();
  QWidget host;
  host.resize(800, 600);
  host.show();

  // Cancel: no result. The default list, in order.
  auto f = showCrsPicker(&host, cat);
  auto* dialog = testing::topLevel<CrsPickerDialog>();
  ASSERT_TRUE(dialog);
  // The placeholder text turns empty once the list is shown, so this waits until the dialog is
  // ready.
  ASSERT_TRUE(testing::waitFor([&] { return dialog->placeholderText().isEmpty(); }));
  std::vector<int> defaults(std::begin(kCrsDefaultCodes), std::end(kCrsDefaultCodes));
  EXPECT_EQ(codes(dialog->results()), defaults);
  EXPECT_EQ(dialog->resultList()->count(), int(defaults.size()));
  testing::saveScreenshot(dialog, "crs_picker_defaults");
  QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
  ASSERT_TRUE(testing::waitFor([&] { return f.isFinished(); }));
  // Cancelling finishes the future with an empty optional, unlike the "None" row below.
  EXPECT_FALSE(f.result().has_value());

  // Typing searches; clearing returns to the defaults; a miss says so.
  f = showCrsPicker(&host, cat);
  // Each call opens a new dialog, so the pointer has to be fetched again; the old one must not be
  // used any more.
  dialog = testing::topLevel<CrsPickerDialog>();
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(testing::waitFor([&] { return dialog->placeholderText().isEmpty(); }));
  QTest::keyClicks(dialog->searchField(), "utm 18n");
  EXPECT_EQ(codes(dialog->results()), codes(cat.search("utm 18n")));
  testing::saveScreenshot(dialog, "crs_picker_search");
  dialog->searchField()->selectAll();
  QTest::keyClick(dialog->searchField(), Qt::Key_Backspace);
  EXPECT_EQ(codes(dialog->results()), defaults);
  QTest::keyClicks(dialog->searchField(), "zzzz qqq");
  EXPECT_EQ(dialog->placeholderText(), l10n::tr("crs_no_result"));
  testing::saveScreenshot(dialog, "crs_picker_no_result");
  // With everything selected, the next key typed replaces the old query.
  dialog->searchField()->selectAll();
  QTest::keyClicks(dialog->searchField(), "6535");
  ASSERT_EQ(dialog->resultList()->count(), 1);
  QListWidget* list = dialog->resultList();
  // visualItemRect() is in viewport coordinates, so the click goes to the viewport and not to the
  // list itself.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
  ASSERT_TRUE(testing::waitFor([&] { return f.isFinished(); }));
  ASSERT_TRUE(f.result().has_value());
  // Two levels: the outer optional says that the user answered, the inner entry which system was
  // picked.
  ASSERT_TRUE(f.result()->entry);
  EXPECT_EQ(f.result()->entry->code, 6535);

  // "None": a result without an entry.
  f = showCrsPicker(&host, cat);
  dialog = testing::topLevel<CrsPickerDialog>();
  ASSERT_TRUE(dialog);
  QTest::mouseClick(dialog->noneRow(), Qt::LeftButton);
  ASSERT_TRUE(testing::waitFor([&] { return f.isFinished(); }));
  ASSERT_TRUE(f.result().has_value());
  EXPECT_FALSE(f.result()->entry);
}

TEST(CrsPicker, KeepsLoadingWhileTheCatalogueCannotLoad)
{
  // The path doesn't exist, so load() fails each time it is called.
  CrsCatalog broken(QStringLiteral("/nonexistent/epsg_crs.json"));
  QWidget host;
  host.show();
  auto f = showCrsPicker(&host, broken);
  auto* dialog = testing::topLevel<CrsPickerDialog>();
  ASSERT_TRUE(dialog);
  // Gives the failed load time to report back before the text is checked.
  QTest::qWait(100);
  EXPECT_EQ(dialog->placeholderText(), l10n::tr("crs_loading"));
  // Typing must not replace the loading text with "no result" while there is nothing to search.
  QTest::keyClicks(dialog->searchField(), "utm");
  EXPECT_EQ(dialog->placeholderText(), l10n::tr("crs_loading"));
  testing::saveScreenshot(dialog, "crs_picker_loading");
  // The dialog must still close and answer without a catalogue, with the same empty result as
  // Cancel.
  dialog->reject();
  ASSERT_TRUE(testing::waitFor([&] { return f.isFinished(); }));
  EXPECT_FALSE(f.result().has_value());
}

}  // namespace
}  // namespace quarlis::app

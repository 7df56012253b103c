// The DXF plan export read back by ezdxf (its audit, layers, entities per
// layer, wall pieces and gaps, arcs, dimension angles and texts decoded
// from their \U+ escapes) and the level's edge cases.
#include "app/plan/plan_dxf.h"

#include "app/core/loc.h"
#include "app/plan/plan_dims.h"
#include "app/plan/plan_exports.h"
#include "app/plan/plan_figures.h"
#include "testing/peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>

namespace quarlis::app {
namespace {

using quarlis::testing::runPython;
using quarlis::testing::TempDir;

// Expected texts go through the same translation as the export, so the tests do not depend on the
// language in use.
QString T(const char* k) { return l10n::tr(QString::fromLatin1(k)); }

// Opens a level with no geometry, 2.5 m high, for the tests to fill in. A missing cloud is
// replaced by an empty one.
std::unique_ptr<PlanState> level(std::shared_ptr<CloudData> cloud = {})
{
  PlanOpenArgs a;
  a.planJson = R"~({"version":2,"levels":[{"floor":0,"ceiling":2.5}],"active":0})~";
  a.cloudName = QStringLiteral("maison.ply");
  a.cloud = cloud ? cloud : std::make_shared<CloudData>();
  auto st = PlanState::open(std::move(a));
  // Set explicitly so that the expected texts are metric and the only dimensions are those a test
  // adds, whatever the state opens with.
  st->display.imperial = false;
  st->display.autoDims = false;
  return st;
}

// The stored width and height are fixed and independent of the distance from a to b: gaps are
// expected from the ends, labels from these sizes.
Opening opening(QPointF a, QPointF b, bool win = false)
{
  Opening o;
  o.a = a;
  o.b = b;
  o.win = win;
  o.w = 1;
  o.h = 2.1;
  if (win) {
    o.w = 1.2;
    o.h = 1.35;
    o.sill = 0.9;
    o.kind = "simple";
  }
  return o;
}

// Lays the points on a grid of 500 per row, 1 cm apart, so that no two coincide. They all lie at a
// height of 1 m, between the level's floor and ceiling.
std::shared_ptr<CloudData> cloudOf(int n)
{
  auto c = std::make_shared<CloudData>();
  c->positions.resize(size_t(n) * 3);
  for (int i = 0; i < n; ++i) {
    c->positions[size_t(3 * i)] = float(i % 500) * 0.01f;
    c->positions[size_t(3 * i + 1)] = float(i / 500) * 0.01f;
    c->positions[size_t(3 * i + 2)] = 1.0f;
  }
  c->colors.assign(size_t(n) * 3, 100);
  c->count = n;
  return c;
}

// What ezdxf reads of each file, as JSON: audit errors, layers, entity
// counts per layer, polylines, arcs, texts (decoded), point count.
const char* reader = R"(
import sys, json, ezdxf
try:
    from ezdxf.lldxf.encoding import decode_dxf_unicode
except ImportError:
    from ezdxf.tools.text import decode_dxf_unicode
out = []
for path in sys.argv[1:]:
    doc = ezdxf.readfile(path)
    auditor = doc.audit()
    r = {'version': doc.dxfversion, 'errors': [str(e.message) for e in auditor.errors],
         'layers': {}, 'counts': {}, 'polylines': [], 'arcs': [], 'texts': [], 'points': 0}
    for l in doc.layers:
        r['layers'][l.dxf.name] = [abs(l.dxf.color), l.is_off()]
    for e in doc.modelspace():
        t, layer = e.dxftype(), e.dxf.layer
        r['counts'].setdefault(layer, {}).setdefault(t, 0)
        r['counts'][layer][t] += 1
        if t == 'POLYLINE':
            r['polylines'].append({'layer': layer, 'closed': e.is_closed,
                'w': [e.dxf.default_start_width, e.dxf.default_end_width],
                'pts': [[v.dxf.location.x, v.dxf.location.y] for v in e.vertices]})
        elif t == 'ARC':
            r['arcs'].append({'layer': layer, 'c': [e.dxf.center.x, e.dxf.center.y], 'r': e.dxf.radius,
                'a': [e.dxf.start_angle, e.dxf.end_angle]})
        elif t == 'TEXT':
            r['texts'].append({'layer': layer, 'text': decode_dxf_unicode(e.dxf.text),
                'p': [e.dxf.insert.x, e.dxf.insert.y], 'h': e.dxf.height, 'rot': e.dxf.rotation})
        elif t == 'POINT':
            r['points'] += 1
    out.append(r)
sys.stdout.reconfigure(encoding='utf-8')
print(json.dumps(out, ensure_ascii=False))
)";

// Runs Python once for all files and returns one object per file in the same order. On a failure
// it records it and still returns that many empty objects, so callers can index the result.
std::vector<PlanJson> readBack(const std::vector<std::string>& files)
{
  const auto run = runPython(reader, files, "python3-ezdxf");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const auto j = parsePlanJson(run.out);
  if (!j || !j->is_array() || j->size() != files.size()) {
    ADD_FAILURE() << run.out << run.err;
    return std::vector<PlanJson>(files.size(), PlanJson::object());
  }
  return std::vector<PlanJson>(j->begin(), j->end());
}

// Writes through the application's own export function. A failed write is recorded but does not
// stop the test, and the path comes back either way.
std::string write(const TempDir& dir, const std::string& name, const QString& dxf)
{
  const std::string path = dir.file(name);
  EXPECT_TRUE(writeExportFile(QString::fromStdString(path), dxf.toUtf8()));
  return path;
}

// The reader lists only layers and types that hold at least one entity, so a missing entry means
// zero and not an error.
int count(const PlanJson& r, const char* layer, const char* type)
{
  const auto l = r["counts"].find(layer);
  if (l == r["counts"].end())
    return 0;
  const auto t = l->find(type);
  return t == l->end() ? 0 : t->get<int>();
}

// Flattens each wall polyline to its two points and its starting width, in file order. Room
// outlines are polylines too and are told apart by their layer.
std::vector<std::vector<double>> wallPieces(const PlanJson& r)
{
  std::vector<std::vector<double>> out;
  for (const auto& p : r["polylines"])
    if (p["layer"] == "MURS") {
      EXPECT_EQ(p["pts"].size(), 2u);
      out.push_back({p["pts"][0][0].get<double>(), p["pts"][0][1].get<double>(), p["pts"][1][0].get<double>(),
                     p["pts"][1][1].get<double>(), p["w"][0].get<double>()});
    }
  return out;
}

// Compares by position, so the expected pieces must be listed wall by wall and along each wall.
// The assertion on the size guards the indexing and leaves only this helper when it fails.
void expectPieces(const std::vector<std::vector<double>>& got, const std::vector<std::vector<double>>& want)
{
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    for (size_t k = 0; k < 5; ++k)
      EXPECT_NEAR(got[i][k], want[i][k], 1e-9) << "piece " << i << " value " << k;
}

// Fills a level with an example of each kind of content, exports it once and checks the file from
// several sides: raw text, layers, entity counts, geometry and decoded texts.
TEST(PlanDxf, EzdxfReadsAWholeLevelLayerByLayer)
{
  TempDir dir;
  auto st = level(cloudOf(2000));
  PlanData& d = st->data();
  d.walls = {{0, 0, 6, 0, 0.2}, {6, 0, 6, 4, 0.2}, {6, 4, 0, 4, 0.2}, {0, 4, 0, 0, 0.2}};
  d.rooms = {{24, 3, 2, {{0, 0}, {6, 0}, {6, 4}, {0, 4}}}};
  d.arcs = {{3, 2, 1.5, 0, 1.2}};
  d.carrez = 21.75;
  d.carrezline = {{0.3, 0.3, 5.7, 0.3}, {5.7, 0.3, 5.7, 3.7}};
  d.velux = {{4.5, 3, 1, 0, 0.78, 0.98, 0.7, 0.6}};
  st->items().openings = {opening({2, 0}, {3, 0}), opening({6, 1}, {6, 2.2}, true)};
  // The line break must not reach the file, where it would split the value; it is expected back as
  // a space.
  st->items().labels = {{{3, 2.5}, QStringLiteral("Séjour\nsalon")}};
  st->items().measures = {{{0, 4}, {6, 4}, 0.5, {}, {}}};
  st->items().symbols = {{"lit140", {4.5, 1.5}, 0, 1.4, 2.0}};
  st->items().stairs = {{"droit", {1, 1}, 0, 0.9, 2.2, 12, true}};
  // Dimensions and cloud are on, and the date is fixed so that the title block's text does not
  // change from day to day.
  const QString text = planDxf(*st, {true, true, QDate(2025, 3, 7)});
  const QByteArray bytes = text.toUtf8();
  // Checked on the raw bytes, before any reader decodes them: accents may appear only as escapes.
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](char c) { return uchar(c) < 0x80; }));
  EXPECT_TRUE(text.startsWith("0\nSECTION\n2\nHEADER\n9\n$ACADVER\n1\nAC1009\n0\nENDSEC\n"));
  EXPECT_TRUE(text.endsWith("0\nENDSEC\n0\nEOF\n"));
  EXPECT_TRUE(text.contains("\\U+00E9"));

  const auto r = readBack({write(dir, "house.dxf", text)})[0];
  EXPECT_EQ(r["version"], "AC1009");
  EXPECT_TRUE(r["errors"].empty()) << r["errors"].dump();

  const std::map<std::string, int> colours = {
      {"MURS", 7},    {"PORTES", 1}, {"FENETRES", 5}, {"NOMS", 3},     {"PIECES", 8},    {"NUAGE", -9},    {"VELUX", 4},
      {"CARREZ", 30}, {"COTES", 2},  {"MOBILIER", 6}, {"ESCALIER", 7}, {"SURFACES", 3}, {"CARTOUCHE", 7}};
  for (const auto& [name, colour] : colours) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(r["layers"].contains(name));
    EXPECT_EQ(r["layers"][name][0].get<int>(), std::abs(colour));
    // The reader returns the absolute colour, so the sign is checked separately, as the layer
    // being switched off.
    EXPECT_EQ(r["layers"][name][1].get<bool>(), colour < 0);
  }

  // Entities per layer against what the level holds.
  int furniture = 0, stairs = 0;
  // The expected number comes from the same figures the export draws, with one line fewer than
  // points in each polyline. Changing a figure therefore does not break the count.
  for (const auto& l : planSymbolPolylines(st->items().symbols[0]))
    furniture += int(l.size()) - 1;
  for (const auto& l : planStairsPolylines(st->items().stairs[0]))
    stairs += int(l.size()) - 1;
  struct Count {
    const char* layer;
    const char* type;
    int n;
  };
  // Four walls make six pieces because the door and the window each split one. NOMS has two texts,
  // the label itself and the name of the room around it. A dimension takes five lines: two
  // extension lines, the dimension line and two ticks. The title block's eight are four sides,
  // three row lines and one upright.
  for (const Count c : {Count{"MURS", "POLYLINE", 6}, Count{"MURS", "ARC", 1}, Count{"PORTES", "LINE", 1},
                        Count{"PORTES", "TEXT", 1}, Count{"PORTES", "ARC", 1}, Count{"FENETRES", "LINE", 3},
                        Count{"FENETRES", "TEXT", 1}, Count{"FENETRES", "ARC", 1}, Count{"NOMS", "TEXT", 2},
                        Count{"PIECES", "POLYLINE", 1}, Count{"SURFACES", "TEXT", 1}, Count{"COTES", "LINE", 5},
                        Count{"COTES", "TEXT", 1}, Count{"CARTOUCHE", "LINE", 8}, Count{"CARTOUCHE", "TEXT", 8},
                        Count{"MOBILIER", "LINE", furniture}, Count{"ESCALIER", "LINE", stairs},
                        Count{"CARREZ", "LINE", 2}, Count{"CARREZ", "TEXT", 1}, Count{"VELUX", "LINE", 6},
                        Count{"VELUX", "TEXT", 1}, Count{"NUAGE", "POINT", int(st->underlay()->size() / 2)}}) {
    SCOPED_TRACE(std::string(c.layer) + " " + c.type);
    EXPECT_EQ(count(r, c.layer, c.type), c.n);
  }
  // Without these two checks, figures that came back empty would match a count of zero and pass.
  EXPECT_GT(furniture, 0);
  EXPECT_GT(stairs, 0);

  // Walls overrun their ends by half their thickness and stop at the openings.
  expectPieces(wallPieces(r), {{-0.1, 0, 2, 0, 0.2},
                               {3, 0, 6.1, 0, 0.2},
                               {6, -0.1, 6, 1, 0.2},
                               {6, 2.2, 6, 4.1, 0.2},
                               {6.1, 4, -0.1, 4, 0.2},
                               {0, 4.1, 0, -0.1, 0.2}});
  for (const auto& p : r["polylines"])
    if (p["layer"] == "PIECES") {
      // The outline is closed by its flag, so the first corner is not repeated among the four
      // points.
      EXPECT_TRUE(p["closed"].get<bool>());
      EXPECT_EQ(p["pts"].dump(), "[[0.0,0.0],[6.0,0.0],[6.0,4.0],[0.0,4.0]]");
    }
  // The curved wall in degrees; the door's swing about its hinge.
  ASSERT_EQ(r["arcs"].size(), 3u);
  // The curved wall comes first because the export writes it before the openings, and those follow
  // in list order: door, then window.
  EXPECT_EQ(r["arcs"][0]["layer"], "MURS");
  EXPECT_NEAR(r["arcs"][0]["a"][1].get<double>(), 1.2 * 180 / std::numbers::pi, 1e-9);
  EXPECT_EQ(r["arcs"][1]["layer"], "PORTES");
  EXPECT_EQ(r["arcs"][1]["c"].dump(), "[2.0,0.0]");
  // The swing's radius equals the 1 m between the door's ends.
  EXPECT_NEAR(r["arcs"][1]["r"].get<double>(), 1, 1e-12);

  // Texts, decoded, as the plan holds them.
  std::multimap<std::string, std::string> texts;
  // A multimap, since one layer holds several texts and the checks ask only whether a given one is
  // among them.
  for (const auto& t : r["texts"])
    texts.emplace(t["layer"].get<std::string>(), t["text"].get<std::string>());
  const auto has = [&](const char* layer, const QString& text) {
    const auto [lo, hi] = texts.equal_range(layer);
    for (auto it = lo; it != hi; ++it)
      if (it->second == text.toStdString())
        return true;
    return false;
  };
  EXPECT_TRUE(has("NOMS", "Séjour salon"));
  EXPECT_TRUE(has("SURFACES", "24.0 m²"));
  EXPECT_TRUE(has("PORTES", "P 1.00×2.10"));
  EXPECT_TRUE(has("FENETRES", "F 1.20×1.35 ↑0.90"));
  EXPECT_TRUE(has("CARREZ", "Carrez 21.8 m2"));
  EXPECT_TRUE(has("VELUX", "VT 0.78x0.98"));
  EXPECT_TRUE(has("COTES", "6.00"));
  for (const QString& t : {T("plan_pdf_title"), T("plan_project").toUpper(), QString("maison"), T("plan_units"),
                           T("plan_date").toUpper(), QString("2025-03-07"),
                           QString("24.0 m² - 1 ") + T("plan_rooms") + " - " + T("plan_height") + " 2.50 m",
                           QString("Quarlis")})
    EXPECT_TRUE(has("CARTOUCHE", t)) << t.toStdString();
  // The title block: 4.5 m wide under the plan, its right edge 1.6 m beyond.
  for (const auto& t : r["texts"])
    if (t["layer"] == "CARTOUCHE" && t["text"] == "Quarlis") {
      // 42 % of the 6 m plan is 2.52 m, below the minimum, so the block is 4.5 m wide.
      const double w = 4.5, h = 32 * w / 95, r4 = h / 4;
      EXPECT_NEAR(t["p"][0].get<double>(), 6 + 1.6 - w + 0.03 * w, 1e-9);
      EXPECT_NEAR(t["p"][1].get<double>(), 0 - 2.4 - h + 0.1 * r4, 1e-9);
      // The export writes this height with three decimals, so the expected value is rounded in the
      // same way.
      EXPECT_NEAR(t["h"].get<double>(), std::round(0.16 * r4 * 1000) / 1000, 1e-12);
    }
}

// Exports several small levels, reads them back in a single Python run and then checks each by its
// place in the list. The last checks look at the text directly and need no reader.
TEST(PlanDxf, WallGapsDimensionAnglesTitleBlockAndCloudThinning)
{
  TempDir dir;
  struct Gap {
    const char* what;
    PlanSegment wall;
    std::vector<Opening> openings;
    std::vector<std::vector<double>> pieces;
  };
  // In the first case only the overruns of half the thickness remain, 0.1 m at each end. In the
  // second the later opening is listed first, so the result depends on the gaps being sorted and
  // merged.
  const std::vector<Gap> gaps = {
      {"a door spanning a whole wall leaves two stubs",
       {0, 0, 2, 0, 0.2},
       {opening({0, 0}, {2, 0})},
       {{-0.1, 0, 0, 0, 0.2}, {2, 0, 2.1, 0, 0.2}}},
      {"two overlapping openings make one gap",
       {0, 0, 5, 0, 0.2},
       {opening({1.5, 0}, {3, 0}), opening({1, 0}, {2, 0})},
       {{-0.1, 0, 1, 0, 0.2}, {3, 0, 5.1, 0, 0.2}}},
      {"an opening 0.2 m beside the wall cuts nothing", {0, 0, 5, 0, 0.2}, {opening({1, 0.2}, {2, 0.2})}, {{-0.1, 0, 5.1, 0, 0.2}}},
      {"a wall without thickness takes 0.12 m", {0, 0, 1, 0}, {}, {{-0.06, 0, 1.06, 0, 0.12}}},
  };
  std::vector<std::string> files;
  // Each wall gets a file of its own, so that its pieces are not mixed with another's.
  for (size_t i = 0; i < gaps.size(); ++i) {
    auto st = level();
    st->data().walls = {gaps[i].wall};
    st->items().openings = gaps[i].openings;
    files.push_back(write(dir, "gap" + std::to_string(i) + ".dxf", planDxf(*st)));
  }
  // Dimensions drawn right to left and straight down, a level without
  // geometry (no title block), the imperial title block.
  auto dims = level();
  // The directions are 180 and -90 degrees; both have to be turned to be readable, to 0 and 90.
  dims->items().measures = {{{3, 0}, {1, 0}, 0.4, {}, {}}, {{0, 3}, {0, 1}, 0.4, {}, {}}};
  files.push_back(write(dir, "dims.dxf", planDxf(*dims)));
  auto imperial = level();
  imperial->data().walls = {{0, 0, 3, 0, 0.2}};
  imperial->display.imperial = true;
  files.push_back(write(dir, "imperial.dxf", planDxf(*imperial)));
  // 120,000 underlay points: every second one.
  auto many = level(cloudOf(120000));
  // Two floats per point: the underlay itself has kept all 120 000, so any thinning seen later is
  // the export's.
  ASSERT_EQ(many->underlay()->size(), 240000u);
  files.push_back(write(dir, "cloud.dxf", planDxf(*many)));
  // The results keep the order of the files: the gap cases first, then dimensions, imperial and
  // cloud, which the offsets from `gaps.size()` below rely on.
  const auto r = readBack(files);

  for (size_t i = 0; i < gaps.size(); ++i) {
    SCOPED_TRACE(gaps[i].what);
    EXPECT_TRUE(r[i]["errors"].empty()) << r[i]["errors"].dump();
    expectPieces(wallPieces(r[i]), gaps[i].pieces);
  }
  const PlanJson& d = r[gaps.size()];
  std::vector<std::pair<std::string, double>> angles;
  for (const auto& t : d["texts"])
    if (t["layer"] == "COTES")
      angles.emplace_back(t["text"].get<std::string>(), t["rot"].get<double>());
  EXPECT_EQ(angles, (std::vector<std::pair<std::string, double>>{{"2.00", 0.0}, {"2.00", 90.0}}));
  // Measures alone do not give a level bounds, so neither lines nor texts of the title block may
  // appear.
  EXPECT_EQ(count(d, "CARTOUCHE", "LINE") + count(d, "CARTOUCHE", "TEXT"), 0);
  // Five lines for each of the two dimensions.
  EXPECT_EQ(count(d, "COTES", "LINE"), 10);

  const PlanJson& imp = r[gaps.size() + 1];
  bool units = false, summary = false;
  // The title block holds several texts in this file, so each flag stays set once a match has been
  // seen.
  for (const auto& t : imp["texts"]) {
    units = units || t["text"] == T("plan_units_ft").toStdString();
    // 2.5 m is about 98.4 inches, shown as 8 feet 2. With no rooms, the area and the count are
    // both 0.
    summary = summary || t["text"] == (QString("0 ft² - 0 ") + T("plan_rooms") + " - " + T("plan_height") + " 8'2\"").toStdString();
  }
  EXPECT_TRUE(units);
  EXPECT_TRUE(summary) << imp["texts"].dump();

  const PlanJson& cloud = r[gaps.size() + 2];
  // 120 000 points divided by 60 000 give a step of 2, so half of them are written.
  EXPECT_EQ(cloud["points"].get<int>(), 60000);
  EXPECT_TRUE(cloud["errors"].empty());

  // 119,999 points are all written; without `nuage` none are, without `cotes` no dimension.
  auto fewer = level(cloudOf(119999));
  // One point below the limit the division gives 1, and nothing is thinned. The line breaks in the
  // pattern make it match whole values only.
  EXPECT_EQ(planDxf(*fewer).count("\nPOINT\n"), 119999);
  EXPECT_EQ(planDxf(*fewer, {true, false}).count("\nPOINT\n"), 0);
  EXPECT_EQ(planDxf(*dims, {false, true}).count("\nCOTES\n"), 1);  // the layer table's row only
  // The first point, widened from its float.
  EXPECT_TRUE(planDxf(*fewer).contains("0\nPOINT\n8\nNUAGE\n10\n0.0\n20\n0.0\n30\n0\n0\nPOINT\n8\nNUAGE\n10\n0.009999999776482582\n"));
}

// Covers each branch of the conversion: plain ASCII, control characters, escapes and characters
// beyond U+FFFF.
TEST(PlanDxf, TextsAreAsciiWithUnicodeEscapes)
{
  // The code is padded to four digits and written in capitals, here 00E9.
  EXPECT_EQ(dxfText("Séjour"), "S\\U+00E9jour");
  EXPECT_EQ(dxfText("12.0 m²"), "12.0 m\\U+00B2");
  // Line feed, tab and carriage return each become one space, so the text keeps its length.
  EXPECT_EQ(dxfText("a\nb\tc\rd"), "a b c d");
  // The emoji takes two units in UTF-16 but must give a single "?".
  EXPECT_EQ(dxfText(QString::fromUtf8("🏠 ok")), "? ok");
  EXPECT_EQ(dxfText("PLAN D'INTÉRIEUR"), "PLAN D'INT\\U+00C9RIEUR");
}

}  // namespace
}  // namespace quarlis::app

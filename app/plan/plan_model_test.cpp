// The plan's values read from and written to level maps, and their derived
// values; the written map checked by Python's own JSON reader.
#include "app/plan/plan_model.h"

#include "testing/peers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>

namespace quarlis::app {
namespace {

// A text that doesn't parse records a test failure naming it, then yields a default PlanJson, so
// the calling test runs on instead of dereferencing an empty optional. Texts that are expected to
// be refused therefore have to go to parsePlanJson directly.
PlanJson json(const char* text)
{
  auto j = parsePlanJson(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j.value_or(PlanJson());
}

TEST(PlanModel, LevelMapReadsAndDefaults)
{
  // Floor and ceiling are the two required keys. The mean height falls back to ceiling minus
  // floor, 2.6 - 0.1 = 2.5, compared with a rounding tolerance because the subtraction need not
  // land on the double 2.5. With the mean equal to the full height, the level is not a mansard.
  const auto bare = PlanData::fromJson(json(R"({"floor": 0.1, "ceiling": 2.6})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->angle, 0);
  EXPECT_TRUE(bare->walls.empty());
  EXPECT_DOUBLE_EQ(bare->hspmean, 2.5);
  EXPECT_EQ(bare->carrez, 0);
  EXPECT_FALSE(bare->isMansard());
  EXPECT_EQ(bare->totalArea(), 0);
  EXPECT_TRUE(bare->bounds().isZero());

  // All four texts are valid JSON, so the helper passes them and the refusal comes from fromJson:
  // a missing floor, a missing ceiling, a floor given as a string, and a root that is not an
  // object.
  for (const char* text : {R"({"ceiling": 2.6})", R"({"floor": 0})", R"({"floor": "0", "ceiling": 2})", "[1, 2]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(PlanData::fromJson(json(text)));
  }
  // Beyond the double range the text itself is refused.
  EXPECT_FALSE(parsePlanJson(R"({"floor": 1e400, "ceiling": 2})"));
  // A value made in code that is not finite reads like a missing one.
  PlanJson inf = json(R"({"floor": 0, "ceiling": 2})");
  // JSON has no notation for infinity, so the value has to be planted after parsing.
  inf["floor"] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(PlanData::fromJson(inf));

  // Malformed entries sit beside good ones to show that one bad entry does not reject the level.
  // The first "poly" holds seven numbers: three pairs become points and the trailing 9 is dropped.
  // The second room is left out, so its area of 2 does not reach the total. The mean of 2.2 is 0.3
  // below the height of 2.5, which makes this level a mansard.
  const auto full = PlanData::fromJson(json(R"({"floor": 0, "ceiling": 2.5, "angle": 0.25,
    "walls": [[0, 0, 4, 0], [0, 0, 4, 0, 0.2], [1, 2]], "doors": [[1, 0, 2, 0]],
    "arcs": [[5, 5, 1, 0.5, 0.5], [0, 0, 1, 0]], "velux": [[1, 1, 1, 0, 0.8, 1.2, 0.6, 0.9]],
    "hspmean": 2.2, "carrez": 14.5, "carrezline": [[0, 0, 1, 1]],
    "rooms": [{"area": 9, "cx": 1.5, "cy": 1.5, "poly": [0, 0, 3, 0, 3, 3, 9]}, {"area": 2, "cx": 0, "cy": 0}]})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->angle, 0.25);
  // Walls are treated differently from arcs: the two-number wall stays in the list and only
  // wallEnds reports that it has no ends. Code walking the walls must check that result for each
  // one. A fifth number is the thickness, and 0.12 stands in when it is absent.
  ASSERT_EQ(full->walls.size(), 3u);
  EXPECT_EQ(thicknessOf(full->walls[0]), 0.12);
  EXPECT_EQ(thicknessOf(full->walls[1]), 0.2);
  EXPECT_FALSE(wallEnds(full->walls[2]));
  // An arc of four numbers is not one; the room without "poly" is not one.
  ASSERT_EQ(full->arcs.size(), 1u);
  ASSERT_EQ(full->rooms.size(), 1u);
  EXPECT_EQ(full->rooms[0].poly.size(), 3u);
  EXPECT_EQ(full->totalArea(), 9);
  EXPECT_EQ(full->hspmean, 2.2);
  EXPECT_TRUE(full->isMansard());

  // Cases around the mansard threshold, which is strict: a mean 0.2 below the full height is not
  // yet a mansard, while 0.2999 under a height of 0.5 leaves 0.2001 and is.
  struct Mansard {
    double floor, ceiling, hspmean;
    bool mansard;
  };
  // 0.5 - 0.3 is the double 0.2 exactly.
  for (const Mansard& m : {Mansard{0, 0.5, 0.3, false}, Mansard{0, 0.5, 0.2999, true}, Mansard{0, 2.5, 2.5, false}}) {
    PlanData d;
    d.floor = m.floor;
    d.ceiling = m.ceiling;
    d.hspmean = m.hspmean;
    EXPECT_EQ(d.isMansard(), m.mansard) << m.hspmean;
  }
}

TEST(PlanModel, ArcsVeluxAndBounds)
{
  // End angle not above the start: start, middle angle, end.
  const auto flat = PlanArc{0, 0, 2, 1, 0}.sampled();
  // Stops the test here on a wrong count, since the next lines index up to the third point.
  ASSERT_EQ(flat.size(), 3u);
  EXPECT_NEAR(flat[1].x(), 2 * std::cos(0.5), 1e-12);
  EXPECT_NEAR(flat[2].y(), 0, 1e-12);
  // Half a turn of radius 1 at 0.12 m: round(26.18) = 26 segments.
  EXPECT_EQ((PlanArc{0, 0, 1, 0, std::numbers::pi}.sampled().size()), 27u);
  // 0.3 / 0.12 = 2.5 rounds away from zero to 3 segments.
  EXPECT_EQ((PlanArc{0, 0, 1, 0, 0.3}.sampled().size()), 4u);
  // A radius of 1e12 m from a file samples at once, bounded.
  const auto start = std::chrono::steady_clock::now();
  // The arc is 3e12 m long, which at 0.12 m would ask for 2.5e13 segments. The count is held at
  // 100000, and the points are one more because both ends are included.
  EXPECT_EQ((PlanArc{0, 0, 1e12, 0, 3}.sampled().size()), 100001u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // The corners run c-u-v, c+u-v, c+u+v, c-u+v around the centre (1, 1). The first is (1 - 0 +
  // 0.3, 1 - 0.4 - 0) = (1.3, 0.6). Half of 0.8 gives u along the direction (0, 1), and half of
  // 0.6 gives v across it; the 1.2 does not enter the plan outline.
  const auto corners = PlanVelux{1, 1, 0, 1, 0.8, 1.2, 0.6, 0.5}.corners();
  // u = (0, 0.4), v = (-0.3, 0).
  const QPointF want[4] = {{1.3, 0.6}, {1.3, 1.4}, {0.7, 1.4}, {0.7, 0.6}};
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(corners[size_t(k)].x(), want[k].x(), 1e-12) << k;
    EXPECT_NEAR(corners[size_t(k)].y(), want[k].y(), 1e-12) << k;
  }

  // Each edge of the rectangle comes from a different list, so leaving one of these out moves an
  // edge: the door gives left -1, the arc right 5 + 1 = 6, the velux top -2 - 0.5 = -2.5, and the
  // room's polygon bottom 3. Top is the smallest y. The two-number wall has no ends and must not
  // break the walk.
  PlanData d;
  d.walls = {{0, 0, 4, 1}, {1, 2}};
  d.doors = {{-1, 0.5, 0, 0.5}};
  d.arcs = {{5, 0, 1, 0, std::numbers::pi}};
  d.velux = {{1, -2, 1, 0, 1, 1, 1, 0}};
  d.rooms = {{4, 0, 0, {{0, 0}, {2, 3}, {0, 3}}}};
  const PlanRect r = d.bounds();
  EXPECT_DOUBLE_EQ(r.left, -1);
  EXPECT_DOUBLE_EQ(r.right, 6);
  EXPECT_DOUBLE_EQ(r.top, -2.5);
  EXPECT_DOUBLE_EQ(r.bottom, 3);
}

TEST(PlanModel, ItemsReadWithDefaults)
{
  // Each list mixes usable entries with one that must be dropped alone: an opening without "win",
  // a label without "name", a measure without "off", a symbol whose angle is a string, a stair
  // without "n", and an erase polygon that is not a list.
  const PlanJson level = json(R"({"floor": 0, "ceiling": 2.5,
    "openings": [{"a": [0, 0], "b": [1, 0], "win": true, "w": 1, "h": 1.2, "sill": 0.9},
                 {"a": [0, 0], "b": [1, 0], "win": false, "w": 1, "h": 2, "sill": 0},
                 {"a": [0, 0], "b": [1, 0], "win": false, "w": 1, "h": 2, "sill": 0, "hinge": true,
                  "swing": true, "kind": "garage"},
                 {"a": [0, 0], "b": [1, 0], "w": 1, "h": 2, "sill": 0}],
    "labels": [{"p": [1, 2], "name": "Séjour"}, {"p": [1, 2]}],
    "measures": [{"a": [0, 0], "b": [3, 0], "off": -0.4}, {"a": [0, 0], "b": [3, 0]}],
    "symbols": [{"t": "wc", "x": 1, "y": 2, "w": 0.4, "h": 0.65}, {"t": "lit90", "x": 1, "y": 2, "a": null,
                 "w": 0.9, "h": 1.9}, {"t": "x", "x": 1, "y": 2, "a": "up", "w": 1, "h": 1}],
    "stairs": [{"k": "droit", "x": 0, "y": 0, "w": 0.9, "l": 3, "n": 12.7},
               {"k": "quart", "x": 0, "y": 0, "a": 0.5, "w": 0.9, "l": 3, "n": 1e12, "up": false},
               {"k": "helico", "x": 0, "y": 0, "w": 0.9, "l": 3, "n": -1e12, "up": null},
               {"k": "droit", "x": 0, "y": 0, "w": 0.9, "l": 3}],
    "cloud_erase": [[0, 0, 1, 0, 1, 1], "x"]})");
  const PlanItems items = planItemsFromJson(level);
  ASSERT_EQ(items.openings.size(), 3u);
  // With no "kind" in the map, the default follows "win": "fixe" for a window, "simple" otherwise.
  // A kind that is given is kept as it stands.
  EXPECT_EQ(items.openings[0].kind, "fixe");
  EXPECT_FALSE(items.openings[0].hinge);
  EXPECT_FALSE(items.openings[0].swing);
  EXPECT_EQ(items.openings[1].kind, "simple");
  EXPECT_TRUE(items.openings[2].hinge);
  EXPECT_TRUE(items.openings[2].swing);
  EXPECT_EQ(items.openings[2].kind, "garage");
  ASSERT_EQ(items.labels.size(), 1u);
  EXPECT_EQ(items.labels[0].name, QStringLiteral("Séjour"));
  ASSERT_EQ(items.measures.size(), 1u);
  EXPECT_EQ(items.measures[0].off, -0.4);
  EXPECT_FALSE(items.measures[0].fromA);
  ASSERT_EQ(items.symbols.size(), 2u);
  // A null angle counts as absent and reads as 0, whereas the string "up" costs the third symbol
  // its place.
  EXPECT_EQ(items.symbols[1].a, 0);
  ASSERT_EQ(items.stairs.size(), 3u);
  // The step count is cut toward zero, not rounded: 12.7 gives 12.
  EXPECT_EQ(items.stairs[0].n, 12);
  EXPECT_EQ(items.stairs[0].a, 0);
  EXPECT_TRUE(items.stairs[0].up);
  // Counts outside the int range are clamped to its ends. Converting such a double to int directly
  // is undefined in C++, so the clamp has to come before the cast.
  EXPECT_EQ(items.stairs[1].n, 2147483647);
  EXPECT_FALSE(items.stairs[1].up);
  // The lowest int is spelled as a subtraction because 2147483648 does not fit an int, so its
  // negation would have a wider type.
  EXPECT_EQ(items.stairs[2].n, -2147483647 - 1);
  EXPECT_TRUE(items.stairs[2].up);
  ASSERT_EQ(items.cloudErase.size(), 1u);
  // Unlike a room's polygon, an erase polygon stays a flat run of numbers: six for three points.
  EXPECT_EQ(items.cloudErase[0].size(), 6u);

  // The editor's keys all absent: empty lists.
  const PlanItems none = planItemsFromJson(json(R"({"floor": 0, "ceiling": 2})"));
  EXPECT_TRUE(none.openings.empty() && none.labels.empty() && none.measures.empty() && none.symbols.empty() &&
              none.stairs.empty() && none.cloudErase.empty());
}

// One bare level as the engine writes it.
TEST(PlanModel, EngineLevelReads)
{
  // Adjacent raw literals join into one text without line breaks. The same map is handed to both
  // readers below, each picking out its own keys and ignoring the rest.
  const PlanJson level = json(R"({"floor":0.012,"ceiling":2.512,"angle":0.035,)"
                              R"("walls":[[0.000,0.000,4.000,0.000,0.20],[4.000,0.000,4.000,3.000]],"arcs":[],)"
                              R"("doors":[[1.000,3.000,1.900,3.000]],)"
                              R"("openings":[{"a":[2.000,0.000],"b":[3.200,0.000],"win":true,"w":1.200,"h":1.350,)"
                              R"("sill":0.900,"hinge":false,"swing":false}],)"
                              R"("velux":[],"hspmean":2.500,"carrez":11.160,"carrezline":[],)"
                              R"("rooms":[{"area":11.160,"cx":1.970,"cy":1.470,)"
                              R"("poly":[0.060,0.060,3.940,0.060,3.940,2.940,0.060,2.940]}]})");
  const auto d = PlanData::fromJson(level);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->walls.size(), 2u);
  EXPECT_EQ(thicknessOf(d->walls[0]), 0.2);
  EXPECT_EQ(thicknessOf(d->walls[1]), 0.12);
  EXPECT_EQ(d->doors.size(), 1u);
  // Exact comparison holds because 11.160 in the text and 11.16 in the source denote the same
  // double.
  EXPECT_EQ(d->carrez, 11.16);
  EXPECT_FALSE(d->isMansard());
  ASSERT_EQ(d->rooms.size(), 1u);
  EXPECT_EQ(d->rooms[0].poly.size(), 4u);
  EXPECT_EQ(d->totalArea(), 11.16);
  // Bounds follow the wall lines, not their faces: right is 4, although the wall at x = 4 has a
  // thickness of 0.12.
  const PlanRect r = d->bounds();
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.right, 4);
  EXPECT_EQ(r.bottom, 3);
  const PlanItems items = planItemsFromJson(level);
  ASSERT_EQ(items.openings.size(), 1u);
  EXPECT_TRUE(items.openings[0].win);
  EXPECT_EQ(items.openings[0].kind, "fixe");
  EXPECT_EQ(items.openings[0].sill, 0.9);
}

// A level map as the editor writes it, read and written back: Python's JSON
// reader, keeping pairs in order, sees the same keys in the same order with
// the same values, and the key orders of every item object.
TEST(PlanModel, LevelMapRoundTripKeepsKeyOrderAndValues)
{
  // Several numbers need up to 17 digits, such as 2.4700000000000002, so a writer that shortens
  // them fails. The first wall has no thickness and must come back with four numbers, not with the
  // default added. Optional item keys such as "kind" and "up" are spelled out, since the
  // comparison wants identical key lists.
  const std::string text = R"({"floor":-0.05,"ceiling":2.4700000000000002,"angle":0.1234567890123,)"
                           R"("walls":[[0,0,4.25,0],[4.25,0,4.25,3.1,0.2]],"arcs":[[1,1,2.5,0.1,1.4]],)"
                           R"("doors":[[1,0,1.9,0]],"velux":[[1,1,0.6,0.8,0.78,1.18,0.9,0.7]],)"
                           R"("hspmean":2.3,"carrez":12.75,"carrezline":[[0,0.1,4,0.1]],"rooms":[],)"
                           R"("openings":[{"a":[1,0],"b":[1.9,0],"win":false,"w":0.9,"h":2.05,"sill":0,)"
                           R"("hinge":true,"swing":false,"kind":"simple"}],)"
                           R"("labels":[{"p":[2,1.5],"name":"Cuisine \u00e9t\u00e9"}],)"
                           R"("measures":[{"a":[0,0],"b":[4.25,0],"off":0.6}],)"
                           R"("symbols":[{"t":"lavabo","x":3.1,"y":0.3,"a":1.5707963267948966,"w":0.6,"h":0.45}],)"
                           R"("stairs":[{"k":"quart","x":0.5,"y":2,"a":0,"w":0.9,"l":3.2,"n":14,"up":false}],)"
                           R"("cloud_erase":[[10.5,-3,11,-3,11,-2.5]]})";
  const PlanJson level = json(text.c_str());
  const auto data = PlanData::fromJson(level);
  ASSERT_TRUE(data);
  // Neither structure holds the whole level, so the writer takes both and merges them into one
  // map.
  const std::string written = planLevelToJson(*data, planItemsFromJson(level)).dump();

  quarlis::testing::TempDir dir;
  quarlis::testing::writeFile(dir.file("in.json"), text);
  quarlis::testing::writeFile(dir.file("out.json"), written);
  // The hook turns each object into a tuple of pairs, which keeps key order visible; comparing
  // plain dicts would ignore it. Booleans are compared by identity because True == 1 in Python. On
  // a mismatch sys.exit prints the path, for example "level.walls[0]: lengths 4 against 5", to
  // stderr and ends with code 1.
  const auto run = quarlis::testing::runPython(R"(
import json, sys
def pairs(p): return ('obj', p)
def same(x, y, where):
    if isinstance(x, tuple) != isinstance(y, tuple) or isinstance(x, list) != isinstance(y, list):
        sys.exit('%s: %r against %r' % (where, x, y))
    if isinstance(x, tuple):
        kx, ky = [k for k, _ in x[1]], [k for k, _ in y[1]]
        if kx != ky: sys.exit('%s: keys %s against %s' % (where, kx, ky))
        for (k, a), (_, b) in zip(x[1], y[1]): same(a, b, where + '.' + k)
    elif isinstance(x, list):
        if len(x) != len(y): sys.exit('%s: lengths %d against %d' % (where, len(x), len(y)))
        for i, (a, b) in enumerate(zip(x, y)): same(a, b, '%s[%d]' % (where, i))
    elif type(x) is bool or type(y) is bool:
        if x is not y: sys.exit('%s: %r against %r' % (where, x, y))
    elif x != y:
        sys.exit('%s: %r against %r' % (where, x, y))
a = json.load(open(sys.argv[1]), object_pairs_hook=pairs)
b = json.load(open(sys.argv[2]), object_pairs_hook=pairs)
same(a, b, 'level')
print('same')
)",
                                               {dir.file("in.json"), dir.file("out.json")}, "");
  EXPECT_EQ(run.exitCode, 0) << run.err << "\n" << written;
  EXPECT_EQ(run.out, "same\n");
}

TEST(PlanModel, ToolKeys)
{
  // Keys are compared by characters, not by pointer. They don't follow one pattern from the
  // enumerator names, and none gives an empty string rather than a null pointer.
  EXPECT_STREQ(planToolKey(PlanTool::draw), "plan_walls");
  EXPECT_STREQ(planToolKey(PlanTool::measure), "tool_measure");
  EXPECT_STREQ(planToolKey(PlanTool::section), "plan_section");
  EXPECT_STREQ(planToolKey(PlanTool::none), "");
}

}  // namespace
}  // namespace quarlis::app

// The storeys, plans and surface panels of whole scansim buildings of one, two
// and three storeys (clouds from the truth poses), the walk dwelling on each
// storey in turn, against the building's truth; the panels read by Python's
// json and measured with shapely.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "engine/core/common/numfmt.h"
#include "engine/plan/plan_level.h"
#include "engine/plan/storeys.h"
#include "testing/peers.h"
#include "testing/plan_scansim.h"
#include "testing/plan_wall_figures.h"
#include "testing/scansim/plan_truth.h"

namespace quarlis::testing {
namespace {

using namespace talvex;

// Near a face of the 0.2 m slab whose top lies at `top` (the ground floor's
// slab shows only its top).
bool nearSlab(double z, double top, double tol) {
    return std::abs(z - top) < tol || (top > 0.1 && std::abs(z - (top - 0.2)) < tol);
}

// Per level the panels checker prints "key=value" pairs.
std::map<std::string, double> figures(const std::string& line) {
    std::map<std::string, double> out;
    std::istringstream in(line);
    std::string item;
    while (in >> item) {
        const size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        if (const auto v = parseDouble(item.substr(eq + 1))) out[item.substr(0, eq)] = *v;
    }
    return out;
}

// Reads the panels and the truth plan with json, and per level (floor, ceil,
// truth storey) measures: the wall strips in the building (those outside
// stand on the garden walls and the neighbour's house, seen through the
// windows, as the plan's walls there do), those whose foot line lies within
// 3 cm of a truth wall's centre line or face or of a curved wall's, those
// across a truth door starting less than 2.0 m over the true floor ("across")
// or over the level's floor ("acrossLevel"); per foot line on a truth wall the
// top of its highest strip, within 5 cm of a face of the slab or roof above
// ("topped"), or held at the level's ceiling under a roof that rises above it
// ("capped"); the floor tiles at the level's floor, and the share their union
// covers of the truth rooms' floor ("coverAll") and of the part of it the walk
// saw (0.3 m cells holding a point on the floor: "seen", "cover").
constexpr const char* kChecker = R"PY(
import json, math, sys
from shapely.geometry import Polygon, box
from shapely.ops import unary_union
panels = json.load(open(sys.argv[1]))['panels']
truth = json.load(open(sys.argv[2]))['storeys']
levels = json.load(open(sys.argv[3]))
seen_cells = json.load(open(sys.argv[4]))
good = [p for p in panels if isinstance(p, list) and len(p) == 13 and p[0] in (0, 1, 2)
        and all(isinstance(v, (int, float)) for v in p) and isinstance(p[0], int)]
floors = [l[0] for l in levels]
print('all panels=%d wellformed=%d strayfloor=%d' % (len(panels), len(good),
      sum(1 for p in good if p[0] == 0 and min(abs(p[3] - f) for f in floors) > 1e-3)))
def level_of(z):
    k = -1
    for i, l in enumerate(levels):
        if z >= l[0] - 1e-3: k = i
    return k
def frame(w):
    L = math.hypot(w[2] - w[0], w[3] - w[1])
    return w[0], w[1], (w[2] - w[0]) / L, (w[3] - w[1]) / L, L
def local(w, x, y):
    ox, oy, dx, dy, L = frame(w)
    return (x - ox) * dx + (y - oy) * dy, -(x - ox) * dy + (y - oy) * dx, L
def on_wall(w, x, y):
    t, c, L = local(w, x, y)
    th = w[4] if len(w) > 4 else 0.0
    return -0.3 <= t <= L + 0.3 and min(abs(c), abs(c - th / 2), abs(c + th / 2)) < 0.03
def on_arc(a, th, x, y):
    r = math.hypot(x - a[0], y - a[1])
    return min(abs(r - a[2]), abs(r - a[2] - th / 2), abs(r - a[2] + th / 2)) < 0.03
def roof(st, y):
    return st['floorZ'] + 1.6 + 0.5 * max(0.0, min(y - 0.2, 9.8 - y))
for i, (zF, zC, k) in enumerate(levels):
    st = truth[k]
    walls = st['walls']
    strips = [p for p in good if p[0] == 1 and level_of(p[3]) == i]
    inside = [p for p in strips if -0.5 <= (p[1] + p[4]) / 2 <= 18.5 and -0.5 <= (p[2] + p[5]) / 2 <= 10.5]
    outside = len(strips) - len(inside)
    strips = inside
    arcs = list(zip(st['arcs'], st['arcThick']))
    def walled(p):
        return any(on_wall(w, p[1], p[2]) and on_wall(w, p[4], p[5]) for w in walls) or \
            any(on_arc(a, th, p[1], p[2]) and on_arc(a, th, p[4], p[5]) for a, th in arcs)
    on = [p for p in strips if walled(p)]
    onwall = len(on)
    across = across_level = 0
    for p in strips:
        mx, my = (p[1] + p[4]) / 2, (p[2] + p[5]) / 2
        for o in st['openings']:
            if o['win']:
                continue
            w = walls[o['wall']]
            ta, _, _ = local(w, *o['a'])
            tb, _, _ = local(w, *o['b'])
            t, c, _ = local(w, mx, my)
            th = w[4] if len(w) > 4 else 0.0
            if abs(c) <= th / 2 + 0.05 and min(ta, tb) + 0.05 < t < max(ta, tb) - 0.05:
                across += p[3] < st['floorZ'] + 2.0
                across_level += p[3] < zF + 2.0
    tops = {}
    for p in on:
        key = tuple(round(v, 3) for v in (p[1], p[2], p[4], p[5]))
        tops[key] = max(tops.get(key, -1e9), p[9])
    topped = capped = 0
    worst = 0.0
    for (x0, y0, x1, y1), top in tops.items():
        if st['attic']:
            ys = [min(y0, y1) - 0.1 + j * (abs(y1 - y0) + 0.2) / 20 for j in range(21)]
            lo, hi = min(roof(st, y) for y in ys), max(roof(st, y) for y in ys) + 0.2
        else:
            lo, hi = st['ceilZ'], st['ceilZ'] + 0.2
        off = max(lo - 0.05 - top, top - hi - 0.05, 0.0)
        if off == 0:
            topped += 1
        elif st['attic'] and abs(top - (zC - 0.02)) < 0.005 and lo > zC - 0.05:
            capped += 1
        else:
            worst = max(worst, off)
    tiles = [box(p[1], p[2], p[7], p[8]) for p in good if p[0] == 0 and abs(p[3] - zF) < 1e-3]
    rooms = unary_union([Polygon(list(zip(r['poly'][0::2], r['poly'][1::2]))) for r in st['rooms']])
    seen = unary_union([box(a * 0.3, b * 0.3, a * 0.3 + 0.3, b * 0.3 + 0.3) for a, b in seen_cells[k]]).intersection(rooms)
    tiled = unary_union(tiles)
    cover_all = tiled.intersection(rooms).area / rooms.area if tiles else 0.0
    cover = tiled.intersection(seen).area / seen.area if tiles and seen.area > 0 else 0.0
    print('level=%d strips=%d outside=%d onwall=%d across=%d acrossLevel=%d tops=%d topped=%d capped=%d '
          'worstTop=%.3f tiles=%d seen=%.4f coverAll=%.4f cover=%.4f' % (
              i, len(strips), outside, onwall, across, across_level, len(tops), topped, capped, worst, len(tiles),
              seen.area / rooms.area, cover_all, cover))
)PY";

struct Case {
    int storeys;
    bool attic;
    int dwell;
    bool cutAndOdd;  // also a storey cut out against the whole, and a point that is no number
};

const Case kCases[] = {
    {1, false, 0, true}, {2, false, 1, false}, {2, true, 0, false}, {3, false, 0, false},
    {3, false, 1, true},  {3, false, 2, false}, {3, true, 1, false},
};

// Per truth storey, the 0.3 m cells holding a point within 5 cm of its
// floor: the floor the walk saw, as JSON lists of [column, row].
std::string seenFloorJson(const BuildingScan& b) {
    std::string s = "[";
    for (size_t k = 0; k < b.storeys.size(); ++k) {
        std::set<std::pair<int64_t, int64_t>> cells;
        for (size_t i = 0; i < b.cloud.z.size(); ++i)
            if (std::abs(b.cloud.z[i] - b.storeys[k].truth.floorZ) < 0.05)
                cells.insert({int64_t(std::floor(b.cloud.x[i] / 0.3)), int64_t(std::floor(b.cloud.y[i] / 0.3))});
        s += k ? ",[" : "[";
        bool first = true;
        for (const auto& [i, j] : cells) {
            s += (first ? "[" : ",[") + formatInt((long long)i) + "," + formatInt((long long)j) + "]";
            first = false;
        }
        s += "]";
    }
    return s + "]";
}

TEST(PlanLevels, StoreysPlansAndPanelsOfScansimBuildings) {
    for (const Case& c : kCases) {
        const BuildingScan b = scanBuilding(c.storeys, c.attic, c.dwell, 2);
        SCOPED_TRACE(b.name());
        std::printf("%s: %zu points\n", b.name().c_str(), b.cloud.z.size());

        // The storeys: levels on the faces of the truth slabs, rising, one
        // per truth storey but where the densest storey is the top or the
        // bottom one of three (the Part looks one storey below the main one
        // and one above).
        const std::vector<Plan2D::Level> levels = Plan2D::planLevels(b.cloud, nullptr);
        std::vector<int> truthOf;
        for (const auto& l : levels) {
            std::printf("  level %.3f to %.3f\n", l.floor, l.ceil);
            // A storey found below the main one stands on the lowest point
            // of each slab cell, in 6 cm bins: the least of many noisy points
            // on the slab's underside puts it up to 6 cm under that face.
            const double tol = levels.size() > 1 && &l == &levels[0] && c.dwell > 0 ? 0.065 : 0.05;
            int k = -1;
            for (size_t t = 0; t < b.storeys.size(); ++t)
                if (nearSlab(l.floor, b.storeys[t].truth.floorZ, tol)) k = int(t);
            truthOf.push_back(k);
        }
        if (c.storeys < 3 || c.dwell == 1) {
            ASSERT_EQ(levels.size(), size_t(c.storeys));
        } else {
            ASSERT_GE(levels.size(), 2u);
        }
        for (size_t i = 0; i < levels.size(); ++i) {
            ASSERT_GE(truthOf[i], 0) << levels[i].floor;
            if (i) {
                EXPECT_EQ(truthOf[i], truthOf[i - 1] + 1);
            }
            const scansim::PlanStoreyTruth& t = b.storeys[size_t(truthOf[i])].truth;
            if (t.attic) {
                // Between the eaves and the ridge.
                EXPECT_GT(levels[i].ceil, t.floorZ + 1.6);
                EXPECT_LT(levels[i].ceil, t.ceilZ);
            } else {
                EXPECT_TRUE(nearSlab(levels[i].ceil, t.ceilZ + 0.2, 0.05)) << levels[i].ceil;
            }
        }
        EXPECT_NE(std::find(truthOf.begin(), truthOf.end(), c.dwell), truthOf.end());

        // The plan of every storey: its walls as clean as a storey plan's,
        // roof windows only on the top one.
        const std::vector<Plan2D::Result> plans = Plan2D::buildAll(b.cloud);
        ASSERT_EQ(plans.size(), levels.size());
        for (size_t i = 0; i < plans.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "level " << i);
            EXPECT_EQ(plans[i].floorZ, levels[i].floor);
            EXPECT_EQ(plans[i].ceilZ, levels[i].ceil);
            if (i + 1 < plans.size()) {
                EXPECT_TRUE(plans[i].velux.empty());
            }
            const WallFigures f = wallFigures(plans[i], b.storeys[size_t(truthOf[i])]);
            printWallFigures(("  level " + std::to_string(i)).c_str(), f);
            // Under the attic the level's ceiling comes out 2 m over its floor
            // (the slab's underside), where the roof is densest: in that slice
            // its metre-high cabinet and the stair railing stand as walls.
            expectCleanWalls(f, b.storeys[size_t(truthOf[i])].truth.attic ? 0.1 : 0.02);
        }

        if (c.cutAndOdd) {
            // The middle level cut out, the whole building as reference: the
            // building's heights for it.
            const size_t mid = levels.size() / 2;
            const auto cut = Plan2D::buildAll(b.storeys[size_t(truthOf[mid])].cloud, &b.cloud);
            ASSERT_EQ(cut.size(), 1u);
            EXPECT_EQ(cut[0].floorZ, levels[mid].floor);
            EXPECT_EQ(cut[0].ceilZ, levels[mid].ceil);
            // A point that is not a number changes nothing.
            PointCloud odd = b.cloud;
            odd.x.push_back(1), odd.y.push_back(std::numeric_limits<float>::quiet_NaN()), odd.z.push_back(1);
            EXPECT_EQ(Plan2D::levelsJson(Plan2D::buildAll(odd)), Plan2D::levelsJson(plans));
        }

        // The panels, through Python's json against the truth plan.
        TempDir dir;
        writeFile(dir.file("panels.json"), Plan2D::surfacePanelsJson(b.cloud));
        writeFile(dir.file("truth.json"), scansim::planTruthJson(*b.scene));
        std::string lv = "[";
        for (size_t i = 0; i < levels.size(); ++i)
            lv += (i ? ",[" : "[") + formatFixed(levels[i].floor, 4) + "," + formatFixed(levels[i].ceil, 4) + "," +
                  std::to_string(truthOf[i]) + "]";
        writeFile(dir.file("levels.json"), lv + "]");
        writeFile(dir.file("seen.json"), seenFloorJson(b));
        const PeerRun run = runPython(kChecker, {dir.file("panels.json"), dir.file("truth.json"), dir.file("levels.json"),
                                       dir.file("seen.json")},
                                      "python3-shapely");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        std::printf("%s", run.out.c_str());
        std::istringstream lines(run.out);
        std::string line;
        std::getline(lines, line);
        const auto all = figures(line);
        EXPECT_GT(all.at("panels"), 0);
        EXPECT_EQ(all.at("wellformed"), all.at("panels"));
        EXPECT_EQ(all.at("strayfloor"), 0);
        size_t seen = 0;
        while (std::getline(lines, line)) {
            const auto f = figures(line);
            SCOPED_TRACE(line);
            ASSERT_TRUE(f.count("level") && f.count("cover"));
            const size_t i = size_t(f.at("level"));
            ASSERT_LT(i, levels.size());
            ++seen;
            const scansim::PlanStoreyTruth& t = b.storeys[size_t(truthOf[i])].truth;
            EXPECT_GT(f.at("strips"), 100);
            // The attic's cabinet and stair railing stand as walls (above).
            EXPECT_GE(f.at("onwall"), (t.attic ? 0.9 : 1.0) * f.at("strips"));
            // A door gap's lintel stands 2.1 m over the level's floor: over
            // the true floor where the level stands on the slab's top, 0.2 m
            // lower where it stands on the underside (a door measured as an
            // opening keeps its own height), 0.26 m lower for a storey found
            // below the main one (above).
            EXPECT_EQ(f.at("acrossLevel"), 0);
            if (std::abs(levels[i].floor - t.floorZ) < 0.05) {
                EXPECT_EQ(f.at("across"), 0);
            }
            // Near the stair opening the highest points beside the wall are
            // the steps seen through it, and in a corner seen only through a
            // door the ceiling was never seen: a percent of the tops stop
            // short of the slab.
            EXPECT_GE(f.at("topped") + f.at("capped"), 0.99 * f.at("tops"));
            // Of the floor the walk saw. A ground floor walked once is seen
            // thinly (3000 returns a sweep, a seventh of the scanner's, and at
            // 2.75 m ahead at the least): its 0.15 m cells often hold fewer
            // than the 3 points a tile needs. An upper storey stands on the
            // slab's underside, seen from below over all its rooms.
            const bool thin = truthOf[i] == 0 && c.dwell != 0;
            EXPECT_GE(f.at("cover"), thin ? 0.7 : 0.85);
        }
        EXPECT_EQ(seen, levels.size());
    }
}

}  // namespace
}  // namespace quarlis::testing

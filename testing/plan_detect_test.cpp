// The detectors after the wall passes on scansim storeys (clouds from the
// truth poses, as built and turned by 23 degrees), measured against the truth
// plan: openings, the attic's curved wall and its roof windows; and the
// planar-surface share of the storeys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "testing/plan_scansim.h"
#include "engine/plan/plan_level.h"
#include "engine/plan/planar_share.h"
#include "engine/plan/wall_passes.h"

namespace {

using namespace quarlis::testing;
namespace P = talvex::Plan2D;

constexpr double kPi = 3.14159265358979;

struct TruthOpening {
    P::Vec2 a, b;
    double width, bottom, top;
    bool glass, lintel;
};

std::vector<TruthOpening> truthOpenings(const PlanStorey& st) {
    std::vector<TruthOpening> out;
    const double height = st.truth.ceilZ - st.truth.floorZ;
    for (const auto* w : st.walls) {
        const double len = std::hypot(w->x1 - w->x0, w->y1 - w->y0);
        const double dx = (w->x1 - w->x0) / len, dy = (w->y1 - w->y0) / len;
        for (const auto& g : w->openings)
            out.push_back({{float(w->x0 + dx * g.from), float(w->y0 + dy * g.from)},
                           {float(w->x0 + dx * g.to), float(w->y0 + dy * g.to)},
                           g.to - g.from, g.bottom, g.top, g.glass, g.top < std::min(height, w->height) - 0.1});
    }
    return out;
}

P::Vec2 mid(P::Vec2 a, P::Vec2 b) { return {(a.x + b.x) / 2, (a.y + b.y) / 2}; }
double dist(P::Vec2 a, P::Vec2 b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Heights come in 5 cm rows: within one row of the truth.
constexpr double kCellTol = 0.05 + 1e-3;

// Whether the scene's other buildings, not the truth's, hold the point.
bool inBuilding(const PlanStorey& st, P::Vec2 p) {
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    for (const auto* w : st.walls)
        x0 = std::min({x0, w->x0, w->x1}), x1 = std::max({x1, w->x0, w->x1}), y0 = std::min({y0, w->y0, w->y1}),
        y1 = std::max({y1, w->y0, w->y1});
    return p.x > x0 - 0.5 && p.x < x1 + 0.5 && p.y > y0 - 0.5 && p.y < y1 + 0.5;
}

// Openings are looked for in the walls found: the wall must show on both
// sides of the opening, 0.3 m beyond its ends.
bool onFoundWall(const StoreyRun& r, const TruthOpening& t) {
    const double len = dist(t.a, t.b), dx = (t.b.x - t.a.x) / len, dy = (t.b.y - t.a.y) / len;
    const P::Vec2 before{float(t.a.x - 0.3 * dx), float(t.a.y - 0.3 * dy)}, after{float(t.b.x + 0.3 * dx), float(t.b.y + 0.3 * dy)};
    auto near = [&](P::Vec2 p) {
        for (const P::Seg& w : r.walls)
            if (P::distanceToWall(p, {r.toTruth(w.a), r.toTruth(w.b), 0}) < 0.25f) return true;
        return false;
    };
    return near(before) && near(after);
}

// Points of the roof within 0.5 m around a roof window's plan rectangle.
bool roofScannedAround(const PlanStorey& st, const quarlis::scansim::PlanStoreyTruth::RoofWindow& t) {
    const double hx = (std::fabs(t.ux) > 0.5 ? t.width : t.heightPlan) / 2 + 0.5;
    const double hy = (std::fabs(t.ux) > 0.5 ? t.heightPlan : t.width) / 2 + 0.5;
    int n = 0;
    for (size_t i = 0; i < st.cloud.x.size(); ++i)
        n += std::fabs(st.cloud.x[i] - t.cx) < hx && std::fabs(st.cloud.y[i] - t.cy) < hy && st.cloud.z[i] > st.truth.floorZ + 1.2;
    return n > 2000;
}

// Points of the opening's wall face within 1 m beside either end, at door
// heights: a wall the walk never saw holds none, and no pass can find it.
bool wallScannedBeside(const PlanStorey& st, const TruthOpening& t) {
    const double len = dist(t.a, t.b), dx = (t.b.x - t.a.x) / len, dy = (t.b.y - t.a.y) / len;
    int n = 0;
    for (size_t i = 0; i < st.cloud.x.size(); ++i) {
        const double z = st.cloud.z[i] - st.truth.floorZ;
        if (z < 0.3 || z > 2.0) continue;
        const double px = st.cloud.x[i] - t.a.x, py = st.cloud.y[i] - t.a.y;
        const double along = px * dx + py * dy, across = std::fabs(px * dy - py * dx);
        n += across < 0.3 && ((along > -1.0 && along < 0) || (along > len && along < len + 1.0));
    }
    return n > 100;
}

TEST(PlanDetect, OpeningsAgainstTheTruth) {
    // Glazed windows: a pane returns about one ray in eight; the wall around
    // it is dense where the walk passed close and sparse low down, so a few
    // are missed or measured a row or more off. Counted over all storeys.
    int glazed = 0, glazedFound = 0, glazedMeasured = 0;
    double worstDoorWidth = 0, worstDoorHeight = 0;
    for (const StoreyRun& r : storeyRuns()) {
        SCOPED_TRACE(r.name());
        ASSERT_TRUE(r.plan);
        const auto truth = truthOpenings(*r.storey);
        std::vector<char> matched(r.plan->openings.size(), 0);
        int doors = 0, windows = 0, missed = 0, considered = 0, inMissedWalls = 0;
        for (const TruthOpening& t : truth) {
            const bool door = t.bottom == 0;
            if (door && !t.lintel) continue;
            if (!wallScannedBeside(*r.storey, t)) {
                std::printf("%s: %s at %.2f %.2f is in a wall the walk never scanned\n", r.name().c_str(),
                            door ? "door" : "window", mid(t.a, t.b).x, mid(t.a, t.b).y);
                continue;
            }
            ++considered;
            if (!onFoundWall(r, t)) {
                ++inMissedWalls;
                std::printf("%s: %s at %.2f %.2f is in a wall the wall passes did not find\n", r.name().c_str(),
                            door ? "door" : "window", mid(t.a, t.b).x, mid(t.a, t.b).y);
                continue;
            }
            const P::OpeningDet* found = nullptr;
            for (size_t i = 0; i < r.plan->openings.size(); ++i) {
                const auto& o = r.plan->openings[i];
                if (dist(mid(r.toTruth(o.a), r.toTruth(o.b)), mid(t.a, t.b)) < 0.3) found = &o, matched[i] = 1;
            }
            std::printf("%s: truth %s %.2f %.2f-%.2f at %.2f %.2f: %s", r.name().c_str(), door ? "door" : t.glass ? "glazed window" : "open window",
                        t.width, t.bottom, t.top, mid(t.a, t.b).x, mid(t.a, t.b).y, found ? "" : "MISSED\n");
            if (found)
                std::printf("%s w %.3f h %.3f sill %.3f\n", found->isWindow ? "window" : "door", found->width, found->height, found->sill);
            // Under the attic's roof the gable wall above a window stops well
            // below the storey's ceiling (the ridge), so the window's columns
            // lack the wall above that a window needs: told, not checked.
            if (!door && r.storey->truth.attic) {
                std::printf("  (window under the sloped roof, not checked)\n");
                continue;
            }
            if (!door && t.glass) {
                ++glazed;
                glazedFound += found && found->isWindow;
                glazedMeasured += found && found->isWindow && std::fabs(found->sill - t.bottom) <= kCellTol &&
                                  std::fabs(found->sill + found->height - t.top) <= kCellTol;
                continue;
            }
            if (!found) {
                ++missed;
                ADD_FAILURE() << "missed opening at " << mid(t.a, t.b).x << " " << mid(t.a, t.b).y;
                continue;
            }
            if (door) {
                ++doors;
                EXPECT_FALSE(found->isWindow);
                // The noise off the reveals can take a column on either side,
                // and a door the detector misses comes from the wall gap with
                // the builder's 2.04 m.
                EXPECT_NEAR(found->width, t.width + 0.05, 0.151);
                EXPECT_NEAR(found->height, t.top, 0.061);
                worstDoorWidth = std::max(worstDoorWidth, std::fabs(found->width - (t.width + 0.05)));
                worstDoorHeight = std::max(worstDoorHeight, std::fabs(found->height - t.top));
                EXPECT_EQ(found->sill, 0);
            } else {
                ++windows;
                EXPECT_TRUE(found->isWindow);
                EXPECT_NEAR(found->sill, t.bottom, kCellTol);
                EXPECT_NEAR(found->sill + found->height, t.top, kCellTol);
            }
        }
        int falseOpenings = 0;
        for (size_t i = 0; i < matched.size(); ++i) {
            if (matched[i]) continue;
            // A door without a lintel may be found as a passage: not false.
            bool known = false;
            const auto& o = r.plan->openings[i];
            for (const TruthOpening& t : truth) known |= dist(mid(r.toTruth(o.a), r.toTruth(o.b)), mid(t.a, t.b)) < 0.5;
            const P::Vec2 m = mid(r.toTruth(o.a), r.toTruth(o.b));
            const bool outside = !inBuilding(*r.storey, m);
            std::printf("%s: %s opening %s at %.2f %.2f w %.2f h %.2f sill %.2f\n", r.name().c_str(),
                        known ? "lintel-less" : outside ? "outside the building:" : "false", o.isWindow ? "window" : "door", m.x, m.y,
                        o.width, o.height, o.sill);
            falseOpenings += !known && !outside;
        }
        EXPECT_LE(falseOpenings, 1);
        std::printf("%s: %d doors, %d windows found of those in found walls, %d missed, %d false\n", r.name().c_str(), doors,
                    windows, missed, falseOpenings);
        EXPECT_GE(doors, 3);
        if (!r.storey->truth.attic) {
            EXPECT_GE(windows, 1);
        }
        // The openings of scanned walls the passes missed are not checked: at
        // most a fifth of a storey's may be.
        EXPECT_GE(10 * (considered - inMissedWalls), 8 * considered)
            << inMissedWalls << " of " << considered << " truth openings in walls not found";
    }
    std::printf("doors: worst width error %.3f m, worst height error %.3f m\n", worstDoorWidth, worstDoorHeight);
    std::printf("glazed windows in found walls: %d, found as windows %d, sill and top within a row %d\n", glazed, glazedFound,
                glazedMeasured);
    EXPECT_GE(glazedFound, glazed * 8 / 10);
    EXPECT_GE(glazedMeasured, glazed * 6 / 10);
}

}  // namespace

namespace {

TEST(PlanDetect, TheAtticsCurvedWallAndRoofWindows) {
    for (const StoreyRun& r : storeyRuns()) {
        if (!r.storey->truth.attic) continue;
        SCOPED_TRACE(r.name());
        ASSERT_TRUE(r.plan);
        ASSERT_EQ(r.storey->truth.arcs.size(), 1u);
        const auto& truth = r.storey->truth.arcs[0];
        std::printf("%s: %zu arcs\n", r.name().c_str(), r.plan->arcs.size());
        for (const P::Arc& a : r.plan->arcs) {
            const P::Vec2 c = r.toTruth(a.c);
            std::printf("  centre %.3f %.3f (truth %.3f %.3f) radius %.3f (%.3f) span %.1f deg (%.1f)\n", c.x, c.y, truth.cx, truth.cy,
                        a.r, truth.r, (a.a1 - a.a0) * 180 / kPi, (truth.a1 - truth.a0) * 180 / kPi);
        }
        // The curved wall is a row of square 0.1 m posts seen from its
        // concave side: the cells follow the inner face (radius 1.52 to 1.56
        // around the truth's centre, the posts' corners nearer than their
        // flats), and on a third of a turn centre and radius trade against
        // each other. As built the centre is found 0.14 m off, turned 23
        // degrees 0.03 m; the radius is the inner face's.
        ASSERT_EQ(r.plan->arcs.size(), 1u);
        const P::Arc& a = r.plan->arcs[0];
        EXPECT_LT(dist(r.toTruth(a.c), {float(truth.cx), float(truth.cy)}), r.turn == 0 ? 0.15 : 0.04);
        EXPECT_NEAR(a.r, truth.r - truth.thick / 2, r.turn == 0 ? 0.12 : 0.04);
        EXPECT_NEAR(a.a1 - a.a0, truth.a1 - truth.a0, 0.2);

        for (const P::RoofWindow& v : r.plan->velux) {
            const P::Vec2 c = r.toTruth(v.center);
            std::printf("  found roof window at %.2f %.2f width %.3f height %.3f tilt %.2f deg\n", c.x, c.y, v.width, v.height,
                        v.tilt * 180 / kPi);
        }
        for (const auto& t : r.storey->truth.roofWindows)
            std::printf("  truth roof window at %.2f %.2f width %.3f height %.3f plan %.3f\n", t.cx, t.cy, t.width, t.height, t.heightPlan);
        // The walk leaves the attic's south-west room out: only roof windows
        // with the roof scanned around them can be found.
        size_t scanned = 0;
        for (const auto& t : r.storey->truth.roofWindows) scanned += roofScannedAround(*r.storey, t);
        EXPECT_EQ(r.plan->velux.size(), scanned);
        for (const auto& t : r.storey->truth.roofWindows) {
            if (!roofScannedAround(*r.storey, t)) continue;
            const P::RoofWindow* found = nullptr;
            for (const P::RoofWindow& v : r.plan->velux)
                if (dist(r.toTruth(v.center), {float(t.cx), float(t.cy)}) < 0.3) found = &v;
            ASSERT_NE(found, nullptr) << t.cx << " " << t.cy;
            const P::Vec2 c = r.toTruth(found->center);
            std::printf("  roof window at %.2f %.2f (truth %.2f %.2f): width %.3f (%.3f) height %.3f (%.3f) plan %.3f (%.3f) tilt %.2f deg (%.2f)\n",
                        c.x, c.y, t.cx, t.cy, found->width, t.width, found->height, t.height, found->heightPlan, t.heightPlan,
                        found->tilt * 180 / kPi, t.tilt * 180 / kPi);
            EXPECT_NEAR(found->width, t.width, 0.1);
            EXPECT_NEAR(found->height, t.height, 0.1);
            EXPECT_NEAR(found->tilt, t.tilt, 2 * kPi / 180);
            // uDir runs along the contour lines, either way.
            const P::Vec2 u = turnPoint(turnPoint(found->uDir, r.plan->angle), -r.turn);
            EXPECT_GT(std::fabs(u.x * t.ux + u.y * t.uy), 0.999);
        }
    }
    // Under the flat roof the ceiling is flat: no roof window, also where its
    // sparse edge meets a densely scanned wall.
    int flatFalse = 0;
    for (const StoreyRun& r : storeyRuns())
        if (!r.storey->truth.attic && r.plan)
            for (const P::RoofWindow& v : r.plan->velux) {
                const P::Vec2 c = r.toTruth(v.center);
                std::printf("%s: false roof window at %.2f %.2f width %.2f height %.2f tilt %.1f deg\n", r.name().c_str(), c.x, c.y,
                            v.width, v.height, v.tilt * 180 / kPi);
                ++flatFalse;
            }
    EXPECT_EQ(flatFalse, 0);
}

}  // namespace

namespace {

// The planar-surface share: the scansim building's storeys are made of
// planes; a vegetation-like cloud (random points filling the space) is not.
TEST(PlanDetect, PlanarShareOfTheBuildingAndOfVegetation) {
    for (bool attic : {false, true})
        for (int storey : {0, 1}) {
            const PlanStorey& st = planStorey(attic, storey);
            std::vector<float> xyz;
            xyz.reserve(st.cloud.x.size() * 3);
            for (size_t i = 0; i < st.cloud.x.size(); ++i) xyz.insert(xyz.end(), {st.cloud.x[i], st.cloud.y[i], st.cloud.z[i]});
            const double planes = talvex::partSurfacesPlanes(xyz.data(), xyz.size());
            std::printf("%s building, storey %d: planar share %.3f\n", attic ? "attic" : "flat", storey, planes);
            EXPECT_GE(planes, 0.1);
        }
    std::vector<float> bush;
    uint64_t s = 3;
    auto u = [&] {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return float(double(s >> 11) / 9007199254740992.0);
    };
    for (int i = 0; i < 400000; ++i) bush.insert(bush.end(), {6 * u(), 6 * u(), 3 * u()});
    const double planes = talvex::partSurfacesPlanes(bush.data(), bush.size());
    std::printf("vegetation-like cloud: planar share %.3f\n", planes);
    EXPECT_LT(planes, 0.1);
}

}  // namespace

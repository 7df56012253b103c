/*
 * Checks the plan detectors on synthetic input whose right answer is known: wall faces with holes,
 * points on circles, small label grids and sloped roofs. Small builders make the clouds, and most
 * tests walk a table of named cases, with SCOPED_TRACE putting the case name into any failure.
 * Scattered input comes from a generator with a fixed seed, so each run sees the same data. The
 * outline test on random grids writes its polygons to a text file and lets a Python script judge
 * them with shapely.
 */
#include "engine/plan/plan_detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "engine/core/common/numfmt.h"
#include "testing/peers.h"

namespace talvex::Plan2D {
namespace {

constexpr double kPi = 3.14159265358979;

// ---------------------------------------------------------------- openings

struct Hole {
    float x0, x1, z0, z1;  // along the wall, height above the floor
};

// A wall face along x at y from x0 to x1, sampled 4 x 4 per 5 cm cell up to
// height top (exclusive), without the holes. Heights are above floorZ.
void addWall(PointCloud& c, float x0, float x1, float y, float floorZ, float top, const std::vector<Hole>& holes) {
    // Samples start half a step in, at 0.00625, so they fall between the 5 cm cell borders and
    // each full cell gets the same 16 points.
    for (float x = x0 + 0.00625f; x < x1; x += 0.0125f)
        for (float z = 0.00625f; z < top; z += 0.0125f) {
            bool inHole = false;
            // Holes are half-open like the wall itself: a sample at x0 is cut out, one at x1
            // stays.
            for (const Hole& h : holes) inHole |= x >= h.x0 && x < h.x1 && z >= h.z0 && z < h.z1;
            if (inHole) continue;
            c.x.push_back(x), c.y.push_back(y), c.z.push_back(floorZ + z);
        }
}

Seg wallX(float x0, float x1, float y = 0) { return {{x0, y}, {x1, y}, 0}; }

// Turns a cloud by `turn` about the origin; the plan frame then needs
// cosT = cos(turn), sinT = -sin(turn).
PointCloud turned(const PointCloud& c, double turn) {
    PointCloud out = c;
    const double co = std::cos(turn), si = std::sin(turn);
    // Both sums read from c, not from out, because out.x[i] is already overwritten when y is
    // computed.
    for (size_t i = 0; i < c.x.size(); ++i)
        out.x[i] = float(c.x[i] * co - c.y[i] * si), out.y[i] = float(c.x[i] * si + c.y[i] * co);
    return out;
}

// Builds a cloud for each case, runs detectOpenings and compares every opening found. Expected
// edges lie 0.025 m, half a 5 cm cell, outside the hole: a door cut from 2.0 to 2.9 is wanted from
// 1.975 to 2.925, so its width is 0.95.
TEST(Openings, TableOfWalls) {
    struct Want {
        bool window;
        float from, to, height, sill;  // along x
    };
    // Rows are filled by position, so the order of the trailing fields matters; the defaults let
    // plain cases stop after want.
    struct Case {
        const char* name;
        float ceil;
        std::vector<Seg> walls;
        // Kept apart from walls on purpose: points may exist where no wall segment does, which is
        // what the cases with walls 3 m and 4 m apart rely on.
        std::vector<std::pair<float, float>> faces;  // extents of wall points along x
        std::vector<Hole> holes;
        std::vector<Want> want;
        double turn = 0;
        bool strays = false, rims = false;
        bool pane = false;      // the holes hold sparse returns, as glass gives
        bool cupboard = false;  // a tall cupboard 0.6 m in front of the holes
    };
    // Reaches the floor and ends at 2.05, which leaves 0.45 m of scanned lintel in a storey of 2.5
    // m.
    const Hole door{2.0f, 2.9f, 0, 2.05f};
    const std::vector<Case> cases = {
        {"door with a scanned lintel", 2.5f, {wallX(0, 5)}, {{0, 5}}, {door}, {{false, 1.975f, 2.925f, 2.05f, 0}}},
        {"the same turned by 23 degrees", 2.5f, {wallX(0, 5)}, {{0, 5}}, {door}, {{false, 1.975f, 2.925f, 2.05f, 0}}, 23 * kPi / 180},
        {"storey of 1.8 m", 1.8f, {wallX(0, 5)}, {{0, 5}}, {{2.0f, 2.9f, 0, 1.5f}}, {}},
        {"window with its sill at 0.9 m", 2.5f, {wallX(0, 5)}, {{0, 5}}, {{1.0f, 2.2f, 0.9f, 2.1f}}, {{true, 0.975f, 2.225f, 1.2f, 0.9f}}},
        {"passage 1 m wide between two walls", 2.5f, {wallX(0, 2), wallX(3, 5)}, {{0, 2}, {3, 5}}, {},
         {{false, 1.975f, 3.025f, 2.45f, 0}}},
        {"passage 2 m wide is dropped", 2.5f, {wallX(0, 2), wallX(4, 6)}, {{0, 2}, {4, 6}}, {}, {}},
        // The stretch between the walls has points with a door in it: only a
        // merged line sees that door.
        {"walls 3 m apart form one line", 2.5f, {wallX(0, 2), wallX(5, 7)}, {{0, 7}}, {{3.0f, 3.9f, 0, 2.05f}},
         {{false, 2.975f, 3.925f, 2.05f, 0}}},
        {"walls 4 m apart form two lines", 2.5f, {wallX(0, 2), wallX(6, 8)}, {{0, 8}}, {{3.5f, 4.4f, 0, 2.05f}}, {}},
        {"a first end 0.2 m off the line does not join", 2.5f, {wallX(0, 2), {{3.5f, 0.2f}, {8.5f, 0}, 0}}, {{0, 8.5f}},
         {{2.3f, 3.2f, 0, 2.05f}}, {}},
        {"a second end 0.2 m off the line joins", 2.5f, {wallX(0, 2), {{3.5f, 0}, {8.5f, 0.2f}, 0}}, {{0, 8.5f}},
         {{2.3f, 3.2f, 0, 2.05f}}, {{false, 2.275f, 3.225f, 2.05f, 0}}},
        {"lone returns inside the doorway", 2.5f, {wallX(0, 5)}, {{0, 5}}, {door}, {{false, 1.975f, 2.925f, 2.05f, 0}}, 0, true},
        {"points exactly at the floor and the ceiling", 2.5f, {wallX(0, 5)}, {{0, 5}}, {door},
         {{false, 1.975f, 2.925f, 2.05f, 0}}, 0, false, true},
        {"glazed window", 2.5f, {wallX(0, 5)}, {{0, 5}}, {{1.0f, 2.2f, 0.9f, 2.1f}}, {{true, 0.975f, 2.225f, 1.2f, 0.9f}}, 0,
         false, false, true},
        {"shadow of a cupboard against the wall", 2.5f, {wallX(0, 5)}, {{0, 5}}, {door}, {}, 0, false, false, false, true},
        {"the same turned", 2.5f, {wallX(0, 5)}, {{0, 5}}, {door}, {}, 23 * kPi / 180, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Well away from zero, so that mixing up absolute z and height above the floor shows: a
        // sill at 0.9 lies at z = 10.9.
        const float floorZ = 10;
        PointCloud cloud;
        for (const auto& [x0, x1] : c.faces) addWall(cloud, x0, x1, 0, floorZ, c.ceil, c.holes);
        // Two points at each of three heights in the middle of the doorway, six in all; the door
        // must still be found with the same edges.
        if (c.strays)
            for (float z : {0.52f, 1.02f, 1.52f})
                for (int k = 0; k < 2; ++k) cloud.x.push_back(2.42f), cloud.y.push_back(0), cloud.z.push_back(floorZ + z);
        // Returns lying exactly on the floor and ceiling planes, across the doorway as well, must
        // not change the door.
        if (c.rims)
            for (float x = 0.01f; x < 5; x += 0.02f)
                for (float z : {floorZ, floorZ + c.ceil}) cloud.x.push_back(x), cloud.y.push_back(0), cloud.z.push_back(z);
        for (const Hole& hole : c.holes) {
            // Three returns at the centre of each 5 cm cell, against 16 on the wall around it,
            // must still count as a hole. The flag sits in the loop condition, so the loop does
            // not run for other cases.
            for (float x = hole.x0 + 0.025f; c.pane && x < hole.x1; x += 0.05f)
                for (float z = hole.z0 + 0.025f; z < hole.z1; z += 0.05f)
                    for (int k = 0; k < 3; ++k) cloud.x.push_back(x), cloud.y.push_back(0), cloud.z.push_back(floorZ + z);
            // A dense face at y = -0.6 that rises 5 cm above the hole. The wall behind it lacks
            // points only because something stands in front, so no opening is wanted.
            for (float x = hole.x0 + 0.00625f; c.cupboard && x < hole.x1; x += 0.0125f)
                for (float z = 0.00625f; z < hole.z1 + 0.05f; z += 0.0125f)
                    cloud.x.push_back(x), cloud.y.push_back(-0.6f), cloud.z.push_back(floorZ + z);
        }
        // Only the cloud is turned. The walls are given in the plan frame and stay as they are, so
        // the expected values hold for turned cases too.
        const PointCloud input = c.turn != 0 ? turned(cloud, c.turn) : cloud;
        const auto got = detectOpenings(input, float(std::cos(c.turn)), float(-std::sin(c.turn)), c.walls, floorZ,
                                        floorZ + c.ceil);
        // Must stop the test on a mismatch, since the loop below indexes want by the position in
        // got.
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            const Want& w = c.want[i];
            EXPECT_EQ(got[i].isWindow, w.window);
            // Which end is a and which is b is left open; only the extent counts.
            EXPECT_NEAR(std::min(got[i].a.x, got[i].b.x), w.from, 1e-3);
            EXPECT_NEAR(std::max(got[i].a.x, got[i].b.x), w.to, 1e-3);
            EXPECT_NEAR(got[i].a.y, 0, 1e-3);
            EXPECT_NEAR(got[i].width, w.to - w.from, 1e-3);
            EXPECT_NEAR(got[i].height, w.height, 1e-3);
            EXPECT_NEAR(got[i].sill, w.sill, 1e-3);
        }
    }
}

// Runs four door gaps against one opening: one is dropped, one becomes a door and two stay gaps.
// It also checks openingCovers directly and the height given to a new door.
TEST(Openings, DoorGapsCoveredOrTurnedIntoDoors) {
    const std::vector<OpeningDet> found = {{{2, 0}, {2.95f, 0}, false, 0.95f, 2.05f, 0}};
    // absorbDoorGaps appends in place, so it works on a copy and found keeps the single original
    // opening for the openingCovers checks.
    std::vector<OpeningDet> openings = found;
    std::vector<Seg> doors = {
        {{2.1f, 0}, {3.0f, 0}, 0},  // midpoint 0.075 m from the opening's: covered, dropped
        {{5, 0}, {5.9f, 0}, 0},     // a door
        {{8, 0}, {9.5f, 0}, 0},     // too long: stays a gap
        {{0, 4}, {0, 4.5f}, 0},     // too short: stays a gap
    };
    EXPECT_TRUE(openingCovers(found, doors[0].a, doors[0].b));
    EXPECT_FALSE(openingCovers(found, {2.5f, 0.5f}, {2.5f, 0.5f}));  // exactly 0.5 m away
    absorbDoorGaps(openings, doors, 2.5f);
    // The opening that was there plus the gap of 0.9 m, which lies within 0.55 to 1.3 m.
    ASSERT_EQ(openings.size(), 2u);
    EXPECT_FALSE(openings[1].isWindow);
    EXPECT_NEAR(openings[1].width, 0.9f, 1e-6);
    // min(2.5 - 0.05, 2.04) = 2.04: here the fixed height wins, while the low storey further down
    // gives 1.9 - 0.05 = 1.85.
    EXPECT_NEAR(openings[1].height, 2.04f, 1e-6);
    ASSERT_EQ(doors.size(), 2u);
    // The two gaps that stay are recognised by their coordinates, which also checks that they keep
    // their order.
    EXPECT_EQ(doors[0].a.x, 8);
    EXPECT_EQ(doors[1].a.y, 4);
    // A low storey caps the door's height below its ceiling.
    std::vector<OpeningDet> low;
    std::vector<Seg> lowDoors = {{{5, 0}, {5.9f, 0}, 0}};
    absorbDoorGaps(low, lowDoors, 1.9f);
    ASSERT_EQ(low.size(), 1u);
    EXPECT_NEAR(low[0].height, 1.85f, 1e-6);
}

// -------------------------------------------------------------------- arcs

std::vector<Vec2> arcPoints(Vec2 c, double r, double a0, double a1, int n) {
    std::vector<Vec2> p;
    for (int i = 0; i < n; ++i) {
        // Both end angles are included, so n points make n - 1 steps; a single point would
        // otherwise divide by zero.
        const double t = n == 1 ? a0 : a0 + (a1 - a0) * i / (n - 1);
        p.push_back({float(c.x + r * std::cos(t)), float(c.y + r * std::sin(t))});
    }
    return p;
}

// Pairs of cases sit on either side of a limit: 44 and 45 points, quarter circles of 0.8 and 1 m
// radius, and wall ends that are near enough or too far. A change to one of these limits in
// detectArcs should make one of a pair fail.
TEST(Arcs, TableOfCases) {
    struct Case {
        const char* name;
        std::vector<Vec2> cells;
        std::vector<Seg> walls;
        int arcs;
        // A span of 0 means the angles are not compared; a found arc must then cover more than 6
        // radians, nearly a full turn.
        float span = 0, a0 = 0;  // of the first arc, when checked
    };
    // Stops 1/80 of a turn short, so the last point does not repeat the first. With 80 points the
    // closing gap equals the other steps.
    const double full = 2 * kPi * 79 / 80;
    std::vector<Vec2> square;
    for (int i = 0; i <= 80; ++i) {
        const float t = float(i) * 0.05f;
        // Adds one point to each of the four sides, 5 cm apart. All of them lie on the walls given
        // in the first case, so nothing is left over for an arc.
        square.insert(square.end(), {{t, 0}, {t, 4}, {0, t}, {4, t}});
    }
    // Where the wall end is near, the arc is stretched onto it: the end at (2, -0.3) lies at angle
    // -atan2(0.3, 2), about -0.149, so the arc starts there instead of at 0.01 and its span grows
    // to about 3.28. With the end at (2, -0.5) the arc keeps its own start.
    const std::vector<Case> cases = {
        {"straight walls only", square, {wallX(0, 4), wallX(0, 4, 4), {{0, 0}, {0, 4}, 0}, {{4, 0}, {4, 4}, 0}}, 0},
        {"44 points on a semicircle", arcPoints({0, 0}, 2, 0.01, kPi - 0.01, 44), {}, 0},
        {"45 points on a semicircle", arcPoints({0, 0}, 2, 0.01, kPi - 0.01, 45), {}, 1, float(kPi - 0.02), 0.01f},
        {"ring of radius 1 m", arcPoints({0, 0}, 1, 0, full, 80), {}, 0},
        {"ring of radius 2 m", arcPoints({0, 0}, 2, 0, full, 120), {}, 1},
        {"quarter circle of radius 1 m", arcPoints({1, 1}, 1.0, 0, kPi / 2, 60), {}, 1, float(kPi / 2), 0},
        {"quarter circle of radius 0.8 m", arcPoints({1, 1}, 0.8, 0, kPi / 2, 60), {}, 0},
        {"start 0.3 m from a wall end", arcPoints({0, 0}, 2, 0.01, kPi - 0.01, 60), {{{2, -0.3f}, {2, -3}, 0}}, 1,
         float(kPi - 0.01 + std::atan2(0.3, 2)), float(-std::atan2(0.3, 2))},
        {"start 0.5 m from a wall end", arcPoints({0, 0}, 2, 0.01, kPi - 0.01, 60), {{{2, -0.5f}, {2, -3}, 0}}, 1,
         float(kPi - 0.02), 0.01f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = detectArcs(c.cells, c.walls);
        ASSERT_EQ(int(got.size()), c.arcs);
        if (got.empty()) continue;
        EXPECT_LE(got[0].a0, got[0].a1);
        if (c.span > 0) {
            EXPECT_NEAR(got[0].a1 - got[0].a0, c.span, 1e-4);
            EXPECT_NEAR(got[0].a0, c.a0, 1e-4);
        } else {
            EXPECT_GT(got[0].a1 - got[0].a0, 6.0f);
        }
        // The radius is checked against the centre that was found, not a fixed number: the first
        // cell must lie on the circle to within 1 mm.
        EXPECT_NEAR(got[0].r, std::hypot(c.cells[0].x - got[0].c.x, c.cells[0].y - got[0].c.y), 1e-3);
    }
}

TEST(Arcs, SameInputSameArcsAmongClutter) {
    // A 3 m radius arc among scattered cells: found again, bit for bit.
    std::vector<Vec2> cells = arcPoints({5, 5}, 3, 0.2, 2.2, 90);
    uint64_t s = 7;
    for (int i = 0; i < 200; ++i) {
        // Unsigned overflow wraps by definition, so the sequence is the same everywhere.
        // Coordinates are taken from higher bits because the low bits of such a generator repeat
        // after short periods.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        cells.push_back({float((s >> 40) % 1000) / 100.0f, float((s >> 20) % 1000) / 100.0f});
    }
    const auto first = detectArcs(cells, {});
    const auto second = detectArcs(cells, {});
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) {
        // Plain equality on floats is intended here: the second run must reproduce every bit, not
        // just come close.
        EXPECT_EQ(first[i].c, second[i].c);
        EXPECT_EQ(first[i].r, second[i].r);
        EXPECT_EQ(first[i].a0, second[i].a0);
        EXPECT_EQ(first[i].a1, second[i].a1);
    }
    // Looks at the first arc only, so the real one must come before anything found in the clutter.
    EXPECT_NEAR(first[0].c.x, 5, 0.03);
    EXPECT_NEAR(first[0].r, 3, 0.03);
}

TEST(Arcs, FoundAmongARoomsWorthOfClutter) {
    // A curved partition (1.6 m, a third of a turn, cells 4 cm apart) in a
    // storey whose other unexplained cells (furniture, a low roof) are
    // scattered over 18 by 10 m, from a few to ten times the arc's.
    for (int clutter : {200, 1400}) {
        SCOPED_TRACE(clutter);
        // 84 points on an arc 1.6 * 2.09 = 3.35 m long, kept apart from the clutter so that the
        // fit can be measured on the wall's own cells.
        const std::vector<Vec2> wall = arcPoints({2.2f, 7.6f}, 1.6, 0.5, 0.5 + 2 * kPi / 3, 84);
        std::vector<Vec2> cells = wall;
        uint64_t s = 11;
        for (int i = 0; i < clutter; ++i) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            cells.push_back({float((s >> 40) % 1800) / 100.0f, float((s >> 20) % 1000) / 100.0f});
        }
        const auto got = detectArcs(cells, {});
        // Arcs found elsewhere in the clutter are tolerated; what matters is that one has its
        // centre within 0.15 m of the true one.
        const Arc* found = nullptr;
        for (const Arc& a : got)
            if (std::hypot(a.c.x - 2.2f, a.c.y - 7.6f) < 0.15f) found = &a;
        ASSERT_NE(found, nullptr) << got.size() << " arcs";
        // On a third of a turn centre and radius trade against each other:
        // the arc must follow the wall's cells.
        float worst = 0;
        // Largest distance of a wall cell from the found circle, measured along the radius.
        for (Vec2 p : wall) worst = std::max(worst, std::fabs(std::hypot(p.x - found->c.x, p.y - found->c.y) - found->r));
        EXPECT_LT(worst, 0.06f);
        EXPECT_NEAR(found->a1 - found->a0, 2 * kPi / 3, 0.2);
    }
}

// ---------------------------------------------------------------- outlines

TEST(Outlines, TableOfRegions) {
    // Compares whole outlines, so the starting vertex, the direction and every vertex on a
    // straight edge are fixed as well as the shape.
    struct Case {
        const char* name;
        int w, h;
        std::vector<int32_t> labels;  // rows from y = 0 upward
        int32_t region;
        std::vector<Vec2> want;  // with mn (1, 2) and cells of 0.5
    };
    // A grid corner (i, j) lands at (1 + 0.5 i, 2 + 0.5 j). The block fills columns 1 to 3 and
    // rows 1 to 2, so it spans 1.5 to 3 in x and 2.5 to 3.5 in y, with ten vertices for its ten
    // cell edges. The ring around label 2 yields its outer rim only.
    const std::vector<Case> cases = {
        {"one cell", 1, 1, {7}, 7, {{1, 2}, {1.5f, 2}, {1.5f, 2.5f}, {1, 2.5f}}},
        {"absent label", 2, 1, {1, 1}, 3, {}},
        {"3 x 2 block", 5, 4, {0, 0, 0, 0, 0, 0, 5, 5, 5, 0, 0, 5, 5, 5, 0, 0, 0, 0, 0, 0}, 5,
         {{1.5f, 2.5f}, {2, 2.5f}, {2.5f, 2.5f}, {3, 2.5f}, {3, 3}, {3, 3.5f}, {2.5f, 3.5f}, {2, 3.5f}, {1.5f, 3.5f}, {1.5f, 3}}},
        {"region with a hole", 3, 3, {1, 1, 1, 1, 2, 1, 1, 1, 1}, 1,
         {{1, 2}, {1.5f, 2}, {2, 2}, {2.5f, 2}, {2.5f, 2.5f}, {2.5f, 3}, {2.5f, 3.5f}, {2, 3.5f}, {1.5f, 3.5f}, {1, 3.5f}, {1, 3}, {1, 2.5f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(boundaryPolygon(c.region, c.labels, c.w, c.h, {1, 2}, 0.5f), c.want);
    }
    // The staircase rim of the block simplifies to its four corners.
    const auto rim = boundaryPolygon(5, cases[2].labels, 5, 4, {1, 2}, 0.5f);
    const std::vector<Vec2> corners = {{1.5f, 2.5f}, {3, 2.5f}, {3, 3.5f}, {1.5f, 3.5f}};
    EXPECT_EQ(simplifyPolygon(rim, 0.12f), corners);
    // Too few vertices: unchanged.
    EXPECT_EQ(simplifyPolygon(corners, 0.12f), corners);
}

// Fixes how dp treats distances at, below and above epsilon. In the closed chain both ends
// coincide, so the distance is taken to that point: (2, 0) is 2 away and stays, then (1, 0.05) is
// only 0.05 off the line from (2, 0) to (0, 0) and goes.
TEST(Outlines, DouglasPeuckerStep) {
    struct Case {
        const char* name;
        std::vector<Vec2> chain, want;
    };
    const std::vector<Case> cases = {
        {"collinear", {{0, 0}, {1, 0}, {2, 0}}, {{0, 0}, {2, 0}}},
        {"exactly at epsilon", {{0, 0}, {1, 0.12f}, {2, 0}}, {{0, 0}, {2, 0}}},
        {"farther than epsilon", {{0, 0}, {1, 0.13f}, {2, 0}}, {{0, 0}, {1, 0.13f}, {2, 0}}},
        {"two points", {{0, 0}, {1, 1}}, {{0, 0}, {1, 1}}},
        {"closed chain: distance to the end point", {{0, 0}, {2, 0}, {1, 0.05f}, {0, 0}}, {{0, 0}, {2, 0}, {0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dp(c.chain, 0.12f), c.want);
    }
    // A long staircase needs no deep recursion.
    std::vector<Vec2> stairs;
    // x and y grow in turn by 0.06, so the corners lie about 0.04 m from the diagonal, under the
    // epsilon of 0.12, and only the two ends remain.
    for (int i = 0; i < 200000; ++i) stairs.push_back({float(i / 2) * 0.06f, float((i + 1) / 2) * 0.06f});
    const auto thin = dp(stairs, 0.12f);
    EXPECT_EQ(thin.size(), 2u);
}

TEST(Outlines, RoomsByAreaLargestFirstTiesInOrder) {
    // The centroid's x serves as a tag. Areas 12, 20, 12 must come out as 2, 1, 3: the largest
    // first, and room 1 still ahead of room 3 though their areas are equal.
    std::vector<Room> rooms = {{{1, 0}, 12.0f, {}}, {{2, 0}, 20.0f, {}}, {{3, 0}, 12.0f, {}}};
    sortRooms(rooms);
    EXPECT_EQ(rooms[0].centroid.x, 2);
    EXPECT_EQ(rooms[1].centroid.x, 1);
    EXPECT_EQ(rooms[2].centroid.x, 3);
}

// Random label grids: regions grown from seeds; for each 4-connected region
// without holes or corner-only contacts, the outline is a valid simple polygon
// with the region's area (checked by shapely).
TEST(Outlines, RandomGridsAgainstShapely) {
    uint64_t s = 99;
    auto next = [&](uint64_t n) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return (s >> 33) % n;
    };
    std::string text;
    int checked = 0;
    for (int grid = 0; grid < 40; ++grid) {
        // Sides of 4 to 33 cells. w is drawn before h, as separate declarators are evaluated in
        // order, so the grids are repeatable.
        const int w = 4 + int(next(30)), h = 4 + int(next(30));
        std::vector<int32_t> labels(size_t(w * h));
        for (auto& l : labels) l = int32_t(next(3));
        // Smooth a few times so that regions are blobs, not noise.
        for (int pass = 0; pass < 3; ++pass) {
            // Votes are read from a copy; otherwise cells already rewritten in this pass would
            // sway their neighbours.
            auto copy = labels;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    int votes[3] = {0, 0, 0};
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx)
                            if (x + dx >= 0 && y + dy >= 0 && x + dx < w && y + dy < h) ++votes[copy[size_t((y + dy) * w + x + dx)]];
                    // The commonest label among the cell and its neighbours wins, and a tie goes
                    // to the lower label: votes 4, 4, 1 give 0 and votes 1, 4, 4 give 1.
                    labels[size_t(y * w + x)] = int32_t(votes[0] >= votes[1] && votes[0] >= votes[2] ? 0 : votes[1] >= votes[2] ? 1 : 2);
                }
        }
        // 4-connected components become the regions.
        std::vector<int32_t> region(labels.size(), -1);
        int32_t count = 0;
        for (size_t i = 0; i < labels.size(); ++i) {
            if (region[i] >= 0) continue;
            std::vector<size_t> stack{i};
            // Cells are marked when pushed, not when popped, so each enters the stack once.
            region[i] = count;
            while (!stack.empty()) {
                const size_t c = stack.back();
                stack.pop_back();
                const int x = int(c % size_t(w)), y = int(c / size_t(w));
                const int nb[4][2] = {{x + 1, y}, {x - 1, y}, {x, y + 1}, {x, y - 1}};
                for (const auto& q : nb) {
                    if (q[0] < 0 || q[1] < 0 || q[0] >= w || q[1] >= h) continue;
                    const size_t k = size_t(q[1] * w + q[0]);
                    if (region[k] < 0 && labels[k] == labels[c]) region[k] = count, stack.push_back(k);
                }
            }
            ++count;
        }
        // Outside the grid this returns -1, which matches no region because numbering starts at 0.
        auto at = [&](int x, int y) { return x < 0 || y < 0 || x >= w || y >= h ? -1 : region[size_t(y * w + x)]; };
        for (int32_t r = 0; r < count; ++r) {
            // Outside cells reachable from the grid's border through 4-neighbours
            // that are not r; any other non-r cell is a hole.
            std::vector<char> out(size_t((w + 2) * (h + 2)), 0);
            std::vector<std::pair<int, int>> stack{{-1, -1}};
            out[0] = 1;
            while (!stack.empty()) {
                const auto [x, y] = stack.back();
                stack.pop_back();
                const int nb[4][2] = {{x + 1, y}, {x - 1, y}, {x, y + 1}, {x, y - 1}};
                for (const auto& q : nb) {
                    if (q[0] < -1 || q[1] < -1 || q[0] > w || q[1] > h || at(q[0], q[1]) == r) continue;
                    char& o = out[size_t((q[1] + 1) * (w + 2) + q[0] + 1)];
                    if (!o) o = 1, stack.push_back({q[0], q[1]});
                }
            }
            bool simple = true;
            int cells = 0;
            for (int y = -1; y <= h; ++y)
                for (int x = -1; x <= w; ++x) {
                    if (at(x, y) == r) ++cells;
                    else if (!out[size_t((y + 1) * (w + 2) + x + 1)]) simple = false;
                    const bool a = at(x, y) == r, b = at(x + 1, y) == r, c = at(x, y + 1) == r, d = at(x + 1, y + 1) == r;
                    // Two cells of r that meet only at a corner would make the outline pass
                    // through that vertex twice, which shapely does not accept as a simple ring.
                    if ((a && d && !b && !c) || (b && c && !a && !d)) simple = false;
                }
            if (!simple) continue;
            // Traces on the component numbers rather than the labels, because separate blobs can
            // share a label.
            const auto poly = boundaryPolygon(r, region, w, h, {-3, 7}, 0.06f);
            // One line per region: the expected area first, then x and y in turn, which the script
            // splits by taking every second value.
            text += formatFixed(cells * 0.06 * 0.06, 6);
            for (Vec2 p : poly) text += " " + formatFixed(p.x, 6) + " " + formatFixed(p.y, 6);
            text += "\n";
            ++checked;
        }
    }
    // Without this the test could pass with hardly any outline to judge.
    ASSERT_GT(checked, 100);
    quarlis::testing::TempDir dir;
    quarlis::testing::writeFile(dir.file("outlines.txt"), text);
    const auto run = quarlis::testing::runPython(
        "import sys\n"
        "from shapely.geometry import Polygon\n"
        "bad=[]\n"
        "for line in open(sys.argv[1]):\n"
        "  v=[float(t) for t in line.split()]\n"
        "  pts=list(zip(v[1::2],v[2::2]))\n"
        "  p=Polygon(pts)\n"
        "  if len(pts)<3 or not p.is_valid or not p.exterior.is_simple or abs(p.area-v[0])>1e-6 or p.exterior.is_ccw is False:\n"
        "    bad.append((v[0],p.area,p.is_valid))\n"
        "print(len(bad), bad[:3])\n",
        {dir.file("outlines.txt")}, "python3-shapely");
    // The script prints the number of bad outlines and up to three of them, so a failure shows
    // examples along with the script's error output.
    EXPECT_EQ(run.out, "0 []\n") << run.err;
}

// ------------------------------------------------------------ roof windows

struct Patch {
    float x0, x1, y0, y1;
};

// A roof over x in [0, 6) and y in [0, 5) rising along y with the given
// pitch from z0, sampled every 2 cm, without the patches.
PointCloud roof(float pitchDeg, float z0, const std::vector<Patch>& holes, float sizeY = 5) {
    PointCloud c;
    // y is the distance in plan, so a length along the slope shrinks by the cosine of the pitch in
    // the patches.
    const float slope = std::tan(pitchDeg * float(kPi) / 180);
    for (float x = 0.01f; x < 6; x += 0.02f)
        for (float y = 0.01f; y < sizeY; y += 0.02f) {
            bool inHole = false;
            for (const Patch& p : holes) inHole |= x >= p.x0 && x < p.x1 && y >= p.y0 && y < p.y1;
            if (inHole) continue;
            c.x.push_back(x), c.y.push_back(y), c.z.push_back(z0 + slope * y);
        }
    return c;
}

// Counts the roof windows found in each roof, then repeats the wall cases with the grid shifted,
// and finally measures the window of the first case in detail.
TEST(RoofWindows, TableOfRoofs) {
    const float c35 = std::cos(35 * float(kPi) / 180);
    // Edges on the 8 cm grid that starts at the first point (0.01).
    const Patch window{2.57f, 3.37f, 1.53f, 1.53f + 1.0f * c35};
    struct Case {
        const char* name;
        PointCloud cloud;
        float floorZ;
        int windows;
    };
    PointCloud few = roof(35, 1.0f, {window});
    // The pane returns a point per cell at roof height.
    PointCloud pane = roof(35, 1.0f, {window});
    // One return at each cell centre, where the roof itself has about 16 per cell.
    for (float x = window.x0 + 0.04f; x < window.x1; x += 0.08f)
        for (float y = window.y0 + 0.04f; y < window.y1; y += 0.08f)
            pane.x.push_back(x), pane.y.push_back(y), pane.z.push_back(1.0f + std::tan(35 * float(kPi) / 180) * y);
    few.x.resize(5000), few.y.resize(5000), few.z.resize(5000);
    // A flat ceiling whose far edge meets a wall: the wall's cells gather
    // its whole face, and beyond it lie a few low returns (a lower roof seen
    // through a window). Neither the ceiling next to the wall nor the strip
    // beyond it is a roof window.
    auto walled = [](float z0, float slopeDeg) {
        PointCloud c = roof(slopeDeg, z0, {});
        // Roof height at the far edge y = 5: 2.5 for the flat ceiling, about 4.5 for the slope of
        // 35 degrees. The low returns lie 0.7 m below it.
        const float top = z0 + std::tan(slopeDeg * float(kPi) / 180) * 5;
        for (float x = 0.01f; x < 6; x += 0.01f) {
            if (x > 2 && x < 3)
                for (float y : {5.02f, 5.1f})
                    for (float z = 0.81f; z < top; z += 0.01f) c.x.push_back(x), c.y.push_back(y), c.z.push_back(z);
            for (float y = 5.14f; y < 5.9f; y += 0.04f) c.x.push_back(x), c.y.push_back(y), c.z.push_back(top - 0.7f);
        }
        return c;
    };
    // The low-roof case puts the floor 1.15 m below the highest point of the roof, so no part of
    // it is high enough. The two holes of the last case share only the corner (2.81, 2.33) and
    // must be counted as two windows, not joined across it.
    const std::vector<Case> cases = {
        {"window in a 35 degree roof", roof(35, 1.0f, {window}), 0, 1},
        {"the same with returns off its pane", pane, 0, 1},
        {"the same window in a flat ceiling", roof(0, 2.5f, {window}), 0, 0},
        {"a 3 m2 stair well", roof(35, 1.0f, {{2.01f, 3.61f, 1.53f, 1.53f + 2.0f * c35}}), 0, 0},
        {"a roof under 1.2 m above the floor", roof(35, 1.0f, {window}), 1.0f + std::tan(35 * float(kPi) / 180) * 5 - 1.15f, 0},
        {"5000 points", few, 0, 0},
        {"a flat ceiling against a wall", walled(2.5f, 0), 0, 0},
        {"a sloped ceiling against a wall", walled(1.0f, 35), 0, 0},
        {"holes touching at a corner", roof(35, 1.0f, {{2.01f, 2.81f, 1.53f, 2.33f}, {2.81f, 3.61f, 2.33f, 3.13f}}), 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = detectRoofWindows(c.cloud, 1, 0, c.floorZ, c.floorZ + 3);
        ASSERT_EQ(int(got.size()), c.windows);
        for (const RoofWindow& w : got) {
            EXPECT_NEAR(w.tilt, 35 * kPi / 180, 0.01);
            // The direction may point either way along x, so only its size is compared.
            EXPECT_NEAR(std::fabs(w.uDir.x), 1, 1e-3);  // the contour lines run along x
        }
    }
    // The wall cases at other grid phases: a lone point sets the map's origin.
    for (const PointCloud* c : {&cases[6].cloud, &cases[7].cloud})
        for (float shift : {0.02f, 0.04f, 0.06f}) {
            PointCloud moved = *c;
            // The smallest x and y move from 0.01 to -shift, which slides all cell borders across
            // the wall and the strip beyond it.
            moved.x.push_back(-shift), moved.y.push_back(-shift), moved.z.push_back(2.5f);
            EXPECT_TRUE(detectRoofWindows(moved, 1, 0, 0, 3).empty()) << shift;
        }
    // at(0) throws when nothing is found, where plain indexing would read past the end.
    const auto w = detectRoofWindows(cases[0].cloud, 1, 0, 0, 3).at(0);
    EXPECT_NEAR(w.center.x, (window.x0 + window.x1) / 2, 0.02);
    EXPECT_NEAR(w.center.y, (window.y0 + window.y1) / 2, 0.05);
    EXPECT_GE(w.width, 0.79f);
    // The width may exceed the true 0.8 m by about one 8 cm cell.
    EXPECT_LE(w.width, 0.89f);
    EXPECT_NEAR(w.heightPlan, 1.0f * c35, 0.09);
    EXPECT_NEAR(w.height, 1.0f, 0.1);
    // height is measured along the slope and heightPlan in plan; the two must agree through the
    // tilt.
    EXPECT_NEAR(w.height, w.heightPlan / std::cos(w.tilt), 1e-4);
}

// Finds the same window in a turned cloud with three non-finite points mixed in, then checks that
// one distant point makes the result empty.
TEST(RoofWindows, TurnedCloudAndBadPoints) {
    const float c35 = std::cos(35 * float(kPi) / 180);
    PointCloud cloud = roof(35, 1.0f, {{2.57f, 3.37f, 1.53f, 1.53f + c35}});
    const double turn = 0.4;
    PointCloud t = turned(cloud, turn);
    // Non-finite points are skipped, not counted into the extent.
    t.x.push_back(NAN), t.y.push_back(1), t.z.push_back(2);
    t.x.push_back(1), t.y.push_back(INFINITY), t.z.push_back(2);
    t.x.push_back(1), t.y.push_back(1), t.z.push_back(NAN);
    // The cosine and negated sine undo the turn, so the centre is expected at the unturned (2.57 +
    // 3.37) / 2 = 2.97.
    const auto got = detectRoofWindows(t, float(std::cos(turn)), float(-std::sin(turn)), 0, 3);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NEAR(got[0].center.x, 2.97, 0.05);
    EXPECT_NEAR(got[0].tilt, 35 * kPi / 180, 0.01);
    // One far outlier makes the map too large: nothing, without allocating it.
    PointCloud far = cloud;
    // At 8 cm per cell a side of 1e6 m would need 12.5 million cells.
    far.x.push_back(1e6f), far.y.push_back(1e6f), far.z.push_back(2);
    EXPECT_TRUE(detectRoofWindows(far, 1, 0, 0, 3).empty());
}

}  // namespace
}  // namespace talvex::Plan2D

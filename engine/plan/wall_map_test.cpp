/*
 * Builds small synthetic clouds with points at known cell centres and band heights, then checks
 * which cells come back as wall, in what order and with which flag. A frame of low points pins the
 * grid origin at zero, so a cell index can be turned into the expected coordinate. The same clouds
 * also go through the flat slice variant, where the frame points count as cells too.
 */
#include "engine/plan/wall_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace talvex::Plan2D {
namespace {

// Storey from 0 to 3 m: bands of 0.3125 m from 0.25 to 2.75.
constexpr float kFloor = 0, kCeil = 3;
// Middle of band k, away from the band edges: band 0 gives 0.406 and band 7 gives 2.594.
float bandZ(int k) { return 0.25f + (float(k) + 0.5f) * 0.3125f; }
float centre(int i) { return (float(i) + 0.5f) * 0.05f; }

// Cell indices passed to cell() match the grid only if no point lies below zero in x or y and some
// point in the examined height sits on each zero axis, which frame() provides.
struct CloudBuilder {
    PointCloud c;
    void add(float x, float y, float z) {
        c.x.push_back(x);
        c.y.push_back(y);
        c.z.push_back(z);
    }
    void cell(int i, int j, std::initializer_list<int> bands) {
        for (int k : bands) add(centre(i), centre(j), bandZ(k));
    }
    // Two low points fixing the grid origin at (0, 0) and its far corner.
    CloudBuilder& frame(float size = 2) {
        add(0, 0, bandZ(0));
        add(size, size, bandZ(0));
        return *this;
    }
};

// The tolerance is tiny against the 0.05 m pitch, so a neighbouring cell cannot match. The flag is
// written only when the cell is found.
bool hasCell(const WallCells& w, int i, int j, bool* full = nullptr) {
    for (size_t k = 0; k < w.pts.size(); ++k)
        if (std::fabs(w.pts[k].x - centre(i)) < 1e-4 && std::fabs(w.pts[k].y - centre(j)) < 1e-4) {
            if (full) *full = w.full[k];
            return true;
        }
    return false;
}

TEST(WallMap, BandsAndFlags) {
    struct Case {
        const char* name;
        std::vector<int> bands;
        bool wall, full;
    } cases[] = {
        {"bands 0 1 2 7", {0, 1, 2, 7}, true, false},
        {"bands 0-5 and 7", {0, 1, 2, 3, 4, 5, 7}, true, true},
        {"bands 0-3 and 6-7", {0, 1, 2, 3, 6, 7}, true, true},
        {"bands 4-7 only", {4, 5, 6, 7}, false, false},
        {"bands 0 1 7 (three)", {0, 1, 7}, false, false},
        {"furniture 0-3", {0, 1, 2, 3}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudBuilder b;
        // The frame points fill band 0 alone, so they never become walls, which the final size
        // check relies on.
        b.frame();
        for (int k : c.bands) b.cell(20, 20, {k});
        const WallCells w = wallMapFlags(b.c, kFloor, kCeil);
        ASSERT_EQ(w.pts.size(), w.full.size());
        bool full = false;
        EXPECT_EQ(hasCell(w, 20, 20, &full), c.wall);
        if (c.wall) {
            EXPECT_EQ(full, c.full);
        }
        EXPECT_EQ(w.pts.size(), c.wall ? 1u : 0u);
    }
}

// Eight cells of one 0.4 m column (fine columns 8..15, row 10) under a ceiling
// whose top is lo + 1.3: h = 1.18, k = 3.
TEST(WallMap, SlopedCeilingRule) {
    struct Case {
        const char* name;
        std::vector<int> bands;
        bool raiseToCeiling;
        bool wall;
    } cases[] = {
        {"bands 0-3", {0, 1, 2, 3}, false, true},
        {"bands 1-3 (three of four)", {1, 2, 3}, false, true},
        {"bands 0 and 3 (two of four)", {0, 3}, false, false},
        {"band 3 missing", {0, 1, 2}, false, false},
        {"column reaching the ceiling", {0, 1, 2, 3}, true, false},
    };
    const float top = 0.25f + 1.3f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudBuilder b;
        b.frame();
        // Eight cells are the fewest that satisfy the column's occupancy test. The extra point at
        // 1.55 falls in band 4, so band 7 stays empty and the full-height rule cannot decide.
        for (int i = 8; i < 16; ++i) {
            for (int k : c.bands) b.cell(i, 10, {k});
            b.add(centre(i), centre(10), top);
        }
        // One point at 2.9 lifts the column's top above hi - 0.35 = 2.4, which switches the
        // low-ceiling rule off for all eight cells.
        if (c.raiseToCeiling) b.add(centre(9), centre(10), 2.9f);
        const WallCells w = wallMapFlags(b.c, kFloor, kCeil);
        EXPECT_EQ(w.pts.size(), c.wall ? 8u : 0u);
        for (size_t k = 0; k < w.pts.size(); ++k) {
            EXPECT_TRUE(w.full[k]);
            // All cells share one row, so row-major order means increasing x from column 8.
            EXPECT_NEAR(w.pts[k].x, centre(8 + int(k)), 1e-4);  // row-major
        }
    }
}

TEST(WallMap, DegenerateInputsGiveNothing) {
    auto wallAt = [](CloudBuilder& b) { b.cell(20, 20, {0, 1, 2, 3, 4, 5, 6, 7}); };
    constexpr float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        CloudBuilder cloud;
        float floorZ, ceilZ;
        size_t wallCells, flatCells;
    };
    // Each push copies the builder, so points added afterwards affect only the later cases. The
    // flat count of 3 is the two frame corners plus the wall cell.
    std::vector<Case> cases;
    {
        CloudBuilder b;
        b.frame();
        wallAt(b);
        cases.push_back({"ordinary", b, kFloor, kCeil, 1, 3});
        cases.push_back({"storey 1.2 m high", b, 0, 1.2f, 0, 3});
        // The outlier lies within the height range and stretches the bounds, so the cell count
        // exceeds the cap and both producers return nothing.
        b.add(1e30f, 1, bandZ(3));
        cases.push_back({"outlier at 1e30", b, kFloor, kCeil, 0, 0});
    }
    {
        CloudBuilder b;
        b.frame();
        wallAt(b);
        b.add(nan, 1, bandZ(3));
        b.add(1, inf, bandZ(3));
        b.add(-inf, 1, bandZ(3));
        b.add(1, 1, nan);
        cases.push_back({"non-finite points skipped", b, kFloor, kCeil, 1, 3});
    }
    {
        CloudBuilder b;
        // Spans 0.03 m in x, a single column where five are required.
        for (int k = 0; k < 8; ++k) b.add(0.01f * float(k % 4), 0.5f * float(k), bandZ(k));
        cases.push_back({"slice 3 cm wide", b, kFloor, kCeil, 0, 0});
    }
    cases.push_back({"no points", CloudBuilder{}, kFloor, kCeil, 0, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wallMapFlags(c.cloud.c, c.floorZ, c.ceilZ).pts.size(), c.wallCells);
        EXPECT_EQ(flatWallCells(c.cloud.c).size(), c.flatCells);
    }
}

TEST(WallMap, GridCap) {
    // 5000 x 4999 cells is under the cap of 24 999 999, 5000 x 5000 above it.
    struct Case {
        const char* name;
        float spanY;
        bool built;
    } cases[] = {{"4999 rows", 249.92f, true}, {"5000 rows", 249.97f, false}};
    // A span of 249.97 m gives floor(4999.4) + 1 = 5000 cells and 249.92 m gives 4999. Both end
    // mid-cell, so rounding cannot shift the count.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudBuilder b;
        b.add(0, 0, bandZ(0));
        b.add(249.97f, c.spanY, bandZ(0));
        b.cell(20, 20, {0, 1, 2, 3, 4, 5, 6, 7});
        EXPECT_EQ(wallMapFlags(b.c, kFloor, kCeil).pts.size(), c.built ? 1u : 0u);
        EXPECT_EQ(flatWallCells(b.c).size(), c.built ? 3u : 0u);
    }
}

TEST(WallMap, CellOrder) {
    CloudBuilder fwd;
    fwd.frame();
    for (int i : {30, 5, 17}) fwd.cell(i, 40 - i, {0, 1, 2, 3, 4, 5, 6, 7});
    CloudBuilder rev;
    // The same points backwards: the bounds and therefore the cell centres are identical, and only
    // the order of arrival changes.
    for (size_t k = fwd.c.x.size(); k-- > 0;) rev.add(fwd.c.x[k], fwd.c.y[k], fwd.c.z[k]);

    auto key = [](const std::vector<Vec2>& v) {
        std::vector<std::pair<float, float>> s;
        for (auto p : v) s.push_back({p.x, p.y});
        return s;
    };
    const auto a = key(flatWallCells(fwd.c)), b = key(flatWallCells(rev.c));
    EXPECT_NE(a, b);
    auto sa = a, sb = b;
    std::sort(sa.begin(), sa.end());
    std::sort(sb.begin(), sb.end());
    // Exact float equality holds because both runs compute the centres from the same origin and
    // indices.
    EXPECT_EQ(sa, sb);
    EXPECT_NEAR(a.front().first, 0.025, 1e-4);  // first point reached first

    // The storey variant scans its grid instead of following the points, so both orders must give
    // sorted cells.
    for (const PointCloud* c : {&fwd.c, &rev.c}) {
        const WallCells w = wallMapFlags(*c, kFloor, kCeil);
        ASSERT_EQ(w.pts.size(), 3u);
        EXPECT_TRUE(std::is_sorted(w.pts.begin(), w.pts.end(),
                                   [](Vec2 p, Vec2 q) { return p.y < q.y || (p.y == q.y && p.x < q.x); }));
    }
}

}  // namespace
}  // namespace talvex::Plan2D

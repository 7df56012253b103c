#include "engine/stations/stations_registration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace talvex {
namespace {

std::vector<StSample> samplesOf(const std::vector<Vec3>& pts) {
    std::vector<StSample> out;
    for (const Vec3& p : pts) out.push_back({p, 0, std::nullopt});
    return out;
}

// n points spread over a tilted plane inside the cell [0, 0.3)³.
std::vector<Vec3> planePoints(int n) {
    std::vector<Vec3> out;
    for (int i = 0; i < n; ++i) {
        const double u = 0.02 + 0.26 * double(i % 4) / 3, v = 0.02 + 0.26 * double(i / 4) / double(std::max(1, (n - 1) / 4));
        out.push_back({u, v, 0.1 + 0.2 * u});  // normal ∝ (−0.2, 0, 1)
    }
    return out;
}

TEST(SurfelMaps, CellAcceptance) {
    std::vector<Vec3> box;
    for (int i = 0; i < 27; ++i) box.push_back({0.02 + 0.12 * (i % 3), 0.02 + 0.12 * (i / 3 % 3), 0.02 + 0.12 * (i / 9)});
    std::vector<Vec3> line, same, thinLine;
    for (int i = 0; i < 12; ++i) {
        line.push_back({0.01 + 0.02 * i, 0.1, 0.1});
        same.push_back({0.1, 0.1, 0.1});
        thinLine.push_back({0.01 + 0.02 * i, 0.1 + 0.001 * (i % 2), 0.1});  // a line with a hair of width
    }
    struct Case {
        const char* name;
        std::vector<Vec3> points;
        bool surfel;
    } cases[] = {
        {"7 coplanar points", planePoints(7), false},
        {"8 coplanar points", planePoints(8), true},
        {"points on a line", line, false},
        {"all equal", same, false},
        {"a line barely wide", thinLine, false},
        {"a box", box, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StSurfaceMap map(samplesOf(c.points), 0.3);
        ASSERT_EQ(map.surfaces().size(), c.surfel ? 1u : 0u);
        EXPECT_EQ(map.cells().size(), c.surfel ? 1u : 0u);
        if (c.surfel) {
            const Vec3 n = map.surfaces()[0].normal;
            const Vec3 expected = Vec3{-0.2, 0, 1} / std::sqrt(1.04);
            EXPECT_NEAR(std::abs(dot(n, expected)), 1, 1e-9);
            EXPECT_NEAR(norm(n), 1, 1e-12);
            EXPECT_EQ(map.cells().at(StCell(0, 0, 0)), 0);
        }
    }
    EXPECT_TRUE(StSurfaceMap({}, 0.3).surfaces().empty());
}

TEST(SurfelMaps, CellOrderAndNearest) {
    // Patches in four cells, given in an order unrelated to the cells'.
    std::vector<Vec3> pts;
    const Vec3 offsets[] = {{0.3, 0, 0}, {-0.3, 0, 0}, {0, 0, -0.3}, {0, 0.3, 0}};
    for (const Vec3& o : offsets)
        for (const Vec3& p : planePoints(12)) pts.push_back(p + o);
    const StSurfaceMap map(samplesOf(pts), 0.3);
    std::reverse(pts.begin(), pts.end());
    const StSurfaceMap reversed(samplesOf(pts), 0.3);
    ASSERT_EQ(map.surfaces().size(), 4u);
    // Ascending cells: (−1,0,0), (0,0,−1), (0,1,0), (1,0,0).
    const StCell expected[] = {{-1, 0, 0}, {0, 0, -1}, {0, 1, 0}, {1, 0, 0}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(map.cells().at(expected[i]), i);
        EXPECT_NEAR(norm(map.surfaces()[size_t(i)].p - reversed.surfaces()[size_t(i)].p), 0, 1e-12);
        EXPECT_EQ(StCell(map.surfaces()[size_t(i)].p, 0.3), expected[i]);
    }
    // −0.01 lies in cell −1.
    EXPECT_EQ(StCell(Vec3{-0.01, 0, 0}, 0.3), StCell(-1, 0, 0));

    const Vec3 c0 = map.surfaces()[3].p;  // the patch of cell (1, 0, 0)
    struct Case {
        const char* name;
        Vec3 p;
        double radius;
        std::optional<Vec3> found;
    } cases[] = {
        {"radius 0", c0, 0, std::nullopt},
        {"on the centre", c0, 0.01, c0},
        {"exactly at the radius", c0 + Vec3{0, 0, 0.25}, 0.25, std::nullopt},
        {"just inside", c0 + Vec3{0, 0, 0.25}, 0.2500001, c0},
        {"two cells away", c0 + Vec3{0.5, 0, 0}, 0.65, c0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = map.nearest(c.p, c.radius);
        ASSERT_EQ(s.has_value(), c.found.has_value());
        if (s) {
            EXPECT_EQ(s->p, *c.found);
        }
    }
    // Two surfels at the same distance: the first in the scan (x outermost) wins.
    std::vector<Vec3> twin;
    for (const Vec3& p : planePoints(12)) twin.push_back(p);
    for (const Vec3& p : planePoints(12)) twin.push_back(p + Vec3{0.6, 0, 0});
    const StSurfaceMap pair(samplesOf(twin), 0.3);
    ASSERT_EQ(pair.surfaces().size(), 2u);
    const Vec3 mid = (pair.surfaces()[0].p + pair.surfaces()[1].p) / 2;
    EXPECT_EQ(pair.nearest(mid, 0.5)->p, pair.surfaces()[0].p);
}

TEST(SurfelMaps, Grid) {
    EXPECT_TRUE(StSurfelGrid({}, 0.3).cells().empty());
    const StSurfel a{{0.1, 0.1, 0.1}, {0, 0, 1}}, b{{0.5, 0.1, 0.1}, {1, 0, 0}}, far{{2, 2, 2}, {0, 1, 0}};
    const StSurfelGrid grid({a, b, a, far}, 0.3);
    EXPECT_EQ(grid.surfels().size(), 4u);
    EXPECT_EQ(grid.cells().at(StCell(0, 0, 0)), (std::vector<int64_t>{0, 2}));  // duplicates kept
    EXPECT_EQ(grid.cells().at(StCell(1, 0, 0)), (std::vector<int64_t>{1}));
    // The 27 neighbouring cells, dx outermost.
    EXPECT_EQ(grid.around({0.1, 0.1, 0.1}), (std::vector<int64_t>{0, 2, 1}));
    EXPECT_EQ(grid.around({-0.1, 0.1, 0.1}), (std::vector<int64_t>{0, 2}));
    EXPECT_TRUE(grid.around({1.0, 0.1, 0.1}).empty());
}

}  // namespace
}  // namespace talvex

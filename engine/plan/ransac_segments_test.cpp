/*
 * Tests the line search on synthetic wall cells and the main direction on hand-made segments.
 * Cells on a single line probe the gap, length, occupancy and inlier limits one at a time; larger
 * layouts cover thinning, and a turned, noisy room covers accuracy and equal results for different
 * worker counts. The expected values rest on the defaults of RansacParams wherever a test does not
 * set a field, so changing a default can move them.
 */
#include "engine/plan/ransac_segments.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/core/common/parallel.h"

namespace talvex::Plan2D {
namespace {

constexpr double kPi = 3.14159265358979;

// Cells every `step` metres along x from `x0` to `x1` (both included), at y.
void run(std::vector<Vec2>& pts, float x0, float x1, float y = 0, float step = 0.05f) {
    // Rounded, because a float quotient just under a whole number would otherwise lose the last
    // cell; 0 to 1 gives 21 cells.
    const int n = int(std::lround((x1 - x0) / step));
    for (int i = 0; i <= n; ++i) pts.push_back({x0 + float(i) * step, y});
}

TEST(RansacSegments, RunsAlongOneLine) {
    struct Case {
        const char* name;
        std::vector<Vec2> pts;
        int minInliers;
        std::vector<std::pair<float, float>> want;  // x extents of the segments
    };
    std::vector<Case> cases;
    // Each fill function appends its cells to the new case's own point list.
    auto add = [&](const char* name, auto fill, int minInliers, std::vector<std::pair<float, float>> want) {
        Case c{name, {}, minInliers, std::move(want)};
        fill(c.pts);
        cases.push_back(std::move(c));
    };
    // The default gap threshold is 0.35 m, so 0.5 m splits the line and the 0.3 m of the next case
    // does not.
    add("gap of 0.5 m cuts", [](auto& p) { run(p, 0, 1); run(p, 1.5f, 2.5f); }, 12, {{0, 1}, {1.5f, 2.5f}});
    add("gap of 0.3 m joins", [](auto& p) { run(p, 0, 1); run(p, 1.3f, 2.3f); }, 12, {{0, 2.3f}});
    // The second run has enough cells but is shorter than the 0.5 m minimum.
    add("run of 0.4 m dropped", [](auto& p) { run(p, 0, 2); run(p, 3, 3.4f); }, 12, {{0, 2}});
    add("run of 0.6 m kept", [](auto& p) { run(p, 0, 2); run(p, 3, 3.6f); }, 12, {{0, 2}, {3, 3.6f}});
    // Steps of 0.25 m stay below the gap threshold, so this is one run; it fails on occupancy, 5
    // cells where 21 would fit.
    add("5 cells over 1 m dropped", [](auto& p) { run(p, 0, 2); run(p, 3, 4, 0, 0.25f); }, 12, {{0, 2}});
    // The three stray points bring the total to 14, enough to start the search, but the best line
    // holds only 11.
    add("11 inliers stop the search",
        [](auto& p) { run(p, 0, 0.5f); p.push_back({5, 5}); p.push_back({7, 3}); p.push_back({9, 8}); }, 12, {});
    add("11 inliers are enough for 11",
        [](auto& p) { run(p, 0, 0.5f); p.push_back({5, 5}); p.push_back({7, 3}); p.push_back({9, 8}); }, 11,
        {{0, 0.5f}});
    // Here 11 points fall short of 12 before any line is drawn.
    add("fewer points than inliers", [](auto& p) { run(p, 0, 0.5f); }, 12, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RansacParams params;
        params.minInliers = c.minInliers;
        const auto segs = ransacSegments(c.pts, {}, params);
        // Has to stop the case on a mismatch, since the loop indexes `want` by segment.
        ASSERT_EQ(segs.size(), c.want.size());
        for (size_t k = 0; k < segs.size(); ++k) {
            // Makes the check independent of which end comes first. The order of the segments
            // still relies on the line running towards +x, which the axis-parallel branch of the
            // search provides.
            const float lo = std::min(segs[k].a.x, segs[k].b.x), hi = std::max(segs[k].a.x, segs[k].b.x);
            EXPECT_NEAR(lo, c.want[k].first, 1e-3);
            EXPECT_NEAR(hi, c.want[k].second, 1e-3);
            EXPECT_NEAR(segs[k].a.y, 0, 1e-3);
            EXPECT_EQ(segs[k].thick, 0);
        }
    }
}

TEST(RansacSegments, FullFractionAndFlags) {
    std::vector<Vec2> pts;
    run(pts, 0, 2);
    std::vector<bool> full(pts.size(), false);
    // 20 of the 41 cells are full, a share of 0.49 that lies between the two limits tried below.
    for (size_t i = 0; i < full.size() / 2; ++i) full[i] = true;
    RansacParams params;
    params.minFullFrac = 0.6f;
    EXPECT_TRUE(ransacSegments(pts, full, params).empty());
    params.minFullFrac = 0.4f;
    EXPECT_EQ(ransacSegments(pts, full, params).size(), 1u);
    params.minFullFrac = 0.6f;
    full.pop_back();  // another length: every point counts as full
    EXPECT_EQ(ransacSegments(pts, full, params).size(), 1u);
}

// 30 000 cells are searched with stride 2; the occupancy counts each kept cell
// twice, so a wall dense enough before thinning stays dense enough after.
TEST(RansacSegments, ThinnedCellsKeepTheirOccupancy) {
    std::vector<Vec2> pts;
    // Each wall has 1000 cells, so stride 2 keeps 500 of them, from 0 to 49.9 m.
    for (int w = 0; w < 30; ++w) run(pts, 0, 49.95f, float(w) * 2, 0.05f);
    ASSERT_EQ(pts.size(), 30000u);
    RansacParams params;
    // Counted without the stride, the kept cells would reach only about 0.5 and each wall would be
    // dropped.
    params.minOccupancy = 0.8f;
    const auto segs = ransacSegments(pts, {}, params);
    EXPECT_EQ(segs.size(), 30u);
    for (const Seg& s : segs) EXPECT_GT(s.len(), 49.8f);
}

// A rectangular room with noisy cells, turned by 23 degrees.
std::vector<Vec2> room(double turn) {
    std::vector<Vec2> pts;
    uint64_t s = 12345;
    auto noise = [&] {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // At most 1.5 cm to either side, well inside the 7 cm distance threshold.
        return (double(s >> 11) / 9007199254740992.0 - 0.5) * 0.03;
    };
    const double c = std::cos(turn), sn = std::sin(turn);
    auto put = [&](double x, double y) { pts.push_back({float(x * c - y * sn), float(x * sn + y * c)}); };
    for (double t = 0; t <= 6; t += 0.05) put(t, noise()), put(t, 4 + noise());
    // Starts one step in, because the long walls already supply the corners.
    for (double t = 0.05; t < 4; t += 0.05) put(noise(), t), put(6 + noise(), t);
    for (double t = 1; t <= 2.5; t += 0.05) put(3 + noise(), t);  // a partition
    return pts;
}

TEST(RansacSegments, TurnedRoomIsDeterministic) {
    const double turn = 23 * kPi / 180;
    const auto pts = room(turn);
    const auto first = ransacSegments(pts, {});
    // Four walls and the partition.
    ASSERT_GE(first.size(), 5u);
    EXPECT_NEAR(dominantAngle(first), turn, 0.3 * kPi / 180);
    EXPECT_EQ(ransacSegments(pts, {}), first);
    // The comparison is exact: hypotheses are drawn sequentially and ties go to the earliest, so
    // the number of workers must not change a single bit.
    for (int workers : {1, 3, 8}) {
        SCOPED_TRACE(workers);
        setProcessorCountForTesting(workers);
        EXPECT_EQ(ransacSegments(pts, {}), first);
    }
    setProcessorCountForTesting(0);
    // Each wall of the room is covered by one segment lying on it.
    const double c = std::cos(-turn), s = std::sin(-turn);
    double covered = 0;
    for (const Seg& g : first) {
        for (Vec2 p : {g.a, g.b}) {
            // Turns the end point back into the room's own axes, where the walls lie at y = 0 and
            // 4 and x = 0, 6 and 3.
            const double x = p.x * c - p.y * s, y = p.x * s + p.y * c;
            const double off = std::min({std::fabs(y), std::fabs(y - 4), std::fabs(x), std::fabs(x - 6),
                                         std::fabs(x - 3)});
            EXPECT_LT(off, 0.03);
        }
        covered += g.len();
    }
    // The walls add up to 21.5 m; 0.6 m is allowed for ends lost at corners.
    EXPECT_GT(covered, 2 * 6 + 2 * 4 + 1.5 - 0.6);
}

// Results are folded into -45 to 45 degrees. A wall at 60 gives 240 when multiplied by four, which
// atan2 returns as -120, hence -30. The sloped case shows the weighting: 4 m at 0 against about 1
// m at 0.0997 rad gives 0.0197, close to the long wall.
TEST(DominantAngle, FoldsToTheMainAxes) {
    auto along = [](double deg, float len = 1) {
        const double a = deg * kPi / 180;
        return Seg{{0, 0}, {float(len * std::cos(a)), float(len * std::sin(a))}, 0};
    };
    struct Case {
        const char* name;
        std::vector<Seg> segs;
        double want;
    } cases[] = {
        {"single wall at 30", {along(30)}, 30 * kPi / 180},
        {"single wall at 60", {along(60)}, -30 * kPi / 180},
        {"x and a slight slope", {Seg{{0, 0}, {4, 0}, 0}, Seg{{0, 0}, {1, 0.1f}, 0}}, 0.0197},
        {"along -x", {Seg{{0, 0}, {-1, 0}, 0}}, 0},
        {"perpendicular walls", {along(10, 2), along(100, 3)}, 10 * kPi / 180},
        {"none", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(dominantAngle(c.segs), c.want, 2e-4);
    }
}

}  // namespace
}  // namespace talvex::Plan2D

/*
 * Checks station registration from single surfels up to whole runs. Synthetic points become an
 * StSurfaceMap, two maps go through fit or wideSearch to give a correction, corrections become the
 * edges that components and optimize work on, and run drives these steps over StCloud objects that
 * it moves in place. Inputs are generated by formula, so the true answer is known and results are
 * compared with it, mostly within small tolerances. Helpers defined in one block, such as
 * roomSamples, serve the later blocks too, since the unnamed namespaces are one within a
 * translation unit. The worker-count override is process-wide and has to be put back by the test
 * that sets it.
 */
#include "engine/stations/stations_registration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/core/common/lignes.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "testing/peers.h"

namespace talvex {
namespace {

// Wraps bare points as samples with intensity 0 and no colour, for tests where only the position
// matters.
std::vector<StSample> samplesOf(const std::vector<Vec3>& pts) {
    std::vector<StSample> out;
    for (const Vec3& p : pts) out.push_back({p, 0, std::nullopt});
    return out;
}

// n points spread over a tilted plane inside the cell [0, 0.3)³.
std::vector<Vec3> planePoints(int n) {
    std::vector<Vec3> out;
    for (int i = 0; i < n; ++i) {
        // Four columns in u, then rows in v, both running from 0.02 to 0.28. With n = 8 there are
        // rows 0 and 1, and (8 − 1) / 4 = 1 puts the second at 0.28; with n = 12 the rows are at
        // 0.02, 0.15 and 0.28. The max keeps the divisor from being 0 when n is 4 or less. z stays
        // between 0.104 and 0.156, so nothing leaves the cell.
        const double u = 0.02 + 0.26 * double(i % 4) / 3, v = 0.02 + 0.26 * double(i / 4) / double(std::max(1, (n - 1) / 4));
        out.push_back({u, v, 0.1 + 0.2 * u});  // normal ∝ (−0.2, 0, 1)
    }
    return out;
}

// Every point set sits inside one 0.3 m cell, so each case gives one surfel or none. The 7 and 8
// point planes pin the minimum count; the others have enough points and are refused for their
// shape.
TEST(SurfelMaps, CellAcceptance) {
    std::vector<Vec3> box;
    // Base-3 digits of i make a 3×3×3 lattice with coordinates 0.02, 0.14 and 0.26: i = 14 gives x
    // index 2, y index 1, z index 1. It spreads equally along the three axes, so no plane fits it.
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
        // An ASSERT, because the checks below index surfaces()[0].
        ASSERT_EQ(map.surfaces().size(), c.surfel ? 1u : 0u);
        EXPECT_EQ(map.cells().size(), c.surfel ? 1u : 0u);
        if (c.surfel) {
            const Vec3 n = map.surfaces()[0].normal;
            const Vec3 expected = Vec3{-0.2, 0, 1} / std::sqrt(1.04);
            // The absolute value accepts either sign of the normal; 1.04 is the squared length of
            // (−0.2, 0, 1).
            EXPECT_NEAR(std::abs(dot(n, expected)), 1, 1e-9);
            EXPECT_NEAR(norm(n), 1, 1e-12);
            // cells() maps a cell to the index of its surfel in surfaces().
            EXPECT_EQ(map.cells().at(StCell(0, 0, 0)), 0);
        }
    }
    EXPECT_TRUE(StSurfaceMap({}, 0.3).surfaces().empty());
}

TEST(SurfelMaps, CellOrderAndNearest) {
    // Patches in four cells, given in an order unrelated to the cells'.
    std::vector<Vec3> pts;
    // Each offset is exactly one cell along one axis, so a patch moves whole into a neighbouring
    // cell: x from 0.02 to 0.28 becomes −0.28 to −0.02, which is cell −1.
    const Vec3 offsets[] = {{0.3, 0, 0}, {-0.3, 0, 0}, {0, 0, -0.3}, {0, 0.3, 0}};
    for (const Vec3& o : offsets)
        for (const Vec3& p : planePoints(12)) pts.push_back(p + o);
    const StSurfaceMap map(samplesOf(pts), 0.3);
    // The same points in the opposite order must give the same surfels at the same indices.
    // Positions are compared within 1e-12, not bit for bit, since another order can round
    // differently.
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
    // The radius is exclusive: a centre at distance 0.25 is missed with radius 0.25 and found with
    // 0.2500001, and radius 0 finds nothing even on the centre. The last case needs the scan to go
    // past the adjacent cells: the patch averages x = 0.45 in cell 1, and 0.5 m further is x =
    // 0.95, in cell 3.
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
    // 0.6 m is two cells, so the patches fill cells 0 and 2 and the midpoint lies in the empty
    // cell between them, about 0.3 m from each surfel.
    for (const Vec3& p : planePoints(12)) twin.push_back(p + Vec3{0.6, 0, 0});
    const StSurfaceMap pair(samplesOf(twin), 0.3);
    ASSERT_EQ(pair.surfaces().size(), 2u);
    const Vec3 mid = (pair.surfaces()[0].p + pair.surfaces()[1].p) / 2;
    EXPECT_EQ(pair.nearest(mid, 0.5)->p, pair.surfaces()[0].p);
}

TEST(SurfelMaps, Grid) {
    EXPECT_TRUE(StSurfelGrid({}, 0.3).cells().empty());
    // With 0.3 m cells, a falls in cell 0, b in cell 1 along x (0.5 / 0.3 ≈ 1.67) and far in cell
    // 6 on each axis.
    const StSurfel a{{0.1, 0.1, 0.1}, {0, 0, 1}}, b{{0.5, 0.1, 0.1}, {1, 0, 0}}, far{{2, 2, 2}, {0, 1, 0}};
    const StSurfelGrid grid({a, b, a, far}, 0.3);
    EXPECT_EQ(grid.surfels().size(), 4u);
    // The grid stores positions in the input list, in input order. It does not merge surfels, so
    // the two copies of a appear as 0 and 2.
    EXPECT_EQ(grid.cells().at(StCell(0, 0, 0)), (std::vector<int64_t>{0, 2}));  // duplicates kept
    EXPECT_EQ(grid.cells().at(StCell(1, 0, 0)), (std::vector<int64_t>{1}));
    // The 27 neighbouring cells, dx outermost.
    EXPECT_EQ(grid.around({0.1, 0.1, 0.1}), (std::vector<int64_t>{0, 2, 1}));
    // x = −0.1 is cell −1, whose neighbours span −2 to 0, so b in cell 1 drops out. Below, x = 1.0
    // is cell 3, whose neighbours 2 to 4 hold neither b nor far.
    EXPECT_EQ(grid.around({-0.1, 0.1, 0.1}), (std::vector<int64_t>{0, 2}));
    EXPECT_TRUE(grid.around({1.0, 0.1, 0.1}).empty());
}

}  // namespace
}  // namespace talvex

namespace talvex {
namespace {

using namespace StRegistration;
using M4 = std::array<double, 16>;

// Samples every `step` metres on the faces of a room with a pillar (the
// pillar breaks the room's symmetries so every direction is constrained).
std::vector<StSample> roomSamples(double step, bool floorOnly = false) {
    // The samples come out in a fixed order, floor first. Two rooms built with the same step
    // therefore hold the same physical point at the same index, which the run tests rely on when
    // they compare samples[k] across stations.
    std::vector<StSample> out;
    auto face = [&](Vec3 o, Vec3 u, Vec3 v, double lu, double lv) {
        // Both bounds are exclusive, so the far edge of a face is normally left to the face that
        // starts there.
        for (double a = 0; a < lu; a += step)
            for (double b = 0; b < lv; b += step) out.push_back({o + u * a + v * b, 0, std::nullopt});
    };
    face({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 6, 5);  // floor
    if (floorOnly) return out;
    face({0, 0, 3}, {1, 0, 0}, {0, 1, 0}, 6, 5);
    face({0, 0, 0}, {1, 0, 0}, {0, 0, 1}, 6, 3);
    face({0, 5, 0}, {1, 0, 0}, {0, 0, 1}, 6, 3);
    face({0, 0, 0}, {0, 1, 0}, {0, 0, 1}, 5, 3);
    face({6, 0, 0}, {0, 1, 0}, {0, 0, 1}, 5, 3);
    face({2, 1.5, 0}, {1, 0, 0}, {0, 0, 1}, 0.8, 3);  // pillar
    face({2, 1.5, 0}, {0, 1, 0}, {0, 0, 1}, 0.5, 3);
    face({2.8, 1.5, 0}, {0, 1, 0}, {0, 0, 1}, 0.5, 3);
    face({2, 2.0, 0}, {1, 0, 0}, {0, 0, 1}, 0.8, 3);
    return out;
}

// Takes the samples by value, so the caller's list is left as it was and one room can be reused
// for several placements.
std::vector<StSample> moved(std::vector<StSample> s, const StRigid4& r, const Vec3& pivot) {
    for (StSample& x : s) x.p = transformPoint(x.p, r, pivot);
    return s;
}

TEST(PairwiseFit, Pieces) {
    // The expected values agree with 2 · max(1, n / 2000) in integer division: 3500 gives 2 · 1,
    // 4000 gives 2 · 2, and 123456 gives 2 · 61 = 122. A count of 0 still gives a usable stride of
    // 2.
    struct Stride {
        int64_t n, stride;
    } strides[] = {{0, 2}, {1999, 2}, {2000, 2}, {3500, 2}, {4000, 4}, {123456, 122}};
    for (const Stride& s : strides) EXPECT_EQ(fitStride(s.n), s.stride) << s.n;
    EXPECT_EQ(huberWeight(0.0175), 1.0);
    // A Huber weight is 1 up to a threshold and threshold / |residual| beyond it. Half weight at
    // 0.07 puts the threshold at 0.035, and the negative input shows that the sign is ignored.
    EXPECT_EQ(huberWeight(-0.07), 0.5);
    EXPECT_EQ(huberWeight(0), 1.0);
    // One key per 0.2 m cell; negative cells and cells beyond the packed range stay defined.
    EXPECT_EQ(cellKey({0.01, 0.01, 0.01}), cellKey({0.19, 0.19, 0.19}));
    EXPECT_NE(cellKey({0.01, 0.01, 0.01}), cellKey({0.21, 0.01, 0.01}));
    EXPECT_NE(cellKey({-0.01, 0.01, 0.01}), cellKey({0.01, 0.01, 0.01}));
    // The same single negative coordinate on y and on z must give different keys, so the axes may
    // not be mixed up in the packing.
    EXPECT_NE(cellKey({0.01, -0.01, 0.01}), cellKey({0.01, 0.01, -0.01}));
    (void)cellKey({1e12, -1e12, 1e12});

    // The inverse about the same pivot undoes the transform.
    const StRigid4 r{0.3, {1, -2, 0.5}};
    const Vec3 pivot{4, 5, 6}, x{-1, 2, 3};
    EXPECT_NEAR(norm(transformPoint(transformPoint(x, r, pivot), inverse(r), pivot) - x), 0, 1e-12);

    // A flat floor constrains only z; a room everything.
    M4 floor{}, room{};
    // The matrix is row-major over yaw, x, y, z, so entry 15 is z with z. Only z carries
    // information here, and the weakest translation over the strongest is 0 / 10 = 0.
    floor[15] = 10;
    // Steps of 5 walk the diagonal (0, 5, 10, 15). Equal and uncoupled information in all four
    // unknowns is the best case, 1.
    for (int i = 0; i < 4; ++i) room[size_t(i * 5)] = 2;
    EXPECT_EQ(conditionOf(floor), 0);
    EXPECT_NEAR(conditionOf(room), 1, 1e-12);
}

TEST(PairwiseFit, Decisions) {
    struct Case {
        const char* name;
        // Each score is listed as match count, overlap share and 90th-percentile residual in
        // metres. base is the score of the identity, which a correction is measured against.
        Score fwd, rev, base;
        bool weak;
        double condC;
        bool accepted;
        const char* reason;
    } cases[] = {
        {"standard", {200, 0.6, 0.02}, {200, 0.5, 0.03}, {100, 0.3, 0.05}, false, 0.3, true, "raccord réciproque vérifié"},
        {"standard but 80 forward at 3 cm", {80, 0.30, 0.03}, {120, 0.30, 0.03}, {80, 0.3, 0.05}, false, 0.3, false,
         "recouvrement ou résidu hors tolérance"},
        {"partial", {60, 0.20, 0.02}, {60, 0.20, 0.02}, {60, 0.2, 0.05}, false, 0.15, true,
         "recouvrement partiel, forte précision réciproque"},
        {"weak direction", {200, 0.6, 0.02}, {200, 0.5, 0.02}, {100, 0.3, 0.05}, true, 0.0, true,
         "directions contraintes recalées, direction faible tenue par la trajectoire"},
        {"0.09 below the identity", {300, 0.51, 0.001}, {300, 0.6, 0.001}, {300, 0.6, 0.05}, false, 0.3, false,
         "gain géométrique insuffisant sur les points de contrôle"},
        {"0.05 below with a better p90", {300, 0.55, 0.01}, {300, 0.6, 0.01}, {300, 0.6, 0.05}, false, 0.3, true,
         "raccord réciproque vérifié"},
    };
    // The reason is compared as a whole string, so rewording a French message in the code breaks
    // these rows. The last two rows bracket the overlap a fit may lose against the identity: from
    // 0.60, falling to 0.51 is refused despite a far better residual, while 0.55 passes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decision d = decide(c.fwd, c.rev, c.base, c.weak, c.condC);
        EXPECT_EQ(d.accepted, c.accepted);
        EXPECT_EQ(d.reason, c.reason);
    }
}

TEST(PairwiseFit, RecoversACorrection) {
    const Vec3 pivot{3, 2.5, 1.4};
    const auto target = roomSamples(0.03);
    const StSurfaceMap b(target, 0.3);
    struct Case {
        const char* name;
        StRigid4 truth;
    } cases[] = {{"small", {0.01, {0.04, -0.03, 0.02}}}, {"larger", {0.05, {0.25, 0.15, -0.05}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // a is the target displaced by the inverse of truth, so the correction that carries a back
        // onto b is truth itself.
        const StSurfaceMap a(moved(target, inverse(c.truth), pivot), 0.3);
        const Fit f = fit(a, b, pivot, StRigid4{}, false);
        EXPECT_TRUE(f.accepted) << f.reason;
        EXPECT_EQ(f.reason, "raccord réciproque vérifié");
        EXPECT_NEAR(f.correction.yaw, c.truth.yaw, 2e-4);
        EXPECT_NEAR(norm(f.correction.t - c.truth.t), 0, 0.005);
        EXPECT_LT(f.residual, 0.01);
        EXPECT_GT(f.overlap, 0.5);
        EXPECT_FALSE(f.freeYaw);
        EXPECT_TRUE(f.freeDirections.empty());
        // With the height locked the vertical stays the seed's.
        const Fit locked = fit(a, b, pivot, StRigid4{0, {0, 0, 0.5}}, true);
        EXPECT_EQ(locked.correction.t.z, 0.5);
    }
    // A floor alone: only z is constrained.
    const auto floor = roomSamples(0.03, true);
    const StSurfaceMap fb(floor, 0.3);
    // The floor is lowered by 0.03, so the expected correction is +0.03 in z.
    const StSurfaceMap fa(moved(floor, {0, {0, 0, -0.03}}, pivot), 0.3);
    const Fit f = fit(fa, fb, pivot, StRigid4{}, false);
    EXPECT_EQ(f.condition, 0);
    EXPECT_NEAR(f.correction.t.z, 0.03, 1e-3);
    // What it left free: the yaw and the two horizontal directions.
    EXPECT_TRUE(f.freeYaw);
    ASSERT_EQ(f.freeDirections.size(), 2u);
    // The two free directions may be any horizontal pair, since a plane prefers none; only their
    // lack of a vertical part is checked.
    for (const Vec3& u : f.freeDirections) EXPECT_NEAR(u.z, 0, 1e-9);
    // Whether a bare floor is accepted is left open. If it is, the reason must be the one for a
    // weak direction.
    if (f.accepted) {
        EXPECT_EQ(f.reason, "directions contraintes recalées, direction faible tenue par la trajectoire");
    }
    // Too few correspondences.
    std::vector<StSample> few;
    // Keeps a corner of about 1.2 × 0.6 m, roughly 4 × 2 cells of 0.3 m, so only a handful of
    // surfels.
    for (const StSample& s : floor)
        if (s.p.x < 1.2 && s.p.y < 0.6) few.push_back(s);
    const StSurfaceMap small(few, 0.3);
    const Fit none = fit(small, fb, pivot, StRigid4{}, false);
    EXPECT_FALSE(none.accepted);
    EXPECT_EQ(none.reason, "recouvrement insuffisant");
    // A fit that gives up reports the worst values: no overlap, a residual of 1.0 and condition 0.
    // A caller comparing residuals cannot take it for a precise fit. The score of an empty map
    // follows the same convention with its p90.
    EXPECT_EQ(none.overlap, 0);
    EXPECT_EQ(none.residual, 1.0);
    EXPECT_EQ(none.condition, 0);
    const Score empty = score(StSurfaceMap({}, 0.3), fb, StRigid4{}, pivot, true);
    EXPECT_EQ(empty.count, 0);
    EXPECT_EQ(empty.p90, 1.0);
}

TEST(PairwiseFit, ApplyAndZones) {
    StCloud cloud;
    cloud.center = {1, 2, 3};
    cloud.pivot = cloud.center;
    cloud.samples = {{{1, 0, 0}, 7, StRGB{1, 2, 3}}, {{0, 1, 2}, 9, std::nullopt}};
    const std::vector<StSample> built = cloud.samples;
    const Vec3 pivot{0.5, -0.5, 0};
    // The identity must leave the points bit for bit unchanged, hence exact comparison here and
    // tolerances further down.
    apply(cloud, StRigid4{}, pivot);
    EXPECT_EQ(cloud.samples[0].p, built[0].p);
    EXPECT_EQ(cloud.yaw, 0);
    EXPECT_EQ(cloud.shift, Vec3{});
    const StRigid4 a{0.2, {0.1, 0.2, 0.3}}, b{-0.5, {1, 0, -1}};
    StCloud twice = cloud;
    apply(twice, a, pivot);
    apply(twice, b, pivot);
    // The composition about the same pivot: b ∘ a.
    const Vec3 t = transformPoint(transformPoint(pivot, a, pivot), b, pivot) - pivot;
    StCloud once = cloud;
    apply(once, StRigid4{a.yaw + b.yaw, t}, pivot);
    for (size_t i = 0; i < 2; ++i) EXPECT_NEAR(norm(twice.samples[i].p - once.samples[i].p), 0, 1e-12);
    EXPECT_NEAR(twice.yaw, once.yaw, 1e-15);
    EXPECT_NEAR(norm(twice.shift - once.shift), 0, 1e-12);
    EXPECT_EQ(twice.samples[0].rgb, built[0].rgb);
    EXPECT_EQ(twice.samples[1].intensity, 9);
    // The recorded placement carries a point as built to where it now is.
    const Vec3 x0 = built[1].p;
    // The transforms were applied about a pivot other than the cloud's own, so yaw and shift only
    // describe the placement when used with twice.pivot. They accumulate over both calls and start
    // from the point as built, not from its last position.
    const Vec3 placed = transformPoint(x0, StRigid4{twice.yaw, twice.shift}, twice.pivot);
    EXPECT_NEAR(norm(placed - twice.samples[1].p), 0, 1e-12);

    // Zones: a room against a reference far away gives nothing; against itself, walls and floors.
    const auto room = roomSamples(0.05);
    const auto far = moved(room, {0, {100, 0, 0}}, {});
    const Zone none = zoneSurfels(room, far, 0.3, 0.5);
    EXPECT_TRUE(none.vertical.empty() && none.horizontal.empty());
    const Zone both = zoneSurfels(room, room, 0.3, 0.5);
    EXPECT_GT(both.vertical.size(), 100u);
    EXPECT_GT(both.horizontal.size(), 100u);

    // Fraction: the room's surfels against its own grid agree, moved 0.5 m they do not.
    const StSurfaceMap map(room, 0.3);
    const StSurfelGrid grid(map.surfaces(), 0.3);
    EXPECT_EQ(fraction(map.surfaces(), grid, 0, {}, {}, 0.3, 0.05), 1.0);
    // The shift has a part along each axis, so floors, walls and pillar faces all leave their
    // planes. A shift along x alone would slide the floor within itself and still agree.
    EXPECT_LT(fraction(map.surfaces(), grid, 0, {0.5, 0.5, 0.5}, {}, 0.3, 0.05), 0.1);
    // No surfels gives 0, not the NaN of a 0 / 0 division.
    EXPECT_EQ(fraction({}, grid, 0, {}, {}, 0.3, 0.05), 0.0);
}

}  // namespace
}  // namespace talvex

namespace talvex {
namespace {

using namespace StRegistration;

// Builds an edge with a hand-written fit, so the graph tests do not depend on the pairwise fit.
// Fields not set here keep their defaults; a test that needs free directions sets them afterwards.
Edge edge(int64_t i, int64_t j, bool accepted, StRigid4 c = {}, double overlap = 0.5) {
    Edge e{i, j, {}};
    e.fit.accepted = accepted;
    e.fit.correction = c;
    e.fit.overlap = overlap;
    return e;
}

TEST(StationGraph, Components) {
    // Groups are numbered by their lowest station, whatever the order of the edges. With four
    // stations and the single edge 1–3, stations 0, 1 and 2 open groups 0, 1 and 2, and station 3
    // takes group 1. In "joined late" the last edge merges two groups that already exist.
    struct Case {
        const char* name;
        int64_t count;
        std::vector<Edge> edges;
        std::vector<int64_t> groups;
    } cases[] = {
        {"no edge", 3, {}, {0, 1, 2}},
        {"a chain", 3, {edge(0, 1, true), edge(1, 2, true)}, {0, 0, 0}},
        {"a refused edge", 3, {edge(0, 1, true), edge(1, 2, false)}, {0, 0, 1}},
        {"joined late", 4, {edge(2, 3, true), edge(0, 1, true), edge(1, 3, true)}, {0, 0, 0, 0}},
        {"two groups", 4, {edge(1, 3, true)}, {0, 1, 2, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(components(c.count, c.edges), c.groups) << c.name;
}

TEST(StationGraph, Optimize) {
    // A consistent chain: each station where its link puts it.
    const StRigid4 c01{0.01, {0.1, 0, 0.02}}, c12{-0.02, {0, 0.2, 0}};
    const auto poses = optimize(3, {edge(0, 1, true, c01), edge(1, 2, true, c12)});
    ASSERT_EQ(poses.size(), 3u);
    EXPECT_NEAR(poses[0].yaw, 0, 1e-9);
    EXPECT_NEAR(norm(poses[0].t), 0, 1e-6);
    EXPECT_NEAR(poses[1].yaw, 0.01, 1e-6);
    EXPECT_NEAR(norm(poses[1].t - c01.t), 0, 1e-6);
    EXPECT_NEAR(poses[2].yaw, -0.01, 1e-6);
    // A link's translation is expressed in the frame of its first station, so it is turned by that
    // station's yaw before being added. Turning 0.2 m by 0.01 rad moves the end by about 2 mm, far
    // above the 1e-6 tolerance, so leaving the turn out would show.
    const Vec3 step = turnNormal(c12.t, poses[1].yaw);
    EXPECT_NEAR(norm(poses[2].t - (poses[1].t + step)), 0, 1e-6);
    // Two groups: each first station anchored; refused edges count for nothing.
    const auto two = optimize(4, {edge(0, 1, true, c01), edge(2, 3, true, c12), edge(1, 2, false, c01)});
    EXPECT_NEAR(norm(two[2].t), 0, 1e-6);
    EXPECT_NEAR(norm(two[3].t - c12.t), 0, 1e-6);
    // No edge: no correction.
    for (const StRigid4& p : optimize(2, {})) EXPECT_EQ(p.t, Vec3{});

    // Station 1 measured 0.5 m along x from station 0; two fits that left x
    // unconstrained (the trajectory's 0 there) join it to stations 2 and 3,
    // which stay put. The measured link holds station 1; the two others only
    // hold y, z and the yaw. Counted in full they would drag it back.
    std::vector<Edge> weak = {edge(0, 1, true, {0, {0.5, 0, 0}}), edge(0, 2, true), edge(0, 3, true),
                              edge(1, 2, true), edge(1, 3, true)};
    // With plain least squares and equal weights, stations 2 and 3 would settle halfway to station
    // 1 and station 1 at x = 0.25 instead of 0.5. The bound of 0.4 only asks for a clear pull.
    const auto dragged = optimize(4, weak);
    EXPECT_LT(dragged[1].t.x, 0.4);
    // Indices 3 and 4 are the edges 1–2 and 1–3, so the order of the list above matters. Once x is
    // marked free, their zero along x no longer counts as a measurement.
    for (size_t k : {3u, 4u}) weak[k].fit.freeDirections = {{1, 0, 0}};
    const auto held = optimize(4, weak);
    EXPECT_NEAR(norm(held[1].t - Vec3{0.5, 0, 0}), 0, 1e-6);
    EXPECT_NEAR(norm(held[2].t), 0, 1e-6);
    EXPECT_NEAR(norm(held[3].t), 0, 1e-6);
}

std::vector<StSample> roomAt(const StRigid4& r, const Vec3& pivot) {
    std::vector<StSample> s = roomSamples(0.03);
    for (StSample& x : s) x.p = transformPoint(x.p, r, pivot);
    return s;
}

TEST(StationGraph, WideSearchAndRun) {
    const Vec3 center{3, 2.5, 1.4};
    const StSurfaceMap b(roomSamples(0.03), 0.3);
    // The same room turned by 12° and moved 1.5 m: the wide search finds it.
    const StRigid4 truth{12 * 3.14159265358979323846 / 180, {1.5, -1.0, 0.0}};
    const StSurfaceMap a(roomAt(inverse(truth), center), 0.3);
    const auto wide = wideSearch(a, b, center);
    ASSERT_TRUE(wide);
    // The wide search only supplies a seed for a later fit, so the tolerances are loose: 0.6° and
    // 0.1 m.
    EXPECT_NEAR(wide->seed.yaw, truth.yaw, 0.6 * 3.14159265358979323846 / 180);
    EXPECT_NEAR(norm(wide->seed.t - truth.t), 0, 0.1);
    // The winner must reach 0.15 and also three times the score of the identity. An identity at
    // 0.04 leaves 0.15 as the bar; one at 0.10 raises it to 0.30.
    EXPECT_GT(wide->best, std::max(0.15, 3 * wide->identity));
    // Too few surfels: nothing.
    std::vector<StSample> patch;
    for (const StSample& s : roomSamples(0.03, true))
        if (s.p.x < 3 && s.p.y < 0.9) patch.push_back(s);
    const StSurfaceMap small(patch, 0.3);
    // Confirms the premise of the next check: a patch of about 3 × 0.9 m covers roughly 10 × 3
    // cells, well under 100 surfels.
    ASSERT_LT(small.surfaces().size(), 100u);
    EXPECT_FALSE(wideSearch(small, b, center));

    // Three stations of the room, the second and third misplaced by the trajectory;
    // the third untrusted.
    std::vector<StCloud> clouds(3);
    const StRigid4 errors[] = {{}, {0.02, {0.1, -0.05, 0.03}}, {-0.01, {-0.08, 0.06, 0}}};
    for (size_t k = 0; k < 3; ++k) {
        clouds[k].id = int64_t(k) + 1;
        // The centres are 0.5 m apart, while the placement errors are applied about the one shared
        // centre, so run also has to cope with stations whose pivots differ.
        clouds[k].center = center + Vec3{0.5 * double(k), 0, 0};
        clouds[k].pivot = clouds[k].center;
        clouds[k].samples = roomAt(errors[k], center);
        clouds[k].trusted = k < 2;
    }
    std::vector<double> progress;
    // run moves the samples and sets the component of each cloud in place; everything checked
    // below on clouds is its result.
    const auto links = run(clouds, 30, {}, [&](double p) { progress.push_back(p); });
    // 2→1, 3→2, 3→1, then the group pass: it does not look at the turns, and
    // the untrusted third station fits its room.
    ASSERT_EQ(links.size(), 4u);
    EXPECT_TRUE(links[0].accepted) << links[0].reason;
    EXPECT_EQ(links[0].from, 1);
    EXPECT_EQ(links[0].to, 2);
    EXPECT_EQ(links[0].correction.size(), 4u);
    for (size_t k = 1; k < 3; ++k) {
        EXPECT_FALSE(links[k].accepted);
        EXPECT_EQ(links[k].reason, "une station n'a pas validé son tour");
    }
    EXPECT_EQ(clouds[0].component, 0);
    EXPECT_EQ(clouds[1].component, 0);
    EXPECT_EQ(links[3].from, 2);
    EXPECT_EQ(links[3].to, 3);
    EXPECT_TRUE(links[3].accepted);
    // rfind with position 0 is a starts-with test. Only the prefix is fixed, with the sizes of the
    // two joined groups; what follows is left free.
    EXPECT_EQ(links[3].reason.rfind("raccord de groupes (2+1 stations) : ", 0), 0u) << links[3].reason;
    EXPECT_EQ(clouds[2].component, 0);
    // Index 0 is the same physical point in each station, so the distance between the two copies
    // is the remaining placement error. Sample 5000, checked below, is also on the floor, some
    // metres away, where an error in yaw would show.
    EXPECT_NEAR(norm(clouds[2].samples[0].p - clouds[0].samples[0].p), 0, 0.005);
    // Station 2 brought back onto station 1 (its first sample where station 1's is).
    EXPECT_NEAR(norm(clouds[1].samples[0].p - clouds[0].samples[0].p), 0, 0.005);
    EXPECT_NEAR(norm(clouds[1].samples[5000].p - clouds[0].samples[5000].p), 0, 0.005);
    EXPECT_NE(std::find(progress.begin(), progress.end(), 0.55), progress.end());
    // run ends its own progress at 0.65, not 1, and its values may repeat but not go back.
    EXPECT_EQ(progress.back(), 0.65);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

}  // namespace
}  // namespace talvex

namespace talvex {
namespace {

using namespace StRegistration;

// A station misplaced by 20° and 1.5 m is recovered through the wide search,
// and the rows are the same bits with 1, 2 and 8 workers.
TEST(StationGraph, WideSearchThroughRunDeterministic) {
    const Vec3 center{3, 2.5, 1.4};
    const StRigid4 misplaced{20 * 3.14159265358979323846 / 180, {1.2, -0.9, 0.05}};
    std::vector<std::vector<StLink>> rows;
    std::vector<StCloud> placed;
    for (int workers : {1, 2, 8}) {
        setProcessorCountForTesting(workers);
        // The clouds are rebuilt for each worker count because run moves them; reusing them would
        // start the next run from stations already aligned.
        std::vector<StCloud> clouds(2);
        for (size_t k = 0; k < 2; ++k) {
            clouds[k].id = int64_t(k) + 1;
            clouds[k].center = center;
            clouds[k].pivot = center;
            clouds[k].samples = roomAt(k == 0 ? StRigid4{} : misplaced, center);
            clouds[k].trusted = true;
        }
        rows.push_back(run(clouds, 30, {}, {}));
        placed = clouds;
    }
    // Put back before the first ASSERT, which leaves the test on failure and would otherwise keep
    // 8 workers in force for later tests in the same process.
    setProcessorCountForTesting(0);
    ASSERT_EQ(rows[0].size(), 1u);
    const StLink& l = rows[0][0];
    EXPECT_TRUE(l.accepted);
    EXPECT_EQ(l.reason.rfind("raccord par recherche large (identité ", 0), 0u) << l.reason;
    EXPECT_NE(l.reason.find(" % → "), std::string::npos);
    // placed holds the clouds of the last run, the one with 8 workers. The other runs are covered
    // by the comparison of their rows.
    EXPECT_NEAR(norm(placed[1].samples[0].p - placed[0].samples[0].p), 0, 0.005);
    EXPECT_NEAR(norm(placed[1].samples[7000].p - placed[0].samples[7000].p), 0, 0.005);
    for (size_t r = 1; r < rows.size(); ++r) {
        ASSERT_EQ(rows[r].size(), rows[0].size());
        for (size_t i = 0; i < rows[0].size(); ++i) {
            // Exact equality on purpose: a tolerance would hide results that depend on how the
            // work was split or summed across workers.
            EXPECT_EQ(rows[r][i].correction, rows[0][i].correction);
            EXPECT_EQ(rows[r][i].overlap, rows[0][i].overlap);
            EXPECT_EQ(rows[r][i].residualCM, rows[0][i].residualCM);
            EXPECT_EQ(rows[r][i].reason, rows[0][i].reason);
        }
    }
}

// The conditioning figure against numpy on random information matrices.
TEST(PairwiseFit, ConditionAgainstNumpy) {
    uint64_t state = 99;
    auto rnd = [&] {
        // A linear congruential generator with a fixed seed, wrapping modulo 2^64, so each run
        // tests the same matrices. The top 53 bits fill a double in [0, 1), shifted to [−0.5,
        // 0.5).
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return double(state >> 11) / double(1ull << 53) - 0.5;
    };
    std::string text;
    std::vector<double> ours;
    for (int m = 0; m < 40; ++m) {
        // Sums of J·Jᵀ with some directions made weak.
        M4 H{};
        // Each third matrix has a weak yaw and each fourth a weak y; m = 0, 12, 24 and 36 have
        // both. Weights enter H squared, so 0.001 on y brings the eigenvalue ratio down to around
        // 1e-6. A weak yaw alone hardly changes the figure, since the yaw share is relative to the
        // yaw's own information.
        const double weak[4] = {m % 3 == 0 ? 0.01 : 1.0, 1.0, m % 4 == 0 ? 0.001 : 1.0, 1.0};
        for (int k = 0; k < 30; ++k) {
            double J[4];
            for (int u = 0; u < 4; ++u) J[u] = rnd() * weak[u];
            for (int u = 0; u < 4; ++u)
                for (int v = 0; v < 4; ++v) H[size_t(u * 4 + v)] += J[u] * J[v];
        }
        // numpy must read back the matrix that conditionOf was given, so the text has to keep the
        // digits of each double.
        for (double h : H) text += formatShortest(h) + " ";
        text += "\n";
        ours.push_back(conditionOf(H));
    }
    quarlis::testing::TempDir dir;
    quarlis::testing::writeFile(dir.file("h.txt"), text);
    // The reference is the smaller of two figures: the smallest over the largest eigenvalue of the
    // translation block, and the share of yaw information left once the translation has explained
    // what it can. The 1e-9 floors avoid dividing by zero. One line is printed per matrix, in
    // input order.
    const auto run = quarlis::testing::runPython(R"PY(
import sys
import numpy as np
for line in open(sys.argv[1]):
    H = np.array([float(x) for x in line.split()]).reshape(4, 4)
    M = H[1:, 1:]
    w = np.linalg.eigvalsh(M)
    ratio = w.min() / max(w.max(), 1e-9)
    s = H[0, 1:]
    x = np.linalg.solve(M, s)
    share = max(0.0, (H[0, 0] - s @ x) / max(H[0, 0], 1e-9))
    print(repr(min(ratio, share)))
)PY",
                                                  {dir.file("h.txt")}, "python3-numpy");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto lines = lignes(run.out, true);
    ASSERT_EQ(lines.size(), ours.size());
    // The absolute part of the tolerance dominates for weak matrices: at a figure of 1e-6, 1e-9 is
    // still a match within 0.1 %.
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_NEAR(ours[i], *parseDouble(lines[i]), 1e-9 + 1e-9 * ours[i]) << i;
}

}  // namespace
}  // namespace talvex

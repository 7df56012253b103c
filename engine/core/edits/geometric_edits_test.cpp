/*
 * Runs the index-range transform, the band slices and the relevelling through the handle-based
 * doduz_ functions and compares the resulting clouds with values worked out here. A test stores a
 * source cloud in CloudStore, loops over a table of named cases against that one handle, and reads
 * a result back with fetch before closing it. Since the whole table shares the source handle, a
 * case that altered the source would upset the cases after it. Calls expected to fail must return
 * -1 instead of a handle.
 */
#include "engine/core/edits/geometric_edits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/core/geometry/cloud_store.h"
#include "talvex.h"

namespace talvex {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Ten points on a line up the z axis (z = 0, 0.25, ..., 2.25), x = i, y = -i,
// with intensity, colour, normals, times and a frame.
PointCloud ladder() {
    PointCloud c;
    for (int i = 0; i < 10; ++i) {
        c.x.push_back(float(i));
        c.y.push_back(float(-i));
        // Multiples of 0.25 are exact in float, so heights can be compared with EXPECT_EQ and
        // turned back into indices.
        c.z.push_back(0.25f * float(i));
        c.intensity.push_back(uint8_t(10 * i));
        c.red.push_back(uint8_t(i));
        c.green.push_back(uint8_t(i + 1));
        c.blue.push_back(uint8_t(i + 2));
        c.normals.insert(c.normals.end(), {0, 0, 1});
        c.time.push_back(float(i));
    }
    // Nonzero values, so that a field that was copied can be told from one that was reset.
    c.timeBase = 100;
    c.geoOffsetX = 5e5, c.geoOffsetY = 4e6, c.geoOffsetZ = 12, c.epsg = 2154;
    return c;
}

// EXPECT_TRUE records a failure without ending the test, so an empty reference is still returned
// to the caller.
CloudRef fetch(int64_t h) {
    CloudRef c = CloudStore::get(h);
    EXPECT_TRUE(c) << "no cloud behind handle " << h;
    return c;
}

TEST(GeometricEdits, TransformRangeMovesTheChosenIndices) {
    const int64_t h = CloudStore::add(ladder());
    // Column-major: elements 12 to 14 hold the translation (10, 20, 30).
    const float shift[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1};
    // Swaps x and y, bottom row deliberately nonsense: it is not used.
    const float swapXY[16] = {0, 1, 0, 9, 1, 0, 0, 9, 0, 0, 1, 9, 0, 0, 0, 9};
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    struct Case {
        const char* name;
        double first, end;
        const float* m;
        // Half-open range of moved indices: movedTo itself stays in place.
        int64_t movedFrom, movedTo;  // -1: failure
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The fractions scale by the ten points: 0.25 gives 2.5 and 0.59 gives 5.9, truncated to 2 and
    // 5, so points 2, 3 and 4 move. Fractions outside 0 to 1 are expected to clamp, yet an end of
    // 1e300 must fail.
    const Case cases[] = {
        {"whole cloud", 0, 1, shift, 0, 10},
        {"empty range", 0.5, 0.5, shift, -1, -1},
        {"fractions beyond the cloud", -1, 2, shift, 0, 10},
        {"a middle part, truncated toward zero", 0.25, 0.59, shift, 2, 5},
        {"reversed", 0.8, 0.2, shift, -1, -1},
        {"not a number", nan, 1, shift, -1, -1},
        {"too large for 64 bits", 0, 1e300, shift, -1, -1},
        {"bottom row ignored", 0, 1, swapXY, 0, 10},
        {"identity", 0, 1, identity, 0, 10},
    };
    const PointCloud src = ladder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t out = doduz_transform_range(h, c.first, c.end, c.m);
        if (c.movedFrom < 0) {
            EXPECT_EQ(out, -1);
            continue;
        }
        // Handles are expected to grow, so a larger one shows that a new cloud was stored.
        ASSERT_GT(out, h);
        CloudRef r = fetch(out);
        ASSERT_EQ(r->count(), 10);
        for (int64_t i = 0; i < 10; ++i) {
            const bool moved = i >= c.movedFrom && i < c.movedTo;
            float ex = src.x[i], ey = src.y[i], ez = src.z[i];
            // Comparing pointers is enough to tell which matrix a case uses. Identity matches
            // neither test and leaves the expected point equal to the source.
            if (moved && c.m == shift) ex += 10, ey += 20, ez += 30;
            if (moved && c.m == swapXY) std::swap(ex, ey);
            EXPECT_EQ(r->x[i], ex) << i;
            EXPECT_EQ(r->y[i], ey) << i;
            EXPECT_EQ(r->z[i], ez) << i;
        }
        EXPECT_EQ(r->time, src.time);
        EXPECT_EQ(r->timeBase, 100);
        EXPECT_EQ(r->red, src.red);
        EXPECT_EQ(r->epsg, 2154);
        doduz_close_cloud(out);
    }
    EXPECT_EQ(doduz_transform_range(987654, 0, 1, identity), -1);
    EXPECT_EQ(doduz_transform_range(h, 0, 1, nullptr), -1);
    // The source is never changed.
    EXPECT_EQ(fetch(h)->x, src.x);
    doduz_close_cloud(h);
}

TEST(GeometricEdits, SlicesKeepPointsWithinTheBandInclusive) {
    PointCloud withNaN = ladder();
    withNaN.z[3] = kNaN;  // z was 0.75: inside every band below, dropped anyway
    const int64_t h = CloudStore::add(withNaN);
    struct Case {
        const char* name;
        std::function<int64_t()> slice;
        std::vector<float> keptZ;
    };
    // The last two arguments are a centre and a half-width: 1.0 and 0.5 keep z from 0.5 to 1.5.
    // The plane row keeps points where 2z is within 1 of 2, the same heights. In the direction row
    // 0.6x + 0.8y is -0.2i, so index 5 (z = 1.25) meets -1; indices 4 and 6 come to about -0.8 and
    // -1.2, right at the ends, and are expected out.
    const Case cases[] = {
        {"z band, both ends included", [&] { return doduz_slice(h, 2, 1.0f, 0.5f); }, {0.5f, 1.0f, 1.25f, 1.5f}},
        {"any other axis value slices z", [&] { return doduz_slice(h, 7, 1.0f, 0.5f); }, {0.5f, 1.0f, 1.25f, 1.5f}},
        {"x band", [&] { return doduz_slice(h, 0, 8.0f, 1.0f); }, {1.75f, 2.0f, 2.25f}},
        {"y band", [&] { return doduz_slice(h, 1, -1.0f, 1.0f); }, {0.0f, 0.25f, 0.5f}},
        {"plane coefficients not normalised", [&] { return doduz_slice_plane(h, 0, 0, 2, 2, 1); },
         {0.5f, 1.0f, 1.25f, 1.5f}},
        {"direction band", [&] { return doduz_slice_dir(h, 0.6f, 0.8f, -1.0f, 0.2f); }, {1.25f}},
        {"nothing kept: still a new cloud", [&] { return doduz_slice(h, 2, 50.0f, 0.1f); }, {}},
        {"NaN thickness keeps nothing", [&] { return doduz_slice(h, 2, 1.0f, kNaN); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t out = c.slice();
        ASSERT_GT(out, h);
        CloudRef r = fetch(out);
        EXPECT_EQ(r->z, c.keptZ);
        // Sizes are asserted first because the loop below indexes these arrays by keptZ's length.
        ASSERT_EQ(r->intensity.size(), c.keptZ.size());
        ASSERT_EQ(r->red.size(), c.keptZ.size());
        for (size_t k = 0; k < c.keptZ.size(); ++k) {
            // Recovers the source index from the height: 1.25 gives 5, so intensity must be 50 and
            // blue 7.
            const int i = int(std::lround(c.keptZ[k] / 0.25f));
            EXPECT_EQ(r->x[k], float(i));
            EXPECT_EQ(r->intensity[k], 10 * i);
            EXPECT_EQ(r->blue[k], i + 2);
        }
        // The source has normals, times and a time base of 100, so these lines show that a slice
        // drops them while keeping the offsets and EPSG code.
        EXPECT_TRUE(r->normals.empty());
        EXPECT_TRUE(r->time.empty());
        EXPECT_EQ(r->timeBase, 0);
        EXPECT_EQ(r->geoOffsetY, 4e6);
        EXPECT_EQ(r->epsg, 2154);
        doduz_close_cloud(out);
    }
    // Without colour or intensity, the slice has none either.
    const int64_t bare = CloudStore::add(PointCloud({1, 2}, {1, 2}, {1, 2}));
    const int64_t s = doduz_slice(bare, 2, 1, 0.5f);
    EXPECT_FALSE(fetch(s)->hasColor());
    EXPECT_FALSE(fetch(s)->hasIntensity());
    EXPECT_EQ(fetch(s)->count(), 1);
    EXPECT_EQ(doduz_slice(424242, 2, 0, 1), -1);
    EXPECT_EQ(doduz_slice_plane(424242, 0, 0, 1, 0, 1), -1);
    EXPECT_EQ(doduz_slice_dir(424242, 1, 0, 0, 1), -1);
    for (int64_t k : {h, bare, s}) doduz_close_cloud(k);
}

TEST(GeometricEdits, RelevelTurnsUpOntoZAboutTheCentroid) {
    // A cross about the centroid (1, 2, 3): one arm along (0, 1, 1), one along x.
    const float r = float(std::sqrt(2.0));
    // The coordinate sums are 5, 10 and 15 over five points, which puts the centroid at (1, 2, 3).
    PointCloud cross({1, 1, 1, 0, 2}, {2, 3, 1, 2, 2}, {3, 4, 2, 3, 3});
    cross.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
    const int64_t h = CloudStore::add(cross);
    struct Case {
        const char* name;
        float up[3];
        std::vector<float> x, y, z;  // empty: failure
    };
    // In the 45 degree row, point (1, 3, 4) is offset (0, 1, 1) from the centroid, of length r,
    // and must land r above it at (1, 2, 3 + r). For an up vector pointing straight down many half
    // turns would do; the expected values fix the one about x, which mirrors y and z.
    const Case cases[] = {
        {"already up", {0, 0, 1}, {1, 1, 1, 0, 2}, {2, 3, 1, 2, 2}, {3, 4, 2, 3, 3}},
        {"upside down: half a turn about x", {0, 0, -2}, {1, 1, 1, 0, 2}, {2, 1, 3, 2, 2}, {3, 2, 4, 3, 3}},
        {"45 degrees about x", {0, 1, 1}, {1, 1, 1, 0, 2}, {2, 2, 2, 2, 2}, {3, 3 + r, 3 - r, 3, 3}},
        {"zero vector", {0, 0, 0}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t out = doduz_relevel(h, c.up[0], c.up[1], c.up[2]);
        if (c.x.empty()) {
            EXPECT_EQ(out, -1);
            continue;
        }
        CloudRef got = fetch(out);
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_NEAR(got->x[i], c.x[i], 1e-5) << i;
            EXPECT_NEAR(got->y[i], c.y[i], 1e-5) << i;
            EXPECT_NEAR(got->z[i], c.z[i], 1e-5) << i;
        }
        // Normals turn with the points: the former up is +Z again.
        const double n = std::sqrt(double(c.up[0]) * c.up[0] + double(c.up[1]) * c.up[1] + double(c.up[2]) * c.up[2]);
        // The expected normal comes from rotationUpToZ itself, so this checks that normals get
        // that rotation. The line after next checks the rotation on its own: the unit up vector
        // must reach z = 1.
        const Vec3 expectedNormal = rotationUpToZ({c.up[0], c.up[1], c.up[2]}).apply({0, 0, 1});
        EXPECT_NEAR(got->normals[2], expectedNormal.z, 1e-6);
        EXPECT_NEAR(rotationUpToZ({c.up[0], c.up[1], c.up[2]}).apply(Vec3{c.up[0], c.up[1], c.up[2]} / n).z, 1.0, 1e-12);
        doduz_close_cloud(out);
    }
    // An empty cloud has no centroid to turn about, so relevelling fails, whereas a slice that
    // keeps nothing still yields a cloud.
    const int64_t empty = CloudStore::add(PointCloud());
    EXPECT_EQ(doduz_relevel(empty, 0, 0, 1), -1);
    EXPECT_EQ(doduz_relevel(555555, 0, 0, 1), -1);
    doduz_close_cloud(h);
    doduz_close_cloud(empty);
}

}  // namespace
}  // namespace talvex

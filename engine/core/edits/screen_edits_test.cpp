/*
 * Checks the lasso and brush edits through the handle-based doduz_ functions, first on small
 * tables where the edge cases can be read off, then on 120000 points against straightforward
 * loops. The small tests use a camera that maps x and y directly to pixels, so the expected points
 * can be worked out by hand. The large test has its own projection and polygon test and demands
 * exactly equal results, which ties the code under test to the same float arithmetic. Source
 * clouds are compared again after the lasso edits to show that they were not modified.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "engine/core/edits/screen_edits.h"
#include "engine/core/geometry/cloud_store.h"
#include "talvex.h"

namespace {

using talvex::CloudStore;
using talvex::PointCloud;

// W = H = 2 and clip w = 1: a point (x, y, z) lands on the pixel (x, y).
const float kScreen[16] = {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, -1, 1, 0, 1};
// Clip w = z, for the camera-plane rule.
const float kDepth[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};

// Fills positions only; tests that need colour, intensity or normals add them afterwards.
PointCloud cloudOf(const std::vector<std::array<float, 3>>& pts) {
    PointCloud c;
    for (const auto& p : pts) {
        c.x.push_back(p[0]);
        c.y.push_back(p[1]);
        c.z.push_back(p[2]);
    }
    return c;
}

// Requires a live handle, as the reference is used without a check.
std::vector<std::array<float, 3>> pointsOf(int64_t h) {
    talvex::CloudRef c = CloudStore::get(h);
    std::vector<std::array<float, 3>> out;
    for (size_t i = 0; i < c->x.size(); ++i) out.push_back({c->x[i], c->y[i], c->z[i]});
    return out;
}

// Four vertices; the edge from the last back to the first is implied.
const std::vector<float> kSquare = {0, 0, 10, 0, 10, 10, 0, 10};

TEST(ScreenEdits, LassoCropAndCount) {
    // With kDepth the clip w equals z, so a negative z is behind the camera.
    const float behind = -1;  // with kDepth
    struct Case {
        const char* name;
        const float* vp;
        std::vector<float> poly;
        std::vector<std::array<float, 3>> pts;
        std::vector<std::array<float, 3>> inside;  // kept by keepInside = 1
    };
    // In the bow tie, the ray from (5, 1) crosses edges at x = 9 and x = 10, an even count, so the
    // point is out; from (1, 5) it crosses at 5, 5 and 10, so the point is in. The camera plane
    // row shows that a depth of exactly 1e-5 still counts as behind, while the next float above it
    // is in front. A single vertex forms a flat edge with itself and contains nothing.
    const Case cases[] = {
        {"square", kScreen, kSquare, {{5, 5, 0}, {15, 5, 0}, {-0.5f, 5, 0}}, {{5, 5, 0}}},
        {"left and top edges in, right and bottom out", kScreen, kSquare,
         {{0, 5, 0}, {10, 5, 0}, {5, 0, 0}, {5, 10, 0}, {0, 0, 0}, {10, 10, 0}},
         {{0, 5, 0}, {5, 0, 0}, {0, 0, 0}}},
        {"even-odd over a self-crossing bow tie", kScreen, {0, 0, 10, 10, 10, 0, 0, 10},
         {{1, 5, 0}, {9, 5, 0}, {5, 1, 0}, {5, 9, 0}}, {{1, 5, 0}, {9, 5, 0}}},
        {"no vertices", kScreen, {}, {{5, 5, 0}}, {}},
        {"one vertex", kScreen, {5, 5}, {{5, 5, 0}}, {}},
        {"camera plane", kDepth, {-100, -100, 100, -100, 100, 100, -100, 100},
         {{0, 0, 1e-5f}, {0, 0, std::nextafter(1e-5f, 1.0f)}, {0, 0, behind}}, {{0, 0, std::nextafter(1e-5f, 1.0f)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t h = CloudStore::add(cloudOf(c.pts));
        const int32_t n = int32_t(c.poly.size() / 2);
        const float W = 2, H = 2;
        const int64_t in = doduz_crop_polygon(h, c.vp, c.poly.data(), n, W, H, 1);
        // The complementary crop: together with the first one it must account for every point of
        // the source.
        const int64_t out = doduz_crop_polygon(h, c.vp, c.poly.data(), n, W, H, 0);
        // Both crops must be stored as new clouds, even when one of them is empty. ASSERT stops
        // the test here, before pointsOf would use a bad handle.
        ASSERT_GT(in, h);
        ASSERT_GT(out, in);
        EXPECT_EQ(pointsOf(in), c.inside);
        EXPECT_EQ(doduz_count_polygon(h, c.vp, c.poly.data(), n, W, H), int64_t(c.inside.size()));
        // The lasso's outside is the rest, behind the camera included, in order.
        std::vector<std::array<float, 3>> rest;
        for (const auto& p : c.pts)
            if (std::find(c.inside.begin(), c.inside.end(), p) == c.inside.end()) rest.push_back(p);
        EXPECT_EQ(pointsOf(out), rest);
        EXPECT_EQ(pointsOf(h), c.pts);  // the source is untouched
        for (int64_t k : {h, in, out}) doduz_close_cloud(k);
    }
}

TEST(ScreenEdits, BrushErase) {
    struct Case {
        const char* name;
        std::vector<float> disks;
        int32_t axis;  // -1: no band
        float lo, hi;
        std::vector<std::array<float, 3>> pts;
        std::vector<std::array<float, 3>> kept;
    };
    // The smallest float above 7, so it lies just beyond the rim of a disk centred at 5 with
    // radius 2.
    const float outRim = std::nextafter(7.0f, 8.0f);
    // The point at x = 7 gives 2² <= 2² and is erased. The disk of radius 0 at (100, 100) still
    // erases the point exactly at its centre, where 0 <= 0. Band rows include both ends, and the y
    // band from 6 to 6 reaches just the point with y = 6. An axis of 7 is treated as z.
    const Case cases[] = {
        {"rim belongs to the disk", {5, 5, 2}, -1, 0, 0, {{7, 5, 0}, {outRim, 5, 0}, {5, 3, 0}, {5, 5, 0}},
         {{outRim, 5, 0}}},
        {"any of several disks", {0, 0, 1, 20, 20, 3, 100, 100, 0}, -1, 0, 0,
         {{0.5f, 0.5f, 0}, {22, 20, 0}, {50, 50, 0}, {100, 100, 0}}, {{50, 50, 0}}},
        {"no disks", {}, -1, 0, 0, {{5, 5, 0}}, {{5, 5, 0}}},
        {"height band", {5, 5, 3}, 2, 0, 1,
         {{5, 5, -0.1f}, {5, 5, 0}, {5, 5, 0.5f}, {5, 5, 1}, {5, 5, 1.1f}, {50, 5, 0.5f}},
         {{5, 5, -0.1f}, {5, 5, 1.1f}, {50, 5, 0.5f}}},
        {"x band", {5, 5, 3}, 0, 4, 5, {{4, 5, 9}, {6, 5, 9}, {3.5f, 5, 9}}, {{6, 5, 9}, {3.5f, 5, 9}}},
        {"y band", {5, 5, 3}, 1, 6, 6, {{5, 6, 9}, {5, 5, 9}}, {{5, 5, 9}}},
        {"any other axis is z", {5, 5, 3}, 7, 0, 1, {{5, 5, 0.5f}, {5, 5, 2}}, {{5, 5, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t h = CloudStore::add(cloudOf(c.pts));
        const int32_t n = int32_t(c.disks.size() / 3);
        // A negative axis in the table selects the call without a band, in which case lo and hi go
        // unused.
        const int64_t e = c.axis < 0 ? doduz_erase_disks(h, kScreen, c.disks.data(), n, 2, 2)
                                     : doduz_erase_disks_band(h, kScreen, c.disks.data(), n, 2, 2, c.axis, c.lo, c.hi);
        ASSERT_GT(e, h);
        EXPECT_EQ(pointsOf(e), c.kept);
        doduz_close_cloud(h);
        doduz_close_cloud(e);
    }
    // Points behind the camera stay under the brush.
    const int64_t h = CloudStore::add(cloudOf({{0, 0, 1e-5f}, {0, 0, 1}}));
    const float disk[3] = {1, 1, 5};
    const int64_t e = doduz_erase_disks(h, kDepth, disk, 1, 2, 2);
    EXPECT_EQ(pointsOf(e), (std::vector<std::array<float, 3>>{{0, 0, 1e-5f}}));
}

TEST(ScreenEdits, FieldsOfTheNewClouds) {
    // The first three points lie in kSquare and the fourth at (20, 20) lies outside it, so a crop
    // keeps the first three values of each array.
    PointCloud src = cloudOf({{1, 1, 0}, {5, 5, 0}, {6, 6, 1}, {20, 20, 0}});
    src.red = {1, 2, 3, 4};
    src.green = {5, 6, 7, 8};
    src.blue = {9, 10, 11, 12};
    src.normals = std::vector<float>(12, 0.5f);
    src.time = {0.1f, 0.2f, 0.3f, 0.4f};
    // Nonzero time base, offsets and code, so that a reset field and a copied one look different
    // below.
    src.timeBase = 1234.5;
    src.geoOffsetX = 100, src.geoOffsetY = 200, src.geoOffsetZ = 3;
    src.epsg = 2154;
    const int64_t h = CloudStore::add(src);

    // Crop: coloured without intensity stays so; normals and times go; time base 0.
    const int64_t crop = doduz_crop_polygon(h, kScreen, kSquare.data(), 4, 2, 2, 1);
    auto c = CloudStore::get(crop);
    EXPECT_EQ(c->x, (std::vector<float>{1, 5, 6}));
    EXPECT_EQ(c->red, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(c->green, (std::vector<uint8_t>{5, 6, 7}));
    EXPECT_EQ(c->blue, (std::vector<uint8_t>{9, 10, 11}));
    // The source has no intensity, and the crop must leave the array empty instead of filling it
    // with zeros.
    EXPECT_TRUE(c->intensity.empty());
    EXPECT_TRUE(c->normals.empty());
    EXPECT_TRUE(c->time.empty());
    EXPECT_EQ(c->timeBase, 0);
    EXPECT_EQ(c->geoOffsetX, 100);
    EXPECT_EQ(c->geoOffsetY, 200);
    EXPECT_EQ(c->geoOffsetZ, 3);
    EXPECT_EQ(c->epsg, 2154);

    // Erase with intensity and no colour.
    PointCloud gray = cloudOf({{1, 1, 0}, {9, 9, 0}});
    gray.intensity = {40, 50};
    const int64_t g = CloudStore::add(gray);
    // Covers the point at (1, 1) but not the one at (9, 9), so intensity 50 is what remains.
    const float disk[3] = {1, 1, 1};
    auto e = CloudStore::get(doduz_erase_disks(g, kScreen, disk, 1, 2, 2));
    EXPECT_EQ(e->intensity, (std::vector<uint8_t>{50}));
    EXPECT_TRUE(e->red.empty());

    // Transform: identity gives an equal cloud under a new handle.
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const int64_t same = doduz_transform_polygon(h, kScreen, kSquare.data(), 4, 2, 2, identity);
    ASSERT_NE(same, h);
    auto s = CloudStore::get(same);
    // Equality is exact, since multiplying by 1 and adding zeros does not alter these coordinates.
    // Unlike a crop, a transform also keeps normals, times and the time base.
    EXPECT_EQ(s->x, src.x);
    EXPECT_EQ(s->y, src.y);
    EXPECT_EQ(s->z, src.z);
    EXPECT_EQ(s->red, src.red);
    EXPECT_EQ(s->normals, src.normals);
    EXPECT_EQ(s->time, src.time);
    EXPECT_EQ(s->timeBase, src.timeBase);
    EXPECT_EQ(s->epsg, src.epsg);

    // A rotation about z with a shift moves only the selected points; normals
    // and every other field are copied as they are.
    const float turn[16] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1};
    auto t = CloudStore::get(doduz_transform_polygon(h, kScreen, kSquare.data(), 4, 2, 2, turn));
    EXPECT_EQ(t->x, (std::vector<float>{9, 5, 4, 20}));
    EXPECT_EQ(t->y, (std::vector<float>{21, 25, 26, 20}));
    EXPECT_EQ(t->z, (std::vector<float>{30, 30, 31, 0}));
    EXPECT_EQ(t->normals, src.normals);
    EXPECT_EQ(t->time, src.time);
    EXPECT_EQ(t->geoOffsetX, 100);
    // Nothing selected: still a new cloud.
    const int64_t none = doduz_transform_polygon(h, kScreen, nullptr, 0, 2, 2, turn);
    EXPECT_GT(none, h);
    EXPECT_EQ(CloudStore::get(none)->x, src.x);

    // Unknown handles and empty clouds.
    const int64_t empty = CloudStore::add(PointCloud());
    EXPECT_EQ(doduz_crop_polygon(987654, kScreen, kSquare.data(), 4, 2, 2, 1), -1);
    EXPECT_EQ(doduz_count_polygon(987654, kScreen, kSquare.data(), 4, 2, 2), -1);
    EXPECT_EQ(doduz_transform_polygon(987654, kScreen, kSquare.data(), 4, 2, 2, turn), -1);
    EXPECT_EQ(doduz_erase_disks(987654, kScreen, disk, 1, 2, 2), -1);
    EXPECT_EQ(doduz_erase_disks_band(987654, kScreen, disk, 1, 2, 2, 2, 0, 1), -1);
    // An empty cloud is valid input: the count is 0 and the edits give new empty clouds, whereas
    // the unknown handles above give -1.
    EXPECT_EQ(doduz_count_polygon(empty, kScreen, kSquare.data(), 4, 2, 2), 0);
    const int64_t fromEmpty = doduz_crop_polygon(empty, kScreen, kSquare.data(), 4, 2, 2, 0);
    ASSERT_GT(fromEmpty, empty);
    EXPECT_EQ(doduz_cloud_count(fromEmpty), 0);
    EXPECT_EQ(doduz_cloud_count(doduz_erase_disks(empty, kScreen, disk, 1, 2, 2)), 0);
}

// ---- Many points against plain loops written here ----

struct RefView {
    const float* vp;
    float W, H;
};

// Projects in float, adding one term at a time, because the order of additions decides the last
// bits and the results are compared exactly. For kScreen and (5, 5, 0), d is 1 and cx is 4, so sx
// = (4 + 1) * 0.5 * 2 = 5.
bool refProject(const RefView& v, float x, float y, float z, float& sx, float& sy) {
    const float* m = v.vp;
    float d = m[3] * x;
    d += m[7] * y;
    d += m[11] * z;
    d += m[15];
    // Leaves sx and sy unset, so callers must look at the return value before using them.
    if (d <= 1e-5f) return false;
    float cx = m[0] * x;
    cx += m[4] * y;
    cx += m[8] * z;
    cx += m[12];
    float cy = m[1] * x;
    cy += m[5] * y;
    cy += m[9] * z;
    cy += m[13];
    sx = (cx / d + 1) * 0.5f * v.W;
    // Pixel rows grow downwards while clip y grows upwards, hence the minus sign.
    sy = (1 - cy / d) * 0.5f * v.H;
    return true;
}

// The plain crossing rule over interleaved vertices, testing all the edges; PolygonIndex must
// reach the same answer from its shorter lists.
bool refInside(float x, float y, const std::vector<float>& poly) {
    const size_t n = poly.size() / 2;
    bool in = false;
    for (size_t i = 0, j = n - 1; i < n; j = i++) {
        const float xi = poly[2 * i], yi = poly[2 * i + 1], xj = poly[2 * j], yj = poly[2 * j + 1];
        if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
    }
    return in;
}

TEST(ScreenEdits, ManyPointsAgreeWithPlainLoops) {
    // A fixed seed repeats the same engine output on every run, so a failure can be reproduced.
    std::mt19937 rng(11);
    auto uni = [&](float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); };
    auto grid = [&](int a, int b) { return float(std::uniform_int_distribution<int>(a, b)(rng)); };

    // Points on a half-pixel grid with the screen camera (many exactly on
    // vertices, edges and rims), then scattered points under a perspective.
    PointCloud c;
    // Halves from -10 to 110 are exact in float, so many points fall precisely on integer vertices
    // and rims, where a small rounding difference would change the answer.
    for (int i = 0; i < 60000; ++i) {
        c.x.push_back(grid(-20, 220) * 0.5f);
        c.y.push_back(grid(-20, 220) * 0.5f);
        c.z.push_back(0);
    }
    // A perspective camera looking down -z from (50, 50, 80).
    const float f = 1.2f;
    // Clip w is 80 - z, so points with z of 80 or more are behind this camera. The offset -f * 50
    // brings x = 50 to the middle of the screen.
    const float persp[16] = {f, 0, 0, 0, 0, f, 0, 0, 0, 0, -1.002f, -1, -f * 50, -f * 50, 80.0f * 1.002f - 0.2f, 80};
    for (int i = 0; i < 60000; ++i) {
        c.x.push_back(uni(-60, 160));
        c.y.push_back(uni(-60, 160));
        c.z.push_back(uni(-40, 120));  // some behind the camera
    }
    const int64_t h = CloudStore::add(c);

    // A jagged self-crossing lasso on integer pixels, and brush disks.
    std::vector<float> lasso;
    // The edges run between random vertices of a 100 pixel square and cross each other often,
    // which exercises the even-odd rule and bands holding many edges.
    for (int k = 0; k < 300; ++k) lasso.insert(lasso.end(), {grid(0, 100), grid(0, 100)});
    std::vector<float> disks;
    // Radii go from 0 to 6, so single-pixel disks are among them.
    for (int k = 0; k < 150; ++k) disks.insert(disks.end(), {grid(0, 100), grid(0, 100), grid(0, 6)});
    // Its box contains those of all the other disks and thus spans the whole grid, which sends it
    // to the list tested for each position.
    disks.insert(disks.end(), {50, 50, 400});  // larger than the whole lasso area

    struct Camera {
        const char* name;
        const float* vp;
        float W, H;
    };
    for (const Camera cam : {Camera{"screen", kScreen, 2, 2}, Camera{"perspective", persp, 100, 100}}) {
        SCOPED_TRACE(cam.name);
        const RefView v{cam.vp, cam.W, cam.H};
        std::vector<float> inX, keptX;
        // The disks without the last one, because the huge disk would hide any mistake in finding
        // the small ones.
        std::vector<float> noBig(disks.begin(), disks.end() - 3);
        std::vector<float> erasedKeptX;
        for (size_t i = 0; i < c.x.size(); ++i) {
            float sx, sy;
            const bool front = refProject(v, c.x[i], c.y[i], c.z[i], sx, sy);
            // refInside must come after the front test, since sx and sy have no value for points
            // behind the camera.
            if (front && refInside(sx, sy, lasso)) inX.push_back(c.x[i]);
            bool hit = false;
            // For a point behind the camera the loop does not run, so hit stays false and the
            // point is kept.
            for (size_t k = 0; front && k < noBig.size(); k += 3) {
                const float dx = sx - noBig[k], dy = sy - noBig[k + 1];
                hit = hit || dx * dx + dy * dy <= noBig[k + 2] * noBig[k + 2];
            }
            if (!hit) erasedKeptX.push_back(c.x[i]);
        }
        // Guards against an empty comparison: the lasso must really select a good number of points
        // under both cameras.
        ASSERT_GT(inX.size(), 1000u);
        const int32_t nv = int32_t(lasso.size() / 2);
        EXPECT_EQ(doduz_count_polygon(h, cam.vp, lasso.data(), nv, cam.W, cam.H), int64_t(inX.size()));
        const int64_t crop = doduz_crop_polygon(h, cam.vp, lasso.data(), nv, cam.W, cam.H, 1);
        // Comparing x in sequence checks both which points were kept and that their order survived
        // the parallel copy.
        EXPECT_EQ(CloudStore::get(crop)->x, inX);
        const int64_t erased = doduz_erase_disks(h, cam.vp, noBig.data(), int32_t(noBig.size() / 3), cam.W, cam.H);
        EXPECT_EQ(CloudStore::get(erased)->x, erasedKeptX);
        ASSERT_LT(erasedKeptX.size(), c.x.size());
        // The large disk alone covers the lasso area.
        const int64_t all = doduz_erase_disks(h, cam.vp, disks.data(), int32_t(disks.size() / 3), cam.W, cam.H);
        // Adding the large disk must erase points that the small ones missed.
        EXPECT_LT(doduz_cloud_count(all), int64_t(erasedKeptX.size()));
        for (int64_t k : {crop, erased, all}) doduz_close_cloud(k);
    }
}

}  // namespace

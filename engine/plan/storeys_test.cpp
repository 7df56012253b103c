#include "engine/plan/storeys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "engine/core/common/numfmt.h"
#include "engine/plan/plan_level.h"

namespace talvex::Plan2D {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

void put(PointCloud& c, float x, float y, float z, int times = 1) {
    for (int i = 0; i < times; ++i) c.x.push_back(x), c.y.push_back(y), c.z.push_back(z);
}

// Heights only, every point at the origin (no slab grid to search).
PointCloud heights(std::initializer_list<std::pair<float, int>> runs) {
    PointCloud c;
    for (const auto& [z, n] : runs) put(c, 0, 0, z, n);
    return c;
}

// ------------------------------------------------------------ main storey

TEST(Levels, MainStoreyCases) {
    struct Case {
        const char* name;
        PointCloud cloud;
        float zMin, zMax;
        Level want;
    };
    const Case cases[] = {
        {"a single bin", heights({{0.01f, 3}}), 0, 0.04f, {0.025f, 2.425f}},
        // Truncated towards zero, 4 cm under zMin is still bin 0.
        {"just under zMin", heights({{-0.04f, 10}, {0.51f, 6}}), 0, 3, {0.025f, 2.025f}},
        {"further under zMin", heights({{-0.06f, 10}, {0.51f, 6}}), 0, 3, {0.525f, 2.525f}},
        {"the densest 1.5 m away", heights({{0.01f, 10}, {0.81f, 5}, {1.61f, 3}}), 0, 1.8f, {0.025f, 1.625f}},
        {"nothing 1.5 m away", heights({{0.01f, 10}, {0.81f, 5}}), 0, 1.2f, {0.025f, 2.425f}},
        {"a ceiling denser than the floor", heights({{0.01f, 5}, {2.51f, 10}}), 0, 3, {0.025f, 2.525f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Level l = detectLevels(c.cloud.z, c.zMin, c.zMax);
        EXPECT_NEAR(l.floor, c.want.floor, 1e-4);
        EXPECT_NEAR(l.ceil, c.want.ceil, 1e-4);
        const auto all = detectAllLevels(c.cloud, c.zMin, c.zMax);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0], l);
    }
}

TEST(Levels, HistogramCountsAndCap) {
    const HeightHistogram h = heightHistogram({-0.04f, 0.01f, kNaN, 5.0f, std::numeric_limits<float>::infinity()}, 0, 1);
    ASSERT_EQ(h.counts.size(), 21u);
    EXPECT_EQ(h.counts[0], 2);
    EXPECT_EQ(h.heights, 3);  // the finite ones, counted or not
    // 1e30 m of range keeps 2,000,000 bins from zMin; the far heights are not
    // counted.
    const HeightHistogram far = heightHistogram({0.01f, 1e30f, -1e30f}, -1e30f, 1e30f);
    EXPECT_EQ(far.counts.size(), size_t(kMaxHeightBins));
    int64_t total = 0;
    for (int64_t v : far.counts) total += v;
    EXPECT_EQ(total, 1);
    EXPECT_EQ(heightHistogram({1}, 2, 1).counts.size(), 1u);
    EXPECT_EQ(heightHistogram({1}, 0, kNaN).counts.size(), 1u);
}

// ------------------------------------------------------------ storey below

// 15 x 15 slab cells of 0.3 m over a 4.5 m square, a floor at 0.01 and a
// ceiling at 2.46 in each; cell k of `depths` also holds 8 points at the
// depth of that bin under the floor (f0 = 0.025 with zMin = -4.5).
PointCloud slabBuilding(const std::vector<int>& depths) {
    PointCloud c;
    put(c, 0, 0, 0.01f), put(c, 4.5f, 4.5f, 0.01f);
    for (int k = 0; k < 225; ++k) {
        const float x = (float(k % 15) + 0.5f) * 0.3f, y = (float(k / 15) + 0.5f) * 0.3f;
        put(c, x, y, 0.01f, 40);
        put(c, x, y, 2.46f, 30);
        if (size_t(k) < depths.size()) put(c, x, y, (0.025f - 0.5f) - (float(depths[size_t(k)]) + 0.5f) * 0.06f, 8);
    }
    return c;
}

// `peak` cells at depth bin 42, `rest` cells over the other bins, at most
// three a bin.
std::vector<int> depthCells(int peak, int rest) {
    std::vector<int> d(size_t(peak), 42);
    for (int i = 0, bin = 0; i < rest; ++i, bin = (bin + 1) % 67) {
        if (bin == 42) bin = 43;
        d.push_back(bin);
    }
    return d;
}

TEST(Levels, StoreyBelowCases) {
    struct Case {
        const char* name;
        std::vector<int> depths;
        float zMin;
        bool below;
    };
    const Case cases[] = {
        {"50 counted cells", std::vector<int>(50, 42), -4.5f, true},
        {"49 counted cells", std::vector<int>(49, 42), -4.5f, false},
        {"74 cells, a peak of 5", depthCells(5, 69), -4.5f, true},
        {"74 cells, a peak of 4", depthCells(4, 70), -4.5f, false},
        {"150 cells, a peak of 10", depthCells(10, 140), -4.5f, true},
        {"150 cells, a peak of 9", depthCells(9, 141), -4.5f, false},
        {"a lower floor 0.8 m down", std::vector<int>(60, 5), -4.5f, false},
        // f0 - 1.8 sits just under zMin: no search.
        {"heights 1.8 m under the floor", std::vector<int>(60, 42), -1.775f, false},
        {"heights a little more", std::vector<int>(60, 42), -1.825f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto levels = detectAllLevels(slabBuilding(c.depths), c.zMin, 3);
        ASSERT_EQ(levels.size(), c.below ? 2u : 1u);
        if (!c.below) continue;
        const float f0 = levels[1].floor;
        EXPECT_EQ(levels[0].ceil, f0);
        EXPECT_NEAR(levels[0].floor, (f0 - 0.5f) - 42.5f * 0.06f, 1e-4);
    }
    // A grid under 3 cells on an axis, or past its cap, searches nothing.
    PointCloud narrow = slabBuilding(std::vector<int>(60, 42));
    for (float& x : narrow.x) x *= 0.1f;
    EXPECT_EQ(detectAllLevels(narrow, -4.5f, 3).size(), 1u);
    PointCloud wide = slabBuilding(std::vector<int>(60, 42));
    put(wide, 1e30f, 1e30f, 0.01f);
    EXPECT_EQ(detectAllLevels(wide, -4.5f, 3).size(), 1u);
}

// ------------------------------------------------------------ storey above

TEST(Levels, StoreyAboveAndTheSixPercentRule) {
    const PointCloud six = heights({{0.01f, 9400}, {2.46f, 300}, {5.01f, 300}});
    auto levels = detectAllLevels(six, 0, 5.1f);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_NEAR(levels[0].floor, 0.025f, 1e-4);
    EXPECT_NEAR(levels[0].ceil, 2.475f, 1e-4);
    EXPECT_EQ(levels[1].floor, levels[0].ceil);
    EXPECT_NEAR(levels[1].ceil, 5.025f, 1e-4);

    EXPECT_EQ(detectAllLevels(heights({{0.01f, 9401}, {2.46f, 300}, {5.01f, 299}}), 0, 5.1f).size(), 1u);
    // An upper ceiling no denser than a thousandth of the heights is none.
    EXPECT_EQ(detectAllLevels(heights({{0.01f, 9000}, {2.46f, 990}, {5.01f, 10}}), 0, 5.1f).size(), 1u);

    // A main ceiling taken inside a pitched roof: the roof over it spreads its
    // heights evenly, and no storey stands on it.
    PointCloud roof = heights({{0.01f, 20000}});
    for (int k = 0; k <= 80; ++k) put(roof, 0, 0, 1.01f + 0.05f * float(k), k == 30 ? 400 : 200);
    auto underRoof = detectAllLevels(roof, 0, 5.1f);
    ASSERT_EQ(underRoof.size(), 1u);
    EXPECT_NEAR(underRoof[0].ceil, 2.525f, 1e-4);
    // A slab standing out of the same spread carries one.
    put(roof, 0, 0, 2.51f, 1000);
    EXPECT_EQ(detectAllLevels(roof, 0, 5.1f).size(), 2u);

    // Points that are not numbers change nothing.
    PointCloud withNaN = six;
    put(withNaN, kNaN, 0, 1), put(withNaN, 0, 0, kNaN), put(withNaN, 0, std::numeric_limits<float>::infinity(), 0.01f);
    EXPECT_EQ(detectAllLevels(withNaN, 0, 5.1f), levels);
}

// ------------------------------------------------------------ buildings

// Storeys of a 6 x 4 m room, walls, floor and ceiling sampled every 5 cm,
// each 2.5 m high over a 0.2 m slab.
PointCloud building(int storeys, float base = 0) {
    PointCloud out;
    for (int s = 0; s < storeys; ++s) {
        const double z0 = base + 2.7 * s;
        for (double z = 0.05; z < 2.5; z += 0.1) {
            for (double t = 0; t <= 6; t += 0.05) put(out, float(t), 0, float(z0 + z)), put(out, float(t), 4, float(z0 + z));
            for (double t = 0.05; t < 4; t += 0.05) put(out, 0, float(t), float(z0 + z)), put(out, 6, float(t), float(z0 + z));
        }
        for (double x = 0.05; x < 6; x += 0.1)
            for (double y = 0.05; y < 4; y += 0.1) put(out, float(x), float(y), float(z0)), put(out, float(x), float(y), float(z0 + 2.5));
    }
    return out;
}

PointCloud below(const PointCloud& c, float zTop) {
    PointCloud out;
    for (size_t i = 0; i < c.z.size(); ++i)
        if (c.z[i] <= zTop) put(out, c.x[i], c.y[i], c.z[i]);
    return out;
}

TEST(BuildAll, StoreysReferencesAndLimits) {
    const PointCloud two = building(2);
    const auto plans = buildAll(two);
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_LT(plans[0].floorZ, plans[1].floorZ);
    EXPECT_EQ(plans[0].ceilZ, plans[1].floorZ);
    for (const Result& r : plans) EXPECT_EQ(r.rooms.size(), 1u);
    const std::string text = levelsJson(plans);
    EXPECT_EQ(text, "{\"levels\":[" + json(plans[0]) + "," + json(plans[1]) + "]}");

    // Non-finite points change nothing.
    PointCloud odd = two;
    put(odd, kNaN, 1, 1), put(odd, 1, 1, kNaN), put(odd, 1, std::numeric_limits<float>::infinity(), 1);
    EXPECT_EQ(levelsJson(buildAll(odd)), text);
    // Points 1e30 m away stretch the boxes past every cap: the storey below
    // is not searched, the plans still come, without a huge grid.
    PointCloud huge = two;
    put(huge, 1e30f, 1e30f, 1), put(huge, -1e30f, 2, 1);
    const auto hugePlans = buildAll(huge);
    ASSERT_FALSE(hugePlans.empty());
    EXPECT_EQ(hugePlans.back().floorZ, plans.back().floorZ);
    EXPECT_EQ(hugePlans.back().ceilZ, plans.back().ceilZ);
    EXPECT_EQ(hugePlans.back().walls, plans.back().walls);
    // 1e30 m up and down: the height bins hold none of the building, and the
    // answer is a valid one, here no plan.
    PointCloud tall = two;
    put(tall, 1, 1, 1e30f), put(tall, 1, 1, -1e30f);
    EXPECT_TRUE(buildAll(tall).empty());

    // A reference whose storeys all miss the cloud's heights: the cloud's own.
    const PointCloud far = building(2, 100);
    EXPECT_EQ(levelsJson(buildAll(two, &far)), text);
    // An empty reference: nothing, however good the cloud.
    const PointCloud none;
    EXPECT_TRUE(buildAll(two, &none).empty());

    // The ground storey cut out keeps the building's storey heights.
    const PointCloud ground = below(two, 2.6f);
    const auto cut = buildAll(ground, &two);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].floorZ, plans[0].floorZ);
    EXPECT_EQ(cut[0].ceilZ, plans[0].ceilZ);
    // Alone, one storey is built on the whole cloud.
    const auto alone = buildAll(ground);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(json(alone[0]), json(*build(ground, alone[0].floorZ, alone[0].ceilZ, true)));

    // 1000 points: nothing.
    PointCloud few = ground;
    few.x.resize(1000), few.y.resize(1000), few.z.resize(1000);
    EXPECT_TRUE(buildAll(few).empty());

    // A cut 0.39 m high is one flat slice with a ceiling 2.5 m over its
    // lowest point.
    PointCloud thin;
    for (size_t i = 0; i < ground.z.size(); ++i)
        if (ground.z[i] > 1.0f && ground.z[i] < 1.39f) put(thin, ground.x[i], ground.y[i], ground.z[i]);
    const auto flat = buildAll(thin);
    ASSERT_EQ(flat.size(), 1u);
    EXPECT_NEAR(flat[0].ceilZ - flat[0].floorZ, 2.5f, 1e-5);
    EXPECT_EQ(flat[0].hspMean, flat[0].ceilZ - flat[0].floorZ);
}

// ------------------------------------------------------------ panels

struct Panel {
    int kind;
    float q[12];
};

std::vector<Panel> panelsOf(const std::vector<std::string>& texts) {
    std::vector<Panel> out;
    for (const std::string& t : texts) {
        Panel p{};
        EXPECT_EQ(std::sscanf(t.c_str(), "[%d,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f]", &p.kind, &p.q[0], &p.q[1], &p.q[2],
                              &p.q[3], &p.q[4], &p.q[5], &p.q[6], &p.q[7], &p.q[8], &p.q[9], &p.q[10], &p.q[11]),
                  13)
            << t;
        out.push_back(p);
    }
    return out;
}

// A slice with points only between the floor and ceiling bands and under
// zF + 0.5 (no tiles, no heights), over x, y in [-1, 6] x [-1, 1].
PointCloud quietSlice() {
    PointCloud c;
    put(c, -1, -1, 0.3f), put(c, 6, 1, 0.3f);
    return c;
}

Result planOf(std::vector<Line> walls) {
    Result r;
    r.walls = std::move(walls);
    return r;
}

TEST(Panels, WallStripsCases) {
    const Level storey{0, 2.5f};
    {
        SCOPED_TRACE("a 1.0 m wall: four strips to zC - 0.02, byte for byte");
        std::vector<std::string> out;
        planPanels(out, quietSlice(), planOf({{{0, 0}, {1, 0}}}), storey);
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(out[0], "[1,0.000,0.000,0.000,0.250,0.000,0.000,0.250,0.000,2.480,0.000,0.000,2.480]");
        EXPECT_EQ(out[3], "[1,0.750,0.000,0.000,1.000,0.000,0.000,1.000,0.000,2.480,0.750,0.000,2.480]");
    }
    struct Count {
        const char* name;
        Result plan;
        size_t panels;
    };
    Result turned = planOf({{{0, 0}, {0, 1}}});
    turned.angle = 0.5f;
    const Count counts[] = {
        {"a run of 0.29 m", planOf({{{0, 0}, {0.29f, 0}}}), 0},
        {"walls 2.9 m apart on one line: one run of 4.9 m", planOf({{{0, 0}, {1, 0}}, {{3.9f, 0}, {4.9f, 0}}}), 20},
        {"3.1 m apart: two runs", planOf({{{0, 0}, {1, 0}}, {{4.1f, 0}, {5.1f, 0}}}), 8},
        {"a wall 0.1 m aside joins", planOf({{{0, 0}, {1, 0}}, {{0, 0.1f}, {1, 0.1f}}}), 4},
        {"crossing walls stay apart", planOf({{{0, 0}, {1, 0}}, {{0, 0}, {0, 1}}}), 8},
        {"a zero-length wall", planOf({{{1, 1}, {1, 1}}}), 0},
        {"turned plan", turned, 4},
    };
    for (const Count& c : counts) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> out;
        planPanels(out, quietSlice(), c.plan, storey);
        EXPECT_EQ(out.size(), c.panels);
    }
    {
        SCOPED_TRACE("the turned wall's foot runs along the cloud's turn of the plan line");
        std::vector<std::string> out;
        planPanels(out, quietSlice(), turned, storey);
        const auto p = panelsOf(out);
        ASSERT_EQ(p.size(), 4u);
        // Plan (0, 1) is the cloud point (-sin 0.5, cos 0.5).
        EXPECT_NEAR(p[3].q[3], -std::sin(0.5f), 2e-3);
        EXPECT_NEAR(p[3].q[4], std::cos(0.5f), 2e-3);
    }
}

TEST(Panels, OpeningsCutTheStrips) {
    struct Case {
        const char* name;
        Level storey;
        Result plan;
        // Intervals of a strip inside the span, as (bottom, top).
        std::vector<std::pair<float, float>> inside;
    };
    Result door = planOf({{{0, 0}, {3, 0}}});
    door.doors = {{{1, 0}, {2, 0}}};
    Result window = planOf({{{0, 0}, {3, 0}}});
    window.openings = {{{1, 0}, {2, 0}, true, 1.0f, 1.2f, 0.9f}};
    Result offWall = window;
    offWall.openings[0].a.y = offWall.openings[0].b.y = 0.35f;
    const Case cases[] = {
        {"a door gap leaves the lintel", {0, 2.5f}, door, {{2.1f, 2.48f}}},
        {"a door gap reaching the top leaves nothing", {0, 2.14f}, door, {}},
        {"a window leaves the breast and the lintel", {0, 2.5f}, window, {{0, 0.9f}, {2.1f, 2.48f}}},
        {"an opening 0.35 m off the wall cuts nothing", {0, 2.5f}, offWall, {{0, 2.48f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> out;
        planPanels(out, quietSlice(), c.plan, c.storey);
        std::vector<std::pair<float, float>> strip;  // the strip from 1.25 to 1.5
        for (const Panel& p : panelsOf(out))
            if (std::abs(p.q[0] - 1.25f) < 1e-3) strip.push_back({p.q[2], p.q[8]});
        ASSERT_EQ(strip.size(), c.inside.size());
        for (size_t i = 0; i < strip.size(); ++i) {
            EXPECT_NEAR(strip[i].first, c.inside[i].first, 1e-3);
            EXPECT_NEAR(strip[i].second, c.inside[i].second, 1e-3);
        }
    }
}

TEST(Panels, HeightsFromTheGridArcsAndTiles) {
    const Level storey{0, 2.5f};
    // Points at 1.5 m round the wall: its strips stop at 1.48; a far point
    // taking the height grid past its cap lets them reach zC - 0.02 again.
    PointCloud sloped = quietSlice();
    for (float x = -0.15f; x < 1.3f; x += 0.1f)
        for (float y = -0.45f; y < 0.5f; y += 0.3f) put(sloped, x, y, 1.5f);
    std::vector<std::string> out;
    planPanels(out, sloped, planOf({{{0, 0}, {1, 0}}}), storey);
    for (const Panel& p : panelsOf(out)) EXPECT_NEAR(p.q[8], 1.48f, 1e-3);
    put(sloped, 600, 600, 0.3f);
    out.clear();
    planPanels(out, sloped, planOf({{{0, 0}, {1, 0}}}), storey);
    ASSERT_EQ(out.size(), 4u);
    for (const Panel& p : panelsOf(out)) EXPECT_NEAR(p.q[8], 2.48f, 1e-3);
    // Heights count only 0.5 m over the floor, so only a storey under 0.12 m
    // makes strips too low to keep.
    out.clear();
    planPanels(out, quietSlice(), planOf({{{0, 0}, {1, 0}}}), {0, 0.11f});
    EXPECT_TRUE(out.empty());
    out.clear();
    planPanels(out, quietSlice(), planOf({{{0, 0}, {1, 0}}}), {0, 0.13f});
    EXPECT_EQ(out.size(), 4u);

    struct ArcCase {
        float r, w;
        size_t facets;
    };
    for (const ArcCase& c : {ArcCase{1, 0.975f, 4}, ArcCase{1, 1.8f, 7}, ArcCase{0.5f, 0.1f, 4}}) {
        SCOPED_TRACE(c.facets);
        Result plan;
        plan.arcs = {{{2, 0}, c.r, 0, c.w}};
        out.clear();
        planPanels(out, quietSlice(), plan, storey);
        ASSERT_EQ(out.size(), c.facets);
        const auto p = panelsOf(out);
        EXPECT_NEAR(p[0].q[0], 2 + c.r, 1e-3);
        EXPECT_NEAR(p.back().q[3], 2 + c.r * std::cos(c.w), 1e-3);
        EXPECT_NEAR(p[0].q[8], 2.48f, 1e-3);
    }

    struct TileCase {
        const char* name;
        std::vector<std::pair<float, int>> cells;  // x of a cell's points, how many
        std::vector<std::string> want;
    };
    const TileCase tiles[] = {
        {"2 points end a run, 3 continue it",
         {{0, 3}, {0.2f, 3}, {0.35f, 2}, {0.5f, 3}},
         {"[0,0.000,0.000,0.000,0.300,0.000,0.000,0.300,0.150,0.000,0.000,0.150,0.000]",
          "[0,0.450,0.000,0.000,0.600,0.000,0.000,0.600,0.150,0.000,0.450,0.150,0.000]"}},
        {"one shared x", {{0.5f, 10}}, {}},
        // A 16-bit counter wrapping round would leave 1.
        {"65,538 points in a cell", {{0, 65538}, {0.2f, 1}}, {"[0,0.000,0.000,0.000,0.150,0.000,0.000,0.150,0.150,0.000,0.000,0.150,0.000]"}},
    };
    for (const TileCase& c : tiles) {
        SCOPED_TRACE(c.name);
        PointCloud slice = quietSlice();
        for (const auto& [x, n] : c.cells) put(slice, x, 0, 0, n);
        out.clear();
        planPanels(out, slice, Result{}, storey);
        EXPECT_EQ(out, c.want);
        // The same points under the ceiling give ceiling tiles there.
        for (float& z : slice.z)
            if (z == 0) z = 2.5f;
        out.clear();
        planPanels(out, slice, Result{}, storey);
        ASSERT_EQ(out.size(), c.want.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(panelsOf({out[i]})[0].kind, 2);
            EXPECT_NEAR(panelsOf({out[i]})[0].q[2], 2.5f, 1e-6);
        }
    }
}

TEST(Panels, WholeCloudCases) {
    const PointCloud two = building(2);
    const std::string text = surfacePanelsJson(two);
    ASSERT_EQ(text.rfind("{\"panels\":[[", 0), 0u);
    ASSERT_EQ(text.substr(text.size() - 3), "]]}");
    EXPECT_EQ(text.find(' '), std::string::npos);
    const std::string none = "{\"panels\":[]}";
    // An empty reference gives nothing, however good the cloud.
    const PointCloud empty;
    EXPECT_EQ(surfacePanelsJson(two, &empty), none);
    // A reference that misses the cloud's heights: the cloud's own storeys.
    const PointCloud far = building(2, 100);
    EXPECT_EQ(surfacePanelsJson(two, &far), text);
    // Points that are not numbers change nothing.
    PointCloud odd = two;
    put(odd, kNaN, 1, 1), put(odd, 1, 1, kNaN);
    EXPECT_EQ(surfacePanelsJson(odd), text);
    // 1000 points: nothing.
    PointCloud few = two;
    few.x.resize(1000), few.y.resize(1000), few.z.resize(1000);
    EXPECT_EQ(surfacePanelsJson(few), none);
    // A storey whose slice holds 1000 points gives nothing; the others do.
    const auto levels = planLevels(two, nullptr);
    ASSERT_EQ(levels.size(), 2u);
    PointCloud thin = below(two, levels[0].ceil + 0.1f);
    const PointCloud upper = levelSlice(two, levels[1]);
    int kept = 0;
    for (size_t i = 0; i < upper.z.size() && kept < 1000; ++i)
        if (upper.z[i] > levels[0].ceil + 0.1f) put(thin, upper.x[i], upper.y[i], upper.z[i]), ++kept;
    const std::string lower = surfacePanelsJson(thin, &two);
    EXPECT_NE(lower, none);
    EXPECT_EQ(lower.find(formatFixed(levels[1].ceil, 3) + "]"), std::string::npos);
}

}  // namespace
}  // namespace talvex::Plan2D

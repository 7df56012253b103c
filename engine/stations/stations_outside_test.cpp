// The openings filter on hand-made stations: a ring of wall samples closes a
// station's free rays, samples beyond it stand for what windows let through.
#include "engine/stations/stations_outside.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace talvex {
namespace {

constexpr double kPi = std::numbers::pi;

StSample at(const Vec3& p) { return {p, 50, std::nullopt}; }

// A station at `center` with one wall sample per 0.5° sector at `radius`.
StCloud ringed(const Vec3& center, double radius) {
    StCloud c;
    c.center = center;
    c.trusted = true;
    for (int s = 0; s < 720; ++s) {
        const double a = (s + 0.5) / 720 * 2 * kPi - kPi;
        c.samples.push_back(at(center + Vec3{radius * std::cos(a), radius * std::sin(a), 0}));
    }
    return c;
}

void add(StCloud& c, const Vec3& p, int n) {
    for (int i = 0; i < n; ++i) c.samples.push_back(at(p));
}

TEST(StOutside, CellKeys) {
    struct Case {
        double x, y;
        int64_t cx, cy;
    } cases[] = {{0, 0, 0, 0}, {-0.1, 0, -1, 0}, {0.24, -0.25, 0, -1}, {0.25, -0.26, 1, -2}, {-250, 3.9, -1000, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
        EXPECT_EQ(StOutside::cellKey(c.x, c.y), c.cx * 4000000 + c.cy + 4000001000000);
    }
    // Neighbours by key arithmetic.
    EXPECT_EQ(StOutside::cellKey(0.3, 0), StOutside::cellKey(0.05, 0) + 4000000);
    EXPECT_EQ(StOutside::cellKey(0, -0.1), StOutside::cellKey(0, 0) - 1);
}

TEST(StOutside, Indoor) {
    auto station = [](std::vector<double> distances) {
        StCloud c;
        c.center = {1, 2, 3};
        for (double d : distances) c.samples.push_back(at(c.center + Vec3{0, 0, d}));
        return c;
    };
    auto repeat = [](double d, int n) { return std::vector<double>(size_t(n), d); };
    auto concat = [](std::vector<double> a, const std::vector<double>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    EXPECT_FALSE(StOutside::indoor({}));
    EXPECT_FALSE(StOutside::indoor({station(repeat(1, 100))})) << "100 distances";
    EXPECT_TRUE(StOutside::indoor({station(repeat(1, 101))}));
    EXPECT_FALSE(StOutside::indoor({station(repeat(1, 50)), station(repeat(1, 50))}));
    EXPECT_TRUE(StOutside::indoor({station(repeat(1, 50)), station(repeat(1, 51))}));
    // 200 distances: the 85th percentile is the one at index 170.
    EXPECT_FALSE(StOutside::indoor({station(concat(repeat(9, 30), repeat(1, 170)))})) << "exactly 9 m";
    EXPECT_TRUE(StOutside::indoor({station(concat(repeat(9, 29), repeat(1, 171)))}));
    EXPECT_TRUE(StOutside::indoor({station(concat(repeat(8.999, 30), repeat(1, 170)))}));
    // 4001 samples: every second one is read (k = 2), so the far odd ones are never seen.
    std::vector<double> alternate;
    for (int i = 0; i < 4001; ++i) alternate.push_back(i % 2 ? 20 : 1);
    EXPECT_TRUE(StOutside::indoor({station(alternate)}));
    std::vector<double> shifted;
    for (int i = 0; i < 4001; ++i) shifted.push_back(i % 2 ? 1 : 20);
    EXPECT_FALSE(StOutside::indoor({station(shifted)}));
}

TEST(StOutside, InteriorCells) {
    StCloud bare;
    // near 0: the centre's cell, grown once: 9 cells.
    EXPECT_EQ(StOutside::interiorCells({bare}, 0).size(), 9u);
    // near 0.175: the four cells about the origin, grown once: 16 cells.
    EXPECT_EQ(StOutside::interiorCells({bare}, 0.175).size(), 16u);

    // A band of samples ±10° about +x, 1 m away: at 1.99 m above the centre
    // they close those sectors, at 2 m or within 0.3 m horizontally they don't.
    auto band = [](double g, double dz) {
        StCloud c;
        for (double deg = -10; deg <= 10; deg += 0.25) {
            const double a = deg * kPi / 180;
            c.samples.push_back(at({g * std::cos(a), g * std::sin(a), dz}));
        }
        return c;
    };
    const int64_t farCell = StOutside::cellKey(7.9, 0);
    struct Case {
        const char* name;
        StCloud station;
        bool open;
    } cases[] = {
        {"no sample", bare, true},
        {"1.99 m above", band(1, 1.99), false},
        {"1.99 m below", band(1, -1.99), false},
        {"2 m above", band(1, 2), true},
        {"2 m below", band(1, -2), true},
        {"0.29 m horizontally", band(0.29, 0), true},
        {"0.31 m horizontally", band(0.31, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StOutside::interiorCells({c.station}, 8).count(farCell), c.open ? 1u : 0u);
    }
    // Rays stop at 8 m (+ the grown cell): 8.49 m along +x is out.
    EXPECT_EQ(StOutside::interiorCells({bare}, 8).count(StOutside::cellKey(8.55, 0)), 0u);
    EXPECT_EQ(StOutside::interiorCells({bare}, 8).count(StOutside::cellKey(8.2, 0)), 1u);
}

struct Split {
    std::optional<StPipeline::OutsideSplit> result;
    std::string log;
};

Split split(const std::vector<StCloud>& clouds, double near = 8) {
    testing::internal::CaptureStderr();
    Split s;
    s.result = StOutside::split(clouds, near);
    s.log = testing::internal::GetCapturedStderr();
    return s;
}

TEST(StOutside, Shares) {
    // 2000 samples: a wall ring 3 m away (720), inner samples at 1 m, and
    // samples 8.5 m out beyond the wall, which only an opening lets through.
    auto station = [](int outside) {
        StCloud c = ringed({0, 0, 1}, 3);
        add(c, {8.5, 0, 1}, outside);
        add(c, {1, 0, 1}, 2000 - 720 - outside);
        return c;
    };
    struct Case {
        int outside;
        bool applied;
        const char* count;
        bool abandoned;
    } cases[] = {
        {8, false, "8 points hors du bâtiment (0.4 % du nuage)", false},
        {10, true, "10 points hors du bâtiment (0.5 % du nuage)", false},
        {1200, true, "1200 points hors du bâtiment (60.0 % du nuage)", false},
        {1202, false, "1202 points hors du bâtiment (60.1 % du nuage)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outside);
        const Split s = split({station(c.outside)});
        EXPECT_EQ(s.result.has_value(), c.applied);
        std::string expected = "stations : filtre des ouvertures — " + std::string(c.count) + "\n";
        if (c.abandoned) expected += "stations : filtre des ouvertures abandonné — il retirerait plus de 60 % du nuage\n";
        EXPECT_EQ(s.log, expected);
        if (s.result) {
            ASSERT_EQ(s.result->inside.size(), 1u);
            EXPECT_EQ(s.result->inside[0].size(), size_t(2000 - c.outside));
            EXPECT_EQ(s.result->outside.size(), size_t(c.outside));
            // In sample order: the ring first.
            EXPECT_NEAR(s.result->inside[0][0].p.x, -3, 0.01);
        }
    }
    // Not indoors: the outdoor line alone.
    for (const std::vector<StCloud>& clouds : {std::vector<StCloud>{}, std::vector<StCloud>{StCloud{}}}) {
        const Split s = split(clouds);
        EXPECT_FALSE(s.result);
        EXPECT_EQ(s.log, "stations : filtre des ouvertures non appliqué (scan d'extérieur)\n");
    }
}

TEST(StOutside, InsideByDistanceOrByCell) {
    // Station 1 walled in at 3 m; station 2 at x = 10 sees open space to 8 m.
    StCloud one = ringed({0, 0, 1}, 3);
    add(one, {1, 0, 1}, 1000);
    add(one, {8.5, 0, 1}, 100);    // 8.5 m out, over station 2's free rays: inside
    add(one, {-8.5, 0, 1}, 100);   // 8.5 m out the other way: outside
    add(one, {-8.5, 0.1, 1}, 1);   // a cell with negative coordinates, outside
    StCloud two;
    two.center = {10, 0, 1};
    add(two, {10.5, 0, 1}, 50);
    const Split s = split({one, two}, 5);
    ASSERT_TRUE(s.result);
    const auto& inside = s.result->inside;
    ASSERT_EQ(inside.size(), 2u);
    EXPECT_EQ(inside[1].size(), 50u);
    auto count = [](const std::vector<StSample>& list, const Vec3& p) {
        return std::count_if(list.begin(), list.end(), [&](const StSample& x) { return norm(x.p - p) < 1e-12; });
    };
    EXPECT_EQ(count(inside[0], {8.5, 0, 1}), 100);
    EXPECT_EQ(count(s.result->outside, {-8.5, 0, 1}), 100);
    EXPECT_EQ(s.result->outside.size(), 101u);

    // A sample exactly `near` from its centre is inside whatever its cell;
    // 13 m straight out over the wall (12 m up: it closes no sector).
    StCloud walled = ringed({0, 0, 0}, 3);
    add(walled, {1, 0, 0}, 1000);
    add(walled, {5, 0, 12}, 1);
    add(walled, {5, 0, 12.0001}, 1);
    add(walled, {-14, 0, 0}, 20);
    const Split far = split({walled}, 13);
    ASSERT_TRUE(far.result);
    EXPECT_EQ(count(far.result->inside[0], {5, 0, 12}), 1);
    EXPECT_EQ(count(far.result->outside, {5, 0, 12.0001}), 1);
    EXPECT_EQ(far.result->outside.size(), 21u);
}

}  // namespace
}  // namespace talvex

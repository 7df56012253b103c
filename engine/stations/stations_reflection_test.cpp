// The reflection filter on hand-made range images: each neighbour's samples
// fill (or leave empty) the 3 × 3 bins around the direction of a judged point.
#include "engine/stations/stations_reflection.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

namespace talvex {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kEmpty = -1;  // a bin left without samples

// The unit direction through the middle of bin (row, col) of a range image.
Vec3 binDirection(int64_t row, int64_t col) {
    const StReflection::Depth geometry;
    const double az = (double(col) + 0.5) / double(geometry.width) * 2 * kPi - kPi;
    const double el = (double(row) + 0.5) / double(geometry.height) * kPi - kPi / 2;
    return {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
}

// A neighbour at `center` whose 3 × 3 block around the direction of p holds
// one sample per bin at the given ranges (row-major from the lower-left bin).
StCloud neighbour(const Vec3& center, const Vec3& p, const std::array<double, 9>& ranges) {
    StCloud c;
    c.center = center;
    c.trusted = true;
    const StReflection::Depth geometry;
    const Vec3 d = p - center;
    const int64_t row = geometry.row(d, norm(d)), col = geometry.column(d);
    for (int k = 0; k < 9; ++k) {
        if (ranges[size_t(k)] == kEmpty) continue;
        const int64_t r = row - 1 + k / 3;
        const int64_t cc = ((col - 1 + k % 3) % geometry.width + geometry.width) % geometry.width;
        if (r < 0 || r >= geometry.height) continue;
        c.samples.push_back({center + binDirection(r, cc) * ranges[size_t(k)], 50, std::nullopt});
    }
    return c;
}

std::array<double, 9> flat(double range) {
    std::array<double, 9> a;
    a.fill(range);
    return a;
}

// A neighbour at distance `dist` from p in the horizontal direction `azDeg`,
// seeing a flat surface `beyond` metres behind p.
StCloud looking(const Vec3& p, double azDeg, double dist, double beyond) {
    const double a = azDeg * kPi / 180;
    const Vec3 center = p - Vec3{std::cos(a), std::sin(a), 0} * dist;
    return neighbour(center, p, flat(dist + beyond));
}

// The judged station: p `copies` times, then `filler` samples 0.1 m from its
// centre (which no neighbour sees).
StCloud judged(const Vec3& center, const Vec3& p, int filler, int copies = 1) {
    StCloud c;
    c.center = center;
    c.trusted = true;
    for (int i = 0; i < copies; ++i) c.samples.push_back({p, 200, std::nullopt});
    for (int i = 0; i < filler; ++i) c.samples.push_back({center + Vec3{0.1, 0, 0.01 * (i % 7)}, 10, std::nullopt});
    return c;
}

TEST(StReflection, Bins) {
    const StReflection::Depth g;
    struct Case {
        const char* name;
        Vec3 d;
        int64_t row, col;
    } cases[] = {
        {"+x level", {1, 0, 0}, 256, 512},
        {"+y", {0, 1, 0}, 256, 768},
        {"-y", {0, -1, 0}, 256, 256},
        {"-x (atan2 = pi) clamps to the last column", {-1, 0, 0}, 256, 1023},
        {"-x from below the axis (atan2 = -pi)", {-1, -0.0, 0}, 256, 0},
        {"straight down", {0, 0, -1}, 0, 512},
        {"straight up clamps to the last row", {0, 0, 1}, 511, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double r = norm(c.d);
        EXPECT_EQ(g.row(c.d, r), c.row);
        EXPECT_EQ(g.column(c.d), c.col);
        EXPECT_EQ(g.bin(c.d, r), c.row * 1024 + c.col);
    }

    // Samples nearer than 0.3 m are left out; counts saturate; the range is the nearest.
    StCloud cloud;
    cloud.center = {1, 2, 3};
    cloud.samples.push_back({cloud.center + Vec3{0.29, 0, 0}, 0, std::nullopt});
    for (int i = 0; i < 70000; ++i) cloud.samples.push_back({cloud.center + Vec3{2.0 - 1e-6 * i, 0, 0}, 0, std::nullopt});
    const StReflection::Depth image(cloud);
    const size_t k = size_t(image.bin({1, 0, 0}, 1));
    EXPECT_EQ(image.counts[k], 65535);
    EXPECT_FLOAT_EQ(image.range[k], float(2.0 - 1e-6 * 69999));
    EXPECT_EQ(std::count_if(image.counts.begin(), image.counts.end(), [](uint16_t n) { return n > 0; }), 1);
    EXPECT_TRUE(std::isinf(image.range[k + 1]));
}

struct Outcome {
    int64_t removed = 0;
    std::vector<std::string> warnings;
};

// The judged station first, then its neighbours.
Outcome judge(StCloud v, std::vector<StCloud> others) {
    std::vector<StCloud> clouds{std::move(v)};
    for (StCloud& o : others) clouds.push_back(std::move(o));
    const size_t before = clouds[0].samples.size();
    const StReflection::Result r = StReflection::run(clouds);
    EXPECT_EQ(int64_t(before - clouds[0].samples.size()), r.counts[0]);
    return {r.counts[0], r.warnings};
}

TEST(StReflection, Witnesses) {
    const Vec3 p{5, 5, 1.5};
    const Vec3 own{6, 4, 1.5};  // the judged station, 1.4 m from p
    auto with = [&](std::vector<StCloud> others, StCloud v) {
        return judge(std::move(v), std::move(others)).removed;
    };
    const StCloud v = judged(own, p, 50);
    struct Case {
        const char* name;
        std::vector<StCloud> others;
        int64_t removed;
    };
    StCloud otherLevel = looking(p, 90, 3, 3);
    otherLevel.level = 1;
    StCloud otherGroup = looking(p, 90, 3, 3);
    otherGroup.component = 2;
    StCloud untrusted = looking(p, 90, 3, 3);
    untrusted.trusted = false;
    std::array<double, 9> four = flat(6);
    for (int k : {0, 2, 6, 8, 4}) four[size_t(k)] = kEmpty;
    std::array<double, 9> five = flat(6);
    for (int k : {0, 2, 6, 8}) five[size_t(k)] = kEmpty;
    std::array<double, 9> spread25 = flat(6), spread24 = flat(6), far28 = flat(13), far31 = flat(13);
    spread25[4] = 6.25;
    spread24[4] = 6.24;
    far28[4] = 13.38;  // 3 % of 13 m is 0.39
    far31[4] = 13.4;
    auto at = [&](double azDeg, const std::array<double, 9>& ranges, double dist = 3) {
        const double a = azDeg * kPi / 180;
        return neighbour(p - Vec3{std::cos(a), std::sin(a), 0} * dist, p, ranges);
    };
    Case cases[] = {
        {"two neighbours 90 degrees apart", {looking(p, 0, 3, 3), looking(p, 90, 3, 3)}, 1},
        {"one neighbour alone", {looking(p, 0, 3, 3)}, 0},
        {"two neighbours 14 degrees apart", {looking(p, 0, 3, 3), looking(p, 14, 3, 3)}, 0},
        {"two neighbours 16 degrees apart", {looking(p, 0, 3, 3), looking(p, 16, 3, 3)}, 1},
        {"third neighbour sees a surface 0.1 m behind", {looking(p, 0, 3, 3), looking(p, 90, 3, 3), looking(p, 45, 3, 0.1)}, 0},
        {"third neighbour sees a surface 0.1 m in front", {looking(p, 0, 3, 3), looking(p, 90, 3, 3), looking(p, 45, 3, -0.1)}, 0},
        {"a nearer surface says nothing", {looking(p, 0, 3, 3), looking(p, 90, 3, -1), looking(p, 45, 3, 3)}, 1},
        {"0.39 m beyond is not enough", {looking(p, 0, 3, 3), looking(p, 90, 3, 0.39)}, 0},
        {"0.41 m beyond is", {looking(p, 0, 3, 3), looking(p, 90, 3, 0.41)}, 1},
        {"4 % of 12 m: 0.47 m beyond is not enough", {looking(p, 0, 3, 3), looking(p, 90, 11.9, 0.47)}, 0},
        {"4 % of 12 m: 0.49 m beyond is", {looking(p, 0, 3, 3), looking(p, 90, 11.9, 0.49)}, 1},
        {"4 filled bins", {looking(p, 0, 3, 3), at(90, four)}, 0},
        {"5 filled bins", {looking(p, 0, 3, 3), at(90, five)}, 1},
        {"block spread of 0.25 m", {looking(p, 0, 3, 3), at(90, spread25)}, 0},
        {"block spread of 0.24 m", {looking(p, 0, 3, 3), at(90, spread24)}, 1},
        {"beyond 8.33 m: spread under 3 % of the nearest", {looking(p, 0, 3, 3), at(90, far28)}, 1},
        {"beyond 8.33 m: spread over 3 % of the nearest", {looking(p, 0, 3, 3), at(90, far31)}, 0},
        {"a point 0.49 m from a neighbour's centre", {looking(p, 0, 3, 3), looking(p, 90, 0.49, 3)}, 0},
        {"a neighbour on another level", {looking(p, 0, 3, 3), otherLevel}, 0},
        {"a neighbour in another group", {looking(p, 0, 3, 3), otherGroup}, 0},
        {"an untrusted neighbour", {looking(p, 0, 3, 3), untrusted}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(with(c.others, v), c.removed);
    }

    // Neighbour centres 0.5 m and 12 m from the judged station take no part.
    {
        SCOPED_TRACE("centre distances");
        const Vec3 q{0, 0, 1.5};
        auto around = [&](const Vec3& center) {
            StCloud v2 = judged(center, q, 50);
            return with({looking(q, 0, 3, 3), looking(q, 90, 3, 3)}, v2);
        };
        // (-3, 0) and (0, -3) are the neighbours' centres.
        EXPECT_EQ(around({-3.5, 0, 1.5}), 0) << "exactly 0.5 m from the first";
        EXPECT_EQ(around({-3.5 - 1e-6, 0, 1.5}), 1);
        EXPECT_EQ(around({9, 0, 1.5}), 0) << "exactly 12 m from the first";
        EXPECT_EQ(around({9 - 1e-6, 0, 1.5}), 1);
    }

    // The judged station untrusted, or alone: nothing removed.
    StCloud lone = v;
    lone.trusted = false;
    EXPECT_EQ(with({looking(p, 0, 3, 3), looking(p, 90, 3, 3)}, lone), 0);
    EXPECT_EQ(with({}, v), 0);

    // A sample 0.2 m from its own centre is absent from its image but judged.
    const StCloud close = judged(p - Vec3{0, 0.2, 0}, p, 50);
    EXPECT_EQ(StReflection::Depth(close).counts[size_t(StReflection::Depth().bin({0, 1, 0}, 1))], 0);
    EXPECT_EQ(with({looking(p, 0, 3, 3), looking(p, 90, 3, 3)}, close), 1);
}

TEST(StReflection, BlockAcrossTheSeam) {
    // p beside the −x direction of the neighbour at the origin: its bin is in
    // column 0, and only columns 1023 and 0 of the block hold samples.
    const Vec3 p{-3, -1e-4, 0};
    const StReflection::Depth g;
    ASSERT_EQ(g.column(p), 0);
    std::array<double, 9> seam;
    for (int k = 0; k < 9; ++k) seam[size_t(k)] = k % 3 == 2 ? kEmpty : 6;  // columns col−1 and col
    StCloud across = neighbour({0, 0, 0}, p, seam);
    EXPECT_EQ(judge(judged({-5, -1, 0}, p, 50), {across, looking(p, 90, 3, 3)}).removed, 1);
    // The same six samples without the wrapped column give three bins: no witness.
    for (int k = 0; k < 9; ++k) seam[size_t(k)] = k % 3 == 1 ? 6 : kEmpty;
    EXPECT_EQ(judge(judged({-5, -1, 0}, p, 50), {neighbour({0, 0, 0}, p, seam), looking(p, 90, 3, 3)}).removed, 0);
}

TEST(StReflection, Suspension) {
    const Vec3 p{5, 5, 1.5};
    const Vec3 own{6, 4, 1.5};
    struct Case {
        const char* name;
        int filler, suspects;
        int64_t removed;
        bool warned;
    } cases[] = {
        {"100 of 1000", 900, 100, 100, false},
        {"101 of 1000", 899, 101, 0, true},
        {"1 of 5", 4, 1, 0, true},
        {"1 of 10", 9, 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<StCloud> clouds{judged(own, p, c.filler, c.suspects), looking(p, 0, 3, 3), looking(p, 90, 3, 3)};
        std::vector<double> progress;
        const auto r = StReflection::run(clouds, [&](double f) { progress.push_back(f); });
        EXPECT_EQ(r.counts[0], c.removed);
        EXPECT_EQ(r.suspects, c.removed);
        EXPECT_EQ(progress, (std::vector<double>{1.0 / 3, 2.0 / 3, 1.0}));
        if (c.warned) {
            ASSERT_EQ(r.warnings.size(), 1u);
            EXPECT_EQ(r.warnings[0], "station 1 : nettoyage automatique suspendu (plus de 10 % de points auraient "
                                     "été retirés)");
            // Every sample kept, the suspects (first on entry) after the others.
            ASSERT_EQ(clouds[0].samples.size(), size_t(c.filler + c.suspects));
            EXPECT_EQ(clouds[0].samples.front().intensity, 10);
            EXPECT_EQ(clouds[0].samples[size_t(c.filler) - 1].intensity, 10);
            EXPECT_EQ(clouds[0].samples[size_t(c.filler)].intensity, 200);
        } else {
            EXPECT_TRUE(r.warnings.empty());
            EXPECT_EQ(clouds[0].samples.size(), size_t(c.filler + c.suspects - c.removed));
        }
    }
    std::vector<StCloud> none;
    const auto r = StReflection::run(none);
    EXPECT_EQ(r.suspects, 0);
    EXPECT_TRUE(r.counts.empty());
}

}  // namespace
}  // namespace talvex

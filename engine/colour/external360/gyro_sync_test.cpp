#include "engine/colour/external360/gyro_sync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "engine/core/common/numfmt.h"
#include "testing/peers.h"

using namespace talvex;
using namespace talvex::External360;

namespace {

double angleDeg(const Mat3& A, const Mat3& B) {
    return norm(logSO3(A.transpose().mul(B))) * 180.0 / M_PI;
}

// A rate stream of smooth random motion: a sum of sines per axis, at `hz`.
std::vector<GyroSample> wobble(double seconds, double hz, uint32_t seed, double t0 = 0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    struct Wave {
        double amp, freq, phase;
    };
    std::vector<Wave> waves[3];
    for (auto& axis : waves)
        for (int k = 0; k < 6; ++k) axis.push_back({0.2 + 0.6 * u(rng), 0.05 + 1.5 * u(rng), 6.283 * u(rng)});
    std::vector<GyroSample> out;
    for (int64_t i = 0; double(i) / hz <= seconds; ++i) {
        const double t = double(i) / hz;
        Vec3 g;
        for (int a = 0; a < 3; ++a)
            for (const Wave& w : waves[a]) g[a] += w.amp * std::sin(6.283185307179586 * w.freq * t + w.phase);
        out.push_back({t0 + t * 1000.0, g});
    }
    return out;
}

// b = Q a on a clock `shiftMs` ahead, optionally scaled.
std::vector<GyroSample> turned(const std::vector<GyroSample>& a, const Mat3& Q, double shiftMs, double scale = 1) {
    std::vector<GyroSample> b;
    for (const GyroSample& s : a) b.push_back({s.tMs + shiftMs, Q.apply(s.g) * scale});
    return b;
}

}  // namespace

TEST(GyroSync, RecoversOffsetRotationAndIgnoresScale) {
    const auto a = wobble(60, 200, 7, 5000);
    const Mat3 Q = expSO3({0.3, -1.1, 0.7});
    struct Case {
        const char* name;
        double scale;
    };
    for (const Case& c : {Case{"same scale", 1.0}, Case{"degrees per second", 57.29578}, Case{"tenth", 0.1}}) {
        SCOPED_TRACE(c.name);
        const auto sync = gyroSync(a, turned(a, Q, 1234, c.scale));
        ASSERT_TRUE(sync);
        EXPECT_NEAR(sync->offsetMs, 1234, 1.0);
        EXPECT_GT(sync->corr, 0.999);
        EXPECT_LE(sync->corr, 1.0 + 1e-12);
        EXPECT_LT(angleDeg(sync->R, Q.transpose()), 0.05);  // a ~ R b
    }
}

TEST(GyroSync, RefusesShortStaticAndSmallStreams) {
    // 501 samples spanning exactly 20 s: the duration test is strict.
    std::vector<GyroSample> exact;
    for (int i = 0; i <= 500; ++i) exact.push_back({i * 40.0, {std::sin(i * 0.1), 0.3, 0}});
    EXPECT_FALSE(gyroSync(exact, exact));
    auto longer = exact;
    longer.back().tMs += 0.5;
    EXPECT_TRUE(gyroSync(longer, longer));

    const auto moving = wobble(30, 100, 3);
    const std::vector<GyroSample> few(moving.begin(), moving.begin() + 500);
    EXPECT_FALSE(gyroSync(few, moving));
    EXPECT_FALSE(gyroSync(moving, few));

    // A camera at rest: every rate at or below 0.05.
    std::vector<GyroSample> rest = moving;
    for (auto& s : rest) s.g = s.g * (0.05 / std::max(1e-9, norm(s.g))) * 0.99;
    EXPECT_FALSE(gyroSync(rest, moving));

    // A damaged stamp that stretches the overlap beyond a day is refused, not allocated.
    auto damaged = moving;
    damaged.back().tMs = 1e15;
    auto damagedToo = moving;
    damagedToo.back().tMs = 1e15;
    EXPECT_FALSE(gyroSync(damaged, damagedToo));
}

TEST(GyroSync, ConstantRatesKeepTheFirstLags) {
    // Rates whose magnitude sums exactly: no deviation from the coarse mean.
    std::vector<GyroSample> a, b;
    for (int i = 0; i < 3001; ++i) {
        a.push_back({i * 10.0, {0.5, 0, 0}});
        b.push_back({100.0 + i * 10.0, {0, 0.5, 0}});
    }
    const auto sync = gyroSync(a, b);
    ASSERT_TRUE(sync);
    const int64_t n20 = 30000 / 20;
    EXPECT_EQ(sync->offsetMs, double(20 * (-n20 / 2) - 200) + 100.0);
    EXPECT_EQ(sync->corr, 1.0);
}

TEST(GyroSync, BestLagLimitsAndTies) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> x = {1, 3, 2, 5, 4, 0, 2, 7};
    // x turned right by 3: the same mean, and x[i] = y[i + 3] where both exist.
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[(i + 3) % x.size()] = x[i];
    struct Case {
        const char* name;
        std::vector<double> x, y;
        int64_t maxLag, step;
        int64_t lag;
        double score;
    };
    const Case cases[] = {
        {"no lag tried", x, y, -1, 1, 0, -inf},
        {"only lag 0", x, x, 0, 1, 0, 1.0},
        // At -5 the three overlapping pairs match too (the turn wraps): a tie the first lag wins.
        {"shifted copy", x, y, 5, 1, -5, 1.0},
        {"shifted copy, small window", x, y, 4, 1, 3, 1.0},
        {"step lands on the peak", x, y, 3, 2, 3, 1.0},  // -3, -1, 1, 3
        // Constant series: every score 0, the most negative lag wins.
        {"flat series", {2, 2, 2, 2}, {5, 5, 5, 5}, 2, 1, -2, 0.0},
        {"empty x", {}, {1, 2, 3}, 1, 1, -1, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LagScore r = bestLag(c.x, c.y, c.maxLag, c.step);
        EXPECT_EQ(r.lag, c.lag);
        if (std::isinf(c.score)) EXPECT_EQ(r.score, c.score);
        else EXPECT_NEAR(r.score, c.score, 1e-12);
    }
    // A lag overlapping in one pair scores +-1.
    const LagScore edge = bestLag(std::vector<double>{1, 2}, std::vector<double>{5, 1}, 1, 1);
    EXPECT_EQ(edge.lag, -1);  // x[1] with y[0]: both above their means
    EXPECT_DOUBLE_EQ(edge.score, 1.0);
}

// The grouped, threaded search gives the scores of the plain sequential sums,
// bit for bit, so the same lag wins, ties included.
TEST(GyroSync, BestLagMatchesTheDirectSearch) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0, 1);
    struct Case {
        size_t nx, ny;
        int64_t maxLag, step;
        bool steps;  // values on a coarse grid: many equal scores
    };
    const Case cases[] = {{300, 300, 150, 1, false}, {257, 190, 200, 3, false}, {40, 400, 399, 1, false},
                          {120, 120, 60, 1, true},   {9, 9, 30, 1, false},     {500, 480, 250, 7, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nx);
        std::vector<double> x(c.nx), y(c.ny);
        for (double& v : x) v = c.steps ? std::floor(u(rng) * 3) : u(rng);
        for (double& v : y) v = c.steps ? std::floor(u(rng) * 3) : u(rng);
        double mx = 0, my = 0;
        for (double v : x) mx += v;
        for (double v : y) my += v;
        mx /= double(x.size());
        my /= double(y.size());
        LagScore direct{0, -std::numeric_limits<double>::infinity()};
        for (int64_t lag = -c.maxLag; lag <= c.maxLag; lag += c.step) {
            double sxy = 0, sxx = 0, syy = 0;
            for (int64_t i = 0; i < int64_t(x.size()); ++i) {
                if (i + lag < 0 || i + lag >= int64_t(y.size())) continue;
                sxy += (x[size_t(i)] - mx) * (y[size_t(i + lag)] - my);
                sxx += (x[size_t(i)] - mx) * (x[size_t(i)] - mx);
                syy += (y[size_t(i + lag)] - my) * (y[size_t(i + lag)] - my);
            }
            const double score = sxx > 0 && syy > 0 ? sxy / std::sqrt(sxx * syy) : 0.0;
            if (score > direct.score) direct = {lag, score};
        }
        const LagScore fast = bestLag(x, y, c.maxLag, c.step);
        EXPECT_EQ(fast.lag, direct.lag);
        EXPECT_EQ(fast.score, direct.score);
    }
}

TEST(GyroSync, InterpVecEndsAndSamples) {
    const std::vector<GyroSample> s = {{10, {1, 2, 3}}, {20, {3, 2, 1}}, {20, {7, 7, 7}}, {40, {0, 0, 0}}};
    struct Case {
        double t;
        Vec3 g;
    };
    const Case cases[] = {{-5, {1, 2, 3}}, {10, {1, 2, 3}}, {15, {2, 2, 2}}, {30, {3.5, 3.5, 3.5}},
                          {40, {0, 0, 0}}, {99, {0, 0, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        const Vec3 g = interpVec(s, c.t);
        EXPECT_NEAR(g.x, c.g.x, 1e-12);
        EXPECT_NEAR(g.y, c.g.y, 1e-12);
        EXPECT_NEAR(g.z, c.g.z, 1e-12);
    }
    const std::vector<GyroSample> one = {{5, {1, 1, 1}}};
    EXPECT_EQ(interpVec(one, 0), (Vec3{1, 1, 1}));
    EXPECT_EQ(interpVec(one, 9), (Vec3{1, 1, 1}));
}

// Against SciPy's Rotation.align_vectors (which minimises sum |a - R b|^2,
// our convention) on rotations up to 180 degrees, for motion in every
// direction and for a walk's yaw-dominant motion.
TEST(GyroSync, WahbaAgreesWithScipy) {
    std::mt19937 rng(11);
    std::normal_distribution<double> n01(0, 1);
    std::uniform_real_distribution<double> u(0, 1);
    struct Set {
        std::vector<Vec3> a, b;
        Mat3 Q;
    };
    std::vector<Set> sets;
    for (int k = 0; k < 24; ++k) {
        Vec3 axis{n01(rng), n01(rng), n01(rng)};
        axis = axis / norm(axis);
        const double angle = k == 0 ? M_PI : M_PI * u(rng);
        Set s;
        s.Q = expSO3(axis * angle);
        const bool yaw = k % 2 == 1;
        for (int i = 0; i < 400; ++i) {
            Vec3 a = yaw ? Vec3{0.03 * n01(rng), 0.03 * n01(rng), 1.2 * n01(rng)}
                         : Vec3{n01(rng), n01(rng), n01(rng)};
            Vec3 b = s.Q.apply(a) + Vec3{n01(rng), n01(rng), n01(rng)} * 0.01;
            s.a.push_back(a);
            s.b.push_back(b);
        }
        sets.push_back(std::move(s));
    }
    std::string text;
    for (const Set& s : sets) {
        text += "set\n";
        for (size_t i = 0; i < s.a.size(); ++i)
            for (const Vec3* v : {&s.a[i], &s.b[i]})
                text += formatShortest(v->x) + " " + formatShortest(v->y) + " " + formatShortest(v->z) + "\n";
    }
    quarlis::testing::TempDir dir;
    quarlis::testing::writeFile(dir.file("sets.txt"), text);
    const auto py = quarlis::testing::runPython(R"PY(
import sys, numpy as np
from scipy.spatial.transform import Rotation
sets, cur = [], None
for line in open(sys.argv[1]):
    if line.startswith('set'):
        cur = []; sets.append(cur); continue
    cur.append([float(v) for v in line.split()])
for s in sets:
    m = np.array(s); a, b = m[0::2], m[1::2]
    R = Rotation.align_vectors(a, b)[0].as_matrix()
    print(' '.join(repr(v) for v in R.flatten()))
)PY", {dir.file("sets.txt")}, "python3-scipy python3-numpy");
    ASSERT_EQ(py.exitCode, 0) << py.err;
    std::istringstream in(py.out);
    for (size_t k = 0; k < sets.size(); ++k) {
        SCOPED_TRACE(k);
        Mat3 scipy;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) in >> scipy(r, c);
        ASSERT_TRUE(in);
        const Mat3 ours = wahba(sets[k].a, sets[k].b);
        EXPECT_LT(angleDeg(ours, scipy), 1e-6);
        // Yaw-dominant motion leaves the tilt weakly observed: truth only for the rest.
        if (k % 2 == 0) {
            EXPECT_LT(angleDeg(ours, sets[k].Q.transpose()), 0.1);
        }
    }
}

TEST(GyroSync, WahbaDegenerateInput) {
    EXPECT_EQ(wahba({}, {}), Mat3::identity());
    const std::vector<Vec3> zeros(5, Vec3{0, 0, 0});
    EXPECT_EQ(wahba(zeros, zeros), Mat3::identity());
    // b holds more vectors than a: the extra ones are not paired.
    const Mat3 Q = expSO3({0, 0, 0.5});
    std::vector<Vec3> a = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    std::vector<Vec3> b = {Q.apply(a[0]), Q.apply(a[1]), Q.apply(a[2]), {100, -3, 7}};
    EXPECT_LT(angleDeg(wahba(a, b), Q.transpose()), 1e-9);
}

TEST(GyroSync, CamFromImuMapsAxes) {
    const Vec3 v = camFromImu.apply({1, 2, 3});
    EXPECT_EQ(v, (Vec3{-3, 1, -2}));
}

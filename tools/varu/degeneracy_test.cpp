/*
 * Checks the degeneracy guard and the axis report on synthetic sweeps, IMU samples and frames. The
 * Guard fixture wires a DegenGuard to callbacks that record its messages and count the requests
 * for the gap, and its at() feeds one generated sweep and leaves the result in raw for inspection.
 * A table covers the decisions at their thresholds, and further tests cover the stationary
 * scanner, the time windows with their file, and the registration's weak axis. The expected French
 * texts are compared in full, so a change of wording in the reports has to be made here too.
 */
#include "tools/varu/degeneracy.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/peers.h"

using namespace gorran;

namespace {

// n points, the first `near` at 0.3 m from the sensor, the others at 5 m.
varu::RawPoints sweep(size_t n, size_t near) {
    // Time and intensity both encode the original index, so a test can tell which points survived
    // the filter and in what order.
    varu::RawPoints r;
    for (size_t i = 0; i < n; ++i) {
        const double d = i < near ? 0.3 : 5.0;
        r.points.emplace_back(d, 0, 0, 1);
        r.times.push_back(0.0001 * double(i));
        r.intensities.push_back(double(i));
    }
    return r;
}

// A walking scanner: acceleration norms alternating 9.0 and 10.6 m/s².
std::vector<ImuS> walking(size_t n) {
    // The mean is 9.8 and the spread 0.8, well above the 0.35 under which the scanner counts as
    // still.
    std::vector<ImuS> imu(n);
    for (size_t i = 0; i < n; ++i) imu[i].acc[2] = i % 2 ? 10.6 : 9.0;
    return imu;
}

// The callbacks capture this, so a Guard must stay where it was built; a copy would report into
// the original. guard is declared last so that the members its callbacks use exist before it.
struct Guard {
    explicit Guard(DegenSettings s = {}, double maxGap = 1.0)
        : guard(s, [this, maxGap] { ++gapAsked; return maxGap; }, [this](const std::string& l) { lines.push_back(l); }) {}
    DegenDecision at(double t, size_t n, size_t near) {
        raw = sweep(n, near);
        return guard.decide(t, raw, imu, imu.size());
    }
    // 300 samples are more than the 50 the stationary test needs, so these sweeps are judged as
    // coming from a moving scanner.
    std::vector<ImuS> imu = walking(300);
    varu::RawPoints raw;
    int gapAsked = 0;
    std::vector<std::string> lines;
    DegenGuard guard;
};

using D = DegenDecision;

}  // namespace

// Each case starts with a fresh guard, and its steps share that guard's state, so their order is
// part of the case.
TEST(DegenGuard, Decisions) {
    struct Step {
        double t;
        size_t n, near;
        D decision;
    };
    struct Case {
        const char* name;
        DegenSettings settings;
        double maxGap;
        std::vector<Step> steps;
    };
    DegenSettings filter;
    filter.filter = true;
    DegenSettings off;
    off.fraction = 0;
    // Default settings put the 0.3 m points inside the 0.6 m range and the 5 m ones outside. In
    // the gap case, 11.0 - 10.0 is not below 1.0 and 800 far points remain, so the sweep is
    // filtered; at 11.25 only 0.25 s have passed and skipping is allowed again. Quarter seconds
    // are exact in binary, so the comparison at the limit does not hang on rounding.
    const Case cases[] = {
        {"400 of 1000 near is not degenerate, 401 is", {}, 1.0, {{1.0, 1000, 400, D::Pass}, {1.1, 1000, 401, D::Skip}}},
        {"an empty sweep is never tested", {}, 1.0, {{1.0, 0, 0, D::Pass}}},
        {"guard switched off", off, 1.0, {{1.0, 1000, 990, D::Pass}}},
        {"skip mode: skipped within the gap, filtered at exactly G, which restarts the gap",
         {},
         1.0,
         {{10.0, 1000, 0, D::Pass},
          {10.25, 2000, 1200, D::Skip},
          {10.5, 2000, 1200, D::Skip},
          {10.75, 2000, 1200, D::Skip},
          {11.0, 2000, 1200, D::Filtered},
          {11.25, 2000, 1200, D::Skip}}},
        {"skip mode at G with fewer than 800 far points: skipped",
         {},
         1.0,
         {{10.0, 1000, 0, D::Pass}, {11.0, 2000, 1201, D::Skip}}},
        {"skip mode before any sweep was kept: skipped whatever G",
         {},
         0.0,
         {{1.0, 5000, 3000, D::Skip}, {9.0, 5000, 3000, D::Skip}}},
        {"G = 0 allows no skip once a sweep was kept", {}, 0.0, {{1.0, 900, 0, D::Pass}, {1.1, 5000, 3000, D::Filtered}}},
        {"filter mode: 800 far points filtered, 799 skipped",
         filter,
         1.0,
         {{1.0, 2000, 1200, D::Filtered}, {1.1, 2000, 1201, D::Skip}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Guard g(c.settings, c.maxGap);
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.t);
            EXPECT_EQ(g.at(s.t, s.n, s.near), s.decision);
            if (s.decision == D::Filtered) {
                // The far points only, in their order, with their times and intensities.
                ASSERT_EQ(g.raw.size(), s.n - s.near);
                // The near points come first in a sweep, so the first one kept has index near:
                // with 1200 near points its time is 0.12. The last intensity is n - 1, since the
                // final point is a far one.
                EXPECT_EQ(g.raw.times.front(), 0.0001 * double(s.near));
                EXPECT_EQ(g.raw.intensities.back(), double(s.n - 1));
            }
        }
        // Zero in the cases without a degenerate sweep, otherwise once however many follow.
        EXPECT_LE(g.gapAsked, 1);
    }
}

TEST(DegenGuard, StationaryScannerIsNotTested) {
    Guard g;
    // Sixty equal samples are enough for the stationary test and have no spread, so a sweep with
    // 90 % near points still passes.
    g.imu.assign(60, ImuS{});
    for (auto& s : g.imu) s.acc[2] = 9.81;
    EXPECT_EQ(g.at(1.0, 1000, 900), D::Pass);
    // With 50 samples or fewer the scanner does not count as stationary.
    g.imu.resize(50);
    // With the stationary test out of play, the same sweep is judged on its points. It is 0.1 s
    // after the one kept at 1.0, inside the gap, and is skipped.
    EXPECT_EQ(g.at(1.1, 1000, 900), D::Skip);
    EXPECT_FALSE(imuStationary(walking(300), 300));
}

TEST(DegenGuard, WindowsMessagesAndFile) {
    quarlis::testing::TempDir dir;
    Guard g;
    // The steps are 1.5, 2.1 and 0.1 s, so only the second exceeds 2 s and splits the run into two
    // windows. With 100 far points each, all four sweeps are skipped.
    for (double t : {5.0, 6.5, 8.6, 8.7}) g.at(t, 1000, 900);
    ASSERT_EQ(g.lines.size(), 2u);
    EXPECT_EQ(g.lines[0], "dégénérescence : trame à 90 % de points < 0.6 m (t=5.0) — sautée");
    EXPECT_EQ(g.lines[1], "dégénérescence : trame à 90 % de points < 0.6 m (t=8.6) — sautée");
    // The second window is still open here, and finish() has to close it before writing the file.
    g.guard.finish(dir.file("out.tum.degen.txt"));
    EXPECT_EQ(quarlis::testing::readFile(dir.file("out.tum.degen.txt")),
              "5.000000 6.500000\n8.600000 8.700000\n");
    ASSERT_EQ(g.lines.size(), 3u);
    EXPECT_EQ(g.lines[2], "dégénérescence : 4 trame(s) touchée(s) (4 sautée(s)) en 2 fenêtre(s), de t=5.0 à t=8.7");

    // The message names the mode even when the sweep ends up skipped.
    DegenSettings filter;
    filter.filter = true;
    filter.nearRange = 0.5;
    Guard f(filter);
    // Half the points are near, above the 0.4 limit, but the 500 left are fewer than the 800
    // needed to filter.
    EXPECT_EQ(f.at(2.0, 1000, 500), D::Skip);
    EXPECT_EQ(f.lines.at(0), "dégénérescence : trame à 50 % de points < 0.5 m (t=2.0) — points proches retirés");

    // Nothing degenerate: no file, no summary.
    Guard clean;
    // A share of 0.01 is far below the limit, so no window is ever opened.
    clean.at(1.0, 1000, 10);
    clean.guard.finish(dir.file("clean.degen.txt"));
    EXPECT_TRUE(clean.lines.empty());
    EXPECT_FALSE(std::filesystem::exists(dir.file("clean.degen.txt")));
}

// Frames whose registration left an axis weak: joined into windows under 2 s
// apart, told once at the end with the axis, the count and the span.
TEST(AxisReport, WindowsAndSummary) {
    std::vector<std::string> lines;
    AxisReport report([&](const std::string& l) { lines.push_back(l); });
    // Sets only the three fields AxisReport reads.
    auto frame = [&](double t, int axes, const Eigen::Vector3d& axis) {
        varu::EstimationFrame f;
        f.stamp = t;
        f.degenerate_axes = axes;
        f.degenerate_axis = axis;
        report.update(f);
    };
    // The axis found with either sign.
    for (double t = 10.0; t < 10.45; t += 0.1) frame(t, 1, Eigen::Vector3d(t < 10.2 ? 1 : -1, 0, 0));
    // This frame adds to the total of 8 but not to the 7 degenerate ones, and it does not end the
    // open window.
    frame(11.0, 0, Eigen::Vector3d::Zero());
    frame(12.0, 1, Eigen::Vector3d(1, 0, 0));  // 1.6 s after the last: the same window
    // 3 s after the previous one, so a second window opens, with the same start and end.
    frame(15.0, 1, Eigen::Vector3d(-1, 0, 0));
    report.finish();
    EXPECT_EQ(report.degenerate(), 7u);
    ASSERT_EQ(report.windows().size(), 2u);
    EXPECT_DOUBLE_EQ(report.windows()[0].first, 10.0);
    EXPECT_DOUBLE_EQ(report.windows()[0].second, 12.0);
    EXPECT_DOUBLE_EQ(report.windows()[1].first, 15.0);
    ASSERT_EQ(lines.size(), 1u);
    // Seven of eight is 87.5 %, printed as 88. The axis has length 1 because the sum is
    // normalised, and the reversed signs do not weaken it.
    EXPECT_EQ(lines[0],
              "dégénérescence : recalage peu contraint le long de l'axe (1.00, 0.00, 0.00) sur 7 trame(s) de 8 (88 %) en 2 "
              "fenêtre(s), de t=10.0 à t=15.0 — axe porté par la centrale inertielle et les seules surfaces qui lui font "
              "face");

    // A walk that never left an axis weak says nothing.
    std::vector<std::string> none;
    AxisReport quiet([&](const std::string& l) { none.push_back(l); });
    // A frame left at its defaults is expected to count as not degenerate.
    varu::EstimationFrame f;
    quiet.update(f);
    quiet.finish();
    EXPECT_TRUE(none.empty());
}

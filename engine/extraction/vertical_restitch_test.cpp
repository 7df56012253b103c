/*
 * Tests the height correction from several sides: a simulated walk with a known truth, a numpy
 * solve of the same equations, hand-built walks sitting on each threshold, the node grid, and the
 * environment switch. The solver tests run verticalRestitch inside logLines, because a correction
 * shows up twice, as changed heights and as exactly one log line, while a refusal must show
 * neither. The comparison with numpy needs a Python that can import it.
 */
#include "engine/extraction/vertical_restitch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/core/common/numfmt.h"
#include "engine/extraction/restitch_test_support.h"

namespace talvex::VaruBridge {
namespace {

using namespace testsupport;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

// Orientation stays at its default, since the solver reads only time and position.
TumPose pose(double t, double x, double y, double z) { return {t, {x, y, z}, {}}; }

// Median height mismatch over pairs of one-second samples more than 60 s
// apart and within 1.5 m horizontally: how the walk disagrees with itself.
double revisitMismatch(const std::vector<TumPose>& traj) {
    // Holds pointers into traj, so no poses are copied. The stride of 10 means one second only for
    // a walk with ten poses a second.
    std::vector<const TumPose*> s;
    for (size_t k = 0; k < traj.size(); k += 10) s.push_back(&traj[k]);
    std::vector<double> d;
    for (size_t a = 0; a < s.size(); ++a)
        for (size_t b = a + 1; b < s.size(); ++b)
            if (s[b]->t - s[a]->t > 60 && std::hypot(s[a]->p.x - s[b]->p.x, s[a]->p.y - s[b]->p.y) < 1.5)
                d.push_back(std::abs(s[a]->p.z - s[b]->p.z));
    // A walk without revisits scores 0, the same as perfect agreement, so a caller that needs
    // revisits must check for a value above 0.
    if (d.empty()) return 0;
    std::sort(d.begin(), d.end());
    return d[d.size() / 2];
}

// Compares poses by index: both walks must have the same length and at least one pose.
double heightRms(const std::vector<TumPose>& a, const std::vector<TumPose>& b) {
    double s = 0;
    for (size_t k = 0; k < a.size(); ++k) s += std::pow(a[k].p.z - b[k].p.z, 2);
    return std::sqrt(s / double(a.size()));
}

// Four minutes around the building (three laps) with a slow height drift.
TEST(VerticalRestitch, RemovesASlowHeightDriftOnAScansimWalk) {
    quarlis::scansim::ScanSimOptions o;
    o.durationSeconds = 240;
    o.pointsPerSweep = 1;
    const auto truth = sampled(walkTruth(o), 10);
    ASSERT_GT(truth.size(), 2000u);
    std::vector<TumPose> drifted = truth;
    // 6 mm a second grows to 1.44 m over 240 s, and two passes 100 s apart are pushed 0.6 m apart.
    for (TumPose& p : drifted) p.p.z += 0.006 * (p.t - truth.front().t);
    const double before = revisitMismatch(drifted);
    // Also proves that the walk has revisits, and that the drift is large enough to matter to the
    // solver's own 0.5 m threshold.
    ASSERT_GT(before, 0.5);

    std::vector<TumPose> out;
    const auto lines = logLines([&] { out = verticalRestitch(drifted); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("recollage vertical : ", 0), 0u) << lines[0];
    ASSERT_EQ(out.size(), drifted.size());
    // Agreement between revisits does not by itself show that the heights are right, so the next
    // check measures the distance to the truth as well.
    EXPECT_LT(revisitMismatch(out), 0.5 * before);
    EXPECT_LT(heightRms(out, truth), 0.5 * heightRms(drifted, truth));
    // Exact equality is intended: these fields must be passed through, not recomputed.
    for (size_t k = 0; k < out.size(); ++k) {
        ASSERT_EQ(out[k].t, drifted[k].t);
        ASSERT_EQ(out[k].p.x, drifted[k].p.x);
        ASSERT_EQ(out[k].p.y, drifted[k].p.y);
        ASSERT_EQ(out[k].q.w, drifted[k].q.w);
    }
    // The start keeps its height.
    EXPECT_NEAR(out.front().p.z, drifted.front().p.z, 0.01);

    // Fed the truth, nothing changes.
    std::vector<TumPose> same;
    EXPECT_TRUE(logLines([&] { same = verticalRestitch(truth); }).empty());
    EXPECT_TRUE(samePoses(same, truth));
}

// The same sweeps written independently with numpy: the normal equations as
// a matrix, Gauss-Seidel as a lower-triangular solve per sweep, the
// interpolation by numpy.interp.
constexpr const char* kNumpyVertical = R"PY(
import sys
import numpy as np
d = np.loadtxt(sys.argv[1])
t, x, y, z = d[:, 0], d[:, 1], d[:, 2], d[:, 3]
D = t[-1] - t[0]
N = min(int(np.floor(D)), 1200)
tau = t[0] + np.arange(N) * D / (N - 1)
dist = np.abs(t[None, :] - tau[:, None])
idx = len(t) - 1 - np.argmin(dist[:, ::-1], axis=1)
T, X, Y, Z = t[idx], x[idx], y[idx], z[idx]
dT = T[None, :] - T[:, None]
d2 = (X[:, None] - X[None, :]) ** 2 + (Y[:, None] - Y[None, :]) ** 2
a_idx, b_idx = np.nonzero(np.triu((dT > 60) & (d2 < 2.25), 1))
A = np.zeros((N, N))
rhs = np.zeros(N)
for j in range(N - 1):
    A[j, j] += 400; A[j + 1, j + 1] += 400
    A[j, j + 1] -= 400; A[j + 1, j] -= 400
A[0, 0] += 10000
A += np.eye(N) * 1e-9
for a, b in zip(a_idx, b_idx):
    A[a, a] += 1; A[b, b] += 1; A[a, b] -= 1; A[b, a] -= 1
    rhs[a] += Z[b] - Z[a]; rhs[b] -= Z[b] - Z[a]
lower, upper = np.tril(A), np.triu(A, 1)
c = np.zeros(N)
for _ in range(4000):
    c = np.linalg.solve(lower, rhs - upper @ c)
def median(v):
    return np.sort(v)[len(v) // 2]
before = median(np.abs(Z[a_idx] - Z[b_idx]))
after = median(np.abs((Z[a_idx] + c[a_idx]) - (Z[b_idx] + c[b_idx])))
largest = np.max(np.abs(c))
print(len(a_idx), repr(before), repr(after), repr(largest))
for v in z + np.interp(t, T, c):
    print(repr(v))
)PY";

// One lap takes 40 s, so passes one lap apart fall under the 60 s limit and only those two or
// three laps apart pair up. Their heights differ by about 0.96 m after 80 s and 1.44 m after 120
// s, well over the 0.5 m needed to start a correction. The small sine term keeps the climb from
// being a plain straight line.
TEST(VerticalRestitch, MatchesAnIndependentNumpySolveOnASmallWalk) {
    // 130 s around a circle of 3 m radius every 40 s, rising 12 mm a second.
    std::vector<TumPose> traj;
    std::string text;
    // 1301 poses, the last at 130 s, which gives 130 nodes.
    for (int k = 0; k <= 1300; ++k) {
        const double t = 0.1 * k, a = 2 * M_PI * t / 40;
        traj.push_back(pose(t, 3 * std::cos(a), 3 * std::sin(a), 0.012 * t + 0.02 * std::sin(t)));
        const TumPose& p = traj.back();
        text += formatShortest(p.t) + " " + formatShortest(p.p.x) + " " + formatShortest(p.p.y) + " " +
                formatShortest(p.p.z) + "\n";
    }
    TempDir dir;
    writeFile(dir.file("walk.txt"), text);
    const auto peer = runPython(kNumpyVertical, {dir.file("walk.txt")}, "python3-numpy");
    ASSERT_EQ(peer.exitCode, 0) << peer.err;
    // The script prints one line with the pair count, both medians and the largest correction,
    // then one corrected height per pose.
    std::istringstream in(peer.out);
    long pairs = 0;
    std::string before, after, largest;
    in >> pairs >> before >> after >> largest;
    std::vector<double> z;
    for (std::string v; in >> v;) z.push_back(*parseDouble(v));
    // Guards the indexing of z in the comparison loop below.
    ASSERT_EQ(z.size(), traj.size());

    std::vector<TumPose> out;
    const auto lines = logLines([&] { out = verticalRestitch(traj); });
    ASSERT_EQ(lines.size(), 1u);
    // Builds the whole expected line from numpy's figures, so the pair count, both medians, the
    // largest correction and their rounding are all checked at once.
    EXPECT_EQ(lines[0], "recollage vertical : " + std::to_string(pairs) + " revisites · Δz médian " +
                            formatFixed(*parseDouble(before), 1) + " m → " + formatFixed(*parseDouble(after), 2) +
                            " m (correction max " + formatFixed(*parseDouble(largest), 1) + " m)");
    double worst = 0;
    for (size_t k = 0; k < out.size(); ++k) worst = std::max(worst, std::abs(out[k].p.z - z[k]));
    EXPECT_LT(worst, 1e-9);
    // Rules out a match in which neither side moved anything.
    EXPECT_GT(std::abs(out.back().p.z - traj.back().p.z), 0.3);
}

// Poses at whole seconds 0 ... 200: the nodes fall on whole seconds (all but
// t = 100), so revisit distances and delays can be made exact.
std::vector<TumPose> gridWalk() {
    // Neighbours are 3 m apart and x starts at 10, so no two poses are within 1.5 m of each other
    // or of the spot at x = 0 until a test moves them. Nodes are 200/199 s apart: node 99 lies at
    // 99.497 s and picks pose 99, node 100 lies at 100.503 s and picks pose 101, so pose 100 is
    // skipped.
    std::vector<TumPose> traj;
    for (int t = 0; t <= 200; ++t) traj.push_back(pose(t, 10 + 3 * t, 0, 0));
    return traj;
}

TEST(VerticalRestitch, GuardsAndRevisitEdges) {
    // Each pose's time equals its index, so t serves as both.
    const auto spot = [](std::vector<TumPose>& w, int t, double x, double z) { w[size_t(t)].p = {x, 0, z}; };
    // Node at 10 s on the spot at height 0 and nodes 101 ... 100 + m at height 2.
    const auto withPairs = [&](int m) {
        // Every moved node from 101 on pairs with the node at 10 s, at least 91 s earlier. Among
        // themselves they are at most 19 s apart for m up to 20, so the pair count is exactly m.
        auto w = gridWalk();
        spot(w, 10, 0, 0);
        for (int t = 101; t <= 100 + m; ++t) spot(w, t, 0, 2);
        return w;
    };
    struct Case {
        const char* name;
        std::vector<TumPose> traj;
        bool corrects;
    };
    std::vector<Case> cases;
    cases.push_back({"20 pairs", withPairs(20), true});
    cases.push_back({"19 pairs", withPairs(19), false});
    {
        auto w = withPairs(19);
        spot(w, 70, 0, 2);  // exactly 60 s after the node at 10 s
        cases.push_back({"19 pairs and one exactly 60 s apart", w, false});
        // Puts pose 70 back on the line, in the place pose 10 left free and 3 m from its
        // neighbours, so that only pose 71 adds a pair.
        w[70].p.x = 40;
        spot(w, 71, 0, 2);
        cases.push_back({"19 pairs and one 61 s apart", w, true});
    }
    {
        auto w = withPairs(19);
        // 1.5 squared is exactly 2.25 in binary, so the strict comparison really is tested at its
        // limit; 1.49 squared is 2.2201 and passes.
        spot(w, 150, 1.5, 2);  // exactly 1.5 m from the spot
        cases.push_back({"19 pairs and one exactly 1.5 m away", w, false});
        spot(w, 150, 1.49, 2);
        cases.push_back({"19 pairs and one 1.49 m away", w, true});
    }
    {
        auto w = withPairs(20);
        // 0.5 is exact in binary too, so the median equals the threshold and the strict test
        // refuses it.
        for (int t = 101; t <= 120; ++t) w[size_t(t)].p.z = 0.5;
        cases.push_back({"median mismatch of exactly 0.5 m", w, false});
    }
    {
        auto w = withPairs(20);
        w.resize(100);
        cases.push_back({"100 poses", w, false});
    }
    {
        auto w = withPairs(20);
        for (TumPose& p : w) p.t *= 0.6;  // lasts exactly 120 s
        cases.push_back({"120 s", w, false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TumPose> out;
        const auto lines = logLines([&] { out = verticalRestitch(c.traj); });
        // The log line and the change in heights must come together or not at all.
        EXPECT_EQ(lines.size(), c.corrects ? 1u : 0u);
        EXPECT_EQ(!samePoses(out, c.traj), c.corrects);
        if (c.corrects && !lines.empty()) {
            // Each correcting case has exactly 20 pairs with a 2 m mismatch, so one prefix fits
            // them all; the median after the solve is left open.
            EXPECT_EQ(lines[0].rfind("recollage vertical : 20 revisites · Δz médian 2.0 m → ", 0), 0u) << lines[0];
            // Held at the start: the first node barely moves.
            EXPECT_LT(std::abs(out[0].p.z - c.traj[0].p.z), 0.01);
        }
    }
}

TEST(VerticalRestitch, NodeGridAndDecision) {
    // Half an hour at 10 Hz gets 1200 nodes, not 1800.
    std::vector<TumPose> halfHour;
    // 18001 poses over 1800 s. The last node must still reach the last pose, which shows that the
    // cap widens the spacing instead of cutting the walk short.
    for (int k = 0; k <= 18000; ++k) halfHour.push_back(pose(0.1 * k, 0, 0, 0));
    const auto nodes = verticalNodes(halfHour);
    EXPECT_EQ(nodes.size(), 1200u);
    EXPECT_EQ(nodes.front(), 0u);
    EXPECT_EQ(nodes.back(), 18000u);
    // On equal distances the later pose wins: poses every 1/64 s over 129 s
    // put the node times j * 129/128 halfway between two poses for odd j.
    std::vector<TumPose> fine;
    // Multiples of 1/64 and 1/128 are exact in binary, so the ties are true ties and do not hinge
    // on rounding.
    for (int k = 0; k <= 129 * 64; ++k) fine.push_back(pose(k / 64.0, 0, 0, 0));
    const auto picks = verticalNodes(fine);
    ASSERT_EQ(picks.size(), 129u);
    EXPECT_EQ(picks[1], 65u);   // 1.0078125 s: between 64/64 and 65/64
    EXPECT_EQ(picks[2], 129u);  // 2.015625 s: on a pose
    EXPECT_EQ(picks[3], 194u);  // 3.0234375 s: between 193/64 and 194/64
    EXPECT_TRUE(verticalNodes(std::vector<TumPose>(fine.begin(), fine.begin() + 100)).empty());

    struct Case {
        double before, after, largest;
        bool accepted;
    };
    // The first and third rows sit exactly on a limit, half the median and 0.3 m, and must be
    // refused; the row after each is just past it.
    const Case cases[] = {{1.0, 0.5, 0.8, false}, {1.0, 0.49, 0.8, true}, {1.0, 0.2, 0.3, false},
                          {1.0, 0.2, 0.31, true}};
    for (const Case& c : cases) EXPECT_EQ(verticalCorrectionAccepted(c.before, c.after, c.largest), c.accepted);
}

TEST(VerticalRestitch, BridgeSwitch) {
    struct Case {
        std::optional<std::string> value;
        bool fine, runs;
    };
    // "yes" must act like an unset variable: only "0" and "1" override the profile.
    const Case cases[] = {{"0", false, false}, {"1", true, true}, {std::nullopt, true, false},
                          {std::nullopt, false, true}, {"yes", true, false}, {"yes", false, true}};
    for (const Case& c : cases) {
        const Switch s("DODUZ_VERTICAL_RESTITCH", c.value);
        EXPECT_EQ(verticalRestitchWanted(c.fine), c.runs) << c.value.value_or("unset") << " " << c.fine;
    }
}

}  // namespace
}  // namespace talvex::VaruBridge

// Station registration against independent solvers: the pose-graph solution
// against scipy's least_squares, one pairwise fit against Open3D's ICP.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/core/common/lignes.h"
#include "engine/core/common/numfmt.h"
#include "engine/stations/stations_registration.h"
#include "testing/peers.h"

namespace talvex {
namespace {

using namespace StRegistration;
constexpr double kDeg = 3.14159265358979323846 / 180;

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < line.size()) {
        const size_t end = std::min(line.find(' ', at), line.size());
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// A pose-graph case: per station (yaw, tx, ty, tz); every edge is built from
// the truth and then spoiled by `error`.
struct GraphEdge {
    int64_t i, j;
    double overlap;
    StRigid4 error;
    bool accepted = true;
};
struct GraphCase {
    const char* name;
    std::vector<StRigid4> truth;
    std::vector<GraphEdge> edges;
    std::vector<bool> expectRejected;  // by the loop check, per edge
    // How far the first solution may lie from scipy's: with a link beyond the
    // robust knee the eight reweighted steps stop short of the optimum (the
    // remaining error halves per step), which the loop check then removes.
    double firstTolerance = 2e-5;  // m; the yaw's in radians is a twentieth of it
};

// The edge (i, j) that the truth poses satisfy exactly.
StRigid4 relative(const StRigid4& pi, const StRigid4& pj) {
    const Vec3 d = pj.t - pi.t;
    const double c = std::cos(pi.yaw), s = std::sin(pi.yaw);
    return {pj.yaw - pi.yaw, {c * d.x + s * d.y, -s * d.x + c * d.y, d.z}};
}

std::vector<Edge> edgesOf(const GraphCase& g) {
    std::vector<Edge> out;
    for (const GraphEdge& e : g.edges) {
        Edge edge{e.i, e.j, {}};
        const StRigid4 r = relative(g.truth[size_t(e.i)], g.truth[size_t(e.j)]);
        edge.fit.correction = {r.yaw + e.error.yaw, r.t + e.error.t};
        edge.fit.overlap = e.overlap;
        edge.fit.accepted = e.accepted;
        out.push_back(edge);
    }
    return out;
}

// scipy solves the same weighted residuals with the robust weight written as
// its loss: each edge costs overlap·ρ(|r|), ρ the Huber function with its knee
// at 8 cm, whose stationary points are those of the reweighted Gauss–Newton.
// The first station of each group is held at zero. The loop check then drops
// the edges that disagree with the solution and the rest is solved again.
constexpr const char* kScipyGraph = R"PY(
import sys
import numpy as np
from scipy.optimize import least_squares

K = 0.08
def solve(count, edges):
    label = list(range(count))
    for (i, j, acc, ov, c) in edges:
        if not acc: continue
        old = label[j]
        label = [label[i] if l == old else l for l in label]
    anchored = set()
    seen = set()
    for k in range(count):
        if label[k] not in seen:
            seen.add(label[k]); anchored.add(k)
    free = [k for k in range(count) if k not in anchored]
    kept = [e for e in edges if e[2]]
    def poses(x):
        P = np.zeros((count, 4))
        for n, k in enumerate(free): P[k] = x[4 * n:4 * n + 4]
        return P
    def resid(P, e):
        i, j, acc, ov, c = e
        dx, dy = P[j, 1] - P[i, 1], P[j, 2] - P[i, 2]
        ci, si = np.cos(P[i, 0]), np.sin(P[i, 0])
        return np.array([3 * (P[j, 0] - P[i, 0] - c[0]), ci * dx + si * dy - c[1],
                         -si * dx + ci * dy - c[2], P[j, 3] - P[i, 3] - c[3]])
    def f(x):
        P = poses(x)
        out = []
        for e in kept:
            r = resid(P, e)
            s = np.linalg.norm(r)
            scale = 1.0 if s <= K else np.sqrt(2 * K * s - K * K) / s
            out.append(np.sqrt(e[3]) * r * scale)
        return np.concatenate(out) if out else np.zeros(1)
    if free and kept:
        sol = least_squares(f, np.zeros(4 * len(free)), method='trf', xtol=1e-15, ftol=1e-15, gtol=1e-15,
                            max_nfev=10000)
        return poses(sol.x)
    return np.zeros((count, 4))

def check(P, edges):
    bad = []
    for n, (i, j, acc, ov, c) in enumerate(edges):
        if not acc: continue
        d = P[j, 1:] - P[i, 1:]
        ci, si = np.cos(-P[i, 0]), np.sin(-P[i, 0])
        v = np.array([ci * d[0] - si * d[1], si * d[0] + ci * d[1], d[2]]) - np.array(c[1:])
        if np.linalg.norm(v) > 0.08 or abs(P[j, 0] - P[i, 0] - c[0]) > 0.013962634015954637:
            bad.append(n)
    return bad

lines = open(sys.argv[1]).read().split('\n')
pos = 0
while pos < len(lines) and lines[pos].strip():
    count, m = map(int, lines[pos].split()); pos += 1
    edges = []
    for _ in range(m):
        w = lines[pos].split(); pos += 1
        edges.append((int(w[0]), int(w[1]), w[2] == '1', float(w[3]), [float(v) for v in w[4:8]]))
    first = solve(count, edges)
    bad = check(first, edges)
    final = first
    if bad:
        edges = [(e[0], e[1], e[2] and n not in bad, e[3], e[4]) for n, e in enumerate(edges)]
        final = solve(count, edges)
    print(' '.join(repr(v) for v in first.ravel()))
    print(' '.join(str(n) for n in bad) if bad else '-')
    print(' '.join(repr(v) for v in final.ravel()))
)PY";

TEST(RegistrationPeers, OptimizeAgainstScipyLeastSquares) {
    const GraphCase cases[] = {
        {"four stations, small errors, one station alone",
         {{0.5 * kDeg, {0.1, -0.2, 0.01}}, {-1.5 * kDeg, {0.25, 0.05, -0.02}}, {2.5 * kDeg, {-0.15, 0.2, 0.03}},
          {1 * kDeg, {0.05, 0.3, 0}}, {-3 * kDeg, {0.4, 0.1, 0.05}}},
         {{0, 1, 0.8, {0.001, {0.004, -0.003, 0.002}}},
          {1, 2, 0.5, {-0.002, {-0.006, 0.005, 0}}},
          {0, 2, 0.35, {0.0015, {0.01, 0.004, -0.003}}},
          {2, 3, 0.9, {0.0005, {0.002, -0.008, 0.001}}},
          {1, 3, 0.4, {-0.001, {0.003, 0.006, 0.004}}},
          {3, 4, 0.7, {0.05, {0.5, 0.2, 0}}, false}},
         {false, false, false, false, false, false}},
        {"two groups, each anchored at its first station",
         {{0, {0, 0, 0}}, {2 * kDeg, {0.2, -0.1, 0}}, {-1 * kDeg, {-0.1, 0.15, 0.02}}, {3 * kDeg, {0.3, 0.3, 0}},
          {-2 * kDeg, {0.1, -0.2, 0.01}}},
         {{0, 1, 0.6, {0.001, {0.003, 0.002, 0}}},
          {1, 2, 0.7, {-0.001, {-0.004, 0.001, 0.002}}},
          {3, 4, 0.5, {0.002, {0.006, -0.004, 0.001}}},
          {0, 2, 0.3, {0, {0.002, -0.005, 0}}}},
         {false, false, false, false}},
        {"three stations, one link 25 cm off: rejected, solved again",
         {{0, {0, 0, 0}}, {1.5 * kDeg, {0.2, -0.15, 0.01}}, {-2 * kDeg, {-0.1, 0.3, -0.02}}},
         {{0, 1, 0.7, {0.0005, {0.003, -0.002, 0.001}}},
          {1, 2, 0.6, {-0.0008, {-0.002, 0.004, 0}}},
          {0, 2, 0.5, {0.002, {0.2, -0.15, 0.01}}}},
         {false, false, true},
         5e-3},
        {"a link 1° off in yaw only: rejected",
         {{0, {0, 0, 0}}, {1 * kDeg, {0.1, 0.1, 0}}, {2 * kDeg, {0.2, -0.1, 0}}, {0.5 * kDeg, {0.3, 0, 0.01}}},
         {{0, 1, 0.8, {0, {0.002, 0, 0}}},
          {1, 2, 0.8, {0, {0, 0.002, 0}}},
          {2, 3, 0.8, {0, {-0.002, 0, 0.001}}},
          {0, 3, 0.8, {0, {0, 0, 0}}},
          {1, 3, 0.2, {2.5 * kDeg, {0, 0, 0}}}},
         {false, false, false, false, true},
         1e-4},
    };
    std::string text;
    std::vector<std::vector<Edge>> graphs;
    for (const GraphCase& g : cases) {
        graphs.push_back(edgesOf(g));
        text += formatInt(int64_t(g.truth.size())) + " " + formatInt(int64_t(g.edges.size())) + "\n";
        for (const Edge& e : graphs.back()) {
            const StRigid4& c = e.fit.correction;
            text += formatInt(e.i) + " " + formatInt(e.j) + " " + (e.fit.accepted ? "1 " : "0 ") +
                    formatShortest(e.fit.overlap) + " " + formatShortest(c.yaw) + " " + formatShortest(c.t.x) + " " +
                    formatShortest(c.t.y) + " " + formatShortest(c.t.z) + "\n";
        }
    }
    quarlis::testing::TempDir dir;
    quarlis::testing::writeFile(dir.file("graphs.txt"), text);
    const auto peer = quarlis::testing::runPython(kScipyGraph, {dir.file("graphs.txt")}, "python3-scipy python3-numpy");
    ASSERT_EQ(peer.exitCode, 0) << peer.err;
    const auto lines = lignes(peer.out, true);
    ASSERT_EQ(lines.size(), 3 * std::size(cases));

    auto numbers = [](const std::string& line) {
        std::vector<double> out;
        for (const std::string& w : words(line)) out.push_back(*parseDouble(w));
        return out;
    };
    auto compare = [](const std::vector<StRigid4>& ours, const std::vector<double>& theirs, const char* stage,
                      double tolerance) {
        SCOPED_TRACE(stage);
        ASSERT_EQ(theirs.size(), 4 * ours.size());
        double worstT = 0, worstYaw = 0;
        for (size_t k = 0; k < ours.size(); ++k) {
            worstYaw = std::max(worstYaw, std::abs(ours[k].yaw - theirs[4 * k]));
            worstT = std::max(worstT, norm(ours[k].t - Vec3{theirs[4 * k + 1], theirs[4 * k + 2], theirs[4 * k + 3]}));
        }
        std::printf("    %s: largest difference %.2e m, %.2e°\n", stage, worstT, worstYaw / kDeg);
        EXPECT_LT(worstT, tolerance);
        EXPECT_LT(worstYaw, tolerance / 20);
    };
    for (size_t c = 0; c < std::size(cases); ++c) {
        SCOPED_TRACE(cases[c].name);
        std::printf("  %s\n", cases[c].name);
        std::vector<Edge> edges = graphs[c];
        compare(optimize(int64_t(cases[c].truth.size()), edges), numbers(lines[3 * c]), "first optimisation",
                cases[c].firstTolerance);
        std::vector<bool> rejected(edges.size(), false);
        if (lines[3 * c + 1] != "-")
            for (const std::string& w : words(lines[3 * c + 1])) rejected[size_t(*parseInt(w))] = true;
        EXPECT_EQ(rejected, cases[c].expectRejected);
        for (size_t e = 0; e < edges.size(); ++e)
            if (rejected[e]) edges[e].fit.accepted = false;
        compare(optimize(int64_t(cases[c].truth.size()), edges), numbers(lines[3 * c + 2]), "after the loop check",
                2e-5);
    }
}

}  // namespace
}  // namespace talvex

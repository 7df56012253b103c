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
#include "engine/core/common/parallel.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "engine/stations/stations_pipeline.h"
#include "engine/stations/stations_registration.h"
#include "testing/peers.h"
#include "testing/shared_scans.h"
#include "testing/station_walk.h"
#include "testing/trajectory_eval.h"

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

// A one-room station walk placed by a trajectory spoiled per station, run
// through the pipeline on 1, 2 and 8 workers; the registration's input and
// output clouds kept.
struct WalkRun {
    StPipeline::Output out;
    std::vector<StCloud> before, after;
    double reach = 0;
    std::vector<StTransit> transits;
};
struct Walk {
    quarlis::testing::TempDir dir;
    std::string folder;
    std::vector<quarlis::scansim::StationTruth> truth;
    std::vector<VaruBridge::TumPose> exact, spoiled;
    std::vector<WalkRun> runs;  // 1, 2 and 8 workers
};
const std::vector<quarlis::testing::StationError> kSpoils = {
    {0.5, {0.05, 0, 0}}, {-1.5, {0.15, -0.1, 0.02}}, {3, {-0.2, 0.15, -0.03}},
    {-2.5, {0.25, 0, 0}}, {2, {-0.1, -0.2, 0.05}}, {-1, {0.05, 0.15, 0}}};
const int kWorkers[] = {1, 2, 8};

class RegistrationWalk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        walk_ = new Walk;
        Walk& w = *walk_;
        const quarlis::scansim::ScanSimOptions o = quarlis::testing::roomLoopStations();
        w.folder = w.dir.file("piece");
        const auto made = quarlis::testing::copyOfSharedScan("room_loop_stations", o, w.folder);
        ASSERT_TRUE(made.ok) << made.error;
        w.truth = quarlis::testing::readStationTruth(w.folder + "/truth/stations.txt");
        ASSERT_EQ(w.truth.size(), kSpoils.size());
        RosbagReader reader(made.bagPath);
        const auto bag = RosMessageDecoder::readLidarBag(reader);
        w.exact = quarlis::testing::truthPoses(w.folder);
        w.spoiled = quarlis::testing::perturbTrajectory(w.exact, w.truth, kSpoils);
        std::vector<StPose> ps;
        for (const auto& p : w.spoiled) ps.push_back({p.t, p.p, p.q});
        const auto windows =
            StPipeline::applies(quarlis::testing::stationRows(w.truth), stReadPresses(w.folder), ps);
        ASSERT_TRUE(windows);
        for (int workers : kWorkers) {
            setProcessorCountForTesting(workers);
            WalkRun r;
            StPipeline::Stages stages = StPipeline::engineStages();
            const auto registration = stages.registration;
            stages.registration = [&](std::vector<StCloud>& clouds, double reach, const std::vector<StTransit>& transits,
                                      const std::function<void(double)>& progress) {
                r.before = clouds;
                r.reach = reach;
                r.transits = transits;
                auto links = registration(clouds, reach, transits, progress);
                r.after = clouds;
                return links;
            };
            r.out = StPipeline::run(bag.scans, bag.imu, w.spoiled, *windows, w.folder, StOptions{}, {}, stages);
            w.runs.push_back(std::move(r));
        }
        setProcessorCountForTesting(0);
    }
    static void TearDownTestSuite() {
        delete walk_;
        walk_ = nullptr;
    }
    static Walk* walk_;
};
Walk* RegistrationWalk::walk_ = nullptr;

// The report, the registered clouds and the corrected trajectory do not depend
// on the number of workers.
TEST_F(RegistrationWalk, SameResultOnAnyWorkerCount) {
    ASSERT_EQ(walk_->runs.size(), std::size(kWorkers));
    auto reportOf = [](const WalkRun& r) {
        StReport report = r.out.report;
        report.elapsed = 0;
        return encodeReportJson(report).value_or("");
    };
    const WalkRun& one = walk_->runs[0];
    ASSERT_FALSE(reportOf(one).empty());
    ASSERT_FALSE(one.out.report.links.empty());
    for (size_t k = 1; k < walk_->runs.size(); ++k) {
        SCOPED_TRACE(kWorkers[k]);
        const WalkRun& r = walk_->runs[k];
        EXPECT_EQ(reportOf(r), reportOf(one));
        ASSERT_EQ(r.after.size(), one.after.size());
        for (size_t c = 0; c < r.after.size(); ++c) {
            EXPECT_EQ(r.after[c].yaw, one.after[c].yaw);
            EXPECT_EQ(r.after[c].shift, one.after[c].shift);
            ASSERT_EQ(r.after[c].samples.size(), one.after[c].samples.size());
            size_t differ = 0;
            for (size_t i = 0; i < r.after[c].samples.size(); ++i)
                differ += r.after[c].samples[i].p == one.after[c].samples[i].p ? 0 : 1;
            EXPECT_EQ(differ, 0u) << "station " << c;
        }
        EXPECT_EQ(r.out.cloud.x, one.out.cloud.x);
        EXPECT_EQ(r.out.cloud.y, one.out.cloud.y);
        EXPECT_EQ(r.out.cloud.z, one.out.cloud.z);
        ASSERT_EQ(r.out.trajectory.size(), one.out.trajectory.size());
        for (size_t i = 0; i < r.out.trajectory.size(); ++i) {
            ASSERT_EQ(r.out.trajectory[i].p, one.out.trajectory[i].p) << i;
        }
    }
}

// Station k's spoil as a map from true positions to spoiled ones.
SE3 spoilOf(size_t k, const std::vector<quarlis::scansim::StationTruth>& truth) {
    const double a = kSpoils[k].yawDeg * kDeg;
    const Mat3 R = Mat3::fromQuaternion(Quaternion{0, 0, std::sin(a / 2), std::cos(a / 2)});
    const Vec3 axis = truth[k].axis;
    return {R, axis - R.apply(axis) + kSpoils[k].offset};
}

SE3 rigidAbout(const StRigid4& r, const Vec3& pivot) {
    const Mat3 R = Mat3::fromQuaternion(Quaternion{0, 0, std::sin(r.yaw / 2), std::cos(r.yaw / 2)});
    return {R, pivot + r.t - R.apply(pivot)};
}

// How far apart two transforms put a set of points, and the angle between
// their rotations.
std::pair<double, double> apart(const SE3& a, const SE3& b, const std::vector<Vec3>& at) {
    double worst = 0;
    for (const Vec3& p : at) worst = std::max(worst, norm(a.apply(p) - b.apply(p)));
    const Mat3 d = a.R.transpose().mul(b.R);
    const double c = std::clamp((d(0, 0) + d(1, 1) + d(2, 2) - 1) / 2, -1.0, 1.0);
    return {worst, std::acos(c)};
}

// One pairwise fit (the second station onto the first, as the registration
// makes it) against Open3D's point-to-plane ICP on the same two station clouds
// (thinned to 5 cm, then 2 cm, for it): the two transforms put any point of the source's
// box within a centimetre of each other.
TEST_F(RegistrationWalk, FitAgreesWithOpen3dPointToPlane) {
    const auto& before = walk_->runs.at(0).before;
    ASSERT_GE(before.size(), 2u);
    Vec3 pivot;
    for (const StCloud& c : before) pivot += c.center;
    pivot = pivot / double(before.size());
    const StSurfaceMap target(before[0].samples, 0.3), source(before[1].samples, 0.3);
    const Fit f = fit(source, target, pivot, StRigid4{}, false);
    ASSERT_TRUE(f.accepted) << f.reason;

    quarlis::testing::TempDir dir;
    // Little-endian doubles, x y z per point.
    auto write = [&](const StCloud& c, const std::string& name) {
        std::string bytes;
        for (const StSample& x : c.samples)
            for (double v : {x.p.x, x.p.y, x.p.z}) bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
        quarlis::testing::writeFile(dir.file(name), bytes);
    };
    write(before[0], "target.xyz");
    write(before[1], "source.xyz");
    const auto peer = quarlis::testing::runPython(R"PY(
import os, sys, time
os.environ['OMP_NUM_THREADS'] = '1'  # spinning threads on a loaded machine cost far more than they give
import numpy as np
import open3d as o3d
start = time.time()
reg = o3d.pipelines.registration
def load(path):
    pc = o3d.geometry.PointCloud()
    pc.points = o3d.utility.Vector3dVector(np.fromfile(path, dtype='<f8').reshape(-1, 3))
    return pc
source, target = load(sys.argv[1]), load(sys.argv[2])
T = np.eye(4)
# Coarse to fine: 5 cm points while far, 2 cm to finish. Each stage stops
# once fitness and RMSE change by less than 1e-8: on this walk its transform
# ends within 3 µm of where 1e-10 leads it, in fewer iterations.
for voxel, reaches in ((0.05, (0.5, 0.2)), (0.02, (0.08, 0.04))):
    s, t = source.voxel_down_sample(voxel), target.voxel_down_sample(voxel)
    t.estimate_normals(o3d.geometry.KDTreeSearchParamHybrid(radius=4 * voxel, max_nn=30))
    for reach in reaches:
        r = reg.registration_icp(s, t, reach, T, reg.TransformationEstimationPointToPlane(),
                                 reg.ICPConvergenceCriteria(1e-8, 1e-8, 60))
        T = r.transformation
print(' '.join(repr(v) for v in T.ravel()))
print(repr(r.fitness), repr(r.inlier_rmse), '%.1f s' % (time.time() - start))
)PY",
                                                  {dir.file("source.xyz"), dir.file("target.xyz")},
                                                  "python3-open3d python3-numpy");
    ASSERT_EQ(peer.exitCode, 0) << peer.err;
    const auto lines = lignes(peer.out, true);
    ASSERT_EQ(lines.size(), 2u);
    const auto m = words(lines[0]);
    ASSERT_EQ(m.size(), 16u);
    SE3 icp;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) icp.R(r, c) = *parseDouble(m[size_t(4 * r + c)]);
    }
    icp.t = {*parseDouble(m[3]), *parseDouble(m[7]), *parseDouble(m[11])};

    // Where the clouds are: their centres and the corners of the source's box.
    std::vector<Vec3> at = {before[0].center, before[1].center};
    Vec3 lo = before[1].samples[0].p, hi = lo;
    for (const StSample& x : before[1].samples) {
        lo = {std::min(lo.x, x.p.x), std::min(lo.y, x.p.y), std::min(lo.z, x.p.z)};
        hi = {std::max(hi.x, x.p.x), std::max(hi.y, x.p.y), std::max(hi.z, x.p.z)};
    }
    for (int k = 0; k < 8; ++k) at.push_back({k & 1 ? hi.x : lo.x, k & 2 ? hi.y : lo.y, k & 4 ? hi.z : lo.z});
    const SE3 ours = rigidAbout(f.correction, pivot);
    // The truth: undo the second station's spoil, then spoil as the first.
    const SE3 truth = spoilOf(0, walk_->truth).compose(spoilOf(1, walk_->truth).inverse());
    const auto [gap, angle] = apart(ours, icp, at);
    const auto [oursOff, oursAngle] = apart(ours, truth, at);
    const auto [icpOff, icpAngle] = apart(icp, truth, at);
    std::printf("fit against ICP: %.2f mm, %.4f° (ICP %s); against the truth: fit %.2f mm %.4f°, ICP %.2f mm %.4f°\n",
                gap * 1000, angle / kDeg, lines[1].c_str(), oursOff * 1000, oursAngle / kDeg, icpOff * 1000,
                icpAngle / kDeg);
    EXPECT_LT(gap, 0.01);
    EXPECT_LT(angle, 0.05 * kDeg);
}

// Registration against the truth: the stations' yaws relative to the first
// one within 0.1°, one group, and the corrected trajectory no worse than the
// spoiled one it came from.
TEST_F(RegistrationWalk, RegisteredYawsAndTrajectoryAgainstTheTruth) {
    const WalkRun& r = walk_->runs.at(0);
    ASSERT_EQ(r.after.size(), kSpoils.size());
    EXPECT_EQ(r.out.report.components, 1);
    double worst = 0;
    for (size_t k = 1; k < r.after.size(); ++k) {
        // A registered station's yaw undoes its spoil, up to the first one's.
        const double left = (r.after[k].yaw + kSpoils[k].yawDeg * kDeg) - (r.after[0].yaw + kSpoils[0].yawDeg * kDeg);
        std::printf("station %zu: spoiled by %+.2f°, relative yaw left %+.4f°\n", k + 1, kSpoils[k].yawDeg,
                    left / kDeg);
        worst = std::max(worst, std::abs(left));
    }
    EXPECT_LT(worst, 0.1 * kDeg);

    auto timed = [](const std::vector<VaruBridge::TumPose>& poses) {
        std::vector<quarlis::testing::TimedPose> out;
        for (const auto& p : poses) out.push_back({p.t, {Mat3::fromQuaternion(p.q), p.p}});
        return out;
    };
    const auto truth = timed(walk_->exact);
    const auto input = quarlis::testing::evaluateTrajectory(truth, timed(walk_->spoiled));
    const auto corrected = quarlis::testing::evaluateTrajectory(truth, timed(r.out.trajectory));
    std::printf("trajectory ATE: %.2f cm spoiled, %.2f cm corrected (largest %.2f → %.2f cm)\n", 100 * input.ateRmse,
                100 * corrected.ateRmse, 100 * input.ateMax, 100 * corrected.ateMax);
    EXPECT_EQ(corrected.matched, input.matched);
    EXPECT_LE(corrected.ateRmse, input.ateRmse);
}

// Six stations in one room, placed by the trajectory spoiled per station (yaw
// 0.5° to 3°, offsets 5 to 25 cm): after registration they sit on the truth's
// axes up to one four-degree-of-freedom alignment. (Two stations more than
// about 0.8 m apart along a wall's normal are beyond the pairwise fit's reach.)
TEST_F(RegistrationWalk, SpoiledStationsComeTogether) {
    const auto& truth = walk_->truth;
    const StPipeline::Output& out = walk_->runs.at(0).out;
    ASSERT_EQ(truth.size(), 6u);
    ASSERT_EQ(out.report.stations.size(), truth.size());
    for (const StLink& l : out.report.links)
        std::printf("link %lld → %lld: %s, overlap %.2f, p90 %.1f cm, %s\n", (long long)l.from, (long long)l.to,
                    l.accepted ? "accepted" : "refused", l.overlap, l.residualCM, l.reason.c_str());

    // The best yaw and translation from the registered centres onto the truth's axes.
    const size_t n = truth.size();
    auto centre = [&](size_t k) {
        const auto& p = out.report.stations[k].position;
        return Vec3(p[0], p[1], p[2]);
    };
    Vec3 mc, mt;
    for (size_t k = 0; k < n; ++k) {
        mc += centre(k);
        mt += truth[k].axis;
    }
    mc = mc / double(n);
    mt = mt / double(n);
    double sxx = 0, sxy = 0;
    for (size_t k = 0; k < n; ++k) {
        const Vec3 a = centre(k) - mc, b = truth[k].axis - mt;
        sxx += a.x * b.x + a.y * b.y;
        sxy += a.x * b.y - a.y * b.x;
    }
    const double theta = std::atan2(sxy, sxx);
    auto rms = [&](bool aligned, bool registered) {
        double sum = 0;
        for (size_t k = 0; k < n; ++k) {
            Vec3 a = registered ? centre(k) : truth[k].axis + kSpoils[k].offset;
            if (aligned) {
                const Vec3 d = a - mc;
                a = Vec3{std::cos(theta) * d.x - std::sin(theta) * d.y, std::sin(theta) * d.x + std::cos(theta) * d.y, d.z} + mt;
            }
            const Vec3 e = a - truth[k].axis;
            sum += dot(e, e);
        }
        return std::sqrt(sum / double(n));
    };
    std::printf("station centres: %.1f cm RMS before registration, %.1f cm after (aligned %.1f cm), %lld group(s)\n",
                100 * rms(false, false), 100 * rms(false, true), 100 * rms(true, true),
                (long long)out.report.components);
    EXPECT_EQ(out.report.components, 1);
    EXPECT_LT(rms(true, true), 0.02);
}

// The walk's station clouds put back on the truth: each spoil undone about
// its axis and each height set to the truth's (the chained heights carry the
// inertial rises' own errors).
std::vector<StCloud> truthClouds(const Walk& w) {
    std::vector<StCloud> clouds = w.runs.at(0).before;
    for (size_t k = 0; k < clouds.size(); ++k) {
        const StRigid4 spoil{kSpoils[k].yawDeg * kDeg, {kSpoils[k].offset.x, kSpoils[k].offset.y, 0}};
        apply(clouds[k], inverse(spoil), w.truth[k].axis);
        apply(clouds[k], {0, {0, 0, w.truth[k].axis.z - clouds[k].center.z}}, {});
    }
    return clouds;
}

// RMS distance of the centres from the truth's axes after the one yaw and
// shift that best takes them there.
double alignedRms(const std::vector<StCloud>& clouds, const std::vector<quarlis::scansim::StationTruth>& truth) {
    const size_t n = clouds.size();
    Vec3 mc, mt;
    for (size_t k = 0; k < n; ++k) {
        mc += clouds[k].center;
        mt += truth[k].axis;
    }
    mc = mc / double(n);
    mt = mt / double(n);
    double sxx = 0, sxy = 0;
    for (size_t k = 0; k < n; ++k) {
        const Vec3 a = clouds[k].center - mc, b = truth[k].axis - mt;
        sxx += a.x * b.x + a.y * b.y;
        sxy += a.x * b.y - a.y * b.x;
    }
    const double th = std::atan2(sxy, sxx);
    double sum = 0;
    for (size_t k = 0; k < n; ++k) {
        const Vec3 e = transformPoint(clouds[k].center, {th, {}}, mc) + (mt - mc) - truth[k].axis;
        sum += dot(e, e);
    }
    return std::sqrt(sum / double(n));
}

// From the truth no station moves by more than a centimetre (nor turns by
// more than 0.03°); from the chained heights the
// registration brings the heights nearer the truth's.
TEST_F(RegistrationWalk, FromTheTruthNothingMoves) {
    const Walk& w = *walk_;
    const WalkRun& r = w.runs.at(0);
    const std::vector<StCloud> truth = truthClouds(w);
    for (size_t k = 0; k < truth.size(); ++k) ASSERT_LT(norm(truth[k].center - w.truth[k].axis), 1e-3) << k;
    std::vector<StCloud> clouds = truth;
    const auto links = run(clouds, r.reach, r.transits, {});
    double moved = 0, turned = 0;
    for (size_t k = 0; k < clouds.size(); ++k) {
        moved = std::max(moved, norm(clouds[k].center - truth[k].center));
        turned = std::max(turned, std::abs(clouds[k].yaw - truth[k].yaw));
    }
    std::printf("from the truth: largest move %.2f mm, largest turn %.4f°, %zu links\n", 1000 * moved, turned / kDeg,
                links.size());
    EXPECT_LT(moved, 0.01);
    EXPECT_LT(turned, 0.03 * kDeg);

    // The same stations at their chained heights.
    std::vector<StCloud> chained = truth;
    double before = 0, after = 0;
    for (size_t k = 0; k < chained.size(); ++k) {
        const double z = r.before[k].center.z - w.truth[k].axis.z;
        apply(chained[k], {0, {0, 0, z}}, {});
    }
    auto heightRms = [&](const std::vector<StCloud>& cs) {
        double mean = 0, sum = 0;
        for (size_t k = 0; k < cs.size(); ++k) mean += (cs[k].center.z - w.truth[k].axis.z) / double(cs.size());
        for (size_t k = 0; k < cs.size(); ++k) sum += std::pow(cs[k].center.z - w.truth[k].axis.z - mean, 2);
        return std::sqrt(sum / double(cs.size()));
    };
    before = heightRms(chained);
    run(chained, r.reach, r.transits, {});
    after = heightRms(chained);
    std::printf("chained heights: %.2f cm RMS from the truth's (common shift aside) → %.2f cm registered\n",
                100 * before, 100 * after);
    EXPECT_LT(after, 0.005);
}

// Stations off by up to 60 cm and 3°: as a drifting trajectory leaves them
// (the error growing from station to station) and scattered (each its own,
// neighbours up to 75 cm apart). After registration their centres lie within
// 2 cm RMS of the truth's axes, one group; the relative yaws within 0.15°
// (a station turned by a few degrees has other surfels, and its fit's
// optimum moves by up to 0.1°, even when the fit starts from the truth).
TEST_F(RegistrationWalk, OffsetsUpTo60cm) {
    const Walk& w = *walk_;
    const WalkRun& r = w.runs.at(0);
    const std::vector<StCloud> truth = truthClouds(w);
    struct Case {
        const char* name;
        std::vector<quarlis::testing::StationError> spoils;
    } cases[] = {
        {"drift",
         {{0.5, {0.05, 0, 0}}, {-1.5, {0.15, -0.05, 0.01}}, {3, {0.25, -0.15, -0.02}}, {-2.5, {0.3, -0.3, 0}},
          {2, {0.45, -0.35, 0.02}}, {-1, {0.45, -0.6, 0}}}},
        {"scattered",
         {{2, {-0.2, 0.1, 0}}, {-1, {0.25, 0.45, 0.02}}, {1.5, {0.35, -0.1, 0}}, {-2.5, {0.05, 0.6, -0.02}},
          {0.5, {-0.3, -0.15, 0.01}}, {3, {0.15, -0.05, 0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<StCloud> clouds = truth;
        for (size_t k = 0; k < clouds.size(); ++k)
            apply(clouds[k], {c.spoils[k].yawDeg * kDeg, c.spoils[k].offset}, clouds[k].center);
        const double rmsBefore = alignedRms(clouds, w.truth);
        const auto links = run(clouds, r.reach, r.transits, {});
        for (const StLink& l : links)
            std::printf("  link %lld → %lld: %s, overlap %.2f, cond %.3f, %s\n", (long long)l.from, (long long)l.to,
                        l.accepted ? "accepted" : "refused", l.overlap, l.condition, l.reason.c_str());
        double worst = 0;
        for (size_t k = 1; k < clouds.size(); ++k)
            worst = std::max(worst, std::abs((clouds[k].yaw - truth[k].yaw) - (clouds[0].yaw - truth[0].yaw)));
        const double rmsAfter = alignedRms(clouds, w.truth);
        std::printf("%s: centres %.1f cm RMS → %.2f cm, worst relative yaw left %.3f°\n", c.name, 100 * rmsBefore,
                    100 * rmsAfter, worst / kDeg);
        EXPECT_LT(rmsAfter, 0.02);
        EXPECT_LT(worst, 0.15 * kDeg);
        for (const StCloud& cloud : clouds) EXPECT_EQ(cloud.component, 0);
    }
}

// Ten stations in one room, built from the truth (heights set to the
// truth's), spoiled by 0.5–2.75° and by offsets drifting from 5 to 60 cm:
// 39 links, one group, centres within 2 cm RMS of the truth's axes, relative
// yaws within 0.15°.
TEST(RegistrationWalkTen, TenStationsComeTogether) {
    quarlis::testing::TempDir dir;
    quarlis::scansim::ScanSimOptions o;
    o.scanName = "dix";
    o.durationSeconds = 260;
    o.stations = 10;
    o.stationPresses = true;
    o.stationLeverArm = 0.07;
    o.stationStillSeconds = 4;
    o.pointsPerSweep = 2500;
    const std::string folder = dir.file("dix");
    const auto made = quarlis::scansim::generateScan(folder, o);
    ASSERT_TRUE(made.ok) << made.error;
    const auto truth = quarlis::testing::readStationTruth(folder + "/truth/stations.txt");
    ASSERT_EQ(truth.size(), 10u);
    RosbagReader reader(made.bagPath);
    const auto bag = RosMessageDecoder::readLidarBag(reader);
    const auto exact = quarlis::testing::truthPoses(folder);
    std::vector<StPose> ps;
    for (const auto& p : exact) ps.push_back({p.t, p.p, p.q});
    const auto windows = StPipeline::applies(quarlis::testing::stationRows(truth), stReadPresses(folder), ps);
    ASSERT_TRUE(windows);
    std::vector<StCloud> built;
    std::vector<StTransit> transits;
    double reach = 0;
    StPipeline::Stages stages = StPipeline::engineStages();
    stages.registration = [&](std::vector<StCloud>& clouds, double r, const std::vector<StTransit>& t,
                              const std::function<void(double)>&) {
        built = clouds;
        transits = t;
        reach = r;
        return std::vector<StLink>{};
    };
    StPipeline::run(bag.scans, bag.imu, exact, *windows, folder, StOptions{}, {}, stages);
    ASSERT_EQ(built.size(), truth.size());
    for (size_t k = 0; k < built.size(); ++k) {
        apply(built[k], {0, {0, 0, truth[k].axis.z - built[k].center.z}}, {});
        ASSERT_LT(norm(built[k].center - truth[k].axis), 1e-3) << k;
    }
    std::vector<StCloud> clouds = built;
    for (size_t k = 0; k < clouds.size(); ++k) {
        const double yaw = (k % 2 ? -1 : 1) * (0.5 + 0.25 * double(k)) * kDeg;
        const double reachOff = 0.05 + 0.55 * double(k) / 9, angle = 0.4 * double(k);
        apply(clouds[k], {yaw, {reachOff * std::cos(angle), reachOff * std::sin(angle), 0.01 * double(k % 3)}},
              clouds[k].center);
    }
    const double rmsBefore = alignedRms(clouds, truth);
    const auto links = run(clouds, reach, transits, {});
    double worst = 0;
    for (size_t k = 1; k < clouds.size(); ++k)
        worst = std::max(worst, std::abs((clouds[k].yaw - built[k].yaw) - (clouds[0].yaw - built[0].yaw)));
    const double rmsAfter = alignedRms(clouds, truth);
    const auto accepted = std::count_if(links.begin(), links.end(), [](const StLink& l) { return l.accepted; });
    std::printf("ten stations: %zu links (%lld accepted), centres %.1f cm RMS → %.2f cm, worst relative yaw %.3f°\n",
                links.size(), (long long)accepted, 100 * rmsBefore, 100 * rmsAfter, worst / kDeg);
    EXPECT_LT(rmsAfter, 0.02);
    EXPECT_LT(worst, 0.15 * kDeg);
    for (const StCloud& cloud : clouds) EXPECT_EQ(cloud.component, 0);
}

}  // namespace
}  // namespace talvex

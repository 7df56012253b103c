/*
 * Runs the pose-graph optimiser, the ICP, the inertial filter and the whole LiDAR-inertial
 * odometry on data built by formula, without random input. The corridor feeds the ICP test, and
 * the room, seen from a moving sensor, feeds the odometry test. Each test returns a plain report
 * of figures. Apart from the pose graph, separate functions turn the reports into French lines, so
 * the texts can be checked on hand-made reports without running a test.
 */
#include "engine/odometry/diagnostics/self_tests.h"

#include <algorithm>
#include <cmath>

#include "engine/core/common/numfmt.h"
#include "engine/core/geometry/dense.h"
#include "engine/odometry/icp/lidar_odometry.h"
#include "engine/odometry/icp/voxel_hash_map.h"
#include "engine/odometry/lio/lio_filter.h"
#include "engine/odometry/lio/lio_odometry.h"
#include "engine/odometry/loop/pose_graph.h"

namespace talvex {

namespace {

Mat3 rotZ(double angle) { return expSO3({0, 0, angle}); }

// The synthetic sets step by repeated addition, so their counts follow from
// the rounding of the sums (20 is never reached from 0 in steps of 0.04).
constexpr double kStep = 0.04;

std::string fixed(double v, int decimals) { return formatFixed(v, decimals); }

std::string status(bool ok) { return ok ? "OK" : "FAIL"; }

std::string verdict(bool ok) { return ok ? "PASS" : "FAIL"; }

// "%2d"
std::string width2(int64_t v) {
    std::string s = formatInt(v);
    if (s.size() < 2) s.insert(0, 2 - s.size(), ' ');
    return s;
}

}  // namespace

PoseGraphSelfTestResult poseGraphSelfTest() {
    constexpr int kPoses = 24;
    std::vector<SE3> truth, start;
    for (int i = 0; i < kPoses; ++i) {
        const SE3 T{rotZ(0.12 * i), {double(i), 0.3 * i, 0}};
        // The drift turns each pose about the origin, position included, by 0.04 rad more than the
        // one before: none at pose 0, 0.92 rad at pose 23. That moves pose 23, 24.0 m from the
        // origin, by about 21.3 m.
        const Mat3 drift = rotZ(0.04 * i);
        truth.push_back(T);
        start.push_back({drift.mul(T.R), drift.apply(T.t)});
    }
    PoseGraph graph;
    for (const SE3& s : start) graph.addNode(s);
    for (int i = 1; i < kPoses; ++i)
        graph.addEdge({i - 1, i, truth[size_t(i - 1)].inverse().compose(truth[size_t(i)]), 100, 100, false});
    // Like the chain edges, the loop edge holds the exact relative motion, so the true walk
    // satisfies all edges at once and the drifted start does not.
    graph.addEdge({0, kPoses - 1, truth[0].inverse().compose(truth[kPoses - 1]), 100, 100, true});

    // The optimiser keeps node 0 nearly fixed: compare in its frame.
    const SE3 A = start[0].compose(truth[0].inverse());
    // Only positions are compared; an error in rotation alone does not show in the mean.
    auto meanError = [&](const std::vector<SE3>& Q) {
        double sum = 0;
        for (int i = 0; i < kPoses; ++i) sum += norm(Q[size_t(i)].t - A.compose(truth[size_t(i)]).t);
        return sum / kPoses;
    };
    PoseGraphSelfTestResult r;
    r.before = meanError(start);
    LoopClosureStats discarded;
    r.after = meanError(graph.optimize(60, 1e9, discarded));
    return r;
}

std::vector<Vec3> syntheticCorridor() {
    std::vector<Vec3> pts;
    pts.reserve(163326);
    // Each y slice holds 63 wall pairs and 100 floor and ceiling pairs, 326 points. The rounded
    // sums give 501 slices, hence the 163,326 points reserved. Changing the step or replacing the
    // sums by i * kStep can change these counts.
    for (double y = 0; y < 20; y += kStep) {
        for (double z = 0; z < 2.5; z += kStep) {
            pts.push_back({2.0, y, z});
            pts.push_back({-2.0, y, z});
        }
        for (double x = -2.0; x <= 2.0; x += kStep) {
            pts.push_back({x, y, 0});
            pts.push_back({x, y, 2.5});
        }
    }
    return pts;
}

std::vector<Vec3> syntheticRoom() {
    std::vector<Vec3> pts;
    pts.reserve(90000);
    // Rounding ends c and w after 150 values and v after 75, so each c adds 4 * 75 + 2 * 150 = 600
    // points, 90,000 in all. The corner column at x = y = -3 comes twice, once from each of its
    // walls.
    for (double c = -3.0; c <= 3.0; c += kStep) {
        for (double v = 0; v <= 3.0; v += kStep) {
            pts.push_back({3, c, v});
            pts.push_back({-3, c, v});
            pts.push_back({c, 3, v});
            pts.push_back({c, -3, v});
        }
        for (double w = -3.0; w <= 3.0; w += kStep) {
            pts.push_back({c, w, 0});
            pts.push_back({c, w, 3});
        }
    }
    return pts;
}

IcpSelfTestReport icpSelfTest() {
    const std::vector<Vec3> corridor = syntheticCorridor();
    VoxelHashMap map(0.15, 20);
    map.insert(corridor);
    IcpSelfTestReport r;
    std::tie(r.validNormals, r.voxels) = map.normalStats();
    // The source is a thinned copy of the points in the map and starts at the identity, so it is
    // already aligned. What the test looks at is the information matrix, not the pose found.
    const std::vector<Vec3> source = voxelDownsample(corridor, 0.15);
    LidarOdometryConfig config;
    config.usePointToPlane = true;
    const IcpResult reg = LidarOdometry::icpAgainst(map, source, SE3::identity(), config);
    // Wall normals point along x, floor and ceiling normals along z, so plane residuals on them
    // say nothing about y. The smallest eigenvalue shows how weakly that direction is held.
    const Vec3 values = eigenSymmetric3(reg.Htt).values;
    double e[3] = {values.x, values.y, values.z};
    // Sorting makes e[0] the smallest and e[2] the largest, which the ratio and the printed line
    // rely on.
    std::sort(e, e + 3);
    std::copy(e, e + 3, r.eigen);
    r.ratio = e[2] > 0 ? e[0] / e[2] : 0.0;
    return r;
}

std::vector<std::string> icpSelfTestLines(const IcpSelfTestReport& r) {
    return {
        "=== ICP SELF-TEST (couloir synthétique, axe Y libre) ===",
        "Normales voxel : " + formatInt(r.validNormals) + " valides / " + formatInt(r.voxels) + " cachées",
        "H_tt valeurs propres (triées) : " + fixed(r.eigen[0], 1) + "  " + fixed(r.eigen[1], 1) + "  " +
            fixed(r.eigen[2], 1),
        "ratio min/max = " + fixed(r.ratio, 4) + "  (attendu << 0.05 si dégénérescence détectée)",
    };
}

LioFilterSelfTestReport lioFilterSelfTest() {
    constexpr double dt = 0.01;
    // Each case starts from a new filter, so no state or covariance carries over from the one
    // before.
    auto run = [&](const Vec3& omega, const Vec3& accel, int steps) {
        LioFilter f;
        for (int i = 0; i < steps; ++i) f.predict(omega, accel, dt);
        return f;
    };
    LioFilterSelfTestReport r;

    // An accelerometer at rest reads the upward reaction to gravity, so 9.81 along z has to cancel
    // out and leave the filter where it started.
    const LioFilter rest = run({0, 0, 0}, {0, 0, 9.81}, 100);
    r.restDrift = norm(rest.x.p) + norm(rest.x.v);
    r.restOk = r.restDrift < 0.01;

    // 100 steps of 0.01 s make 1 s, so 1 m/s² should give 0.5 * 1 * 1² = 0.5 m and 1 m/s along x.
    const LioFilter accel = run({0, 0, 0}, {1, 0, 9.81}, 100);
    r.accelPx = accel.x.p.x;
    r.accelVx = accel.x.v.x;
    r.accelOk = std::fabs(r.accelPx - 0.5) < 0.02 && std::fabs(r.accelVx - 1.0) < 0.02;

    const LioFilter turn = run({0, 0, 1}, {0, 0, 9.81}, 100);
    // Yaw is read from the first column of R. The expected 1 rad is well inside atan2's range of
    // ±pi, so no wrapping comes into play.
    r.yaw = std::atan2(turn.x.R(1, 0), turn.x.R(0, 0));
    r.yawPosition = norm(turn.x.p);
    r.rotationOk = std::fabs(r.yaw - 1.0) < 0.02 && r.yawPosition < 0.01;

    const LioFilter cov = run({0.1, 0, 0}, {0.2, 0, 9.81}, 200);
    // The solve serves as the check for positive definiteness: only whether it yields a value
    // counts, and the right-hand side of ones is arbitrary. The 200 steps cover 2 s of turning and
    // accelerating together.
    r.covarianceOk = solveSPDn(cov.P, std::vector<double>(lio::kDim, 1.0), lio::kDim).has_value();
    return r;
}

std::vector<std::string> lioFilterSelfTestLines(const LioFilterSelfTestReport& r) {
    return {
        "=== LIO SELF-TEST (propagation IMU + covariance) ===",
        "1. repos             : |p|+|v| = " + fixed(r.restDrift, 4) + " (attendu ~0)  " + status(r.restOk),
        "2. accel 1m/s² 1s    : p.x=" + fixed(r.accelPx, 4) + " (0.5) v.x=" + fixed(r.accelVx, 4) + " (1.0)  " +
            status(r.accelOk),
        "3. rotation 1rad/s 1s: lacet=" + fixed(r.yaw, 4) + " (1.0) |p|=" + fixed(r.yawPosition, 4) + " (0)  " +
            status(r.rotationOk),
        std::string("4. covariance SPD 2s : ") + (r.covarianceOk ? "OUI  OK" : "NON  FAIL"),
        ">>> " + verdict(r.passed()) + " <<<",
    };
}

std::vector<LidarScan> lioLidarSelfTestScans() {
    const std::vector<Vec3> room = syntheticRoom();
    std::vector<LidarScan> scans;
    for (int f = 0; f < 20; ++f) {
        const double time = 1000 + 0.1 * f;
        // The room stays fixed and the sensor moves, so its points shift backwards in the sensor
        // frame: sweep 19, at 1001.9 s, sees them 0.95 m further towards -x.
        const double shift = 0.5 * 0.1 * f;  // metres travelled along x
        LidarScan s;
        s.headerTime = time;
        for (auto* v : {&s.x, &s.y, &s.z}) v->reserve(room.size());
        for (const Vec3& p : room) {
            s.x.push_back(float(p.x - shift));
            s.y.push_back(float(p.y));
            // Puts the sensor 1.5 m above the floor, halfway up the room.
            s.z.push_back(float(p.z - 1.5));
        }
        s.intensity.assign(room.size(), 100.0f);
        s.ring.assign(room.size(), 0);
        // All points of a sweep carry the sweep's own time, in line with their being taken from a
        // single sensor position.
        s.pointTime.assign(room.size(), time);
        scans.push_back(std::move(s));
    }
    return scans;
}

std::vector<ImuSample> lioLidarSelfTestImu() {
    std::vector<ImuSample> imu;
    // The samples reach 0.1 s beyond the first and last sweeps at 1000 and 1001.9 s. Constant
    // speed causes no horizontal acceleration, so the 0.5 m/s does not appear in them and has to
    // come from the sweeps.
    for (double t = 999.9; t <= 1002.0; t += 0.005) imu.push_back({t, {0, 0, 0}, {0, 0, 9.81}});
    return imu;
}

LioLidarSelfTestReport lioLidarSelfTest() {
    LidarOdometryConfig config;
    config.useLIO = true;
    LioOdometry odometry(config);
    const LidarOdometry::Result result =
        odometry.process(lioLidarSelfTestScans(), lioLidarSelfTestImu(), false, std::nullopt, nullptr, {});
    LioLidarSelfTestReport r;
    if (result.trajectory.empty()) return r;
    const Vec3 first = result.trajectory.front().pose.t;
    for (size_t k = 0; k < result.trajectory.size(); ++k) {
        const Vec3 d = result.trajectory[k].pose.t - first;
        // Pose k is expected 0.05 * k m along x from the first, which takes one pose per sweep for
        // granted. At k = 10 a displacement of (0.52, 0.01, 0) gives an error of about 0.022 m. A
        // NaN error stays in maxError once stored, and passed() is then false because NaN < 0.1 is
        // false.
        const double e = norm(Vec3{d.x - 0.05 * double(k), d.y, d.z});
        r.dx.push_back(d.x);
        r.error.push_back(e);
        // A pose that is not a number fails the test instead of being skipped.
        if (!std::isnan(r.maxError) && !(e <= r.maxError)) r.maxError = e;
    }
    return r;
}

std::vector<std::string> lioLidarSelfTestLines(const LioLidarSelfTestReport& r) {
    std::vector<std::string> lines = {"=== LIO LiDAR SELF-TEST (boîte, vitesse 0.5 m/s en x) ==="};
    // Every fifth pose is printed, but maxError covers them all: a bad pose 7 shows only in the
    // last line.
    for (size_t k = 0; k < r.dx.size(); k += 5)
        lines.push_back("  scan " + width2(int64_t(k)) + " : déplacement x=" + fixed(r.dx[k], 3) + " (vrai " +
                        fixed(0.05 * double(k), 3) + ")  err=" + fixed(r.error[k], 3) + " m");
    lines.push_back(">>> " + verdict(r.passed()) + "  (erreur max " + fixed(r.maxError, 3) + " m) <<<");
    return lines;
}

}  // namespace talvex

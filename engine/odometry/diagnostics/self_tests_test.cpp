#include "engine/odometry/diagnostics/self_tests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>

#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/subprocess.h"
#include "testing/peers.h"
#include "testing/build_paths.h"

namespace talvex {
namespace {

// The synthetic sets have the sizes their stepping gives, with the last
// values the rounding of the sums leaves.
TEST(SelfTestData, SyntheticSets) {
    const std::vector<Vec3> corridor = syntheticCorridor();
    ASSERT_EQ(corridor.size(), 163326u);
    double maxY = 0;
    for (const Vec3& p : corridor) maxY = std::max(maxY, p.y);
    EXPECT_NEAR(maxY, 20.0, 1e-9);  // 501 values: the last sum stays below 20
    EXPECT_LT(maxY, 20.0);
    // The first slice: 63 wall pairs, then 100 floor and ceiling pairs, the
    // last near 1.96 (the 101st sum passes 2.0).
    EXPECT_NEAR(corridor[2 * 62].z, 2.48, 1e-9);
    const Vec3& lastFloor = corridor[2 * 63 + 2 * 99];
    EXPECT_NEAR(lastFloor.x, 1.96, 1e-9);
    EXPECT_EQ(lastFloor.z, 0);
    EXPECT_EQ(corridor[2 * 63 + 2 * 99 + 1].z, 2.5);
    EXPECT_EQ(corridor[2 * 63 + 2 * 100].y, corridor[2 * 63 + 2 * 100 - 1].y + 0.04);

    const std::vector<Vec3> room = syntheticRoom();
    ASSERT_EQ(room.size(), 90000u);
    EXPECT_EQ(room[0].x, 3);
    EXPECT_EQ(room[0].y, -3);
    EXPECT_EQ(room[1].x, -3);

    const std::vector<LidarScan> scans = lioLidarSelfTestScans();
    ASSERT_EQ(scans.size(), 20u);
    for (size_t f = 0; f < scans.size(); ++f) {
        SCOPED_TRACE(f);
        const LidarScan& s = scans[f];
        ASSERT_EQ(s.count(), 90000);
        EXPECT_EQ(s.headerTime, 1000 + 0.1 * double(f));
        EXPECT_EQ(s.pointTime.front(), s.headerTime);
        EXPECT_EQ(s.pointTime.back(), s.headerTime);
        EXPECT_EQ(s.x[0], float(3 - 0.05 * double(f)));
        EXPECT_EQ(s.z[0], -1.5f);
        EXPECT_EQ(s.intensity[0], 100.0f);
        EXPECT_EQ(s.ring.size(), 90000u);
    }
    const std::vector<ImuSample> imu = lioLidarSelfTestImu();
    ASSERT_EQ(imu.size(), 421u);
    EXPECT_EQ(imu.front().time, 999.9);
    EXPECT_NEAR(imu.back().time, 1002.0, 1e-9);
    EXPECT_EQ(imu.back().accel.z, 9.81);
}

// Pose 0 does not drift, so the alignment is the identity and the error before
// is the mean over the 24 poses of how far the drift rotation Rz(0.04 i) moves
// the true position: 2 |t_i| sin(0.02 i).
TEST(PoseGraphSelfTest, LoopRemovesTheDrift) {
    double before = 0;
    for (int i = 0; i < 24; ++i) before += 2 * std::hypot(double(i), 0.3 * i) * std::sin(0.02 * i);
    before /= 24;
    const PoseGraphSelfTestResult r = poseGraphSelfTest();
    EXPECT_NEAR(r.before, before, 1e-12);
    EXPECT_LT(r.after, 0.01 * r.before);
}

TEST(LioFilterSelfTest, PropagationPasses) {
    const LioFilterSelfTestReport r = lioFilterSelfTest();
    EXPECT_TRUE(r.restOk) << r.restDrift;
    EXPECT_TRUE(r.accelOk) << r.accelPx << " " << r.accelVx;
    EXPECT_TRUE(r.rotationOk) << r.yaw << " " << r.yawPosition;
    EXPECT_TRUE(r.covarianceOk);
    EXPECT_TRUE(r.passed());
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

// The printed lines of chosen reports, including the edge cases: a largest
// eigenvalue that is not positive, one failed filter case beside a positive
// definite covariance, an odometry that gave no pose, one that gave a NaN.
TEST(SelfTestLines, Texts) {
    IcpSelfTestReport icp;
    icp.validNormals = 1234;
    icp.voxels = 2000;
    icp.eigen[0] = 0.04;
    icp.eigen[1] = 1500.25;
    icp.eigen[2] = 98765.449;
    icp.ratio = 0.04 / 98765.449;
    IcpSelfTestReport flat;

    LioFilterSelfTestReport good;
    good.restDrift = 0.00001;
    good.accelPx = 0.50001;
    good.accelVx = 1.0;
    good.yaw = 1.00004;
    good.yawPosition = 0;
    good.restOk = good.accelOk = good.rotationOk = good.covarianceOk = true;
    LioFilterSelfTestReport oneFails = good;
    oneFails.accelPx = 0.6;
    oneFails.accelOk = false;
    LioFilterSelfTestReport notSpd = good;
    notSpd.covarianceOk = false;

    LioLidarSelfTestReport walk;
    for (int k = 0; k < 12; ++k) {
        walk.dx.push_back(0.05 * k + 0.001);
        walk.error.push_back(k == 7 ? 0.0456 : 0.001);
    }
    walk.maxError = 0.0456;
    LioLidarSelfTestReport far = walk;
    far.maxError = 0.1;
    LioLidarSelfTestReport none;
    LioLidarSelfTestReport nan = walk;
    nan.maxError = std::nan("");

    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string expected;
    };
    const Case cases[] = {
        {"icp", icpSelfTestLines(icp),
         "=== ICP SELF-TEST (couloir synthétique, axe Y libre) ===\n"
         "Normales voxel : 1234 valides / 2000 cachées\n"
         "H_tt valeurs propres (triées) : 0.0  1500.2  98765.4\n"
         "ratio min/max = 0.0000  (attendu << 0.05 si dégénérescence détectée)\n"},
        {"icp without information", icpSelfTestLines(flat),
         "=== ICP SELF-TEST (couloir synthétique, axe Y libre) ===\n"
         "Normales voxel : 0 valides / 0 cachées\n"
         "H_tt valeurs propres (triées) : 0.0  0.0  0.0\n"
         "ratio min/max = 0.0000  (attendu << 0.05 si dégénérescence détectée)\n"},
        {"filter passes", lioFilterSelfTestLines(good),
         "=== LIO SELF-TEST (propagation IMU + covariance) ===\n"
         "1. repos             : |p|+|v| = 0.0000 (attendu ~0)  OK\n"
         "2. accel 1m/s² 1s    : p.x=0.5000 (0.5) v.x=1.0000 (1.0)  OK\n"
         "3. rotation 1rad/s 1s: lacet=1.0000 (1.0) |p|=0.0000 (0)  OK\n"
         "4. covariance SPD 2s : OUI  OK\n"
         ">>> PASS <<<\n"},
        {"one case fails", lioFilterSelfTestLines(oneFails),
         "=== LIO SELF-TEST (propagation IMU + covariance) ===\n"
         "1. repos             : |p|+|v| = 0.0000 (attendu ~0)  OK\n"
         "2. accel 1m/s² 1s    : p.x=0.6000 (0.5) v.x=1.0000 (1.0)  FAIL\n"
         "3. rotation 1rad/s 1s: lacet=1.0000 (1.0) |p|=0.0000 (0)  OK\n"
         "4. covariance SPD 2s : OUI  OK\n"
         ">>> FAIL <<<\n"},
        {"covariance not SPD", {lioFilterSelfTestLines(notSpd)[4], lioFilterSelfTestLines(notSpd)[5]},
         "4. covariance SPD 2s : NON  FAIL\n"
         ">>> FAIL <<<\n"},
        {"odometry", lioLidarSelfTestLines(walk),
         "=== LIO LiDAR SELF-TEST (boîte, vitesse 0.5 m/s en x) ===\n"
         "  scan  0 : déplacement x=0.001 (vrai 0.000)  err=0.001 m\n"
         "  scan  5 : déplacement x=0.251 (vrai 0.250)  err=0.001 m\n"
         "  scan 10 : déplacement x=0.501 (vrai 0.500)  err=0.001 m\n"
         ">>> PASS  (erreur max 0.046 m) <<<\n"},
        {"odometry at the limit", {lioLidarSelfTestLines(far).back()}, ">>> FAIL  (erreur max 0.100 m) <<<\n"},
        {"odometry without poses", lioLidarSelfTestLines(none),
         "=== LIO LiDAR SELF-TEST (boîte, vitesse 0.5 m/s en x) ===\n"
         ">>> PASS  (erreur max 0.000 m) <<<\n"},
        {"odometry with a NaN pose", {lioLidarSelfTestLines(nan).back()}, ">>> FAIL  (erreur max nan m) <<<\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(joined(c.lines), c.expected);
    }
    EXPECT_TRUE(walk.passed());
    EXPECT_FALSE(far.passed());
    EXPECT_TRUE(none.passed());
    EXPECT_FALSE(nan.passed());
}

struct ChildRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// The self-test runner: the library loaded by path, the export called, its
// standard output captured. Under a French locale, so that a number written
// through the C library's formatting would show a comma.
ChildRun runSelfTest(const std::string& test) {
    ChildCommand command;
    command.argv = {quarlis::testing::selftestProgram(), test};
    std::vector<std::string> env;
    for (const std::string& e : childEnvironment())
        if (e.rfind("LC_", 0) != 0 && e.rfind("LANG=", 0) != 0 && e.rfind("DODUZ_LIO_", 0) != 0)
            env.push_back(e);
    env.push_back("LC_ALL=fr_FR.UTF-8");
    command.env = env;
    command.out = ChildCommand::Out::Capture;
    command.err = ChildCommand::Err::Lines;
    ChildRun run;
    command.onStderrLine = [&](const std::string& line) { run.err += line + "\n"; };
    const ChildResult r = runChild(command);
    EXPECT_TRUE(r.started) << quarlis::testing::selftestProgram();
    run.exitCode = r.exitCode;
    run.out = r.stdoutText;
    return run;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

TEST(SelfTestExports, PoseGraph) {
    const ChildRun run = runSelfTest("pg");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.err, m, std::regex(R"(résultat 1 (\S+) (\S+)\n)"))) << run.err;
    const PoseGraphSelfTestResult inProcess = poseGraphSelfTest();
    EXPECT_EQ(std::stod(m[1]), inProcess.before);
    EXPECT_EQ(std::stod(m[2]), inProcess.after);
}

// An independent reading of the ICP test with numpy, straight from the rules
// of the map and the registration: the corridor in voxels of 0.15 m (at most
// 20 points each, in insertion order), a normal where the 27-voxel
// neighbourhood is flat (smallest scatter eigenvalue at most a tenth of the
// largest), and the translation information at the identity, where every
// source point meets itself: n n^T for a plane residual, the identity for a
// voxel without normal.
const char* kCorridorPeer = R"PY(
import math, sys
from collections import defaultdict
import numpy as np
pts = []
y = 0.0
while y < 20:
    z = 0.0
    while z < 2.5:
        pts += [(2.0, y, z), (-2.0, y, z)]; z += 0.04
    x = -2.0
    while x <= 2.0:
        pts += [(x, y, 0.0), (x, y, 2.5)]; x += 0.04
    y += 0.04
vs = 0.15
key = lambda p: (math.floor(p[0] / vs), math.floor(p[1] / vs), math.floor(p[2] / vs))
grid = defaultdict(list)
for p in pts:
    if len(grid[key(p)]) < 20: grid[key(p)].append(p)
normals = {}
for k in grid:
    P = np.array([q for dz in (-1, 0, 1) for dy in (-1, 0, 1) for dx in (-1, 0, 1)
                  for q in grid.get((k[0] + dx, k[1] + dy, k[2] + dz), [])])
    if len(P) < 6: continue
    d = P - P.mean(0)
    w, v = np.linalg.eigh(d.T @ d)
    if w[2] > 1e-12 and w[0] / w[2] <= 0.1: normals[k] = v[:, 0]
H = np.zeros((3, 3))
seen = set()
for p in pts:
    k = key(p)
    if k in seen: continue
    seen.add(k)
    H += np.outer(normals[k], normals[k]) if k in normals else np.eye(3)
e = np.sort(np.linalg.eigvalsh(H))
print(len(normals), len(grid), repr(e[0]), repr(e[1]), repr(e[2]))
)PY";

// The printed figures agree with the numpy reading. The corners of the
// corridor leave about a tenth of the voxels without a normal; their
// point-to-point rows give the free direction some information, so the ratio
// stays well above zero.
TEST(SelfTestExports, IcpCorridor) {
    const ChildRun run = runSelfTest("icp");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "résultat 1\n");
    const std::vector<std::string> lines = linesOf(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[0], "=== ICP SELF-TEST (couloir synthétique, axe Y libre) ===");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[1], m, std::regex(R"(Normales voxel : (\d+) valides / (\d+) cachées)")))
        << lines[1];
    const std::string valid = m[1], total = m[2];
    ASSERT_TRUE(std::regex_match(
        lines[2], m, std::regex(R"(H_tt valeurs propres \(triées\) : (\d+\.\d)  (\d+\.\d)  (\d+\.\d))")))
        << lines[2];
    const double e[3] = {std::stod(m[1]), std::stod(m[2]), std::stod(m[3])};
    ASSERT_TRUE(std::regex_match(
        lines[3], m,
        std::regex(R"(ratio min/max = (\d\.\d{4})  \(attendu << 0\.05 si dégénérescence détectée\))")))
        << lines[3];
    const double ratio = std::stod(m[1]);

    const auto py = quarlis::testing::runPython(kCorridorPeer, {}, "python3-numpy");
    ASSERT_EQ(py.exitCode, 0) << py.err;
    std::istringstream in(py.out);
    std::string pyValid, pyTotal;
    double pe[3];
    in >> pyValid >> pyTotal >> pe[0] >> pe[1] >> pe[2];
    ASSERT_TRUE(in) << py.out;
    EXPECT_EQ(valid, pyValid);
    EXPECT_EQ(total, pyTotal);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(e[i], pe[i], 0.051) << i;
    EXPECT_NEAR(ratio, pe[0] / pe[2], 0.00006);
}

TEST(SelfTestExports, LioFilter) {
    const ChildRun run = runSelfTest("lio");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "résultat 1\n");
    EXPECT_EQ(run.out, joined(lioFilterSelfTestLines(lioFilterSelfTest())));
    EXPECT_NE(run.out.find(">>> PASS <<<\n"), std::string::npos) << run.out;
}

TEST(SelfTestExports, LioOdometryInTheRoom) {
    const ChildRun run = runSelfTest("lio_lidar");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "résultat 1\n") << run.out;
    const std::vector<std::string> lines = linesOf(run.out);
    ASSERT_EQ(lines.size(), 6u) << run.out;  // title, poses 0, 5, 10, 15, verdict
    EXPECT_EQ(lines[0], "=== LIO LiDAR SELF-TEST (boîte, vitesse 0.5 m/s en x) ===");
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(lines[size_t(1 + i)]);
        std::smatch m;
        const std::regex line(
            R"(  scan ([ \d]\d) : déplacement x=(-?\d+\.\d{3}) \(vrai (\d\.\d{3})\)  err=(\d\.\d{3}) m)");
        ASSERT_TRUE(std::regex_match(lines[size_t(1 + i)], m, line));
        EXPECT_EQ(std::stoi(m[1]), 5 * i);
        EXPECT_EQ(m[3].str(), formatFixed(0.05 * 5 * i, 3));
        EXPECT_NEAR(std::stod(m[2]), 0.25 * i, 0.1);
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[5], m, std::regex(R"(>>> PASS  \(erreur max (\d\.\d{3}) m\) <<<)")))
        << lines[5];
    EXPECT_LT(std::stod(m[1]), 0.1);
}

}  // namespace
}  // namespace talvex

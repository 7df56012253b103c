/*
 * Checks both probes against answers reached another way: the tilt against the simulator's own
 * motion, the dead reckoning against a Python integration of the same bag, and the sample limits
 * against small bags built record by record. Each test writes its bags into a temporary folder,
 * runs a probe with a Report collecting the lines, and compares both the returned number and the
 * text. The patterns and line positions therefore tie the tests to the exact French wording and
 * layout of the reports; a changed caption or an added line has to be followed here.
 */
#include "engine/odometry/diagnostics/bag_probes.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>

#include "engine/core/common/numfmt.h"
#include "engine/odometry/bag/bag_fixtures.h"
#include "engine/odometry/diagnostics/probe_test_support.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"
#include "testing/scansim/walk.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::readFile;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;
namespace sim = quarlis::scansim;
using namespace probetest;

// The tilt the probe should see, from the simulator's noise-free motion: the
// specific force's direction in the sensor frame over the 0.3 s after the
// first sweep against its mean over the whole walk.
double truthTilt(const sim::ScanSimOptions& o, double duration) {
    const sim::Walk walk = sim::makeWalk(o);
    const auto force = [&](double t) {
        const sim::SensorState s = walk.state(t);
        // What an accelerometer senses: the acceleration plus an upward 9.80665, turned from the
        // world into the sensor frame by the transposed rotation. At rest and level this is (0, 0,
        // 9.80665).
        return s.pose.R.transpose().apply(s.acceleration + Vec3{0, 0, 9.80665});
    };
    Vec3 start, all;
    // Stepping at the IMU rate weights the motion as the probe's samples do. Times here count from
    // the start of the walk, with the first sweep taken to end at 0.1 s.
    const double first = 0.1, step = 1.0 / o.imuRate;
    for (double t = first; t <= duration; t += step) {
        all += force(t);
        if (t <= first + 0.3) start += force(t);
    }
    // Sums serve as well as means, because the division by both norms removes their lengths.
    const double c = dot(start, all) / (norm(start) * norm(all));
    return std::acos(std::clamp(c, -1.0, 1.0)) * 180 / M_PI;
}

TEST(BagProbes, TiltProbeMeasuresATiltedStart) {
    FrenchLocale locale;
    struct Case {
        sim::LidarKind lidar;
        double tilt;
    };
    // Set by the first case and compared against by the later ones, so the case with tilt 0 has to
    // stay at the head of the list.
    double untilted = 0;
    for (const Case& c : {Case{sim::LidarKind::Vanjee, 0}, Case{sim::LidarKind::Vanjee, 12},
                          Case{sim::LidarKind::Livox, 12}}) {
        SCOPED_TRACE(testing::Message() << (c.lidar == sim::LidarKind::Livox ? "livox " : "vanjee ") << c.tilt);
        TempDir dir;
        sim::ScanSimOptions o = vanjeeWalk(25);
        o.lidar = c.lidar;
        o.pointsPerSweep = 1000;
        o.startTiltDeg = c.tilt;
        const auto scan = generate(dir.path(), o);
        Report r;
        r.result = tiltProbe(scan.bagPath, into(r));
        // The checks below index up to lines[5], so a shorter report has to stop the test here.
        ASSERT_GE(r.lines.size(), 6u) << r.text();
        EXPECT_EQ(r.lines[0], "=== TILT PROBE ===");
        std::smatch m;
        EXPECT_TRUE(std::regex_match(r.lines[1], m,
                                     std::regex(R"(Gravité DÉBUT  \(0,3 s, \d+ éch\.\) : \|a\|=9\.\d\d m/s²  \(9,81 = immobile\))")))
            << r.lines[1];
        ASSERT_TRUE(std::regex_match(r.lines[3], m, std::regex(R"(>>> Inclinaison induite : (\d+\.\d)°  \(angle début↔robuste\) <<<)")))
            << r.lines[3];
        // The angle as printed, to one decimal; the pattern above must have matched for m[1] to
        // hold it.
        const double printed = num(m[1]);
        EXPECT_EQ(r.result, std::lround(printed));
        const double truth = truthTilt(o, scan.duration);
        EXPECT_NEAR(printed, truth, 1.0) << "the simulator's motion gives " << truth;
        // The walk's own sway leans its mean a little; a tilted start stands out of it.
        if (c.tilt == 0) untilted = truth;
        else EXPECT_GT(std::abs(truth - untilted), 5);
        EXPECT_EQ(r.lines[5], " t+s   |accel|   (9,81 = capteur immobile ; s'en écarte = secousse/mouvement)");
        // Rows every 0.15 s over the first 3 s.
        EXPECT_NEAR(double(r.lines.size() - 6), 21, 1);
        // Six lines come before the first row, so row i - 6 is due at 0.15 * (i - 6) s; 3 / 0.15
        // steps plus the row at 0 make 21. The tolerance of 0.06 covers rounding to one decimal,
        // up to 0.05, and the wait for the next sample.
        for (size_t i = 6; i < r.lines.size(); ++i) {
            ASSERT_TRUE(std::regex_match(r.lines[i], m, std::regex(R"( *(\d+\.\d) +(\d+\.\d\d)   (#*))"))) << r.lines[i];
            EXPECT_NEAR(num(m[1]), 0.15 * double(i - 6), 0.06);
        }
    }
}

// A Vanjee bag by hand: one LiDAR message at t = 1 s (unless none), then IMU
// samples from `from` every `step` seconds, at rest.
std::string handBag(const std::string& folder, int samples, double from, double step, bool lidar = true) {
    using namespace bagfixtures;
    // The first argument is the connection number that messageRecord repeats below; it is what
    // ties a message to its topic.
    std::vector<Bytes> records{connectionRecord(0, "/vanjee_722z", "sensor_msgs/PointCloud2"),
                               connectionRecord(1, "/vanjee_imu_packets", "sensor_msgs/Imu")};
    const uint32_t base = 1700000000;
    if (lidar)
        records.push_back(messageRecord(0, base + 1, 0, pointCloud2Message(base + 1, 0, {{1, 2, 0.5f, 10, 0, 0}})));
    // A level sensor at rest: no turning and gravity straight up. The tilt must come out as 0 and
    // the dead reckoning must stay at the origin.
    const double gyro[3] = {0, 0, 0}, accel[3] = {0, 0, 9.80665};
    for (int i = 0; i < samples; ++i) {
        const double t = from + step * i;
        // Splits the time into whole seconds and nanoseconds: t = 1.25 gives base + 1 and
        // 250000000. Rounding, not truncating, keeps a fraction just below its decimal value from
        // losing a nanosecond.
        const uint32_t sec = base + uint32_t(std::floor(t)), nsec = uint32_t(std::llround((t - std::floor(t)) * 1e9));
        records.push_back(messageRecord(1, sec, nsec, imuMessage(sec, nsec, gyro, accel)));
    }
    const Bytes b = bag({chunkRecord(concat(records))});
    const std::string path = folder + "/hand.bag";
    writeFile(path, std::string(b.begin(), b.end()));
    return path;
}

// Pins the limits from both sides. 50 samples are too few for the tilt and 51 are enough, while
// the dead reckoning accepts both, as it needs only more than 20 in its window. With 0.2 s spacing
// the 40 samples pass that limit, yet each step is longer than the 0.1 s the integration accepts,
// so nothing moves and the verdict is NO-GO with a result of 0.
TEST(BagProbes, HandMadeBagsAtTheLimits) {
    TempDir dir;
    struct Case {
        const char* name;
        int samples;
        double step;
        bool lidar;
        int32_t tilt, imu;
        std::string tiltLast, imuLast;
    };
    for (const Case& c : {
             Case{"50 samples", 50, 0.01, true, -1, 0, "tilt-probe: IMU insuffisant (50)", ""},
             Case{"51 samples", 51, 0.01, true, 0, 0, "", ""},
             Case{"every 0.2 s", 40, 0.2, true, -1, 0, "tilt-probe: IMU insuffisant (40)",
                  ">>> NO-GO (l'IMU ne voit pas ~16m) <<<"},
             // Without a LiDAR message the window stands relative to -1 s.
             Case{"no LiDAR", 300, 0.01, false, -1, -1, "tilt-probe: IMU insuffisant (300)",
                  "imu-probe: trop peu d'IMU (0)"},
         }) {
        SCOPED_TRACE(c.name);
        const std::string path = handBag(dir.path(), c.samples, 1.0, c.step, c.lidar);
        Report tilt, imu;
        EXPECT_EQ(tiltProbe(path, into(tilt)), c.tilt) << tilt.text();
        // The last line is compared only where the case names one; an accepted tilt report ends in
        // a table row instead.
        if (!c.tiltLast.empty()) {
            EXPECT_EQ(tilt.lines.back(), c.tiltLast);
        }
        EXPECT_EQ(imuProbe(path, 0, 8, into(imu)), c.imu) << imu.text();
        if (!c.imuLast.empty()) {
            EXPECT_EQ(imu.lines.back(), c.imuLast);
        }
        // Exact zeros show that the steps were skipped and not merely integrated to something
        // small.
        if (std::string(c.name) == "every 0.2 s") {
            EXPECT_TRUE(imu.has("Déplacement : horizontal 0.0 m · vertical 0.0 m · total 0.0 m · vitesse finale 0.0 m/s"))
                << imu.text();
        }
    }
    // One Report takes the lines of both calls, so their order is checked too.
    Report r;
    EXPECT_EQ(tiltProbe(dir.path() + "/none.bag", into(r)), -1);
    EXPECT_EQ(imuProbe(dir.path() + "/none.bag", 0, 1, into(r)), -1);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"tilt-probe: bag illisible", "imu-probe: bag illisible"}));
}

// The dead reckoning written again from its description, over the bag as
// python3-rosbag reads it.
const char* kImuIntegration = R"PY(
import sys, math
import numpy as np
import rosbag
path, t0, t1 = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
t_start, imu = -1.0, []
with rosbag.Bag(path) as bag:
    for topic, msg, t in bag.read_messages(topics=['/vanjee_722z', '/vanjee_imu_packets']):
        if topic == '/vanjee_722z':
            if t_start < 0:
                t_start = t.to_sec()
        else:
            s = msg.header.stamp
            imu.append((s.secs + s.nsecs * 1e-9,
                        np.array([msg.angular_velocity.x, msg.angular_velocity.y, msg.angular_velocity.z]),
                        np.array([msg.linear_acceleration.x, msg.linear_acceleration.y, msg.linear_acceleration.z])))
imu.sort(key=lambda s: s[0])
win = [s for s in imu if t_start + t0 - 0.4 <= s[0] <= t_start + t1]
grav = [s[2] for s in win if s[0] <= t_start + t0 + 0.3]
gv = np.mean(grav, axis=0) if grav else win[0][2]
g = np.linalg.norm(gv)
def exp(w):
    th = np.linalg.norm(w)
    K = np.array([[0, -w[2], w[1]], [w[2], 0, -w[0]], [-w[1], w[0], 0]])
    if th < 1e-12:
        return np.eye(3) + K
    return np.eye(3) + math.sin(th) / th * K + (1 - math.cos(th)) / th ** 2 * K @ K
def ortho(R):
    a = R[:, 0] / np.linalg.norm(R[:, 0])
    b = R[:, 1] - a * (R[:, 1] @ a)
    b = b / np.linalg.norm(b)
    return np.column_stack([a, b, np.cross(a, b)])
d = gv / g
z = np.array([0.0, 0.0, 1.0])
ax = np.cross(d, z)
R = exp(ax / np.linalg.norm(ax) * math.acos(max(-1, min(1, d @ z))))
prev, nxt = max(win[0][0], t_start + t0), t_start + t0
p, v = np.zeros(3), np.zeros(3)
for t, w, a in win:
    if t < t_start + t0:
        continue
    dt = t - prev
    if dt <= 0 or dt > 0.1:
        prev = t
        continue
    R = ortho(R @ exp(w * dt))
    acc = R @ a - np.array([0, 0, g])
    p = p + v * dt + acc * dt * dt / 2
    v = v + acc * dt
    prev = t
    if t >= nxt:
        print(t - t_start, np.linalg.norm(v), p[0], p[1], p[2])
        nxt += 0.5
print(len(win), g, math.hypot(p[0], p[1]), p[2], np.linalg.norm(p), np.linalg.norm(v))
)PY";

// Compares the report with the script row by row, then repeats the walk with a shifted scanner
// clock. The script adds no clock offset to the IMU stamps, so it serves the first bag only; the
// second report is held against the first.
TEST(BagProbes, ImuProbeAgreesWithAnIndependentIntegration) {
    FrenchLocale locale;
    TempDir dir;
    sim::ScanSimOptions o = vanjeeWalk(16);
    o.pointsPerSweep = 500;
    const auto scan = generate(dir.path(), o);
    const double t0 = 2, t1 = 9;
    Report r;
    r.result = imuProbe(scan.bagPath, t0, t1, into(r));
    ASSERT_GE(r.lines.size(), 5u) << r.text();
    // The window is passed as text and has to stay equal to t0 and t1 above.
    const auto run = runPython(kImuIntegration, {scan.bagPath, "2", "9"}, "python3-rosbag python3-numpy");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::vector<double>> expected;
    std::istringstream in(run.out);
    // Each printed line becomes one vector: five numbers for a table row, and six for the closing
    // line with sample count, |g|, horizontal, vertical and total distance and final speed.
    for (std::string l; std::getline(in, l);) {
        std::istringstream f(l);
        std::vector<double> v;
        for (double x; f >> x;) v.push_back(x);
        expected.push_back(v);
    }
    ASSERT_GE(expected.size(), 2u);
    // The closing line is taken off, so that expected[i] matches table row i.
    const std::vector<double> total = expected.back();
    expected.pop_back();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.lines[0], m,
                                 std::regex(R"(=== IMU PROBE  fenêtre t\+2\.0\.\.9\.0s  \((\d+) échantillons, \|g\|=(\d+\.\d\d)\) ===)")))
        << r.lines[0];
    EXPECT_EQ(num(m[1]), total[0]);
    EXPECT_NEAR(num(m[2]), total[1], 0.006);
    EXPECT_EQ(r.lines[1], " t+s    |v|     px     py     pz   (m/s, m)");
    // Around the rows stand five more lines: title, column heads, a blank, the displacement and
    // the verdict.
    ASSERT_EQ(r.lines.size(), expected.size() + 5) << r.text();
    for (size_t i = 0; i < expected.size(); ++i) {
        std::istringstream f(r.lines[i + 2]);
        // Half a unit of the last printed digit plus a little: the time has one decimal, the other
        // columns two.
        for (size_t k = 0; k < 5; ++k) {
            double x = 0;
            f >> x;
            EXPECT_NEAR(x, expected[i][k], k == 0 ? 0.051 : 0.006) << r.lines[i + 2];
        }
    }
    ASSERT_TRUE(std::regex_match(
        r.lines[r.lines.size() - 2], m,
        std::regex(R"(Déplacement : horizontal (-?\d+\.\d) m · vertical (-?\d+\.\d) m · total (\d+\.\d) m · vitesse finale (\d+\.\d) m/s)")));
    // The four captures line up with total[2] to total[5].
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(num(m[k + 1]), total[2 + k], 0.051);
    EXPECT_EQ(r.result, total[2] >= 10 ? 1 : 0);
    EXPECT_EQ(r.lines.back(), r.result ? ">>> GO (l'IMU prédit le mouvement avant) <<<"
                                       : ">>> NO-GO (l'IMU ne voit pas ~16m) <<<");

    // The same walk on a scanner whose clock is 20 days behind: the windows
    // are placed on the corrected stamps, so the report is the same.
    TempDir late;
    // 1,728,000 s. Windows placed on uncorrected stamps would find no samples at all.
    o.clockOffsetSeconds = 20 * 86400.0;
    const auto lateScan = generate(late.path(), o);
    Report lateReport;
    EXPECT_EQ(imuProbe(lateScan.bagPath, t0, t1, into(lateReport)), r.result);
    // The clock is recovered from a sweep's end to within a few milliseconds:
    // a sample more or less at the window's edges.
    ASSERT_EQ(lateReport.lines.size(), r.lines.size()) << lateReport.text();
    // Leaves out the two heading lines and the last three, so only table rows are compared; the
    // title is skipped because its sample count may differ slightly.
    for (size_t i = 2; i + 3 < r.lines.size(); ++i) {
        std::istringstream a(r.lines[i]), b(lateReport.lines[i]);
        for (double x = 0, y = 0; a >> x && b >> y;) EXPECT_NEAR(x, y, 0.05) << lateReport.lines[i];
    }
}

}  // namespace
}  // namespace talvex

/*
 * Drives the re-projection with small hand-made sweeps and poses, then with random and simulated
 * scans, and compares the clouds with worked-out points, a second implementation in Python, or
 * another run of the engine. Each run reads settings from outside its arguments: environment
 * variables, the engine options, the current scan folder and the forced processor count. A test
 * therefore sets these before the call and undoes them afterwards, mostly through scope objects.
 * The log is part of what is checked, so the calls run with stderr captured.
 */
#include "engine/extraction/reproject.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>

#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "engine/extraction/feed_files.h"
#include "engine/extraction/pose_checks.h"
#include "engine/extraction/trajectory_choice.h"
#include "engine/interface/options.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"

using namespace talvex;
using VaruBridge::TumPose;
using quarlis::testing::TempDir;

namespace {

// Stands in for an invalid coordinate, pose, intensity or voxel option. Comparisons with it are
// false, so a plain range check alone would not catch it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Sets DODUZ_ switches for one scope and removes them after.
class Switches {
public:
    // The variables are set one after the other in list order, so a name given twice ends with its
    // last value.
    explicit Switches(EnvList values) : values_(std::move(values)) {
        for (const auto& [k, v] : values_) setEnvVar(k, v);
    }
    // Unsets the names instead of putting earlier values back. An inner scope must not reuse a
    // name that the outer scope still relies on afterwards.
    ~Switches() {
        for (const auto& [k, v] : values_) setEnvVar(k, std::nullopt);
    }

private:
    // Kept for the destructor, which needs the names again.
    EnvList values_;
};

// The scan folder of the current extraction, holding pauses.txt when given.
class ScanFolder {
public:
    // An empty text writes no pauses.txt at all, which is the case of a scan without pauses. The
    // clock offset is static and outlives a test, so it is set back to 0: pause times here are
    // written on the same clock as the sweeps' header times.
    explicit ScanFolder(const std::string& pauses) {
        if (!pauses.empty()) quarlis::testing::writeFile(dir_.file("pauses.txt"), pauses);
        VaruBridge::setLastScanDir(dir_.path());
        RosMessageDecoder::lastClockOffset = 0.0;
    }
    // This body runs before dir_ is destroyed, so the global path never names a folder whose owner
    // is already gone.
    ~ScanFolder() { VaruBridge::setLastScanDir(""); }
    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
};

// Rotation about z as x, y, z, w. A quaternion holds half the angle, hence 360 and not 180:
// yaw(90) gives h = pi/4 and {0, 0, 0.7071, 0.7071}.
Quaternion yaw(double deg) {
    const double h = deg * M_PI / 360;
    return {0, 0, std::sin(h), std::cos(h)};
}

// With q left out the cases expect no rotation: on such a pose at the origin, a point at (5, 0, 0)
// comes out at (5, 0, 0).
TumPose pose(double t, double x, double y, double z, Quaternion q = {}) { return {t, {x, y, z}, q}; }

// Held in double so that the tables can be written plainly; sweep() narrows all but the time to
// float.
struct In {
    double x, y, z, intensity, time;  // time as the sweep gives it
};
// Fills the parallel arrays in step, one entry per point in each, since index i must mean the same
// point in all of them. Times stay in double: an absolute one such as 1700000000.25 would lose its
// fraction in a float.
LidarScan sweep(double headerTime, const std::vector<In>& pts) {
    LidarScan s;
    s.headerTime = headerTime;
    for (const In& p : pts) {
        s.x.push_back(float(p.x));
        s.y.push_back(float(p.y));
        s.z.push_back(float(p.z));
        s.intensity.push_back(float(p.intensity));
        s.ring.push_back(0);
        s.pointTime.push_back(p.time);
    }
    return s;
}

// What one output point must be. The intensity is an integer because the cloud holds it clamped to
// 0..255 and truncated.
struct Out {
    double x, y, z;
    int intensity;
    double time;  // relative to the first pose
};

// Runs f and returns what it wrote to stderr. GoogleTest allows one stderr capture at a time, so
// calls must not be nested.
std::string capture(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

}  // namespace

// Runs each row of a table through one call and compares the cloud point by point, in order. The
// expected points therefore follow the order in which their voxels were first hit.
TEST(Reproject, EdgeCases) {
    // Moves and turns at once, so a mistake in either shows. Halfway, at 10.5, the pose is (0.5,
    // 1, 1.5) turned by 45 degrees, which takes (5, 0, 0) to (0.5 + 3.536, 1 + 3.536, 1.5). At 11
    // the 90 degree turn takes (0, 5, 0) to (-5, 0, 0), then the position to (-4, 2, 3).
    const std::vector<TumPose> line{pose(10, 0, 0, 0), pose(11, 1, 2, 3, yaw(90))};
    // World and sensor coordinates are the same along this one. Two poses are needed even when
    // nothing moves, because a single pose gives an empty cloud.
    const std::vector<TumPose> still{pose(10, 0, 0, 0), pose(12, 0, 0, 0)};
    struct Case {
        const char* name;
        std::vector<TumPose> traj;
        std::vector<LidarScan> scans;
        std::vector<Out> expected;
        double minRange = 0, maxRange = 0;
        // Off by default because the small sweeps of these cases would mostly vanish. With base 3
        // a lone point at 5 m needs 3 measurements around it and has 1; at 20 m, 3 * (15/20)^2 =
        // 1.69 rounds to 2, so the two points 0.1 m apart keep each other, while the same pair at
        // 10 m needs 3 and goes.
        bool denoise = false;
        // Switches for this row alone; they are removed before the next row starts.
        EnvList env = {};
        // Text of pauses.txt, a start and an end on the clock of the header times. Both ends
        // belong to the pause: "10.2 10.4" leaves out the sweeps at 10.2 and 10.4 and keeps those
        // at 10.1 and 10.5.
        std::string pauses = "";
    };
    // Two rows hang on the pose cursor, which moves forward within a sweep and steps back a little
    // before the next. With poses at 10, 10.5 and 11, a point at 10.8 moves it to 10.5, so the
    // following point at 10.2 is dropped, yet a point at 10.2 in the next sweep is placed.
    // Likewise a point at 12.5, past the last pose at 12, costs its sweep the later point at 10.5,
    // while the next sweep's point at 10.6 is kept.
    const Case cases[] = {
        {"points at the first and the last pose's times take those poses",
         line,
         {sweep(10, {{5, 0, 0, 7, 0.0}, {0, 5, 0, 8, 1.0}})},
         {{5, 0, 0, 7, 0}, {-4, 2, 3, 8, 1}}},
        {"absolute point times",
         {pose(1700000000, 0, 0, 0), pose(1700000001, 4, 0, 0)},
         {sweep(1700000000, {{1, 0, 0, 9, 1700000000.25}})},
         {{2, 0, 0, 9, 0.25}}},
        {"a point before the first pose is dropped",
         line,
         {sweep(10, {{5, 0, 0, 1, -0.5}, {5, 0, 0, 2, 0.5}})},
         {{0.5 + 5 * M_SQRT1_2, 1 + 5 * M_SQRT1_2, 1.5, 2, 0.5}}},
        {"after the last pose: that point and the rest of its sweep dropped",
         still,
         {sweep(10, {{1, 0, 0, 1, 0.2}, {2, 0, 0, 2, 2.5}, {3, 0, 0, 3, 0.5}}), sweep(10.6, {{4, 0, 0, 4, 0}})},
         {{1, 0, 0, 1, 0.2}, {4, 0, 0, 4, 0.6}}},
        {"a point earlier than the pose under the cursor is dropped",
         {pose(10, 0, 0, 0), pose(10.5, 0, 0, 0), pose(11, 0, 0, 0)},
         {sweep(10, {{1, 0, 0, 1, 0.8}, {2, 0, 0, 2, 0.2}}), sweep(10.1, {{3, 0, 0, 3, 0.1}})},
         {{1, 0, 0, 1, 0.8}, {3, 0, 0, 3, 0.2}}},
        {"two poses at one time",
         {pose(10, 0, 0, 0), pose(10, 1, 0, 0), pose(11, 2, 0, 0)},
         {sweep(10, {{5, 0, 0, 1, 0}})},
         {{5, 0, 0, 1, 0}}},
        {"range limits 0 remove nothing",
         still,
         {sweep(10, {{0.05, 0, 0, 1, 0}, {100, 0, 0, 2, 0}})},
         {{0.05, 0, 0, 1, 0}, {100, 0, 0, 2, 0}}},
        {"a negative maximum removes nothing",
         still,
         {sweep(10, {{100, 0, 0, 2, 0}})},
         {{100, 0, 0, 2, 0}},
         0,
         -5},
        {"range limits 1 and 10 keep their bounds",
         still,
         {sweep(10, {{0.5, 0, 0, 1, 0}, {1, 0, 0, 2, 0}, {0, 10, 0, 3, 0}, {0, 0, 10.5, 4, 0}})},
         {{1, 0, 0, 2, 0}, {0, 10, 0, 3, 0}},
         1,
         10},
        {"sweeps at a pause's start and end are left out",
         still,
         {sweep(10.1, {{1, 0, 0, 1, 0}}), sweep(10.2, {{2, 0, 0, 2, 0}}), sweep(10.4, {{3, 0, 0, 3, 0}}),
          sweep(10.5, {{4, 0, 0, 4, 0}})},
         {{1, 0, 0, 1, 0.1}, {4, 0, 0, 4, 0.5}},
         0,
         0,
         false,
         {},
         "10.2 10.4\n"},
        {"a paused sweep's measurements count nowhere",
         still,
         {sweep(10.1, {{5, 0, 0, 1, 0}}), sweep(10.2, {{5, 0, 0, 2, 0}, {5, 0, 0, 3, 0}})},
         {},
         0,
         0,
         true,
         {},
         "10.2 10.4\n"},
        {"the same measurements without the pause keep the point",
         still,
         {sweep(10.1, {{5, 0, 0, 1, 0}}), sweep(10.2, {{5, 0, 0, 2, 0}, {5, 0, 0, 3, 0}})},
         {{5, 0, 0, 2, 0.1}},
         0,
         0,
         true},
        {"mean of a voxel: position, intensity, the first one's time",
         still,
         {sweep(10, {{5.001, 0, 0, 10, 0}, {5.004, 0, 0, 31, 0.5}})},
         {{5.0025, 0, 0, 20, 0}}},
        {"first point of a voxel",
         still,
         {sweep(10, {{5.001, 0, 0, 10, 0}, {5.004, 0, 0, 31, 0.5}})},
         {{5.001, 0, 0, 10, 0}},
         0,
         0,
         false,
         {{"DODUZ_VOXEL_MEAN", "0"}}},
        {"intensities clamped and truncated",
         still,
         {sweep(10, {{1, 0, 0, 300, 0}, {2, 0, 0, -4, 0}, {3, 0, 0, 12.9, 0}, {4, 0, 0, kNaN, 0}})},
         {{1, 0, 0, 255, 0}, {2, 0, 0, 0, 0}, {3, 0, 0, 12, 0}, {4, 0, 0, 0, 0}},
         0,
         0,
         false,
         {{"DODUZ_VOXEL_MEAN", "0"}}},
        {"isolated points, base 3",
         still,
         {sweep(10, {{5, 0, 0, 1, 0}, {20, 0, 0, 2, 0}, {20, 0.1, 0, 3, 0}, {0, 10, 0, 4, 0}, {0.1, 10, 0, 5, 0}})},
         {{20, 0, 0, 2, 0}, {20, 0.1, 0, 3, 0}},
         0,
         0,
         true},
        {"isolated points, base 5",
         still,
         {sweep(10, {{0, 20, 0, 1, 0}, {0, 20, 0, 1, 0}, {0, 20, 0, 1, 0},  // 20 m: needs 3
                     {0, -20, 0, 2, 0}, {0, -20, 0, 2, 0},                  // 20 m, 2 only
                     {25, 0, 0, 3, 0}, {25, 0, 0, 3, 0},                    // 25 m: needs 2
                     {0, 0, 15, 4, 0}, {0, 0, 15, 4, 0}, {0, 0, 15, 4, 0}, {0, 0, 15, 4, 0},  // 15 m: needs 5
                     {0, 0, -15, 5, 0}, {0, 0, -15, 5, 0}, {0, 0, -15, 5, 0}, {0, 0, -15, 5, 0},
                     {0, 0, -15, 5, 0}})},
         {{0, 20, 0, 1, 0}, {25, 0, 0, 3, 0}, {0, 0, -15, 5, 0}},
         0,
         0,
         true,
         {{"DODUZ_DENOISE_BASE", "5"}}},
        {"DODUZ_DENOISE=0 keeps isolated points",
         still,
         {sweep(10, {{5, 0, 0, 1, 0}})},
         {{5, 0, 0, 1, 0}},
         0,
         0,
         true,
         {{"DODUZ_DENOISE", "0"}}},
        {"points on a non-finite pose or with non-finite coordinates are dropped",
         {pose(10, 0, 0, 0), pose(11, 0, 0, 0), pose(12, kNaN, 0, 0), pose(13, 0, 0, 0)},
         {sweep(10, {{1, 0, 0, 1, 0.5}, {kNaN, 0, 0, 2, 0.6}, {2, 0, 0, 3, 1.5}, {3, 0, 0, 4, 2.5}}),
          sweep(10.5, {{4, 0, 0, 5, 0.1}})},
         {{1, 0, 0, 1, 0.5}, {4, 0, 0, 5, 0.6}},
         0,
         0,
         true,
         {{"DODUZ_DENOISE_BASE", "1"}}},
        {"a far point still has a cell",
         still,
         {sweep(10, {{1e30, 0, 0, 1, 0}, {-3e38, 0.5, 0, 2, 0}})},
         {{1e30, 0, 0, 1, 0}, {-3e38, 0.5, 0, 2, 0}}},
        {"no sweep", still, {}, {}},
        {"no pose", {}, {sweep(10, {{1, 0, 0, 1, 0}})}, {}},
        {"a single pose", {pose(10, 0, 0, 0)}, {sweep(10, {{1, 0, 0, 1, 0}})}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both scope objects must exist before the call and live through it, as the switches and
        // the pauses are read while it runs.
        Switches sw(c.env);
        ScanFolder folder(c.pauses);
        PointCloud cloud;
        capture([&] { cloud = VaruBridge::reproject(c.scans, c.traj, c.minRange, c.maxRange, c.denoise); });
        // The time base is set even when no point survives; it is 0 when there is no pose to take
        // it from.
        EXPECT_EQ(cloud.timeBase, c.traj.empty() ? 0.0 : c.traj[0].t);
        // Sweeps carry neither colours nor normals, so these arrays stay empty instead of being
        // filled with defaults.
        EXPECT_TRUE(cloud.red.empty() && cloud.normals.empty());
        // These stop the test on a mismatch, because the loop below indexes the arrays by the
        // expected count. The scope objects still clean up on the way out.
        ASSERT_EQ(cloud.count(), int64_t(c.expected.size()));
        ASSERT_EQ(cloud.intensity.size(), c.expected.size());
        ASSERT_EQ(cloud.time.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            SCOPED_TRACE(i);
            const Out& e = c.expected[i];
            // The tolerance grows with the coordinates, since a float keeps about seven
            // significant digits: it is 1e-6 near the origin and 1e24 for the point at 1e30.
            const double tol = 1e-6 * std::max(1.0, std::abs(e.x) + std::abs(e.y) + std::abs(e.z));
            EXPECT_NEAR(cloud.x[i], e.x, tol);
            EXPECT_NEAR(cloud.y[i], e.y, tol);
            EXPECT_NEAR(cloud.z[i], e.z, tol);
            EXPECT_EQ(cloud.intensity[i], e.intensity);
            EXPECT_NEAR(cloud.time[i], e.time, 1e-6);
        }
    }
}

// Checks which source the voxel size is taken from, by reading it back in the log line, and the
// counts printed beside it.
TEST(Reproject, VoxelEdgeAndLogLines) {
    const std::vector<TumPose> still{pose(10, 0, 0, 0), pose(12, 0, 0, 0)};
    // Without the two middle sweeps, four measurements remain, at 5.001, 5.03, 5.06 and 1. With 5
    // cm voxels the first two share cell 100, so there are 3 cells, 4/3 = 1.3 measurements per
    // cell and 1 averaged cell in 3, or 33 %. At 2 cm or 1 cm each has its own cell, which gives
    // 4.
    const std::vector<LidarScan> scans{sweep(10, {{5.001, 0, 0, 1, 0}, {5.03, 0, 0, 1, 0}, {5.06, 0, 0, 1, 0}}),
                                       sweep(10.2, {{5.001, 0, 0, 1, 0}}), sweep(10.3, {}),
                                       sweep(10.4, {{1, 0, 0, 1, 0}})};
    struct Case {
        const char* name;
        // No value means that the variable is unset, which is a different case from a value that
        // cannot be used.
        std::optional<std::string> size;  // DODUZ_VOXEL_SIZE
        double option;                    // the engine's voxel option
        // Searched for anywhere in the log. Rows that only test the size give just the start of
        // the line.
        const char* line;
    };
    const Case cases[] = {
        {"from the variable", "0.05", 0.02,
         "Voxels : pas 50 mm, 3 cellules, 1.3 mesures/cellule en moyenne, 1 cellules moyennées (33 %)\n"},
        {"zero falls back to the option", "0", 0.02,
         "Voxels : pas 20 mm, 4 cellules, 1.0 mesures/cellule en moyenne, 0 cellules moyennées (0 %)\n"},
        {"negative falls back to the option", "-0.05", 0.02, "Voxels : pas 20 mm, 4 cellules"},
        {"nan falls back to the option", "nan", 0.02, "Voxels : pas 20 mm"},
        {"inf falls back to the option", "inf", 0.02, "Voxels : pas 20 mm"},
        {"a word falls back to the option", "5cm", 0.02, "Voxels : pas 20 mm"},
        {"unset takes the option", std::nullopt, 0.02, "Voxels : pas 20 mm"},
        {"then 1 cm", "0", 0, "Voxels : pas 10 mm, 4 cellules"},
        {"a non-finite option is no edge either", std::nullopt, kNaN, "Voxels : pas 10 mm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh set of values for each row, so that nothing but the voxel option differs between
        // rows.
        EngineOptionsValues o;
        o.voxel = c.option;
        EngineOptions::setAll(o);
        setEnvVar("DODUZ_VOXEL_SIZE", c.size);
        // Covers the sweeps at 10.2 and 10.3. The second has no points but still counts, hence 2
        // sweeps out of 4 in the log.
        ScanFolder folder("10.2 10.3\n");
        const std::string log = capture([&] { VaruBridge::reproject(scans, still, 0, 0, false); });
        EXPECT_NE(log.find("reprojection : 2 scans en pause écartés sur 4\n"), std::string::npos) << log;
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
    // The loop set this variable and the options directly, not through a scope object, so they
    // must be undone by hand or they would reach the tests that follow.
    setEnvVar("DODUZ_VOXEL_SIZE", std::nullopt);
    EngineOptions::reset();
    // First-point mode writes no voxel line, and nothing without pauses.
    Switches sw(EnvList{{"DODUZ_VOXEL_MEAN", "0"}});
    // Replaces the folder of the last row, so no pause line can appear either. Denoising is on for
    // this call and must stay silent too.
    ScanFolder none("");
    EXPECT_EQ(capture([&] { VaruBridge::reproject(scans, still, 0, 0, true); }), "");
}

namespace {

// The re-projection written again from its description, in Python with numpy
// for the float32 roundings: reads the sweeps from scans.bin and the poses
// from a TUM file, and checks the engine's clouds point by point.
const char* kNumpyReproject = R"PY(
import math, struct, sys
import numpy as np

folder, minr, maxr, edge, pauses, combos = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), \
    float(sys.argv[4]), sys.argv[5], sys.argv[6]
pauses = [tuple(float(v) for v in p.split(':')) for p in pauses.split(',') if p]
rec = np.dtype([('x', '<f4'), ('y', '<f4'), ('z', '<f4'), ('i', '<f4'), ('t', '<f8')])
blob = open(folder + '/scans.bin', 'rb').read()
scans, pos = [], 0
while pos < len(blob):
    h, n = struct.unpack_from('<dI', blob, pos)
    scans.append((h, np.frombuffer(blob, dtype=rec, count=n, offset=pos + 12)))
    pos += 12 + 24 * n
traj = []
for line in open(folder + '/traj.tum'):
    if line.startswith('#'): continue
    v = [float(f) for f in line.split()]
    traj.append((v[0], v[1:4], v[4:8]))

def slerp(a, b, t):
    d = sum(a[k] * b[k] for k in range(4))
    if d < 0:
        b = [-v for v in b]; d = -d
    if d > 0.9995:
        r = [a[k] + t * (b[k] - a[k]) for k in range(4)]
        n = math.sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3])
        return [v / n for v in r]
    th = math.acos(d); s = math.sin(th)
    fa, fb = math.sin((1 - t) * th) / s, math.sin(t * th) / s
    return [a[k] * fa + b[k] * fb for k in range(4)]

def matrix(q):
    x, y, z, w = q
    return [[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
            [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
            [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]]

def cell(v, scale):
    return tuple(int(math.floor(c * scale)) & 0x1FFFFF for c in v)

def byte(v):
    return 0 if math.isnan(v) else int(min(max(v, 0.0), 255.0))

def reproject(mean, denoise, base):
    max2 = maxr * maxr if maxr > 0 else sys.float_info.max
    k = 1 / edge
    n = len(traj)
    t0 = traj[0][0] if n else 0.0
    counts, voxels, out = {}, {}, []
    W = 0
    for h, pts in scans:
        if any(a <= h <= b for a, b in pauses): continue
        for p in pts:
            x, y, z = float(p['x']), float(p['y']), float(p['z'])
            r2 = x * x + y * y + z * z
            if (minr * minr > 0 and r2 < minr * minr) or r2 > max2: continue
            pt = float(p['t'])
            g = (pt - h if pt > 1e6 else pt) + h
            j = W
            while j + 1 < n and traj[j + 1][0] < g: j += 1
            if j + 1 >= n:
                W = max(n - 1, 0); continue
            if traj[j][0] > g: continue
            W = j
            (ta, pa, qa), (tb, pb, qb) = traj[j], traj[j + 1]
            u = (g - ta) / max(tb - ta, 1e-9)
            R = matrix(slerp(qa, qb, u))
            P = [pa[c] * (1 - u) + pb[c] * u for c in range(3)]
            w = [R[c][0] * x + R[c][1] * y + R[c][2] * z + P[c] for c in range(3)]
            if not all(math.isfinite(c) for c in w): continue
            key6 = cell(w, 16.666666666666668)
            counts[key6] = counts.get(key6, 0) + 1
            rng = math.sqrt(r2)
            inten = float(p['i'])
            key = cell(w, k)
            if not mean:
                if key in voxels: continue
                voxels[key] = True
                out.append([np.float32(w[0]), np.float32(w[1]), np.float32(w[2]), byte(inten), np.float32(rng),
                            np.float32(g - t0)])
            elif key in voxels:
                v = voxels[key]
                v[0] += w[0]; v[1] += w[1]; v[2] += w[2]; v[3] += inten; v[4] += rng; v[5] += 1
            else:
                voxels[key] = [w[0], w[1], w[2], inten, rng, 1, np.float32(g - t0)]
        W = max(W - 2, 0)
    if mean:
        out = [[np.float32(v[0] / v[5]), np.float32(v[1] / v[5]), np.float32(v[2] / v[5]), byte(v[3] / v[5]),
                np.float32(v[4] / v[5]), v[6]] for v in voxels.values()]
    if denoise:
        kept = []
        for o in out:
            q = 15 / max(float(o[4]), 1.0)
            N = math.floor(base * (q * q) + 0.5)
            need = int(min(base, max(2, N)))
            c = cell([float(o[0]), float(o[1]), float(o[2])], 16.666666666666668)
            total = 0
            for dz in (-1, 0, 1):
                for dy in (-1, 0, 1):
                    for dx in (-1, 0, 1):
                        total += counts.get(((c[0] + dx) & 0x1FFFFF, (c[1] + dy) & 0x1FFFFF,
                                             (c[2] + dz) & 0x1FFFFF), 0)
            if total >= need: kept.append(o)
        out = kept
    return out

status = 0
for i, combo in enumerate(combos.split(',')):
    mode, denoise, base = combo.split(':')
    want = reproject(mode == 'mean', denoise == '1', float(base))
    got = open('%s/out-%d.bin' % (folder, i), 'rb').read()
    n = struct.unpack_from('<I', got, 0)[0]
    recs = list(struct.iter_unpack('<fffBf', got[4:])) if n else []
    worst = 0.0
    bad = None
    if n != len(want):
        bad = 'count %d, expected %d' % (n, len(want))
    else:
        for j, (g, w) in enumerate(zip(recs, want)):
            d = max(abs(g[c] - float(w[c])) for c in range(3))
            worst = max(worst, d)
            if d > 1e-5 or g[3] != w[3] or abs(g[4] - float(w[5])) > 1e-6:
                bad = 'point %d: %r, expected %r' % (j, g, [float(w[0]), float(w[1]), float(w[2]), w[3], float(w[5])])
                break
    print(combo, 'FAIL ' + bad if bad else 'OK', n, worst)
    if bad: status = 1
sys.exit(status)
)PY";

}  // namespace

// Runs the engine under several settings on random sweeps, writes each cloud to a file, and lets
// the Python script work out the same clouds from the raw sweeps and poses. The two share only
// files and command-line values, so each setting has to be given to both sides alike.
TEST(Reproject, SamePointsAsAnIndependentNumpyImplementation) {
    TempDir dir;
    // A fixed seed, so that a failure comes back on the next run.
    std::mt19937 rng(20);
    std::uniform_real_distribution<double> uni(0, 1);
    std::normal_distribution<double> gauss(0, 1);
    // Poses at 4 Hz turning slowly, then by large steps (the two slerp
    // paths), one given with the opposite sign, two at one time.
    std::vector<TumPose> traj;
    const double yaws[] = {0, 1, 3, 50, 52, 170, 190, 200, 201, 201.5};
    for (int i = 0; i < 10; ++i) {
        Quaternion q = yaw(yaws[i]);
        const double tilt = 0.05 * i;
        // The yaw multiplied by a turn of 2 * tilt about x. The product of two unit quaternions is
        // again one, so no normalising is needed, and the rotation matrix gets more than its z
        // part exercised.
        q = {std::sin(tilt) * q.w, std::sin(tilt) * q.z, q.z * std::cos(tilt), q.w * std::cos(tilt)};
        // The negated quaternion is the same rotation. Interpolating towards it without first
        // flipping the sign would go the long way round and misplace the points on both sides of
        // this pose.
        if (i == 4) q = {-q.x, -q.y, -q.z, -q.w};
        // The index stops at 8 for the time alone: the last two poses both stand at 102 s but at
        // different places, so their interval has no length to divide by.
        traj.push_back(pose(100 + 0.25 * std::min(i, 8), 0.4 * i, 0.1 * i * i, 0.02 * i, q));
    }
    // Sweeps of clustered and scattered points, with absolute times every
    // other sweep and a few times out of order.
    std::vector<LidarScan> scans;
    // Points spread 3 cm around these centres fall several to a voxel and support each other in
    // the denoising; the scattered ones are mostly alone.
    const double centres[4][3] = {{3, 1, 0.5}, {-4, 2, 1}, {0.5, -6, -1}, {12, 9, 2}};
    for (int s = 0; s < 8; ++s) {
        // Header times run from 100 to 101.96. The last sweep goes on past the last pose at 102,
        // so its tail has no pose and must be dropped on both sides.
        const double h = 100 + 0.28 * s;
        std::vector<In> pts;
        double rel = 0;
        for (int i = 0; i < 220; ++i) {
            // The step averages 0.3 / 220 s, so a sweep lasts about 0.3 s and slightly overlaps
            // the next one, which starts 0.28 s later.
            rel += 0.3 / 220 * uni(rng) * 2;
            // About one point in 25 is put 0.1 s early. Whether it is kept depends on where the
            // cursor stands, so the script has to follow the same cursor rule.
            double t = uni(rng) < 0.04 ? rel - 0.1 : rel;
            if (s % 2 == 1) t += h;
            // Intensities run from -20 to 310, past both ends of the byte range, to exercise the
            // clamping.
            In p{0, 0, 0, -20 + 330 * uni(rng), t};
            if (uni(rng) < 0.6) {
                const auto& c = centres[i % 4];
                p.x = c[0] + 0.03 * gauss(rng), p.y = c[1] + 0.03 * gauss(rng), p.z = c[2] + 0.03 * gauss(rng);
            } else {
                // Ranges run from 0.3 to 30 m while the limits given below are 0.5 and 25, so
                // points are cut at both ends.
                const double r = 0.3 + 29.7 * uni(rng), az = 2 * M_PI * uni(rng), el = uni(rng) - 0.5;
                p.x = r * std::cos(el) * std::cos(az), p.y = r * std::cos(el) * std::sin(az), p.z = r * std::sin(el);
            }
            pts.push_back(p);
        }
        // One invalid intensity per sweep. It turns the mean of its voxel invalid too, and both
        // sides must then write 0.
        pts[7].intensity = kNaN;
        scans.push_back(sweep(h, pts));
    }
    // Writes the scans.bin that the script opens. The script expects, for each sweep, the header
    // time and a 32-bit count, then 24 bytes per point.
    VaruBridge::dumpRaw(scans, {}, dir.path());
    std::string tum = "# timestamp tx ty tz qx qy qz qw\n";
    for (const TumPose& p : traj) {
        // Time, position, then the quaternion as x, y, z, w: the script slices the columns by
        // position, so this order must hold.
        for (double v : {p.t, p.p.x, p.p.y, p.p.z, p.q.x, p.q.y, p.q.z, p.q.w}) tum += formatShortest(v) + " ";
        tum += "\n";
    }
    quarlis::testing::writeFile(dir.file("traj.tum"), tum);

    struct Combo {
        const char* mean;
        bool denoise;
        int base;
        const char* passes;  // of the grids over the sweeps
    };
    // The pass count goes to the engine alone. The script makes one pass in every mode, so
    // agreement also shows that splitting the grids changes nothing.
    const Combo combos[] = {{"mean", true, 3, "1"},  {"mean", true, 5, "3"},  {"first", true, 3, "1"},
                            {"first", true, 5, "64"}, {"mean", false, 3, "2"}};
    // Narrow enough to hold the header time of one sweep, the fourth, at 100 + 0.28 * 3 = 100.84.
    // The script gets the same pause as an argument below.
    ScanFolder folder("100.83 100.85\n");
    std::string list;
    for (size_t i = 0; i < std::size(combos); ++i) {
        const Combo& c = combos[i];
        Switches sw({{"DODUZ_VOXEL_SIZE", "0.05"},
                     {"DODUZ_VOXEL_PASSES", c.passes},
                     {"DODUZ_VOXEL_MEAN", std::string(c.mean) == "mean" ? "1" : "0"},
                     {"DODUZ_DENOISE_BASE", formatInt(c.base)}});
        PointCloud cloud;
        capture([&] { cloud = VaruBridge::reproject(scans, traj, 0.5, 25, c.denoise); });
        // Two empty clouds would agree as well, so a fair number of points is required first.
        EXPECT_GT(cloud.count(), 100);
        std::string bytes;
        const uint32_t n = uint32_t(cloud.count());
        // A 32-bit count, then 17 bytes per point: three floats, the intensity byte and the time.
        // The fields are appended one by one because a struct copied whole would bring padding
        // that the script's packed format does not have.
        bytes.append(reinterpret_cast<const char*>(&n), 4);
        for (uint32_t j = 0; j < n; ++j) {
            for (float v : {cloud.x[j], cloud.y[j], cloud.z[j]}) bytes.append(reinterpret_cast<const char*>(&v), 4);
            bytes.push_back(char(cloud.intensity[j]));
            bytes.append(reinterpret_cast<const char*>(&cloud.time[j]), 4);
        }
        quarlis::testing::writeFile(dir.file("out-" + std::to_string(i) + ".bin"), bytes);
        // Builds entries such as "mean:1:3". The script takes the entry's position as the number
        // of the out-N.bin file to read, so both must follow the same loop.
        list += std::string(i ? "," : "") + c.mean + ":" + (c.denoise ? "1" : "0") + ":" + std::to_string(c.base);
    }
    const auto py = quarlis::testing::runPython(kNumpyReproject,
                                                {dir.path(), "0.5", "25", "0.05", "100.83:100.85", list},
                                                "python3-numpy");
    EXPECT_EQ(py.exitCode, 0) << py.out << py.err;
    // The script prints one line per setting; counting them catches a run that ended early with a
    // clean exit code.
    EXPECT_EQ(std::count(py.out.begin(), py.out.end(), '\n'), std::ptrdiff_t(std::size(combos))) << py.out;
    std::printf("%s", py.out.c_str());
}

// Simulates a walk whose trajectory and point labels are known, then measures how much dust the
// denoising removes, how little of the scene it costs, and how thick the walls come out. The same
// scan also checks that processors, passes, a sweep file and releasing the sweeps leave the cloud
// unchanged.
TEST(Reproject, ScansimWalkAlongItsTruth) {
    TempDir dir;
    quarlis::scansim::ScanSimOptions o;
    o.durationSeconds = 8;
    o.pointsPerSweep = 10000;
    const auto made = quarlis::scansim::generateScan(dir.file("scan"), o);
    ASSERT_TRUE(made.ok) << made.error;
    // Keep the dust the scanner tags, to see the isolated-point removal at work.
    std::vector<LidarScan> scans;
    {
        // Set for the decoding alone; the scope ends before the re-projection starts.
        Switches sw(EnvList{{"DODUZ_LIVOX_TAG", "0"}});
        RosbagReader reader(made.bagPath);
        capture([&] { scans = RosMessageDecoder::readLidarBag(reader).scans; });
    }
    const auto truth = VaruBridge::loadTUM(dir.file("scan/truth/truth.tum"));
    ASSERT_TRUE(truth && truth->size() > 700);

    // Each point's truth label in its intensity: with first points kept, the
    // label of every output point is known.
    const std::string labels = quarlis::testing::readFile(dir.file("scan/truth/labels.bin"));
    // Whole numbers within a byte, so they come through the clamping unchanged and can be counted
    // in the output. This holds while first points are kept; a mean would mix the labels.
    constexpr float kScene = 100, kDust = 200, kOther = 50;
    // Walks the label file alongside the decoded points. Empty returns have a label but no decoded
    // point, so they are skipped before each point and once more at the end.
    size_t k = 0;
    for (LidarScan& s : scans)
        for (float& in : s.intensity) {
            while (k < labels.size() && labels[k] == char(quarlis::scansim::PointLabel::Empty)) ++k;
            ASSERT_LT(k, labels.size());
            const auto label = quarlis::scansim::PointLabel(labels[k++]);
            in = label == quarlis::scansim::PointLabel::Scene   ? kScene
                 : label == quarlis::scansim::PointLabel::Noise ? kDust
                                                                 : kOther;
        }
    while (k < labels.size() && labels[k] == char(quarlis::scansim::PointLabel::Empty)) ++k;
    // Each label must be used up. One left over would mean that the pairing had slipped and the
    // labels sit on the wrong points.
    ASSERT_EQ(k, labels.size()) << "the decoded points are not the bag's";

    // A screen pause from 5 s to 6 s into the scan (device clock = recording clock).
    const double a = scans.front().headerTime + 5, b = a + 1;
    ScanFolder folder(formatFixed(a, 3) + " " + formatFixed(b, 3) + "\n");
    const int64_t pausedSweeps = std::count_if(scans.begin(), scans.end(), [&](const LidarScan& s) {
        // Compares with the bounds as rounded to three decimals in the pause file, not with a and
        // b: a sweep lying within the rounding would otherwise be counted differently from the
        // engine.
        return std::stod(formatFixed(a, 3)) <= s.headerTime && s.headerTime <= std::stod(formatFixed(b, 3));
    });
    ASSERT_GT(pausedSweeps, 8);

    // The extraction's default range limits.
    Switches firstPoints(EnvList{{"DODUZ_VOXEL_MEAN", "0"}});
    PointCloud raw, clean;
    const std::string log = capture([&] { raw = VaruBridge::reproject(scans, *truth, 0.3, 60, false); });
    capture([&] { clean = VaruBridge::reproject(scans, *truth, 0.3, 60, true); });
    EXPECT_NE(log.find("reprojection : " + std::to_string(pausedSweeps) + " scans en pause écartés sur " +
                       std::to_string(scans.size())),
              std::string::npos)
        << log;
    // Returned as double so that the shares below are not cut by integer division.
    auto tally = [](const PointCloud& c, uint8_t label) {
        return double(std::count(c.intensity.begin(), c.intensity.end(), label));
    };
    // If 1000 dust points stand in the raw cloud and 400 in the denoised one, the share removed is
    // 0.6.
    const double dustRemoved = 1 - tally(clean, kDust) / tally(raw, kDust);
    const double sceneLost = 1 - tally(clean, kScene) / tally(raw, kScene);
    std::printf("dust returns removed: %.1f %% of %.0f; scene points lost: %.2f %% of %.0f\n", 100 * dustRemoved,
                tally(raw, kDust), 100 * sceneLost, tally(raw, kScene));
    RecordProperty("dust_removed_percent", formatFixed(100 * dustRemoved, 1));
    RecordProperty("scene_lost_percent", formatFixed(100 * sceneLost, 2));
    // Dust is drawn along the beams up to 6 m: what stays lies on the surface
    // it was drawn in front of, beside the operator's body, or near the sensor
    // where a standing scanner piles returns up in the same 6 cm cells.
    EXPECT_GT(tally(raw, kDust), 500);
    // The removal is a trade-off, so both sides are bounded: more than half of the dust must go,
    // and less than 0.5 % of the scene with it.
    EXPECT_GT(dustRemoved, 0.5);
    EXPECT_LT(sceneLost, 0.005);

    // Nothing recorded inside the pause, beyond the last kept sweep's tail.
    for (const PointCloud* c : {&raw, &clean}) {
        const auto inPause = std::count_if(c->time.begin(), c->time.end(), [&](float t) {
            const double abs = c->timeBase + t;
            // A sweep that starts just before the pause is kept whole, so its last points may lie
            // up to about a tenth of a second inside. The other margin covers the rounding of
            // times held in float.
            return abs > a + 0.11 && abs < b - 0.01;
        });
        EXPECT_EQ(inPause, 0);
    }

    // Exact equality, with no tolerance: a different order of additions changes the last bits of a
    // sum, and that is what the comparisons below must reveal.
    auto expectSameAs = [&](const PointCloud& ref, const PointCloud& again) {
        EXPECT_EQ(again.x, ref.x);
        EXPECT_EQ(again.y, ref.y);
        EXPECT_EQ(again.z, ref.z);
        EXPECT_EQ(again.intensity, ref.intensity);
        EXPECT_EQ(again.time, ref.time);
    };
    auto expectSame = [&](const PointCloud& again) { expectSameAs(clean, again); };
    // The sweeps are placed side by side, in runs of about half a million
    // measurements, and the grids filled in one pass over them or several:
    // the cloud is the same whatever the processors and passes.
    auto expectSameWhateverTheSplit = [&](const PointCloud& ref) {
        // Pairs of processor count and passes. The first three vary the processors with a single
        // pass, the others combine both.
        const std::pair<int, const char*> runs[] = {{1, "1"}, {5, "1"}, {16, "1"}, {5, "4"}, {3, "7"}, {1, "64"}};
        for (const auto& [processors, passes] : runs) {
            SCOPED_TRACE(std::to_string(processors) + " processors, " + passes + " passes");
            setProcessorCountForTesting(processors);
            Switches sw(EnvList{{"DODUZ_VOXEL_PASSES", passes}});
            PointCloud again;
            const std::string said = capture([&] { again = VaruBridge::reproject(scans, *truth, 0.3, 60, true); });
            expectSameAs(ref, again);
            // The message about passes is looked for only when more than one was asked for.
            if (std::string(passes) != "1") {
                EXPECT_NE(said.find(std::string("Voxels : ") + passes + " passages sur les balayages\n"),
                          std::string::npos)
                    << said;
            }
        }
        // Ends the forced count; the rest of the test would otherwise run with the last row's.
        setProcessorCountForTesting(0);
    };
    expectSameWhateverTheSplit(clean);
    {
        // The users' default, a mean per voxel: there the order of the sums
        // is what a split could change, bit by bit.
        SCOPED_TRACE("mean voxels");
        setEnvVar("DODUZ_VOXEL_MEAN", std::nullopt);
        PointCloud mean;
        capture([&] { mean = VaruBridge::reproject(scans, *truth, 0.3, 60, true); });
        // Makes sure that mean voxels are really on. If the switch had no effect, the next call
        // would just repeat the comparison made before.
        EXPECT_NE(mean.x, clean.x);
        expectSameWhateverTheSplit(mean);
        // Back to first points, because the blocks below compare with the cloud made in that mode.
        setEnvVar("DODUZ_VOXEL_MEAN", "0");
    }

    // Read back from the sweeps' file a run at a time: the same cloud, with
    // the finished voxels of each pass kept beside the file or, where no file
    // can be made, in memory.
    {
        std::filesystem::create_directories(dir.file("sweeps"));
        VaruBridge::SweepFile file(dir.file("sweeps/sweeps.bin"));
        // Each sweep is taken by value and the copy is moved into the file, so the originals
        // remain for the later comparisons.
        for (LidarScan s : scans) file.append(std::move(s));
        // Must come after the last append and before the file is queried or read.
        file.finish();
        ASSERT_TRUE(file.ok() && file.ordered());
        for (const char* passes : {"1", "4"}) {
            SCOPED_TRACE(std::string(passes) + " passes");
            Switches sw(EnvList{{"DODUZ_VOXEL_PASSES", passes}});
            PointCloud fromFile;
            // The hollow sweeps stand in for the full ones, and the points come from the file
            // given last. Nothing is passed for release, since the arrays are not in memory to
            // begin with.
            capture([&] { fromFile = VaruBridge::reproject(file.hollow(), *truth, 0.3, 60, true, nullptr, &file); });
            expectSame(fromFile);
        }
        // Nothing is left beside the sweeps.
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.file("sweeps"))) ++entries;
        // The one entry is the sweep file itself, so whatever the passes kept beside it must have
        // been removed.
        EXPECT_EQ(entries, 1u);
        // Points the temporary folder at a path that does not exist, so the finished voxels cannot
        // go to a file. The run must fall back to memory, say so in the log and give the same
        // cloud.
        Switches sw(EnvList{{"DODUZ_VOXEL_PASSES", "4"}, {"TMPDIR", dir.file("no such folder")}});
        PointCloud inMemory;
        const std::string said = capture([&] { inMemory = VaruBridge::reproject(scans, *truth, 0.3, 60, true); });
        expectSame(inMemory);
        EXPECT_NE(said.find("Voxels : 4 passages sur les balayages (voxels gardés en mémoire)\n"), std::string::npos)
            << said;
    }

    // Walls as thin as the range noise lets them be, and a trajectory with a
    // slowly growing heading error gives thicker ones.
    setEnvVar("DODUZ_VOXEL_MEAN", std::nullopt);
    // Voxel means and denoising along the given trajectory, then the wall thickness of the
    // resulting points. The limits of 1 and 30 m match those given for the raw points, so the
    // figures can be compared.
    auto thickness = [&](const std::vector<TumPose>& traj) {
        PointCloud cloud;
        capture([&] { cloud = VaruBridge::reproject(scans, traj, 1, 30, true); });
        std::vector<Vec3> pts;
        for (int64_t i = 0; i < cloud.count(); ++i) pts.push_back({cloud.x[i], cloud.y[i], cloud.z[i]});
        return LivoBridge::epaisseurMursPoints(pts);
    };
    const auto thin = thickness(*truth);
    const auto rawPoints = LivoBridge::epaisseurMurs(scans, *truth, 1, 30);
    std::vector<TumPose> drifting = *truth;
    for (TumPose& p : drifting) {
        // The heading error grows by half a degree per second, so it reaches about 4 degrees at
        // the end of the 8 second walk.
        const Quaternion d = yaw(0.5 * (p.t - drifting.front().t));
        const Quaternion q = p.q;
        // The product d * q written out for a d with only z and w. Multiplying on the left turns
        // the sensor about the world's vertical axis; the positions are left as they are.
        p.q = {d.w * q.x - d.z * q.y, d.w * q.y + d.z * q.x, d.w * q.z + d.z * q.w, d.w * q.w - d.z * q.z};
    }
    const auto thick = thickness(drifting);
    ASSERT_TRUE(thin && thick && rawPoints);
    std::printf("wall thickness: %.2f cm along the truth (%.2f cm for the raw points), %.2f cm with 0.5 deg/s of "
                "heading drift; range noise %.0f cm\n",
                *thin, *rawPoints, *thick, 100 * o.rangeNoise);
    RecordProperty("wall_thickness_cm", formatFixed(*thin, 2));
    // The noise is in metres and the thickness in centimetres, hence the 100. A noise of 0.02 m,
    // for instance, would allow 2.4 cm.
    EXPECT_LT(*thin, 1.2 * 100 * o.rangeNoise);
    EXPECT_LT(*thin, 1.05 * *rawPoints);
    EXPECT_GT(*thick, 1.2 * *thin);

    // Sweeps released run by run as they are placed: the same cloud, and
    // every sweep gone. No pause here, so that no run ends beside one.
    ScanFolder noPause("");
    // The reference is made afresh, since the earlier cloud left a pause out and kept first
    // points, while this one uses means and no pause.
    PointCloud whole, again;
    capture([&] { whole = VaruBridge::reproject(scans, *truth, 0.3, 60, true); });
    std::vector<LidarScan> spent = scans;
    // The same vector is passed as input and as the one to release, as the function requires. It
    // is a copy, so that the original sweeps can still be counted below.
    capture([&] { again = VaruBridge::reproject(spent, *truth, 0.3, 60, true, &spent); });
    EXPECT_EQ(again.x, whole.x);
    EXPECT_EQ(again.y, whole.y);
    EXPECT_EQ(again.z, whole.z);
    EXPECT_EQ(again.intensity, whole.intensity);
    EXPECT_EQ(again.time, whole.time);
    ASSERT_EQ(spent.size(), scans.size());
    // Capacity is checked and not size, because a cleared vector can still hold its memory. The
    // outer vector keeps its length; it is the arrays inside each sweep that must be gone.
    EXPECT_TRUE(std::all_of(spent.begin(), spent.end(), [](const LidarScan& s) {
        return s.x.capacity() == 0 && s.pointTime.capacity() == 0 && s.intensity.capacity() == 0;
    }));
}

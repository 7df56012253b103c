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
#include "engine/core/interface/options.h"
#include "engine/extraction/feed_files.h"
#include "engine/extraction/pose_checks.h"
#include "engine/extraction/test_wall_thickness.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"

using namespace talvex;
using VaruBridge::TumPose;
using quarlis::testing::TempDir;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets DODUZ_ switches for one scope and removes them after.
class Switches {
public:
    explicit Switches(std::vector<std::pair<std::string, std::string>> values) : values_(std::move(values)) {
        for (const auto& [k, v] : values_) setEnvVar(k, v);
    }
    ~Switches() {
        for (const auto& [k, v] : values_) setEnvVar(k, std::nullopt);
    }

private:
    std::vector<std::pair<std::string, std::string>> values_;
};

// The scan folder of the current extraction, holding pauses.txt when given.
class ScanFolder {
public:
    explicit ScanFolder(const std::string& pauses) {
        if (!pauses.empty()) quarlis::testing::writeFile(dir_.file("pauses.txt"), pauses);
        VaruBridge::setLastScanDir(dir_.path());
        RosMessageDecoder::lastClockOffset = 0.0;
    }
    ~ScanFolder() { VaruBridge::setLastScanDir(""); }
    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
};

Quaternion yaw(double deg) {
    const double h = deg * M_PI / 360;
    return {0, 0, std::sin(h), std::cos(h)};
}

TumPose pose(double t, double x, double y, double z, Quaternion q = {}) { return {t, {x, y, z}, q}; }

struct In {
    double x, y, z, intensity, time;  // time as the sweep gives it
};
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

struct Out {
    double x, y, z;
    int intensity;
    double time;  // relative to the first pose
};

std::string capture(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(Reproject, EdgeCases) {
    const std::vector<TumPose> line{pose(10, 0, 0, 0), pose(11, 1, 2, 3, yaw(90))};
    const std::vector<TumPose> still{pose(10, 0, 0, 0), pose(12, 0, 0, 0)};
    struct Case {
        const char* name;
        std::vector<TumPose> traj;
        std::vector<LidarScan> scans;
        std::vector<Out> expected;
        double minRange = 0, maxRange = 0;
        bool denoise = false;
        std::vector<std::pair<std::string, std::string>> env = {};
        std::string pauses = "";
    };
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
        Switches sw(c.env);
        ScanFolder folder(c.pauses);
        PointCloud cloud;
        capture([&] { cloud = VaruBridge::reproject(c.scans, c.traj, c.minRange, c.maxRange, c.denoise); });
        EXPECT_EQ(cloud.timeBase, c.traj.empty() ? 0.0 : c.traj[0].t);
        EXPECT_TRUE(cloud.red.empty() && cloud.normals.empty());
        ASSERT_EQ(cloud.count(), int64_t(c.expected.size()));
        ASSERT_EQ(cloud.intensity.size(), c.expected.size());
        ASSERT_EQ(cloud.time.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            SCOPED_TRACE(i);
            const Out& e = c.expected[i];
            const double tol = 1e-6 * std::max(1.0, std::abs(e.x) + std::abs(e.y) + std::abs(e.z));
            EXPECT_NEAR(cloud.x[i], e.x, tol);
            EXPECT_NEAR(cloud.y[i], e.y, tol);
            EXPECT_NEAR(cloud.z[i], e.z, tol);
            EXPECT_EQ(cloud.intensity[i], e.intensity);
            EXPECT_NEAR(cloud.time[i], e.time, 1e-6);
        }
    }
}

TEST(Reproject, VoxelEdgeAndLogLines) {
    const std::vector<TumPose> still{pose(10, 0, 0, 0), pose(12, 0, 0, 0)};
    const std::vector<LidarScan> scans{sweep(10, {{5.001, 0, 0, 1, 0}, {5.03, 0, 0, 1, 0}, {5.06, 0, 0, 1, 0}}),
                                       sweep(10.2, {{5.001, 0, 0, 1, 0}}), sweep(10.3, {}),
                                       sweep(10.4, {{1, 0, 0, 1, 0}})};
    struct Case {
        const char* name;
        std::optional<std::string> size;  // DODUZ_VOXEL_SIZE
        double option;                    // the engine's voxel option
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
        EngineOptionsValues o;
        o.voxel = c.option;
        EngineOptions::setAll(o);
        setEnvVar("DODUZ_VOXEL_SIZE", c.size);
        ScanFolder folder("10.2 10.3\n");
        const std::string log = capture([&] { VaruBridge::reproject(scans, still, 0, 0, false); });
        EXPECT_NE(log.find("reprojection : 2 scans en pause écartés sur 4\n"), std::string::npos) << log;
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
    setEnvVar("DODUZ_VOXEL_SIZE", std::nullopt);
    EngineOptions::reset();
    // First-point mode writes no voxel line, and nothing without pauses.
    Switches sw(std::vector<std::pair<std::string, std::string>>{{"DODUZ_VOXEL_MEAN", "0"}});
    ScanFolder none("");
    EXPECT_EQ(capture([&] { VaruBridge::reproject(scans, still, 0, 0, true); }), "");
}

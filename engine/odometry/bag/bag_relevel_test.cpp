/*
 * Runs the two C entry points on small bags built in memory and written to a temporary folder. The
 * bag builder packs IMU messages and an optional Livox sweep into one LZ4 chunk. The first test
 * varies the sample count, sweep time, handle and file to reach a levelled cloud and the codes -1
 * to -4; the second compares the dumped CSV with its exact text, then provokes failures.
 */
#include "engine/odometry/bag/bag_relevel.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <filesystem>

#include "engine/core/geometry/cloud_store.h"
#include "engine/odometry/bag/bag_fixtures.h"
#include "talvex.h"
#include "testing/peers.h"

namespace talvex {
namespace {

using quarlis::testing::readFile;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

CloudRef fetch(int64_t h) {
    CloudRef c = CloudStore::get(h);
    EXPECT_TRUE(c) << "no cloud behind handle " << h;
    return c;
}

using namespace bagfixtures;

// A LiDAR bag: `imuCount` Livox IMU samples (in g) from t = 1000 s every 5 ms
// reading `accelG`, and a Livox sweep recorded at `lidarAt` (none when < 0).
Bytes imuBag(int imuCount, double lidarAt, const double accelG[3], bool withLidar = true) {
    std::vector<Bytes> records{connectionRecord(0, "/livox/lidar", "livox_ros_driver/CustomMsg"),
                               connectionRecord(1, "/livox/imu", "sensor_msgs/Imu")};
    const double gyro[3] = {0.5, -0.25, 1e-5};
    for (int i = 0; i < imuCount; ++i) {
        // The seconds field stays at 1000, so imuCount may be at most 200 for the nanoseconds to
        // stay below one second: sample 39 lies at 195,000,000 ns.
        const uint32_t ns = uint32_t(i) * 5000000u;
        records.push_back(messageRecord(1, 1000, ns, imuMessage(1000, ns, gyro, accelG)));
    }
    // The flag alone decides whether a sweep is written. lidarAt must not be negative here, since
    // its whole part is converted to an unsigned number of seconds.
    if (withLidar) {
        const uint32_t s = uint32_t(lidarAt), ns = uint32_t((lidarAt - s) * 1e9);
        records.push_back(messageRecord(0, s, ns, livoxMessage(s, ns, uint64_t(s) * 1000000000ull, {{0, 1, 1, 1, 1, 0, 0}})));
    }
    return bag({chunkRecord(concat(records), "lz4")});
}

TEST(GeometricEdits, RelevelFromBagUsesGravityAroundTheFirstSweep) {
    TempDir dir;
    const double tilted[3] = {0, std::sqrt(0.5), std::sqrt(0.5)};  // 45 degrees about x, in g
    // The arguments are the x, y and z columns of the points (1, 1, 3), (1, 2, 4) and (1, 0, 2).
    // The second point lies at (0, 1, 1) from the centroid, exactly along the tilted up, so
    // levelling must put it straight above at a height of sqrt(2).
    const int64_t h = CloudStore::add(PointCloud({1, 1, 1}, {1, 2, 0}, {3, 4, 2}));
    const int64_t empty = CloudStore::add(PointCloud());
    struct Case {
        const char* name;
        Bytes bag;
        int64_t handle;
        int64_t result;  // > 0: success
    };
    // In the late-sweep case the 20 samples end at 1000.095 s and the sweep comes at 1002.095 s.
    // The window then opens at 1001.895 s, so the count passes but no sample falls inside.
    const Case cases[] = {
        {"tilted scanner", imuBag(40, 1000.05, tilted), h, 1},
        {"19 samples", imuBag(19, 1000.05, tilted), h, -3},
        {"no LiDAR message", imuBag(40, 0, tilted, false), h, -3},
        {"first sweep 2 s after the last sample", imuBag(20, 1000.095 + 2.0, tilted), h, -4},
        {"empty cloud", imuBag(40, 1000.05, tilted), empty, -1},
        {"unknown handle", imuBag(40, 1000.05, tilted), 777777, -1},
        {"not a bag", Bytes{'n', 'o', 'p', 'e', '\n', 'x'}, h, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("b.bag");
        writeFile(path, std::string(c.bag.begin(), c.bag.end()));
        const int64_t out = doduz_relevel_from_bag(c.handle, path.c_str());
        if (c.result < 0) {
            EXPECT_EQ(out, c.result);
            continue;
        }
        ASSERT_GT(out, h);
        CloudRef got = fetch(out);
        // The arm along (0, 1, 1) from the centroid (1, 1, 3) now points up.
        EXPECT_NEAR(got->y[1], 1.0, 1e-5);
        EXPECT_NEAR(got->z[1], 3.0 + std::sqrt(2.0), 1e-5);
        doduz_close_cloud(out);
    }
    EXPECT_EQ(doduz_relevel_from_bag(h, (dir.path() + "/missing.bag").c_str()), -2);
    doduz_close_cloud(h);
    doduz_close_cloud(empty);
}

TEST(GeometricEdits, ImuDumpWritesEverySampleOrReportsFailure) {
    TempDir dir;
    // These are in g: the dump must show -0.5 as -4.903325 and 1 as 9.80665, while the gyro values
    // pass through unchanged.
    const double accel[3] = {0, -0.5, 1};
    const Bytes b = imuBag(3, 1000.0, accel);
    const std::string bagPath = dir.file("lidar.bag");
    writeFile(bagPath, std::string(b.begin(), b.end()));
    // Numbers never follow the user's locale.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // French numbers use a decimal comma, which would break the columns. Where this locale is not
    // installed, setlocale changes nothing and the test runs in the current one.
    std::setlocale(LC_ALL, "fr_FR.UTF-8");
    const std::string csv = dir.file("imu.csv");
    EXPECT_EQ(doduz_imu_dump(bagPath.c_str(), csv.c_str()), 3);
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_EQ(readFile(csv),
              "t,gx,gy,gz,ax,ay,az\n"
              "1000.0,0.5,-0.25,1e-05,0.0,-4.903325,9.80665\n"
              "1000.005,0.5,-0.25,1e-05,0.0,-4.903325,9.80665\n"
              "1000.01,0.5,-0.25,1e-05,0.0,-4.903325,9.80665\n");

    // A bag without IMU: a header-only file and 0.
    const Bytes noImu = imuBag(0, 1000.0, accel);
    writeFile(bagPath, std::string(noImu.begin(), noImu.end()));
    EXPECT_EQ(doduz_imu_dump(bagPath.c_str(), csv.c_str()), 0);
    EXPECT_EQ(readFile(csv), "t,gx,gy,gz,ax,ay,az\n");

    // Failures: no bag, or a file that cannot be written (the old one stays).
    EXPECT_EQ(doduz_imu_dump(dir.file("missing.bag").c_str(), csv.c_str()), -1);
    EXPECT_EQ(readFile(csv), "t,gx,gy,gz,ax,ay,az\n");
    EXPECT_EQ(doduz_imu_dump(bagPath.c_str(), dir.file("no/such/folder/imu.csv").c_str()), -1);
    // A folder already holding the target name cannot be replaced by a file, so the write fails
    // although the parent folder exists.
    std::filesystem::create_directory(dir.file("taken"));
    EXPECT_EQ(doduz_imu_dump(bagPath.c_str(), dir.file("taken").c_str()), -1);
    EXPECT_EQ(doduz_imu_dump(nullptr, csv.c_str()), -1);
}

}  // namespace
}  // namespace talvex

// The ICP odometry on the synthetic scans of testing/scansim: accuracy on a
// walk through the building, the mirror filter in the mirror room, the
// inertial aid in a bare corridor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "engine/odometry/icp/lidar_odometry.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"
#include "testing/simulated_scan.h"
#include "testing/trajectory_eval.h"

namespace talvex {
namespace {

using quarlis::scansim::PointLabel;
using quarlis::scansim::ScanSimOptions;
using quarlis::testing::TimedPose;

using SimScan = quarlis::testing::SimulatedScan;
constexpr auto simulate = quarlis::testing::simulateScan;

std::vector<TimedPose> estimateOf(const LidarOdometry::Result& r, double shift = 0) {
    std::vector<TimedPose> out;
    for (const TrajPose& p : r.trajectory) out.push_back({p.time + shift, p.pose});
    return out;
}

// The generator's one-minute walk in its building (at 1 m/s a minute is too
// short for the tour, so it laps the mirror room: 55 m with turns both ways),
// LiDAR alone and with every inertial aid. Point-to-plane residuals: with
// point-to-point ones the generator's interleaved scan lines pull the yaw by
// about half a degree per registration while the scanner stands still at the
// start, and that error alone spoils the ATE (10 to 20 cm). 5000 points per
// sweep keep the test short. Without deskew a pose stands for the middle of
// its sweep only while few points share a voxel: the grid filter keeps the
// first point of each voxel, so with 20000 points the kept ones lean to the
// start of the sweep (there the ATE is 2.9 cm against the sweep start).
TEST(IcpScansim, BuildingWalkMeetsTheAccuracyTargets) {
    ScanSimOptions o;
    o.durationSeconds = 60;
    o.pointsPerSweep = 5000;
    o.writeLabels = false;
    const SimScan sim = simulate(o);
    ASSERT_GT(sim.scans.size(), 590u);

    struct Case {
        const char* name;
        bool imu;
        bool aid;
    };
    const Case cases[] = {{"LiDAR alone", false, false}, {"IMU with every aid", true, true}};
    double lidarAte = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LidarOdometry::Config cfg;
        cfg.usePointToPlane = true;
        cfg.useIMU = c.imu;
        cfg.enableInertialAid = c.aid;
        LidarOdometry odo(cfg);
        const auto r = odo.process(sim.scans, sim.imu, false);
        ASSERT_EQ(r.trajectory.size(), sim.scans.size());
        // Stamped with the sweep's start, a pose stands for the middle of its
        // 0.1 s sweep (no deskew).
        const auto err = quarlis::testing::evaluateTrajectory(sim.truth, estimateOf(r, 0.05));
        std::printf("%s: ATE RMSE %.4f m, drift %.3f %% over %.1f m, end %.4f m\n", c.name, err.ateRmse,
                    err.driftPercent, err.distance, err.endError);
        EXPECT_GT(err.distance, 50);
        EXPECT_LE(err.ateRmse, 0.05);
        EXPECT_LE(err.driftPercent, 1.0);
        EXPECT_EQ(odo.rejectedFrames, 0);
        EXPECT_EQ(odo.usedIMU, c.imu);
        if (!c.imu) {
            lidarAte = err.ateRmse;
        } else {
            EXPECT_GT(odo.gravityCorrections, 0);
            // The generator's gyroscope bias is (0.002, -0.0015, 0.001) rad/s.
            EXPECT_LT(norm(odo.finalGyroBias), cfg.gyroBiasMax);
            EXPECT_LE(err.ateRmse, lidarAte + 0.01);
        }
    }
}

// Twenty seconds in the mirror room (x 0 to 8, y 5.8 to 10). The mirror on
// its north wall returns 5 % of the rays from its pane, so once the pane is
// mapped the phantoms seen through it go; real points stay, also those seen
// through the open door into the corridor (y below 5.8), except along the
// door frame (see below). The generator's
// labels, and whether a point lies beyond the door, travel through the
// odometry as intensities. The operator's body, a surface carried along the
// walk, would be mapped as a trail and hide what lies behind it: as the
// extraction does when it removes the operator, points closer than 1 m are
// left out.
TEST(IcpScansim, MirrorFilterDropsThePhantomsAndKeepsRealPointsBehindTheDoor) {
    ScanSimOptions o;
    o.durationSeconds = 20;
    o.pointsPerSweep = 8000;
    o.noiseFraction = 0;  // labels then pair one to one with decoded points
    o.keepEmptyReturns = false;
    quarlis::testing::TempDir dir;
    const auto made = quarlis::scansim::generateScan(dir.path(), o);
    ASSERT_TRUE(made.ok) << made.error;
    RosbagReader reader(made.bagPath);
    auto bag = RosMessageDecoder::readLidarBag(reader);
    const auto truth = quarlis::scansim::readTum(dir.file("truth/truth.tum"));
    const std::string labels = quarlis::testing::readFile(dir.file("truth/labels.bin"));

    constexpr int kBeyondDoor = 10;
    LidarOdometry::Config cfg;
    cfg.usePointToPlane = true;
    cfg.minRange = 1.0;
    int64_t in[20] = {};
    size_t k = 0;
    for (LidarScan& s : bag.scans) {
        for (size_t j = 0; j < s.x.size(); ++j, ++k) {
            int code = uint8_t(labels.at(k));
            const Vec3 p(s.x[j], s.y[j], s.z[j]);
            const Vec3 w = quarlis::scansim::poseAt(truth, s.headerTime + s.pointTime[j]).apply(p);
            if (code == int(PointLabel::Scene) && w.y < 5.75) code += kBeyondDoor;
            s.intensity[j] = float(code);
            const double d2 = dot(p, p);
            if (d2 >= cfg.minRange * cfg.minRange && d2 <= cfg.maxRange * cfg.maxRange) ++in[code];
        }
    }
    ASSERT_EQ(k, labels.size());
    const int scene = int(PointLabel::Scene), phantom = int(PointLabel::Phantom);
    ASSERT_GT(in[phantom], 20000);
    ASSERT_GT(in[scene + kBeyondDoor], 5000);

    cfg.mirrorFilter = true;
    LidarOdometry odo(cfg);
    const auto r = odo.process(bag.scans, bag.imu, true);
    int64_t out[256] = {};
    for (uint8_t v : r.cloud.intensity) ++out[v];
    const auto lost = [&](int code) { return double(in[code] - out[code]) / double(in[code]); };
    std::printf("mirror filter: %.1f %% of phantoms, %.2f %% of the room, %.2f %% beyond the door removed\n",
                100 * lost(phantom), 100 * lost(scene), 100 * lost(scene + kBeyondDoor));
    EXPECT_GT(odo.mirrorIndoorScans, int64_t(bag.scans.size()) * 9 / 10);
    int64_t inAll = 0;
    for (int64_t n : in) inAll += n;
    EXPECT_EQ(odo.mirrorRejected, inAll - r.cloud.count());
    EXPECT_GT(lost(phantom), 0.7);
    EXPECT_LT(lost(scene), 0.02);
    // Rays that graze the door frame cross its voxels, which are mapped
    // surface, and then free corridor: those within about two voxels of the
    // jambs and lintel go, the rest of the view through the door stays.
    EXPECT_LT(lost(scene + kBeyondDoor), 0.1);
    const auto err = quarlis::testing::evaluateTrajectory(quarlis::testing::readTum(dir.file("truth/truth.tum")),
                                                          estimateOf(r, 0.05));
    EXPECT_LT(err.ateRmse, 0.05);
}

// A bare corridor along x, seen no farther than 4 m so that its ends stay
// out of sight: point-to-plane registration learns next to nothing along its
// axis, and the odometry alone hardly follows the walk out and back. The
// inertial aid takes the motion along the corridor from the IMU and leaves
// the well-seen directions to the registration. The smallest eigenvalue ratio
// stays near 0.11 here, not below the default 0.05: voxels where the walls
// meet the floor and ceiling have no plane normal and add point-to-point rows,
// whose translation information is the same in every direction. The test
// therefore asks for degeneracy below 0.2 (a caller's setting).
TEST(IcpScansim, CorridorTriggersTheInertialAidAlongItsAxis) {
    ScanSimOptions o;
    o.scene = quarlis::scansim::SceneKind::Corridor;
    o.corridorLength = 60;
    o.durationSeconds = 14;
    o.pointsPerSweep = 4000;
    o.writeLabels = false;
    const SimScan sim = simulate(o);
    ASSERT_GT(sim.scans.size(), 130u);

    // The truth at the middle of each sweep, where the estimate stands.
    std::vector<TimedPose> truth;
    for (const LidarScan& s : sim.scans)
        for (const TimedPose& p : sim.truth)
            if (p.time >= s.headerTime + 0.05) {
                truth.push_back(p);
                break;
            }
    ASSERT_EQ(truth.size(), sim.scans.size());
    // Farthest distance from the start along the corridor, and the largest
    // error across it, with the estimate carried onto the truth at the start.
    struct Reach {
        double along = 0, across = 0;
    };
    auto reach = [&](const std::vector<TimedPose>& est) {
        Reach r;
        const SE3 A = truth.front().pose.compose(est.front().pose.inverse());
        for (size_t k = 0; k < est.size(); ++k) {
            const Vec3 e = A.compose(est[k].pose).t, g = truth[k].pose.t;
            r.along = std::max(r.along, std::fabs(e.x - truth.front().pose.t.x));
            r.across = std::max({r.across, std::fabs(e.y - g.y), std::fabs(e.z - g.z)});
        }
        return r;
    };
    const double truthAlong = reach(truth).along;
    ASSERT_GT(truthAlong, 3.5);
    for (bool aid : {false, true}) {
        SCOPED_TRACE(aid ? "with the inertial aid" : "without");
        LidarOdometry::Config cfg;
        cfg.usePointToPlane = true;
        cfg.minRange = 1.0;  // the operator's body is no corridor feature
        cfg.maxRange = 4.0;
        cfg.degenRatio = 0.2;
        cfg.enableInertialAid = aid;
        LidarOdometry odo(cfg);
        const auto r = odo.process(sim.scans, sim.imu, false);
        ASSERT_EQ(r.trajectory.size(), sim.scans.size());
        const Reach got = reach(estimateOf(r));
        std::printf("corridor, aid %d: %.2f m along (truth %.2f), %.3f m across, inertial frames %ld of %zu, "
                    "smallest ratio %.3f\n",
                    int(aid), got.along, truthAlong, got.across, long(odo.inertialFrames), r.trajectory.size(),
                    odo.minDegenRatio);
        EXPECT_LT(got.across, 0.15);
        if (aid) {
            EXPECT_GT(odo.inertialFrames, int64_t(sim.scans.size()) / 4);
            EXPECT_LT(odo.minDegenRatio, cfg.degenRatio);
            EXPECT_GT(got.along, 0.75 * truthAlong);
        } else {
            EXPECT_EQ(odo.inertialFrames, 0);
            EXPECT_EQ(odo.minDegenRatio, 1.0);
            EXPECT_LT(got.along, 0.5 * truthAlong);
        }
    }
}

}  // namespace
}  // namespace talvex
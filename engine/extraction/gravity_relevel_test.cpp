#include <gtest/gtest.h>

#include <cmath>

#include "engine/core/common/numfmt.h"
#include "engine/core/geometry/cloud_store.h"
#include "talvex.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"

namespace talvex {
namespace {

using quarlis::testing::TempDir;
using quarlis::testing::writeFile;
namespace sim = quarlis::scansim;

// A ceiling of 10 m x 8 m at 2.5 m, horizontal in the world, turned by `tilt`.
PointCloud ceiling(const Mat3& tilt) {
    PointCloud c;
    for (int i = 0; i <= 20; ++i)
        for (int j = 0; j <= 16; ++j) {
            const Vec3 p = tilt.apply(Vec3{0.5 * i, 0.5 * j, 2.5});
            c.x.push_back(float(p.x));
            c.y.push_back(float(p.y));
            c.z.push_back(float(p.z));
        }
    return c;
}

// Degrees between the ceiling's normal (from three of its corners) and +z.
double ceilingTilt(const PointCloud& c) {
    const auto at = [&](size_t i) { return Vec3{c.x[i], c.y[i], c.z[i]}; };
    const size_t last = c.x.size() - 1;
    const Vec3 n = cross(at(16) - at(0), at(last) - at(0));
    return std::acos(std::min(1.0, std::abs(n.z) / norm(n))) * 180 / M_PI;
}

// The truth trajectory, every pose turned by `tilt` about the origin.
std::string tumText(const std::vector<sim::TimedPose>& poses, const Mat3& tilt) {
    std::string text;
    for (const sim::TimedPose& p : poses) {
        const Vec3 t = tilt.apply(p.pose.t);
        const Quaternion q = tilt.mul(p.pose.R).toQuaternion();
        for (double v : {p.time, t.x, t.y, t.z, q.x, q.y, q.z})
            text += formatShortest(v) + ' ';
        text += formatShortest(q.w) + '\n';
    }
    return text;
}

// The scanner leans on its handle and may start rolled: the cloud, in the
// trajectory's world frame, stays level when it is level, and is levelled
// when that frame leans.
TEST(GravityRelevel, UpIsMeasuredInTheCloudsFrame) {
    struct Case {
        const char* name;
        double mountPitch, startTilt;
        Vec3 frameTilt;  // rotation vector of the trajectory's frame against the world
        double within;   // degrees
    };
    const Case cases[] = {
        {"upright sensor, level cloud", 0, 0, {0, 0, 0}, 0.1},
        {"sensor pitched 20 degrees, level cloud", 20, 0, {0, 0, 0}, 0.1},
        {"rolled 15 degrees at the start, level cloud", 20, 15, {0, 0, 0}, 0.1},
        {"pitched sensor, cloud leaning 8 degrees", 20, 0, {0.1, -0.1, 0}, 0.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        sim::ScanSimOptions o;
        o.scene = sim::SceneKind::Corridor;
        o.corridorLength = 20;
        o.durationSeconds = 4;
        o.pointsPerSweep = 300;
        o.writeLabels = false;
        o.mountPitchDeg = c.mountPitch;
        o.startTiltDeg = c.startTilt;
        // A bias turns the measured up by itself; no levelling from the
        // accelerometer can remove it.
        o.accelBias = {0, 0, 0};
        const sim::ScanSimResult scan = sim::generateScan(dir.path(), o);
        ASSERT_TRUE(scan.ok) << scan.error;
        const Mat3 tilt = expSO3(c.frameTilt);
        const std::string traj = dir.file("cloud.trajectory.txt");
        writeFile(traj, tumText(sim::readTum(dir.file("truth/truth.tum")), tilt));

        const int64_t h = CloudStore::add(ceiling(tilt));
        const int64_t out = doduz_relevel_from_bag_trajectory(h, scan.bagPath.c_str(), traj.c_str());
        ASSERT_GT(out, h);
        EXPECT_LT(ceilingTilt(*CloudStore::get(out)), c.within);
        // Without the trajectory the up stays in the sensor's frame: a
        // pitched sensor tilts the level cloud by its pitch.
        if (c.mountPitch > 0 && c.startTilt == 0 && norm(c.frameTilt) == 0) {
            const int64_t raw = doduz_relevel_from_bag(h, scan.bagPath.c_str());
            ASSERT_GT(raw, h);
            EXPECT_GT(ceilingTilt(*CloudStore::get(raw)), 15);
            doduz_close_cloud(raw);
        }
        EXPECT_EQ(doduz_relevel_from_bag_trajectory(h, scan.bagPath.c_str(), dir.file("none.txt").c_str()), -5);
        doduz_close_cloud(out);
        doduz_close_cloud(h);
    }
}

}  // namespace
}  // namespace talvex

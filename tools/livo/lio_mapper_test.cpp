#include "tools/livo/lio_mapper.h"

#include <gtest/gtest.h>

namespace trelk {
namespace {

sensor_msgs::Imu::Ptr imuAt(double t, const Vec3& accel = Vec3(0, 0, 9.81)) {
    auto s = std::make_shared<sensor_msgs::Imu>();
    s->time = t;
    for (int a = 0; a < 3; ++a) s->accel[a] = accel(a);
    return s;
}

// n points on a ring 5 m away, times spread over 0.1 s.
CloudXYZINormal::Ptr scan(int n) {
    auto c = std::make_shared<CloudXYZINormal>();
    for (int i = 0; i < n; ++i) {
        pcl::PointXYZINormal p;
        p.x = float(5 * std::cos(0.1 * i));
        p.y = float(5 * std::sin(0.1 * i));
        p.z = float(0.2 * (i % 5));
        p.curvature = float(100.0 * (i + 1) / n);
        c->points.push_back(p);
    }
    c->width = uint32_t(n);
    return c;
}

TEST(LIOMapper, ImuSamplesAroundTheFirstScanAndOutOfOrder) {
    LIOMapper m(LioParams{});
    m.push_imu(imuAt(9.9));  // before any scan: dropped, not counted
    EXPECT_TRUE(m.imu_buffer.empty());
    EXPECT_EQ(m.imu_out_of_order, 0);
    m.push_lidar(10, scan(10));
    m.push_imu(imuAt(10.0));
    m.push_imu(imuAt(10.0));    // the same time is accepted
    m.push_imu(imuAt(9.999));   // 1 ms older is not
    EXPECT_EQ(m.imu_buffer.size(), 2u);
    EXPECT_EQ(m.imu_out_of_order, 1);
}

TEST(LIOMapper, ScanTimeReversalEmptiesTheBuffers) {
    LIOMapper m(LioParams{});
    m.push_lidar(10, scan(10));
    m.push_lidar(10.1, scan(10));
    m.push_lidar(10.05, scan(10));
    ASSERT_EQ(m.bufferedScans(), 1u);
    EXPECT_EQ(m.lid_header_time_buffer.front(), 10.05);
}

TEST(LIOMapper, GroupsWaitForTheImuAndDropEmptyScans) {
    LioParams p;
    p.imu_int_frame = 5;
    LIOMapper m(p);
    m.push_lidar(10, scan(1));  // one point: dropped when it reaches the front
    m.push_lidar(10.1, scan(2));
    EXPECT_NEAR(m.front_frame_end_time(), 10.1, 1e-9);
    for (int i = 0; i < 30; ++i) m.push_imu(imuAt(10 + 0.005 * i));  // up to 10.145
    bool produced = true;
    EXPECT_FALSE(m.step(produced));  // the one-point scan goes
    EXPECT_EQ(m.dropped_scans, 1);
    EXPECT_FALSE(m.step(produced));  // the IMU has not reached 10.2 yet
    EXPECT_TRUE(m.lidar_pushed);
    m.push_imu(imuAt(10.25));
    EXPECT_TRUE(m.step(produced));
    EXPECT_FALSE(produced);  // IMU initialisation: no pose
    const auto& g = m.LidarMeasures.measures.back();
    EXPECT_EQ(g.imu.size(), 30u);  // every sample up to 10.2
    EXPECT_EQ(m.imu_buffer.size(), 1u);
    EXPECT_EQ(m.frames_without_points, 1);
}

TEST(LIOMapper, GravityAlignmentOnce) {
    LioParams p;
    p.imu_int_frame = 5;
    p.gravity_align_en = true;
    LIOMapper m(p);
    const Vec3 tilted = Exp(Vec3(0.4, -0.2, 0)) * Vec3(0, 0, 9.81);
    double t = 10;
    bool produced = false;
    for (int s = 0; s < 3; ++s, t += 0.1) {
        m.push_lidar(t, scan(50));
        for (int i = 1; i <= 20; ++i) m.push_imu(imuAt(t + 0.005 * i, tilted));
        while (m.step(produced)) {
            if (m.gravity_align_finished) {
                EXPECT_NEAR((m._state.gravity - Vec3(0, 0, -9.81)).norm(), 0, 1e-9);
                const Mat3 R = m._state.rotation;
                // The world turned with gravity: the body's up is along the
                // tilted reading.
                EXPECT_NEAR((R * tilted.normalized() - Vec3(0, 0, 1)).norm(), 0, 1e-9);
            }
        }
    }
    EXPECT_TRUE(m.gravity_align_finished);
}

TEST(LIOMapper, NoGroupWithoutTheImu) {
    LioParams p;
    p.imu_en = false;
    LIOMapper m(p);
    m.push_lidar(10, scan(10));
    m.push_imu(imuAt(10.5));
    bool produced = false;
    EXPECT_FALSE(m.step(produced));
    EXPECT_TRUE(m.imu_buffer.empty());
}

}  // namespace
}  // namespace trelk

#include "tools/livo/imu_process.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <random>

#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"
#include "testing/trajectory_eval.h"

namespace trelk {
namespace {

sensor_msgs::Imu::Ptr sample(double t, const Vec3& gyro, const Vec3& accel) {
    auto s = std::make_shared<sensor_msgs::Imu>();
    s->time = t;
    for (int a = 0; a < 3; ++a) {
        s->gyro[a] = gyro(a);
        s->accel[a] = accel(a);
    }
    return s;
}

// One group: the samples and a scan ending at `end` (points at 0 .. 0.1 s).
LidarMeasureGroup group(std::vector<sensor_msgs::Imu::Ptr> imu, double end, double begin, int points = 0) {
    LidarMeasureGroup m;
    auto cloud = std::make_shared<CloudXYZINormal>();
    for (int i = 0; i < points; ++i) {
        pcl::PointXYZINormal p;
        p.x = 5;
        p.y = float(i);
        p.curvature = float(100.0 * (i + 1) / points);
        cloud->points.push_back(p);
    }
    cloud->width = uint32_t(points);
    m.lidar = cloud;
    m.pcl_proc_cur = cloud;
    m.lidar_frame_beg_time = begin;
    m.lidar_frame_end_time = end;
    MeasureGroup g;
    g.lio_time = end;
    g.imu.assign(imu.begin(), imu.end());
    m.measures.push_back(g);
    return m;
}

// Still samples every 5 ms from t reading `accel`.
std::vector<sensor_msgs::Imu::Ptr> still(double t, int n, const Vec3& accel) {
    std::vector<sensor_msgs::Imu::Ptr> v;
    for (int i = 0; i < n; ++i) v.push_back(sample(t + 0.005 * i, Vec3::Zero(), accel));
    return v;
}

TEST(ImuProcess, InitialisationInMetresPerSecondSquaredAndInG) {
    for (const double unit : {9.81, 1.0}) {
        SCOPED_TRACE(unit);
        ImuProcess imu;
        imu.set_imu_init_frame_num(50);
        StatesGroup st;
        auto out = std::make_shared<CloudXYZINormal>();
        // Groups of 20 samples: the third completes the 50 needed.
        for (int g = 0; g < 3; ++g) {
            auto m = group(still(100 + 0.1 * g, 20, Vec3(0, 0, unit)), 100 + 0.1 * g + 0.1, 100 + 0.1 * g, 10);
            imu.Process2(m, st, out);
            EXPECT_EQ(imu.imu_need_init, g < 2);
            EXPECT_TRUE(out->empty());
        }
        EXPECT_EQ(imu.init_iter_num, 61);
        EXPECT_NEAR((st.gravity - Vec3(0, 0, -9.81)).norm(), 0, 1e-12);
        // The next group propagates a still body: the readings are scaled to
        // 9.81 whatever their unit, so nothing moves.
        auto m = group(still(100.3, 20, Vec3(0, 0, unit)), 100.4, 100.3, 10);
        imu.Process2(m, st, out);
        EXPECT_EQ(out->size(), 10u);
        EXPECT_LT(st.velocity.norm(), 1e-12);
        EXPECT_LT(st.position.norm(), 1e-12);
        EXPECT_EQ(m.last_lio_update_time, 100.4);
    }
}

TEST(ImuProcess, TransitionMatrixAgainstNumericalDifferences) {
    // One propagation step of 5 ms from a state with every component set.
    StatesGroup x;
    x.rotation = Exp(Vec3(0.3, -0.2, 0.5));
    x.position = Vec3(1, 2, 3);
    x.velocity = Vec3(0.5, -0.3, 0.1);
    x.gyro_bias = Vec3(0.01, -0.02, 0.005);
    x.accel_bias = Vec3(0.05, 0.02, -0.03);
    x.gravity = Vec3(0.1, -0.2, -9.8);
    const Vec3 gyro(0.4, -0.6, 0.9), accel(1.5, -0.7, 9.6);
    const double dt = 0.005;
    auto step = [&](const StatesGroup& s0) {
        ImuProcess imu;
        imu.imu_need_init = false;
        imu.inv_expo_initialised = true;
        imu.mean_acc = Vec3(0, 0, ImuProcess::G);
        imu.last_imu = sample(10, gyro, accel);
        imu.last_prop_end_time = 10;
        StatesGroup s = s0;
        auto m = group({sample(10 + dt, gyro, accel)}, 10 + dt, 10);
        CloudXYZINormal out;
        imu.UndistortPcl(m, s, out);
        return s;
    };
    const StatesGroup base = step(x);
    Mat19 numeric;
    const double eps = 1e-4;  // above the 1e-5 rad below which boxplus does not rotate
    for (int j = 0; j < 19; ++j) {
        Vec19 d = Vec19::Zero();
        d(j) = eps;
        StatesGroup xp = x;
        xp += d;
        numeric.col(j) = (step(xp) - base) / eps;
    }
    const Mat19 F = propagationJacobian(x.rotation, accel - x.accel_bias, gyro - x.gyro_bias, dt, true, true);
    // First order in dt: the terms in dt^2 (position by rotation, velocity
    // by gyroscope bias through the turned rotation) are left out of F, and
    // they are below 2 dt^2 |a|; a wrong sign or block would be dt |a|.
    EXPECT_LT((F - numeric).cwiseAbs().maxCoeff(), 2 * dt * dt * accel.norm()) << "F\n" << F << "\nnumeric\n" << numeric;
    EXPECT_GT((F.block<3, 3>(7, 0).norm()), 0.01);  // the check has something to compare

    // Without bias or gravity estimation those couplings are absent.
    const Mat19 G = propagationJacobian(x.rotation, accel, gyro, dt, false, false);
    EXPECT_TRUE((G.block<3, 3>(0, 10).isZero()));
    EXPECT_TRUE((G.block<3, 3>(7, 13).isZero()));
    EXPECT_TRUE((G.block<3, 3>(7, 16).isZero()));
    // No rotation below 1e-7 rad/s.
    EXPECT_TRUE((propagationJacobian(x.rotation, accel, Vec3(1e-8, 0, 0), dt, true, true).block<3, 3>(0, 0).isIdentity()));
}

Vec3 eig(const talvex::Vec3& v) { return {v.x, v.y, v.z}; }
Mat3 eig(const talvex::Mat3& m) {
    Mat3 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r(i, j) = m(i, j);
    return r;
}

// The generator's own IMU through ImuProcess from a true state: two seconds
// of walking later the state still follows the truth.
TEST(ImuProcess, FollowsTheGeneratorsTruth) {
    quarlis::testing::TempDir dir;
    quarlis::scansim::ScanSimOptions o;
    o.durationSeconds = 10;
    o.pointsPerSweep = 200;
    o.writeLabels = false;
    const auto made = quarlis::scansim::generateScan(dir.path(), o);
    ASSERT_TRUE(made.ok) << made.error;
    talvex::RosbagReader reader(made.bagPath);
    const auto bag = talvex::RosMessageDecoder::readLidarBag(reader);
    const auto truth = quarlis::testing::readTum(dir.file("truth/truth.tum"));
    ASSERT_GT(truth.size(), 500u);
    auto poseAt = [&](double t) {
        return quarlis::testing::TimedPose{t, quarlis::scansim::poseAt(
                                                  [&] {
                                                      std::vector<quarlis::scansim::TimedPose> v;
                                                      for (auto& p : truth) v.push_back({p.time, p.pose});
                                                      return v;
                                                  }(),
                                                  t)};
    };
    const double t1 = truth.front().time + 4.0;
    const auto p1 = poseAt(t1), p1a = poseAt(t1 - 0.01), p1b = poseAt(t1 + 0.01);

    ImuProcess imu;
    imu.imu_need_init = false;
    imu.inv_expo_initialised = true;
    imu.mean_acc = Vec3(0, 0, ImuProcess::G);  // readings taken as they are
    StatesGroup st;
    st.rotation = eig(p1.pose.R);
    st.position = eig(p1.pose.t);
    st.velocity = (eig(p1b.pose.t) - eig(p1a.pose.t)) / 0.02;
    st.gyro_bias = eig(o.gyroBias);
    st.accel_bias = eig(o.accelBias);
    st.gravity = Vec3(0, 0, -9.80665);
    size_t i = 0;
    while (bag.imu[i + 1].time <= t1) ++i;
    imu.last_imu = sample(bag.imu[i].time, eig(bag.imu[i].gyro), eig(bag.imu[i].accel));
    imu.last_prop_end_time = t1;
    ++i;
    CloudXYZINormal out;
    double t = t1;
    for (int g = 0; g < 20; ++g) {
        const double end = t + 0.1;
        std::vector<sensor_msgs::Imu::Ptr> v;
        for (; i < bag.imu.size() && bag.imu[i].time <= end; ++i)
            v.push_back(sample(bag.imu[i].time, eig(bag.imu[i].gyro), eig(bag.imu[i].accel)));
        auto m = group(v, end, t, 10);
        imu.UndistortPcl(m, st, out);
        t = end;
    }
    const auto p2 = poseAt(t);
    const double posErr = (st.position - eig(p2.pose.t)).norm();
    const double rotErr = Log(eig(p2.pose.R).transpose() * st.rotation).norm();
    EXPECT_LT(posErr, 0.05) << "position error over 2 s";
    EXPECT_LT(rotErr, 0.005) << "rotation error over 2 s";
    EXPECT_GT((eig(p2.pose.t) - eig(p1.pose.t)).norm(), 1.0);  // the body did walk
}

TEST(ImuProcess, Undistortion) {
    ImuProcess imu;
    imu.imu_need_init = false;
    imu.inv_expo_initialised = true;
    imu.mean_acc = Vec3(0, 0, ImuProcess::G);
    imu.last_imu = sample(10, Vec3::Zero(), Vec3(0, 0, 9.81));
    imu.last_prop_end_time = 10;
    StatesGroup st;
    st.gravity = Vec3(0, 0, -9.81);
    st.velocity = Vec3(1, 0, 0);  // 1 m/s along x, no rotation
    // A scan of 0.1 s: each point is moved by the distance still to go
    // until the scan's end.
    std::vector<sensor_msgs::Imu::Ptr> v;
    for (int k = 1; k <= 20; ++k) v.push_back(sample(10 + 0.005 * k, Vec3::Zero(), Vec3(0, 0, 9.81)));
    auto m = group(v, 10.1, 10, 10);
    CloudXYZINormal out;
    imu.UndistortPcl(m, st, out);
    ASSERT_EQ(out.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        const double tp = 0.1 * (i + 1) / 10;
        EXPECT_NEAR(out.points[i].x, 5 - (0.1 - tp), 1e-5) << i;
        EXPECT_NEAR(out.points[i].y, i, 1e-5);
    }
    EXPECT_NEAR(st.position.x(), 0.1, 1e-9);

    // A scan without point times is copied as it is.
    auto still = group({sample(10.105, Vec3::Zero(), Vec3(0, 0, 9.81)), sample(10.2, Vec3::Zero(), Vec3(0, 0, 9.81))},
                       10.2, 10.1, 4);
    for (auto& p : still.lidar->points) p.curvature = 0;
    imu.UndistortPcl(still, st, out);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out.points[i].x, 5.0f);
}

// The written-out warp must round exactly as the matrix expression does,
// bit for bit: the trajectories are compared byte for byte across builds.
TEST(ImuProcess, IntervalWarpRoundsAsTheMatrixExpression) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    auto rot = [&]() -> Mat3 {
        return Eigen::Quaterniond(Eigen::Vector4d(u(rng), u(rng), u(rng), u(rng)).normalized()).toRotationMatrix();
    };
    auto vec = [&](double scale) -> Vec3 { return Vec3(u(rng), u(rng), u(rng)) * scale; };
    struct Case {
        const char* name;
        double rate;  // rad/s
        bool identityExtrinsic;
    };
    const Case cases[] = {{"turning", 2.0, false}, {"turning, no extrinsic", 2.0, true},
                          {"still", 0.0, false}, {"slow", 1e-6, true}};
    for (const Case& c : cases) {
        int differing = 0;
        for (int k = 0; k < 20000; ++k) {
            const Vec3 omega = c.rate == 0 ? Vec3::Zero() : vec(c.rate);
            const RateExp turn(omega);
            const Mat3 R = rot(), Q = rot();
            const Mat3 L = c.identityExtrinsic ? Mat3(Mat3::Identity()) : rot();
            const Vec3 o = c.identityExtrinsic ? Vec3::Zero() : vec(0.1);
            const Vec3 te = vec(0.1), T = vec(2), P = vec(40);
            const double dt = 0.05 * (u(rng) + 1);
            const IntervalWarp warp(turn, R, L, o, Q, te);
            const Mat3 R_i = R * turn.at(dt);
            const Vec3 want = Q * (R_i * (L * P + o) + T) - te;
            const Vec3 got = warp.apply(dt, T, P);
            if (!(got.array() == want.array()).all()) ++differing;
        }
        EXPECT_EQ(differing, 0) << c.name;
    }
}

}  // namespace
}  // namespace trelk

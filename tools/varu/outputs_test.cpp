/*
 * Checks the trajectory output code: the quaternion conversion against Eigen's own, the exact text
 * of pose lines, the optimised trajectory built from small made-up sub-maps, and the failures of
 * the writers. Expected texts are compared whole, so a change of decimals or separators breaks the
 * tests. Output goes to a temporary directory, apart from /dev/full, which plays the full disk.
 */
#include "tools/varu/outputs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "testing/peers.h"

using namespace gorran;

TEST(GorranOutputs, QuaternionRuleIsEigens) {
    std::vector<Eigen::Matrix3d> rotations;
    // The branches: positive trace, and each diagonal entry the largest, including
    // half turns and a trace of exactly zero.
    for (const Eigen::Vector3d& axis : {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(0, 0, 1),
                                       Eigen::Vector3d(1, 1, 0).normalized(), Eigen::Vector3d(1, 1, 1).normalized(),
                                       Eigen::Vector3d(-1, 2, 0.5).normalized()})
        for (double angle : {0.0, 0.3, 2.0943951023931953, 2.5, 3.14159265358979, -3.14159265358979, 3.0})
            rotations.push_back(Eigen::AngleAxisd(angle, axis).toRotationMatrix());
    // A fixed seed, so that a failing rotation comes back on the next run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int i = 0; i < 5000; ++i)
        rotations.push_back(Eigen::Quaterniond(u(rng), u(rng), u(rng), u(rng)).normalized().toRotationMatrix());
    for (const auto& m : rotations) {
        const Eigen::Quaterniond eigen(m);
        const Eigen::Vector4d ours = quaternionOf(m);
        ASSERT_EQ(ours, eigen.coeffs()) << m;  // bit for bit, sign included
    }
}

TEST(GorranOutputs, PoseLines) {
    Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
    T.linear() = Eigen::AngleAxisd(3.14159265358979323846 / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    // The 1e-7 is below six decimals and must print as 0.000000. A quarter turn about z has z and
    // w both equal to the sine of 45 degrees, 0.707107.
    T.translation() = Eigen::Vector3d(1.5, -2.25, 1e-7);
    EXPECT_EQ(poseLine(1700000000.123456789, T),
              "1700000000.123457 1.500000 -2.250000 0.000000 0.000000 0.000000 0.707107 0.707107\n");
    EXPECT_EQ(liveLine(12.5, T), "P 12.500000 1.5000 -2.2500 0.0000 0.00000 0.00000 0.70711 0.70711\n");
}

namespace {

// The pose follows from the arguments alone, so the test can rebuild the same frame when it works
// out the expected lines.
varu::EstimationFrame::ConstPtr frameAt(double t, double x, double yaw) {
    auto f = std::make_shared<varu::EstimationFrame>();
    f->stamp = t;
    f->T_world_imu.linear() = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    f->T_world_imu.translation() = Eigen::Vector3d(x, 0.5 * x, 0);
    return f;
}

}  // namespace

TEST(GorranOutputs, OptimisedTrajectory) {
    Eigen::Isometry3d correction = Eigen::Isometry3d::Identity();
    correction.linear() = Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    correction.translation() = Eigen::Vector3d(3, -1, 0.5);
    // frames gets one entry per time, odom_frames just the first odomKept of them.
    auto submap = [&](std::vector<double> times, size_t odomKept) {
        auto m = std::make_shared<varu::SubMap>();
        for (double t : times) {
            m->frames.push_back(frameAt(t, t, 0.1 * t));
            if (m->odom_frames.size() < odomKept) m->odom_frames.push_back(frameAt(t, t, 0.1 * t));
        }
        // Places the sub-map so that optimisedLines finds correction again: for {1, 2, 3} the
        // middle index is 1, the frame at t = 2, and correction * middle * inverse(middle) is
        // correction.
        m->T_world_origin = correction * m->frames[m->frames.size() / 2]->T_world_imu;
        return varu::SubMap::ConstPtr(m);
    };
    const std::vector<varu::SubMap::ConstPtr> submaps = {
        submap({1, 2, 3}, 3),     // three lines
        submap({4, 5, 6}, 2),     // odometry list shorter than the optimised one: nothing
        submap({7, 8}, 0),        // no odometry frame: nothing
        submap({9, 10, 11}, 3),   // three lines
    };
    size_t count = 0;
    const std::string text = optimisedLines(submaps, &count);
    EXPECT_EQ(count, 6u);
    std::string expected = kOptHeader;
    // The times 4 to 8 are absent, since their sub-maps add nothing.
    for (double t : {1, 2, 3, 9, 10, 11}) expected += poseLine(t, correction * frameAt(t, t, 0.1 * t)->T_world_imu);
    EXPECT_EQ(text, expected);

    quarlis::testing::TempDir dir;
    EXPECT_EQ(writeOptimised(dir.file("out.tum.opt.tum"), submaps), std::optional<size_t>(6));
    EXPECT_EQ(quarlis::testing::readFile(dir.file("out.tum.opt.tum")), expected);
    // A path that cannot be written: no count, nothing half-written.
    std::filesystem::create_directory(dir.file("taken.opt.tum"));
    EXPECT_FALSE(writeOptimised(dir.file("taken.opt.tum"), submaps));
}

TEST(GorranOutputs, TrajectoryWriteFailuresThrow) {
    quarlis::testing::TempDir dir;
    // fopen does not create directories, so the constructor itself throws.
    EXPECT_THROW(TumWriter(dir.file("missing/out.tum")), TrajectoryWriteError);
    // A full disk shows when the buffered lines go out.
    TumWriter full("/dev/full");
    // The header and this text fit in the writer's buffer, so the write succeeds and the error
    // comes from the flush in close().
    full.write(std::string(100, 'x'));
    EXPECT_THROW(full.close(), TrajectoryWriteError);
    TumWriter ok(dir.file("out.tum"));
    ok.write("1 2 3\n");
    ok.close();
    std::string want = kTumHeader;
    want += "1 2 3\n";
    EXPECT_EQ(quarlis::testing::readFile(dir.file("out.tum")), want);
}

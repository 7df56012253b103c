// Loop closure on a synthetic walk that laps a room and ends where it began:
// the built-in ICP odometry runs with the loop-closure link, the keyframe
// dump replays through doduz_pg_tune, and a heading drift added to the
// odometry is taken out again by the loops.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/core/common/env.h"
#include "engine/core/geometry/rigid.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "engine/odometry/icp/lidar_odometry.h"
#include "engine/odometry/loop/loop_closure.h"
#include "talvex.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"
#include "testing/trajectory_eval.h"

namespace talvex {
namespace {

using quarlis::testing::TimedPose;

// A heading that drifts with time, as a gyroscope-biased odometry's would:
// every step of the walk is taken in the drifted heading.
constexpr double kDriftRate = 0.006;  // rad/s

std::vector<SE3> withDrift(const std::vector<SE3>& poses, const std::vector<double>& times) {
    std::vector<SE3> out;
    for (size_t q = 0; q < poses.size(); ++q) {
        const Mat3 D = expSO3({0, 0, kDriftRate * (times[q] - times[0])});
        if (q == 0) {
            out.push_back(poses[0]);
            continue;
        }
        out.push_back({D.mul(poses[q].R), out.back().t + D.apply(poses[q].t - poses[q - 1].t)});
    }
    return out;
}

// Hands the odometry's keyframes to the real link and keeps a copy; at the
// end answers with the real link's correction and also closes loops over a
// drifted copy of the same run.
class Observer : public LoopClosureLink {
public:
    void addKeyframe(int64_t poseIndex, double time, const SE3& pose, const std::deque<KeyframeSweep>& window,
                     const LidarOdometryConfig& config) override {
        real_->addKeyframe(poseIndex, time, pose, window, config);
        keyframes.push_back(buildKeyframe(poseIndex, time, pose, window, config.kfVoxel));
    }

    std::pair<std::vector<SE3>, LoopClosureStats> closeLoops(const std::vector<SE3>& poses,
                                                             const std::vector<double>& poseTimes,
                                                             const LidarOdometryConfig& config) override {
        driftedPoses = withDrift(poses, poseTimes);
        std::vector<Keyframe> kf = keyframes;
        for (Keyframe& k : kf) k.odomPose = driftedPoses[size_t(k.poseIndex)];
        {
            // Only the real link's call writes the dump.
            const std::optional<std::string> dump = getEnv("DODUZ_DUMP_KF");
            setEnvVar("DODUZ_DUMP_KF", std::nullopt);
            corrected = talvex::closeLoops(kf, driftedPoses, poseTimes, config);
            setEnvVar("DODUZ_DUMP_KF", dump);
        }
        return real_->closeLoops(poses, poseTimes, config);
    }

    std::vector<Keyframe> keyframes;
    std::vector<SE3> driftedPoses;
    LoopClosureResult corrected;

private:
    std::shared_ptr<LoopClosureLink> real_ = makeLoopClosureLink();
};

std::vector<TimedPose> timed(const std::vector<double>& times, const std::vector<SE3>& poses) {
    std::vector<TimedPose> out;
    for (size_t q = 0; q < poses.size(); ++q) out.push_back({times[q], poses[q]});
    return out;
}

// How far the estimate's end is from its start, beyond what the truth says.
double endToStartError(const std::vector<TimedPose>& truth, const std::vector<TimedPose>& est) {
    const Vec3 t = truth.back().pose.t - truth.front().pose.t;
    const Vec3 e = est.back().pose.t - est.front().pose.t;
    return std::fabs(norm(e) - norm(t));
}

// Reads the TUM file with Python: the header, then eight numbers per line.
const char* kTumRead = R"PY(
import json, sys
lines = open(sys.argv[1], encoding='utf-8').read().split('\n')
assert lines[0] == '# timestamp tx ty tz qx qy qz qw', lines[0]
assert lines[-1] == '', 'no final line feed'
rows = []
for line in lines[1:-1]:
    parts = line.split(' ')
    assert len(parts) == 8, line
    rows.append([float(p) for p in parts])
print(json.dumps(rows))
)PY";

TEST(LoopWalk, ClosesTheLoopsOfARoomWalk) {
    quarlis::testing::TempDir dir;
    quarlis::scansim::ScanSimOptions o;
    o.durationSeconds = 42;  // three laps around room D, back at the start
    o.pointsPerSweep = 2500;
    o.writeLabels = false;
    const auto sim = quarlis::scansim::generateScan(dir.file("scan"), o);
    ASSERT_TRUE(sim.ok) << sim.error;
    RosbagReader reader(sim.bagPath);
    const auto bag = RosMessageDecoder::readLidarBag(reader);
    const std::vector<TimedPose> truth = quarlis::testing::readTum(dir.file("scan/truth/truth.tum"));
    ASSERT_GT(bag.scans.size(), 300u);
    EXPECT_LT(norm(truth.back().pose.t - truth.front().pose.t), 0.05);

    setEnvVar("DODUZ_DUMP_KF", dir.file("run.pgkf"));
    LidarOdometry::Config cfg;
    cfg.enableLoopClosure = true;
    LidarOdometry odometry(cfg);
    auto observer = std::make_shared<Observer>();
    odometry.setLoopClosureLink(observer);
    const LidarOdometry::Result result = odometry.process(bag.scans, bag.imu, false);
    setEnvVar("DODUZ_DUMP_KF", std::nullopt);

    // The run's own loop closure: loops found at the revisits, the trajectory
    // corrected through the link, and no worse than the odometry.
    ASSERT_TRUE(odometry.loopStats.has_value());
    const LoopClosureStats& stats = *odometry.loopStats;
    EXPECT_EQ(stats.keyframes, int64_t(observer->keyframes.size()));
    EXPECT_GT(stats.loopsVerified, 10);
    EXPECT_EQ(int64_t(stats.loopResiduals.size()), stats.loopsVerified);
    EXPECT_GT(stats.gnIterations, 0);
    std::vector<TimedPose> estimate;
    for (const TrajPose& p : result.trajectory) estimate.push_back({p.time, p.pose});
    const auto own = quarlis::testing::evaluateTrajectory(truth, estimate);
    EXPECT_LT(own.ateRmse, 0.12);

    // The drifted copy: the loops take most of the drift out again.
    const auto& times = odometry.poseTimes;
    const LoopClosureResult& fixedUp = observer->corrected;
    EXPECT_GT(fixedUp.stats.loopsVerified, 10);
    const auto before = quarlis::testing::evaluateTrajectory(truth, timed(times, observer->driftedPoses));
    const auto after = quarlis::testing::evaluateTrajectory(truth, timed(times, fixedUp.poses));
    const double endBefore = endToStartError(truth, timed(times, observer->driftedPoses));
    const double endAfter = endToStartError(truth, timed(times, fixedUp.poses));
    EXPECT_GT(before.ateRmse, 0.2);
    EXPECT_LT(after.ateRmse, 0.5 * before.ateRmse);
    EXPECT_GT(endBefore, 0.1);
    EXPECT_LT(endAfter, 0.5 * endBefore);

    // The dump replays to the run's own correction, read back by Python.
    const std::string tum = dir.file("replay.tum");
    EXPECT_EQ(doduz_pg_tune(dir.file("run.pgkf").c_str(), tum.c_str()), stats.loopsVerified);
    double info[9] = {};
    ASSERT_EQ(doduz_loop_info(info), 1);
    EXPECT_EQ(info[2], double(stats.loopsVerified));
    EXPECT_EQ(info[4], stats.finalCost);
    const auto py = quarlis::testing::runPython(kTumRead, {tum}, "python3");
    ASSERT_EQ(py.exitCode, 0) << py.err;
    const auto rows = nlohmann::json::parse(py.out);
    ASSERT_EQ(rows.size(), odometry.poses.size());
    for (size_t q = 0; q < rows.size(); ++q) {
        const SE3& T = odometry.poses[q];
        const Quaternion Q = T.R.toQuaternion();
        const double expected[8] = {times[q], T.t.x, T.t.y, T.t.z, Q.x, Q.y, Q.z, Q.w};
        for (int c = 0; c < 8; ++c) ASSERT_EQ(rows[q][size_t(c)].get<double>(), expected[c]) << q << " " << c;
    }
}

}  // namespace
}  // namespace talvex

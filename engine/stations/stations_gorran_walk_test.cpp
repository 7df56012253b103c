// A station walk placed by the SLAM's own trajectory: a scansim one-room walk
// extracted through doduz_extract_bag with the real runner (no script), its
// station clouds registered, and the result held against the simulator's
// truth: centres, relative yaws, one group, the corrected trajectory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "engine/core/common/env.h"
#include "engine/extraction/station_pipeline.h"
#include "engine/extraction/varu_config.h"
#include "engine/interface/options.h"
#include "engine/stations/stations_pipeline.h"
#include "talvex.h"
#include "testing/peers.h"
#include "testing/shared_scans.h"
#include "testing/station_walk.h"
#include "testing/trajectory_eval.h"
#include "testing/build_paths.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::TempDir;
constexpr double kDeg = 3.14159265358979323846 / 180;

// The engine's station path, keeping what the registration received and made
// and the trajectory the runner gave.
class KeptPath final : public StationPath {
public:
    std::optional<std::vector<StWindow>> applies(const std::vector<std::vector<double>>& rows,
                                                 const std::vector<double>& presses,
                                                 const std::vector<StPose>& poses) override {
        return StPipeline::applies(rows, presses, poses);
    }
    // Runs the engine's own stages with one of them wrapped, so the test can look at the clouds on
    // both sides of the registration without changing what the pipeline computes. The whole output
    // is kept as well, and the caller gets a copy of it.
    StPipeline::Output run(const std::vector<LidarScan>& scans, const std::vector<ImuSample>& imu,
                           const std::vector<VaruBridge::TumPose>& traj, const std::vector<StWindow>& windows,
                           const std::string& scanDir, const StOptions& options,
                           const std::function<void(double)>& progress) override {
        StPipeline::Stages stages = StPipeline::engineStages();
        // The engine's registration is copied out before its slot is overwritten. Calling
        // stages.registration from inside the new lambda would make it call itself without end.
        const auto registration = stages.registration;
        stages.registration = [&](std::vector<StCloud>& clouds, double reach, const std::vector<StTransit>& transits,
                                  const std::function<void(double)>& p) {
            // The registration takes the clouds by non-const reference and may move them in place,
            // so this copy has to come before the call and the matching one after it.
            before = clouds;
            auto links = registration(clouds, reach, transits, p);
            after = clouds;
            return links;
        };
        slam = traj;
        out = StPipeline::run(scans, imu, traj, windows, scanDir, options, progress, stages);
        return out;
    }
    std::vector<VaruBridge::TumPose> slam;
    std::vector<StCloud> before, after;
    StPipeline::Output out;
};

// Heading of the rotated x axis in the horizontal plane, in (-π, π]. A pure turn of 90° about z
// gives m10 = 1 and m00 = 0, hence π/2.
double yawOf(const Quaternion& q) {
    const auto R = q.rotationMatrix();
    return std::atan2(R.m10, R.m00);
}

// The mean yaw error of the poses inside [t0, t1] against the truth's.
double yawError(const std::vector<VaruBridge::TumPose>& est, const std::vector<StPose>& truth, double t0, double t1) {
    // Averages the errors as unit vectors, because a difference of two yaws can jump by a full
    // turn. Errors of 179° and -179° give 180° here, where a plain mean would give 0°. Both ends
    // of the interval count, and when no pose falls inside it the result is atan2(0, 0), which is
    // 0.
    double s = 0, c = 0;
    for (const auto& p : est) {
        if (p.t < t0 || p.t > t1) continue;
        const double e = yawOf(p.q) - yawOf(stInterpolate(p.t, truth).q);
        s += std::sin(e);
        c += std::cos(e);
    }
    return std::atan2(s, c);
}

// RMS distance of the centres from the truth's axes after the best yaw and
// translation taking the centres onto the axes.
double alignedRms(const std::vector<Vec3>& centres, const std::vector<Vec3>& axes) {
    // Both lists must have the same length and must not be empty, since the means divide by n.
    // Only yaw and translation are fitted, so a tilt or a change of scale between the two sets
    // stays in the result as error.
    const size_t n = centres.size();
    Vec3 mc, mt;
    for (size_t k = 0; k < n; ++k) {
        mc += centres[k];
        mt += axes[k];
    }
    mc = mc / double(n);
    mt = mt / double(n);
    double sxx = 0, sxy = 0;
    for (size_t k = 0; k < n; ++k) {
        const Vec3 a = centres[k] - mc, b = axes[k] - mt;
        sxx += a.x * b.x + a.y * b.y;
        sxy += a.x * b.y - a.y * b.x;
    }
    // The least-squares yaw in closed form, from the summed dot and cross products of the centred
    // points. With a = (1, 0) and b = (0, 1), sxx is 0 and sxy is 1, so th is 90° and turns a onto
    // b.
    const double th = std::atan2(sxy, sxx), c = std::cos(th), s = std::sin(th);
    double sum = 0;
    for (size_t k = 0; k < n; ++k) {
        const Vec3 d = centres[k] - mc;
        // Heights are only shifted by the difference of the means, so height errors between
        // stations count in full.
        const Vec3 e = Vec3{c * d.x - s * d.y, s * d.x + c * d.y, d.z} + mt - axes[k];
        sum += dot(e, e);
    }
    return std::sqrt(sum / double(n));
}

std::vector<quarlis::testing::TimedPose> timed(const std::vector<VaruBridge::TumPose>& poses) {
    std::vector<quarlis::testing::TimedPose> out;
    for (const auto& p : poses) out.push_back({p.t, {Mat3::fromQuaternion(p.q), p.p}});
    return out;
}

TEST(StationGorranWalk, RegisteredAgainstTheTruth) {
    TempDir dir, home;
    const quarlis::scansim::ScanSimOptions o = quarlis::testing::roomLoopStations();
    const std::string folder = dir.file("piece");
    const auto made = quarlis::testing::copyOfSharedScan("room_loop_stations", o, folder);
    ASSERT_TRUE(made.ok) << made.error;
    const auto truth = quarlis::testing::readStationTruth(folder + "/truth/stations.txt");
    ASSERT_EQ(truth.size(), 6u);

    // The real runner without a script: its own SLAM places the stations.
    EngineOptions::reset();
    setEnvVar("DODUZ_VARU_LOOP_WAIT", "0");
    setEnvVar("XDG_DATA_HOME", home.path());
    VaruBridge::resetUserRunnerSettingsForTesting();
    const std::string runner = home.file("runner");
    fs::create_directories(runner);
    // The program is linked next to a copy of its configuration folder, and the environment
    // variable below names the link, not the program's real place.
    fs::create_symlink(quarlis::testing::gorranProgram(), runner + "/gorran");
    fs::copy(quarlis::testing::varuConfigDir(), runner + "/config-doduz", fs::copy_options::recursive);
    setEnvVar("DODUZ_VARU_BIN", runner + "/gorran");
    auto kept = std::make_shared<KeptPath>();
    // Has to be installed before the extraction starts, as that call is what drives the station
    // path. The test holds its own shared pointer, so the recorded data outlives the uninstalling
    // below.
    installStationPipeline(kept);
    ::testing::internal::CaptureStderr();
    const int64_t handle = doduz_extract_bag(made.bagPath.c_str(), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The path and the environment are put back before the first assertion on the outcome. A
    // failing ASSERT returns from the test at once and would otherwise leave them set for the
    // tests that follow in the same process.
    installStationPipeline(nullptr);
    for (const char* v : {"DODUZ_VARU_LOOP_WAIT", "DODUZ_VARU_BIN", "XDG_DATA_HOME"}) setEnvVar(v, std::nullopt);
    VaruBridge::resetUserRunnerSettingsForTesting();
    ASSERT_GE(handle, 1) << err;
    // Proves that the extraction took the station path with all six turns and six presses. Without
    // that, the recorder's clouds would say nothing about the registration.
    ASSERT_NE(err.find("stations : chemin stations (6 tours, 6 appuis)"), std::string::npos) << err;
    // The loops below index both recordings by the truth's station number, so the sizes must agree
    // first.
    ASSERT_EQ(kept->before.size(), truth.size());
    ASSERT_EQ(kept->after.size(), truth.size());

    const StReport& report = kept->out.report;
    for (const StLink& l : report.links)
        std::printf("link %lld → %lld: %s, overlap %.2f, p90 %.1f cm, cond %.3f, %s\n", (long long)l.from,
                    (long long)l.to, l.accepted ? "accepted" : "refused", l.overlap, l.residualCM, l.condition,
                    l.reason.c_str());
    EXPECT_EQ(report.components, 1);

    std::vector<StPose> exact;
    for (const auto& p : quarlis::testing::truthPoses(folder)) exact.push_back({p.t, p.p, p.q});
    std::vector<Vec3> axes, before, after;
    for (size_t k = 0; k < truth.size(); ++k) {
        axes.push_back(truth[k].axis);
        before.push_back(kept->before[k].center);
        after.push_back(kept->after[k].center);
    }
    const double rmsBefore = alignedRms(before, axes), rmsAfter = alignedRms(after, axes);

    // Each station's yaw error: the SLAM's during its turn, then the registration's correction.
    std::vector<double> yawBefore, yawAfter;
    for (size_t k = 0; k < truth.size(); ++k) {
        // The cloud's own start and end times select the SLAM poses of that station's turn.
        const double e = yawError(kept->slam, exact, kept->before[k].t0, kept->before[k].t1);
        yawBefore.push_back(e);
        // The registration's yaw change is added to the SLAM's error. A station 0.50° off that the
        // registration turns by -0.48° ends 0.02° off.
        yawAfter.push_back(e + kept->after[k].yaw - kept->before[k].yaw);
    }
    double worstBefore = 0, worstAfter = 0;
    // Station 0 is the reference, so a yaw offset shared by the whole walk cancels out. The
    // remainder brings each difference back to [-π, π]: 359° counts as -1°.
    for (size_t k = 1; k < truth.size(); ++k) {
        const double b = std::remainder(yawBefore[k] - yawBefore[0], 2 * M_PI);
        const double a = std::remainder(yawAfter[k] - yawAfter[0], 2 * M_PI);
        std::printf("station %zu: relative yaw %+.3f° → %+.4f°, centre %.1f → %.1f mm from the axis (unaligned)\n",
                    k + 1, b / kDeg, a / kDeg, 1000 * norm(before[k] - axes[k]), 1000 * norm(after[k] - axes[k]));
        worstBefore = std::max(worstBefore, std::abs(b));
        worstAfter = std::max(worstAfter, std::abs(a));
    }
    const auto truthPoses = quarlis::testing::truthPoses(folder);
    const auto slamAte = quarlis::testing::evaluateTrajectory(timed(truthPoses), timed(kept->slam));
    const auto correctedAte = quarlis::testing::evaluateTrajectory(timed(truthPoses), timed(kept->out.trajectory));
    std::printf("centres: %.2f cm RMS → %.2f cm after a yaw and shift; worst relative yaw %.3f° → %.4f°; "
                "ATE %.2f cm (largest %.2f) → %.2f cm (largest %.2f); %lld group(s)\n",
                100 * rmsBefore, 100 * rmsAfter, worstBefore / kDeg, worstAfter / kDeg, 100 * slamAte.ateRmse,
                100 * slamAte.ateMax, 100 * correctedAte.ateRmse, 100 * correctedAte.ateMax,
                (long long)report.components);
    EXPECT_LT(rmsAfter, 0.02);
    EXPECT_LT(worstAfter, 0.1 * kDeg);
    // The two errors below are comparable only if the correction neither lost nor added matched
    // poses.
    EXPECT_EQ(correctedAte.matched, slamAte.matched);
    // The runner's trajectory is already within a few millimetres of the
    // truth here: the corrected one may not add more than the fits' own
    // millimetre.
    EXPECT_LT(correctedAte.ateRmse, slamAte.ateRmse + 0.001);
}

}  // namespace
}  // namespace talvex

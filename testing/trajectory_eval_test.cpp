/*
 * Checks evaluateTrajectory against error figures worked out by hand, and the TUM writer against
 * the reader. The tests share one synthetic truth, straightWalk(), and distort or resample it in a
 * known way, so the expected values follow from arithmetic. The file test also switches the
 * process locale while it writes and reads.
 */
#include "testing/trajectory_eval.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "testing/peers.h"

namespace quarlis::testing {
namespace {

using talvex::expSO3;
using talvex::SE3;
using talvex::Vec3;

// A 20 m straight walk along x at 1 m/s, 10 poses per second.
std::vector<TimedPose> straightWalk() {
    std::vector<TimedPose> v;
    // The heading turns 0.01 rad per pose while the path stays straight: pose 200 is at time 120,
    // x = 20 m, yaw 2 rad.
    for (int k = 0; k <= 200; ++k) v.push_back({100 + 0.1 * k, SE3{expSO3({0, 0, 0.01 * k}), {0.1 * k, 0, 0}}});
    return v;
}

TEST(TrajectoryEval, ErrorsOfKnownEstimates) {
    const std::vector<TimedPose> truth = straightWalk();
    struct Case {
        const char* name;
        std::function<TimedPose(const TimedPose&)> estimate;
        double ate, end, drift, endDrift;
    };
    // Another frame: the odometry starts at its own origin, rotated.
    const SE3 frame{expSO3({0.1, -0.2, 1.0}), {5, -3, 2}};
    // With the 1 % scale, pose k is off by 0.001·k metres. The squares of 0 to 200 sum to
    // 200·201·401/6, which gives the RMS; the end is off by 0.2 m in 20 m, or 1 %.
    const Case cases[] = {
        {"same motion in another frame", [&](const TimedPose& p) { return TimedPose{p.time, frame.compose(p.pose)}; },
         0, 0, 0, 0},
        {"scale error of 1 %",
         [&](const TimedPose& p) { return TimedPose{p.time, SE3{p.pose.R, p.pose.t * 1.01}}; },
         std::sqrt(201.0 * 200 * 401 / 6 / 201) * 0.001, 0.2, 1.0, 1.0},
        {"constant 3 cm lateral offset after the start",
         [&](const TimedPose& p) {
             // The first pose stays unshifted, because aligning on a shifted one would cancel the
             // offset. So 200 of the 201 poses carry the 0.03 m.
             return TimedPose{p.time, SE3{p.pose.R, p.pose.t + (p.time > 100 ? Vec3(0, 0.03, 0) : Vec3())}};
         },
         0.03 * std::sqrt(200.0 / 201), 0.03, -1, 0.15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TimedPose> est;
        for (const TimedPose& p : truth) est.push_back(c.estimate(p));
        const TrajectoryErrors e = evaluateTrajectory(truth, est, 10.0);
        EXPECT_EQ(e.matched, truth.size());
        EXPECT_NEAR(e.distance, 20.0, 1e-9);
        EXPECT_NEAR(e.ateRmse, c.ate, 1e-9);
        EXPECT_NEAR(e.endError, c.end, 1e-9);
        // A negative expectation marks a figure that the case leaves unchecked.
        if (c.drift >= 0) {
            EXPECT_NEAR(e.driftPercent, c.drift, 1e-9);
        }
        EXPECT_NEAR(e.endDriftPercent, c.endDrift, 1e-9);
    }
}

TEST(TrajectoryEval, InterpolatesTheTruthAndIgnoresPosesOutsideIt) {
    const std::vector<TimedPose> truth = straightWalk();
    std::vector<TimedPose> est;
    // The truth spans 100 to 120 s, so 99 and 121 drop out; 100.05 and 119.95 fall halfway between
    // two truth poses.
    for (double t : {99.0, 100.05, 110.0, 119.95, 121.0}) {
        const double k = (t - 100) * 10;
        est.push_back({t, SE3{expSO3({0, 0, 0.01 * k}), {0.1 * k, 0, 0}}});
    }
    const TrajectoryErrors e = evaluateTrajectory(truth, est, 10.0);
    EXPECT_EQ(e.matched, 3u);
    EXPECT_NEAR(e.ateRmse, 0, 1e-9);
}

TEST(TrajectoryEval, TumFilesReadBackUnderACommaLocale) {
    TempDir dir;
    const std::vector<TimedPose> truth = straightWalk();
    std::setlocale(LC_ALL, "fr_FR.UTF-8");
    writeTum(dir.file("t.tum"), truth);
    const std::vector<TimedPose> back = readTum(dir.file("t.tum"));
    // Restored before the assertions, since a failed ASSERT leaves the test at once and the locale
    // belongs to the whole process.
    std::setlocale(LC_ALL, "C");
    ASSERT_EQ(back.size(), truth.size());
    EXPECT_NEAR(evaluateTrajectory(truth, back).ateRmse, 0, 1e-12);
    EXPECT_EQ(readFile(dir.file("t.tum")).substr(0, 33), "# timestamp tx ty tz qx qy qz qw\n");

    // The comma in the last line must raise an error, not pass as a decimal mark.
    writeFile(dir.file("bad.tum"), "# header\n\n1.0 0 0 0 0 0 0 1\n2,0 0 0 0 0 0 0 1\n");
    EXPECT_THROW(readTum(dir.file("bad.tum")), std::runtime_error);
    writeFile(dir.file("short.tum"), "1.0 0 0 0 0 0 1\n");
    EXPECT_THROW(readTum(dir.file("short.tum")), std::runtime_error);
}

}  // namespace
}  // namespace quarlis::testing

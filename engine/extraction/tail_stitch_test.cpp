#include "engine/extraction/tail_stitch.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "engine/extraction/restitch_test_support.h"

namespace talvex::VaruBridge {
namespace {

using namespace testsupport;

SE3 frame(double yawDeg, const Vec3& t) { return {expSO3({0, 0, yawDeg * M_PI / 180}), t}; }

std::vector<TumPose> inFrame(const SE3& f, const std::vector<TumPose>& poses) {
    std::vector<TumPose> out;
    for (const TumPose& p : poses) out.push_back(toTum(p.t, f.compose(toSE3(p))));
    return out;
}

double rotationGapDeg(const Quaternion& a, const Quaternion& b) {
    const Mat3 d = Mat3::fromQuaternion(a).transpose().mul(Mat3::fromQuaternion(b));
    return norm(logSO3(d)) * 180 / M_PI;
}

// The global optimisation left the last 10 s out; the odometry, in its own
// frame, ran to the end. The tail must continue the optimised frame.
TEST(TailStitch, ContinuesTheOptimisedFrameOnAScansimWalk) {
    quarlis::scansim::ScanSimOptions o;
    o.durationSeconds = 30;
    o.pointsPerSweep = 1;
    const auto truth = sampled(walkTruth(o), 10);
    ASSERT_GT(truth.size(), 250u);
    const SE3 optFrame = frame(25, {3, -2, 0.5}), odoFrame = frame(-40, {-7, 11, 1.2});
    const double cut = truth.back().t - 10;
    std::vector<TumPose> optimised;
    for (const TumPose& p : truth)
        if (p.t <= cut) optimised.push_back(p);
    optimised = inFrame(optFrame, optimised);
    const auto odometry = inFrame(odoFrame, truth);

    const Switch noTail("DODUZ_VARU_NO_TAIL", std::nullopt), restitch("DODUZ_TAIL_RESTITCH", std::nullopt);
    std::vector<TumPose> out;
    // A French locale must not change the numbers of the line.
    const char* before = std::setlocale(LC_ALL, "fr_FR.UTF-8");
    const auto lines = logLines([&] { out = appendOdometryTail(optimised, odometry, {}); });
    std::setlocale(LC_ALL, "C");
    (void)before;
    const size_t tailCount = truth.size() - optimised.size();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "VARU: " + std::to_string(tailCount) +
                            " poses de fin récupérées de l'odométrie (10 s que l'optimisation globale laissait de côté)");
    ASSERT_EQ(out.size(), truth.size());
    const auto expected = inFrame(optFrame, truth);
    for (size_t k = 0; k < out.size(); ++k) {
        EXPECT_EQ(out[k].t, truth[k].t);
        EXPECT_LT(norm(out[k].p - expected[k].p), 1e-6) << k;
        EXPECT_LT(rotationGapDeg(out[k].q, expected[k].q), 1e-5) << k;
    }
    // The optimised part itself is kept bit for bit.
    EXPECT_TRUE(samePoses(std::vector<TumPose>(out.begin(), out.begin() + long(optimised.size())), optimised));

    // Switched off, nothing is added.
    const Switch off("DODUZ_VARU_NO_TAIL", "1");
    EXPECT_TRUE(samePoses(appendOdometryTail(optimised, odometry, {}), optimised));

    // Fed the truth as both trajectories, the tail is the truth's own end.
    const auto fromTruth = stitchTail(std::vector<TumPose>(truth.begin(), truth.begin() + 200), truth);
    ASSERT_EQ(fromTruth.size(), truth.size() - 200);
    for (size_t k = 0; k < fromTruth.size(); ++k) EXPECT_LT(norm(fromTruth[k].p - truth[200 + k].p), 1e-9);
}

TumPose at(double t, double x, double yawDeg = 0) {
    return toTum(t, frame(yawDeg, {x, 0, 0}));
}

TEST(TailStitch, EdgesOfTheGapTheAnchorAndTheLastTime) {
    // The last optimised pose at t = 0, so that the gaps are exact doubles.
    const std::vector<TumPose> optimised = {at(-2, 0), at(-1, 1), at(0, 2)};
    struct Case {
        const char* name;
        std::vector<TumPose> odometry;
        size_t tail;  // poses appended
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"gap of exactly 0.2 s: not consulted", {at(-0.1, 10), at(0, 11), at(0.2, 12)}, 0, {}},
        {"gap just above 0.2 s", {at(0, 11), at(0.25, 12)}, 1,
         {"VARU: 1 poses de fin récupérées de l'odométrie (0 s que l'optimisation globale laissait de côté)"}},
        {"anchor 0.5 s away: empty tail", {at(-0.5, 10), at(0.5, 11), at(1, 12)}, 0, {}},
        {"anchor 0.49 s away", {at(-0.49, 10), at(0.6, 11), at(1, 12)}, 2,
         {"VARU: 2 poses de fin récupérées de l'odométrie (1 s que l'optimisation globale laissait de côté)"}},
        {"poses at exactly the last time are not tail", {at(0, 10), at(0, 10.5), at(1, 11), at(3.5, 12)}, 2,
         {"VARU: 2 poses de fin récupérées de l'odométrie (4 s que l'optimisation globale laissait de côté)"}},
        {"no odometry", {}, 0, {}},
    };
    const Switch noTail("DODUZ_VARU_NO_TAIL", std::nullopt), restitch("DODUZ_TAIL_RESTITCH", std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TumPose> out;
        const auto lines = logLines([&] { out = appendOdometryTail(optimised, c.odometry, {}); });
        EXPECT_EQ(out.size(), optimised.size() + c.tail);
        EXPECT_EQ(lines, c.log);
    }
    EXPECT_TRUE(stitchTail({}, {at(0, 0)}).empty());
    EXPECT_TRUE(stitchTail({at(0, 0)}, {}).empty());
}

TEST(TailStitch, CarriesTheAnchorOntoTheLastOptimisedPose) {
    // Equally near anchors: the first in array order wins.
    const std::vector<TumPose> optimised = {at(10, 5, 90)};
    const std::vector<TumPose> odometry = {at(9.8, 0), at(10.2, 100), at(11, 101)};
    const auto tail = stitchTail(optimised, odometry);
    ASSERT_EQ(tail.size(), 2u);
    // Anchor (0, 0) at yaw 0 goes to (5, 0) at yaw 90: (100, 0) lands at (5, 100).
    EXPECT_NEAR(tail[0].p.x, 5, 1e-9);
    EXPECT_NEAR(tail[0].p.y, 100, 1e-9);
    EXPECT_EQ(tail[0].t, 10.2);
    EXPECT_LT(rotationGapDeg(tail[1].q, at(0, 0, 90).q), 1e-9);

    // An anchor equal to the last optimised pose keeps the odometry's poses
    // (a quaternion may come back negated).
    const std::vector<TumPose> same = {at(10, 1, 30)};
    const std::vector<TumPose> odo = {at(10, 1, 30), at(11, 2, -50)};
    const auto kept = stitchTail(same, odo);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_LT(norm(kept[0].p - odo[1].p), 1e-12);
    const double d = kept[0].q.x * odo[1].q.x + kept[0].q.y * odo[1].q.y + kept[0].q.z * odo[1].q.z +
                     kept[0].q.w * odo[1].q.w;
    EXPECT_NEAR(std::abs(d), 1, 1e-12);
}

}  // namespace
}  // namespace talvex::VaruBridge

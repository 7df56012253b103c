/*
 * Runs measureTrajectory over a table of short trajectories and checks distance from the start,
 * top speed, time of the first slip, the verdict of broken and the text of describe. Motion along
 * x alone lets the expected figures be worked out by hand. Some rows sit exactly on a limit and
 * others past it, so a changed comparison fails a named row.
 */
#include "engine/extraction/trajectory_bounds.h"

#include <gtest/gtest.h>

#include <limits>

namespace talvex {
namespace {

// Poses along x at the given (time, x); rotations identity unless a case
// breaks one.
std::vector<TrajPose> alongX(const std::vector<std::pair<double, double>>& points) {
    std::vector<TrajPose> t;
    for (auto [time, x] : points) t.push_back({time, SE3{Mat3::identity(), {x, 0, 0}}});
    return t;
}

TEST(TrajectoryBounds, DistanceSpeedAndFiniteness) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<TrajPose> trajectory;
        double maxDistance, maxSpeed;
        bool broken;
        const char* text;
        // The default of -1 means no slip is expected, so a row that leaves it out also checks
        // that none is reported.
        double slip = -1;  // seconds after the first pose
    };
    std::vector<TrajPose> badRotation = alongX({{0, 0}, {0.1, 0.1}});
    badRotation[1].pose.R.c1.z = nan;
    std::vector<TrajPose> badTime = alongX({{0, 0}, {0.1, 0.1}});
    badTime[0].time = inf;
    // In the slip row the step from 10.1 s to 10.2 s covers 0.35 m, so 3.5 m/s, and slip is that
    // step's start, 0.1 s after the first pose. The later 5 m/s step raises maxSpeed but must
    // leave the slip time alone.
    const Case cases[] = {
        {"empty", {}, 0, 0, false, "jusqu'à 0 m du départ, 0.0 m/s"},
        {"one pose", alongX({{5, 7}}), 0, 0, false, "jusqu'à 0 m du départ, 0.0 m/s"},
        {"a walk", alongX({{0, 0}, {0.1, 0.1}, {0.2, 0.25}, {0.3, 0.3}}), 0.3, 1.5, false,
         "jusqu'à 0 m du départ, 1.5 m/s"},
        {"exactly 2000 m and 15 m/s", alongX({{0, 0}, {1, 15}, {200, 2000}}), 2000, 15, false,
         "jusqu'à 2000 m du départ, 15.0 m/s", 0},
        {"2000.5 m away", alongX({{0, 0}, {1000, 2000.5}}), 2000.5, 2.0005, true, "jusqu'à 2000 m du départ, 2.0 m/s"},
        {"32 m/s", alongX({{0, 0}, {0.1, 3.2}, {0.2, 3.3}}), 3.3, 32, true, "jusqu'à 3 m du départ, 32.0 m/s", 0},
        {"a slip at 3.5 m/s, then another", alongX({{10, 0}, {10.1, 0.1}, {10.2, 0.45}, {10.3, 0.5}, {10.4, 1.0}}),
         1.0, 5, false, "jusqu'à 1 m du départ, 5.0 m/s", 0.1},
        {"exactly 3 m/s is no slip", alongX({{0, 0}, {0.5, 1.5}}), 1.5, 3, false, nullptr},
        {"a fast step within 1 ms gives no speed", alongX({{0, 0}, {0.0005, 0.01}, {0.1, 0.1}}), 0.1, 0.09 / 0.0995,
         false, nullptr},
        {"a step of just over 1 ms counts", alongX({{0, 0}, {0.0011, 0.1}}), 0.1, 0.1 / 0.0011, true, nullptr, 0},
        {"a position not a number", alongX({{0, 0}, {0.1, nan}}), 0, 0, true, "poses non finies"},
        {"a rotation not a number", badRotation, 0, 0, true, "poses non finies"},
        {"an infinite time", badTime, 0, 0, true, "poses non finies"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TrajectoryBounds b = measureTrajectory(c.trajectory);
        EXPECT_EQ(b.broken(), c.broken);
        // Without finite poses the distance, speed and slip are not compared, so the zeros in
        // those rows carry no expectation.
        if (b.finite) {
            EXPECT_NEAR(b.maxDistance, c.maxDistance, 1e-9);
            EXPECT_NEAR(b.maxSpeed, c.maxSpeed, 1e-6);
            EXPECT_NEAR(b.slipTime, c.slip, 1e-9);
        }
        if (c.text) {
            EXPECT_EQ(b.describe(), c.text);
        }
    }
}

}  // namespace
}  // namespace talvex

/*
 * Runs matchWalls on hand-placed detections around one wall with a door, and compares coverage,
 * errors and spurious length with values read off the geometry. A table covers single situations,
 * and a separate test covers the weighting of the RMS.
 */
#include "testing/wall_matcher.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quarlis::testing {
namespace {

// A 6 m wall 0.2 m thick along x with a door from 2 to 3 m.
const TruthWall kWall{{0, 0}, {6, 0}, 0.2f, {{2, 3}}};

TEST(WallMatcher, Cases) {
    // Faces lie at y = ±0.1. The line at 0.5 is 0.4 m from the nearer one, beyond the 0.15 m
    // limit, so all its 6 m are spurious; the crossing line fails on its angle instead.
    struct Case {
        const char* name;
        std::vector<DetectedWall> detected;
        double covered, positionError, thickError, spurious;
        int matched;
    } cases[] = {
        {"centre line with thickness", {{{0, 0.02f}, {6, 0.02f}, 0.25f}}, 5, 0.02, 0.05, 0, 1},
        {"one face without thickness", {{{0.5f, -0.13f}, {2, -0.13f}, 0}}, 1.5, 0.03, 0, 0, 1},
        {"pieces either side of the door", {{{0, 0.1f}, {2, 0.1f}, 0}, {{3, 0.1f}, {6, 0.1f}, 0}}, 5, 0, 0, 0, 2},
        {"overshoot past the end", {{{4, 0}, {7, 0}, 0.2f}}, 2, 0, 0, 1, 1},
        {"too far away", {{{0, 0.5f}, {6, 0.5f}, 0}}, 0, 0, 0, 6, 0},
        {"crossing the wall", {{{3, -2}, {3, 2}, 0}}, 0, 0, 0, 4, 0},
        {"overlapping detections counted once", {{{0, 0}, {4, 0}, 0.2f}, {{1, 0}, {5, 0}, 0.2f}}, 4, 0, 0, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WallMatchReport r = matchWalls(c.detected, {kWall});
        ASSERT_EQ(r.walls.size(), 1u);
        // 6 m less the 1 m door, whatever was detected.
        EXPECT_NEAR(r.walls[0].length, 5, 1e-6);
        EXPECT_NEAR(r.walls[0].covered, c.covered, 1e-5);
        EXPECT_NEAR(r.walls[0].positionError, c.positionError, 1e-5);
        EXPECT_NEAR(r.walls[0].thickError, c.thickError, 1e-5);
        EXPECT_NEAR(r.spuriousLength, c.spurious, 1e-5);
        EXPECT_EQ(r.walls[0].matched, c.matched);
    }
}

// The weighted mean square is (0.0009·1 + 0.0001·3) / 4 = 0.0003, an RMS of about 0.0173 m.
// Without weights it would be about 0.0224, so the test tells the two apart.
TEST(WallMatcher, RmsWeighsErrorsByMatchedLength) {
    // 1 m off by 0.03 and 3 m off by 0.01 (faces, no thickness).
    const WallMatchReport r = matchWalls({{{0, 0.13f}, {1, 0.13f}, 0}, {{3, -0.11f}, {6, -0.11f}, 0}}, {kWall});
    EXPECT_NEAR(r.rmsPosition(), std::sqrt((0.03 * 0.03 * 1 + 0.01 * 0.01 * 3) / 4), 1e-6);
    EXPECT_NEAR(r.walls[0].positionError, 0.03, 1e-6);
}

}  // namespace
}  // namespace quarlis::testing

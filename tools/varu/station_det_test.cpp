/*
 * Drives StationDet with synthetic frames and checks its limits from both sides. Most detector
 * tests use Det, which feeds frames to update and collects the report lines, and call cloture
 * themselves because nothing else closes the last candidate. Frames built by the helper carry no
 * points, so closure stays unmeasured except where a test supplies points. The fit, the closure
 * and the validity rule are also tested directly, without a detector.
 */
#include "tools/varu/station_det.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/peers.h"

using namespace gorran;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Sensor and body poses are identical, and no point cloud is attached, so garde returns at once
// unless the test sets one.
varu::EstimationFrame frame(double t, Eigen::Vector3d p, double yaw) {
    varu::EstimationFrame f;
    f.stamp = t;
    f.T_world_imu = Eigen::Isometry3d::Identity();
    f.T_world_imu.linear() = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    f.T_world_imu.translation() = p;
    f.T_world_lidar = f.T_world_imu;
    return f;
}

// The callback captures this, so a Det must stay where it was built; a copy would go on writing
// into the original's lines.
struct Det {
    Det() : det([this](const std::string& l) { lines.push_back(l); }) {}
    // `count` frames from t0 over `seconds`, turning by `turn` radians in place at p.
    void turn(double t0, double seconds, double turn, int count, Eigen::Vector3d p = Eigen::Vector3d(1, 2, 0)) {
        for (int i = 0; i < count; ++i) {
            // Runs from 0 to 1 with both ends included, so the last frame falls exactly at t0 +
            // seconds. A single frame gets 0 instead of dividing zero by zero. The heading step
            // must stay below pi, or update would wrap it and sum a smaller turn.
            const double a = count > 1 ? double(i) / double(count - 1) : 0.0;
            det.update(frame(t0 + a * seconds, p, a * turn));
        }
    }
    std::vector<std::string> lines;
    StationDet det;
};

}  // namespace

TEST(StationDet, CandidateEdges) {
    struct Case {
        const char* name;
        double seconds, turn;
        int count;
        size_t stations;
    };
    // Each refused row breaks one condition of cloture and meets the other two, so a failure
    // points to the limit concerned. 4.70 rad falls just short of 4.71, and 8.0 s shows that the
    // minimum duration is inclusive.
    const Case cases[] = {
        {"6.4 rad in 7.9 s: too short", 7.9, 6.4, 80, 0},
        {"19 positions: too few", 10, 6.4, 19, 0},
        {"20 positions, 10 s, 6.4 rad: kept", 10, 6.4, 20, 1},
        {"4.70 rad: not a turn", 10, 4.70, 100, 0},
        {"8.0 s exactly: long enough", 8.0, 6.4, 80, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Det d;
        d.turn(100, c.seconds, c.turn, c.count);
        d.det.cloture();
        ASSERT_EQ(d.det.stations().size(), c.stations);
        // Holds for refused rows too: a candidate that never reaches the checks leaves no message.
        EXPECT_TRUE(d.lines.empty());
        if (c.stations) {
            const Station& s = d.det.stations()[0];
            // The position never changes, so the fitted arm is zero and the centre is the position
            // itself.
            EXPECT_NEAR(s.cx, 1, 1e-9);
            EXPECT_NEAR(s.cy, 2, 1e-9);
            EXPECT_NEAR(s.residu, 0, 1e-6);
            EXPECT_NEAR(s.lacet, c.turn * 180 / kPi, 1e-9);
            EXPECT_EQ(s.fermeture, -1);  // no points: not measured
            EXPECT_EQ(s.apparies, 0);
            EXPECT_EQ(s.statut, 0);
        }
    }
}

TEST(StationDet, WhatEndsACandidate) {
    struct Case {
        const char* name;
        Eigen::Vector3d step;   // position of the last frame relative to the anchor
        std::vector<double> presses;  // relative to that frame's time
        bool ends;
    };
    // The distance limits are exclusive, so exactly 0.25 m or 0.8 m ends the candidate, while the
    // press window includes both ends. A press 70 s after the frame is at 180.5, and 180.5 - 70 =
    // 110.5 still lets the wider height tolerance apply.
    const Case cases[] = {
        {"0.25 m away horizontally", {0.25, 0, 0}, {}, true},
        {"0.2499 m away", {0.2499, 0, 0}, {}, false},
        {"0.5 m higher", {0, 0, 0.5}, {}, true},
        {"0.5 m higher, press 70 s after", {0, 0, 0.5}, {70}, false},
        {"0.5 m higher, press 70.1 s after", {0, 0, 0.5}, {70.1}, true},
        {"0.5 m higher, press 10 s before", {0, 0, 0.5}, {-10}, false},
        {"0.5 m higher, press 10.1 s before", {0, 0, 0.5}, {-10.1}, true},
        {"0.8 m higher, press just before", {0, 0, 0.8}, {-1}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Det d;
        const double tLast = 110.5;
        std::vector<double> presses;
        for (double p : c.presses) presses.push_back(tLast + p);
        d.det.setPresses(presses);
        d.turn(100, 10, 6.4, 100);
        // One stray position among 101 adds at most about 0.25 / sqrt(101), or 2.5 cm, to the
        // residual, so the station stays valid when the frame is accepted. Height plays no part in
        // the fit.
        d.det.update(frame(tLast, Eigen::Vector3d(1, 2, 0) + c.step, 6.4));
        d.det.cloture();
        ASSERT_GE(d.det.stations().size(), 1u);
        // The end time shows which candidate took the last frame. If that frame started a new one,
        // the first station stops at 110.0, and the lone frame is too little to form a second.
        EXPECT_DOUBLE_EQ(d.det.stations()[0].t1, c.ends ? 110.0 : tLast);
    }
}

TEST(StationDet, Validation) {
    struct Case {
        double rms, closure;
        bool valid;
    };
    // The residual limit is exclusive and the closure limit inclusive. A closure of -1 means not
    // measured and does not fail by itself.
    for (const Case& c : {Case{0.05, -1, false}, Case{0.0499, -1, true}, Case{0.01, 3.5, true},
                          Case{0.01, 3.51, false}, Case{NAN, -1, false}}) {
        SCOPED_TRACE(testing::Message() << c.rms << " " << c.closure);
        EXPECT_EQ(stationValid(c.rms, c.closure), c.valid);
    }
}

TEST(StationDet, RigidRotationFit) {
    std::vector<Eigen::Vector3d> positions;
    std::vector<double> headings;
    // A non-zero arm, 13 cm long, which the turns made in place do not exercise. The headings
    // cover -3 to 2.85 rad, enough to separate centre from arm, and the exact positions should be
    // recovered to rounding error.
    const Eigen::Vector2d c(3, -1), a(0.12, -0.05);
    for (int i = 0; i < 40; ++i) {
        const double h = -3 + 0.15 * i;
        headings.push_back(h);
        const Eigen::Vector2d p = c + Eigen::Rotation2Dd(h) * a;
        positions.emplace_back(p.x(), p.y(), 1.5);
    }
    const RigidFit fit = fitRigidRotation(positions, headings);
    EXPECT_NEAR((fit.centre - c).norm(), 0, 1e-9);
    EXPECT_NEAR((fit.arm - a).norm(), 0, 1e-9);
    EXPECT_NEAR(fit.rms, 0, 1e-9);
}

namespace {

// Points on a 2 cm lattice of a wall: `count` points starting at index `from`.
std::vector<Eigen::Vector3f> wall(int from, int count, float shift = 0) {
    // Points are 2 cm apart in rows of 100, so each has a 1 cm cell to itself and the centroid is
    // the point. The 0.005 offset keeps y and z in mid-cell, where float rounding cannot move them
    // to a neighbour. shift moves the wall along x.
    std::vector<Eigen::Vector3f> pts;
    for (int i = from; i < from + count; ++i)
        pts.emplace_back(5.0f + shift, 0.02f * float(i % 100) + 0.005f, 0.02f * float(i / 100) + 0.005f);
    return pts;
}

}  // namespace

TEST(StationDet, TurnClosure) {
    struct Case {
        const char* name;
        int startPoints, matched, unmatched;
        double distance, fraction;
    };
    const Case cases[] = {
        {"999 start points: not measured", 999, 300, 0, -1, 0},
        {"199 matched: distance not measured, share kept", 1000, 199, 1, -1, 199.0 / 200},
        {"200 matched: measured", 1000, 200, 200, 1.0, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<FramePts> frames;
        // Start (t <= 0 + 0.15 * 10), middle and end (t >= 10 - 1.5) frames.
        frames.push_back({0.0, wall(0, c.startPoints)});
        // A decoy: counted as start points, these 5000 would lift the 999 row over its minimum;
        // counted as end points, they would lower the share.
        frames.push_back({5.0, wall(0, 5000, 0.5f)});
        // Moved 1 cm off the wall, each point has its own start point as nearest centroid, hence
        // the expected 1.0 cm. The points added next are 20 cm off, beyond the three-cell search,
        // and count only in the total.
        FramePts end{9.0, wall(0, c.matched, 0.01f)};
        for (const auto& p : wall(0, c.unmatched, 0.2f)) end.pts.push_back(p);
        frames.push_back(end);
        const Closure closure = turnClosure(frames, 0, 10);
        EXPECT_NEAR(closure.distance, c.distance, 1e-3);
        EXPECT_NEAR(closure.fraction, c.fraction, 1e-12);
    }
}

TEST(StationDet, RejectionsPressesAndReport) {
    // A turn whose positions wander 10 cm either side: the rigid-rotation fit fails.
    auto wobbly = [](Det& d, double t0) {
        // x alternates between 0.9 and 1.1, so no frame is more than 0.2 m from the first and the
        // candidate survives. The flips do not follow the heading, so the fit settles on the
        // middle and leaves 10 cm of residual. The turn adds up to 99 * 0.0646 = 6.395 rad, or
        // 366°.
        for (int i = 0; i < 100; ++i)
            d.det.update(frame(t0 + 0.1 * i, Eigen::Vector3d(1 + (i % 2 ? 0.1 : -0.1), 2, 0), 0.0646 * i));
    };
    {
        Det d;
        wobbly(d, 100);
        d.det.cloture();
        EXPECT_TRUE(d.det.stations().empty());
        ASSERT_EQ(d.lines.size(), 1u);
        EXPECT_EQ(d.lines[0], "station rejetée : 9.9 s, lacet 366°, résidu rotation rigide 10.0 cm");
    }
    {
        // The same turn near a press is kept unvalidated; a press 10.1 s after its end and
        // one 2.1 s before its start stay unclaimed.
        quarlis::testing::TempDir dir;
        Det d;
        // The turn lasts from 100.0 to 109.9, so presses from 98.0 to about 119.9 can claim it.
        // Only the third entry does, which is why the message says n°3.
        d.det.setPresses({97.9, 120.0, 105.0});
        wobbly(d, 100);
        d.det.cloture();
        ASSERT_EQ(d.det.stations().size(), 1u);
        EXPECT_EQ(d.det.stations()[0].statut, 2);
        EXPECT_EQ(d.det.found(), (std::vector<bool>{false, false, true}));
        ASSERT_EQ(d.lines.size(), 1u);
        EXPECT_EQ(d.lines[0], "station sur appui n°3 : 9.9 s, lacet 366°, résidu 10.0 cm, fermeture -1.0 cm — GARDÉE sur "
                              "appui, NON validée (odométrie instable ?)");
        d.det.report(dir.file("out.tum.stations.txt"));
        EXPECT_EQ(quarlis::testing::readFile(dir.file("out.tum.stations.txt")),
                  "100.000000 109.900000 1.0000 2.0000 0.0 366 10.00 -1.00 0.00 2\n");
        // One line from cloture, then one for the station and one for each of the two unclaimed
        // presses.
        ASSERT_EQ(d.lines.size(), 4u);
        EXPECT_EQ(d.lines[1], "station 1 : 100.0 s → 109.9 s (10 s, lacet 366°, bras 0.0 cm, résidu 10.00 cm, fermeture "
                              "-1.00 cm / 0 % appariés) [sur appui, NON validée]");
        EXPECT_EQ(d.lines[2], "appui STATION n°1 (t=97.9) : AUCUNE station trouvée autour — pas de tour complet, ou "
                              "odométrie perdue");
        EXPECT_EQ(d.lines[3].rfind("appui STATION n°2 (t=120.0) : AUCUNE", 0), 0u);
    }
    {
        // Press claim bounds: 2 s before the start and 10 s after the end.
        Det d;
        // Both presses lie in the first turn's window, but the search stops at the first match, so
        // the second stays unclaimed. The turn at 200 s is out of reach of either and gets statut
        // 0.
        d.det.setPresses({98.0, 119.9});
        d.turn(100, 9.9, 6.4, 100);
        d.det.cloture();
        d.turn(200, 9.9, 6.4, 100, Eigen::Vector3d(5, 5, 0));
        d.det.cloture();
        ASSERT_EQ(d.det.stations().size(), 2u);
        EXPECT_EQ(d.det.stations()[0].statut, 1);
        EXPECT_EQ(d.det.stations()[1].statut, 0);
        EXPECT_EQ(d.det.found(), (std::vector<bool>{true, false}));
    }
}

TEST(StationDet, SampledFramePoints) {
    // Every eighth point between 0.5 and 20 m reaches the closure test; a station
    // whose frames carry enough points gets a measured closure.
    Det d;
    for (int i = 0; i < 120; ++i) {
        varu::EstimationFrame f = frame(100 + 0.1 * i, Eigen::Vector3d(0, 0, 0), 0.06 * i);
        auto cloud = std::make_shared<varu::PointCloud>();
        // Eight copies of each of 300 wall points, so taking every eighth point yields each wall
        // point once. The first 15 % of the 11.9 s covers 18 frames, well over the 1000 start
        // points needed.
        for (int k = 0; k < 8 * 300; ++k) {
            // In the sensor frame, a fixed wall of the world seen from the turning sensor.
            const Eigen::Vector3d world(4.0, -1.5 + 0.01 * (k / 8), 0.3 * ((k / 8) % 7));
            const Eigen::Vector3d sensor = f.T_world_lidar.inverse() * world;
            cloud->points.emplace_back(sensor.x(), sensor.y(), sensor.z(), 1);
        }
        // Index 8 is one that the sampling picks, so this point does reach the range check.
        cloud->points[8] = Eigen::Vector4d(0.1, 0, 0, 1);  // too close: dropped
        f.frame = cloud;
        d.det.update(f);
    }
    d.det.cloture();
    ASSERT_EQ(d.det.stations().size(), 1u);
    // The wall is fixed in the world, so start and end points coincide after the transform. A
    // value near 0 also proves that the closure was measured, since it would otherwise be -1.
    EXPECT_NEAR(d.det.stations()[0].fermeture, 0, 0.01);
    EXPECT_GT(d.det.stations()[0].apparies, 0.99);
}

/*
 * Checks the re-stitching on a simulated walk whose true trajectory is known. The inputs are
 * mostly that truth bent by drifted, so the remaining error can be measured with meanErrorAfter,
 * and logLines captures what each run reports. The walk is simulated once and shared, so tests
 * that need other sweeps or poses work on copies. Further tests cover the tail appended from the
 * odometry, the grid against a plain search, its keys, and the environment switch.
 */
#include "engine/extraction/drift_restitch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <regex>

#include "engine/extraction/restitch_test_support.h"
#include "engine/extraction/tail_stitch.h"
#include "testing/simulated_scan.h"

namespace talvex::DriftRestitch {
namespace {

using namespace VaruBridge::testsupport;
using VaruBridge::TumPose;

// Takes degrees, whereas the turns inside the re-stitching are in radians.
Mat3 rotZ(double deg) { return expSO3({0, 0, deg * M_PI / 180}); }

// The walk's own sweeps and its truth at the runner's 10 Hz.
struct Walk {
    std::vector<LidarScan> scans;
    std::vector<TumPose> truth;
};

// Built at the first call and kept for the whole process, since the simulation is the costly part.
// It is const because the tests share it.
const Walk& walk() {
    static const Walk w = [] {
        quarlis::scansim::ScanSimOptions o;
        o.durationSeconds = 140;  // laps round it to about 165 s: 9 segments
        o.pointsPerSweep = 4000;
        o.writeLabels = false;
        auto sim = quarlis::testing::simulateScan(o);
        return Walk{std::move(sim.scans), sampled(sim.truth, 10)};
    }();
    return w;
}

// From `after` seconds into the walk on, the poses turn about the vertical
// by `degPerSecond` and move by `velocity` (m/s), about the pose at `after`;
// `stepDeg` and `step` jump at once.
std::vector<TumPose> drifted(const std::vector<TumPose>& traj, double after, double degPerSecond,
                             const Vec3& velocity, double stepDeg = 0, const Vec3& step = {}) {
    const double ts = traj.front().t + after;
    // The turn is taken about the walk's own position at that time, so a drift given by rates
    // starts from zero. Turned about the world's origin, the poses would also swing sideways by
    // their distance from it.
    Vec3 pivot;
    for (const TumPose& p : traj)
        if (p.t >= ts) {
            pivot = p.p;
            break;
        }
    std::vector<TumPose> out = traj;
    for (TumPose& p : out) {
        if (p.t < ts) continue;
        const double tau = p.t - ts;
        const Mat3 R = rotZ(stepDeg + degPerSecond * tau);
        // Rates of 0.05 degrees and (0.004, 0.003, 0.002) m per second reach 1 degree and about
        // 0.11 m after 20 s, well inside the 6 degrees and 0.35 m allowed for one segment.
        p.p = R.apply(p.p - pivot) + pivot + step + velocity * tau;
        p.q = R.mul(Mat3::fromQuaternion(p.q)).toQuaternion();
    }
    return out;
}

// Poses are paired by index, so both trajectories must hold the same poses in the same order.
// Returns 0 when no pose is late enough, which would let an upper bound pass without having
// measured anything.
double meanErrorAfter(const std::vector<TumPose>& est, const std::vector<TumPose>& truth, double after) {
    double s = 0;
    int n = 0;
    for (size_t k = 0; k < est.size(); ++k)
        if (est[k].t >= truth.front().t + after) {
            s += norm(est[k].p - truth[k].p);
            ++n;
        }
    return n ? s / n : 0;
}

// The turn and the gain carry a sign; the shift is a length and has none.
const std::regex kSegmentLine(R"(recollage : segment t0\+[0-9]+s corrigé de [+-][0-9]+\.[0-9]{2}° / [0-9]+\.[0-9]{2} m \(gain [+-][0-9]+\.[0-9] pts\))");

TEST(DriftRestitch, BringsADriftingWalkBackOntoTheMap) {
    const Walk& w = walk();
    ASSERT_GT(w.truth.size(), 1500u);
    // The drift starts at 80 s, exactly where the four segments taken as the map end, so the map
    // itself is true.
    const auto input = drifted(w.truth, 80, 0.05, {0.004, 0.003, 0.002});
    Result r;
    const auto lines = logLines([&] { r = run(w.scans, input); });
    ASSERT_GE(r.accepted, 2);
    // Each accepted segment logs one line, and run adds no summary of its own.
    ASSERT_EQ(lines.size(), size_t(r.accepted));
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, kSegmentLine)) << l;
    // The segment at 80 s is the first that can be aligned and the first that drifts, so it must
    // come first in the log.
    EXPECT_EQ(lines[0].rfind("recollage : segment t0+80s corrigé de ", 0), 0u) << lines[0];

    const double before = meanErrorAfter(input, w.truth, 80), after = meanErrorAfter(r.traj, w.truth, 80);
    EXPECT_LT(after, 0.5 * before) << before << " -> " << after;
    ASSERT_EQ(r.traj.size(), input.size());
    const double t0 = input.front().t;
    for (size_t k = 0; k < input.size(); ++k) {
        ASSERT_EQ(r.traj[k].t, input[k].t);
        // The first four segments are the map: they never move.
        if (input[k].t < t0 + 80) {
            ASSERT_TRUE(samePoses({r.traj[k]}, {input[k]})) << k;
        }
    }
    // One rigid correction per segment.
    for (size_t k = 1; k < input.size(); ++k) {
        // Two neighbours on either side of a segment boundary may carry different corrections, so
        // only pairs inside one segment are compared.
        if (std::floor((input[k].t - t0) / 20) != std::floor((input[k - 1].t - t0) / 20)) continue;
        // Output composed with the inverse of the input leaves the correction that was applied on
        // the world side; it must be the same for both neighbours.
        const SE3 a = toSE3(r.traj[k]).compose(toSE3(input[k]).inverse());
        const SE3 b = toSE3(r.traj[k - 1]).compose(toSE3(input[k - 1]).inverse());
        ASSERT_LT(norm(a.t - b.t), 1e-6) << k;
        ASSERT_LT(norm(logSO3(a.R.transpose().mul(b.R))), 1e-6) << k;
    }

    // Only what ends after 100 s may move: the segment of 80 ... 100 s stays.
    const Result late = run(w.scans, input, t0 + 100);
    // The limit is inclusive: the segment that ends exactly at t0 + 100 only joins the map and its
    // poses come back untouched.
    for (size_t k = 0; k < input.size(); ++k)
        if (input[k].t < t0 + 100) {
            ASSERT_TRUE(samePoses({late.traj[k]}, {input[k]})) << k;
        }
    EXPECT_GE(late.accepted, 1);
}

TEST(DriftRestitch, RefusalsReturnTheInput) {
    const Walk& w = walk();
    const auto input = drifted(w.truth, 80, 0.05, {0.004, 0.003, 0.002});
    const double t0 = input.front().t;
    std::vector<LidarScan> thin = w.scans;
    // Sampling every 25th point takes points 0, 25, 50 and 75, so four a sweep and 800 over the
    // 200 sweeps of a segment, under the 1200 an alignment asks for.
    for (LidarScan& s : thin) {  // 100 points a sweep: at most 800 per segment
        s.x.resize(100);
        s.y.resize(100);
        s.z.resize(100);
    }
    std::vector<TumPose> short99, poses50;
    for (const TumPose& p : input)
        if (p.t < t0 + 99.9) short99.push_back(p);
    poses50.assign(input.begin(), input.begin() + 50);
    const std::vector<LidarScan> scans50(w.scans.begin(), w.scans.begin() + 50);
    struct Case {
        const char* name;
        // A reference, to spare a copy of the sweeps for each case; the vectors it names must
        // outlive the table.
        const std::vector<LidarScan>& scans;
        std::vector<TumPose> traj;
        std::optional<double> after;
    };
    // The 50 poses and 50 scans sit right on their limits, which ask for more than 50. In the last
    // case the final segment ends at most 20 s after the last pose, so a limit 20 s past that pose
    // covers all of them.
    const Case cases[] = {
        {"the truth itself", w.scans, w.truth, std::nullopt},
        {"under 100 s: fewer than 6 segments", w.scans, short99, std::nullopt},
        {"50 poses", w.scans, poses50, std::nullopt},
        {"50 scans", scans50, input, std::nullopt},
        {"segments of 1200 points or fewer", thin, input, std::nullopt},
        {"correctOnlyAfter past every segment", w.scans, input, input.back().t + 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r;
        const auto lines = logLines([&] { r = run(c.scans, c.traj, c.after); });
        EXPECT_EQ(r.accepted, 0);
        EXPECT_TRUE(lines.empty()) << lines.front();
        EXPECT_TRUE(samePoses(r.traj, c.traj));
    }
}

// A jump at 80 s: 0.3 m is taken back, 0.4 m or 6.5 degrees is too large to
// trust however well it fits.
TEST(DriftRestitch, LargeAlignmentsAreRejected) {
    const Walk& w = walk();
    struct Case {
        const char* name;
        double deg;
        Vec3 step;
        bool accepted;
    };
    // The steps lie on either side of the 0.35 m limit, and 6.5 degrees is just over the 6
    // allowed. The search starts with a radius of 1.0 m, so a step of 0.4 m is within its reach
    // and it is the limit on the shift that has to refuse it.
    const Case cases[] = {{"0.3 m", 0, {0.3, 0, 0}, true},
                          {"0.4 m", 0, {0.4, 0, 0}, false},
                          {"6.5 degrees", 6.5, {}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto input = drifted(w.truth, 80, 0, {}, c.deg, c.step);
        Result r;
        const auto lines = logLines([&] { r = run(w.scans, input); });
        bool first = false;
        // Only the line of the segment at 80 s counts; later segments may log lines of their own.
        for (const auto& l : lines) first |= l.rfind("recollage : segment t0+80s ", 0) == 0;
        EXPECT_EQ(first, c.accepted);
        // The correction of the first drifted segment carries every later one
        // back with it, whether or not they are aligned themselves.
        if (c.accepted) {
            // The mean covers all poses from 80 s to the end, which were 0.3 m off in the input.
            EXPECT_LT(meanErrorAfter(r.traj, w.truth, 80), 0.1);
        }
    }
}

// The optimisation left the last 40 s out and the odometry, in its own frame,
// drifts over them: the appended tail is re-stitched against the map of the
// optimised part. A gap under 5 s, or DODUZ_TAIL_RESTITCH=0, appends it as is.
TEST(TailRestitch, ALongTailIsReStitchedAgainstTheOptimisedMap) {
    const Walk& w = walk();
    const double end = w.truth.back().t;
    // An arbitrary turn and shift of the whole odometry. The appended tail can only match the
    // truth if it is first brought into the optimised part's frame.
    const SE3 odoFrame{rotZ(-35), {4, -9, 0.7}};
    // The odometry drifts from 40 s before the end on.
    std::vector<TumPose> odometry = drifted(w.truth, end - 40 - w.truth.front().t, 0.04, {0.008, -0.006, 0.003});
    for (TumPose& p : odometry) p = toTum(p.t, odoFrame.compose(toSE3(p)));
    const auto cutAt = [&](double seconds) {
        std::vector<TumPose> out;
        for (const TumPose& p : w.truth)
            if (p.t <= end - seconds) out.push_back(p);
        return out;
    };
    const auto optimised = cutAt(40);
    const Switch noTail("DODUZ_VARU_NO_TAIL", std::nullopt);
    std::vector<TumPose> out;
    {
        const Switch on("DODUZ_TAIL_RESTITCH", std::nullopt);
        const auto lines = logLines([&] { out = VaruBridge::appendOdometryTail(optimised, odometry, w.scans); });
        // The tail gives back exactly the poses that cutAt removed.
        ASSERT_EQ(out.size(), w.truth.size());
        // The line announcing the tail, at least one between, and the closing count of segments.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines.front(), "VARU: " + std::to_string(w.truth.size() - optimised.size()) +
                                     " poses de fin récupérées de l'odométrie (40 s que l'optimisation globale "
                                     "laissait de côté)");
        EXPECT_TRUE(std::regex_match(lines.back(), std::regex("queue d'odométrie recalée sur la carte optimisée "
                                                              "\\([0-9]+ segment\\(s\\)\\)")))
            << lines.back();
    }
    std::vector<TumPose> plain;
    {
        const Switch off("DODUZ_TAIL_RESTITCH", "0");
        const auto lines = logLines([&] { plain = VaruBridge::appendOdometryTail(optimised, odometry, w.scans); });
        // With the switch off only the line announcing the tail remains.
        EXPECT_EQ(lines.size(), 1u);
    }
    const double tailStart = end - 40 - w.truth.front().t;
    // Both results went through the same append and differ only by the re-stitching, so the ratio
    // measures that step alone.
    EXPECT_LT(meanErrorAfter(out, w.truth, tailStart), 0.6 * meanErrorAfter(plain, w.truth, tailStart));
    // What lies before the segment holding the end of the optimised part stays.
    const double t0 = w.truth.front().t, lastOptimised = optimised.back().t;
    for (size_t k = 0; k < optimised.size(); ++k)
        if (std::floor((out[k].t - t0) / 20) < std::floor((lastOptimised - t0) / 20)) {
            ASSERT_TRUE(samePoses({out[k]}, {optimised[k]})) << k;
        }

    // A gap under 5 s: appended without re-stitching.
    const Switch on("DODUZ_TAIL_RESTITCH", std::nullopt);
    // 4.5 s lies just under the 5 s threshold; the expected line shows it as 4 s.
    const auto short4 = cutAt(4.5);
    const auto lines = logLines([&] { VaruBridge::appendOdometryTail(short4, odometry, w.scans); });
    EXPECT_EQ(lines, std::vector<std::string>{"VARU: " + std::to_string(w.truth.size() - short4.size()) +
                                              " poses de fin récupérées de l'odométrie (4 s que l'optimisation "
                                              "globale laissait de côté)"});
}

TEST(DriftRestitchGrid, NearestAgreesWithBruteForce) {
    // A fixed seed, so that a failure can be reproduced.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-2, 2);
    Grid grid;
    std::vector<Vec3> points;
    for (int k = 0; k < 3000; ++k) {
        Vec3 p{u(rng), u(rng), u(rng) * 0.5};
        points.push_back(p);
        grid.insert(p);
        // Duplicates are stored and counted like other points: 3000 draws and 30 repeats make
        // 3030.
        if (k % 100 == 0) {  // an exact duplicate right after
            points.push_back(p);
            grid.insert(p);
        }
    }
    EXPECT_EQ(grid.size(), points.size());
    // The radii sit around the 0.35 m cell: up to 0.35 one cell each way suffices, 0.36 and 0.7
    // need two, 1.0 needs three. 0.12 and 1.0 are also the radii of the gain count and of the
    // first matching round.
    for (double radius : {0.05, 0.12, 0.35, 0.36, 0.7, 1.0}) {
        for (int q = 0; q < 400; ++q) {
            const Vec3 query{u(rng), u(rng), u(rng) * 0.5};
            std::optional<Vec3> brute;
            double best = radius * radius;
            for (const Vec3& p : points) {
                const double d2 = dot(p - query, p - query);
                // Strict, like the grid's own test, so both agree on points at exactly the radius.
                if (d2 < best) {
                    best = d2;
                    brute = p;
                }
            }
            const auto got = grid.nearest(query, radius);
            ASSERT_EQ(got.has_value(), brute.has_value()) << radius;
            if (got) {
                // Exact equality holds because the grid returns a stored point, not a computed
                // one; duplicates compare equal whichever is found.
                ASSERT_EQ(*got, *brute) << radius;
            }
        }
    }
    // The radius is strict: a point at exactly that distance is not found.
    Grid one;
    // The squared distance is 0.25 and the bound 0.5 * 0.5 = 0.25, which the strict comparison
    // refuses.
    one.insert({0.5, 0, 0});
    EXPECT_FALSE(one.nearest({0, 0, 0}, 0.5));
    EXPECT_TRUE(one.nearest({0, 0, 0}, 0.5000001));
    // Equally near points: the first visited wins (lower x offset first).
    Grid tie;
    tie.insert({0.5, 0.1, 0.1});
    // Both points are 0.4 m from the query, in x cells 1 and -1 around the query's cell 0. The
    // second one inserted is found, as insertion order counts only inside a cell.
    tie.insert({-0.3, 0.1, 0.1});
    EXPECT_EQ(*tie.nearest({0.1, 0.1, 0.1}, 1.0), (Vec3{-0.3, 0.1, 0.1}));
}

TEST(DriftRestitchGrid, KeysAndVoxels) {
    struct Case {
        Vec3 p;
        double cell;
        int64_t key;
    };
    const int64_t m = 0x1FFFFF;
    // 0.36 / 0.35 falls in cell 1, which shows where each axis sits: x at bit 42, y at bit 21, z
    // at bit 0. -0.1 falls in cell -1, whose 21 bits are all ones.
    const Case cases[] = {
        {{0.1, 0.1, 0.1}, 0.35, 0},
        {{0.36, 0.1, 0.1}, 0.35, int64_t(1) << 42},
        {{0.1, 0.36, 0.1}, 0.35, int64_t(1) << 21},
        {{0.1, 0.1, 0.36}, 0.35, 1},
        {{-0.1, -0.1, -0.1}, 0.35, (m << 42) | (m << 21) | m},
        {{0.08 * (1 << 21) + 0.01, 0.01, 0.01}, 0.08, 0},  // 21 bits: wraps
    };
    for (const Case& c : cases) EXPECT_EQ(Grid::key(c.p, c.cell), c.key) << c.p.x << " " << c.p.y << " " << c.p.z;
    // With 8 cm cells, 0.01, 0.05 and 0.02 share cell 0 and only the first stays. 0.09 is in cell
    // 1 and -0.01 in cell -1, so both are kept, in input order.
    const std::vector<Vec3> in = {{0.01, 0, 0}, {0.05, 0.05, 0.05}, {0.09, 0, 0}, {-0.01, 0, 0}, {0.02, 0.02, 0}};
    const std::vector<Vec3> out = voxelize(in, 0.08);
    EXPECT_EQ(out, (std::vector<Vec3>{{0.01, 0, 0}, {0.09, 0, 0}, {-0.01, 0, 0}}));
}

TEST(DriftRestitchBridge, SegmentSwitchAndLines) {
    struct Case {
        std::optional<std::string> value;
        bool asked, fine, runs;
    };
    // "0" and "1" override both flags, while "2" behaves like an absent variable and lets them
    // decide.
    const Case cases[] = {{"0", true, true, false},          {"1", false, false, true},
                          {std::nullopt, true, true, true},  {std::nullopt, true, false, false},
                          {std::nullopt, false, true, false}, {"2", true, true, true}};
    for (const Case& c : cases) {
        const Switch s("DODUZ_RESTITCH", c.value);
        EXPECT_EQ(VaruBridge::segmentRestitchWanted(c.asked, c.fine), c.runs);
    }
    const Walk& w = walk();
    std::vector<TumPose> out;
    auto lines = logLines([&] { out = VaruBridge::restitchSegments(w.scans, w.truth); });
    EXPECT_EQ(lines, std::vector<std::string>{"recollage : rien à recoller (aucun gain mesurable)"});
    EXPECT_TRUE(samePoses(out, w.truth));
    // The 0.3 m step that LargeAlignmentsAreRejected shows to be accepted, so at least one segment
    // moves.
    const auto input = drifted(w.truth, 80, 0, {}, 0, {0.3, 0, 0});
    lines = logLines([&] { out = VaruBridge::restitchSegments(w.scans, input); });
    ASSERT_FALSE(lines.empty());
    // The summary comes last, after the lines of the segments themselves.
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex("recollage : [0-9]+ segment\\(s\\) recalé\\(s\\) sur la carte")))
        << lines.back();
}

}  // namespace
}  // namespace talvex::DriftRestitch

/*
 * Pins the poses that stairRestitch gives back and the French log lines that go with them. Small
 * synthetic walks, built as a stop, a climb and a stop, probe one limit at a time; a simulated
 * two-storey scan, with known errors added to its true trajectory, checks that the climbs come
 * back. The routine takes options from environment variables, so the tests put these in a known
 * state with Switch objects first, then capture the log while the call runs. The scan is generated
 * once and shared by the walk tests.
 */
#include "engine/extraction/stair_restitch.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "engine/extraction/restitch_test_support.h"
#include "engine/extraction/station_presses.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "testing/build_paths.h"

namespace talvex::VaruBridge {
namespace {

using namespace testsupport;
using Windows = std::vector<std::pair<double, double>>;

// ---------------------------------------------------------------------------
// A synthetic stop, transit and stop: poses every 1/8 s (exact times), the
// odometry climbing `odoClimb` at a steady 1 m/s walk, and an IMU at 200 Hz
// that feels a smooth climb of `imuClimb` over the same transit.
struct Synthetic {
    std::vector<TumPose> traj;
    std::vector<ImuSample> imu;
    double s1 = 0, s2 = 0;  // the transit
};

// The acceleration is one full sine period over the transit, so it integrates to zero speed at
// both ends and, integrated twice, to exactly imuClimb. With 3 m over 10 s it peaks at 3 * 2π /
// 100, about 0.19 m/s². Keep that shape: an IMU that did not end at rest would contradict the stop
// that follows.
Synthetic synthetic(double stop1, double transit, double stop2, double odoClimb, double imuClimb) {
    Synthetic s;
    s.s1 = stop1;
    s.s2 = stop1 + transit;
    const double end = s.s2 + stop2;
    for (int k = 0; k * 0.125 <= end; ++k) {
        const double t = k * 0.125;
        // Clamping u holds the pose at the start before the transit and at the end after it, which
        // is what makes the two stops. The transit divides here, so it must not be zero.
        const double u = std::clamp((t - s.s1) / transit, 0.0, 1.0);
        s.traj.push_back({t, {u * transit, 0, u * odoClimb}, {}});
    }
    for (int k = 0; k * 0.005 <= end; ++k) {
        const double t = k * 0.005;
        const double u = (t - s.s1) / transit;
        // Zero outside the transit, so the samples of both stops carry gravity alone, 9.81 on z.
        const double az = u > 0 && u < 1 ? imuClimb * 2 * M_PI * std::sin(2 * M_PI * u) / (transit * transit) : 0;
        s.imu.push_back({t, {0, 0, 0}, {0, 0, 9.81 + az}});
    }
    return s;
}

// Covers 30 % to 60 % of the transit, well clear of both stops. For a transit from 10 to 20 s that
// is 13 to 16 s, the figures that the refusal lines print.
Windows middleOf(const Synthetic& s) {
    const double T = s.s2 - s.s1;
    return {{s.s1 + 0.3 * T, s.s1 + 0.6 * T}};
}

// Keeps both variables unset for as long as the object lives. It has to be a named local declared
// before the call: a temporary would be gone by the end of its own statement.
struct Quiet {
    Switch presses{"DODUZ_VARU_STATION_PRESSES", std::nullopt};
    Switch xy{"DODUZ_STAIR_XY", std::nullopt};
};

// The process locale of the application (a decimal comma in French) must
// not reach the numbers of the lines.
struct FrenchLocale {
    FrenchLocale() { std::setlocale(LC_ALL, "fr_FR.UTF-8"); }
    ~FrenchLocale() { std::setlocale(LC_ALL, "C"); }
};

// Runs under the French locale on purpose: the expected lines have decimal points, so a formatter
// that followed the locale would print "+3,00" and fail the comparison.
TEST(StairRestitch, NumericEdgesAndTheirLines) {
    const Quiet quiet;
    const FrenchLocale french;
    const std::string none = "escalier : aucun transit corrigé par l'IMU — altitude de l'odométrie conservée";
    struct Case {
        const char* name;
        Synthetic s;
        Windows windows;
        bool withImu;
        std::vector<std::string> log;
        bool changes;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, Synthetic s, bool withImu, std::vector<std::string> log, bool changes,
                   std::optional<Windows> windows = std::nullopt) {
        // The default windows are worked out from s before the next statement moves it into the
        // case; the other way round, middleOf would read a moved-from object.
        Windows w = windows ? *windows : middleOf(s);
        cases.push_back({name, std::move(s), std::move(w), withImu, std::move(log), changes});
    };
    // The IMU's 3.00 m exceeds the odometry's 1.50 m by far more than 0.2 m, and the transit
    // passes the limits that the cases below cross one by one.
    add("a climb the odometry halved is corrected", synthetic(10, 10, 10, 1.5, 3.0), true,
        {"escalier : transit 9.6→21.4 s (12 s) — IMU +3.00 m, odométrie +1.50 m → corrigé",
         "escalier : altitude reconstruite — constante aux stations, IMU dans les transits (1 transit(s) corrigé(s))"},
        true);
    // The line reports both climbs but lacks the "corrigé" mark, and the closing line then says
    // that no transit was corrected. The poses must come back as they went in.
    add("within 0.2 m of the odometry: accepted, not corrected", synthetic(10, 10, 10, 2.9, 3.0), true,
        {"escalier : transit 9.6→21.4 s (12 s) — IMU +3.00 m, odométrie +2.90 m", none}, false);
    // 3.00 m over about 32 s is also under 0.1 m/s, yet the expected reason is the length. The
    // case therefore fixes which reason is reported when two apply.
    add("longer than 25 s", synthetic(10, 30, 10, 1.5, 3.0), true,
        {"escalier : transit 9.6→41.4 s (32 s) — IMU +3.00 m IGNORÉE (transit trop long pour une double "
         "intégration) → odométrie conservée",
         none},
        false);
    add("a climb of 6 m or more", synthetic(10, 10, 10, 1.5, 7.0), true,
        {"escalier : transit 9.6→21.4 s (12 s) — IMU +7.00 m IGNORÉE (montée de 7.0 m invraisemblable) → "
         "odométrie conservée",
         none},
        false);
    // 0.50 m over about 22 s gives the 0.02 m/s of the line. The transit is kept under 25 s so
    // that the length does not become the reason instead.
    add("slower than 0.1 m/s", synthetic(10, 20, 10, 1.5, 0.5), true,
        {"escalier : transit 9.6→31.4 s (22 s) — IMU +0.50 m IGNORÉE (montée de 0.02 m/s, trop lente pour un "
         "escalier) → odométrie conservée",
         none},
        false);
    add("an ignored climb under 0.2 m logs nothing of its own", synthetic(10, 30, 10, 1.5, 0.1), true, {none},
        false);
    add("no IMU samples", synthetic(10, 10, 10, 1.5, 3.0), false, {none}, false);
    {
        Synthetic s = synthetic(10, 10, 10, 1.5, 3.0);
        // The windows 13 to 14 s and 15 to 17 s lie in the same transit. Once merged they must
        // give the bounds and climbs of the single-window case, with one correction rather than
        // two.
        add("two windows of one climb merge", s, true,
            {"escalier : 1 fenêtre(s) dégénérée(s) du même déplacement fusionnée(s) — 1 transit(s)",
             "escalier : transit 9.6→21.4 s (12 s) — IMU +3.00 m, odométrie +1.50 m → corrigé",
             "escalier : altitude reconstruite — constante aux stations, IMU dans les transits (1 transit(s) "
             "corrigé(s))"},
            true, Windows{{13, 14}, {15, 17}});
    }
    // Here and in the next three cases the refusal is the whole log: when no window is left, the
    // closing line about uncorrected transits is not expected either.
    add("no stop of 3 s before", synthetic(2.5, 10, 10, 1.5, 3.0), true,
        {"escalier : fenêtre 5.5→8.5 s sans arrêt de part et d'autre — pas de recollage"}, false);
    add("no stop of 3 s after", synthetic(10, 10, 2.5, 1.5, 3.0), true,
        {"escalier : fenêtre 13.0→16.0 s sans arrêt de part et d'autre — pas de recollage"}, false);
    add("stop to stop 120 s or more", synthetic(10, 121, 10, 1.5, 3.0), true,
        {"escalier : fenêtre 46.3→82.6 s sans arrêt de part et d'autre — pas de recollage"}, false);
    // The 0.25 s step sits between two stops of 10 s, so it is the short transit that is refused
    // and not the length of the stops.
    add("stop to stop 1 s or less", synthetic(10, 0.25, 10, 0.1, 0.1), true,
        {"escalier : fenêtre 10.1→10.2 s sans arrêt de part et d'autre — pas de recollage"}, false);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TumPose> out;
        const std::vector<ImuSample> imu = c.withImu ? c.s.imu : std::vector<ImuSample>{};
        // The pose vector is filled inside the captured call, so lines and poses come from the
        // same run.
        const auto lines = logLines([&] { out = stairRestitch(c.s.traj, imu, c.windows); });
        EXPECT_EQ(lines, c.log);
        // Must stop the test on failure, since the loop below indexes both vectors with the same
        // k.
        ASSERT_EQ(out.size(), c.s.traj.size());
        EXPECT_EQ(!samePoses(out, c.s.traj), c.changes);
        if (!c.changes) continue;
        // Held before, the IMU's climb across, held after; x and y untouched.
        EXPECT_EQ(out.front().p.z, c.s.traj.front().p.z);
        // The constant 3.0 holds because both cases marked as changing have an IMU climb of 3.0 m.
        // A new changing case with another climb needs its own expected value.
        EXPECT_NEAR(out.back().p.z - out.front().p.z, 3.0, 0.01);
        for (size_t k = 0; k < out.size(); ++k) {
            // Compared for exact equality: x, y and time have to be carried over untouched, not
            // recomputed to something close.
            ASSERT_EQ(out[k].p.x, c.s.traj[k].p.x);
            ASSERT_EQ(out[k].p.y, c.s.traj[k].p.y);
            ASSERT_EQ(out[k].t, c.s.traj[k].t);
        }
    }
}

// Covers the smallest trajectory that is examined, then how the press list is read and when it
// takes the place of the windows.
TEST(StairRestitch, SizeGuardAndPresses) {
    const Quiet quiet;
    const Synthetic s = synthetic(10, 10, 10, 1.5, 3.0);
    // Lies inside the short trajectories below, whose poses span 0 to 2.375 s and 0 to 2.5 s.
    // Neither is long enough to hold a stop of 3 s, hence the refusal with 21 poses.
    const Windows early{{0.5, 1.0}};
    // 20 poses: returned silently; 21: examined (and the window refused).
    std::vector<TumPose> twenty(s.traj.begin(), s.traj.begin() + 20), twentyOne(s.traj.begin(), s.traj.begin() + 21);
    EXPECT_TRUE(logLines([&] { EXPECT_TRUE(samePoses(stairRestitch(twenty, s.imu, early), twenty)); }).empty());
    EXPECT_EQ(logLines([&] { stairRestitch(twentyOne, s.imu, early); }),
              std::vector<std::string>{"escalier : fenêtre 0.5→1.0 s sans arrêt de part et d'autre — pas de recollage"});

    // The second stop lasts 15 s, the presses come at the end of each stop.
    const Synthetic p = synthetic(10, 10, 15, 1.5, 3.0);
    struct Case {
        const char* presses;
        std::vector<std::string> firstLines;
    };
    // The list "34.5, 9.5" expects the same lines as the ordered one, so neither the order nor the
    // space may matter. In "4,abc,,x1" just the 4 is a number, and a single press is not enough to
    // make a transit.
    const Case cases[] = {
        // One readable press: the windows decide.
        {"4,abc,,x1", {"escalier : transit 9.6→21.4 s (12 s) — IMU +3.00 m, odométrie +1.50 m → corrigé"}},
        // Two presses: the windows are not consulted; the transit runs from
        // the first moving pose after one press to the last before the stop
        // of the next.
        {"9.5,34.5", {"escalier : 1 transit(s) entre appuis STATION examinés par l'IMU",
                      "escalier : transit 8.9→21.2 s (12 s) — IMU +3.00 m, odométrie +1.50 m → corrigé"}},
        {"34.5, 9.5", {"escalier : 1 transit(s) entre appuis STATION examinés par l'IMU",
                       "escalier : transit 8.9→21.2 s (12 s) — IMU +3.00 m, odométrie +1.50 m → corrigé"}},
        // Two presses inside one stop: no transit, the line all the same.
        {"1,2", {"escalier : 0 transit(s) entre appuis STATION examinés par l'IMU"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.presses);
        const Switch presses("DODUZ_VARU_STATION_PRESSES", c.presses);
        // The same window is passed every time, so a case that ignores it shows that the presses
        // took over.
        const auto lines = logLines([&] { stairRestitch(p.traj, p.imu, Windows{{13, 14}}); });
        // Guards the next line: begin() plus the expected count would run past the end of a
        // shorter log. Lines after the expected ones are left unchecked.
        ASSERT_GE(lines.size(), c.firstLines.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + long(c.firstLines.size())), c.firstLines);
    }
}

// Runs the self-test twice: linked into this program, where its log can be compared, and through
// the C symbol of the built library, which also proves that the symbol is exported.
TEST(StairRestitch, SelfTestThroughTheLoadedLibrary) {
    {
        // Its case: a climb between two long stops, two windows, no IMU.
        const Quiet quiet;
        const auto lines = logLines([] { EXPECT_TRUE(stairSelfTest()); });
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "escalier : 1 fenêtre(s) dégénérée(s) du même déplacement fusionnée(s) — 1 transit(s)",
                             "escalier : aucun transit corrigé par l'IMU — altitude de l'odométrie conservée"}));
    }
    // RTLD_NOW resolves the functions at load time, so a missing one fails here with a dlerror
    // text and not later, in the middle of the call.
    void* lib = ::dlopen(quarlis::testing::talvexLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    auto fn = reinterpret_cast<int32_t (*)()>(::dlsym(lib, "doduz_stair_selftest"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 1);
    ::dlclose(lib);
}

// ---------------------------------------------------------------------------
// The two-storey walk, standing still 14 s at both ends of each flight.
struct TwoStoreys {
    std::vector<TumPose> truth;  // 10 Hz
    std::vector<ImuSample> imu;
    std::vector<quarlis::scansim::StationTruth> pauses;
};

// The static local generates the scan on first use and hands the same object to later tests, which
// must not depend on running in a given order. What is needed is read into memory before the
// temporary directory goes out of scope.
const TwoStoreys& twoStoreys() {
    static const TwoStoreys w = [] {
        quarlis::scansim::ScanSimOptions o;
        o.storeys = 2;
        o.stairPauseSeconds = 14;
        o.pointsPerSweep = 200;
        o.writeLabels = false;
        quarlis::testing::TempDir dir;
        const auto made = quarlis::scansim::generateScan(dir.path(), o);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
        // return one. A failed generation gives an empty object, which the check for four pauses
        // then catches.
        EXPECT_TRUE(made.ok) << made.error;
        TwoStoreys out;
        if (!made.ok) return out;
        RosbagReader reader(made.bagPath);
        out.imu = RosMessageDecoder::readLidarBag(reader).imu;
        out.truth = sampled(quarlis::testing::readTum(dir.file("truth/truth.tum")), 10);
        out.pauses = made.pauses;
        return out;
    }();
    return w;
}

// Takes the first pose at or after t, without interpolating, and the last pose when t lies beyond
// the end. The trajectory must be in time order and not empty.
double zAt(const std::vector<TumPose>& traj, double t) {
    for (const TumPose& p : traj)
        if (p.t >= t) return p.p.z;
    return traj.back().p.z;
}

const TumPose& poseAt(const std::vector<TumPose>& traj, double t) {
    for (const TumPose& p : traj)
        if (p.t >= t) return p;
    return traj.back();
}

// The odometry's climb of the way up is 1.2 m short and its course 1.6 m
// short; the way down loses another 0.5 m of height.
std::vector<TumPose> driftingClimb(const TwoStoreys& w) {
    const auto& P = w.pauses;
    std::vector<TumPose> out = w.truth;
    for (TumPose& p : out) {
        // Both fractions stay at 1 after their flight, so the error remains in what follows: -0.6
        // m of height halfway up, -1.2 m on the upper floor and -0.7 m once down. Between the
        // flights the offset is constant, so that stretch needs no correction.
        const double up = std::clamp((p.t - P[0].t1) / (P[1].t0 - P[0].t1), 0.0, 1.0);
        const double down = std::clamp((p.t - P[2].t1) / (P[3].t0 - P[2].t1), 0.0, 1.0);
        p.p.z += -1.2 * up + 0.5 * down;
        p.p.x += -1.6 * up;
    }
    return out;
}

// Two windows on the way up and one on the way down: the first two should merge, leaving two
// transits.
Windows flightWindows(const TwoStoreys& w) {
    const auto& P = w.pauses;
    return {{P[0].t1 + 2, P[0].t1 + 4}, {P[0].t1 + 5, P[0].t1 + 7}, {P[2].t1 + 3, P[2].t1 + 6}};
}

// Height differences between the middles of the stops, against the truth.
void expectClimbsLikeTheTruth(const TwoStoreys& w, const std::vector<TumPose>& out) {
    // Compares differences and not heights, so a constant offset of the whole walk does not count.
    // The 0.10 m tolerance is well under the 1.2 m and 0.5 m put in, and the level stretch between
    // stops 1 and 2 would show a correction that spilled over.
    const auto& P = w.pauses;
    auto mid = [](const quarlis::scansim::StationTruth& s) { return 0.5 * (s.t0 + s.t1); };
    for (auto [a, b] : {std::pair{0, 1}, std::pair{1, 2}, std::pair{2, 3}}) {
        const double got = zAt(out, mid(P[size_t(b)])) - zAt(out, mid(P[size_t(a)]));
        const double want = zAt(w.truth, mid(P[size_t(b)])) - zAt(w.truth, mid(P[size_t(a)]));
        EXPECT_NEAR(got, want, 0.10) << "stops " << a << " to " << b;
    }
}

TEST(StairRestitchWalk, RebuildsTheClimbsFromDegenerateWindows) {
    const TwoStoreys& w = twoStoreys();
    ASSERT_EQ(w.pauses.size(), 4u);
    const Quiet quiet;
    const auto input = driftingClimb(w);
    std::vector<TumPose> out;
    const auto lines = logLines([&] { out = stairRestitch(input, w.imu, flightWindows(w)); });
    // One line for the merge, one for each flight and a closing one; the count is asserted because
    // the lines are then indexed up to 3.
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "escalier : 1 fenêtre(s) dégénérée(s) du même déplacement fusionnée(s) — 2 transit(s)");
    EXPECT_NE(lines[1].find(" → corrigé"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" → corrigé"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3],
              "escalier : altitude reconstruite — constante aux stations, IMU dans les transits (2 transit(s) "
              "corrigé(s))");
    expectClimbsLikeTheTruth(w, out);
    // DODUZ_STAIR_XY unset: the course stays as it was.
    for (size_t k = 0; k < out.size(); ++k) {
        ASSERT_EQ(out[k].p.x, input[k].p.x);
        ASSERT_EQ(out[k].p.y, input[k].p.y);
    }

    // Fed the truth, the IMU agrees with it: nothing is corrected.
    std::vector<TumPose> same;
    // Same windows and IMU as above, but without the added errors, so any change would come from
    // the routine itself. The poses have to be identical, not merely close.
    const auto truthLines = logLines([&] { same = stairRestitch(w.truth, w.imu, flightWindows(w)); });
    EXPECT_TRUE(samePoses(same, w.truth));
    ASSERT_FALSE(truthLines.empty());
    EXPECT_EQ(truthLines.back(), "escalier : aucun transit corrigé par l'IMU — altitude de l'odométrie conservée");
}

TEST(StairRestitchWalk, RebuildsTheClimbsFromStationPresses) {
    const TwoStoreys& w = twoStoreys();
    ASSERT_EQ(w.pauses.size(), 4u);
    const Quiet quiet;
    std::vector<double> presses;  // pressed half a second before walking on
    for (const auto& p : w.pauses) presses.push_back(p.t1 - 0.5);
    // Declared after quiet, which unsets the same variable; in the opposite order the presses
    // would be lost before the call.
    const Switch env("DODUZ_VARU_STATION_PRESSES", formatStationPresses(presses));
    const auto input = driftingClimb(w);
    std::vector<TumPose> out;
    // The window list is empty, so the transits can come from nothing but the presses.
    const auto lines = logLines([&] { out = stairRestitch(input, w.imu, {}); });
    ASSERT_FALSE(lines.empty());
    // Four presses make three transits: up, across the upper floor and down. Two end up corrected,
    // since the added error does not change between the flights.
    EXPECT_EQ(lines[0], "escalier : 3 transit(s) entre appuis STATION examinés par l'IMU");
    EXPECT_EQ(lines.back(),
              "escalier : altitude reconstruite — constante aux stations, IMU dans les transits (2 transit(s) "
              "corrigé(s))");
    expectClimbsLikeTheTruth(w, out);
}

TEST(StairRestitchWalk, HorizontalCourseWhenAsked) {
    const TwoStoreys& w = twoStoreys();
    const Quiet quiet;
    const Switch xy("DODUZ_STAIR_XY", "1");
    const auto input = driftingClimb(w);
    std::vector<TumPose> out;
    const auto lines = logLines([&] { out = stairRestitch(input, w.imu, flightWindows(w)); });
    int courses = 0;
    // rfind with position 0 matches at the start of the line only, and each match adds 1.
    for (const auto& l : lines) courses += l.rfind("escalier : course horizontale — IMU ", 0) == 0;
    EXPECT_EQ(courses, 1) << ::testing::PrintToString(lines);  // the way down lost only 0.5 m
    expectClimbsLikeTheTruth(w, out);
    // At the head of the stairs the course is back within 0.4 m of the truth.
    const double t = 0.5 * (w.pauses[1].t0 + w.pauses[1].t1);
    const TumPose &got = poseAt(out, t), &want = poseAt(w.truth, t), &was = poseAt(input, t);
    // Confirms first that the input really is off by the 1.6 m put in, so that the next check
    // cannot pass on a course that was right from the start.
    EXPECT_GT(std::hypot(was.p.x - want.p.x, was.p.y - want.p.y), 1.5);
    EXPECT_LT(std::hypot(got.p.x - want.p.x, got.p.y - want.p.y), 0.4);
    // "1" exactly: any other value leaves the course alone.
    const Switch other("DODUZ_STAIR_XY", "yes");
    const auto kept = stairRestitch(input, w.imu, flightWindows(w));
    for (size_t k = 0; k < kept.size(); ++k) ASSERT_EQ(kept[k].p.x, input[k].p.x);
}

TEST(StairRestitch, BridgeSwitch) {
    {
        const Switch s("DODUZ_STAIR_RESTITCH", "0");
        EXPECT_FALSE(stairRestitchWanted());
    }
    // Unset, "1" and "no" all leave the routine on: just the exact text "0" turns it off, and
    // words that mean no do not.
    for (std::optional<std::string> v : {std::optional<std::string>{}, std::optional<std::string>{"1"},
                                         std::optional<std::string>{"no"}}) {
        const Switch s("DODUZ_STAIR_RESTITCH", v);
        EXPECT_TRUE(stairRestitchWanted());
    }
}

}  // namespace
}  // namespace talvex::VaruBridge

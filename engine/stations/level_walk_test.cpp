// Two-storey station walks made by scansim: stations on both floors of the
// stair hall (the level link joins the storeys and corrects the upper one), and
// stations that cannot see the stairwell (only the walk between them can join
// the storeys).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>

#include "engine/core/common/env.h"
#include "engine/core/common/lignes.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "engine/stations/stations_pipeline.h"
#include "engine/stations/level_link.h"
#include "engine/stations/stations_registration.h"
#include "testing/peers.h"
#include "testing/station_walk.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::TempDir;

constexpr double kDeg = 3.14159265358979323846 / 180;

struct Walked {
    std::string folder;
    std::vector<quarlis::scansim::StationTruth> truth;
    RosMessageDecoder::LidarBag bag;
    std::vector<VaruBridge::TumPose> traj;
    std::vector<StWindow> windows;
    // The stations as the pipeline builds them, kept by the first run that
    // reaches the registration (building them is the same in every run).
    std::optional<std::vector<StCloud>> built;
};

class StationLevelWalk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        quarlis::scansim::ScanSimOptions o;
        o.storeys = 2;
        o.stationPresses = true;
        o.stationLeverArm = 0.07;
        o.stationStillSeconds = 7;  // the inertial rise's rest stays clear of the turns
        o.accelBias = {0, 0, 0};
        o.pointsPerSweep = 2500;
        o.scanName = "escalier";
        o.stairwell = true;
        // Two stations in the stair hall on the ground floor, four upstairs:
        // on the landing by the head of the stairs, by the landing's door and
        // two on the gallery.
        o.stationPlaces = {{13.5, 4.0, 0}, {13.3, 3.0, 0}, {17.2, 1.5, 3},
                           {17.2, 2.6, 3}, {15.5, 3.6, 3}, {13.5, 3.6, 3}};
        walks_[0] = make(o);
        // Two stations in the north-east room of the ground floor and two in
        // the north room upstairs: neither pair sees the stairwell.
        o.stairwell = false;
        o.scanName = "cache";
        o.stationPlaces = {{16.2, 8.9, 0}, {11.0, 8.0, 0}, {12.0, 6.9, 3}, {8.0, 9.0, 3}};
        walks_[1] = make(o);
    }
    static void TearDownTestSuite() {
        for (auto*& w : walks_) {
            delete w;
            w = nullptr;
        }
        delete dir_;
        dir_ = nullptr;
    }
    static Walked* make(const quarlis::scansim::ScanSimOptions& o) {
        auto* w = new Walked;
        w->folder = dir_->file(o.scanName);
        const auto made = quarlis::scansim::generateScan(w->folder, o);
        EXPECT_TRUE(made.ok) << made.error;
        w->truth = quarlis::testing::readStationTruth(w->folder + "/truth/stations.txt");
        RosbagReader reader(made.bagPath);
        w->bag = RosMessageDecoder::readLidarBag(reader);
        w->traj = quarlis::testing::truthPoses(w->folder);
        std::vector<StPose> ps;
        for (const auto& p : w->traj) ps.push_back({p.t, p.p, p.q});
        const auto windows = StPipeline::applies(quarlis::testing::stationRows(w->truth), stReadPresses(w->folder), ps);
        if (windows) w->windows = *windows;
        return w;
    }
    static TempDir* dir_;
    static Walked* walks_[2];
};
TempDir* StationLevelWalk::dir_ = nullptr;
Walked* StationLevelWalk::walks_[2] = {nullptr, nullptr};

// The registration, with the upper storey's stations first moved as one block
// (the way a SLAM drifting on the stairs leaves them).
StPipeline::Stages spoilingUpperStorey(const StRigid4& error, std::optional<std::vector<StCloud>>& built) {
    StPipeline::Stages stages = StPipeline::engineStages();
    stages.registration = [error, &built](std::vector<StCloud>& clouds, double reach,
                                          const std::vector<StTransit>& transits,
                                          const std::function<void(double)>& progress) {
        if (!built) built = clouds;
        const Vec3 about = clouds.front().center;
        for (StCloud& c : clouds)
            if (c.level >= 1) StRegistration::apply(c, error, about);
        return StRegistration::run(clouds, reach, transits, progress);
    };
    return stages;
}

void printRows(const std::vector<StLink>& links) {
    for (const StLink& l : links)
        std::printf("link %lld → %lld: %s, overlap %.2f, p90 %.1f cm, cond %.3f, %s\n", (long long)l.from,
                    (long long)l.to, l.accepted ? "accepted" : "refused", l.overlap, l.residualCM, l.condition,
                    l.reason.c_str());
}

// Centres of the registered stations against the truth's axes after the one
// yaw and translation that fits them best: the largest error per storey, then
// how far the upper storey's mean height above the ground floor's is from the
// truth's (the alignment's shared shift would halve a storey's height error).
std::vector<double> offTruth(std::vector<Vec3> c, const std::vector<quarlis::scansim::StationTruth>& truth) {
    const size_t n = truth.size();
    Vec3 mc, mt;
    for (size_t k = 0; k < n; ++k) {
        mc += c[k];
        mt += truth[k].axis;
    }
    mc = mc / double(n);
    mt = mt / double(n);
    double sxx = 0, sxy = 0;
    for (size_t k = 0; k < n; ++k) {
        const Vec3 a = c[k] - mc, b = truth[k].axis - mt;
        sxx += a.x * b.x + a.y * b.y;
        sxy += a.x * b.y - a.y * b.x;
    }
    const double theta = std::atan2(sxy, sxx);
    std::vector<double> worst(2, 0.0);
    for (size_t k = 0; k < n; ++k) {
        const Vec3 d = c[k] - mc;
        const Vec3 aligned =
            Vec3{std::cos(theta) * d.x - std::sin(theta) * d.y, std::sin(theta) * d.x + std::cos(theta) * d.y, d.z} + mt;
        const double e = norm(aligned - truth[k].axis);
        std::printf("station %zu (storey %d): %.1f mm from the truth after alignment\n", k + 1, truth[k].storey, 1000 * e);
        worst[size_t(std::clamp(truth[k].storey, 0, 1))] = std::max(worst[size_t(std::clamp(truth[k].storey, 0, 1))], e);
    }
    double rise[2] = {0, 0}, count[2] = {0, 0};
    for (size_t k = 0; k < n; ++k) {
        const size_t s = size_t(std::clamp(truth[k].storey, 0, 1));
        rise[s] += (c[k].z - truth[k].axis.z) * (s == 1 ? 1 : -1);
        count[s] += 1;
    }
    worst.push_back(count[0] > 0 && count[1] > 0 ? std::abs(rise[1] / count[1] + rise[0] / count[0]) : 0.0);
    std::printf("upper storey's height above the ground floor %.1f mm from the truth\n", 1000 * worst[2]);
    return worst;
}

std::vector<double> offTruth(const StPipeline::Output& out, const std::vector<quarlis::scansim::StationTruth>& truth) {
    std::vector<Vec3> c;
    for (const auto& s : out.report.stations) c.emplace_back(s.position[0], s.position[1], s.position[2]);
    return offTruth(c, truth);
}

// The upper storey moved 30 cm up or down, 10 to 20 cm across and 1° to 2°
// in yaw: the storeys end in one group and every station within 3 cm of
// the truth, with the trajectory links and without.
TEST_F(StationLevelWalk, StairHallJoinsTheStoreys) {
    Walked& w = *walks_[0];
    ASSERT_EQ(w.truth.size(), 6u);
    ASSERT_EQ(w.windows.size(), 6u);
    for (size_t k = 0; k < 6; ++k) EXPECT_EQ(w.truth[k].storey, k < 2 ? 0 : 1);
    struct Case {
        const char* traj;
        StRigid4 error;
    };
    const Case cases[] = {
        {nullptr, {2.0 * kDeg, {0.1, -0.1, 0.3}}},
        {"0", {1.0 * kDeg, {0.1, 0.2, -0.3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.traj ? c.traj : "unset");
        setEnvVar("DODUZ_STATIONS_RACCORD_TRAJ", c.traj ? std::optional<std::string>(c.traj) : std::nullopt);
        const auto out = StPipeline::run(w.bag.scans, w.bag.imu, w.traj, w.windows, w.folder, StOptions{}, {},
                                         spoilingUpperStorey(c.error, w.built));
        printRows(out.report.links);
        // The storey change itself is joined by a geometric link.
        EXPECT_TRUE(std::any_of(out.report.links.begin(), out.report.links.end(), [](const StLink& l) {
            return l.from == 2 && l.to == 3 && l.accepted && !l.reason.starts_with("raccord par la trajectoire");
        }));
        EXPECT_EQ(out.report.components, 1);
        for (const auto& s : out.report.stations) EXPECT_EQ(s.component, 1);
        const auto worst = offTruth(out, w.truth);
        EXPECT_LT(worst[1], 0.03);
        EXPECT_LT(worst[0], 0.03);
        EXPECT_LT(worst[2], 0.03);
    }
    setEnvVar("DODUZ_STATIONS_RACCORD_TRAJ", std::nullopt);
}

// The level pass alone on the same stations, each storey its own group and
// the upper one moved by 20 to 30 cm up or down, 10 to 25 cm across and 1° to
// 2° in yaw. The pass's peaks sit close to its thresholds on a scene this
// small, so a few pairs may be refused or left without a seed (the wide search
// gives none where the stations already agree well); most must be joined, and
// every join must bring the upper storey within 3 cm of the truth, height
// included, while a refusal moves nothing.
TEST_F(StationLevelWalk, LevelPassOnTheWalk) {
    Walked& w = *walks_[0];
    ASSERT_EQ(w.windows.size(), 6u);
    const StRigid4 errors[] = {{2.0 * kDeg, {0.1, -0.1, 0.3}},     {1.0 * kDeg, {0.1, 0.2, -0.3}},
                               {1.5 * kDeg, {0.25, -0.2, 0.2}},    {-1.5 * kDeg, {-0.2, 0.2, 0.25}},
                               {-2.0 * kDeg, {0.15, 0.15, 0.3}},   {1.5 * kDeg, {-0.2, -0.15, -0.25}},
                               {-1.0 * kDeg, {0.2, -0.25, -0.2}}, {2.0 * kDeg, {-0.1, 0.2, 0.2}}};
    // The stations as the pipeline builds them, once: the cases differ only in
    // the registration, which is the level pass alone on a copy of them.
    if (!w.built) {
        StPipeline::Stages stages = StPipeline::engineStages();
        stages.registration = [&](std::vector<StCloud>& clouds, double, const std::vector<StTransit>&,
                                  const std::function<void(double)>&) {
            w.built = clouds;
            return std::vector<StLink>{};
        };
        testing::internal::CaptureStderr();
        StPipeline::run(w.bag.scans, w.bag.imu, w.traj, w.windows, w.folder, StOptions{}, {}, stages);
        testing::internal::GetCapturedStderr();
    }
    ASSERT_TRUE(w.built);
    const std::vector<StCloud>& built = *w.built;
    ASSERT_EQ(built.size(), 6u);
    int joined = 0;
    for (const StRigid4& error : errors) {
        SCOPED_TRACE(testing::Message() << error.yaw / kDeg << "° " << error.t.x << " " << error.t.y << " " << error.t.z);
        std::vector<StCloud> clouds = built;
        const Vec3 about = clouds.front().center;
        for (StCloud& c : clouds) {
            c.component = c.level;
            if (c.level == 1) StRegistration::apply(c, error, about);
        }
        const std::vector<StCloud> before = clouds;
        std::vector<StLink> rows;
        testing::internal::CaptureStderr();
        StRegistration::linkLevels(clouds, rows, {});
        const std::string log = testing::internal::GetCapturedStderr();
        const std::vector<StCloud>& after = clouds;
        printRows(rows);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].from, 2);
        EXPECT_EQ(rows[0].to, 3);
        EXPECT_TRUE(rows[0].reason.starts_with("raccord d'étage")) << rows[0].reason;
        if (!rows[0].accepted) {
            for (size_t k = 0; k < after.size(); ++k) {
                EXPECT_EQ(norm(after[k].center - before[k].center), 0);
                EXPECT_EQ(after[k].component, before[k].component);
            }
            continue;
        }
        ++joined;
        EXPECT_TRUE(rows[0].reason.starts_with("raccord d'étage : escalier ")) << rows[0].reason;
        EXPECT_GE(rows[0].condition, 2.0);
        EXPECT_GE(rows[0].overlap, 0.25);
        EXPECT_NE(log.find("stations : raccord d'étage 2→3, surfels escalier V "), std::string::npos);
        EXPECT_NE(log.find("stations : raccord d'étage 2→3 — amorce lacet "), std::string::npos);
        // The run reports the groups and centres of the registered stations.
        std::set<int64_t> groups;
        std::vector<Vec3> centres;
        for (const StCloud& c : after) groups.insert(c.component), centres.push_back(c.center);
        EXPECT_EQ(groups.size(), 1u);
        const auto worst = offTruth(centres, w.truth);
        EXPECT_LT(worst[1], 0.03);
        EXPECT_LT(worst[2], 0.03);
    }
    EXPECT_GE(joined, 4);
}

TEST_F(StationLevelWalk, HiddenStairwellJoinedByTheWalk) {
    const Walked& w = *walks_[1];
    ASSERT_EQ(w.truth.size(), 4u);
    ASSERT_EQ(w.windows.size(), 4u);
    const std::string out = w.folder + "/Point clouds/";
    const std::string groupes = "LIDAR_cache_stations_groupe_0";

    setEnvVar("DODUZ_STATIONS_RACCORD_TRAJ", std::nullopt);
    testing::internal::CaptureStderr();
    auto joined = StPipeline::run(w.bag.scans, w.bag.imu, w.traj, w.windows, w.folder, StOptions{}, {},
                                  StPipeline::engineStages());
    std::string log = testing::internal::GetCapturedStderr();
    printRows(joined.report.links);
    for (const StTransit& t : joined.report.transits)
        std::printf("transit %lld → %lld: LiDAR %.3f m, IMU %.3f m, sensitivity %.3f m\n", (long long)t.from,
                    (long long)t.to, t.lidarRise, t.inertialRise.value_or(-99), t.sensitivity.value_or(-99));
    const auto byWalk = std::find_if(joined.report.links.begin(), joined.report.links.end(), [](const StLink& l) {
        return l.reason.starts_with("raccord par la trajectoire (passage sain");
    });
    ASSERT_NE(byWalk, joined.report.links.end());
    EXPECT_TRUE(byWalk->accepted);
    EXPECT_EQ(byWalk->from, 2);
    EXPECT_EQ(byWalk->to, 3);
    EXPECT_EQ(joined.report.components, 1);
    EXPECT_EQ(joined.report.status, "à vérifier");
    ASSERT_FALSE(joined.report.warnings.empty());
    EXPECT_EQ(joined.report.warnings[0],
              "1 raccord(s) par la trajectoire (stations qui ne se voient pas, passage SLAM/IMU concordant) : précision "
              "celle du SLAM sur ces passages, à contrôler si besoin");
    EXPECT_NE(log.find("stations : 2 → 3 : raccord par la trajectoire (passage sain : montées SLAM "), std::string::npos);
    EXPECT_FALSE(fs::exists(out + groupes + "1.ply"));
    EXPECT_TRUE(fs::exists(out + "LIDAR_cache_stations_niveau_+0.ply"));
    EXPECT_TRUE(fs::exists(out + "LIDAR_cache_stations_niveau_+1.ply"));

    // Without the trajectory links the storeys stay apart: two groups, one
    // file each, and the warning that sends the user to the per-level files.
    setEnvVar("DODUZ_STATIONS_RACCORD_TRAJ", "0");
    const auto apart = StPipeline::run(w.bag.scans, w.bag.imu, w.traj, w.windows, w.folder, StOptions{}, {},
                                       StPipeline::engineStages());
    setEnvVar("DODUZ_STATIONS_RACCORD_TRAJ", std::nullopt);
    printRows(apart.report.links);
    EXPECT_EQ(apart.report.components, 2);
    std::vector<int64_t> groups;
    for (const auto& s : apart.report.stations) groups.push_back(s.component);
    EXPECT_EQ(groups, (std::vector<int64_t>{1, 1, 2, 2}));
    for (const StLink& l : apart.report.links) EXPECT_FALSE(l.reason.starts_with("raccord par la trajectoire"));
    EXPECT_TRUE(fs::exists(out + groupes + "1.ply"));
    EXPECT_TRUE(fs::exists(out + groupes + "2.ply"));
    EXPECT_NE(std::find(apart.report.warnings.begin(), apart.report.warnings.end(),
                        "raccord incomplet : utilisez plutôt les fichiers par niveau (LIDAR_cache_stations_niveau_…), "
                        "chacun est cohérent en lui-même ; le nuage complet garde des positions relatives estimées "
                        "entre groupes"),
              apart.report.warnings.end());
    EXPECT_EQ(apart.report.warnings[0],
              "2 groupes sans raccord validé entre eux (ni géométrique, ni par la trajectoire) : leurs positions "
              "relatives sont des estimations (trajectoire + IMU)");
    // Both group files read by Open3D, with the points of their storey.
    const auto read = quarlis::testing::runPython(
        "import open3d as o3d, numpy as np, sys\n"
        "for f in sys.argv[1:]:\n"
        "    p = np.asarray(o3d.io.read_point_cloud(f).points)\n"
        "    print(len(p), int(np.median(p[:, 2]) > 2.5))\n",
        {out + groupes + "1.ply", out + groupes + "2.ply"}, "python3-open3d");
    ASSERT_EQ(read.exitCode, 0) << read.err;
    std::printf("Open3D: %s", read.out.c_str());
    const auto lines = lignes(read.out, true);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" 0"));  // the ground floor's group
    EXPECT_TRUE(lines[1].ends_with(" 1"));
    EXPECT_GT(std::stol(lines[0]), 1000);
    EXPECT_GT(std::stol(lines[1]), 1000);
}

}  // namespace
}  // namespace talvex

// Station walks made by scansim (the scanner turning about a tripod axis with
// a lever arm), placed by the truth trajectory and the runner's rows made from
// the truth: every turn gives its window, the stations land on the truth's
// axes and storeys, and their walls are as thin as the truth's.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "engine/core/common/lignes.h"
#include "engine/extraction/trajectory_choice.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "engine/stations/stations_pipeline.h"
#include "testing/peers.h"
#include "testing/station_walk.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::TempDir;

// A walk's pipeline run placed by the truth: made by the first test that
// needs it, then read by the others (it is the suite's longest step).
struct Ran {
    std::vector<StWindow> windows;
    StPipeline::Output out;
    std::vector<double> progress;
};

struct Walked {
    std::string folder;
    std::vector<quarlis::scansim::StationTruth> truth;
    RosMessageDecoder::LidarBag bag;
    std::vector<VaruBridge::TumPose> traj;
    std::optional<Ran> ran;
};

class StationWalk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        quarlis::scansim::ScanSimOptions one;
        one.scanName = "plainpied";
        // More stations than the tour's open spots: spread along the walk, so the
        // transits stay short (the inertial rise's error grows with them).
        one.stations = 6;
        one.stationPresses = true;
        one.stationLeverArm = 0.07;
        // Long enough stills that the IMU's rest before each transit does not
        // include the turn (the inertial rise takes its gyro bias there).
        one.stationStillSeconds = 7;
        // A calibrated accelerometer: at rest its bias tilts the gravity the
        // inertial rise measures, and the tilt times the distance walked comes
        // out as height (4 cm/s² over 20 m: 8 cm).
        one.accelBias = {0, 0, 0};
        one.pointsPerSweep = 2500;
        walks_[0] = make(one);
        quarlis::scansim::ScanSimOptions two = one;
        two.scanName = "etages";
        two.storeys = 2;
        two.stations = 9;
        two.stationLeverArm = 0.09;
        walks_[1] = make(two);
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
        return w;
    }
    static std::vector<StPose> poses(const Walked& w) {
        std::vector<StPose> out;
        for (const auto& p : w.traj) out.push_back({p.t, p.p, p.q});
        return out;
    }
    // Null when the truth's rows give no station windows.
    static const Ran* ran(Walked& w) {
        if (!w.ran) {
            const auto windows =
                StPipeline::applies(quarlis::testing::stationRows(w.truth), stReadPresses(w.folder), poses(w));
            if (!windows) return nullptr;
            Ran r;
            r.windows = *windows;
            r.out = StPipeline::run(w.bag.scans, w.bag.imu, w.traj, r.windows, w.folder, StOptions{},
                                    [&](double p) { r.progress.push_back(p); });
            w.ran = std::move(r);
        }
        return &*w.ran;
    }
    static TempDir* dir_;
    static Walked* walks_[2];
};
TempDir* StationWalk::dir_ = nullptr;
Walked* StationWalk::walks_[2] = {nullptr, nullptr};

// The turns' points placed by the truth trajectory itself, reduced as the
// station clouds are: the reference for their walls.
std::vector<Vec3> truthStationPoints(const Walked& w, const std::vector<StWindow>& windows) {
    std::vector<StPose> ps;
    for (const auto& p : w.traj) ps.push_back({p.t, p.p, p.q});
    std::vector<StSample> samples;
    for (const LidarScan& scan : w.bag.scans)
        for (size_t j = 0; j < scan.x.size(); ++j) {
            const double t = scan.pointTime[j] > 1e6 ? scan.pointTime[j] : scan.headerTime + scan.pointTime[j];
            const bool inside = std::any_of(windows.begin(), windows.end(),
                                            [&](const StWindow& win) { return t >= win.t0 && t <= win.t1; });
            const Vec3 local(scan.x[j], scan.y[j], scan.z[j]);
            const double r = norm(local);
            if (!inside || !(r >= 0.1 && r <= 60)) continue;
            const StPose pose = stInterpolate(t, ps);
            samples.push_back({Mat3::fromQuaternion(pose.q).apply(local) + pose.p, 0, std::nullopt});
        }
    std::vector<Vec3> out;
    for (const StSample& s : stVoxelize(samples, 0.01)) out.push_back(s.p);
    return out;
}

TEST_F(StationWalk, StationsLandOnTheTruth) {
    for (Walked* w : walks_) {
        ASSERT_TRUE(w);
        SCOPED_TRACE(w->folder);
        ASSERT_GE(w->truth.size(), 3u);
        EXPECT_EQ(stReadPresses(w->folder).size(), w->truth.size());
        const auto ps = poses(*w);
        const Ran* r = ran(*w);
        ASSERT_TRUE(r);
        const auto* windows = &r->windows;
        ASSERT_EQ(windows->size(), w->truth.size());
        const auto& out = r->out;
        EXPECT_TRUE(std::is_sorted(r->progress.begin(), r->progress.end()));
        ASSERT_EQ(out.report.stations.size(), w->truth.size());
        for (const StLink& l : out.report.links)
            std::printf("link %lld → %lld: %s, overlap %.2f, p90 %.1f cm, correction %.4f rad (%.3f, %.3f, %.3f) m, %s\n",
                        (long long)l.from, (long long)l.to, l.accepted ? "accepted" : "refused", l.overlap,
                        l.residualCM, l.correction[0], l.correction[1], l.correction[2], l.correction[3],
                        l.reason.c_str());
        std::vector<Vec3> points;
        for (size_t k = 0; k < w->truth.size(); ++k) {
            SCOPED_TRACE(k + 1);
            const auto& t = w->truth[k];
            const auto& s = out.report.stations[k];
            const Vec3 center(s.position[0], s.position[1], s.position[2]);
            // The window inside the truth's stop.
            EXPECT_GE((*windows)[k].t0, t.t0);
            EXPECT_LE((*windows)[k].t1, t.t1);
            // Pivot and lever arm within 1 cm; height within 5 cm; the storey walked.
            EXPECT_LT(std::hypot(center.x - t.axis.x, center.y - t.axis.y), 0.01);
            std::vector<StPose> own;
            for (const auto& p : ps)
                if (p.t >= (*windows)[k].t0 && p.t <= (*windows)[k].t1) own.push_back(p);
            const auto fit = StBuild::fitPivot(own);
            ASSERT_TRUE(fit);
            EXPECT_NEAR(std::hypot(fit->lx, fit->ly), t.leverArm, 0.01);
            // The heights are chained through the transits' inertial rises: each
            // within 3 cm of the truth's step; over a two-storey chain of eight
            // transits their errors add up (within 8 cm; 5 cm on one storey).
            EXPECT_NEAR(center.z, t.axis.z, w == walks_[0] ? 0.05 : 0.08);
            if (k > 0) {
                EXPECT_NEAR(out.report.transits[k - 1].usedRise, t.axis.z - w->truth[k - 1].axis.z, 0.03);
            }
            EXPECT_EQ(s.level, t.storey);
            std::printf("station %zu: axis off %.2f mm, lever %.1f mm (truth %.1f), height off %.1f mm, level %lld\n",
                        k + 1, 1000 * std::hypot(center.x - t.axis.x, center.y - t.axis.y),
                        1000 * std::hypot(fit->lx, fit->ly), 1000 * t.leverArm, 1000 * (center.z - t.axis.z),
                        (long long)s.level);
        }
        for (const StTransit& t : out.report.transits)
            std::printf("transit %lld → %lld: %.0f s, LiDAR %.3f m, IMU %.3f m, used %.3f m\n", (long long)t.from,
                        (long long)t.to, t.end - t.start, t.lidarRise, t.inertialRise.value_or(-99), t.usedRise);
        for (size_t i = 0; i < size_t(out.cloud.count()); ++i)
            points.emplace_back(out.cloud.x[i], out.cloud.y[i], out.cloud.z[i]);
        // Walls of the station cloud against those of the scans placed by the truth.
        const auto walls = LivoBridge::epaisseurMursPoints(points);
        const auto truthWalls = LivoBridge::epaisseurMursPoints(truthStationPoints(*w, *windows));
        ASSERT_TRUE(walls && truthWalls);
        std::printf("walls: stations %.2f cm, the same turns placed by the truth %.2f cm; %lld points\n", *walls, *truthWalls,
                    (long long)out.cloud.count());
        EXPECT_LE(*walls, *truthWalls + 0.1);
    }
}

// A trajectory spoiled per station (the helper the registration tests use):
// each station lands where its error puts it, lever arm and all.
TEST_F(StationWalk, PerturbedStations) {
    const Walked& w = *walks_[0];
    std::vector<quarlis::testing::StationError> errors;
    for (size_t k = 0; k < w.truth.size(); ++k)
        errors.push_back({0.5 + 0.5 * double(k), {0.05 * double(k), -0.1, 0.02 * double(k)}});
    const auto spoiled = quarlis::testing::perturbTrajectory(w.traj, w.truth, errors);
    ASSERT_EQ(spoiled.size(), w.traj.size());
    std::vector<StPose> ps;
    for (const auto& p : spoiled) ps.push_back({p.t, p.p, p.q});
    const auto windows = StBuild::windows(quarlis::testing::stationRows(w.truth), stReadPresses(w.folder), ps);
    ASSERT_EQ(windows.size(), w.truth.size());
    for (size_t k = 0; k < w.truth.size(); ++k) {
        SCOPED_TRACE(k + 1);
        std::vector<StPose> own;
        for (const auto& p : ps)
            if (p.t >= windows[k].t0 && p.t <= windows[k].t1) own.push_back(p);
        const auto fit = StBuild::fitPivot(own);
        ASSERT_TRUE(fit);
        const Vec3& axis = w.truth[k].axis;
        EXPECT_NEAR(fit->cx, axis.x + errors[k].offset.x, 1e-3);
        EXPECT_NEAR(fit->cy, axis.y + errors[k].offset.y, 1e-3);
        EXPECT_NEAR(std::hypot(fit->lx, fit->ly), w.truth[k].leverArm, 1e-3);
        // The lever arm turned by the station's yaw error.
        const StPose mid = stInterpolate(0.5 * (windows[k].t0 + windows[k].t1), ps);
        const auto truthMid = stInterpolate(mid.t, poses(w));
        const double dyaw = std::atan2(mid.q.rotationMatrix().m10, mid.q.rotationMatrix().m00) -
                            std::atan2(truthMid.q.rotationMatrix().m10, truthMid.q.rotationMatrix().m00);
        EXPECT_NEAR(std::remainder(dyaw * 180 / 3.14159265358979323846 - errors[k].yawDeg, 360), 0, 1e-6);
        EXPECT_NEAR(mid.p.z - truthMid.p.z, errors[k].offset.z, 1e-9);
    }
}

// The per-level files of the two-storey walk, read by Open3D.
TEST_F(StationWalk, LevelFilesReadByOpen3D) {
    Walked& w = *walks_[1];
    const Ran* r = ran(w);
    ASSERT_TRUE(r);
    const auto& out = r->out;
    const std::string dir = w.folder + "/Point clouds/";
    const auto run = quarlis::testing::runPython(R"PY(
import sys, json
import open3d as o3d
import numpy as np
for name in sys.argv[2:]:
    pc = o3d.io.read_point_cloud(sys.argv[1] + name)
    z = np.asarray(pc.points)[:, 2]
    print(name, len(pc.points), "%.1f" % np.median(z))
with open(sys.argv[1] + "LIDAR_etages_stations.json", encoding="utf-8") as f:
    d = json.load(f)
print([s["level"] for s in d["stations"]], d["pointCount"], d["components"])
)PY",
                                                  {dir, "LIDAR_etages_stations_niveau_+0.ply",
                                                   "LIDAR_etages_stations_niveau_+1.ply"},
                                                  "python3-open3d python3-numpy");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::printf("%s", run.out.c_str());
    const auto lines = lignes(run.out, true);
    ASSERT_EQ(lines.size(), 3u);
    // Each level's points lie on its storey (medians about 1.5 m apart from storey to storey's 3 m).
    const auto l0 = VaruBridge::spaceSeparatedNumbers(lines[0]), l1 = VaruBridge::spaceSeparatedNumbers(lines[1]);
    ASSERT_EQ(l0.size(), 2u);
    ASSERT_EQ(l1.size(), 2u);
    const double n0 = l0[0], lo = l0[1], n1 = l1[0], hi = l1[1];
    EXPECT_GT(n0, 1000);
    EXPECT_GT(n1, 1000);
    EXPECT_GT(hi - lo, 2.0);
    std::string levels = "[";
    for (size_t k = 0; k < w.truth.size(); ++k) levels += (k ? ", " : "") + std::to_string(w.truth[k].storey);
    EXPECT_EQ(lines[2], levels + "] " + std::to_string(out.cloud.count()) + " " + std::to_string(out.report.components));
}

}  // namespace
}  // namespace talvex

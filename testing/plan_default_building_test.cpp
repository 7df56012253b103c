// The default scansim building as a new user meets it: the default walk
// through its five rooms and the corridor, its plan from the truth poses and
// from the cloud the default road extracts with the runners the application ships.
// Both plans are gated against the truth, the extracted cloud's walls against
// the true faces near the trajectory's own error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/common/numfmt.h"
#include "engine/core/geometry/cloud_store.h"
#include "engine/core/io/cloud_writers.h"
#include "engine/core/io/ply_reader.h"
#include "engine/interface/stores.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "talvex.h"
#include "testing/build_paths.h"
#include "testing/env_switches.h"
#include "testing/peers.h"
#include "testing/plan_figures.h"
#include "testing/plan_scansim.h"
#include "testing/replay_runner.h"
#include "testing/scansim/scansim.h"
#include "testing/scansim/truth_cloud.h"
#include "testing/shared_scans.h"
#include "testing/trajectory_eval.h"

namespace {

using namespace quarlis::testing;
namespace P = talvex::Plan2D;
namespace fs = std::filesystem;

// The default scan and its cloud as the default road extracts it, carried
// onto the building by the truth pose at the trajectory's start; beside them
// the road taken (`road`: doduz_slam_choice) and its trajectory (road.tum).
std::string sharedTour() {
    static const std::string folder = sharedFolder("default_tour_road", [](const std::string& dir) {
        const auto scan = quarlis::scansim::generateScan(dir + "/scan", quarlis::scansim::ScanSimOptions{});
        if (!scan.ok) return false;
        // The runners where the application finds its own. Without them the
        // extraction quietly takes the built-in odometry, whose cloud is a
        // decimetre off in places: the road of a failed runner, not the default.
        makeRunner(dir + "/runner", gorranProgram(), varuConfigDir());
        const EnvSwitches runners({{"DODUZ_VARU_BIN", dir + "/runner/gorran"},
                                   {"DODUZ_LIVO_BIN", trelkProgram()},
                                   {"XDG_DATA_HOME", dir + "/home"}});
        ::testing::internal::CaptureStderr();
        const int64_t handle = doduz_extract_bag(scan.bagPath.c_str(), 0);
        ::testing::internal::GetCapturedStderr();
        writeFile(dir + "/road", talvex::formatInt(doduz_slam_choice()));
        if (doduz_save_trajectory((dir + "/road.tum").c_str()) < 1) return false;
        const auto cloud = talvex::CloudStore::get(handle);
        const auto trajectory = talvex::TrajStore::get();
        if (handle < 1 || !cloud || trajectory.empty()) return false;
        const auto truth = quarlis::scansim::readTum(dir + "/scan/truth/truth.tum");
        const talvex::SE3 toWorld = quarlis::scansim::poseAt(truth, trajectory.front().time)
                                        .compose(trajectory.front().pose.inverse());
        talvex::PointCloud world;
        for (size_t i = 0; i < cloud->x.size(); ++i) {
            const talvex::Vec3 p = toWorld.apply(talvex::Vec3(cloud->x[i], cloud->y[i], cloud->z[i]));
            world.x.push_back(float(p.x)), world.y.push_back(float(p.y)), world.z.push_back(float(p.z));
        }
        talvex::CloudStore::remove(handle);
        talvex::PointCloudExporter::writePLY(world, dir + "/road.ply", talvex::PLYAttributes::none());
        return true;
    });
    return folder;
}

const PlanStorey& groundStorey() {
    static const quarlis::scansim::Scene scene = quarlis::scansim::makeBuilding(1, quarlis::scansim::ScanSimOptions{}.seed);
    static const PlanStorey st = [] {
        PlanStorey s;
        s.scene = &scene;
        s.truth = scene.planStoreys().front();
        for (const auto& w : scene.planWalls()) s.walls.push_back(&w);
        return s;
    }();
    return st;
}

// The plan of a cloud in the building's frame, its one level.
nlohmann::json planLevel(talvex::PointCloud cloud) {
    const int64_t h = talvex::CloudStore::add(std::move(cloud));
    const int32_t n = doduz_plan2d(h, nullptr, 0);
    std::string text(size_t(std::max(n, 0)) + 1, '\0');
    doduz_plan2d(h, text.data(), n + 1);
    text.resize(size_t(std::max(n, 0)));
    talvex::CloudStore::remove(h);
    const auto levels = nlohmann::json::parse(text, nullptr, false);
    if (levels.is_discarded() || levels["levels"].size() != 1) return {};
    return levels["levels"][0];
}

struct RoomCheck {
    double area = 0, sizeErr = 0;  // relative; metres
    int hits = 0;
};

// Every truth room against the plan rooms whose centre lies in it.
std::vector<RoomCheck> checkRooms(const nlohmann::json& level) {
    const PlanStorey& st = groundStorey();
    const double a = level["angle"].get<double>();
    std::vector<RoomCheck> out;
    for (const auto& t : st.truth.rooms) {
        double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
        for (const auto& [x, y] : t) x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        RoomCheck c;
        for (const auto& r : level["rooms"]) {
            const P::Vec2 m = turnPoint({r["cx"].get<float>(), r["cy"].get<float>()}, a);
            if (m.x < x0 || m.x > x1 || m.y < y0 || m.y > y1) continue;
            ++c.hits;
            double u0 = 1e9, u1 = -1e9, v0 = 1e9, v1 = -1e9;
            const auto& poly = r["poly"];
            for (size_t k = 0; k + 1 < poly.size(); k += 2) {
                const P::Vec2 p = turnPoint({poly[k].get<float>(), poly[k + 1].get<float>()}, a);
                u0 = std::min(u0, double(p.x)), u1 = std::max(u1, double(p.x));
                v0 = std::min(v0, double(p.y)), v1 = std::max(v1, double(p.y));
            }
            c.area = r["area"].get<double>() / ((x1 - x0) * (y1 - y0));
            c.sizeErr = std::max(std::fabs((u1 - u0) - (x1 - x0)), std::fabs((v1 - v0) - (y1 - y0)));
        }
        std::printf("  room (%.1f, %.1f)-(%.1f, %.1f): found %d times, %.1f %% of its area, sizes off %.3f m\n", x0, y0,
                    x1, y1, c.hits, 100 * c.area, c.sizeErr);
        out.push_back(c);
    }
    return out;
}

// The least share of a plan wall's length (walls of 0.5 m or more inside
// the building) within 2 cm of a truth wall's centre line or face.
double leastShareOnTheTruth(const nlohmann::json& level) {
    const double a = level["angle"].get<double>();
    std::vector<std::pair<P::Vec2, P::Vec2>> lines;
    for (const auto* w : groundStorey().walls) {
        const double len = std::hypot(w->x1 - w->x0, w->y1 - w->y0), nx = -(w->y1 - w->y0) / len,
                     ny = (w->x1 - w->x0) / len;
        for (double o : {0.0, w->thick / 2, -w->thick / 2})
            lines.push_back({{float(w->x0 + nx * o), float(w->y0 + ny * o)}, {float(w->x1 + nx * o), float(w->y1 + ny * o)}});
    }
    auto distance = [](P::Vec2 p, P::Vec2 s, P::Vec2 e) {
        const double dx = e.x - s.x, dy = e.y - s.y, l2 = dx * dx + dy * dy;
        const double t = l2 > 0 ? std::clamp(((p.x - s.x) * dx + (p.y - s.y) * dy) / l2, 0.0, 1.0) : 0;
        return std::hypot(p.x - s.x - t * dx, p.y - s.y - t * dy);
    };
    double least = 1;
    for (const auto& w : level["walls"]) {
        const P::Vec2 p0 = turnPoint({w[0].get<float>(), w[1].get<float>()}, a);
        const P::Vec2 p1 = turnPoint({w[2].get<float>(), w[3].get<float>()}, a);
        const double len = std::hypot(p1.x - p0.x, p1.y - p0.y), mx = (p0.x + p1.x) / 2, my = (p0.y + p1.y) / 2;
        if (len < 0.5 || mx < -0.5 || mx > 18.5 || my < -0.5 || my > 10.5) continue;
        const int n = int(len / 0.05);
        int near = 0;
        for (int k = 0; k <= n; ++k) {
            const P::Vec2 p{float(p0.x + (p1.x - p0.x) * k / n), float(p0.y + (p1.y - p0.y) * k / n)};
            double best = 1e9;
            for (const auto& [s, e] : lines) best = std::min(best, distance(p, s, e));
            near += best < 0.02;
        }
        least = std::min(least, double(near) / (n + 1));
    }
    return least;
}

// A plan within the targets: its angle, every wall's centre line on the
// truth over 80 % of its length, no spurious wall, every room found once
// with its area and sizes. Gives the level's figures for further checks.
LevelFigures expectPlanOnTheTruth(const nlohmann::json& level, const char* what) {
    const double a = level["angle"].get<double>();
    LevelFigures f = measureLevel(level, groundStorey(), [&](P::Vec2 p) { return turnPoint(p, a); });
    f.what = what;
    reportLevel(f);
    const double share = leastShareOnTheTruth(level);
    std::printf("  angle %.4f deg, least share of a wall within 2 cm of the truth %.3f\n", a * 180 / M_PI, share);
    EXPECT_LT(std::fabs(a) * 180 / M_PI, 0.05);
    EXPECT_GE(share, 0.8);
    EXPECT_LE(f.walls.spurious, 0.02 * f.walls.length);
    const std::vector<RoomCheck> rooms = checkRooms(level);
    EXPECT_EQ(rooms.size(), 6u);
    for (const RoomCheck& c : rooms) {
        EXPECT_EQ(c.hits, 1);
        EXPECT_NEAR(c.area, 1, 0.02);
        EXPECT_LE(c.sizeErr, 0.02);
    }
    return f;
}

TEST(PlanDefaultBuilding, TruthPosesGiveEveryRoomOnItsFaces) {
    const std::string scan = sharedTour() + "/scan";
    talvex::RosbagReader reader(scan + "/LIDAR_scansim.bag");
    const auto bag = talvex::RosMessageDecoder::readLidarBag(reader);
    talvex::PointCloud cloud;
    quarlis::scansim::appendOnTruth(cloud, bag.scans, quarlis::scansim::readTum(scan + "/truth/truth.tum"), 1);
    const nlohmann::json level = planLevel(std::move(cloud));
    ASSERT_FALSE(level.is_null());
    const LevelFigures f = expectPlanOnTheTruth(level, "default walk, truth poses");
    EXPECT_LE(f.walls.worst, 0.02);
}

struct FaceOffsets {
    double rms = 0, median = 0, worst = 0;
    size_t metres = 0;
};

// The road's error in the cloud itself: the median offset of each inner
// face's points from the face, by the metre along it.
FaceOffsets faceOffsets(const talvex::PointCloud& c) {
    struct Face {
        bool alongX;
        double at, from, to, inward;
    };
    const Face faces[] = {{true, 0.2, 0.2, 12, 1},   {true, 9.8, 0.2, 17.8, -1}, {true, 4.1, 0.2, 12, -1},
                          {true, 4.3, 0.2, 17.8, 1}, {true, 5.7, 0.2, 17.8, -1}, {true, 5.9, 0.2, 17.8, 1},
                          {false, 0.2, 0.2, 9.8, 1}, {false, 17.8, 4.3, 9.8, -1}, {false, 5.9, 0.2, 4.1, -1},
                          {false, 6.1, 0.2, 4.1, 1}, {false, 11.9, 0.2, 4.1, -1}, {false, 7.9, 5.9, 9.8, -1},
                          {false, 8.1, 5.9, 9.8, 1}};
    std::vector<double> offsets;
    for (const Face& f : faces) {
        std::vector<std::vector<float>> bins(size_t(std::ceil(f.to - f.from)));
        for (size_t i = 0; i < c.x.size(); ++i) {
            const double u = f.alongX ? c.x[i] : c.y[i], v = f.alongX ? c.y[i] : c.x[i], d = (v - f.at) * f.inward;
            if (u < f.from || u >= f.to || d < -0.12 || d > 0.15 || c.z[i] < 0.3 || c.z[i] > 2.4) continue;
            bins[size_t(u - f.from)].push_back(float(d));
        }
        for (auto& b : bins) {
            if (b.size() < 200) continue;
            std::nth_element(b.begin(), b.begin() + std::ptrdiff_t(b.size() / 2), b.end());
            offsets.push_back(std::fabs(b[b.size() / 2]));
        }
    }
    std::sort(offsets.begin(), offsets.end());
    if (offsets.empty()) return {};
    double sq = 0;
    for (double o : offsets) sq += o * o;
    return {std::sqrt(sq / double(offsets.size())), offsets[offsets.size() / 2], offsets.back(), offsets.size()};
}

// The default road's trajectory and its cloud: a trajectory within a
// centimetre or two of the truth places the walls as close.
TEST(PlanDefaultBuilding, DefaultRoadCloudHoldsTheWallsOnTheirFaces) {
    const std::string folder = sharedTour();
    const auto road = talvex::parseInt(readFile(folder + "/road"));
    ASSERT_TRUE(road);
    EXPECT_TRUE(*road == 1 || *road == 2) << "road " << *road << " (1 VARU, 2 trelk, 3 built-in)";
    const TrajectoryErrors e =
        evaluateTrajectory(readTum(folder + "/scan/truth/truth.tum"), readTum(folder + "/road.tum"));
    std::printf("default road (%lld): ATE %.2f cm RMS, %.2f cm at worst over %zu poses\n", *road, 100 * e.ateRmse,
                100 * e.ateMax, e.matched);
    EXPECT_LE(e.ateRmse, 0.02);
    const FaceOffsets f = faceOffsets(talvex::CloudReader::readPLY(folder + "/road.ply"));
    std::printf("default road's cloud: inner faces off by %.3f m RMS, median %.3f, worst %.3f m over %zu metres\n",
                f.rms, f.median, f.worst, f.metres);
    EXPECT_LE(f.rms, 0.015);
    EXPECT_LE(f.worst, 0.03);
    EXPECT_GE(f.metres, 120u);
}

TEST(PlanDefaultBuilding, DefaultRoadGivesEveryRoomOnItsFaces) {
    const nlohmann::json level = planLevel(talvex::CloudReader::readPLY(sharedTour() + "/road.ply"));
    ASSERT_FALSE(level.is_null());
    const LevelFigures f = expectPlanOnTheTruth(level, "default walk, default road");
    EXPECT_LE(f.walls.worst, 0.03);
}

}  // namespace

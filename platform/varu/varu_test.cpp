/*
 * Checks the stages against known results: configuration records read from patched folders, the
 * real preprocessor on a synthetic sweep, the scripted chain from preprocessing to optimisation,
 * and the voxel map against std::map. The configuration is state shared by the whole process:
 * GlobalConfig::instance with a folder replaces it, and records built afterwards read the new one.
 * The tests that need a folder therefore fill a temporary one, switch to it and only then
 * construct what they check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include <filesystem>
#include <fstream>

#include "platform/varu/cloud_preprocessor.h"
#include "platform/varu/flat_map.h"
#include "platform/varu/global_config.h"
#include "platform/varu/global_mapping.h"
#include "platform/varu/odometry_estimation_cpu.h"
#include "platform/varu/scripted.h"
#include "platform/varu/sub_mapping.h"
#include "testing/peers.h"
#include "testing/build_paths.h"

using quarlis::testing::readFile;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

namespace {

const std::string kShipped = quarlis::testing::varuConfigDir();

// A copy of the shipped configuration with texts replaced as a profile does.
void copyConfig(const std::string& to, const std::vector<std::array<std::string, 3>>& patches = {}) {
    std::filesystem::create_directories(to);
    // Copying without options throws if a target file exists, so each call needs a fresh folder.
    for (const auto& e : std::filesystem::directory_iterator(kShipped))
        std::filesystem::copy(e.path(), to + "/" + e.path().filename().string());
    // Patches run in order and reread the file, so several can change one file; each replaces the
    // first occurrence only.
    for (const auto& [file, of, with] : patches) {
        std::string text = readFile(to + "/" + file);
        const size_t at = text.find(of);
        // A missing text means the patch no longer fits the shipped file. The assertion leaves
        // copyConfig only; the calling test goes on, marked as failed.
        ASSERT_NE(at, std::string::npos) << of;
        text.replace(at, of.size(), with);
        writeFile(to + "/" + file, text);
    }
}

// Returns what() of the std::exception that f throws, or an empty text when it throws nothing; an
// exception of another type passes through to the test.
template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(VaruConfig, ParameterRecordsReadTheFolder) {
    TempDir dir;
    // The built-in defaults are the shipped values.
    varu::GlobalConfig::instance("", true);
    // Built before the switch of folder below, so that these two keep their values for comparison
    // with records built later.
    const varu::OdometryEstimationCPUParams builtIn;
    const varu::GlobalMappingPoseGraphParams builtInGraph;
    copyConfig(dir.file("std"));
    varu::GlobalConfig::instance(dir.file("std"), true);
    EXPECT_EQ(varu::OdometryEstimationCPUParams().max_iterations, builtIn.max_iterations);
    EXPECT_EQ(varu::OdometryEstimationCPUParams().ivox_resolution, builtIn.ivox_resolution);
    EXPECT_EQ(varu::CloudPreprocessorParams().distance_near_thresh, 0.5);
    EXPECT_EQ(varu::CloudPreprocessorParams().downsample_target, 10000);
    EXPECT_EQ(varu::SubMappingParams().keyframe_update_strategy, "OVERLAP");
    EXPECT_EQ(varu::GlobalMappingParams().max_implicit_loop_distance, 100.0);
    // Without the pose-graph file named, the pose-graph record reads the dense file.
    EXPECT_EQ(varu::GlobalMappingPoseGraphParams().min_travel_dist, builtInGraph.min_travel_dist);

    // Patched as the fine and pose-graph profiles patch them.
    copyConfig(dir.file("fine"), {{"config_preprocess.json", "\"downsample_resolution\": 1.0", "\"downsample_resolution\": 0.25"},
                                  {"config_odometry_cpu.json", "\"ivox_resolution\": 1.0", "\"ivox_resolution\": 0.3"},
                                  {"config_odometry_cpu.json", "\"max_iterations\": 8", "\"max_iterations\": 16"},
                                  {"config_sub_mapping_cpu.json", "\"keyframe_update_strategy\": \"OVERLAP\"",
                                   "\"keyframe_update_strategy\": \"DISPLACEMENT\""},
                                  {"config.json", "config_global_mapping_cpu.json", "config_global_mapping_pose_graph.json"},
                                  {"config_global_mapping_pose_graph.json", "\"odom_factor_stddev\": 1e-3",
                                   "\"odom_factor_stddev\": 0.01"},
                                  {"config_global_mapping_pose_graph.json", "\"enable_optimization\": true",
                                   "\"enable_optimization\": false"}});
    varu::GlobalConfig::instance(dir.file("fine"), true);
    EXPECT_EQ(varu::CloudPreprocessorParams().downsample_resolution, 0.25);
    EXPECT_EQ(varu::OdometryEstimationCPUParams().ivox_resolution, 0.3);
    EXPECT_EQ(varu::OdometryEstimationCPUParams().max_iterations, 16);
    EXPECT_EQ(varu::SubMappingParams().keyframe_update_strategy, "DISPLACEMENT");
    const varu::GlobalMappingPoseGraphParams graph;
    EXPECT_EQ(graph.odom_factor_stddev, 0.01);
    EXPECT_FALSE(graph.enable_optimization);
    EXPECT_EQ(graph.min_inliear_fraction, 0.5);
    // The keys read and left without effect are named, per file, only where present.
    const std::vector<std::string> inactive = {
        "config_odometry_cpu.json : use_isam2_dogleg, isam2_relinearize_skip, isam2_relinearize_thresh",
        "config_sub_mapping_cpu.json : enable_optimization, create_between_factors, between_registration_type, "
        "registration_error_factor_type, keyframe_voxelmap_levels, keyframe_voxelmap_scaling_factor, "
        "submap_voxel_resolution, submap_voxelmap_levels",
        "config_global_mapping_pose_graph.json : registration_type"};
    // Compares the whole list, so the order of files and of keys counts. The third entry names the
    // pose-graph file because the patch of config.json put it in place of the dense one.
    EXPECT_EQ(varu::GlobalConfig::instance()->inactive_keys(), inactive);
    // Each removed text includes its trailing comma, so that the file stays valid JSON; of the
    // three odometry keys one is left to name.
    copyConfig(dir.file("fewer"), {{"config_odometry_cpu.json", "\"use_isam2_dogleg\": false,", ""},
                                   {"config_odometry_cpu.json", "\"isam2_relinearize_skip\": 1,", ""}});
    varu::GlobalConfig::instance(dir.file("fewer"), true);
    EXPECT_EQ(varu::GlobalConfig::instance()->inactive_keys()[0],
              "config_odometry_cpu.json : isam2_relinearize_thresh");

    // A value of the wrong type or a file that is not JSON stops with a French message.
    copyConfig(dir.file("bad"), {{"config_odometry_cpu.json", "\"max_iterations\": 8", "\"max_iterations\": \"huit\""},
                                 {"config_preprocess.json", "{", "{{"}});
    varu::GlobalConfig::instance(dir.file("bad"), true);
    EXPECT_NE(errorOf([] { varu::OdometryEstimationCPUParams(); }).find("« max_iterations »"), std::string::npos);
    EXPECT_NE(errorOf([] { varu::CloudPreprocessorParams(); }).find("fichier de configuration illisible"),
              std::string::npos);
}

// Without a script every stage runs the real SLAM. The preprocessor drops
// returns outside the distance band, samples down to its target over the
// voxels, orders the points by time and gives each its neighbours, the same
// way for the same sweep.
TEST(VaruReal, PreprocessorFiltersSamplesAndOrders) {
    TempDir dir;
    copyConfig(dir.file("config"));
    varu::GlobalConfig::instance(dir.file("config"), true);
    varu::OdometryEstimationCPU odometry;
    varu::SubMapping subMapping;
    varu::GlobalMapping dense;
    varu::GlobalMappingPoseGraph poseGraph;

    auto raw = std::make_shared<varu::RawPoints>();
    raw->stamp = 100;
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int i = 0; i < 30000; ++i) {
        // Of ten points one lies at 0.3 m, one at 150 m and eight between 2 and 20 m. The band of
        // 0.5 to 100 m thus drops 6000 of the 30000, and the 24000 left exceed the target of
        // 10000, so the sampling has work to do.
        const double r = i % 10 == 0 ? 0.3 : i % 10 == 1 ? 150.0 : 2 + 18 * unit(rng);
        const double a = 2 * M_PI * unit(rng), e = 0.5 * unit(rng);
        raw->points.emplace_back(r * std::cos(e) * std::cos(a), r * std::cos(e) * std::sin(a), r * std::sin(e), 1);
        raw->times.push_back(std::floor(unit(rng) * 100) * 1e-3);  // many equal times
        raw->intensities.push_back(i % 256);
    }
    // Two objects, not two calls on one, so that neither run can be affected by state the other
    // left behind.
    varu::CloudPreprocessor first, second;
    const auto a = first.preprocess(raw), b = second.preprocess(raw);
    ASSERT_GT(a->size(), 5000u);
    EXPECT_LE(a->size(), 12000u);  // target 10000, at most 1.2 times that
    for (size_t i = 0; i < a->size(); ++i) {
        const double r = a->points[i].head<3>().norm();
        EXPECT_TRUE(r > 0.5 && r < 100) << r;
        if (i > 0) {
            EXPECT_LE(a->times[i - 1], a->times[i]);
        }
    }
    ASSERT_EQ(a->neighbors.size(), a->size() * size_t(a->k_neighbors));
    EXPECT_EQ(a->k_neighbors, 10);
    for (size_t i = 0; i < a->size(); i += 97) EXPECT_EQ(a->neighbors[i * 10], int(i));  // nearest is itself
    ASSERT_EQ(a->size(), b->size());
    for (size_t i = 0; i < a->size(); ++i) ASSERT_EQ(a->points[i], b->points[i]);
}

namespace {

// Two points in homogeneous coordinates, the second taken 0.5 s after the stamp, which gives the
// deskewing something to move.
varu::RawPoints::Ptr sweep(double stamp) {
    auto r = std::make_shared<varu::RawPoints>();
    r->stamp = stamp;
    r->points = {Eigen::Vector4d(1, 0, 0, 1), Eigen::Vector4d(0, 2, 0, 1)};
    r->times = {0.0, 0.5};
    r->intensities = {10, 20};
    return r;
}

}  // namespace

TEST(VaruScripted, StagesReplayTheScript) {
    TempDir dir;
    copyConfig(dir.file("config"));
    // From the origin at t = 0 to x = 10 m, turned a quarter about z, at t = 10.
    writeFile(dir.file("config/path.tum"),
              "# timestamp tx ty tz qx qy qz qw\n0 0 0 0 0 0 0 1\n10 10 0 0 0 0 0.7071067811865476 0.7071067811865476\n");
    writeFile(dir.file("config/scripted.json"), R"({"trajectory": "path.tum", "lag": 2, "submap_frames": 3,
        "point_covariance": 0.01, "submap_corrections": [[1, 0, 0, 0, 0, 0, 1]], "odom_frames_kept": [[2, 1]],
        "throw": {"stage": "odometry", "call": 6, "message": "panne\nscriptée"}})");
    // The script is read once per folder, so both files must be in place before the stages ask for
    // it.
    varu::GlobalConfig::instance(dir.file("config"), true);
    varu::CloudPreprocessor pre;
    varu::OdometryEstimationCPU odom;
    varu::SubMapping sub;
    varu::GlobalMapping global;

    std::vector<varu::EstimationFrame::ConstPtr> finals;
    std::vector<varu::SubMap::Ptr> submaps;
    // Five sweeps with a lag of 2: the list of finals grows to sweeps 1 to 3, while 4 and 5 stay
    // in the odometry until get_remaining_frames.
    for (int i = 1; i <= 5; ++i) {
        auto newest = odom.insert_frame(pre.preprocess(sweep(i)), finals);
        ASSERT_TRUE(newest);
        EXPECT_EQ(newest->stamp, double(i));
        EXPECT_NEAR(newest->T_world_imu.translation().x(), double(i), 1e-12);
        // Frames become final once two newer ones exist.
        EXPECT_EQ(finals.size(), size_t(std::max(0, i - 2)));
    }
    // The three final frames fill the first sub-map; the two remaining ones are fewer than
    // submap_frames, so only the end of the sequence closes the second.
    for (const auto& f : finals) {
        sub.insert_frame(f);
        for (auto& m : sub.get_submaps()) submaps.push_back(m);
    }
    const auto rest = odom.get_remaining_frames();
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0]->stamp, 4.0);
    for (const auto& f : rest) sub.insert_frame(f);
    for (auto& m : sub.get_submaps()) submaps.push_back(m);
    for (auto& m : sub.submit_end_of_sequence()) submaps.push_back(m);
    ASSERT_EQ(submaps.size(), 2u);
    EXPECT_EQ(submaps[0]->frames.size(), 3u);
    EXPECT_EQ(submaps[0]->T_world_origin.translation().x(), submaps[0]->odom_frames[1]->T_world_imu.translation().x());
    EXPECT_EQ(submaps[1]->frames.size(), 2u);
    EXPECT_EQ(submaps[1]->odom_frames.size(), 1u);  // cut by the script

    // Deskewed: each point moved from the pose at its own time to the pose at the sweep time.
    const auto& f = *rest[1];
    ASSERT_TRUE(f.frame && f.frame->has_covs());
    const Eigen::Vector3d seen = f.T_world_lidar * Eigen::Vector3d(f.frame->points[1].head<3>());
    // The second point of sweep 5 was taken at 5.5 s, so its expected place uses x = 5.5 m and
    // 0.55 of a quarter turn, 49.5 degrees. The script gives no lidar mounting, which leaves
    // T_imu_lidar at identity, so the IMU pose serves for the lidar.
    const double a = 5.5 / 10;
    const Eigen::Vector3d expected =
        Eigen::Vector3d(5.5, 0, 0) + Eigen::AngleAxisd(a * 3.14159265358979323846 / 2, Eigen::Vector3d::UnitZ()) *
                                         Eigen::Vector3d(0, 2, 0);
    EXPECT_NEAR((seen - expected).norm(), 0, 1e-9);
    EXPECT_EQ(f.frame->covs[0](1, 1), 0.01);
    EXPECT_EQ(f.frame->covs[0](3, 3), 0.0);

    // Every optimisation applies the correction to the origin the sub-mapping gave.
    const Eigen::Vector3d before = submaps[0]->T_world_origin.translation();
    for (auto& m : submaps) global.insert_submap(m);
    // Run twice to show that corrections do not add up: the origin ends 1 m from where it began,
    // not 2 m.
    global.optimize();
    global.optimize();
    EXPECT_NEAR((submaps[0]->T_world_origin.translation() - before - Eigen::Vector3d(1, 0, 0)).norm(), 0, 1e-12);

    // The loop made five calls, so this sixth is the one the script fails; the line break in the
    // message must arrive intact.
    EXPECT_EQ(errorOf([&] { odom.insert_frame(pre.preprocess(sweep(6)), finals); }), "panne\nscriptée");
}

// The voxel map against a plain map through growth and repeated drops, on
// keys of neighbouring voxels (the low bits alike) and far ones.
TEST(VaruVoxelFlatMap, MatchesAPlainMapThroughGrowthAndDrops) {
    varu::VoxelFlatMap<long> map;
    std::map<uint64_t, long> model;
    std::mt19937 mt(7);
    // Multiples of 3 give small keys that differ in their low bits; the others put i at bits 21
    // and 42 and leave the low 21 bits zero. As i stays under 5000, far below 2^21, the two fields
    // do not overlap and the keys stay distinct.
    auto key = [&](int i) { return i % 3 == 0 ? uint64_t(i) : (uint64_t(i) << 21) | (uint64_t(i) << 42); };
    for (int round = 0; round < 6; ++round) {
        for (int n = 0; n < 3000; ++n) {
            const int i = int(mt() % 5000);
            map[key(i)] += i;
            model[key(i)] += i;
        }
        const long cut = long(mt() % 4000);
        // Sums that survive are carried into later rounds, so insertion goes on in a map that has
        // already had entries removed.
        map.erase_if([&](long v) { return v < cut; });
        std::erase_if(model, [&](const auto& kv) { return kv.second < cut; });
        ASSERT_EQ(map.size(), model.size());
        // Walks all 5000 keys, so dropped and never inserted ones must be reported as absent too.
        for (int i = 0; i < 5000; ++i) {
            const auto it = model.find(key(i));
            const long* v = map.find(key(i));
            ASSERT_EQ(v != nullptr, it != model.end()) << round << " " << i;
            if (v) {
                EXPECT_EQ(*v, it->second);
            }
        }
        // Goes through values() instead of find, which would show an entry left behind or visited
        // twice.
        long sum = 0, modelSum = 0;
        for (long v : map.values()) sum += v;
        for (const auto& kv : model) modelSum += kv.second;
        EXPECT_EQ(sum, modelSum);
    }
    varu::VoxelFlatMap<long> empty;
    // Key 0 is an ordinary key, as i = 0 above shows, so an empty map must not report it.
    EXPECT_EQ(empty.find(0), nullptr);
    empty.erase_if([](long) { return true; });
    EXPECT_EQ(empty.size(), 0u);
}

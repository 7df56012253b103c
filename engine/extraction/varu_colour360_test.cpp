// The VARU road's finishing coloured from the external 360 camera: a walk
// filmed by the simulator's 360 camera on a known mount, extracted through the
// real gorran (replaying the truth) and ffmpeg, the mount found again and each
// point's colour against the simulator's albedo beside the scanner cameras'
// figures.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/geometry/cloud_store.h"
#include "engine/extraction/varu_config.h"
#include "engine/interface/options.h"
#include "talvex.h"
#include "testing/albedo_errors.h"
#include "testing/build_paths.h"
#include "testing/env_switches.h"
#include "testing/peers.h"
#include "testing/replay_runner.h"
#include "testing/scansim/cameras.h"
#include "testing/scansim/scansim.h"
#include "testing/trajectory_eval.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::TempDir;

struct Outcome {
    quarlis::testing::ColourFigures errors;
    std::string log;
};

TEST(VaruColour360, FinishingColoursFromThe360Camera) {
    TempDir dir, home, tmp;
    quarlis::scansim::ScanSimOptions o;
    o.seed = 11;
    o.durationSeconds = 22;
    o.pointsPerSweep = 4000;
    o.scanName = "film";
    o.operatorVisible = false;
    // One scanner camera is enough to set its colours beside the 360 camera's.
    o.cameras.enabled = o.cameras.left = true;
    o.cameras.atSweeps = false;  // the default timing: fewer pictures, the same figures
    o.cameras.width = 360;
    o.cameras.height = 480;
    o.cameras.supersample = 1;
    o.video360.enabled = true;
    o.video360.width = 1024;
    // Each stitching sample 10 ms after a frame, which ffmpeg keeps.
    o.video360.fps = 4;
    o.video360.gyroStartMs = 135;
    o.video360.startSeconds = 1.3;
    // Upright over the walk, turned 26 degrees, a little off centre.
    o.video360.rotation = quarlis::scansim::uprightVideo360Mount(o, {0.02, 0.45, -0.01});
    o.video360.lever = {0.04, -0.03, 0.27};
    const std::string scanDir = dir.file("scan");
    const auto scan = quarlis::scansim::generateScan(scanDir, o);
    ASSERT_TRUE(scan.ok) << scan.error;

    // gorran as the application ships it, replaying the walk's truth.
    const std::string runner = home.file("runner");
    quarlis::testing::makeReplayRunner(runner, quarlis::testing::gorranProgram(), quarlis::testing::varuConfigDir(), scanDir + "/truth/truth.tum");
    quarlis::testing::EnvSwitches env({{"XDG_DATA_HOME", home.path()},
                                       {"TMPDIR", tmp.path()},
                                       {"DODUZ_VARU_BIN", runner + "/gorran"},
                                       {"DODUZ_VARU_LOOP_WAIT", "0"},
                                       {"DODUZ_SLAM", "varu"},
                                       {"DODUZ_360_W", "1024"}});
    VaruBridge::resetUserRunnerSettingsForTesting();

    const auto truth = quarlis::testing::readTum(scanDir + "/truth/truth.tum");
    const auto scene = quarlis::scansim::makeBuilding(o.storeys, o.seed, o.attic, {o.street, o.roomMirror});
    auto extract = [&](int32_t colourSource) {
        EngineOptions::reset();
        doduz_set_color_source(colourSource);
        Outcome r;
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        const int64_t h = doduz_extract_bag(scan.bagPath.c_str(), 1);
        ::testing::internal::GetCapturedStdout();
        r.log = ::testing::internal::GetCapturedStderr();
        EXPECT_GT(h, 0) << r.log;
        if (h <= 0) return r;
        EXPECT_NE(r.log.find("SLAM VARU : "), std::string::npos) << r.log;
        const std::string tum = dir.file("est.tum");
        EXPECT_GT(doduz_save_trajectory(tum.c_str()), 0);
        const CloudRef cloud = CloudStore::get(h);
        EXPECT_TRUE(cloud && cloud->hasColor());
        const auto estimate = quarlis::testing::readTum(tum);
        if (cloud && !estimate.empty())
            r.errors = quarlis::testing::colourFigures(
                *cloud, quarlis::testing::cloudToWorld(truth, estimate.front().time, estimate.front().pose), scene, true);
        doduz_close_cloud(h);
        return r;
    };
    auto report = [](const char* what, const Outcome& r) {
        std::printf("[ colour ] %s: %lld compared, gain %.3f: median %.1f levels, mean %.1f, %.1f %% within 20\n", what,
                    (long long)r.errors.compared, r.errors.gain, r.errors.median, r.errors.mean, 100 * r.errors.within20);
    };

    // The scanner cameras, chosen by the user.
    const Outcome cameras = extract(1);
    EXPECT_NE(cameras.log.find("colorisation : caméra(s) du scanner (choix de l'utilisateur)"), std::string::npos);
    report("scanner cameras", cameras);

    // The 360 camera on the mount the build finds by itself.
    const Outcome camera360 = extract(0);
    EXPECT_NE(camera360.log.find("colorisation : caméra 360 externe ("), std::string::npos) << camera360.log;
    report("360 camera", camera360);
    ::testing::Test::RecordProperty("median_cameras", formatFixed(cameras.errors.median, 1));
    ::testing::Test::RecordProperty("median_360", formatFixed(camera360.errors.median, 1));

    // The mount used near the truth: 15 cm, and 2 degrees rather than 1.5
    // (the refinement's cost leans about 1.5 degrees about the vertical on
    // this walk; generated360_test holds 1.5 on its own).
    const auto used = nlohmann::json::parse(quarlis::testing::readFile(scanDir + "/360/montage_utilise.json"));
    auto vec3 = [](const nlohmann::json& a) {
        return Vec3{a.at(0).get<double>(), a.at(1).get<double>(), a.at(2).get<double>()};
    };
    const Mat3 R = expSO3(vec3(used["rotation_axis_angle"]));
    const double mountError = norm(logSO3(R.transpose().mul(expSO3(o.video360.rotation)))) * 180 / M_PI;
    const double leverError = norm(vec3(used["translation_lidar"]) - o.video360.lever);
    EXPECT_LT(mountError, 2.0) << camera360.log;
    EXPECT_LT(leverError, 0.15) << camera360.log;
    std::printf("[ mount ] %.2f degrees, %.3f m from the truth\n", mountError, leverError);

    ASSERT_GT(cameras.errors.compared, 1000);
    ASSERT_GT(camera360.errors.compared, 1000);
    // Panoramas of 1024 columns (6 mm a pixel at a metre) against pictures
    // of 360 x 480: as close to the albedo as the scanner cameras.
    EXPECT_LE(camera360.errors.median, cameras.errors.median + 3);
    EXPECT_GE(camera360.errors.within20, cameras.errors.within20 - 0.1);
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "a work folder was left behind";
    EngineOptions::reset();
}

}  // namespace
}  // namespace talvex

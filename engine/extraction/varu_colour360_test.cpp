// The VARU road's finishing coloured from the external 360 camera: a walk
// filmed by the simulator's 360 camera on a known mount, extracted through the
// real gorran (replaying the truth) and ffmpeg, each point's colour against the
// simulator's albedo beside the scanner cameras' figures.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/interface/options.h"
#include "engine/core/interface/stores.h"
#include "engine/extraction/varu_config.h"
#include "talvex.h"
#include "testing/albedo_errors.h"
#include "testing/env_switches.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"
#include "testing/trajectory_eval.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::TempDir;

std::string vec(const Vec3& v) {
    return "[" + formatShortest(v.x) + ", " + formatShortest(v.y) + ", " + formatShortest(v.z) + "]";
}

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
    // The left camera only: the right one turns half a turn from the LiDAR,
    // which the calibration's rotation-vector reading does not yet survive.
    o.cameras.enabled = o.cameras.left = true;
    o.cameras.atSweeps = true;
    o.cameras.width = 360;
    o.cameras.height = 480;
    o.cameras.supersample = 1;
    o.video360.enabled = true;
    o.video360.width = 512;
    o.video360.fps = 4;  // each stitching sample lands on a frame
    o.video360.gyroStartMs = 125;
    o.video360.startSeconds = 1.3;
    // Upright over the LiDAR, turned 26 degrees, a little off centre.
    const Mat3 mount = expSO3(o.video360.rotation).mul(expSO3({0.02, 0.45, -0.01}));
    o.video360.rotation = logSO3(mount);
    o.video360.lever = {0.04, -0.03, 0.27};
    const std::string scanDir = dir.file("scan");
    const auto scan = quarlis::scansim::generateScan(scanDir, o);
    ASSERT_TRUE(scan.ok) << scan.error;

    // gorran as the application ships it, replaying the walk's truth.
    const std::string runner = home.file("runner");
    fs::create_directories(runner);
    fs::create_symlink(GORRAN_PATH, runner + "/gorran");
    fs::copy(VARU_CONFIG_DIR, runner + "/config-doduz", fs::copy_options::recursive);
    quarlis::testing::writeFile(runner + "/config-doduz/scripted.json", R"({"trajectory": ")" + scanDir +
                                                                            R"(/truth/truth.tum", "lag": 3, "submap_frames": 10})");
    quarlis::testing::EnvSwitches env({{"XDG_DATA_HOME", home.path()},
                                       {"TMPDIR", tmp.path()},
                                       {"DODUZ_VARU_BIN", runner + "/gorran"},
                                       {"DODUZ_VARU_LOOP_WAIT", "0"},
                                       {"DODUZ_SLAM", "varu"},
                                       {"DODUZ_360_W", "512"}});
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

    // The 360 camera on its calibrated mount, recognised by its fingerprint.
    double fp[11] = {};
    ASSERT_EQ(doduz_360_empreinte(scan.bagPath.c_str(), scanDir.c_str(), fp), 1);
    const Mat3 syncR(Vec3{fp[2], fp[3], fp[4]}, Vec3{fp[5], fp[6], fp[7]}, Vec3{fp[8], fp[9], fp[10]});
    fs::create_directories(home.file("Quarlis/montages_360"));
    quarlis::testing::writeFile(home.file("Quarlis/montages_360/perche.json"),
                                "{\"rotation_axis_angle\": " + vec(o.video360.rotation) + ", \"translation_lidar\": " +
                                    vec(o.video360.lever) + ", \"empreinte_axis_angle\": " + vec(logSO3(syncR)) +
                                    ", \"raffiner\": false}");
    const Outcome calibrated = extract(0);
    EXPECT_NE(calibrated.log.find("360 externe : montage « perche » RECONNU (empreinte à 0.0°) — appliqué tel quel"),
              std::string::npos) << calibrated.log;
    EXPECT_NE(calibrated.log.find("colorisation : caméra 360 externe ("), std::string::npos) << calibrated.log;
    report("360 camera, calibrated mount", calibrated);

    ::testing::Test::RecordProperty("median_cameras", formatFixed(cameras.errors.median, 1));
    ::testing::Test::RecordProperty("median_360", formatFixed(calibrated.errors.median, 1));

    ASSERT_GT(cameras.errors.compared, 1000);
    ASSERT_GT(calibrated.errors.compared, 1000);
    // Panoramas of 512 columns (12 mm a pixel at a metre) against pictures of
    // 360 x 480: close to the scanner cameras, not as sharp.
    EXPECT_LE(calibrated.errors.median, cameras.errors.median + 6);
    EXPECT_GE(calibrated.errors.within20, cameras.errors.within20 - 0.25);
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "a work folder was left behind";
    EngineOptions::reset();
}

}  // namespace
}  // namespace talvex

// The world recolouring of a cloud that carries its points' times: the VARU
// road's cloud (the real gorran replaying the walk's truth), coloured by the
// finishing through the real colouriser, then recoloured through the C
// interface; photo mode and two passes against the simulator's albedo, and the
// station branch's ground fill coloured from the station frames only, the
// station path's colours kept.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/core/common/env.h"
#include "engine/extraction/recolor_world.h"
#include "engine/extraction/varu_config.h"
#include "engine/extraction/varu_finish.h"
#include "engine/interface/options.h"
#include "engine/interface/stores.h"
#include "talvex.h"
#include "testing/albedo_errors.h"
#include "testing/build_paths.h"
#include "testing/env_switches.h"
#include "testing/peers.h"
#include "testing/replay_runner.h"
#include "testing/scansim/scansim.h"
#include "testing/trajectory_eval.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::ColourFigures;
using quarlis::testing::TempDir;

struct Info {
    double pct, colored, total, frames, candidates, occlusion, sky, dark;
};
Info colourInfo() {
    double o[9] = {};
    EXPECT_EQ(doduz_color_info(o), 1);
    return {o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7]};
}

void report(const char* what, const ColourFigures& f) {
    std::printf("[ recolour ] %s: %lld compared, gain %.3f: median %.1f levels, mean %.1f, %.1f %% within 20\n", what,
                (long long)f.compared, f.gain, f.median, f.mean, 100 * f.within20);
}

TEST(RecolorWorldVaru, PhotoModeAndTwoPassesOnTheVaruRoad) {
    TempDir dir, home, tmp;
    quarlis::scansim::ScanSimOptions o;
    o.durationSeconds = 8;
    o.pointsPerSweep = 5000;
    o.scanName = "photo";
    o.cameras.enabled = o.cameras.left = o.cameras.right = true;
    o.cameras.width = 360;
    o.cameras.height = 480;
    o.cameras.supersample = 1;
    // A darkened stretch of frames: photo mode takes no exposure factor, so
    // the dark test alone must keep these frames' colours out.
    o.cameras.exposure = {{5.0, 0.04}, {5.6, 1.0}};
    // The operator stands in the side cameras but not in the cloud (its trail
    // is removed): nothing could tell the recolouring what it hides.
    o.operatorVisible = false;
    const std::string scanDir = dir.file("scan");
    const auto scan = quarlis::scansim::generateScan(scanDir, o);
    ASSERT_TRUE(scan.ok) << scan.error;

    const std::string runner = home.file("runner");
    quarlis::testing::makeReplayRunner(runner, quarlis::testing::gorranProgram(), quarlis::testing::varuConfigDir(), scanDir + "/truth/truth.tum");
    quarlis::testing::EnvSwitches env({{"XDG_DATA_HOME", home.path()},
                                       {"TMPDIR", tmp.path()},
                                       {"DODUZ_VARU_BIN", runner + "/gorran"},
                                       {"DODUZ_VARU_LOOP_WAIT", "0"},
                                       {"DODUZ_SLAM", "varu"}});
    VaruBridge::resetUserRunnerSettingsForTesting();
    EngineOptions::reset();
    StationStore::setColored(false);
    StationStore::setRows({});

    const auto truth = quarlis::testing::readTum(scanDir + "/truth/truth.tum");
    const auto scene = quarlis::scansim::makeBuilding(o.storeys, o.seed, o.attic);
    const auto figures = [&](const PointCloud& cloud, const std::vector<bool>* only = nullptr) {
        const std::vector<TrajPose> estimate = TrajStore::get();
        return quarlis::testing::colourFigures(
            cloud, quarlis::testing::cloudToWorld(truth, estimate.front().time, estimate.front().pose), scene, true,
            only);
    };

    // The 360 camera asked for but absent: the finishing colours from the
    // scanner's cameras, in photo mode since the VARU cloud has point times.
    doduz_set_color_source(2);
    int64_t h = 0;
    {
        quarlis::testing::EnvSwitches off({{"DODUZ_COLOR_TONE", "0"}, {"DODUZ_COLOR_WB", "0"}});
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        h = doduz_extract_bag(scan.bagPath.c_str(), 1);
        ::testing::internal::GetCapturedStdout();
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_GT(h, 0) << log;
        EXPECT_NE(log.find("SLAM VARU : "), std::string::npos) << log;
        EXPECT_NE(log.find("caméra 360 demandée mais aucune vidéo 360 exploitable"), std::string::npos) << log;
        EXPECT_NE(log.find("colorisation : MODE PHOTO"), std::string::npos) << log;
        EXPECT_NE(log.find("colorisation : une seule passe"), std::string::npos) << log;
    }
    EngineOptions::reset();
    const PointCloud extracted = *CloudStore::get(h);
    ASSERT_TRUE(extracted.hasTime());
    ASSERT_TRUE(extracted.hasColor());
    {
        const Info info = colourInfo();
        EXPECT_GT(info.colored, 0.5 * info.total);
        EXPECT_EQ(info.total, double(extracted.count()));
        EXPECT_GT(info.dark, 0);  // the darkened frames
        std::printf("[ recolour ] VARU finishing: %.1f %% of %.0f coloured, %.0f frames; rejections occlusion %.0f, "
                    "sky %.0f, dark %.0f\n",
                    info.pct, info.total, info.frames, info.occlusion, info.sky, info.dark);
        const ColourFigures f = figures(extracted);
        report("VARU finishing, photo mode, tone and white balance off", f);
        ASSERT_GT(f.compared, 1000);
        EXPECT_LE(f.median, 6);
        EXPECT_GE(f.within20, 0.95);
    }

    // The same cloud through the C interface: photo mode (one pass), two
    // passes, and with tone and white balance on (figures given, not held).
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        bool twoPasses, photo, strict;
    };
    // Two passes in photo mode keep the photo rule (no regauging); without
    // photo mode the second pass harmonises exposures against the first.
    const std::vector<Case> cases{
        {"photo mode, tone and white balance off", {{"DODUZ_COLOR_TONE", "0"}, {"DODUZ_COLOR_WB", "0"}}, false, true, true},
        {"photo mode in two passes, tone and white balance off",
         {{"DODUZ_COLOR_TONE", "0"}, {"DODUZ_COLOR_WB", "0"}, {"DODUZ_COLOR_2PASS", "1"}}, true, true, true},
        {"photo mode off, tone and white balance off",
         {{"DODUZ_COLOR_TONE", "0"}, {"DODUZ_COLOR_WB", "0"}, {"DODUZ_COLOR_PHOTO", "0"}}, true, false, true},
        {"photo mode, tone and white balance on", {}, false, true, false},
        {"photo mode off, tone and white balance on", {{"DODUZ_COLOR_PHOTO", "0"}}, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quarlis::testing::EnvSwitches sw(c.env);
        std::vector<std::string> stages;
        Progress::observeStages([&](const std::string& s) { stages.push_back(s); });
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(doduz_recolor_world(scan.bagPath.c_str(), h), h);
        const std::string log = ::testing::internal::GetCapturedStderr();
        Progress::observeStages({});
        EXPECT_EQ(log.find("colorisation : MODE PHOTO") != std::string::npos, c.photo) << log;
        EXPECT_EQ(log.find("colorisation : une seule passe") == std::string::npos, c.twoPasses) << log;
        EXPECT_EQ(std::count(stages.begin(), stages.end(), "color2") == 1, c.twoPasses);
        EXPECT_EQ(log.find("Harmonisation d'exposition") != std::string::npos, !c.photo) << log;
        const PointCloud cloud = *CloudStore::get(h);
        EXPECT_EQ(cloud.x, extracted.x);
        const Info info = colourInfo();
        EXPECT_GT(info.colored, 0.5 * info.total);
        EXPECT_GT(info.dark, 0);
        const ColourFigures f = figures(cloud);
        report(c.name, f);
        ASSERT_GT(f.compared, 1000);
        if (c.strict) {
            EXPECT_LE(f.median, 6);
            EXPECT_GE(f.within20, 0.95);
        }
    }

    // The station branch of the finishing with the real colouriser: a cloud
    // the station path coloured keeps its colours; the ground added under the
    // station is coloured from the station frames alone.
    {
        const std::vector<TrajPose> trajectory = TrajStore::get();
        const double mid = trajectory[trajectory.size() / 2].time;
        StationStore::setRows({{mid - 0.5, mid + 0.5}});
        StationStore::setColored(true);
        quarlis::testing::EnvSwitches sw({{"DODUZ_COLOR_TONE", "0"}, {"DODUZ_COLOR_WB", "0"},
                                          {"DODUZ_FILL_RADIUS", "3"}});
        auto colorizer = ImageColorizer::create(scan.imageBagPath, CameraCalibration::loadAll(scanDir), 0.4);
        ASSERT_TRUE(colorizer);
        colorizer->setLastStats({7, 7, 0, 0, 0, 0, 0, 0});
        ColouriserWorld world(*colorizer);
        // Holes in the floor under the station, as the station path leaves them.
        PointCloud cloud;
        const StationSpots spots = stationSpots(StationStore::rows(), trajectory);
        ASSERT_EQ(spots.centres.size(), 1u);
        for (size_t i = 0; i < extracted.x.size(); ++i) {
            const double dx = extracted.x[i] - spots.centres[0].x, dy = extracted.y[i] - spots.centres[0].y;
            if (dx * dx + dy * dy < 1.5 * 1.5 && extracted.z[i] < trajectory[trajectory.size() / 2].pose.t.z - 1.0)
                continue;
            cloud.x.push_back(extracted.x[i]);
            cloud.y.push_back(extracted.y[i]);
            cloud.z.push_back(extracted.z[i]);
            cloud.intensity.push_back(extracted.intensity[i]);
            cloud.red.push_back(extracted.red[i]);
            cloud.green.push_back(extracted.green[i]);
            cloud.blue.push_back(extracted.blue[i]);
        }
        const PointCloud before = cloud;
        EngineOptionsValues options = EngineOptions::get();
        options.fillGnd = true;
        ::testing::internal::CaptureStderr();
        const GroundFill fill = finishVaruResult(cloud, trajectory, &world, scanDir, {}, options);
        const std::string log = ::testing::internal::GetCapturedStderr();
        StationStore::setColored(false);
        StationStore::setRows({});
        EXPECT_NE(log.find("colorisation : faite par le chemin stations"), std::string::npos) << log;
        ASSERT_EQ(fill.before, before.count()) << log;
        ASSERT_GT(fill.added, 100) << log;
        EXPECT_NE(log.find("points ajoutés colorisés par les images des tours"), std::string::npos) << log;
        // The station path's colours and statistics stay.
        EXPECT_TRUE(std::equal(before.red.begin(), before.red.end(), cloud.red.begin()));
        EXPECT_TRUE(std::equal(before.blue.begin(), before.blue.end(), cloud.blue.begin()));
        EXPECT_EQ(colorizer->lastStats().total, 7);
        // The run saw only the station's frames: on the 0.4 s grid, within 2 s of the window.
        int64_t stationFrames = 0;
        for (const auto& cam : colorizer->cams())
            for (const auto& frame : cam->frames) stationFrames += stationFrame(frame.time, spots.windows);
        EXPECT_GT(stationFrames, 0);
        EXPECT_NE(log.find(" · " + std::to_string(stationFrames) + " frames · "), std::string::npos) << log;
    }
    doduz_close_cloud(h);
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "a work folder was left behind";
}

}  // namespace
}  // namespace talvex

// Station colours on a scansim station walk with the scanner's cameras
// (front, left, right, stored landscape): against the colours of the scene's
// faces, in the report, on the failure paths, and through doduz_extract_bag
// with the real runner replaying the truth.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/extraction/varu_config.h"
#include "engine/interface/options.h"
#include "engine/interface/stores.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "engine/stations/station_colour.h"
#include "engine/stations/stations_pipeline.h"
#include "talvex.h"
#include "testing/build_paths.h"
#include "testing/peers.h"
#include "testing/replay_runner.h"
#include "testing/scansim/albedo.h"
#include "testing/scansim/cameras.h"
#include "testing/station_walk.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::readFile;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

quarlis::scansim::ScanSimOptions walkOptions() {
    quarlis::scansim::ScanSimOptions o;
    o.scanName = "couleurs";
    o.stations = 3;
    o.stationPresses = true;
    o.stationLeverArm = 0.07;
    o.stationStillSeconds = 4;
    o.accelBias = {0, 0, 0};  // see stations_walk_test: heights chained by the IMU
    o.pointsPerSweep = 3000;
    // A precise range: samples scattered by more than the occlusion tolerance
    // (2.5 cm near the station) in front of their surface hide it from the
    // depth cells (at the default 2 cm, 1 sigma, about 55 % of the samples
    // within 1.5 m of the axis are coloured).
    o.rangeNoise = 0.005;
    // The operator stands off the pictures: the cloud has no operator to hide what he hides.
    o.operatorVisible = false;
    o.cameras.enabled = true;
    o.cameras.left = o.cameras.right = true;
    o.cameras.width = 480;
    o.cameras.height = 640;
    o.cameras.supersample = 1;
    // Every case colours from the stops' pictures alone: the walk between is not rendered.
    o.cameras.stationStopsOnly = true;
    return o;
}

class StationColourWalk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const auto o = walkOptions();
        folder_ = new std::string(dir_->file(o.scanName));
        const auto made = quarlis::scansim::generateScan(*folder_, o);
        ASSERT_TRUE(made.ok) << made.error;
        ASSERT_GT(made.images, 0);
        RosbagReader reader(made.bagPath);
        bag_ = new RosMessageDecoder::LidarBag(RosMessageDecoder::readLidarBag(reader));
        traj_ = new std::vector<VaruBridge::TumPose>(quarlis::testing::truthPoses(*folder_));
        scene_ = new quarlis::scansim::Scene(quarlis::scansim::makeBuilding(o.storeys, o.seed, o.attic));
    }
    static void TearDownTestSuite() {
        delete scene_;
        delete traj_;
        delete bag_;
        delete folder_;
        delete dir_;
    }
    static std::vector<StPose> poses() {
        std::vector<StPose> out;
        for (const auto& p : *traj_) out.push_back({p.t, p.p, p.q});
        return out;
    }
    static std::vector<StWindow> windows() {
        const auto truth = quarlis::testing::readStationTruth(*folder_ + "/truth/stations.txt");
        const auto w = StPipeline::applies(quarlis::testing::stationRows(truth), stReadPresses(*folder_), poses());
        return w ? *w : std::vector<StWindow>{};
    }
    // The run's stderr and output for a scan folder that holds `entries` of
    // the walk's folder (linked), and maybe a calibration of its own.
    static std::pair<StPipeline::Output, std::string> runIn(const std::string& scanDir) {
        // The registration plays no part in the colours: left out, the run takes seconds.
        StPipeline::Stages stages = StPipeline::engineStages();
        stages.registration = [](std::vector<StCloud>&, double, const std::vector<StTransit>&,
                                 const std::function<void(double)>&) { return std::vector<StLink>{}; };
        ::testing::internal::CaptureStderr();
        auto out = StPipeline::run(bag_->scans, bag_->imu, *traj_, windows(), scanDir, StOptions{}, {}, stages);
        return {std::move(out), ::testing::internal::GetCapturedStderr()};
    }
    static TempDir* dir_;
    static std::string* folder_;
    static RosMessageDecoder::LidarBag* bag_;
    static std::vector<VaruBridge::TumPose>* traj_;
    static quarlis::scansim::Scene* scene_;
};
TempDir* StationColourWalk::dir_ = nullptr;
std::string* StationColourWalk::folder_ = nullptr;
RosMessageDecoder::LidarBag* StationColourWalk::bag_ = nullptr;
std::vector<VaruBridge::TumPose>* StationColourWalk::traj_ = nullptr;
quarlis::scansim::Scene* StationColourWalk::scene_ = nullptr;

// Every station sample that a kept picture of its own turn sees (inside the
// picture's pixel limits, nothing of the scene in front of it) is counted;
// the coloured ones are compared with the colour of the face they lie on,
// away from the faces' painted edges.
TEST_F(StationColourWalk, StationSamplesTakeTheirFacesColours) {
    const auto ws = windows();
    ASSERT_EQ(ws.size(), 3u);
    const auto ps = poses();
    auto colorizer = StColorizer::create(*folder_, *StPipeline::imageBag(*folder_), ws, 0.01);
    ASSERT_TRUE(colorizer);
    ASSERT_EQ(colorizer->calibrations.size(), 3u);
    const auto kept = colorizer->frames;
    std::vector<double> refs;
    for (const StWindow& w : ws) refs.push_back(w.t1);
    const auto transits = StBuild::transits(refs, ps, bag_->imu);
    const auto clouds = StBuild::build(bag_->scans, ps, ws, transits, StOptions{}, colorizer.get(), {});
    ASSERT_EQ(clouds.size(), 3u);
    ASSERT_EQ(colorizer->summaries.size(), 3u);
    EXPECT_TRUE(colorizer->warnings.empty());

    int64_t seenAll = 0, seenColouredAll = 0, comparedAll = 0, closeAll = 0;
    for (const StCloud& cloud : clouds) {
        SCOPED_TRACE(cloud.id);
        const auto& frames = kept.at(cloud.id);
        // Per camera, 24 pictures or fewer (one per twenty-fourth of the turn).
        std::map<std::string, int> perCamera;
        for (const auto& f : frames) ++perCamera[f.camera];
        EXPECT_EQ(perCamera.size(), 3u);
        for (const auto& [cam, n] : perCamera) {
            EXPECT_LE(n, 24) << cam;
            EXPECT_GE(n, 20) << cam;
        }
        int64_t seen = 0, seenColoured = 0, compared = 0, close = 0;
        for (const StSample& s : cloud.samples) {
            bool visible = false;
            for (const auto& f : frames) {
                const CameraCalibration& cal = colorizer->calibrations.at(f.camera);
                const StPose pose = stInterpolate(f.time, ps);
                const Mat3 R = Mat3::fromQuaternion(pose.q);
                const Vec3 t = cal.convention == CameraCalibration::Convention::rotationTranslation
                                   ? cal.extrinsicTranslation
                                   : Vec3{};
                const Vec3 pc = cal.R().transpose().apply(R.transpose().apply(s.p - pose.p) - t);
                const auto uv = cal.projectF(pc);
                if (!uv || uv->first < 1 || uv->first >= double(cal.width - 2) || uv->second < 1 ||
                    uv->second >= double(cal.height - 2))
                    continue;
                const Vec3 c = pose.p + R.apply(t);
                const double d = norm(s.p - c);
                const auto hit = scene_->intersect(c, (s.p - c) / d, 1e-4, d + 1);
                if (!hit || hit->t > d - 0.08) {
                    visible = true;
                    break;
                }
            }
            if (visible) {
                ++seen;
                if (s.rgb) ++seenColoured;
            }
            if (!s.rgb) continue;
            const auto truth = quarlis::scansim::albedoAt(*scene_, s.p, 0.06);
            if (!truth || truth->edgeDistance < 0.1) continue;
            ++compared;
            const StRGB c = *s.rgb;
            if (std::abs(int(c.r) - truth->rgb[0]) <= 12 && std::abs(int(c.g) - truth->rgb[1]) <= 12 &&
                std::abs(int(c.b) - truth->rgb[2]) <= 12)
                ++close;
        }
        std::printf("station %lld: %zu samples, %lld seen by its pictures, %lld of them coloured; %lld compared, "
                    "%lld within 12 levels\n",
                    (long long)cloud.id, cloud.samples.size(), (long long)seen, (long long)seenColoured,
                    (long long)compared, (long long)close);
        EXPECT_GE(double(seenColoured), 0.9 * double(seen));
        EXPECT_GE(double(close), 0.95 * double(compared));
        EXPECT_GT(compared, 1000);
        seenAll += seen, seenColouredAll += seenColoured, comparedAll += compared, closeAll += close;
    }
    std::printf("all stations: %.1f %% of the seen samples coloured, %.1f %% of the compared within 12 levels\n",
                100.0 * double(seenColouredAll) / double(std::max<int64_t>(seenAll, 1)),
                100.0 * double(closeAll) / double(std::max<int64_t>(comparedAll, 1)));
}

TEST_F(StationColourWalk, ReportRowsAndMarkdownSection) {
    const auto [out, err] = runIn(*folder_);
    EXPECT_TRUE(out.colored);
    ASSERT_EQ(out.report.color.size(), 3u);
    ASSERT_EQ(out.cloud.red.size(), size_t(out.cloud.count()));
    EXPECT_TRUE(contains(err, "stations : couleur, ")) << err;
    EXPECT_TRUE(contains(err, " images de station retenues")) << err;
    const std::string md = readFile(*folder_ + "/Point clouds/LIDAR_couleurs_stations.md");
    EXPECT_TRUE(contains(md, "\n## Couleur\n\n| Station | Images | Colorisés | Couverture |\n|---|---:|---:|---:|\n"))
        << md;
    for (const StColorSummary& c : out.report.color) {
        SCOPED_TRACE(c.station);
        EXPECT_GT(c.frames, 60);
        EXPECT_GT(c.colored, c.points / 2);
        const std::string row = "| " + formatInt(c.station) + " | " + formatInt(c.frames) + " | " + formatInt(c.colored) +
                                " / " + formatInt(c.points) + " | " +
                                formatFixed(double(c.colored) * 100 / double(c.points), 1) + " % |\n";
        EXPECT_TRUE(contains(md, row)) << row;
        EXPECT_TRUE(contains(err, "stations : couleur station " + formatInt(c.station) + " — " + formatInt(c.colored) +
                                      "/" + formatInt(c.points) + " points, " + formatInt(c.frames) + " images"))
            << err;
    }
    const auto json = decodeReportJson(readFile(*folder_ + "/Point clouds/LIDAR_couleurs_stations.json"));
    ASSERT_TRUE(json);
    ASSERT_EQ(json->color.size(), 3u);
    EXPECT_EQ(json->color[2].colored, out.report.color[2].colored);
}

// The run goes on without colour, or with its warnings, when the colouring cannot be done.
TEST_F(StationColourWalk, RunsOnWithoutColour) {
    struct Case {
        const char* name;
        bool calibration;
        int width, height;  // of the calibration written beside the image bag
        std::vector<ImageColorizer::Frame> shared;
        std::string line;  // logged
        std::vector<std::string> warnings;
        bool colored;
    };
    const std::string sizeWarning = "taille JPEG incompatible avec la calibration ";
    const std::vector<Case> cases = {
        {"no calibration", false, 0, 0, {}, "stations : calibration caméra absente — couleurs non appliquées", {}, false},
        {"pictures of another size", true, 240, 320, {}, "stations : couleur, ", {"station 1 : " + sizeWarning}, false},
        {"no picture in any turn", true, 480, 640,
         {{1.0, std::make_shared<const Bytes>(Bytes{1, 2}), "front"}},
         "stations : couleur, 1 images déjà chargées réutilisées",
         {"aucune image caméra pendant les tours STATION"}, false},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string scanDir = dir_->file("cas" + formatInt(k++));
        fs::create_directories(scanDir);
        fs::create_symlink(*folder_ + "/IMAGE_couleurs.bag", scanDir + "/IMAGE_couleurs.bag");
        if (c.calibration) {
            auto o = walkOptions().cameras;
            o.width = c.width;
            o.height = c.height;
            fs::create_directories(scanDir + "/calibration");
            writeFile(scanDir + "/calibration/calib.json",
                      quarlis::scansim::cameraCalibrationJson(quarlis::scansim::makeCameras(o), false, 1));
        }
        StationStore::setSharedFrames(c.shared);
        const auto [out, err] = runIn(scanDir);
        StationStore::setSharedFrames({});
        EXPECT_TRUE(contains(err, c.line)) << err;
        EXPECT_EQ(out.colored, c.colored);
        EXPECT_TRUE(out.cloud.red.empty());
        for (const std::string& w : c.warnings)
            EXPECT_TRUE(std::any_of(out.report.warnings.begin(), out.report.warnings.end(),
                                    [&](const std::string& x) { return x.starts_with(w); }))
                << w;
        EXPECT_EQ(out.report.status, "à vérifier");
        EXPECT_EQ(out.report.color.size(), c.calibration ? 3u : 0u);
        const std::string md = readFile(scanDir + "/Point clouds/LIDAR_cas" + formatInt(k - 1) + "_stations.md");
        EXPECT_EQ(contains(md, "## Couleur"), c.calibration) << md;
    }
}

// ---- through the C interface ----

struct Extracted {
    int64_t handle = -1;
    std::string err;
};

Extracted extract(const std::string& bag, int32_t colour) {
    Extracted r;
    ::testing::internal::CaptureStderr();
    r.handle = doduz_extract_bag(bag.c_str(), colour);
    r.err = ::testing::internal::GetCapturedStderr();
    return r;
}

// The real runner replaying the truth, beside its configuration, for one test.
struct ScriptedRunner {
    TempDir home;
    explicit ScriptedRunner(const std::string& truthTum) {
        EngineOptions::reset();
        setEnvVar("DODUZ_VARU_LOOP_WAIT", "0");
        setEnvVar("XDG_DATA_HOME", home.path());
        VaruBridge::resetUserRunnerSettingsForTesting();
        const std::string dir = home.file("runner");
        quarlis::testing::makeReplayRunner(dir, quarlis::testing::gorranProgram(), quarlis::testing::varuConfigDir(), truthTum);
        setEnvVar("DODUZ_VARU_BIN", dir + "/gorran");
    }
    ~ScriptedRunner() {
        for (const char* v : {"DODUZ_VARU_LOOP_WAIT", "DODUZ_VARU_BIN", "XDG_DATA_HOME"}) setEnvVar(v, std::nullopt);
        VaruBridge::resetUserRunnerSettingsForTesting();
    }
};

TEST_F(StationColourWalk, ThroughTheExtractionWithTheRealRunner) {
    const ScriptedRunner runner(*folder_ + "/truth/truth.tum");
    const std::string bag = *folder_ + "/LIDAR_couleurs.bag";
    const Extracted r = extract(bag, 1);
    ASSERT_GE(r.handle, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "stations : chemin stations (3 tours, 3 appuis)")) << r.err;
    // The pictures the extraction read for its own colouring, not a second reading of the bag.
    EXPECT_TRUE(contains(r.err, " images déjà chargées réutilisées")) << r.err;
    EXPECT_TRUE(contains(r.err, "colorisation : faite par le chemin stations (locale à la station)")) << r.err;
    EXPECT_TRUE(StationStore::colored());
    EXPECT_TRUE(StationStore::sharedFrames().empty());  // released with the extraction

    TempDir out;
    const std::string ply = out.file("stations.ply");
    ASSERT_EQ(doduz_save_cloud(r.handle, ply.c_str(), 1, 0), doduz_cloud_count(r.handle));
    const auto run = quarlis::testing::runPython(R"PY(
import sys
import numpy as np
import open3d as o3d
pc = o3d.io.read_point_cloud(sys.argv[1])
c = np.asarray(pc.colors)
print(len(pc.points), int(pc.has_colors()), len(np.unique(np.round(c * 255).astype(int), axis=0)))
)PY",
                                                 {ply}, "python3-open3d python3-numpy");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    long long points = 0;
    int hasColours = 0, distinct = 0;
    ASSERT_EQ(std::sscanf(run.out.c_str(), "%lld %d %d", &points, &hasColours, &distinct), 3) << run.out;
    EXPECT_EQ(points, doduz_cloud_count(r.handle));
    EXPECT_EQ(hasColours, 1);
    EXPECT_GT(distinct, 100);  // colours, not one grey

    // Pictures left in the store by anything earlier are never taken: an
    // extraction without colour has its stations read the image bag themselves.
    StationStore::setSharedFrames({{1.0, std::make_shared<const Bytes>(Bytes{1, 2}), "front"}});
    const Extracted grey = extract(bag, 0);
    ASSERT_GE(grey.handle, 1) << grey.err;
    EXPECT_FALSE(contains(grey.err, "images déjà chargées réutilisées")) << grey.err;
    EXPECT_TRUE(contains(grey.err, " images de station retenues")) << grey.err;
}

}  // namespace
}  // namespace talvex

// The dataset export's driver through the C interface on generated scans: its
// trajectory engines (the VARU runner missing, failing, or the real runner
// replaying the truth), the minimum range against the operator's trail, a
// cloud that comes coloured, two image bags; then the 360 camera's datasets
// from a filmed walk, against the simulator's truth.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/colour/image_colorizer.h"
#include "engine/core/common/env.h"
#include "engine/core/common/lignes.h"
#include "engine/core/common/numfmt.h"
#include "engine/exports/colmap_export.h"
#include "engine/extraction/reproject.h"
#include "engine/extraction/station_pipeline.h"
#include "engine/extraction/varu_config.h"
#include "engine/interface/options.h"
#include "engine/interface/stores.h"
#include "engine/odometry/bag/bag_fixtures.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "talvex.h"
#include "testing/build_paths.h"
#include "testing/env_switches.h"
#include "testing/peers.h"
#include "testing/replay_runner.h"
#include "testing/scansim/albedo.h"
#include "testing/scansim/cameras.h"
#include "testing/scansim/scansim.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::EnvSwitches;
using quarlis::testing::readFile;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The real runner replaying a truth file, in its own folder.
void truthRunner(const std::string& dir, const std::string& truthTum) {
    quarlis::testing::makeReplayRunner(dir, quarlis::testing::gorranProgram(), quarlis::testing::varuConfigDir(), truthTum);
}

struct Export {
    int32_t result = 0;
    std::string err;
    std::vector<std::string> log;
};

Export exportColmap(const std::string& bag, const std::string& out, int32_t maxImages, int32_t maxPoints, double fov,
                    int32_t size) {
    Export e;
    ::testing::internal::CaptureStderr();
    e.result = doduz_export_colmap(bag.c_str(), out.c_str(), maxImages, maxPoints, fov, size);
    e.err = ::testing::internal::GetCapturedStderr();
    e.log = lignes(readFile(out + "/_export_log.txt"), false);
    return e;
}

std::string dump(const Export& e) {
    std::string s = "result " + std::to_string(e.result) + "\n--- log\n";
    for (const auto& l : e.log) s += l + "\n";
    return s + "--- stderr\n" + e.err;
}

// "slam ok N poses, M points[ (VARU)]": M.
int64_t slamPoints(const Export& e) {
    for (const auto& l : e.log)
        if (l.rfind("slam ok ", 0) == 0) {
            const size_t at = l.find(" poses, ");
            return std::stoll(l.substr(at + 8));
        }
    ADD_FAILURE() << "no slam line\n" << dump(e);
    return -1;
}

std::vector<std::vector<std::string>> rowsOf(const std::string& path) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        std::vector<std::string> fields;
        for (std::string w; f >> w;) fields.push_back(w);
        rows.push_back(fields);
    }
    return rows;
}

// ---- the driver's cases on a short walk with the front camera ----

class DriverCases : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        quarlis::scansim::ScanSimOptions o;
        o.durationSeconds = 6;
        o.pointsPerSweep = 4000;
        o.scanName = "jeu";
        o.writeLabels = false;
        o.cameras.enabled = true;
        o.cameras.width = 240;
        o.cameras.height = 320;
        o.cameras.supersample = 1;
        scan_ = new quarlis::scansim::ScanSimResult(quarlis::scansim::generateScan(dir_->file("scan"), o));
        ASSERT_TRUE(scan_->ok) << scan_->error;
        truthRunner(dir_->file("runner"), dir_->file("scan/truth/truth.tum"));
        fs::create_directories(dir_->file("failing"));
        writeFile(dir_->file("failing/gorran"), "#!/bin/sh\necho 'gorran: plus de mémoire' >&2\nexit 3\n");
        ::chmod(dir_->file("failing/gorran").c_str(), 0755);
    }
    static void TearDownTestSuite() {
        delete scan_;
        delete dir_;
    }
    void SetUp() override {
        EngineOptions::reset();
        VaruBridge::resetUserRunnerSettingsForTesting();
        installStationPipeline(nullptr);
    }
    void TearDown() override {
        EngineOptions::reset();
        VaruBridge::resetUserRunnerSettingsForTesting();
        installStationPipeline(nullptr);
        setEnvVar("DODUZ_VARU_STATION_PRESSES", std::nullopt);
    }
    static std::string file(const std::string& name) { return dir_->file(name); }
    static TempDir* dir_;
    static quarlis::scansim::ScanSimResult* scan_;
    TempDir home_, out_;
};
TempDir* DriverCases::dir_ = nullptr;
quarlis::scansim::ScanSimResult* DriverCases::scan_ = nullptr;

// The VARU runner first when the option allows, else the built-in odometry,
// with the standard-error lines saying why.
TEST_F(DriverCases, TrajectoryEngines) {
    const std::string truth = file("runner/gorran"), failing = file("failing/gorran");
    struct Case {
        const char* name;
        bool option;
        const char* varuSwitch;  // DODUZ_VARU
        std::string runner;      // DODUZ_VARU_BIN; empty: none installed
        std::vector<std::string> said, notSaid;
        bool varuRun;
    };
    const Case cases[] = {
        {"asked, no runner installed", true, nullptr, "",
         {"SLAM VARU demandé mais binaire gorran introuvable → moteur historique"}, {"SLAM VARU (colmap)"}, false},
        {"asked, but DODUZ_VARU 0", true, "0", truth, {}, {"SLAM VARU", "moteur historique"}, false},
        {"not asked", false, nullptr, truth, {}, {"SLAM VARU", "moteur historique"}, false},
        {"the runner fails", true, nullptr, failing,
         {"SLAM VARU (colmap) : " + failing, "VARU indisponible/échec → moteur historique"}, {}, false},
        {"the runner replays the truth", true, nullptr, truth, {"SLAM VARU (colmap) : " + truth},
         {"moteur historique"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineOptionsValues v;
        v.varu = c.option;
        EngineOptions::setAll(v);
        std::vector<std::pair<std::string, std::string>> env = {{"XDG_DATA_HOME", home_.path()},
                                                                {"DODUZ_VARU_LOOP_WAIT", "0"}};
        if (c.varuSwitch) env.emplace_back("DODUZ_VARU", c.varuSwitch);
        if (!c.runner.empty()) env.emplace_back("DODUZ_VARU_BIN", c.runner);
        EnvSwitches sw(env);
        const std::string out = out_.file(c.name);
        const Export e = exportColmap(scan_->bagPath, out, 8, 1000, 0, 128);
        ASSERT_GT(e.result, 0) << dump(e);
        for (const auto& line : c.said) EXPECT_TRUE(contains(e.err, line)) << line << "\n" << dump(e);
        for (const auto& line : c.notSaid) EXPECT_FALSE(contains(e.err, line)) << line << "\n" << dump(e);
        ASSERT_GE(e.log.size(), 3u) << dump(e);
        EXPECT_EQ(e.log[2].ends_with(" points (VARU)"), c.varuRun) << e.log[2];
        EXPECT_EQ(e.log.back(), "écriture ok : " + std::to_string(e.result) + " images");
    }
}

// DODUZ_MIN_RANGE changes the odometry's minimum range only; the operator's
// trail goes only with the option, at its radius.
TEST_F(DriverCases, MinimumRangeAndOperatorTrail) {
    struct Case {
        const char* name;
        double option;         // doduz_set_min_range
        const char* minRange;  // DODUZ_MIN_RANGE
        int64_t slam = 0, written = 0;
    };
    Case cases[] = {
        {"defaults", 0, nullptr},
        {"DODUZ_MIN_RANGE 0.8 alone", 0, "0.8"},
        {"option 0.8", 0.8, nullptr},
        {"option 0.8, DODUZ_MIN_RANGE 0.3", 0.8, "0.3"},
        {"a switch that does not parse", 0, "près"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineOptionsValues v;
        v.egoTrail = c.option;
        EngineOptions::setAll(v);
        std::vector<std::pair<std::string, std::string>> env = {{"DODUZ_VARU", "0"}};
        if (c.minRange) env.emplace_back("DODUZ_MIN_RANGE", c.minRange);
        EnvSwitches sw(env);
        const std::string out = out_.file(c.name);
        // Points under the cap are all listed: points3D.txt holds the cloud as written.
        const Export e = exportColmap(scan_->bagPath, out, 4, 100000000, 0, 128);
        ASSERT_GT(e.result, 0) << dump(e);
        c.slam = slamPoints(e);
        c.written = int64_t(rowsOf(out + "/sparse/0/points3D.txt").size());
        std::printf("[ %s ] odometry %lld points, model %lld\n", c.name, (long long)c.slam, (long long)c.written);
    }
    const Case &defaults = cases[0], &switched = cases[1], &option = cases[2], &both = cases[3], &junk = cases[4];
    EXPECT_EQ(defaults.written, defaults.slam);
    // 0.8 m instead of 0.3: another odometry run, with nothing taken away after it.
    EXPECT_NE(switched.slam, defaults.slam);
    EXPECT_EQ(switched.written, switched.slam);
    // The option gives the odometry the same range (its cloud then holds no
    // point within 0.8 m of the walk for the trail removal to take).
    EXPECT_EQ(option.slam, switched.slam);
    EXPECT_EQ(option.written, option.slam);
    // The switch overrides the option's range for the odometry, not the trail's radius.
    EXPECT_EQ(both.slam, defaults.slam);
    EXPECT_LT(both.written, both.slam - 1000);
    EXPECT_EQ(junk.slam, defaults.slam);
    EXPECT_EQ(junk.written, junk.slam);
}

// The station path's double: the runner's trajectory kept, the sweeps placed
// along it, every point painted one colour.
class PaintingStations : public StationPath {
public:
    std::optional<std::vector<StWindow>> applies(const std::vector<std::vector<double>>&, const std::vector<double>&,
                                                 const std::vector<StPose>&) override {
        return std::vector<StWindow>{{1, 2, std::nullopt, true, std::nullopt, false}};
    }
    StPipeline::Output run(const std::vector<LidarScan>& scans, const std::vector<ImuSample>&,
                           const std::vector<VaruBridge::TumPose>& traj, const std::vector<StWindow>&,
                           const std::string&, const StOptions& options, const std::function<void(double)>&) override {
        StPipeline::Output o;
        o.cloud = VaruBridge::reproject(scans, traj, options.minRange, options.maxRange, false);
        o.cloud.red.assign(size_t(o.cloud.count()), 30);
        o.cloud.green.assign(size_t(o.cloud.count()), 160);
        o.cloud.blue.assign(size_t(o.cloud.count()), 90);
        o.trajectory = traj;
        o.colored = true;
        ++runs;
        return o;
    }
    int runs = 0;
};

// A cloud that comes coloured keeps its colours: no seed colouring, and the
// model's points and the seed carry the cloud's own colours.
TEST_F(DriverCases, ColouredCloudIsNotColouredAgain) {
    auto stations = std::make_shared<PaintingStations>();
    installStationPipeline(stations);
    EnvSwitches sw({{"XDG_DATA_HOME", home_.path()},
                    {"DODUZ_VARU_LOOP_WAIT", "0"},
                    {"DODUZ_VARU_BIN", file("runner/gorran")},
                    {"DODUZ_VISITE", "0"}});
    const std::string out = out_.file("coloured");
    const Export e = exportColmap(scan_->bagPath, out, 8, 20000, 90, 128);
    ASSERT_GT(e.result, 0) << dump(e);
    EXPECT_EQ(stations->runs, 1);
    const std::vector<std::string> prefixes = {"begin bag=LIDAR_jeu.bag", "lidar-bag lu : ", "slam ok ",
                                               "image-bag lu : ", "tri qualité ok : ", "écriture ok : "};
    ASSERT_EQ(e.log.size(), prefixes.size()) << dump(e);
    for (size_t k = 0; k < prefixes.size(); ++k) EXPECT_TRUE(e.log[k].starts_with(prefixes[k])) << e.log[k];
    EXPECT_TRUE(e.log[2].ends_with(" points (VARU)")) << e.log[2];
    const auto points = rowsOf(out + "/sparse/0/points3D.txt");
    ASSERT_GT(points.size(), 10000u);
    for (const auto& p : points) ASSERT_EQ(p[4] + " " + p[5] + " " + p[6], "30 160 90");
    // points.ply: binary little-endian x, y, z floats then red, green, blue bytes.
    const std::string ply = readFile(out + "/points.ply");
    const size_t header = ply.find("end_header\n");
    ASSERT_NE(header, std::string::npos);
    const size_t body = header + 11, n = (ply.size() - body) / 15;
    ASSERT_GT(n, 1000u);
    for (size_t k = 0; k < n; ++k)
        ASSERT_EQ(std::string(ply.data() + body + k * 15 + 12, 3), std::string("\x1e\xa0\x5a", 3)) << k;
}

// A scan without its scanner pictures (no image bag, or one without a
// picture), or without the cameras' calibration, fails before its LiDAR bag
// is even read: no SLAM runs for a dataset that cannot be made.
TEST_F(DriverCases, MissingPicturesFailBeforeTheSlam) {
    namespace bf = bagfixtures;
    const fs::path scan = fs::path(scan_->bagPath).parent_path();
    ASSERT_TRUE(ImageColorizer::hasPictures(scan_->imageBagPath));
    // Written by rosbag, so indexed: a status topic and no camera.
    const std::string statusOnly = out_.file("status_only.bag");
    const auto written = quarlis::testing::runPython(R"PY(
import sys, rosbag, genpy
from std_msgs.msg import String
with rosbag.Bag(sys.argv[1], 'w') as bag:
    for i in range(3):
        bag.write('/status', String(data='ok %d' % i), genpy.Time(1700000000 + i, 0))
)PY", {statusOnly}, "python3-rosbag python3-std-msgs");
    ASSERT_EQ(written.exitCode, 0) << written.err;
    ASSERT_TRUE(RosbagReader(statusOnly).indexedConnections().has_value());
    // Never closed, so without an index: a camera topic beside a status one,
    // with no picture, or with a picture too short to be one.
    auto unindexed = [](const std::vector<bf::Bytes>& messages) {
        std::vector<bf::Bytes> records = {bf::connectionRecord(0, "/cam/front/compressed", "sensor_msgs/CompressedImage"),
                                          bf::connectionRecord(1, "/status", "std_msgs/String")};
        records.insert(records.end(), messages.begin(), messages.end());
        const bf::Bytes bag = bf::bag({bf::chunkRecord(bf::concat(records))});
        return std::string(bag.begin(), bag.end());
    };
    const bf::Bytes status = {4, 0, 0, 0, 'o', 'k', ' ', '0'};
    const bf::Bytes shortPicture = {0xFF, 0xD8, 0xFF, 0xD9};
    const std::string noPicture = unindexed({bf::messageRecord(1, 1700000000, 0, status)});
    const std::string cutPicture =
        unindexed({bf::messageRecord(1, 1700000000, 0, status), bf::messageRecord(0, 1700000001, 0, shortPicture)});

    const struct {
        const char* name;
        bool keepCalibration;
        std::string imageBag;  // the image bag's bytes; none when empty
        int32_t result;
        const char* line;
    } cases[] = {{"no image bag", true, "", -3, "pas de bag IMAGE"},
                 {"indexed image bag without a camera", true, readFile(statusOnly), -3, "pas de photo dans le bag IMAGE"},
                 {"camera topic without a picture", true, noPicture, -3, "pas de photo dans le bag IMAGE"},
                 {"camera topic with a cut picture", true, cutPicture, -3, "pas de photo dans le bag IMAGE"},
                 {"no calibration", false, "", -2, "pas de calibration caméra"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = fs::path(out_.file(c.name)) / "scan";
        fs::create_directories(copy.parent_path());
        fs::copy(scan, copy, fs::copy_options::recursive);
        for (const auto& entry : fs::directory_iterator(copy)) {
            std::string name = entry.path().filename().string();
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
            const bool imageBag = name.rfind("image", 0) == 0 && entry.path().extension() == ".bag";
            const bool calibration = name == "calibration" || name == "calib.json" || name.find(".yaml") != std::string::npos;
            if (imageBag || (!c.keepCalibration && calibration)) fs::remove_all(entry.path());
        }
        if (!c.imageBag.empty()) writeFile((copy / "IMAGE_jeu.bag").string(), c.imageBag);
        ASSERT_EQ(CameraCalibration::loadAll(copy.string()).empty(), !c.keepCalibration);
        const Export e = exportColmap((copy / fs::path(scan_->bagPath).filename()).string(), out_.file(std::string(c.name) + "-out"),
                                      8, 1000, 0, 128);
        EXPECT_EQ(e.result, c.result) << dump(e);
        ASSERT_EQ(e.log.size(), 2u) << dump(e);
        EXPECT_EQ(e.log[1], c.line);
        for (const auto& l : e.log) EXPECT_EQ(l.rfind("lidar-bag lu", 0), std::string::npos) << l;
    }
}

// Two image bags in the scan folder: the first in the listing is read.
TEST_F(DriverCases, TwoImageBagsTheFirstListedIsRead) {
    // "image_a.bag" lists before "IMAGE_jeu.bag" (case ignored): the scan's
    // first three pictures, as the scanner records them.
    namespace bf = bagfixtures;
    std::vector<bf::Bytes> records, messages;
    std::map<uint32_t, bool> announced;
    RosbagReader reader(scan_->imageBagPath);
    reader.read(std::nullopt, {}, [&](const RosbagReader::RawMessage& m) {
        if (messages.size() == 3) return;
        if (!announced[m.connection.id]) {
            records.push_back(bf::connectionRecord(m.connection.id, m.connection.topic, m.connection.messageType));
            announced[m.connection.id] = true;
        }
        messages.push_back(bf::messageRecord(m.connection.id, m.timeSec, m.timeNSec, bf::Bytes(m.bytes.begin(), m.bytes.end())));
    });
    ASSERT_EQ(messages.size(), 3u);
    records.push_back(bf::chunkRecord(bf::concat(messages)));
    const bf::Bytes bag = bf::bag(records);
    const std::string first = file("scan/image_a.bag");
    writeFile(first, std::string(bag.begin(), bag.end()));
    ASSERT_EQ(ImageColorizer::extractFrames(first).size(), 3u);

    EnvSwitches sw({{std::string("DODUZ_VARU"), std::string("0")}});
    const Export e = exportColmap(scan_->bagPath, out_.file("two"), 8, 1000, 0, 128);
    fs::remove(first);
    ASSERT_GE(e.log.size(), 4u) << dump(e);
    EXPECT_EQ(e.log[3], "image-bag lu : 3 frames");
    EXPECT_GE(e.result, 1);
    EXPECT_LE(e.result, 3);
}

// ---- the 360 camera's datasets from a filmed walk ----

// The walk filmed by a 360 camera on a known mount: upright, turned 26
// degrees from the LiDAR's heading, 27 cm above it.
quarlis::scansim::ScanSimOptions filmedWalk() {
    quarlis::scansim::ScanSimOptions o;
    o.seed = 11;
    o.scanName = "film";
    o.durationSeconds = 28;
    o.pointsPerSweep = 3000;
    o.writeLabels = false;
    o.operatorVisible = false;
    o.video360.enabled = true;
    // Four frames a second. The stitching starts half a second after the
    // first gyroscope sample and dates each panorama at the middle of its
    // 1.25 s slot, while ffmpeg's rate filter takes the last frame before
    // that middle: with the first sample at 130 ms each middle falls 5 ms
    // after a frame (at 125 ms, on a frame, the one 250 ms earlier is taken).
    o.video360.width = 512;
    o.video360.fps = 4;
    o.video360.gyroStartMs = 130;
    o.video360.startSeconds = 1.3;
    o.video360.lever = {0.04, -0.03, 0.27};
    // Upright over the walk, then turned.
    o.video360.rotation = quarlis::scansim::uprightVideo360Mount(o, {0, 0.45, 0});
    return o;
}

double angleDeg(const Mat3& a, const Mat3& b) { return norm(logSO3(a.transpose().mul(b))) * 180 / M_PI; }

// How far a picture shows the scene's true colours: over pixels sampled every
// `step`, whose ray from `centre` meets a painted face 0.5 to 8 m away at
// least 8 cm from any painted edge, the mean of the largest channel
// difference between pixel and albedo.
struct ColourCheck {
    double mean = 1e9;
    int64_t pixels = 0;
};
ColourCheck colourError(const quarlis::scansim::Scene& scene, const ImageColorizer::Decoded& img, const Vec3& centre,
                        const std::function<Vec3(double u, double v)>& ray, int64_t step) {
    ColourCheck c;
    double sum = 0;
    for (int64_t v = step / 2; v < img.h; v += step)
        for (int64_t u = step / 2; u < img.w; u += step) {
            Vec3 d = ray(double(u) + 0.5, double(v) + 0.5);
            d = d / norm(d);
            const auto hit = scene.intersect(centre, d, 1e-6, 1e4);
            if (!hit || hit->t < 0.5 || hit->t > 8) continue;
            const auto albedo = quarlis::scansim::albedoAt(scene, centre + d * hit->t, 0.03);
            if (!albedo || albedo->edgeDistance < 0.08) continue;
            const uint8_t* px = &img.rgb[size_t((v * img.w + u) * 3)];
            double worst = 0;
            for (size_t k = 0; k < 3; ++k) worst = std::max(worst, std::abs(double(px[k]) - albedo->rgb[k]));
            sum += worst;
            ++c.pixels;
        }
    if (c.pixels > 0) c.mean = sum / double(c.pixels);
    return c;
}

std::shared_ptr<ImageColorizer::Decoded> decodeFile(const std::string& path) {
    const std::string bytes = readFile(path);
    return ImageColorizer::decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

class FilmedWalk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const auto o = filmedWalk();
        scan_ = new quarlis::scansim::ScanSimResult(quarlis::scansim::generateScan(dir_->file("scan"), o));
        ASSERT_TRUE(scan_->ok) << scan_->error;
        scene_ = new quarlis::scansim::Scene(
            quarlis::scansim::makeBuilding(o.storeys, o.seed, o.attic, {o.street, o.roomMirror}));
        truth_ = new std::vector<quarlis::scansim::TimedPose>(quarlis::scansim::readTum(dir_->file("scan/truth/truth.tum")));
        truthRunner(dir_->file("home/runner"), dir_->file("scan/truth/truth.tum"));
        // The true mount as the calibrated one, applied without refinement.
        const Vec3 r = o.video360.rotation, t = o.video360.lever;
        auto array = [](const Vec3& v) {
            return "[" + formatShortest(v.x) + ", " + formatShortest(v.y) + ", " + formatShortest(v.z) + "]";
        };
        fs::create_directories(dir_->file("home/Quarlis"));
        writeFile(dir_->file("home/Quarlis/montage_360.json"),
                  "{\"rotation_axis_angle\": " + array(r) + ", \"translation_lidar\": " + array(t) + "}");
        // The street-view export, read by both tests (the 360 one takes its frame times).
        EngineOptions::reset();
        EnvSwitches sw(switches(true));
        street_ = new Export(exportColmap(scan_->bagPath, dir_->file("street"), 10, 20000, 0, 64));
        EngineOptions::reset();
        VaruBridge::resetUserRunnerSettingsForTesting();
        setEnvVar("DODUZ_VARU_STATION_PRESSES", std::nullopt);
    }
    static void TearDownTestSuite() {
        delete street_;
        delete truth_;
        delete scene_;
        delete scan_;
        delete dir_;
    }
    void SetUp() override {
        EngineOptions::reset();
        VaruBridge::resetUserRunnerSettingsForTesting();
        installStationPipeline(nullptr);
    }
    void TearDown() override {
        EngineOptions::reset();
        VaruBridge::resetUserRunnerSettingsForTesting();
        setEnvVar("DODUZ_VARU_STATION_PRESSES", std::nullopt);
    }
    static std::vector<std::pair<std::string, std::string>> switches(bool streetview) {
        std::vector<std::pair<std::string, std::string>> env = {{"XDG_DATA_HOME", dir_->file("home")},
                                                                {"DODUZ_VARU_BIN", dir_->file("home/runner/gorran")},
                                                                {"DODUZ_VARU_LOOP_WAIT", "0"},
                                                                {"DODUZ_360_EXPORT", "1"},
                                                                {"DODUZ_360_W", "512"},
                                                                {"DODUZ_360_RAFFINER", "0"}};
        if (streetview) env.emplace_back("DODUZ_STREETVIEW", "1");
        return env;
    }
    // The camera's true pose at a time: camera to world.
    static SE3 cameraAt(double t) {
        const auto o = filmedWalk();
        return quarlis::scansim::poseAt(*truth_, t).compose(SE3{expSO3(o.video360.rotation), o.video360.lever});
    }
    // The export's frame count from "360 externe posée : F frames (corrélation C)".
    static int64_t framesOf(const Export& e) {
        for (const auto& l : e.log)
            if (l.starts_with("360 externe posée : ")) return std::stoll(l.substr(std::strlen("360 externe posée : ")));
        ADD_FAILURE() << dump(e);
        return 0;
    }
    static TempDir* dir_;
    static quarlis::scansim::ScanSimResult* scan_;
    static quarlis::scansim::Scene* scene_;
    static std::vector<quarlis::scansim::TimedPose>* truth_;
    static Export* street_;
    TempDir out_;
};
TempDir* FilmedWalk::dir_ = nullptr;
quarlis::scansim::ScanSimResult* FilmedWalk::scan_ = nullptr;
quarlis::scansim::Scene* FilmedWalk::scene_ = nullptr;
std::vector<quarlis::scansim::TimedPose>* FilmedWalk::truth_ = nullptr;
Export* FilmedWalk::street_ = nullptr;

// The street-view dataset: every panorama a node at the camera's true pose,
// its mirrored picture showing the scene's albedo in the public pixel
// convention, its depth raster the scene's distances.
TEST_F(FilmedWalk, StreetViewDataset) {
    ASSERT_TRUE(street_);
    const Export& e = *street_;
    const std::string out = dir_->file("street");
    EXPECT_TRUE(contains(e.err, "montage CALIBRÉ chargé (montage_360.json")) << e.err;
    ASSERT_EQ(e.log.size(), 5u) << dump(e);
    EXPECT_TRUE(e.log[2].ends_with(" points (VARU)")) << e.log[2];
    EXPECT_TRUE(e.log[3].starts_with("360 externe posée : ")) << e.log[3];
    const int64_t frames = framesOf(e);
    EXPECT_GE(frames, 15);
    EXPECT_EQ(e.log[4], "streetview : " + std::to_string(frames) + " panoramas posés");
    ASSERT_EQ(e.result, frames) << dump(e);

    const auto j = nlohmann::json::parse(readFile(out + "/streetview/nodes.json"));
    ASSERT_EQ(int64_t(j["nodes"].size()), frames);
    double worstPosition = 0, worstAngle = 0;
    std::vector<double> colour, turned, shifted, depthErrors;
    for (const auto& node : j["nodes"]) {
        SCOPED_TRACE(node["img"].get<std::string>());
        const double t = node["t"];
        const SE3 truth = cameraAt(t);
        const Vec3 p{node["p"][0], node["p"][1], node["p"][2]};
        const Mat3 R = Mat3::fromQuaternion(Quaternion{node["q"][1], node["q"][2], node["q"][3], node["q"][0]});
        worstPosition = std::max(worstPosition, norm(p - truth.t));
        worstAngle = std::max(worstAngle, angleDeg(R, truth.R));

        const auto picture = decodeFile(out + "/streetview/" + node["img"].get<std::string>());
        ASSERT_TRUE(picture);
        ASSERT_EQ(picture->w, 512);
        ASSERT_EQ(picture->h, 256);
        // Pixel (u, v) looks along azimuth atan2(-x, z) and elevation asin(y)
        // of the camera's axes, column 0 at azimuth -pi, row 0 straight up.
        auto rayOf = [&](const Mat3& rotation, double W, double H) {
            return [rotation, W, H](double u, double v) {
                const double lon = (u / W - 0.5) * 2 * M_PI, lat = (0.5 - v / H) * M_PI;
                return rotation.apply({-std::cos(lat) * std::sin(lon), std::sin(lat), std::cos(lat) * std::cos(lon)});
            };
        };
        const auto c = colourError(*scene_, *picture, p, rayOf(R, 512, 256), 4);
        ASSERT_GT(c.pixels, 500);
        colour.push_back(c.mean);
        turned.push_back(colourError(*scene_, *picture, p, rayOf(R.mul(expSO3({0, 0.0524, 0})), 512, 256), 4).mean);
        for (double dt : {-0.25, 0.25}) {
            const SE3 other = cameraAt(t + dt);
            shifted.push_back(colourError(*scene_, *picture, other.t, rayOf(other.R, 512, 256), 4).mean);
        }

        // RVDP: 1024 x 512 millimetres; where a pixel holds a depth, the
        // scene along its centre lies at that distance.
        const std::string raw = readFile(out + "/streetview/" + node["d"].get<std::string>());
        ASSERT_EQ(raw.size(), 8u + 2u * 1024u * 512u);
        ASSERT_EQ(raw.substr(0, 4), "RVDP");
        const auto ray = rayOf(R, 1024, 512);
        for (int64_t v = 3; v < 512; v += 16)
            for (int64_t u = 5; u < 1024; u += 16) {
                uint16_t mm;
                std::memcpy(&mm, raw.data() + 8 + 2 * (v * 1024 + u), 2);
                if (mm == 0) continue;
                Vec3 d = ray(double(u) + 0.5, double(v) + 0.5);
                d = d / norm(d);
                const auto hit = scene_->intersect(p, d, 1e-6, 1e4);
                if (hit) depthErrors.push_back(std::abs(hit->t - mm / 1000.0));
            }
    }
    std::sort(depthErrors.begin(), depthErrors.end());
    ASSERT_GT(depthErrors.size(), 1000u);
    const double mean = std::accumulate(colour.begin(), colour.end(), 0.0) / double(colour.size());
    const double meanTurned = std::accumulate(turned.begin(), turned.end(), 0.0) / double(turned.size());
    const double meanShifted = std::accumulate(shifted.begin(), shifted.end(), 0.0) / double(shifted.size());
    std::printf("[ street view ] %lld nodes: position within %.4f m, orientation within %.3f deg of the truth; "
                "colour error %.2f (turned 3 deg: %.2f, a quarter second off: %.2f); depth error median %.3f m, "
                "p90 %.3f m\n",
                (long long)frames, worstPosition, worstAngle, mean, meanTurned, meanShifted,
                depthErrors[depthErrors.size() / 2], depthErrors[depthErrors.size() * 9 / 10]);
    EXPECT_LT(worstPosition, 0.015);
    EXPECT_LT(worstAngle, 0.5);
    // Measured 4.6 (the panoramas' blur and JPEG), 7.4 turned, about 20 a quarter second off.
    EXPECT_LT(mean, 8);
    EXPECT_GT(meanTurned, mean + 2);
    EXPECT_GT(meanShifted, mean + 5);
    EXPECT_LT(depthErrors[depthErrors.size() / 2], 0.03);
}

// The 360 dataset: four pinhole views of every second panorama, each posed as
// the camera truly stood and looking where its pose says; COLMAP reads the
// model with our counts.
TEST_F(FilmedWalk, The360Dataset) {
    EnvSwitches sw(switches(false));
    const std::string out = out_.file("views");
    const Export e = exportColmap(scan_->bagPath, out, 10, 20000, 0, 64);
    ASSERT_EQ(e.log.size(), 5u) << dump(e);
    const int64_t frames = framesOf(e);
    // maxImages 10: a stride of 4 F div 10 div 4 frames, 2 here.
    ASSERT_EQ(4 * frames / 10 / 4, 2);
    const int64_t views = 4 * ((frames + 1) / 2);
    EXPECT_EQ(e.log[4], "écriture 360 ok : " + std::to_string(views) + " images posées");
    ASSERT_EQ(e.result, views) << dump(e);

    const auto cameras = rowsOf(out + "/sparse/0/cameras.txt");
    ASSERT_EQ(cameras.size(), 1u);
    ASSERT_EQ(cameras[0][1], "PINHOLE");
    ASSERT_EQ(cameras[0][2], "1200");
    const double f = std::stod(cameras[0][4]), cx = std::stod(cameras[0][6]), cy = std::stod(cameras[0][7]);
    EXPECT_NEAR(f, 600 / std::tan(M_PI * 50 / 180), 1e-9);
    const auto points = rowsOf(out + "/sparse/0/points3D.txt");
    const int64_t m = slamPoints(e), stride = m < 20000 ? 1 : m / 20000;
    EXPECT_EQ(int64_t(points.size()), (m + stride - 1) / stride);

    // The frames' times, from the street-view export of the same walk.
    ASSERT_TRUE(street_);
    ASSERT_EQ(street_->result, frames) << dump(*street_);
    std::map<int64_t, double> times;
    const auto nodes = nlohmann::json::parse(readFile(dir_->file("street/streetview/nodes.json")));
    for (const auto& node : nodes["nodes"]) times[node["i"].get<int64_t>()] = node["t"].get<double>();
    double worstPosition = 0, worstAngle = 0;
    std::vector<double> colour, turned;
    int64_t k = 0;
    const auto images = rowsOf(out + "/sparse/0/images.txt");
    ASSERT_EQ(int64_t(images.size()), views);
    for (const auto& row : images) {
        SCOPED_TRACE(row[9]);
        EXPECT_EQ(row[0], std::to_string(++k));
        // eqNNNNN_yYYY.jpg: frame NNNNN (every second one), yaw YYY degrees.
        const int64_t frame = std::stoll(row[9].substr(2, 5)), yaw = std::stoll(row[9].substr(9, 3));
        EXPECT_EQ(frame, (k - 1) / 4 * 2);
        EXPECT_EQ(yaw, (k - 1) % 4 * 90);
        ASSERT_TRUE(times.count(frame));
        const SE3 w2c{Mat3::fromQuaternion(Quaternion{std::stod(row[2]), std::stod(row[3]), std::stod(row[4]),
                                                      std::stod(row[1])}),
                      {std::stod(row[5]), std::stod(row[6]), std::stod(row[7])}};
        const SE3 c2w = w2c.inverse();
        // The view turned by its yaw about the panorama's up, then x kept and y, z reversed.
        const Mat3 Q = expSO3({0, double(yaw) * M_PI / 180, 0}).mul(expSO3({M_PI, 0, 0}));
        const SE3 truth = cameraAt(times[frame]);
        worstPosition = std::max(worstPosition, norm(c2w.t - truth.t));
        worstAngle = std::max(worstAngle, angleDeg(c2w.R, truth.R.mul(Q)));

        const auto view = decodeFile(out + "/images/" + row[9]);
        ASSERT_TRUE(view);
        ASSERT_EQ(view->w, 1200);
        auto rayOf = [&](const Mat3& rotation) {
            return [rotation, f, cx, cy](double u, double v) { return rotation.apply({(u - cx) / f, (v - cy) / f, 1}); };
        };
        const auto c = colourError(*scene_, *view, c2w.t, rayOf(c2w.R), 12);
        if (c.pixels < 300) continue;  // a view facing a wall close by
        colour.push_back(c.mean);
        turned.push_back(colourError(*scene_, *view, c2w.t, rayOf(c2w.R.mul(expSO3({0, 0.0524, 0}))), 12).mean);
    }
    ASSERT_GT(colour.size(), size_t(views / 2));
    const double mean = std::accumulate(colour.begin(), colour.end(), 0.0) / double(colour.size());
    const double meanTurned = std::accumulate(turned.begin(), turned.end(), 0.0) / double(turned.size());
    std::printf("[ 360 ] %lld views: position within %.4f m, orientation within %.3f deg of the truth; colour error "
                "%.2f (turned 3 deg: %.2f)\n",
                (long long)views, worstPosition, worstAngle, mean, meanTurned);
    EXPECT_LT(worstPosition, 0.015);
    EXPECT_LT(worstAngle, 0.5);
    // Measured 7.0 and 12.1 turned (a few views face a wall a hand away).
    EXPECT_LT(mean, 11);
    EXPECT_GT(meanTurned, mean + 2.5);

    const auto analysed = quarlis::testing::runPeer({"colmap", "model_analyzer", "--path", out + "/sparse/0"}, "colmap");
    ASSERT_EQ(analysed.exitCode, 0) << analysed.err;
    const std::string report = analysed.out + analysed.err;
    EXPECT_TRUE(contains(report, "Cameras: 1")) << report;
    EXPECT_TRUE(contains(report, "Images: " + std::to_string(views))) << report;
    EXPECT_TRUE(contains(report, "Points: " + std::to_string(points.size()))) << report;
}

// Without a calibrated mount the build estimates one and polishes it frame by
// frame: the nodes then turn with the per-frame rotations (body to camera, read
// transposed), so they stand within the estimate's own error of the truth.
TEST_F(FilmedWalk, StreetViewOnTheBuiltMount) {
    TempDir home;
    auto env = switches(true);
    for (auto& [name, value] : env)
        if (name == "XDG_DATA_HOME") value = home.path();
    env.erase(std::remove_if(env.begin(), env.end(), [](const auto& e) { return e.first == "DODUZ_360_RAFFINER"; }),
              env.end());
    EnvSwitches sw(env);
    const std::string out = out_.file("built");
    const Export e = exportColmap(scan_->bagPath, out, 10, 20000, 0, 64);
    ASSERT_EQ(e.log.size(), 5u) << dump(e);
    EXPECT_FALSE(contains(e.err, "montage_360.json")) << e.err;
    ASSERT_EQ(e.result, framesOf(e)) << dump(e);
    const auto used = nlohmann::json::parse(readFile(dir_->file("scan/360/montage_utilise.json")));
    ASSERT_EQ(used["raffine"], true);
    const auto o = filmedWalk();
    const Mat3 built = expSO3({used["rotation_axis_angle"][0], used["rotation_axis_angle"][1], used["rotation_axis_angle"][2]});
    const Vec3 lever{used["translation_lidar"][0], used["translation_lidar"][1], used["translation_lidar"][2]};
    const double mountError = angleDeg(built, expSO3(o.video360.rotation)), leverError = norm(lever - o.video360.lever);

    const auto j = nlohmann::json::parse(readFile(out + "/streetview/nodes.json"));
    double worstAngle = 0, worstPosition = 0, worstFromBuilt = 0;
    for (const auto& node : j["nodes"]) {
        const double t = node["t"];
        const SE3 truth = cameraAt(t);
        const Mat3 R = Mat3::fromQuaternion(Quaternion{node["q"][1], node["q"][2], node["q"][3], node["q"][0]});
        const Vec3 p{node["p"][0], node["p"][1], node["p"][2]};
        worstAngle = std::max(worstAngle, angleDeg(R, truth.R));
        worstPosition = std::max(worstPosition, norm(p - truth.t));
        worstFromBuilt = std::max(worstFromBuilt, angleDeg(R, quarlis::scansim::poseAt(*truth_, t).R.mul(built)));
    }
    std::printf("[ built mount ] mount %.2f deg and %.3f m off the truth; nodes within %.2f deg and %.3f m of the "
                "truth, the per-frame polish within %.2f deg of the built mount\n",
                mountError, leverError, worstAngle, worstPosition, worstFromBuilt);
    // The polish turns each frame by at most 0.1 rad (5.73 degrees) from the
    // built mount; read the other way round the nodes would stand about
    // twice the mount's rotation (here over 100 degrees) off.
    EXPECT_LT(worstFromBuilt, 5.8);
    EXPECT_LT(worstAngle, mountError + 5.8);
    EXPECT_LT(worstPosition, leverError + 0.01);
}

}  // namespace
}  // namespace talvex

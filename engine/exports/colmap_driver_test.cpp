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
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/colour/image_colorizer.h"
#include "engine/core/common/env.h"
#include "engine/core/common/lignes.h"
#include "engine/core/interface/options.h"
#include "engine/core/interface/stores.h"
#include "engine/exports/colmap_export.h"
#include "engine/extraction/reproject.h"
#include "engine/extraction/station_pipeline.h"
#include "engine/extraction/varu_config.h"
#include "engine/odometry/bag/bag_fixtures.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "talvex.h"
#include "testing/env_switches.h"
#include "testing/peers.h"
#include "testing/scansim/albedo.h"
#include "testing/scansim/scansim.h"
#include "testing/scansim/walk.h"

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
    fs::create_directories(dir);
    fs::create_symlink(GORRAN_PATH, dir + "/gorran");
    fs::copy(VARU_CONFIG_DIR, dir + "/config-doduz", fs::copy_options::recursive);
    writeFile(dir + "/config-doduz/scripted.json",
              R"({"trajectory": ")" + truthTum + R"(", "lag": 3, "submap_frames": 10})");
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

}  // namespace
}  // namespace talvex

// A station walk extracted through the C interface with the real runner
// (replaying the truth): the station path is taken, its progress runs forward
// and its report is written; a station that cannot be built falls back to the
// classic cloud and leaves no report of an earlier run behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "engine/core/common/env.h"
#include "engine/core/common/progress.h"
#include "engine/extraction/varu_config.h"
#include "engine/interface/options.h"
#include "engine/interface/stores.h"
#include "engine/stations/stations_types.h"
#include "talvex.h"
#include "testing/build_paths.h"
#include "testing/peers.h"
#include "testing/replay_runner.h"
#include "testing/scansim/scansim.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::readFile;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

struct Extracted {
    int64_t handle = -1;
    std::string err;
    std::vector<double> progress;     // doduz_progress polled during the run
    std::vector<std::string> stages;  // every stage set, in order
};

Extracted extract(const std::string& bag) {
    Extracted r;
    Progress::observeStages([&](const std::string& stage) { r.stages.push_back(stage); });
    std::atomic<bool> done{false};
    std::thread poll([&] {
        while (!done) {
            const double p = doduz_progress();
            if (r.progress.empty() || r.progress.back() != p) r.progress.push_back(p);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    ::testing::internal::CaptureStderr();
    r.handle = doduz_extract_bag(bag.c_str(), 0);
    r.err = ::testing::internal::GetCapturedStderr();
    done = true;
    poll.join();
    if (const double p = doduz_progress(); r.progress.empty() || r.progress.back() != p) r.progress.push_back(p);
    Progress::observeStages({});
    return r;
}

// The window's bar: from the previous job's end it starts again once, then
// never goes back, and it ends at 1; the stages come in the job's order.
void expectForward(const Extracted& r, const std::vector<std::string>& stages) {
    auto start = std::find_if(r.progress.begin(), r.progress.end(), [](double p) { return p < 0.999; });
    ASSERT_NE(start, r.progress.end());
    EXPECT_TRUE(std::is_sorted(start, r.progress.end())) << ::testing::PrintToString(r.progress);
    EXPECT_EQ(r.progress.back(), 1.0);
    EXPECT_EQ(r.stages, stages);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class StationExtraction : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scans_ = new TempDir;
        quarlis::scansim::ScanSimOptions o;
        o.scanName = "trepied";
        o.stations = 3;
        o.stationPresses = true;
        o.stationLeverArm = 0.07;
        o.stationStillSeconds = 4;
        // Light sweeps: the path taken and its fallback are what is read here
        // (750,000 station points against the 10,000 asked).
        o.pointsPerSweep = 1500;
        const auto made = quarlis::scansim::generateScan(scans_->file("trepied"), o);
        ASSERT_TRUE(made.ok) << made.error;
        // Two storeys, stations on both by the stairwell.
        o.scanName = "etages";
        o.storeys = 2;
        o.stationStillSeconds = 7;
        o.accelBias = {0, 0, 0};
        o.pointsPerSweep = 2500;
        o.stationPlaces = {{12.4, 5.0, 0}, {13.3, 3.0, 0}, {12.55, 1.6, 0}, {13.5, 3.8, 3}, {11.0, 5.0, 3}};
        const auto two = quarlis::scansim::generateScan(scans_->file("etages"), o);
        ASSERT_TRUE(two.ok) << two.error;
    }
    static void TearDownTestSuite() {
        delete scans_;
        scans_ = nullptr;
    }
    void SetUp() override {
        EngineOptions::reset();
        setEnvVar("DODUZ_VARU_LOOP_WAIT", "0");
        setEnvVar("XDG_DATA_HOME", home_.path());
        VaruBridge::resetUserRunnerSettingsForTesting();
        // The real runner replaying the truth, beside its configuration.
        const std::string dir = home_.file("runner");
        fs::create_directories(dir);
        fs::create_symlink(quarlis::testing::gorranProgram(), dir + "/gorran");
        fs::copy(quarlis::testing::varuConfigDir(), dir + "/config-doduz", fs::copy_options::recursive);
        replay("trepied");
        setEnvVar("DODUZ_VARU_BIN", dir + "/gorran");
    }
    // The runner replays this scan's truth.
    void replay(const std::string& scan) {
        quarlis::testing::replayTrajectory(home_.file("runner"), scans_->file(scan + "/truth/truth.tum"));
    }
    void TearDown() override {
        for (const char* v : {"DODUZ_VARU_LOOP_WAIT", "DODUZ_VARU_BIN", "XDG_DATA_HOME", "DODUZ_VARU_STATION_PRESSES",
                              "DODUZ_STATIONS_VOXEL"})
            setEnvVar(v, std::nullopt);
        VaruBridge::resetUserRunnerSettingsForTesting();
    }
    static std::string file(const std::string& name) { return scans_->file(name); }
    static TempDir* scans_;
    TempDir home_;
};
TempDir* StationExtraction::scans_ = nullptr;

TEST_F(StationExtraction, StationPathThenFallback) {
    const std::string reportJson = file("trepied/Point clouds/LIDAR_trepied_stations.json");
    const std::string reportMd = file("trepied/Point clouds/LIDAR_trepied_stations.md");
    {
        // An unusable voxel size is replaced by 0.01 m, and said.
        setEnvVar("DODUZ_STATIONS_VOXEL", "nan");
        const Extracted r = extract(file("trepied/LIDAR_trepied.bag"));
        ASSERT_GE(r.handle, 1) << r.err;
        expectForward(r, {"read", "slam", "cloud", ""});
        EXPECT_TRUE(contains(r.err, "stations : DODUZ_STATIONS_VOXEL « nan » invalide → 0.01 m")) << r.err;
        EXPECT_TRUE(contains(r.err, "stations : chemin stations (3 tours, 3 appuis)")) << r.err;
        EXPECT_TRUE(contains(r.err, "stations : 3 tours retenus (0 sans appui)")) << r.err;
        EXPECT_TRUE(contains(r.err, "stations : 3 stations, ")) << r.err;
        EXPECT_FALSE(contains(r.err, "chemin stations abandonné")) << r.err;
        ASSERT_TRUE(fs::exists(reportJson));
        ASSERT_TRUE(fs::exists(reportMd));
        const auto report = decodeReportJson(readFile(reportJson));
        ASSERT_TRUE(report);
        EXPECT_EQ(report->stations.size(), 3u);
        EXPECT_GT(report->pointCount, 10000);

        // After the runner and the tail (0.806 of the extraction) the station
        // path's progress (0.15 + 0.8 × (0.6 + 0.37 p)) is held until it passes
        // the tail's, never goes backwards and reaches the pipeline's end.
        const double tail = 0.15 + 0.8 * 0.82, last = 0.15 + 0.8 * 0.97;
        auto start = std::find_if(r.progress.begin(), r.progress.end(),
                                  [&](double p) { return std::abs(p - tail) < 1e-9; });
        ASSERT_NE(start, r.progress.end());
        ++start;
        auto end = std::find_if(start, r.progress.end(), [](double p) { return p >= 0.999; });
        ASSERT_NE(start, end);
        EXPECT_GT(*start, tail);
        EXPECT_LE(*start, last);
        EXPECT_TRUE(std::is_sorted(start, end));
        EXPECT_TRUE(std::any_of(start, end, [&](double p) { return std::abs(p - last) < 1e-6; }));
    }
    {
        // A station cloud too poor to build (a 5 m voxel): the classic cloud, and
        // no earlier report to pass for this one.
        setEnvVar("DODUZ_STATIONS_VOXEL", "5");
        const Extracted r = extract(file("trepied/LIDAR_trepied.bag"));
        ASSERT_GE(r.handle, 1) << r.err;
        expectForward(r, {"read", "slam", "cloud", ""});
        EXPECT_TRUE(contains(r.err, "stations : chemin stations abandonné (station 1 : nuage trop pauvre après "
                                    "contrôle des portées) → reprojection classique"))
            << r.err;
        EXPECT_TRUE(contains(r.err, "stations : ancien fichier retiré : LIDAR_trepied_stations.json")) << r.err;
        EXPECT_FALSE(fs::exists(reportJson));
        EXPECT_FALSE(fs::exists(reportMd));
        EXPECT_FALSE(StationStore::colored());
    }
}

// Two storeys joined into one group: the report's levels 0 and 1, one file
// per level, read by Open3D.
TEST_F(StationExtraction, TwoStoreys) {
    replay("etages");
    const Extracted r = extract(file("etages/LIDAR_etages.bag"));
    ASSERT_GE(r.handle, 1) << r.err;
    expectForward(r, {"read", "slam", "cloud", ""});
    EXPECT_TRUE(contains(r.err, "stations : 5 stations, 1 groupe(s), ")) << r.err;
    const std::string out = file("etages/Point clouds/");
    const auto report = decodeReportJson(readFile(out + "LIDAR_etages_stations.json"));
    ASSERT_TRUE(report);
    std::vector<int64_t> levels, groups;
    for (const auto& s : report->stations) {
        levels.push_back(s.level);
        groups.push_back(s.component);
    }
    EXPECT_EQ(levels, (std::vector<int64_t>{0, 0, 0, 1, 1}));
    EXPECT_EQ(groups, (std::vector<int64_t>{1, 1, 1, 1, 1}));
    EXPECT_EQ(report->components, 1);
    EXPECT_FALSE(fs::exists(out + "LIDAR_etages_stations_groupe_01.ply"));
    const auto read = quarlis::testing::runPython(
        "import open3d as o3d, numpy as np, sys\n"
        "for f in sys.argv[1:]:\n"
        "    p = np.asarray(o3d.io.read_point_cloud(f).points)\n"
        "    print(len(p), round(float(np.median(p[:, 2]))))\n",
        {out + "LIDAR_etages_stations_niveau_+0.ply", out + "LIDAR_etages_stations_niveau_+1.ply"}, "python3-open3d");
    ASSERT_EQ(read.exitCode, 0) << read.err;
    std::printf("Open3D (points, median height): %s", read.out.c_str());
    std::istringstream lines(read.out);
    long n0 = 0, n1 = 0;
    int z0 = -1, z1 = -1;
    lines >> n0 >> z0 >> n1 >> z1;
    EXPECT_GT(n0, 1000);
    EXPECT_GT(n1, 1000);
    EXPECT_LT(z0, 3);  // the ground floor's points below the upper floor's
    EXPECT_GE(z1, 3);
}

}  // namespace
}  // namespace talvex

// The tripod scan import through the C interface, on generated scan folders.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <thread>

#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/progress.h"
#include "engine/core/io/ply_reader.h"
#include "engine/georef/fixed_station_import.h"
#include "talvex.h"
#include "testing/peers.h"
#include "testing/scansim/tripod.h"

namespace talvex::FixedStationImport {
namespace {

namespace fs = std::filesystem;
using namespace quarlis::scansim;
using quarlis::testing::readFile;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

constexpr double pi = std::numbers::pi;

// Creates the missing parent folders first. The one-byte default is enough where only names
// matter, since stationFolders never opens a bag.
void touch(const std::string& path, const std::string& text = "x") {
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, text);
}

TEST(FixedStationFolders, Rules) {
    TempDir dir;
    fs::create_directories(dir.file("calibration"));
    writeFile(dir.file("calibration/calib.json"), R"({"device": {"model": "DIZ7"}})");
    // Fails on both conditions at this point: another model and no station folder yet.
    EXPECT_EQ(doduz_fixed_stations_detect(dir.path().c_str()), 0);
    // Each name tests one rule. "station" has no number, "_3" and "3x" are not integers, and
    // station4 has no bag. In station3 the task bag must win over a.bag and b.bag in spite of its
    // capitals, and -1 is a valid number.
    for (const char* f : {"station1/x.bag", "Station2/task2.bag", "STATION10/task10.BAG", "station/task.bag",
                          "station_3/task3.bag", "station3x/task3.bag", "station4/notes.txt", "station3/a.bag",
                          "station3/TASK3.bag", "station3/b.bag", "station-1/task-1.bag"})
        touch(dir.file(f));
    // The name and number pass, so only the directory test can reject this one.
    writeFile(dir.file("station5"), "a file");
    const auto folders = stationFolders(dir.path());
    std::vector<std::pair<int64_t, std::string>> got;
    for (const StationFolder& s : folders) got.push_back({s.index, fs::path(s.bag).filename().string()});
    // Order by number: -1 comes first and 10 comes last, where name order would put "STATION10"
    // ahead of "Station2".
    EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{
                       {-1, "task-1.bag"}, {1, "x.bag"}, {2, "task2.bag"}, {3, "TASK3.bag"}, {10, "task10.BAG"}}));
    // A DIZ7 calibration is not a tripod scan, whatever the folders.
    EXPECT_EQ(doduz_fixed_stations_detect(dir.path().c_str()), 0);
    // The model is empty here, so recognition has to come from the serial number, written in lower
    // case. The folders are unchanged, which leaves the calibration as the only difference from
    // the check above.
    writeFile(dir.file("calibration/calib.json"), R"({"device": {"model": "", "SN": "jmk8-0007"}})");
    EXPECT_EQ(doduz_fixed_stations_detect(dir.path().c_str()), 1);
    TempDir bare;
    fs::create_directories(bare.file("calibration"));
    writeFile(bare.file("calibration/calib.json"), R"({"device": {"model": "JMK8"}})");
    // The right model alone is not enough without a station folder.
    EXPECT_EQ(doduz_fixed_stations_detect(bare.path().c_str()), 0);
    EXPECT_EQ(doduz_fixed_stations_detect(dir.file("missing").c_str()), 0);
    EXPECT_EQ(doduz_fixed_stations_detect(nullptr), 0);
}

TEST(FixedStationFolders, TourFolderNeverFollowsLinks) {
    TempDir dir, outside;
    touch(outside.file("keep/me.txt"));
    // First case: the tour folder itself is a link. Resetting must drop the link and put a real
    // folder in its place, or later panoramas would be written into the outside folder.
    fs::create_directory_symlink(outside.file("keep"), dir.file("Visite virtuelle"));
    EXPECT_TRUE(resetTourFolder(dir.file("Visite virtuelle")));
    EXPECT_TRUE(fs::exists(outside.file("keep/me.txt")));
    EXPECT_FALSE(fs::is_symlink(dir.file("Visite virtuelle")));
    // Second case: a real tour folder that contains a link. The recursive removal must delete the
    // link and leave its target alone.
    fs::create_directory_symlink(outside.file("keep"), dir.file("Visite virtuelle/inner"));
    touch(dir.file("Visite virtuelle/old.jpg"));
    EXPECT_TRUE(resetTourFolder(dir.file("Visite virtuelle")));
    EXPECT_TRUE(fs::exists(outside.file("keep/me.txt")));
    // Both the inner link and old.jpg are gone, so the reset empties the folder as well as keeping
    // it.
    EXPECT_TRUE(fs::is_empty(dir.file("Visite virtuelle")));
}

TEST(FixedStationFolders, NodeTexts) {
    // 1.23456 rounds to 1.235, while -0.5 and 10 are padded to three decimals; "t" is "i" plus
    // one.
    EXPECT_EQ(nodeText(1, {1.23456, -0.5, 10}),
              R"({"i":1,"t":2,"img":"eq00001.jpg","d":"eq00001.depth","p":[1.235,-0.500,10.000],"q":[0.500000,0.500000,0.500000,0.500000]})");
    EXPECT_EQ(photoFileName(12), "eq00012.jpg");
    EXPECT_EQ(depthFileName(0), "eq00000.depth");
}

// One generated scan for the import cases; each case imports a copy.
class TripodImport : public ::testing::Test {
protected:
    // Generation runs once for the suite. If it fails, ASSERT_TRUE returns from this function
    // before the panorama width is set.
    static void SetUpTestSuite() {
        source_ = std::make_unique<TempDir>();
        options_.stations = 3;
        const TripodResult r = generateTripodScan(source_->path(), options_);
        ASSERT_TRUE(r.ok) << r.error;
        setEnvVar("DODUZ_FIXED_PANO_W", "1536");
    }
    static void TearDownTestSuite() {
        // The environment belongs to the whole process, so the variable is cleared for the suites
        // that run later.
        setEnvVar("DODUZ_FIXED_PANO_W", std::nullopt);
        source_.reset();
    }
    void SetUp() override {
        // Imports write "Visite virtuelle" into the scan folder and some cases damage bags, so the
        // shared source must not be used directly.
        fs::copy(source_->path(), work_.file("scan"), fs::copy_options::recursive);
        scan_ = work_.file("scan");
    }
    // Goes through the C entry point with stderr captured, which is where the import's log lines
    // arrive. Without a log pointer the captured text is dropped.
    int64_t import(const std::string& out, bool colour, std::string* log = nullptr) {
        ::testing::internal::CaptureStderr();
        const int64_t n = doduz_fixed_stations_import(scan_.c_str(), out.c_str(), colour ? 1 : 0);
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (log) *log = err;
        return n;
    }
    static std::unique_ptr<TempDir> source_;
    static TripodOptions options_;
    // Belongs to the fixture object, which GoogleTest builds anew for each case, so no files pass
    // from one case to the next.
    TempDir work_;
    std::string scan_;
};
std::unique_ptr<TempDir> TripodImport::source_;
TripodOptions TripodImport::options_;

TEST_F(TripodImport, ColouredCloudPanoramasAndTour) {
    // Progress and stage polled from another thread as the import runs.
    std::atomic<bool> done{false};
    // Filled by the polling thread and read here only after join, so it needs no lock.
    std::vector<std::pair<double, std::string>> polled;
    std::vector<std::string> stages;
    // The observer holds a reference to the local stages vector and must be removed before this
    // test returns.
    Progress::observeStages([&](const std::string& s) { stages.push_back(s); });
    std::thread poll([&] {
        while (!done) {
            polled.push_back({Progress::get(), Progress::stage()});
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::string log;
    // Neither "out" nor "new" exists, so the import has to create both levels.
    const std::string out = work_.file("out/new/cloud.ply");
    const int64_t n = import(out, true, &log);
    done = true;
    // Joined before the first ASSERT: leaving the test with a joinable std::thread would terminate
    // the process.
    poll.join();
    Progress::observeStages({});
    std::cout << log;
    ASSERT_GT(n, 0) << log;
    EXPECT_NE(log.find("stations fixes : 3 station(s), 3 caméra(s)"), std::string::npos);
    EXPECT_NE(log.find("stations fixes : " + formatInt(n) + " points → cloud.ply"), std::string::npos);
    // "color" is reported once per station, while "read" is set once before the loop and not again
    // between stations.
    EXPECT_EQ(stages, (std::vector<std::string>{"read", "color", "color", "color", "register", "panos", "write"}));
    // The bar may stand still but not go back; the small tolerance absorbs rounding in the slice
    // arithmetic.
    for (size_t k = 1; k < polled.size(); ++k) EXPECT_GE(polled[k].first + 1e-12, polled[k - 1].first) << k;
    EXPECT_EQ(Progress::get(), 1.0);

    // The cloud, as Open3D reads it.
    const auto run = runPython(R"(
import sys, numpy as np, open3d as o3d
pc = o3d.io.read_point_cloud(sys.argv[1])
print(len(pc.points), int(pc.has_colors()))
)",
                               {out}, "python3-open3d");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::istringstream in(run.out);
    int64_t count = 0, colours = 0;
    in >> count >> colours;
    EXPECT_EQ(count, n);
    EXPECT_EQ(colours, 1);
    // Every point within 2 cm of a truth surface.
    const PointCloud cloud = CloudReader::readPLY(out);
    ASSERT_EQ(cloud.count(), n);
    const auto boxes = tripodBoxes();
    int64_t off = 0;
    // Checks one point in seven; each comparison adds 0 or 1, so off counts the points that miss.
    for (int64_t k = 0; k < cloud.count(); k += 7)
        off += tripodSurfaceAt(boxes, {cloud.x[size_t(k)], cloud.y[size_t(k)], cloud.z[size_t(k)]}).distance > 0.02;
    EXPECT_EQ(off, 0);

    // The tour.
    const auto truth = tripodStations(options_);
    const auto nodes = runPython(R"(
import json, sys
d = json.load(open(sys.argv[1], encoding='utf-8'))
print(d['standard'], len(d['nodes']), len(d['trajectory']))
for n in d['nodes']:
    print(n['i'], n['t'], n['img'], n['d'], *n['p'], *n['q'])
)",
                                 {scan_ + "/Visite virtuelle/nodes.json"}, "python3");
    ASSERT_EQ(nodes.exitCode, 0) << nodes.err;
    std::istringstream tn(nodes.out);
    int standard = 0, nodeCount = 0, points = 0;
    tn >> standard >> nodeCount >> points;
    EXPECT_EQ(standard, 1);
    ASSERT_EQ(nodeCount, 3);
    EXPECT_EQ(points, 3);
    for (int j = 0; j < 3; ++j) {
        int i = 0, t = 0;
        std::string img, d;
        Vec3 p;
        double q[4];
        // Reads the fields in the order the script prints them; a change on one side needs the
        // same change on the other.
        tn >> i >> t >> img >> d >> p.x >> p.y >> p.z >> q[0] >> q[1] >> q[2] >> q[3];
        EXPECT_EQ(i, j);
        EXPECT_EQ(t, j + 1);
        EXPECT_EQ(img, photoFileName(j));
        EXPECT_EQ(d, depthFileName(j));
        // Within 1 cm of the simulated station, so this covers the chain pose and the refinement
        // together.
        EXPECT_LT(norm(p - truth[size_t(j)].t), 0.01) << j;
        for (double v : q) EXPECT_EQ(v, 0.5);
        EXPECT_EQ(fs::file_size(scan_ + "/Visite virtuelle/" + d), 1'048'584u);
    }
    // The panoramas decode at W x W/2.
    const auto sizes = runPython(R"(
import sys
from PIL import Image
for f in sys.argv[1:]:
    print(*Image.open(f).size)
)",
                                 {scan_ + "/Visite virtuelle/eq00000.jpg", scan_ + "/Visite virtuelle/eq00002.jpg"},
                                 "python3-pil");
    // The width comes from the variable set in SetUpTestSuite. The first and last stations are
    // looked at.
    EXPECT_EQ(sizes.out, "1536 768\n1536 768\n");
}

TEST_F(TripodImport, WithoutColourOrPanoramas) {
    // A marker: writeTour begins by emptying this folder, so the file survives only if the tour
    // step is skipped altogether.
    touch(scan_ + "/Visite virtuelle/mine.txt");
    struct Case {
        const char* name;
        bool colour;
        const char* panos;
        bool hasColour;
    };
    // Two separate ways to skip the tour. The first also drops colour from the cloud, while the
    // second keeps it.
    for (const Case& c : {Case{"colour off", false, nullptr, false}, Case{"DODUZ_FIXED_PANOS=0", true, "0", true}}) {
        SCOPED_TRACE(c.name);
        setEnvVar("DODUZ_FIXED_PANOS", c.panos ? std::optional<std::string>(c.panos) : std::nullopt);
        const std::string out = work_.file(std::string(c.name) + ".ply");
        const int64_t n = import(out, c.colour);
        // Cleared before the first ASSERT, so that a failure cannot leave panoramas off for later
        // cases.
        setEnvVar("DODUZ_FIXED_PANOS", std::nullopt);
        ASSERT_GT(n, 0);
        const PointCloud cloud = CloudReader::readPLY(out);
        EXPECT_EQ(cloud.count(), n);
        EXPECT_EQ(cloud.hasColor(), c.hasColour);
        // The file carries either colour or intensity, not both.
        EXPECT_EQ(cloud.hasIntensity(), !c.hasColour);
        const std::string header = readFile(out).substr(0, 300);
        EXPECT_EQ(header.find("property uchar intensity") != std::string::npos, !c.hasColour);
        EXPECT_TRUE(fs::exists(scan_ + "/Visite virtuelle/mine.txt"));
        EXPECT_FALSE(fs::exists(scan_ + "/Visite virtuelle/nodes.json"));
    }
}

TEST_F(TripodImport, AnUnreadableStationKeepsTheOthersInPlace) {
    // The folder and bag name stay valid, so the station is still listed and counted; it fails
    // only when the bag is read.
    writeFile(scan_ + "/station2/task2.bag", "not a bag");
    setEnvVar("DODUZ_FIXED_PANO_W", "256");
    std::string log;
    const int64_t n = import(work_.file("cloud.ply"), true, &log);
    // Put back before any ASSERT can return, because the coloured case expects panoramas 1536
    // wide.
    setEnvVar("DODUZ_FIXED_PANO_W", "1536");
    ASSERT_GT(n, 0) << log;
    EXPECT_NE(log.find("stations fixes : station 2 illisible ("), std::string::npos) << log;
    const std::string nodes = readFile(scan_ + "/Visite virtuelle/nodes.json");
    const auto j = nlohmann::json::parse(nodes);
    ASSERT_EQ(j["nodes"].size(), 2u);
    // Nodes are numbered over the stations that could be read, so station 3 becomes node 1 with
    // the matching file name.
    EXPECT_EQ(j["nodes"][1]["i"], 1);
    EXPECT_EQ(j["nodes"][1]["t"], 2);
    EXPECT_EQ(j["nodes"][1]["img"], "eq00001.jpg");
    // Station 3 took the chain pose of position 3.
    const auto truth = tripodStations(options_);
    const Vec3 p{j["nodes"][1]["p"][0], j["nodes"][1]["p"][1], j["nodes"][1]["p"][2]};
    // Had the chain been indexed by readable stations, station 3 would have started from the pose
    // of station 2.
    EXPECT_LT(norm(p - truth[2].t), 0.01);
}

// The steps share one scan copy and build on each other's damage, so their order matters.
TEST_F(TripodImport, Failures) {
    std::string log;
    // A folder where the cloud's folder should be.
    writeFile(work_.file("blocker"), "a file");
    // The stations are read normally; creating the parent folder then fails because "blocker" is a
    // file.
    EXPECT_EQ(import(work_.file("blocker/cloud.ply"), false, &log), -4);
    EXPECT_NE(log.find("stations fixes : écriture impossible ("), std::string::npos) << log;
    fs::remove_all(scan_ + "/station1");
    fs::remove_all(scan_ + "/station2");
    // One folder is still listed but its bag is unreadable, so -3 comes from the check after
    // reading.
    writeFile(scan_ + "/station3/task3.bag", "junk");
    EXPECT_EQ(import(work_.file("x.ply"), false), -3);
    fs::remove_all(scan_ + "/station3");
    // The same code, this time because no station folder is left to list.
    EXPECT_EQ(import(work_.file("x.ply"), false), -3);
    writeFile(scan_ + "/calibration/calib.json", R"({"device": {"model": "JMK8"}})");
    // There are still no stations, yet the result is -2, which shows that the calibration is
    // checked first.
    EXPECT_EQ(import(work_.file("x.ply"), false, &log), -2);
    // The whole log is compared, so nothing else may be logged before the import gives up.
    EXPECT_EQ(log, "stations fixes : theta_vec / trans_vec absents de calib.json\nstations fixes : calibration illisible\n");
    EXPECT_EQ(doduz_fixed_stations_import(nullptr, "x", 0), -3);
}

}  // namespace
}  // namespace talvex::FixedStationImport

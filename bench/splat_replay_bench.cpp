// The photo export and the replay's map files beside a plain copy of the same
// bytes (target: at most 1.5 times the copy's time): every picture of a
// four-minute image bag (three cameras, one 1200 x 1600 picture a second
// each) copied to numbered files, and the three map files of 5 million
// coloured points. The whole replay preparation of that cloud (reading the
// PLY, the 2 cm reduction, the times) is reported beside them.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "bench/file_copy.h"
#include "bench/seconds_of.h"
#include "bench/camera_bag.h"
#include "bench/work_dir.h"
#include "engine/core/io/cloud_writers.h"
#include "engine/exports/replay360.h"
#include "engine/odometry/bag/bag_fixtures.h"
#include "talvex.h"
#include "testing/peers.h"
#include "testing/scansim/cameras.h"

namespace {

using namespace quarlis::scansim;
namespace fs = std::filesystem;

// Four minutes, three cameras at one picture a second, plain chunks of about
// 768 KiB as the scanner writes them.
const std::string& imageBag() {
    static const std::string path = [] {
        ScanSimOptions o;
        o.durationSeconds = 10;
        o.cameras.enabled = o.cameras.left = o.cameras.right = true;
        o.cameras.width = 1200;
        o.cameras.height = 1600;
        o.cameras.supersample = 1;
        const Scene scene = makeBuilding(1, 1);
        const Walk walk = makeWalk(o);
        std::vector<std::string> pics;
        for (double t : {2.0, 5.0})
            for (const SimCamera& cam : makeCameras(o.cameras))
                pics.push_back(encodePicture(renderPicture(scene, walk, cam, t, o, 1.0, false), 90));
        return quarlis::bench::writeCameraBag(pics, "IMAGE_long.bag");
    }();
    return path;
}

void BM_ExportPhotos(benchmark::State& state) {
    const std::string& bag = imageBag();
    const size_t bytes = fs::file_size(bag);
    const double copy = double(bytes) / 1e6 / quarlis::bench::copyMBps(bytes);
    const std::string out = (quarlis::bench::workDir() / "photos").string();
    int64_t n = 0;
    double total = 0;
    for (auto _ : state) {
        fs::remove_all(out);
        const double s = quarlis::bench::secondsOf([&] { n = doduz_export_photos(bag.c_str(), out.c_str()); });
        state.SetIterationTime(s);
        total += s;
    }
    fs::remove_all(out);
    state.counters["files"] = double(n);
    state.counters["MB"] = double(bytes) / 1e6;
    state.counters["copy_s"] = copy;
    state.counters["ratio_vs_copy"] = total / double(state.iterations()) / copy;
}
BENCHMARK(BM_ExportPhotos)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Five million coloured points on a 10 m x 10 m x 5 m block.
const talvex::PointCloud& bigCloud() {
    static const talvex::PointCloud cloud = [] {
        talvex::PointCloud c;
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(0, 1);
        const size_t n = 5000000;
        for (auto* v : {&c.x, &c.y, &c.z}) v->reserve(n);
        for (size_t i = 0; i < n; ++i) {
            c.x.push_back(10 * u(rng));
            c.y.push_back(10 * u(rng));
            c.z.push_back(5 * u(rng));
            c.red.push_back(uint8_t(i));
            c.green.push_back(uint8_t(i >> 3));
            c.blue.push_back(uint8_t(i >> 6));
        }
        return c;
    }();
    return cloud;
}

void BM_ReplayMapFiles(benchmark::State& state) {
    const auto& cloud = bigCloud();
    std::vector<talvex::Replay360::MapRecord> records;
    for (int64_t i = 0; i < cloud.count(); ++i) records.push_back({double(i / 1000), i});
    const size_t bytes = records.size() * (12 + 8 + 3);
    const double copy = double(bytes) / 1e6 / quarlis::bench::copyMBps(bytes);
    const std::string out = (quarlis::bench::workDir() / "replay").string();
    fs::create_directories(out);
    double total = 0;
    for (auto _ : state) {
        const double s = quarlis::bench::secondsOf([&] { benchmark::DoNotOptimize(talvex::Replay360::writeMapFiles(out, cloud, records, true)); });
        state.SetIterationTime(s);
        total += s;
    }
    fs::remove_all(out);
    state.counters["MB"] = double(bytes) / 1e6;
    state.counters["copy_s"] = copy;
    state.counters["ratio_vs_copy"] = total / double(state.iterations()) / copy;
}
BENCHMARK(BM_ReplayMapFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The whole preparation without a video, for scale.
void BM_ReplayPrepareFiveMillion(benchmark::State& state) {
    const fs::path scan = quarlis::bench::workDir() / "scan";
    fs::create_directories(scan / "Point clouds");
    talvex::PointCloudExporter::writePLY(bigCloud(), (scan / "Point clouds/a.ply").string(),
                                         talvex::PLYAttributes::rgb({0, 0, 0}));
    std::string tum;
    for (int i = 0; i < 3000; ++i)
        tum += std::to_string(100 + 0.1 * i) + " " + std::to_string(5 + 4 * std::cos(i * 0.002)) + " " +
               std::to_string(5 + 4 * std::sin(i * 0.002)) + " 1.5 0 0 0 1\n";
    quarlis::testing::writeFile((scan / "Point clouds/a.trajectory.txt").string(), tum);
    const std::string out = (quarlis::bench::workDir() / "replay-all").string();
    talvex::Replay360::Result r;
    for (auto _ : state) {
        const double s = quarlis::bench::secondsOf([&] { r = talvex::Replay360::prepare(scan.string(), out, {}); });
        state.SetIterationTime(s);
    }
    state.counters["points"] = double(r.points);
}
BENCHMARK(BM_ReplayPrepareFiveMillion)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace

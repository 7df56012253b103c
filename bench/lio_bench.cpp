// Speed of the built-in LiDAR-inertial odometry: sweeps per second on one
// thread over a three-minute scansim walk (Livox sweeps of 20000 points at
// 10 Hz, IMU at 200 Hz), against real time (target: at least 10 times).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "engine/odometry/lio/lio_odometry.h"
#include "testing/scansim/scansim.h"

namespace {

namespace fs = std::filesystem;

// A private folder for the generated walk, removed at exit.
const fs::path& workDir() {
    static struct Dir {
        fs::path path;
        Dir() {
            std::string tmpl = (fs::temp_directory_path() / "quarlis-liobench-XXXXXX").string();
            path = ::mkdtemp(tmpl.data()) ? fs::path(tmpl) : fs::temp_directory_path();
        }
        ~Dir() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } dir;
    return dir.path;
}

struct Walk {
    std::vector<talvex::LidarScan> scans;
    std::vector<talvex::ImuSample> imu;
    double seconds = 0;  // recording length covered by the sweeps
};

const Walk& walk() {
    static Walk w = [] {
        Walk out;
        quarlis::scansim::ScanSimOptions options;
        options.durationSeconds = 180;
        options.writeLabels = false;
        const auto result = quarlis::scansim::generateScan((workDir() / "scan").string(), options);
        if (!result.ok) {
            std::fprintf(stderr, "scansim failed: %s\n", result.error.c_str());
            return out;
        }
        talvex::RosbagReader reader(result.bagPath);
        auto bag = talvex::RosMessageDecoder::readLidarBag(reader);
        out.scans = std::move(bag.scans);
        out.imu = std::move(bag.imu);
        if (out.scans.size() >= 2)
            out.seconds = out.scans.back().headerTime - out.scans.front().headerTime + 0.1;
        return out;
    }();
    return w;
}

// The whole walk through one odometry, as the extraction runs it (cloud
// accumulated); real-time factor = recording seconds / processing seconds.
void BM_LioWalk(benchmark::State& state) {
    const Walk& w = walk();
    if (w.scans.empty()) {
        state.SkipWithError("no sweep: the walk was not generated");
        return;
    }
    double busy = 0;
    int64_t sweeps = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        talvex::LioOdometry odometry{talvex::LioOdometry::Config()};
        const auto result = odometry.process(w.scans, w.imu, true);
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(result.trajectory.data());
        sweeps += int64_t(w.scans.size());
    }
    const double rate = double(sweeps) / busy;
    const double factor = w.seconds * double(state.iterations()) / busy;
    state.counters["sweeps_per_s"] = rate;
    state.counters["realtime_x"] = factor;
    std::printf("LIO %zu sweeps (%.0f s of recording): %.0f sweeps/s, %.1f x real time (target >= 10)\n",
                w.scans.size(), w.seconds, rate, factor);
}
BENCHMARK(BM_LioWalk)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

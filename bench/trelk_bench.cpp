// Speed of the LiDAR-inertial back-end trelk over a three-minute scansim walk
// (Livox sweeps of 20000 points at 10 Hz, IMU at 200 Hz) written by the
// engine's feed writer, at the defaults and at each trial row, pinned to two
// cores and to one. Target: at least 5 times real time on two cores; the
// extraction runs seven trials two at a time beside the VARU runner, so each
// trial needs far more.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/scan_walk.h"
#include "engine/extraction/feed_files.h"
#include "tools/livo/trelk_program.h"

namespace {

using quarlis::bench::workDir;

const std::string& feedDir() {
    static const std::string dir = [] {
        const auto& w = quarlis::bench::decodedWalk();
        const std::string d = (workDir() / "feed").string();
        std::filesystem::create_directories(d);
        talvex::VaruBridge::dumpRaw(w.scans, w.imu, d);
        return d;
    }();
    return dir;
}

// Row -1: the defaults; 0 to 6: the engine's trials (voxel, blind, acc, gyr).
std::string conf(int row) {
    static const char* rows[7] = {"0.4 0.5 1.0 1.0", "0.5 0.5 1.0 1.0", "0.6 0.5 1.0 1.0", "0.4 0.1 1.0 1.0",
                                  "0.4 0.5 0.5 0.3", "0.5 0.5 0.5 0.3", "0.5 0.1 0.5 0.3"};
    if (row < 0) return "";
    std::string v, b, a, g;
    std::istringstream in(rows[row]);
    in >> v >> b >> a >> g;
    return "voxel_size=" + v + "\nfilter_size_surf=" + v + "\nblind=" + b + "\nacc_cov=" + a + "\ngyr_cov=" + g + "\n";
}

// Pins the calling thread (and the threads it starts) to its first n cores.
class Pinned {
public:
    explicit Pinned(int n) {
        sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < n; ++c)
            if (CPU_ISSET(c, &before_)) {
                CPU_SET(c, &set);
                ++taken;
            }
        sched_setaffinity(0, sizeof set, &set);
    }
    ~Pinned() { sched_setaffinity(0, sizeof before_, &before_); }

private:
    cpu_set_t before_;
};

void BM_Trelk(benchmark::State& state) {
    const int row = int(state.range(0)), cores = int(state.range(1));
    if (quarlis::bench::decodedWalk().scans.empty()) {
        state.SkipWithError("no sweep: the walk was not generated");
        return;
    }
    const std::string dir = feedDir();
    const std::string trial = dir + "/livo-" + std::to_string(row + 1);
    std::filesystem::create_directories(trial);
    std::ofstream(trial + "/livo.conf") << conf(row);
    Pinned pin(cores);
    trelk::RunFigures f;
    for (auto _ : state) {
        const int code = trelk::trelkRun({dir + "/scans.bin", dir + "/imu.bin", trial, trial + "/traj.tum"}, &f);
        if (code != 0) state.SkipWithError("trelk did not end well");
    }
    const double factor = f.dataSeconds / f.wallSeconds;
    state.counters["realtime_x"] = factor;
    state.counters["propagation_s"] = f.stages.propagation;
    state.counters["downsampling_s"] = f.stages.downsampling;
    state.counters["update_s"] = f.stages.update;
    state.counters["map_s"] = f.stages.map;
    std::printf("trelk %s, %d core(s): %zu poses over %.0f s in %.1f s = %.1f x real time (target >= 5); "
                "propagation and undistortion %.2f s, downsampling %.2f s, update %.2f s, map %.2f s\n",
                row < 0 ? "defaults" : ("row " + std::to_string(row)).c_str(), cores, f.poses, f.dataSeconds,
                f.wallSeconds, factor, f.stages.propagation, f.stages.downsampling, f.stages.update, f.stages.map);
}
BENCHMARK(BM_Trelk)
    ->ArgsProduct({{-1, 0, 1, 2, 3, 4, 5, 6}, {2}})
    ->Args({-1, 1})
    ->Args({0, 1})
    ->Args({4, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

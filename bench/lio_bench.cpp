// Speed of the built-in LiDAR-inertial odometry: sweeps per second on one
// thread over a three-minute scansim walk (Livox sweeps of 20000 points at
// 10 Hz, IMU at 200 Hz), against real time (target: at least 10 times).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/scan_walk.h"
#include "engine/odometry/lio/lio_odometry.h"

namespace {

using quarlis::bench::DecodedWalk;
using quarlis::bench::decodedWalk;

// The whole walk through one odometry, as the extraction runs it (cloud
// accumulated); real-time factor = recording seconds / processing seconds.
void BM_LioWalk(benchmark::State& state) {
    const DecodedWalk& w = decodedWalk();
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

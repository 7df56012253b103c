// The wall-thickness measure of the trajectory choice on a 3-minute walk
// (Livox sweeps of 20000 points at 10 Hz: about 400 sweeps used, about 20,000
// neighbourhoods analysed) along the generator's truth. The choice makes up to
// eight of them on the extraction's critical path, one after the other on one
// core: target at most 0.5 s each.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/scan_walk.h"
#include "engine/extraction/trajectory_choice.h"
#include "testing/trajectory_eval.h"

using namespace talvex;

namespace {

const std::vector<VaruBridge::TumPose>& truth() {
    static const std::vector<VaruBridge::TumPose> t = [] {
        std::vector<VaruBridge::TumPose> out;
        quarlis::bench::decodedWalk(180);
        for (const auto& p : quarlis::testing::readTum((quarlis::bench::workDir() / "scan/truth/truth.tum").string()))
            out.push_back({p.time, p.pose.t, p.pose.R.toQuaternion()});
        return out;
    }();
    return t;
}

void BM_WallMeasure(benchmark::State& state) {
    const auto& walk = quarlis::bench::decodedWalk(180);
    const auto& traj = truth();
    double cm = 0;
    for (auto _ : state) {
        const auto w = LivoBridge::epaisseurMurs(walk.scans, traj, 0.5, 40);
        if (!w) {
            state.SkipWithError("no wall measure");
            return;
        }
        benchmark::DoNotOptimize(*w);
        cm = *w;
    }
    state.counters["walls_cm"] = cm;
    state.counters["poses"] = double(traj.size());
    state.counters["sweeps"] = double(walk.scans.size());
}
BENCHMARK(BM_WallMeasure)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

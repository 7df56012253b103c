// The wall-thickness measure of the trajectory choice on a 3-minute walk
// (Livox sweeps of 20000 points at 10 Hz: about 400 sweeps used, about 20,000
// neighbourhoods analysed) along the generator's truth. The choice makes up to
// eight of them on the extraction's critical path, one after the other on one
// core: target at most 0.5 s each. BM_WallMeasureTour runs it on the default
// extraction tour (85 s) along its truth when QUARLIS_BENCH_CACHE holds it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench/scan_walk.h"
#include "engine/extraction/trajectory_choice.h"
#include "testing/trajectory_eval.h"

using namespace talvex;

namespace {

std::vector<VaruBridge::TumPose> readTruth(const std::filesystem::path& file) {
    std::vector<VaruBridge::TumPose> out;
    for (const auto& p : quarlis::testing::readTum(file.string())) out.push_back({p.time, p.pose.t, p.pose.R.toQuaternion()});
    return out;
}

// The measure along `traj`, its figure printed with every digit so that runs
// before and after a change compare exactly.
void measure(benchmark::State& state, const char* name, const std::vector<talvex::LidarScan>& scans,
             const std::vector<VaruBridge::TumPose>& traj) {
    double cm = 0;
    for (auto _ : state) {
        const auto w = LivoBridge::epaisseurMurs(scans, traj, 0.5, 40);
        if (!w) {
            state.SkipWithError("no wall measure");
            return;
        }
        benchmark::DoNotOptimize(*w);
        cm = *w;
    }
    std::printf("%s walls_cm %.17g\n", name, cm);
    state.counters["walls_cm"] = cm;
    state.counters["poses"] = double(traj.size());
    state.counters["sweeps"] = double(scans.size());
}

void BM_WallMeasure(benchmark::State& state) {
    const auto& walk = quarlis::bench::decodedWalk(180);
    static const auto truth = readTruth(quarlis::bench::workDir() / "scan/truth/truth.tum");
    measure(state, "walk", walk.scans, truth);
}
BENCHMARK(BM_WallMeasure)->Unit(benchmark::kMillisecond)->Iterations(5)->MeasureProcessCPUTime();

struct Tour {
    std::vector<talvex::LidarScan> scans;
    std::vector<VaruBridge::TumPose> truth;
};

// The tour as the extraction benchmark leaves it in its cache; empty when absent.
const Tour& tour() {
    static const Tour t = [] {
        Tour out;
        const char* cache = std::getenv("QUARLIS_BENCH_CACHE");
        if (!cache) return out;
        const std::filesystem::path dir = std::filesystem::path(cache) / "tour";
        if (!std::filesystem::exists(dir / "LIDAR_tour.bag") || !std::filesystem::exists(dir / "truth/truth.tum"))
            return out;
        talvex::RosbagReader reader((dir / "LIDAR_tour.bag").string());
        out.scans = talvex::RosMessageDecoder::readLidarBag(reader).scans;
        out.truth = readTruth(dir / "truth/truth.tum");
        return out;
    }();
    return t;
}

void BM_WallMeasureTour(benchmark::State& state) {
    const Tour& t = tour();
    if (t.scans.empty()) {
        state.SkipWithError("no cached tour (QUARLIS_BENCH_CACHE)");
        return;
    }
    measure(state, "tour", t.scans, t.truth);
}
BENCHMARK(BM_WallMeasureTour)->Unit(benchmark::kMillisecond)->Iterations(5)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();

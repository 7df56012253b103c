// The wall-thickness measure of the trajectory choice on a 3-minute walk
// (Livox sweeps of 20000 points at 10 Hz: about 400 sweeps used, about 20,000
// neighbourhoods analysed) along the generator's truth. The choice makes up to
// eight of them on the extraction's critical path, one after the other on one
// core: target at most 0.5 s each. BM_WallMeasureTour runs it on the default
// extraction tour (85 s) along its truth when QUARLIS_BENCH_CACHE holds it.
// BM_CloudTour/P rebuilds the tour's cloud after the choice (re-projection
// from the sweep file, the voxel grids in P passes over it, the means and the
// isolated points) along the same truth, with the growth of the peak memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/peak_memory.h"
#include "bench/scan_walk.h"
#include "engine/core/common/env.h"
#include "engine/extraction/reproject.h"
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

void BM_CloudTour(benchmark::State& state) {
    const Tour& t = tour();
    if (t.scans.empty()) {
        state.SkipWithError("no cached tour (QUARLIS_BENCH_CACHE)");
        return;
    }
    static const std::unique_ptr<VaruBridge::SweepFile> file = [&] {
        auto f = std::make_unique<VaruBridge::SweepFile>((quarlis::bench::workDir() / "tour-sweeps.bin").string());
        for (LidarScan s : t.scans) f->append(std::move(s));
        f->finish();
        return f;
    }();
    if (!file->ok()) {
        state.SkipWithError("sweep file not written");
        return;
    }
    setEnvVar("DODUZ_VOXEL_PASSES", std::to_string(state.range(0)));
    const std::vector<LidarScan> hollow = file->hollow();
    int64_t points = 0;
    double rise = 0;
    for (auto _ : state)
        rise = quarlis::bench::peakRiseMiBOf([&] {
            points = VaruBridge::reproject(hollow, t.truth, 0.3, 60, true, nullptr, file.get()).count();
        });
    setEnvVar("DODUZ_VOXEL_PASSES", std::nullopt);
    state.counters["points"] = double(points);
    state.counters["peak_rise_MB"] = rise;
}
BENCHMARK(BM_CloudTour)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

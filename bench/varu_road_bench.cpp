// Extraction speed on the VARU road: the three-minute scansim walk through
// doduz_extract_bag with the real runner gorran (replaying the walk's truth
// in its scripted mode until our VARU has its SLAM engine), default settings
// (the runner's loop wait included), the engine limited to 2 and then 8
// processors. Targets: >= 2 x real time on 2 processors, >= 5 x on 8. The
// phases come from the bridge's own clock; decoding is timed on its own and
// finishing is the rest. The continuous-tracking trials and the choice
// between them run only once a trial back end is installed in the engine.
// One figure per process on a machine limited to those processors:
//   taskset -c 0,1 bench_varu_road --benchmark_filter=BM_VaruRoad/2
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench/scan_walk.h"
#include "engine/core/common/env.h"
#include "engine/core/common/parallel.h"
#include "engine/extraction/varu_bridge.h"
#include "engine/interface/options.h"
#include "talvex.h"
#include "testing/build_paths.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double peakMegabytes() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

// The runner as the application ships it, its configuration beside it with
// the script that replays the walk's truth.
std::string runner() {
    static const std::string path = [] {
        const fs::path dir = quarlis::bench::workDir() / "runner";
        fs::create_directories(dir);
        fs::create_symlink(quarlis::testing::gorranProgram(), dir / "gorran");
        fs::copy(quarlis::testing::varuConfigDir(), dir / "config-doduz", fs::copy_options::recursive);
        const auto& walk = quarlis::bench::generatedWalk();
        std::ofstream(dir / "config-doduz/scripted.json")
            << R"({"trajectory": ")" << (fs::path(walk.bagPath).parent_path() / "truth/truth.tum").string()
            << R"(", "lag": 3, "submap_frames": 10})";
        return (dir / "gorran").string();
    }();
    return path;
}

void BM_VaruRoad(benchmark::State& state) {
    const auto& walk = quarlis::bench::generatedWalk();
    const std::string tool = runner();
    const int processors = int(state.range(0));
    talvex::setProcessorCountForTesting(processors);
    talvex::EngineOptions::reset();
    doduz_set_min_range(0.3);
    talvex::setEnvVar("DODUZ_VARU_BIN", tool);
    double total = 0, decoding = 0;
    talvex::VaruBridge::RunTimings phases;
    int64_t points = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        const int64_t h = doduz_extract_bag(walk.bagPath.c_str(), 0);
        total += since(t0);
        points = doduz_cloud_count(h);
        doduz_close_cloud(h);
        const auto p = talvex::VaruBridge::lastRunTimings();
        phases.feedFiles += p.feedFiles;
        phases.runner += p.runner;
        phases.comparison += p.comparison;
        phases.repairs += p.repairs;
        phases.trials += p.trials;
        phases.cloud += p.cloud;

        // Decoding on its own, as the extraction does it first.
        state.PauseTiming();
        t0 = Clock::now();
        talvex::RosbagReader reader(walk.bagPath);
        const auto bag = talvex::RosMessageDecoder::readLidarBag(reader);
        decoding += since(t0);
        state.ResumeTiming();
    }
    talvex::setEnvVar("DODUZ_VARU_BIN", std::nullopt);
    talvex::setProcessorCountForTesting(0);
    const double n = double(state.iterations());
    const double perRun = total / n;
    const double bridge =
        (phases.feedFiles + phases.runner + phases.comparison + phases.repairs + phases.trials + phases.cloud) / n;
    const double finishing = perRun - decoding / n - bridge;
    state.counters["walk_s"] = walk.duration;
    state.counters["x_real_time"] = walk.duration / perRun;
    state.counters["points"] = double(points);
    state.counters["peak_MB"] = peakMegabytes();
    state.counters["decoding_s"] = decoding / n;
    state.counters["feed_files_s"] = phases.feedFiles / n;
    state.counters["runner_s"] = (phases.runner + phases.comparison) / n;
    state.counters["trials_choice_s"] = phases.trials / n;
    state.counters["reprojection_s"] = phases.cloud / n;
    state.counters["finishing_s"] = finishing;
    std::printf("VARU road on %d processors: %.1f s for a %.0f s walk, %.1f x real time (targets >= 2 on 2, >= 5 on "
                "8); decoding %.1f s, feed files %.1f s, configuration and runner %.1f s, comparison run %.1f s, "
                "guards and repairs %.1f s, trials and choice %.1f s, re-projection %.1f s, finishing (ground fill, "
                "operator trail, stores) %.1f s; %lld points, peak memory %.0f MB\n",
                processors, perRun, walk.duration, walk.duration / perRun, decoding / n, phases.feedFiles / n,
                phases.runner / n, phases.comparison / n, phases.repairs / n, phases.trials / n, phases.cloud / n,
                finishing, (long long)points, peakMegabytes());
}
BENCHMARK(BM_VaruRoad)->Arg(2)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

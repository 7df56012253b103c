// Extraction speed on the VARU road: the three-minute scansim walk through
// doduz_extract_bag with the real runner gorran (replaying the walk's truth
// in its scripted mode until our VARU has its SLAM engine), default settings
// (the runner's loop wait included), the engine limited to 2 and then 8
// processors. Targets: >= 2 x real time on 2 processors, >= 5 x on 8. Each
// phase is also timed on its own: decoding, feed files, runner, re-projection;
// the rest of the extraction (configuration, guards, repairs, finishing) is
// reported as the remainder. The continuous-tracking trials and the choice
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
#include "engine/core/common/subprocess.h"
#include "engine/core/interface/options.h"
#include "engine/extraction/feed_files.h"
#include "engine/extraction/reproject.h"
#include "engine/extraction/tum.h"
#include "talvex.h"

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
        fs::create_symlink(GORRAN_PATH, dir / "gorran");
        fs::copy(VARU_CONFIG_DIR, dir / "config-doduz", fs::copy_options::recursive);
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
    double total = 0, decoding = 0, feed = 0, run = 0, reproject = 0;
    int64_t points = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        const int64_t h = doduz_extract_bag(walk.bagPath.c_str(), 0);
        total += since(t0);
        points = doduz_cloud_count(h);
        doduz_close_cloud(h);

        // The phases on their own, on the same inputs.
        state.PauseTiming();
        t0 = Clock::now();
        talvex::RosbagReader reader(walk.bagPath);
        auto bag = talvex::RosMessageDecoder::readLidarBag(reader);
        decoding += since(t0);
        const fs::path work = quarlis::bench::workDir() / "phases";
        fs::create_directories(work);
        t0 = Clock::now();
        talvex::VaruBridge::dumpRaw(bag.scans, bag.imu, work.string());
        feed += since(t0);
        talvex::ChildCommand c;
        c.argv = {tool, (work / "scans.bin").string(), (work / "imu.bin").string(),
                  (fs::path(tool).parent_path() / "config-doduz").string(), (work / "traj.tum").string()};
        c.err = talvex::ChildCommand::Err::Discard;
        talvex::setEnvVar("DODUZ_VARU_LOOP_WAIT", "15");
        t0 = Clock::now();
        talvex::runChild(c);
        run += since(t0);
        talvex::setEnvVar("DODUZ_VARU_LOOP_WAIT", std::nullopt);
        const auto traj = talvex::VaruBridge::loadTUM((work / "traj.tum").string()).value_or(
            std::vector<talvex::VaruBridge::TumPose>{});
        t0 = Clock::now();
        const auto cloud = talvex::VaruBridge::reproject(bag.scans, traj, 0.3, 60, true);
        reproject += since(t0);
        fs::remove_all(work);
        state.ResumeTiming();
    }
    talvex::setEnvVar("DODUZ_VARU_BIN", std::nullopt);
    talvex::setProcessorCountForTesting(0);
    const double n = double(state.iterations());
    const double perRun = total / n;
    state.counters["walk_s"] = walk.duration;
    state.counters["x_real_time"] = walk.duration / perRun;
    state.counters["points"] = double(points);
    state.counters["peak_MB"] = peakMegabytes();
    state.counters["decoding_s"] = decoding / n;
    state.counters["feed_files_s"] = feed / n;
    state.counters["runner_s"] = run / n;
    state.counters["reprojection_s"] = reproject / n;
    const double rest = perRun - (decoding + feed + run + reproject) / n;
    state.counters["rest_s"] = rest;
    std::printf("VARU road on %d processors: %.1f s for a %.0f s walk, %.1f x real time (targets >= 2 on 2, >= 5 on "
                "8); decoding %.1f s, feed files %.1f s, runner %.1f s, trials 0 s (none installed), re-projection "
                "%.1f s, configuration, guards, repairs and finishing %.1f s; %lld points, peak memory %.0f MB\n",
                processors, perRun, walk.duration, walk.duration / perRun, decoding / n, feed / n, run / n,
                reproject / n, rest, (long long)points, peakMegabytes());
}
BENCHMARK(BM_VaruRoad)->Arg(2)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

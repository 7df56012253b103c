// The whole default extraction (the VARU road with the real runner gorran,
// its seven trelk trials beside it, the trajectory choice, the repairs,
// re-projection, voxelisation, the isolated points filter and the operator
// trail, then the PLY written) on the default scansim tour (one round of the
// building, 85 s) and on a 10-minute scansim walk, the engine limited to 2,
// 4 and then 8 processors. Targets: >= 1.5 x real time on 2 processors, >= 5 x
// on 8. Each stage of the job's own path is listed with its wall and
// processor time (the engine's threads plus the runner it waited for) and
// the engine's peak memory as it ended, which shows the stage that sets the
// peak (target: at most twice the final cloud's arrays); the stages add up
// to the wall time. The trials and the walls they measure as they end run
// beside that path and are listed apart.
//
// The two walks are generated once into a cache folder that later runs reuse:
// QUARLIS_BENCH_CACHE, else bench-cache in the build folder. One figure per
// process, on a machine limited to those processors:
//   taskset -c 0,1 bench_extraction_default --benchmark_filter='BM_ExtractionDefault/0/2'
//   taskset -c 0-7 bench_extraction_default --benchmark_filter='BM_ExtractionDefault/1/8'
// (first argument: 0 the tour, 1 the 10-minute walk). QUARLIS_BENCH_KEEP_PLY
// names a file the written cloud is copied to.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/work_dir.h"
#include "engine/core/common/env.h"
#include "engine/core/common/parallel.h"
#include "engine/extraction/extraction_times.h"
#include "engine/interface/options.h"
#include "engine/interface/stores.h"
#include "talvex.h"
#include "testing/build_paths.h"
#include "testing/scansim/scansim.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Walk {
    std::string bag;
    double seconds = 0;
};

fs::path cacheDir() {
    if (auto dir = talvex::getEnv("QUARLIS_BENCH_CACHE"); dir && !dir->empty()) return *dir;
    return fs::path(quarlis::testing::binaryDir()) / "bench-cache";
}

// A scan made once: its folder counts only once the marker beside the bag
// says the generator finished (an interrupted run makes it again).
Walk cachedWalk(const std::string& name, double seconds) {
    const fs::path dir = cacheDir() / name;
    const fs::path marker = dir / "complete.txt";
    quarlis::scansim::ScanSimOptions options;
    options.durationSeconds = seconds;
    options.writeLabels = false;
    options.scanName = name;
    if (std::ifstream in{marker}; in) {
        Walk w;
        in >> w.seconds;
        w.bag = (dir / ("LIDAR_" + name + ".bag")).string();
        if (w.seconds > 0 && fs::exists(w.bag)) return w;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    std::printf("generating the %s walk into %s (once)\n", name.c_str(), dir.string().c_str());
    const auto start = Clock::now();
    const auto r = quarlis::scansim::generateScan(dir.string(), options);
    if (!r.ok) {
        std::fprintf(stderr, "scansim failed: %s\n", r.error.c_str());
        return {};
    }
    std::printf("generated in %.0f s: %.0f s of walk, %.0f MB of bag\n",
                std::chrono::duration<double>(Clock::now() - start).count(), r.duration,
                double(fs::file_size(r.bagPath)) / 1e6);
    std::ofstream(marker) << r.duration << "\n";
    return {r.bagPath, r.duration};
}

const Walk& walkOf(int which) {
    if (which == 1) {
        static const Walk tenMinutes = cachedWalk("walk600", 600);
        return tenMinutes;
    }
    static const Walk tour = cachedWalk("tour", 0);
    return tour;
}

// The runner as the application ships it, its configuration beside it.
std::string runner() {
    static const std::string path = [] {
        const fs::path dir = quarlis::bench::workDir() / "runner";
        fs::create_directories(dir);
        fs::create_symlink(quarlis::testing::gorranProgram(), dir / "gorran");
        fs::copy(quarlis::testing::varuConfigDir(), dir / "config-doduz", fs::copy_options::recursive);
        return (dir / "gorran").string();
    }();
    return path;
}

struct Usage {
    double cpu = 0;
    double peakSelfMb = 0, peakChildMb = 0;
};

Usage usage() {
    auto seconds = [](const rusage& u) {
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
    };
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return {seconds(self) + seconds(children), double(self.ru_maxrss) / 1024.0, double(children.ru_maxrss) / 1024.0};
}

void BM_ExtractionDefault(benchmark::State& state) {
    const Walk& walk = walkOf(int(state.range(0)));
    if (walk.bag.empty()) {
        state.SkipWithError("no walk");
        return;
    }
    const int processors = int(state.range(1));
    talvex::setProcessorCountForTesting(processors);
    talvex::EngineOptions::reset();
    doduz_set_min_range(0.3);  // as the window's default: the operator's trail goes too
    talvex::setEnvVar("DODUZ_VARU_BIN", runner());
    talvex::setEnvVar("DODUZ_LIVO_BIN", quarlis::testing::trelkProgram());
    const std::string ply = (quarlis::bench::workDir() / "cloud.ply").string();

    for (auto _ : state) {
        const Usage u0 = usage();
        const auto t0 = Clock::now();
        const int64_t h = doduz_extract_bag(walk.bag.c_str(), 0);
        const auto t1 = Clock::now();
        const double cpu1 = usage().cpu;
        const int64_t written = h >= 1 ? doduz_save_cloud(h, ply.c_str(), 0, 0) : -1;
        const auto t2 = Clock::now();
        const Usage u2 = usage();
        const int64_t points = doduz_cloud_count(h);
        doduz_close_cloud(h);
        if (h < 1 || written < 0) {
            state.SkipWithError("extraction failed");
            break;
        }

        const double total = std::chrono::duration<double>(t2 - t0).count();
        const auto record = talvex::ExtractionTimes::last();
        std::printf("\n%s walk (%.0f s) on %d processors: %.1f s, %.2f x real time (targets >= 1.5 on 2, >= 5 on 8), "
                    "processor time %.1f s (%.2f processors busy on average); %lld points; road %s\n",
                    state.range(0) == 0 ? "default tour" : "10-minute", walk.seconds, processors, total,
                    walk.seconds / total, u2.cpu - u0.cpu, (u2.cpu - u0.cpu) / total, (long long)points,
                    talvex::SlamChoixStore::get().first.c_str());
        std::printf("  %-34s %9s %9s %9s\n", "stage", "wall s", "cpu s", "peak MB");
        double sumWall = 0, sumCpu = 0;
        for (const auto& s : record.stages) {
            std::printf("  %-34s %9.2f %9.2f %9.0f\n", s.name.c_str(), s.wall, s.cpu, s.peakMb);
            sumWall += s.wall;
            sumCpu += s.cpu;
        }
        const double writing = std::chrono::duration<double>(t2 - t1).count();
        std::printf("  %-34s %9.2f %9.2f\n", "writing (PLY)", writing, u2.cpu - cpu1);
        sumWall += writing;
        std::printf("  %-34s %9.2f %9.2f   (%.1f %% of the wall time)\n", "sum of the stages", sumWall, sumCpu,
                    100 * sumWall / total);
        double besideCpu = 0;
        std::printf("  beside the stages:\n");
        for (const auto& s : record.beside) {
            std::printf("  %-34s %9.2f %9.2f\n", s.name.c_str(), s.wall, s.cpu);
            if (s.name.rfind("essai", 0) == 0) besideCpu += s.cpu;
        }
        std::printf("  peak resident memory: engine %.0f MB, largest child %.0f MB\n", u2.peakSelfMb, u2.peakChildMb);
        // A copy of the cloud to compare two builds' outputs byte for byte.
        if (auto keep = talvex::getEnv("QUARLIS_BENCH_KEEP_PLY"); keep && !keep->empty()) {
            std::error_code ec;
            fs::copy_file(ply, *keep, fs::copy_options::overwrite_existing, ec);
            if (ec) std::fprintf(stderr, "cannot keep the cloud as %s: %s\n", keep->c_str(), ec.message().c_str());
        }

        state.SetIterationTime(total);
        state.counters["walk_s"] = walk.seconds;
        state.counters["x_real_time"] = walk.seconds / total;
        state.counters["cpu_s"] = u2.cpu - u0.cpu;
        state.counters["trials_cpu_s"] = besideCpu;
        state.counters["stages_vs_wall_pct"] = 100 * sumWall / total;
        state.counters["points"] = double(points);
        state.counters["peak_MB"] = u2.peakSelfMb;
    }
    talvex::setEnvVar("DODUZ_VARU_BIN", std::nullopt);
    talvex::setEnvVar("DODUZ_LIVO_BIN", std::nullopt);
    talvex::setProcessorCountForTesting(0);
}
BENCHMARK(BM_ExtractionDefault)
    ->ArgsProduct({{0, 1}, {2, 4, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();

}  // namespace

// Extraction speed: a three-minute scansim walk through the synthetic building
// turned into a registered cloud by the built-in road, with the engine limited
// to 2 and then 8 processors. Reported as a multiple of real time (the walk's
// duration over the wall time; target >= 10 on 2 processors) with the
// process's peak resident memory. For a figure per processor count and a
// machine limited to those processors, run one argument per process, e.g.
//   taskset -c 0,1 bench_extraction --benchmark_filter=BM_ExtractWalk/2
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/scan_walk.h"
#include "engine/core/common/parallel.h"
#include "engine/interface/options.h"
#include "talvex.h"

namespace {

// The walk's bag and the recording length its sweeps cover.
struct Walk {
    std::string bag;
    double seconds = 0;
};

const Walk& walk() {
    static const Walk w{quarlis::bench::generatedWalk().bagPath, quarlis::bench::generatedWalk().duration};
    return w;
}

double peakMegabytes() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_ExtractWalk(benchmark::State& state) {
    const Walk& w = walk();
    const int processors = int(state.range(0));
    talvex::setProcessorCountForTesting(processors);
    talvex::EngineOptions::reset();
    doduz_set_use_varu(0);  // the built-in road, without looking for the runner
    doduz_set_min_range(0.3);  // as the demo: the operator's trail goes too
    double wall = 0;
    int64_t points = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const int64_t h = doduz_extract_bag(w.bag.c_str(), 0);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        points = doduz_cloud_count(h);
        doduz_close_cloud(h);
    }
    talvex::setProcessorCountForTesting(0);
    const double perRun = wall / double(state.iterations());
    const double factor = w.seconds / perRun;
    state.counters["walk_s"] = w.seconds;
    state.counters["x_real_time"] = factor;
    state.counters["points"] = double(points);
    state.counters["peak_MB"] = peakMegabytes();
    std::printf("extraction on %d processors: %.1f s for a %.0f s walk, %.1f x real time (target >= 10 on 2), "
                "%lld points, peak memory so far %.0f MB\n",
                processors, perRun, w.seconds, factor, (long long)points, peakMegabytes());
}
BENCHMARK(BM_ExtractWalk)->Arg(2)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

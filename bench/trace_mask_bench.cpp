// The replay's operator-trace mask on one thread: a 3-minute scansim walk of
// about 10 million points placed on its truth, with the path sampled every
// 0.1 s from the truth's trajectory (1,800 samples).
// Counters: "mpoints_per_s" and "target_ratio" (the rate over the target of
// 5 million points a second; 1 or more meets it).
#include "app/viewer/trace_mask.h"
#include "testing/peers.h"
#include "testing/scansim/labelled_cloud.h"
#include "testing/scansim/scansim.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

namespace {

void BM_TraceMask10M(benchmark::State& state)
{
  quarlis::testing::TempDir dir;
  quarlis::scansim::ScanSimOptions o;
  o.durationSeconds = 180;
  o.pointsPerSweep = 6200;
  o.noiseFraction = 0;
  const auto made = quarlis::scansim::generateScan(dir.path(), o);
  if (!made.ok) {
    state.SkipWithError(made.error.c_str());
    return;
  }
  std::vector<float> xyz;
  std::vector<uint8_t> labels;
  if (!quarlis::scansim::labelledCloud(dir.path(), made.bagPath, xyz, labels)) {
    state.SkipWithError("labels and points do not pair");
    return;
  }
  const auto replay = quarlis::app::PathReplay::fromText(
      QString::fromStdString(quarlis::testing::readFile(dir.file("truth/truth.tum"))));
  if (!replay) {
    state.SkipWithError("no trajectory");
    return;
  }
  const std::vector<double> path = quarlis::app::tracePathSamples(*replay);
  const int64_t n = int64_t(xyz.size() / 3);
  double seconds = 0;
  int64_t hidden = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<uint8_t> mask = quarlis::app::masqueTraceOperateur(xyz.data(), n, path, nullptr);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    hidden = std::count(mask.begin(), mask.end(), uint8_t(0));
    benchmark::DoNotOptimize(mask.data());
  }
  state.counters["points"] = double(n);
  state.counters["samples"] = double(path.size() / 3);
  state.counters["hidden"] = double(hidden);
  state.counters["mpoints_per_s"] = double(n) / seconds / 1e6;
  state.counters["target_ratio"] = double(n) / seconds / 5e6;
}
BENCHMARK(BM_TraceMask10M)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

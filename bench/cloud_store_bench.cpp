// Handle access on a 50-million-point cloud: counting must not copy arrays,
// filling a sample is bounded by the sample.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/core/geometry/cloud_store.h"

extern "C" {
// Declared by hand with C linkage, so the linker does not compare parameter types: these
// signatures must match the engine's definitions exactly.
int64_t doduz_cloud_count(int64_t h);
int64_t doduz_cloud_fill(int64_t h, int64_t maxPoints, float* xyz, uint8_t* rgb);
}

namespace {

int64_t bigCloud() {
    // Built on the first call and shared by both benchmarks through its handle, which stays
    // registered for the whole run.
    static int64_t h = [] {
        talvex::PointCloud c;
        const size_t n = 50'000'000;
        c.x.assign(n, 1.0f);
        c.y.assign(n, 2.0f);
        c.z.assign(n, 3.0f);
        c.intensity.assign(n, 7);
        return talvex::CloudStore::add(std::move(c));
    }();
    return h;
}

void BM_CloudCount50M(benchmark::State& state) {
    const int64_t h = bigCloud();
    for (auto _ : state) benchmark::DoNotOptimize(doduz_cloud_count(h));
}
BENCHMARK(BM_CloudCount50M);

void BM_CloudFill50M(benchmark::State& state) {
    const int64_t h = bigCloud();
    const int64_t m = state.range(0);
    // Three values per point, sized for the largest fill m allows, and allocated outside the timed
    // loop.
    std::vector<float> xyz(size_t(3 * m));
    std::vector<uint8_t> rgb(size_t(3 * m));
    for (auto _ : state) benchmark::DoNotOptimize(doduz_cloud_fill(h, m, xyz.data(), rgb.data()));
    // Counts the m points asked for, not the call's result; neither argument exceeds the cloud's
    // 50 million.
    state.SetItemsProcessed(state.iterations() * m);
}
BENCHMARK(BM_CloudFill50M)->Arg(2'000'000)->Arg(50'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

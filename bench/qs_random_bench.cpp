// The program's own introsort of 10^6 time-keyed point indices beside
// std::sort on the same input (target: within 1.2x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "patches/qs_random/qs_random.h"

namespace {

const std::vector<double>& times() {
    static std::vector<double> t = [] {
        std::mt19937 rng(1);
        std::vector<double> v(1'000'000);
        // Sweep-like times: mostly increasing with jitter and many ties.
        for (size_t i = 0; i < v.size(); ++i) v[i] = double(i / 4) * 1e-6 + double(rng() % 50) * 1e-6;
        return v;
    }();
    return t;
}

void BM_IntrosortTimeKeyed(benchmark::State& state) {
    const auto& t = times();
    std::vector<int32_t> idx(t.size());
    for (auto _ : state) {
        std::iota(idx.begin(), idx.end(), 0);
        qs_random::sortIndicesByTime(idx, t);
        benchmark::DoNotOptimize(idx.data());
    }
}
BENCHMARK(BM_IntrosortTimeKeyed)->Unit(benchmark::kMillisecond);

void BM_StdSortTimeKeyed(benchmark::State& state) {
    const auto& t = times();
    std::vector<int32_t> idx(t.size());
    for (auto _ : state) {
        std::iota(idx.begin(), idx.end(), 0);
        std::sort(idx.begin(), idx.end(), [&](int32_t a, int32_t b) { return t[size_t(a)] < t[size_t(b)]; });
        benchmark::DoNotOptimize(idx.data());
    }
}
BENCHMARK(BM_StdSortTimeKeyed)->Unit(benchmark::kMillisecond);

}  // namespace

// LAS and E57 writing and reading of 20 million points, in MB/s of file,
// each beside a plain copy of a file of the same size (ratio_vs_copy); and
// CRC-32C over E57 pages on the SSE4.2 path and the portable one (GB/s).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <vector>

#include "bench/file_copy.h"
#include "bench/synthetic_cloud.h"
#include "bench/work_dir.h"
#include "engine/core/io/crc32c.h"
#include "engine/core/io/e57_reader.h"
#include "engine/core/io/e57_writer.h"
#include "engine/core/io/las_reader.h"
#include "engine/core/io/las_writer.h"

namespace fs = std::filesystem;
using namespace talvex;

namespace {

constexpr size_t kPoints = 20'000'000;

using quarlis::bench::copyMBps;
using quarlis::bench::workDir;

const PointCloud& cloud() {
    static const PointCloud c = quarlis::bench::syntheticCloud(kPoints);
    return c;
}

void finish(benchmark::State& state, const fs::path& file) {
    const size_t bytes = fs::file_size(file);
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    state.counters["copy_MB/s"] = copyMBps(bytes);
}

// Times the body in wall-clock seconds and reports its MB/s against a copy.
void run(benchmark::State& state, const fs::path& file, const std::function<void()>& body) {
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        body();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    finish(state, file);
    const double mbps = double(fs::file_size(file)) / 1e6 * double(state.iterations()) / seconds;
    state.counters["MB/s"] = mbps;
    state.counters["ratio_vs_copy"] = mbps / state.counters["copy_MB/s"].value;
}

void BM_LasWrite20M(benchmark::State& state) {
    const auto& c = cloud();
    const fs::path file = workDir() / "w.las";
    run(state, file, [&] { PointCloudExporter::writeLAS(c, file, 1000, 2000, 0, 2154, 1.0, std::nullopt, 2026, 1); });
}
BENCHMARK(BM_LasWrite20M)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_LasRead20M(benchmark::State& state) {
    const fs::path file = workDir() / "r.las";
    PointCloudExporter::writeLAS(cloud(), file, 1000, 2000, 0, 2154, 1.0, std::nullopt, 2026, 1);
    run(state, file, [&] { benchmark::DoNotOptimize(CloudReader::readLAS(file.string()).count()); });
}
BENCHMARK(BM_LasRead20M)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_E57Write20M(benchmark::State& state) {
    const auto& c = cloud();
    const fs::path file = workDir() / "w.e57";
    run(state, file, [&] { PointCloudExporter::writeE57(c, file, true, std::nullopt); });
}
BENCHMARK(BM_E57Write20M)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_E57Read20M(benchmark::State& state) {
    const fs::path file = workDir() / "r.e57";
    PointCloudExporter::writeE57(cloud(), file, true, std::nullopt);
    run(state, file, [&] { benchmark::DoNotOptimize(CloudReader::readE57(file.string()).count()); });
}
BENCHMARK(BM_E57Read20M)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// CRC-32C of 64 MiB cut in 1020-byte pages, as the E57 writer computes it.
template <uint32_t (*Fn)(const void*, size_t)>
void crcPages(benchmark::State& state) {
    if (Fn == crc32cHardware && !crc32cHasHardware()) {
        state.SkipWithError("no SSE4.2 on this processor");
        return;
    }
    std::vector<uint8_t> data(64 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + (i >> 9));
    const size_t pages = data.size() / 1020;
    for (auto _ : state) {
        uint32_t acc = 0;
        for (size_t p = 0; p < pages; ++p) acc ^= Fn(data.data() + p * 1020, 1020);
        benchmark::DoNotOptimize(acc);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * pages * 1020));
}
void BM_Crc32cHardware(benchmark::State& state) { crcPages<crc32cHardware>(state); }
void BM_Crc32cPortable(benchmark::State& state) { crcPages<crc32cPortable>(state); }
BENCHMARK(BM_Crc32cHardware)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32cPortable)->Unit(benchmark::kMillisecond);

}  // namespace

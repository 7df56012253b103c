// The user interface's cloud copy (Talvex::fillCloud: count, fill, intensity,
// bounds, arrays of its own) beside the engine's doduz_cloud_fill alone into
// buffers allocated once: 5 M points, ratio fillCloud / fill (<= 1.5 wanted).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "app/ffi/talvex.h"
#include "bench/work_dir.h"

namespace {

using quarlis::app::Talvex;

constexpr int64_t kPoints = 5'000'000;

// The defaults mark a failed setup: the benchmark skips itself when the handle is below 1 or
// `fill` is null.
struct Cloud {
    Talvex* binding = nullptr;
    int64_t handle = -1;
    int64_t (*fill)(int64_t, int64_t, float*, uint8_t*) = nullptr;
};

// A coloured PLY of kPoints points, opened once in the engine.
const Cloud& cloud() {
    static const Cloud c = [] {
        const std::string path = (quarlis::bench::workDir() / "fill.ply").string();
        {
            // The enclosing block destroys the stream, which flushes and closes the file before
            // openCloudFile reads it.
            std::ofstream out(path, std::ios::binary);
            out << "ply\nformat binary_little_endian 1.0\nelement vertex " << kPoints
                << "\nproperty float x\nproperty float y\nproperty float z\n"
                   "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
            // One vertex as the header declares it: three 4-byte floats and three colour bytes, 15
            // bytes without padding.
            std::vector<char> row(15);
            for (int64_t i = 0; i < kPoints; ++i) {
                // A grid of 2000 points per row, 0.01 apart, in 2500 rows. Point 4001 lies at x
                // 0.01, y 0.02, z 10.
                const float p[3] = {float(i % 2000) * 0.01f, float(i / 2000) * 0.01f, float(i % 13)};
                std::memcpy(row.data(), p, 12);
                // The colour is the low three bytes of the index: point 70000 gets red 112, green
                // 17, blue 1.
                row[12] = char(i), row[13] = char(i >> 8), row[14] = char(i >> 16);
                out.write(row.data(), 15);
            }
        }
        Cloud k;
        k.binding = &Talvex::instance();
        k.handle = k.binding->openCloudFile(QString::fromStdString(path));
        void* lib = Talvex::open();
        // dlsym yields null when the symbol is not found, which the benchmark checks before
        // calling.
        k.fill = reinterpret_cast<decltype(k.fill)>(::dlsym(lib, "doduz_cloud_fill"));
        return k;
    }();
    return c;
}

void BM_FillCloudRatio(benchmark::State& state) {
    const Cloud& c = cloud();
    if (c.handle < 1 || !c.fill) {
        state.SkipWithError("engine or cloud unavailable");
        return;
    }
    // Allocated and zeroed before the loop, so the reference time holds no allocation and no first
    // touch of the pages.
    std::vector<float> xyz(size_t(3 * kPoints));
    std::vector<uint8_t> rgb(size_t(3 * kPoints));
    using Clock = std::chrono::steady_clock;
    double ours = 0, ref = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        // `data` lives to the end of the turn, so its release falls outside both timed spans,
        // while creating its arrays counts for fillCloud.
        auto data = c.binding->fillCloud(c.handle, kPoints);
        benchmark::DoNotOptimize(data.positions.data());
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(c.fill(c.handle, kPoints, xyz.data(), rgb.data()));
        auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        ref += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = double(state.iterations());
    state.counters["fillCloud_ms"] = 1e3 * ours / n;
    state.counters["cloud_fill_ms"] = 1e3 * ref / n;
    // A ratio of totals, equal to the ratio of the means: 30 ms against 20 ms gives 1.5.
    state.counters["ratio"] = ours / ref;
    std::printf("fillCloud of 5 M points %.1f ms, doduz_cloud_fill alone %.1f ms, ratio %.2f (target <= 1.50)\n",
                1e3 * ours / n, 1e3 * ref / n, ours / ref);
}
BENCHMARK(BM_FillCloudRatio)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

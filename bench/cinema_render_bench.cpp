// The cinematic orbit render at the viewer's 1280 x 720 on the caller's
// thread: seconds per frame for clouds of 1, 5 and 10 M points. Target: the
// 288 frames of a 5 M-point cloud within 60 s (0.21 s a frame).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "engine/colour/cinema_render.h"

namespace {

using namespace talvex;

PointCloud cloudOf(size_t n) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0, 1);
    PointCloud c;
    c.x.resize(n);
    c.y.resize(n);
    c.z.resize(n);
    c.intensity.resize(n);
    for (size_t i = 0; i < n; ++i) {  // the surfaces of a 20 x 12 x 6 m hall
        float x = 20 * u(rng), y = 12 * u(rng), z = 6 * u(rng);
        if (i % 3 == 0) z = (i % 2) ? 0 : 6;
        else if (i % 3 == 1) x = (i % 2) ? 0 : 20;
        else y = (i % 2) ? 0 : 12;
        c.x[i] = x;
        c.y[i] = y;
        c.z[i] = z;
        c.intensity[i] = uint8_t(i * 13);
    }
    return c;
}

void BM_CinemaRender(benchmark::State& state) {
    const PointCloud cloud = cloudOf(size_t(state.range(0)) * 1'000'000);
    const std::string out = (std::filesystem::temp_directory_path() / "bench_cinema.rgb").string();
    const int frames = 24;
    for (auto _ : state) {
        if (cinemaRender(cloud, out, 1, frames, 1280, 720, [](double) {}) != 0) state.SkipWithError("render failed");
    }
    std::filesystem::remove(out);
    state.counters["s_per_frame"] = benchmark::Counter(double(frames) * double(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["s_288_frames"] = benchmark::Counter(double(frames) / 288.0 * double(state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CinemaRender)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The 360 camera's gyroscope synchronised with the scanner's IMU over 10- and
// 30-minute overlaps (camera 1 kHz, IMU 200 Hz), on 1 and 8 threads
// (target: 30 minutes within 5 s on 8 threads).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "engine/colour/external360/gyro_sync.h"
#include "engine/core/common/parallel.h"

namespace {

using namespace talvex;
using namespace talvex::External360;

// A walk's rates: slow yaw turns with a sway and noise.
Vec3 rate(double t, std::mt19937& rng) {
    std::normal_distribution<double> n(0, 0.01);
    return {0.2 * std::sin(1.3 * t) + 0.05 * std::sin(7.1 * t) + n(rng),
            0.15 * std::sin(0.9 * t + 1) + n(rng),
            0.8 * std::sin(0.11 * t) * std::sin(0.37 * t) + n(rng)};
}

std::vector<GyroSample> stream(double seconds, double hz, double shiftMs, const Mat3& R, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<GyroSample> out;
    for (int64_t i = 0; double(i) / hz < seconds; ++i) {
        const double t = double(i) / hz;
        out.push_back({t * 1000.0 + shiftMs, R.apply(rate(t, rng))});
    }
    return out;
}

void BM_GyroSync(benchmark::State& state) {
    const double minutes = double(state.range(0));
    setProcessorCountForTesting(int(state.range(1)));
    const auto camera = stream(minutes * 60 + 10, 1000, 0, camFromImu, 1);
    const auto scan = stream(minutes * 60 + 10, 200, 4321.5, Mat3::identity(), 2);
    for (auto _ : state) {
        const auto sync = gyroSync(camera, scan);
        if (!sync) state.SkipWithError("no synchronisation");
        benchmark::DoNotOptimize(sync);
    }
    setProcessorCountForTesting(0);
    state.counters["minutes"] = minutes;
    state.counters["threads"] = double(state.range(1));
}
BENCHMARK(BM_GyroSync)->Args({10, 1})->Args({10, 8})->Args({30, 8})->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(1);

}  // namespace

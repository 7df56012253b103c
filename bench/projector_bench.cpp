// The software projector on 10 M points at 1920×1080 against the floor of
// streaming its input once (a sum over the same arrays with the same number of
// workers); and the lasso crop and brush erase over 10 M points.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "engine/core/common/parallel.h"
#include "engine/core/geometry/cloud_store.h"
#include "talvex.h"

namespace {

constexpr int64_t kPoints = 10'000'000;
// Floats, so that kW / kH gives 1.78 and not the integer 1.
constexpr float kW = 1920, kH = 1080;

// The same points in three forms: plain arrays for the streaming floor, a projector handle for the
// frames, and a stored cloud for the crop and the erase.
struct Scene {
    std::vector<float> xyz;
    std::vector<uint8_t> rgb;
    int64_t projector = 0;
    int64_t cloud = 0;
};

// A room-sized cloud seen from inside: most points in view, some behind.
const Scene& scene() {
    // Built on the first call and shared by all the benchmarks, which fetch it before their timed
    // loops so that generating the points is not measured.
    static Scene s = [] {
        Scene sc;
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(-1, 1);
        sc.xyz.resize(3 * size_t(kPoints));
        sc.rgb.resize(3 * size_t(kPoints));
        talvex::PointCloud c;
        c.x.resize(size_t(kPoints));
        c.y.resize(size_t(kPoints));
        c.z.resize(size_t(kPoints));
        c.red.resize(size_t(kPoints));
        c.green.resize(size_t(kPoints));
        c.blue.resize(size_t(kPoints));
        for (int64_t i = 0; i < kPoints; ++i) {
            // With u in -1 to 1, x spans -10 to 10, y 2 to 14 and z 0 to 3 metres.
            const float x = 10 * u(rng), y = 6 * u(rng) + 8, z = 1.5f * u(rng) + 1.5f;
            sc.xyz[size_t(3 * i)] = c.x[size_t(i)] = x;
            sc.xyz[size_t(3 * i + 1)] = c.y[size_t(i)] = y;
            sc.xyz[size_t(3 * i + 2)] = c.z[size_t(i)] = z;
            // One 32-bit draw supplies three channels from its low bytes: 0x030201 gives red 1,
            // green 2, blue 3.
            const uint32_t v = rng();
            sc.rgb[size_t(3 * i)] = c.red[size_t(i)] = uint8_t(v);
            sc.rgb[size_t(3 * i + 1)] = c.green[size_t(i)] = uint8_t(v >> 8);
            sc.rgb[size_t(3 * i + 2)] = c.blue[size_t(i)] = uint8_t(v >> 16);
        }
        // The projector gets raw pointers into sc. Returning sc moves its vectors at most, which
        // keeps their buffers at the same addresses.
        sc.projector = doduz_proj_create(sc.xyz.data(), sc.rgb.data(), kPoints);
        sc.cloud = talvex::CloudStore::add(std::move(c));
        return sc;
    }();
    return s;
}

// Camera at (0, 0, 1.6) looking along +y, 70° vertical field of view.
std::vector<double> viewProjection() {
    // Half of the 70° field gives t = 1 / tan(35°), about 1.43; dividing it by the aspect a in the
    // first row of proj keeps pixels square.
    const double t = 1.0 / std::tan(35.0 * M_PI / 180.0), a = kW / kH, n = 0.1, f = 100;
    // view: x right, z up, looking along +y -> camera space (x, z, -y)
    const double view[4][4] = {{1, 0, 0, 0}, {0, 0, 1, -1.6}, {0, -1, 0, 0}, {0, 0, 0, 1}};
    // The last row makes w the distance ahead of the camera: the point (0, 10, 1.6) becomes (0, 0,
    // -10) in camera space, hence w = 10 and a depth of about 9.82 / 10 = 0.98.
    const double proj[4][4] = {{t / a, 0, 0, 0}, {0, t, 0, 0}, {0, 0, (f + n) / (n - f), 2 * f * n / (n - f)}, {0, 0, -1, 0}};
    std::vector<double> vp(16);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            double v = 0;
            for (int k = 0; k < 4; ++k) v += proj[r][k] * view[k][c];
            // Stored column by column: the factor of y in w, row 3 and column 1, lands at index 7.
            // Swapping r and c would hand over the transposed matrix.
            vp[size_t(4 * c + r)] = v;
        }
    return vp;
}

// The crop and the erase take the matrix as floats, the projector as doubles.
std::vector<float> viewProjectionF() {
    const std::vector<double> d = viewProjection();
    return std::vector<float>(d.begin(), d.end());
}

// The streaming floor: every byte of the projector's input read once.
double streamOnce(const Scene& s, int workers) {
    // One slot per chunk index, so the workers add up without a lock; k must stay below workers.
    std::vector<double> partial(size_t(workers), 0.0);
    talvex::parallelChunks(kPoints, workers, [&](int k, int64_t b, int64_t e) {
        float f = 0;
        // Unsigned, since 30 million bytes of up to 255 can pass 2^32 and must then wrap without
        // undefined behaviour. The sum has no meaning of its own; it keeps the reads from being
        // optimized away.
        uint32_t c = 0;
        for (int64_t i = 3 * b; i < 3 * e; ++i) {
            f += s.xyz[size_t(i)];
            c += s.rgb[size_t(i)];
        }
        partial[size_t(k)] = double(f) + c;
    });
    double total = 0;
    for (double p : partial) total += p;
    return total;
}

// Takes the fastest of reps runs, the one least disturbed by other load on the machine. With reps
// at 0 it returns 1e30.
double seconds(const std::function<void()>& f, int reps) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

void BM_StreamingFloor(benchmark::State& state) {
    const Scene& s = scene();
    const int workers = int(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(streamOnce(s, workers));
    // Each point is 15 bytes: three 4-byte floats and three colour bytes.
    state.SetBytesProcessed(state.iterations() * kPoints * 15);
}
// Real time, because the work of other threads would be missing from the main thread's CPU time.
BENCHMARK(BM_StreamingFloor)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Colour classes split by depth: the viewer's heaviest mode.
void BM_ProjectorFrame(benchmark::State& state) {
    const Scene& s = scene();
    const int workers = int(state.range(0));
    // Gives the projector the same number of workers as the floor it is compared with.
    talvex::setProcessorCountForTesting(workers);
    const std::vector<double> vp = viewProjection();
    const int32_t nb = 2048;
    // Room for every point to be drawn, two floats each; counts and sums hold one and three
    // entries for each of nb.
    std::vector<float> xy(2 * size_t(kPoints));
    std::vector<int32_t> counts(nb);
    std::vector<double> sums(3 * nb);
    auto frame = [&] {
        return doduz_proj_frame(s.projector, vp.data(), kW, kH, 1, 3, 1, 2, 5, 12, 0, 3, 0, xy.data(),
                                counts.data(), sums.data(), nb);
    };
    // Measured just before the frames and with the same worker count, so that both sides of the
    // ratio meet the same conditions.
    const double floor = seconds([&] { benchmark::DoNotOptimize(streamOnce(s, workers)); }, 5);
    double spent = 0;
    int64_t drawn = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        drawn = frame();
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // Undone before leaving, or the benchmarks that run later would inherit this worker count.
    talvex::setProcessorCountForTesting(0);
    const double perFrame = spent / double(state.iterations());
    state.counters["drawn"] = double(drawn);
    state.counters["floor_ms"] = floor * 1e3;
    // A mean over the frames divided by a best of five, so the ratio leans high: 30 ms over a
    // floor of 20 ms gives 1.5.
    state.counters["x_floor"] = perFrame / floor;  // target: at most 2
    state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_ProjectorFrame)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// A lasso of 240 vertices around the middle of the screen.
void BM_PolygonCrop(benchmark::State& state) {
    const Scene& s = scene();
    const std::vector<float> vp = viewProjectionF();
    std::vector<float> poly;
    for (int k = 0; k < 240; ++k) {
        // The radius swings between 240 and 360 pixels in seven lobes, so the outline is concave
        // in places and stays wholly on the screen.
        const double a = 2 * M_PI * k / 240, r = 300 + 60 * std::sin(7 * a);
        poly.push_back(float(kW / 2 + r * std::cos(a)));
        poly.push_back(float(kH / 2 + r * std::sin(a)));
    }
    int64_t kept = 0;
    for (auto _ : state) {
        const int64_t h = doduz_crop_polygon(s.cloud, vp.data(), poly.data(), 240, kW, kH, 1);
        kept = doduz_cloud_count(h);
        // Each pass makes a new cloud; closing it here keeps the results from piling up in memory.
        doduz_close_cloud(h);
    }
    state.counters["kept"] = double(kept);
    state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_PolygonCrop)->Unit(benchmark::kMillisecond)->UseRealTime();

// A brush stroke of 200 disks of 25 pixels across the screen.
void BM_EraseDisks(benchmark::State& state) {
    const Scene& s = scene();
    const std::vector<float> vp = viewProjectionF();
    std::vector<float> disks;
    // Centres advance 7.5 pixels in x, from 200 to 1692.5, far less than the radius of 25, so
    // neighbouring disks overlap as in a real stroke.
    for (int k = 0; k < 200; ++k) disks.insert(disks.end(), {200.0f + 7.5f * k, 500.0f + 150 * std::sin(k * 0.05f), 25});
    int64_t kept = 0;
    for (auto _ : state) {
        const int64_t h = doduz_erase_disks(s.cloud, vp.data(), disks.data(), 200, kW, kH);
        kept = doduz_cloud_count(h);
        doduz_close_cloud(h);
    }
    state.counters["kept"] = double(kept);
    state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_EraseDisks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The station tour's pieces. Targets: writing a 2000 x 2000 PNG within 1.5
// times a plain copy of a file of the same size (ratio_vs_copy at least
// 0.67); the top view of a 20 M-point cloud within three times one streaming
// pass over its coordinates (ratio_vs_stream at most 3). The sky alignment of
// one station on a 3 M-point sample is reported.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <vector>

#include "bench/file_copy.h"
#include "bench/seconds_of.h"
#include "bench/synthetic_cloud.h"
#include "bench/work_dir.h"
#include "engine/core/io/jpeg_codec.h"
#include "engine/exports/png_writer.h"
#include "engine/exports/station_tour.h"

namespace fs = std::filesystem;
using namespace talvex;
using quarlis::bench::secondsOf;
using quarlis::bench::workDir;

namespace {

// Times PngWriter on noise, which lossless compression can hardly shrink, so the file stays near
// the raw 2000 x 2000 x 3 = 12 MB.
void BM_PngWrite2000(benchmark::State& state) {
    const int w = 2000, h = 2000;
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    std::mt19937 rng(1);
    for (auto& b : rgb) b = uint8_t(rng());
    const fs::path out = workDir() / "bench.png";
    double seconds = 0;
    for (auto _ : state) seconds += secondsOf([&] { PngWriter::write(rgb, w, h, out.string()); });
    // The size is read from the finished file, before it is removed, so the writing and the copy
    // are compared on the same number of bytes.
    const double mb = double(fs::file_size(out)) / 1e6;
    state.counters["MB/s"] = mb * double(state.iterations()) / seconds;
    state.counters["copy_MB/s"] = quarlis::bench::copyMBps(size_t(fs::file_size(out)));
    // This is a ratio of speeds, so higher is better: taking 1.5 times the copy's time gives 1 /
    // 1.5 = 0.67.
    state.counters["ratio_vs_copy"] = state.counters["MB/s"].value / state.counters["copy_MB/s"].value;
    fs::remove(out);
}
BENCHMARK(BM_PngWrite2000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_TopView20M(benchmark::State& state) {
    const PointCloud cloud = quarlis::bench::syntheticCloud(20'000'000);
    // One streaming pass over the coordinates, the better of three.
    double stream = 1e9;
    for (int k = 0; k < 3; ++k) {
        // Storing the sum in a volatile keeps the compiler from dropping the loop as unused work.
        volatile double sink = 0;
        stream = std::min(stream, secondsOf([&] {
                              double s = 0;
                              for (size_t i = 0; i < cloud.x.size(); ++i) s += cloud.x[i] + cloud.y[i] + cloud.z[i];
                              sink = s;
                          }));
    }
    double seconds = 0;
    for (auto _ : state)
        seconds += secondsOf([&] { StationTour::planDeDessus(cloud, workDir().string(), 0.08, 3.0, 4000000); });
    state.counters["stream_s"] = stream;
    // Unlike the PNG ratio this one divides times, the mean run by the fastest pass, so lower is
    // better.
    state.counters["ratio_vs_stream"] = seconds / double(state.iterations()) / stream;
}
BENCHMARK(BM_TopView20M)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// An outdoor station: a ring of buildings around it sampled with 3 M points
// on their walls and roofs, and the photo taken at its centre.
void BM_SkyAlignment3M(benchmark::State& state) {
    struct Block {
        Vec3 lo, hi;
    };
    std::vector<Block> blocks;
    for (int k = 0; k < 16; ++k) {
        // Sixteen steps of pi / 8 close the circle, with d between 12 and 20 m. A block's centre
        // is at least 0.7 d from the origin along x or y while its half width is 0.28 d, so the
        // station stays outside every block.
        const double az = k * std::numbers::pi / 8, d = 12 + 8 * std::fmod(k * 0.37, 1.0), half = 0.28 * d;
        const double h = 4 + 10 * std::fmod(k * 0.618, 1.0);
        const Vec3 c{d * std::cos(az), d * std::sin(az), 0};
        blocks.push_back({{c.x - half, c.y - half, 0}, {c.x + half, c.y + half, h}});
    }
    PointCloud cloud;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0, 1);
    while (cloud.x.size() < 3'000'000) {
        const Block& b = blocks[rng() % blocks.size()];
        Vec3 p{b.lo.x + u(rng) * (b.hi.x - b.lo.x), b.lo.y + u(rng) * (b.hi.y - b.lo.y), u(rng) * b.hi.z};
        // Faces 0 and 1 are the low and high x walls, 2 and 3 the y walls, 4 the roof. The draw
        // ignores area, so a small face gets about as many points as a large one.
        const int face = int(rng() % 5);
        if (face == 4) p.z = b.hi.z;
        else if (face < 2) p.x = face ? b.hi.x : b.lo.x;
        else p.y = face == 3 ? b.hi.y : b.lo.y;
        cloud.x.push_back(float(p.x));
        cloud.y.push_back(float(p.y));
        cloud.z.push_back(float(p.z));
    }
    const Vec3 centre{0, 0, 1.6};
    const Mat3 c2w({0, -1, 0}, {0, 0, -1}, {1, 0, 0});
    const int w = 2048, hgt = 1024;
    std::vector<uint8_t> rgb(size_t(w) * hgt * 3);
    for (int r = 0; r < hgt; ++r)
        for (int c = 0; c < w; ++c) {
            // Pixel centres map linearly to angles: columns span -pi to pi and rows -pi/2 to pi/2,
            // so column 1024 looks about 0.0015 rad past the middle.
            const double az = ((c + 0.5) / w - 0.5) * 2 * std::numbers::pi, el = ((r + 0.5) / hgt - 0.5) * std::numbers::pi;
            const Vec3 d = c2w.apply({std::cos(el) * std::sin(az), std::sin(el), std::cos(el) * std::cos(az)});
            bool wall = false;
            for (const Block& b : blocks) {
                // The ray meets the block if the stretches it spends between each pair of opposite
                // faces overlap. Along +x, the first block (x from 8.64 to 15.36) gives t0 = 8.64
                // and t1 = 15.36, a hit. Starting t0 at 0 rejects blocks behind the station.
                double t0 = 0, t1 = 1e9;
                for (int a = 0; a < 3; ++a) {
                    double ta = (b.lo[a] - centre[a]) / d[a], tb = (b.hi[a] - centre[a]) / d[a];
                    // A negative direction component reaches the high face first, so the two
                    // distances are put in order.
                    if (ta > tb) std::swap(ta, tb);
                    t0 = std::max(t0, ta);
                    t1 = std::min(t1, tb);
                }
                wall = wall || t0 <= t1;
            }
            uint8_t* p = &rgb[(size_t(r) * w + c) * 3];
            p[0] = wall ? 100 : 120, p[1] = wall ? 90 : 170, p[2] = wall ? 80 : 230;
        }
    // The loop below passes a view into this string, so it must outlive every iteration.
    const std::string jpeg = encodeJpeg(w, hgt, rgb.data(), 92);
    // The photo was drawn with c2w, so that is the rotation to recover. The start is turned away
    // from it by about 0.10 rad (5.9 degrees), and multiplying on the right applies that turn in
    // the photo's own axes.
    const Mat3 start = c2w.mul(expSO3({0.02, 0.1, 0.01}));
    for (auto _ : state)
        benchmark::DoNotOptimize(StationTour::alignStation(
            start, centre, {reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size()}, cloud, 1));
}
BENCHMARK(BM_SkyAlignment3M)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

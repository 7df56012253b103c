// Cloud filters at scale. Normals and denoising on 5 million points with 2 and
// 8 chunks, beside Open3D's estimate_normals (hybrid search, same radius, same
// thread count) timed in a Python child on the same cloud: each row prints
// both rates and ours / Open3D. Ground fill on a 30-million-cell grid prints
// its time and the peak memory it adds.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "engine/core/common/subprocess.h"
#include "engine/core/filters/cloud_filters.h"

using namespace talvex;

namespace {

constexpr int64_t kPoints = 5'000'000;

// A furnished room scanned at about 1 cm: floor, ceiling, four walls and
// boxes, with 2 mm of noise.
const PointCloud& roomCloud() {
    static const PointCloud cloud = [] {
        PointCloud c;
        c.x.reserve(kPoints);
        c.y.reserve(kPoints);
        c.z.reserve(kPoints);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(0, 1);
        std::normal_distribution<float> noise(0, 0.002f);
        const float W = 20, D = 12, H = 3;
        while (int64_t(c.x.size()) < kPoints) {
            const float a = u(rng), b = u(rng), pick = u(rng);
            float x, y, z;
            if (pick < 0.35f) { x = a * W; y = b * D; z = 0; }
            else if (pick < 0.6f) { x = a * W; y = b * D; z = H; }
            else if (pick < 0.7f) { x = a * W; y = 0; z = b * H; }
            else if (pick < 0.8f) { x = a * W; y = D; z = b * H; }
            else if (pick < 0.85f) { x = 0; y = a * D; z = b * H; }
            else if (pick < 0.9f) { x = W; y = a * D; z = b * H; }
            else {  // tops of 1 m boxes on a 4 m grid
                const int box = int(u(rng) * 12);
                x = 2 + 4 * float(box % 4) + a;
                y = 2 + 4 * float(box / 4) + b;
                z = 1;
            }
            c.x.push_back(x + noise(rng));
            c.y.push_back(y + noise(rng));
            c.z.push_back(z + noise(rng));
        }
        return c;
    }();
    return cloud;
}

double roomRadius() {
    static const double r = 4 * CloudFilters::medianSpacing(roomCloud(), 3000);
    return r;
}

// Open3D's estimate_normals on the room cloud with `threads` OpenMP threads:
// the best of three runs, in points per second (loading not counted).
double open3dPointsPerSecond(int threads) {
    static std::map<int, double> cache;
    if (auto it = cache.find(threads); it != cache.end()) return it->second;
    const std::string path = "/tmp/quarlis-filters-bench-" + std::to_string(::getpid()) + ".f32";
    {
        const PointCloud& c = roomCloud();
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < c.x.size(); ++i) {
            const float p[3] = {c.x[i], c.y[i], c.z[i]};
            out.write(reinterpret_cast<const char*>(p), sizeof p);
        }
    }
    ChildCommand command;
    command.argv = {"/usr/bin/python3", "-c", R"(
import sys, time
import numpy as np
import open3d as o3d
pts = np.fromfile(sys.argv[1], dtype='<f4').reshape(-1, 3).astype(np.float64)
best = 1e9
for _ in range(3):
    pc = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(pts))
    t = time.perf_counter()
    pc.estimate_normals(o3d.geometry.KDTreeSearchParamHybrid(radius=float(sys.argv[2]), max_nn=int(sys.argv[3])))
    best = min(best, time.perf_counter() - t)
print(best)
)",
                 path, formatShortest(roomRadius()), "60"};
    std::vector<std::string> env = childEnvironment();
    env.push_back("OMP_NUM_THREADS=" + std::to_string(threads));
    command.env = env;
    command.out = ChildCommand::Out::Capture;
    command.err = ChildCommand::Err::Inherit;
    const ChildResult r = runChild(command);
    std::remove(path.c_str());
    const auto seconds = parseDouble(r.stdoutText);
    const double rate = (r.exitCode == 0 && seconds && *seconds > 0) ? double(kPoints) / *seconds : 0;
    if (rate == 0) std::fprintf(stderr, "Open3D reference failed (python3-open3d installed?)\n");
    cache[threads] = rate;
    return rate;
}

// Pins the chunk count of the filters' loops: P processors give P - 1 chunks.
void useChunks(int chunks) { setProcessorCountForTesting(chunks + 1); }

// Our rate from the timed seconds, beside Open3D's with as many threads.
void report(benchmark::State& state, int threads, double seconds) {
    const double ours = double(kPoints) * double(state.iterations()) / seconds;
    const double reference = open3dPointsPerSecond(threads);
    state.counters["points/s"] = ours;
    state.counters["open3d points/s"] = reference;
    state.counters["ours/open3d"] = reference > 0 ? ours / reference : 0;
}

using Clock = std::chrono::steady_clock;

void BM_Normals5M(benchmark::State& state) {
    const int threads = int(state.range(0));
    const PointCloud& room = roomCloud();
    const double radius = roomRadius();
    useChunks(threads);
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        PointCloud c = room;
        state.ResumeTiming();
        const auto t0 = Clock::now();
        CloudFilters::computeNormals(c, radius, std::nullopt);
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        benchmark::DoNotOptimize(c.normals.data());
    }
    setProcessorCountForTesting(0);
    report(state, threads, seconds);
}
BENCHMARK(BM_Normals5M)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Denoise5M(benchmark::State& state) {
    const int threads = int(state.range(0));
    const PointCloud& room = roomCloud();
    const double radius = roomRadius();
    useChunks(threads);
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        PointCloud out = CloudFilters::denoise(room, radius, 6, 2.0, 1.0, false, 1);
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        benchmark::DoNotOptimize(out.x.data());
    }
    setProcessorCountForTesting(0);
    report(state, threads, seconds);
}
BENCHMARK(BM_Denoise5M)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

long statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return 0;
}

// A floor around one station on a grid of about 30 million cells (radius
// 82 m, cell 3 cm): a point in 80 % of the cells, the rest holes.
void BM_GroundFill30MCells(benchmark::State& state) {
    const double radius = 82, cell = 0.03;
    PointCloud floor;
    {
        std::mt19937 rng(2);
        std::uniform_real_distribution<float> u(0, 1);
        const int64_t side = int64_t(2 * radius / cell);
        for (int64_t r = 0; r < side; ++r)
            for (int64_t c = 0; c < side; ++c) {
                const double x = -radius + (double(c) + 0.5) * cell, y = -radius + (double(r) + 0.5) * cell;
                if (x * x + y * y > radius * radius || u(rng) < 0.2f) continue;
                floor.x.push_back(float(x));
                floor.y.push_back(float(y));
                floor.z.push_back(0.004f * (u(rng) - 0.5f));
            }
        floor.intensity.assign(floor.x.size(), 90);
    }
    double peakMb = 0;
    int64_t added = 0;
    for (auto _ : state) {
        state.PauseTiming();
        PointCloud c = floor;
        c.x.reserve(c.x.size() * 5 / 4);  // room for the added points, outside the fill's own peak
        c.y.reserve(c.x.capacity());
        c.z.reserve(c.x.capacity());
        c.intensity.reserve(c.x.capacity());
        std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak resident size
        const long baseKb = statusKb("VmRSS:");
        CloudFilters::FillRandom random(7);
        state.ResumeTiming();
        added = CloudFilters::fillGround(c, {{0, 0}}, radius, cell, 1.6, random);
        state.PauseTiming();
        peakMb = std::max(peakMb, double(statusKb("VmHWM:") - baseKb) / 1024.0);
        state.ResumeTiming();
    }
    const int64_t n = int64_t(2 * radius / cell) + 2;
    state.counters["grid cells"] = double(n * n);
    state.counters["points in"] = double(floor.x.size());
    state.counters["points added"] = double(added);
    state.counters["peak MB"] = peakMb;
}
BENCHMARK(BM_GroundFill30MCells)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

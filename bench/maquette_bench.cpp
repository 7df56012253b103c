// The building model of a tour on a 30-million-point cloud: a two-storey
// block of rooms (walls, floors, ceilings, 2 cm noise) with furniture-like
// clutter, scanned densely around six stations, and a sparse surround beyond
// their 12 m. Rows:
//   BM_ReadCloud      reading the binary PLY file (the reference of the call);
//   BM_Selection      the point selection around the stations at 2 cm, beside
//                     Open3D's voxel_down_sample at 2 cm on the same points
//                     (python3-open3d, timed in a Python child, loading not
//                     counted): ours / open3d is the speed ratio;
//   BM_WholeCall      doduz_build_maquette, reading included, with its ratio
//                     to the read time;
//   BM_Stages         the call's work after reading, by stage.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include "bench/work_dir.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/subprocess.h"
#include "engine/core/io/cloud_files.h"
#include "engine/plan/maquette_export.h"
#include "engine/plan/planar_share.h"
#include "talvex.h"

using namespace talvex;

namespace {

constexpr int64_t kPoints = 30'000'000;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

const std::string& tourDir() {
    static const std::string dir = [] {
        const std::string d = (quarlis::bench::workDir() / "tour").string();
        std::filesystem::create_directories(d);
        std::string nodes = "{\"standard\":1,\"nodes\":[";
        const double st[6][3] = {{3, 3, 1.5}, {10, 4, 1.5}, {17, 6, 1.5}, {4, 6, 4.5}, {12, 5, 4.5}, {18, 3, 4.5}};
        for (int i = 0; i < 6; ++i)
            nodes += std::string(i ? "," : "") + "{\"i\":" + formatInt(i) + ",\"p\":[" + formatShortest(st[i][0]) + "," +
                     formatShortest(st[i][1]) + "," + formatShortest(st[i][2]) + "],\"q\":[0,0,0,1]}";
        nodes += "],\"trajectory\":[]}";
        std::ofstream(d + "/nodes.json") << nodes;
        return d;
    }();
    return dir;
}

// Points on the surfaces of a 20 x 8 m block of two storeys of 3 m, cut into
// rooms every 4 m, plus clutter boxes and a sparse surround out to 60 m.
const std::string& cloudPath() {
    static const std::string path = [] {
        PointCloud c;
        c.x.reserve(kPoints), c.y.reserve(kPoints), c.z.reserve(kPoints);
        c.red.reserve(kPoints), c.green.reserve(kPoints), c.blue.reserve(kPoints);
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<float> u(0, 1);
        std::normal_distribution<float> noise(0, 0.01f);
        const auto put = [&](float x, float y, float z) {
            c.x.push_back(x + noise(rng)), c.y.push_back(y + noise(rng)), c.z.push_back(z + noise(rng));
            c.red.push_back(uint8_t(x * 10)), c.green.push_back(uint8_t(y * 20)), c.blue.push_back(uint8_t(z * 40));
        };
        for (int64_t i = 0; i < kPoints; ++i) {
            const float r = u(rng), a = u(rng), b = u(rng);
            const float storey = u(rng) < 0.5f ? 0 : 3;
            if (r < 0.3f) put(20 * a, 8 * b, storey);                          // floor
            else if (r < 0.5f) put(20 * a, 8 * b, storey + 2.7f);              // ceiling
            else if (r < 0.7f) put(20 * a, u(rng) < 0.5f ? 0 : 8, storey + 2.7f * b);  // long walls
            else if (r < 0.85f) put(4 * std::floor(6 * u(rng)), 8 * a, storey + 2.7f * b);  // cross walls
            else if (r < 0.97f) put(20 * a, 8 * b, storey + 0.8f * u(rng));   // clutter
            else put(-40 + 100 * a, -40 + 100 * b, 10 * u(rng));             // surround
        }
        const std::string p = (quarlis::bench::workDir() / "cloud.ply").string();
        PointCloudExporter::writePLY(c, p, PLYAttributes::rgb({}));
        return p;
    }();
    return path;
}

double readSeconds() {
    static double best = [] {
        double b = 1e9;
        for (int k = 0; k < 3; ++k) {
            const auto t0 = Clock::now();
            PointCloud c = CloudReader::read(cloudPath());
            benchmark::DoNotOptimize(c.x.data());
            b = std::min(b, seconds(t0));
        }
        return b;
    }();
    return best;
}

// Open3D's voxel_down_sample at 2 cm on the cloud's points, best of three.
double open3dSeconds() {
    static double s = [] {
        const PointCloud c = CloudReader::read(cloudPath());
        const std::string f32 = (quarlis::bench::workDir() / "cloud.f32").string();
        {
            std::ofstream out(f32, std::ios::binary);
            std::vector<float> buf(c.x.size() * 3);
            for (size_t i = 0; i < c.x.size(); ++i) buf[3 * i] = c.x[i], buf[3 * i + 1] = c.y[i], buf[3 * i + 2] = c.z[i];
            out.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(buf.size() * 4));
        }
        ChildCommand command;
        command.argv = {"/usr/bin/python3", "-c", R"(
import sys, time
import numpy as np
import open3d as o3d
pts = np.fromfile(sys.argv[1], dtype='<f4').reshape(-1, 3).astype(np.float64)
pc = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(pts))
best = 1e9
for _ in range(3):
    t = time.perf_counter()
    d = pc.voxel_down_sample(0.02)
    best = min(best, time.perf_counter() - t)
print(best)
)",
                        f32};
        command.out = ChildCommand::Out::Capture;
        command.err = ChildCommand::Err::Inherit;
        const ChildResult r = runChild(command);
        std::remove(f32.c_str());
        const auto v = parseDouble(r.stdoutText);
        if (r.exitCode != 0 || !v) std::fprintf(stderr, "Open3D reference failed (python3-open3d installed?)\n");
        return v.value_or(0);
    }();
    return s;
}

void BM_ReadCloud(benchmark::State& state) {
    for (auto _ : state) {
        PointCloud c = CloudReader::read(cloudPath());
        benchmark::DoNotOptimize(c.x.data());
    }
}
BENCHMARK(BM_ReadCloud)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Selection(benchmark::State& state) {
    const PointCloud cloud = CloudReader::read(cloudPath());
    const auto stations = MaquetteExport::lireStations(tourDir());
    size_t kept = 0;
    double total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        kept = MaquetteExport::selectionner(cloud, stations, 12, 0.02).size();
        total += seconds(t0);
    }
    const double ours = total / double(state.iterations()), theirs = open3dSeconds();
    state.counters["selected"] = double(kept);
    state.counters["open3d s"] = theirs;
    state.counters["ours/open3d speed"] = ours > 0 ? theirs / ours : 0;
}
BENCHMARK(BM_Selection)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WholeCall(benchmark::State& state) {
    double total = 0;
    int64_t n = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        n = doduz_build_maquette(cloudPath().c_str(), tourDir().c_str());
        total += seconds(t0);
    }
    state.counters["points"] = double(n);
    state.counters["read s"] = readSeconds();
    state.counters["call/read"] = total / double(state.iterations()) / readSeconds();
}
BENCHMARK(BM_WholeCall)->Unit(benchmark::kMillisecond)->Iterations(3);

// The stages the call runs after reading, each timed on its own.
void BM_Stages(benchmark::State& state) {
    const PointCloud cloud = CloudReader::read(cloudPath());
    const auto stations = MaquetteExport::lireStations(tourDir());
    for (auto _ : state) {
        auto t0 = Clock::now();
        const auto sel = MaquetteExport::selectionner(cloud, stations, 12, 0.02);
        state.counters["select s"] = seconds(t0);
        std::vector<float> xyz;
        xyz.reserve(std::min<size_t>(sel.size(), 5'000'000) * 3);
        const double ratio = std::max(1.0, double(sel.size()) / 5e6);
        for (size_t i = 0; i < std::min<size_t>(sel.size(), 5'000'000); ++i) {
            const uint32_t k = sel[std::min(size_t(double(i) * ratio), sel.size() - 1)];
            xyz.insert(xyz.end(), {cloud.x[k], cloud.y[k], cloud.z[k]});
        }
        t0 = Clock::now();
        benchmark::DoNotOptimize(partSurfacesPlanes(xyz.data(), xyz.size()));
        state.counters["planes s"] = seconds(t0);
        t0 = Clock::now();
        const int64_t n = MaquetteExport::build(cloud, tourDir(), 5'000'000, 12, 0.02);
        state.counters["build s"] = seconds(t0);
        state.counters["points"] = double(n);
    }
}
BENCHMARK(BM_Stages)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

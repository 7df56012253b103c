// The surface mesh's stages. BM_Normals5M: oriented normals of 5 million
// points (the walls, floors and ceilings of a block of rooms, 1 cm noise;
// radius 0.08 m, at most 30 neighbours) beside Open3D's estimate_normals with
// the same search (python3-open3d, as many OpenMP threads as we have
// processors, timed in a Python child, loading not counted): ours/open3d is
// the speed ratio. BM_BuildStages: the whole build on the two-storey scansim
// tour at full size (depth DODUZ_MAILLAGE_PROFONDEUR, else 10), split into
// the selection, the normals and the rest (points file, PoissonRecon,
// SurfaceTrimmer, reading back, glTF), in seconds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <random>

#include "bench/work_dir.h"
#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "engine/core/common/subprocess.h"
#include "engine/plan/maillage_export.h"
#include "engine/plan/maquette_export.h"
#include "testing/tour_scansim.h"
#include "testing/build_paths.h"

using namespace talvex;

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Coordinates in three parallel arrays: index i is the same point in each.
struct Block {
    std::vector<float> x, y, z;
};

// Built once, on first use, from a fixed seed, so that both sides of the comparison get the same
// points and building them is never timed.
const Block& block() {
    static const Block b = [] {
        Block k;
        std::mt19937_64 rng(5);
        std::uniform_real_distribution<float> u(0, 1);
        std::normal_distribution<float> noise(0, 0.01f);
        for (int i = 0; i < 5'000'000; ++i) {
            const float r = u(rng), a = u(rng), c = u(rng);
            float x, y, z;
            // r shares out the points: 30 % floor, 20 % ceiling, 30 % long walls at y = 0 or 8,
            // and 20 % cross walls every 4 m. A draw of 0.5 for the cross wall gives floor(3) = 3,
            // so x = 12.
            if (r < 0.3f) x = 20 * a, y = 8 * c, z = 0;
            else if (r < 0.5f) x = 20 * a, y = 8 * c, z = 2.7f;
            else if (r < 0.8f) x = 20 * a, y = u(rng) < 0.5f ? 0 : 8, z = 2.7f * c;
            else x = 4 * std::floor(6 * u(rng)), y = 8 * a, z = 2.7f * c;
            k.x.push_back(x + noise(rng)), k.y.push_back(y + noise(rng)), k.z.push_back(z + noise(rng));
        }
        return k;
    }();
    return b;
}

// Runs the reference once and keeps its time for later calls. The points go through a temporary
// file of interleaved floats, which the child reads back as rows of three.
double open3dSeconds() {
    static const double s = [] {
        const Block& b = block();
        const std::string f32 = (quarlis::bench::workDir() / "block.f32").string();
        {
            // The inner braces close the stream, so the file is complete before the child opens
            // it.
            std::ofstream out(f32, std::ios::binary);
            for (size_t i = 0; i < b.x.size(); ++i) {
                const float p[3] = {b.x[i], b.y[i], b.z[i]};
                out.write(reinterpret_cast<const char*>(p), sizeof p);
            }
        }
        ChildCommand command;
        // With -c, the file name after the script is sys.argv[1]. The point cloud is made anew
        // before the clock starts in each round, and the better of two rounds is printed.
        command.argv = {"/usr/bin/python3", "-c", R"(
import sys, time
import numpy as np
import open3d as o3d
pts = np.fromfile(sys.argv[1], dtype='<f4').reshape(-1, 3).astype(np.float64)
best = 1e9
for _ in range(2):
    pc = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(pts))
    t = time.perf_counter()
    pc.estimate_normals(o3d.geometry.KDTreeSearchParamHybrid(radius=0.08, max_nn=30))
    best = min(best, time.perf_counter() - t)
print(best)
)",
                        f32};
        std::vector<std::string> env = childEnvironment();
        env.push_back("OMP_NUM_THREADS=" + formatInt(activeProcessorCount()));
        command.env = env;
        // The time comes back on standard output; Python's errors go straight to the terminal.
        command.out = ChildCommand::Out::Capture;
        command.err = ChildCommand::Err::Inherit;
        const ChildResult r = runChild(command);
        std::remove(f32.c_str());
        // Text that isn't a number gives 0, which then shows as a speed ratio of 0.
        return parseDouble(r.stdoutText).value_or(0);
    }();
    return s;
}

void BM_Normals5M(benchmark::State& state) {
    const Block& b = block();
    // Three positions along the middle of the block, 1.5 m up, each inside a different room.
    const std::vector<std::array<double, 3>> stations{{3, 4, 1.5}, {10, 4, 1.5}, {17, 4, 1.5}};
    double total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(MaillageExport::normales(b.x, b.y, b.z, stations, 0.08f, 30).data());
        total += seconds(t0);
    }
    // Ours is the mean over the iterations, theirs the better of two rounds. The child runs after
    // the loop, so it adds nothing to the measured time.
    const double ours = total / double(state.iterations()), theirs = open3dSeconds();
    state.counters["threads"] = activeProcessorCount();
    state.counters["open3d s"] = theirs;
    // Above 1 means ours is faster: 12 s against 3 s gives 4.
    state.counters["ours/open3d speed"] = ours > 0 ? theirs / ours : 0;
}
BENCHMARK(BM_Normals5M)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_BuildStages(benchmark::State& state) {
    const quarlis::testing::TourScan& scan = quarlis::testing::tourScan(2);
    const std::string folder = (quarlis::bench::workDir() / "tour2").string();
    quarlis::testing::writeTour(scan, folder);
    const std::string tour = folder + "/tour";
    // Done before the loop, so the building model's cost stays out of all the stage times.
    MaquetteExport::build(scan.cloud, tour, 5'000'000, 12, 0.02);
    // A directory already set in the environment wins over the one from the build.
    if (!getEnv("DODUZ_POISSON_DIR")) setEnvVar("DODUZ_POISSON_DIR", quarlis::testing::binaryPath("poisson"));
    const auto stations = MaquetteExport::lireStations(tour);
    std::vector<std::array<double, 3>> at;
    for (const auto& s : stations) at.push_back(s.p);
    double selection = 0, normals = 0, whole = 0;
    int64_t triangles = 0;
    size_t points = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        const auto sel = MaquetteExport::selectionner(scan.cloud, stations, 12, 0.02);
        selection += seconds(t0);
        std::vector<float> x, y, z;
        // Gathers the selected points by index between the two clocks, so this copying counts in
        // neither stage.
        for (uint32_t i : sel) x.push_back(scan.cloud.x[i]), y.push_back(scan.cloud.y[i]), z.push_back(scan.cloud.z[i]);
        t0 = Clock::now();
        benchmark::DoNotOptimize(MaillageExport::normales(x, y, z, at, 0.08f, 30).data());
        normals += seconds(t0);
        points = sel.size();
        t0 = Clock::now();
        // Times the whole build from the cloud again; the selection and normals above were only
        // run to measure them on their own.
        triangles = MaillageExport::build(scan.cloud, tour);
        whole += seconds(t0);
    }
    const double n = double(state.iterations());
    state.counters["points"] = double(points);
    state.counters["triangles"] = double(triangles);
    state.counters["selection s"] = selection / n;
    state.counters["normals s"] = normals / n;
    // The rest is found by subtraction: 60 s whole, 2 s selection and 8 s normals leave 50 s. This
    // holds only while the arguments passed to the two stages above match those the build uses
    // itself.
    state.counters["tools and files s"] = (whole - selection - normals) / n;
    state.counters["whole s"] = whole / n;
}
BENCHMARK(BM_BuildStages)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

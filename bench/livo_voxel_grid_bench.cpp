// trelk's voxel grid beside Debian's PCL VoxelGrid on the same 20000-point
// sweeps (leaf 0.5 m, the default filter_size_surf): time per sweep of each
// and ours / PCL's speed (target: at least 1).
//
// Both name their types pcl::, so the back-end's grid is compiled here under
// another namespace name; PCL's runs in livo_voxel_grid_pcl.cpp.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "bench/livo_sweeps.h"

#define pcl trelk_pcl
#include "tools/livo/voxel_grid.h"
#undef pcl

// In livo_voxel_grid_pcl.cpp: filters each sweep (eight floats per point, as
// PointXYZINormal) with PCL, returns the seconds per sweep and the points kept.
double pclVoxelGridSeconds(const std::vector<std::vector<float>>& sweeps, float leaf, int rounds,
                           std::size_t* kept);

namespace {

constexpr int kSweeps = 20;
constexpr float kLeaf = 0.5f;

using Cloud = trelk_pcl::PointCloud<trelk_pcl::PointXYZINormal>;

const std::vector<Cloud::Ptr>& ourClouds() {
    static const std::vector<Cloud::Ptr> clouds = [] {
        std::vector<Cloud::Ptr> out;
        for (const auto& sweep : quarlis::bench::livoSweeps(kSweeps))
            out.push_back(quarlis::bench::sweepCloud<Cloud>(sweep));
        return out;
    }();
    return clouds;
}

double pclSecondsPerSweep(std::size_t* kept) {
    std::vector<std::vector<float>> raw;
    for (const auto& c : ourClouds()) {
        std::vector<float> v;
        for (const auto& p : c->points)
            v.insert(v.end(), {p.x, p.y, p.z, p.intensity, p.normal_x, p.normal_y, p.normal_z,
                               p.curvature});
        raw.push_back(std::move(v));
    }
    return pclVoxelGridSeconds(raw, kLeaf, 20, kept);
}

void BM_VoxelGridSweep(benchmark::State& state) {
    const auto& clouds = ourClouds();
    trelk_pcl::VoxelGrid<trelk_pcl::PointXYZINormal> grid;
    grid.setLeafSize(kLeaf, kLeaf, kLeaf);
    Cloud out;
    std::size_t i = 0, kept = 0;
    for (auto _ : state) {
        grid.setInputCloud(clouds[i % clouds.size()]);
        grid.filter(out);
        kept += out.size();
        benchmark::DoNotOptimize(out.points.data());
        ++i;
    }
    state.counters["points_in"] = double(clouds[0]->size());
    state.counters["kept_per_sweep"] = double(kept) / double(i);
}
BENCHMARK(BM_VoxelGridSweep)->Unit(benchmark::kMicrosecond);

// PCL's VoxelGrid on the same sweeps, and the ratio.
void BM_VoxelGridSweepPcl(benchmark::State& state) {
    std::size_t pclKept = 0;
    const double pcl = pclSecondsPerSweep(&pclKept);
    // Ours, timed the same way.
    const auto& clouds = ourClouds();
    trelk_pcl::VoxelGrid<trelk_pcl::PointXYZINormal> grid;
    grid.setLeafSize(kLeaf, kLeaf, kLeaf);
    Cloud out;
    double best = std::numeric_limits<double>::max();
    for (int round = 0; round < 20; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& c : clouds) {
            grid.setInputCloud(c);
            grid.filter(out);
            benchmark::DoNotOptimize(out.points.data());
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    const double ours = best / double(clouds.size());
    for (auto _ : state) state.SetIterationTime(pcl);
    state.counters["pcl_kept_per_sweep"] = double(pclKept);
    state.counters["ours_over_pcl_speed"] = pcl / ours;
    std::printf("voxel grid, %zu-point sweeps, leaf %.1f m: ours %.0f us, PCL %.0f us per sweep, "
                "ours %.2f x PCL's speed (target >= 1)\n",
                clouds[0]->size(), double(kLeaf), ours * 1e6, pcl * 1e6, pcl / ours);
}
BENCHMARK(BM_VoxelGridSweepPcl)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);

}  // namespace

// trelk's voxel plane map at the default settings, per 20000-point sweep of a
// walk through the scansim building: the map update (each sweep downsampled
// at 0.5 m and inserted at its pose) and the plane search of every
// downsampled point against the map built so far (one matching pass, as one
// iteration of the state update makes). The state update's speed rests on
// these two times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/livo_sweeps.h"
#include "tools/livo/settings.h"
#include "tools/livo/voxel_grid.h"
#include "tools/livo/voxel_map.h"

namespace {

constexpr int kSweeps = 150;  // 15 s of walking

struct PreparedSweep {
    trelk::CloudXYZINormal::Ptr body;   // downsampled, LiDAR frame
    trelk::CloudXYZINormal::Ptr world;  // the same points at the sweep's pose
    std::vector<trelk::pointWithVar> points;
};

// A converged filter's pose uncertainty (the start-up values are far wider).
trelk::StatesGroup poseState(const talvex::SE3& pose) {
    trelk::StatesGroup s;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) s.rotation(i, j) = pose.R(i, j);
    s.position = trelk::Vec3(pose.t.x, pose.t.y, pose.t.z);
    s.covariance = trelk::Mat19::Identity() * 1e-6;
    s.covariance.block<3, 3>(0, 0) = trelk::Mat3::Identity() * 1e-5;
    s.covariance.block<3, 3>(3, 3) = trelk::Mat3::Identity() * 1e-4;
    return s;
}

const std::vector<PreparedSweep>& prepared() {
    static const std::vector<PreparedSweep> sweeps = [] {
        const trelk::LioParams params;
        const trelk::VoxelMapConfig config = trelk::voxelMapConfig(params);
        pcl::VoxelGrid<pcl::PointXYZINormal> grid;
        const float leaf = float(params.filter_size_surf);
        grid.setLeafSize(leaf, leaf, leaf);
        std::vector<PreparedSweep> out;
        for (const auto& sweep : quarlis::bench::livoSweeps(kSweeps)) {
            const auto raw = quarlis::bench::sweepCloud<trelk::CloudXYZINormal>(sweep);
            PreparedSweep s;
            s.body = std::make_shared<trelk::CloudXYZINormal>();
            s.world = std::make_shared<trelk::CloudXYZINormal>();
            grid.setInputCloud(raw);
            grid.filter(*s.body);
            const trelk::StatesGroup state = poseState(sweep.pose);
            const trelk::Mat3 Prot = state.covariance.block<3, 3>(0, 0);
            const trelk::Mat3 Ppos = state.covariance.block<3, 3>(3, 3);
            for (const auto& b : s.body->points) {
                trelk::pointWithVar pv;
                pv.body_point = trelk::Vec3(b.x, b.y, b.z);
                trelk::Vec3 lifted = pv.body_point;
                pv.body_cov = trelk::calcBodyCov(lifted, float(config.dept_err), float(config.beam_err));
                pv.world_point = state.rotation * pv.body_point + state.position;
                const trelk::Mat3 X = trelk::skew(lifted);
                pv.world_cov = state.rotation * pv.body_cov * state.rotation.transpose() +
                               X * Prot * X.transpose() + Ppos;
                s.world->points.push_back(pcl::PointXYZINormal{float(pv.world_point.x()),
                                                               float(pv.world_point.y()),
                                                               float(pv.world_point.z()), b.intensity});
                s.points.push_back(pv);
            }
            out.push_back(std::move(s));
        }
        return out;
    }();
    return sweeps;
}

// The whole walk into a fresh map per iteration: the first sweep builds it,
// then each sweep is searched against the map and inserted.
void runWalk(benchmark::State& state, bool timeSearch) {
    const auto& sweeps = prepared();
    const trelk::LioParams params;
    double busy = 0, residuals = 0, roots = 0;
    for (auto _ : state) {
        trelk::VoxelMapManager map(trelk::voxelMapConfig(params), {});
        map.scan_down_body = sweeps[0].body;
        map.scan_down_world = sweeps[0].world;
        map.down_size = int(sweeps[0].body->size());
        map.state = poseState(quarlis::bench::livoSweeps(kSweeps)[0].pose);
        auto t0 = std::chrono::steady_clock::now();
        map.BuildVoxelMap();
        if (!timeSearch) busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::vector<trelk::PointToPlane> found;
        for (std::size_t i = 1; i < sweeps.size(); ++i) {
            t0 = std::chrono::steady_clock::now();
            map.BuildResidualListOMP(sweeps[i].points, found);
            const auto t1 = std::chrono::steady_clock::now();
            map.UpdateVoxelMap(sweeps[i].points);
            const auto t2 = std::chrono::steady_clock::now();
            busy += std::chrono::duration<double>(timeSearch ? t1 - t0 : t2 - t1).count();
            residuals += double(found.size());
        }
        roots += double(map.map.size());
        state.SetIterationTime(busy);
        busy = 0;
    }
    const double n = double(state.iterations());
    state.counters["sweeps"] = double(sweeps.size());
    state.counters["points_per_sweep"] = double(sweeps[1].points.size());
    const double timed = double(sweeps.size() - (timeSearch ? 1 : 0));
    state.counters["per_sweep"] = benchmark::Counter(
        timed * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (timeSearch) state.counters["residuals_per_sweep"] = residuals / n / double(sweeps.size() - 1);
    state.counters["root_voxels"] = roots / n;
}

void BM_MapUpdatePerSweep(benchmark::State& state) { runWalk(state, false); }
void BM_PlaneSearchPerSweep(benchmark::State& state) { runWalk(state, true); }
BENCHMARK(BM_MapUpdatePerSweep)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_PlaneSearchPerSweep)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

// Speed of the built-in ICP odometry and of one scan-to-map registration.
//
// BM_IcpWalk: sweeps per second over a three-minute scansim walk (Livox sweeps
// of 20000 points at 10 Hz, IMU at 200 Hz), as the extraction runs it (cloud
// accumulated), with the default settings and with point-to-plane residuals,
// on one processor and on the default count. Target: at least 100 sweeps/s
// (10 times real time) on one core.
//
// BM_IcpRegistration / BM_Open3dRegistration: one sweep of that walk
// (downsampled as the odometry does) registered point-to-plane against a map
// of the 300 sweeps before it, placed at their true poses, from a guess put
// off the truth; the same data go to Open3D's point-to-plane ICP under
// /usr/bin/python3 (python3-open3d) with the same correspondence distance,
// Huber threshold and iteration limit, target normals estimated over a
// neighbourhood like the map's 27 voxels. Both report their time and their
// distance to the true pose. Open3D builds its search tree inside each call;
// that time is reported apart.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/scan_walk.h"
#include "bench/work_dir.h"
#include "engine/core/common/env.h"
#include "engine/core/common/parallel.h"
#include "engine/core/common/subprocess.h"
#include "engine/odometry/icp/lidar_odometry.h"
#include "testing/scansim/scansim.h"

namespace {

namespace fs = std::filesystem;
using talvex::SE3;
using talvex::Vec3;

// The shared three-minute walk, with its truth.
struct Walk {
    const std::vector<talvex::LidarScan>& scans;
    const std::vector<talvex::ImuSample>& imu;
    std::vector<quarlis::scansim::TimedPose> truth;
    double seconds;
};

const Walk& walk() {
    static const Walk w = [] {
        const quarlis::bench::DecodedWalk& d = quarlis::bench::decodedWalk();
        std::vector<quarlis::scansim::TimedPose> truth;
        if (quarlis::bench::generatedWalk().ok)
            truth = quarlis::scansim::readTum((quarlis::bench::workDir() / "scan" / "truth" / "truth.tum").string());
        return Walk{d.scans, d.imu, std::move(truth), d.seconds};
    }();
    return w;
}

// range(0): 0 default settings, 1 point-to-plane; range(1): processors
// (0 = the machine's count, 1 = one, 2 = two, for a run pinned with taskset
// to two cores, as the extraction's target counts them).
void BM_IcpWalk(benchmark::State& state) {
    const Walk& w = walk();
    if (w.scans.empty()) {
        state.SkipWithError("no sweep: the walk was not generated");
        return;
    }
    talvex::setProcessorCountForTesting(int(state.range(1)));
    talvex::LidarOdometry::Config config;
    config.usePointToPlane = state.range(0) == 1;
    double busy = 0;
    int64_t sweeps = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        talvex::LidarOdometry odometry(config);
        const auto result = odometry.process(w.scans, w.imu, true);
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(result.cloud.x.data());
        sweeps += int64_t(w.scans.size());
    }
    talvex::setProcessorCountForTesting(0);
    const double rate = double(sweeps) / busy;
    state.counters["sweeps_per_s"] = rate;
    state.counters["realtime_x"] = w.seconds * double(state.iterations()) / busy;
    std::printf("ICP %s, %s: %zu sweeps (%.0f s of recording): %.1f sweeps/s (target >= 100 on one core)\n",
                config.usePointToPlane ? "point-to-plane" : "default settings",
                state.range(1) == 1   ? "one processor"
                : state.range(1) == 2 ? "two processors"
                                      : "default processors",
                w.scans.size(), w.seconds, rate);
}
BENCHMARK(BM_IcpWalk)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({0, 2})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// ---- One registration against a built map -----------------------------------

struct Problem {
    std::vector<Vec3> mapPoints;  // what the map holds, in insertion order
    talvex::VoxelHashMap map{0.15, 20};
    std::vector<Vec3> source;     // sensor frame, downsampled
    SE3 guess;                    // constant-velocity prediction
    SE3 truth;                    // the generator's pose at the middle of the sweep
    double time = 0;
};

std::vector<Vec3> rangeFiltered(const talvex::LidarScan& s, double lo, double hi) {
    std::vector<Vec3> out;
    for (size_t j = 0; j < s.x.size(); ++j) {
        const Vec3 p(s.x[j], s.y[j], s.z[j]);
        const double d2 = talvex::dot(p, p);
        if (lo * lo <= d2 && d2 <= hi * hi) out.push_back(p);
    }
    return out;
}

// The map holds sweeps 0 to 299 placed at their true poses (the middle of
// each sweep; the walk's own motion within a sweep stays as scanned), so the
// right answer for sweep 300 is its true pose. The guess extrapolates the two
// true poses before it and is then put off by 12 cm and 1 degree.
const Problem& problem() {
    static Problem pb = [] {
        Problem p;
        const Walk& w = walk();
        constexpr size_t kMapSweeps = 300;
        if (w.scans.size() < kMapSweeps + 1 || w.truth.empty()) return p;
        const talvex::LidarOdometry::Config config;
        auto truthAt = [&](size_t k) { return quarlis::scansim::poseAt(w.truth, w.scans[k].headerTime + 0.05); };
        for (size_t k = 0; k < kMapSweeps; ++k) {
            const auto src = talvex::voxelDownsample(rangeFiltered(w.scans[k], config.minRange, config.maxRange),
                                                     config.sourceVoxelSize);
            const SE3 pose = truthAt(k);
            for (const Vec3& s : src) {
                const Vec3 q = pose.apply(s);
                const int64_t before = p.map.pointCount();
                p.map.insert({q});
                if (p.map.pointCount() > before) p.mapPoints.push_back(q);
            }
        }
        p.source = talvex::voxelDownsample(rangeFiltered(w.scans[kMapSweeps], config.minRange, config.maxRange),
                                           config.sourceVoxelSize);
        const SE3 a = truthAt(kMapSweeps - 2), b = truthAt(kMapSweeps - 1);
        p.guess = b.compose(a.inverse().compose(b));
        p.guess = SE3{talvex::expSO3({0, 0, M_PI / 180}).mul(p.guess.R), p.guess.t + Vec3(0.1, -0.06, 0.03)};
        p.truth = truthAt(kMapSweeps);
        p.time = w.scans[kMapSweeps].headerTime;
        return p;
    }();
    return pb;
}

double angleDeg(const talvex::Mat3& a, const talvex::Mat3& b) {
    return talvex::norm(talvex::logSO3(a.transpose().mul(b))) * 180 / M_PI;
}

void reportPose(const char* who, const SE3& pose, const Problem& p) {
    std::printf("  %s: pose t = (%.4f, %.4f, %.4f); from the truth %.1f mm and %.3f deg\n", who, pose.t.x, pose.t.y,
                pose.t.z, 1000 * talvex::norm(pose.t - p.truth.t), angleDeg(pose.R, p.truth.R));
}

void BM_IcpRegistration(benchmark::State& state) {
    const Problem& p = problem();
    if (p.source.empty()) {
        state.SkipWithError("no registration problem: the walk was not generated");
        return;
    }
    talvex::LidarOdometry::Config config;
    config.usePointToPlane = true;
    talvex::IcpResult r;
    for (auto _ : state) {
        state.PauseTiming();
        talvex::VoxelHashMap map = p.map;  // normals not yet computed, as for a fresh sweep
        state.ResumeTiming();
        r = talvex::LidarOdometry::icpAgainst(map, p.source, p.guess, config);
        benchmark::DoNotOptimize(&r);
        benchmark::ClobberMemory();
    }
    state.counters["source_points"] = double(p.source.size());
    state.counters["map_points"] = double(p.mapPoints.size());
    state.counters["correspondences"] = double(r.numCorr);
    std::printf("Quarlis point-to-plane ICP: %zu source points, %zu map points, %ld correspondences, "
                "residual %.4f m\n",
                p.source.size(), p.mapPoints.size(), long(r.numCorr), r.residual);
    reportPose("Quarlis", r.pose, p);
    reportPose("guess", p.guess, p);
}
BENCHMARK(BM_IcpRegistration)->Unit(benchmark::kMillisecond)->Iterations(20);

// Reads the map, the source and the guess, estimates the target normals,
// registers point-to-plane with Open3D and prints one line of figures.
constexpr const char* kOpen3dScript = R"PY(
import sys, time
import numpy as np
import open3d as o3d
folder = sys.argv[1]
target = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(np.fromfile(folder + "/map.f64").reshape(-1, 3)))
source = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(np.fromfile(folder + "/source.f64").reshape(-1, 3)))
guess = np.fromfile(folder + "/guess.f64").reshape(4, 4)
repeats = 10
t0 = time.perf_counter()
for _ in range(3):
    t = o3d.geometry.PointCloud(target)
    t.estimate_normals(o3d.geometry.KDTreeSearchParamHybrid(radius=0.225 * 3 ** 0.5, max_nn=60))
normals_s = (time.perf_counter() - t0) / 3
target.estimate_normals(o3d.geometry.KDTreeSearchParamHybrid(radius=0.225 * 3 ** 0.5, max_nn=60))
t0 = time.perf_counter()
for _ in range(repeats):
    o3d.geometry.KDTreeFlann(target)
kdtree_s = (time.perf_counter() - t0) / repeats
criteria = o3d.pipelines.registration.ICPConvergenceCriteria(relative_fitness=1e-8, relative_rmse=1e-8, max_iteration=30)
est = o3d.pipelines.registration.TransformationEstimationPointToPlane(
    o3d.pipelines.registration.HuberLoss(0.1))
t0 = time.perf_counter()
for _ in range(repeats):
    r = o3d.pipelines.registration.registration_icp(source, target, 0.5, guess, est, criteria)
icp_s = (time.perf_counter() - t0) / repeats
T = r.transformation
print("open3d", o3d.__version__, normals_s, kdtree_s, icp_s, r.fitness, r.inlier_rmse, len(r.correspondence_set),
      " ".join(repr(float(v)) for v in T.reshape(-1)))
)PY";

void writeF64(const fs::path& path, const std::vector<double>& v) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(double)));
}

// range(0): Open3D's threads (0 = its default, 1 = one, through OMP_NUM_THREADS).
void BM_Open3dRegistration(benchmark::State& state) {
    const Problem& p = problem();
    if (p.source.empty()) {
        state.SkipWithError("no registration problem: the walk was not generated");
        return;
    }
    const fs::path dir = quarlis::bench::workDir() / "open3d";
    fs::create_directories(dir);
    std::vector<double> flat;
    for (const Vec3& q : p.mapPoints) flat.insert(flat.end(), {q.x, q.y, q.z});
    writeF64(dir / "map.f64", flat);
    flat.clear();
    for (const Vec3& q : p.source) flat.insert(flat.end(), {q.x, q.y, q.z});
    writeF64(dir / "source.f64", flat);
    const SE3& g = p.guess;
    writeF64(dir / "guess.f64", {g.R(0, 0), g.R(0, 1), g.R(0, 2), g.t.x, g.R(1, 0), g.R(1, 1), g.R(1, 2), g.t.y,
                                 g.R(2, 0), g.R(2, 1), g.R(2, 2), g.t.z, 0, 0, 0, 1});
    {
        std::ofstream script(dir / "register.py");
        script << kOpen3dScript;
    }
    std::string line;
    for (auto _ : state) {
        talvex::ChildCommand command;
        command.argv = {"/usr/bin/python3", (dir / "register.py").string(), dir.string()};
        command.out = talvex::ChildCommand::Out::Capture;
        command.err = talvex::ChildCommand::Err::Inherit;
        if (state.range(0) == 1) {
            std::vector<std::string> env = talvex::childEnvironment();
            env.push_back("OMP_NUM_THREADS=1");
            command.env = env;
        }
        const auto r = talvex::runChild(command);
        if (!r.started || r.exitCode != 0) {
            state.SkipWithError("/usr/bin/python3 with open3d failed (install python3-open3d)");
            return;
        }
        line = r.stdoutText;
    }
    std::istringstream in(line);
    std::string tag, version;
    double normalsS = 0, treeS = 0, icpS = 0, fitness = 0, rmse = 0;
    long corr = 0;
    in >> tag >> version >> normalsS >> treeS >> icpS >> fitness >> rmse >> corr;
    double T[16] = {};
    for (double& v : T) in >> v;
    if (tag != "open3d" || !in) {
        state.SkipWithError(("unexpected Open3D output: " + line).c_str());
        return;
    }
    SE3 pose{talvex::Mat3({T[0], T[4], T[8]}, {T[1], T[5], T[9]}, {T[2], T[6], T[10]}), {T[3], T[7], T[11]}};
    state.counters["normals_ms"] = 1000 * normalsS;
    state.counters["icp_ms"] = 1000 * icpS;
    state.counters["tree_ms"] = 1000 * treeS;
    state.counters["correspondences"] = double(corr);
    std::printf("Open3D %s (%s) point-to-plane ICP: target normals %.1f ms, registration %.1f ms (of which search "
                "tree %.1f ms), %ld correspondences, fitness %.3f, inlier RMSE %.4f m\n",
                version.c_str(), state.range(0) == 1 ? "one thread" : "default threads", 1000 * normalsS, 1000 * icpS,
                1000 * treeS, corr, fitness, rmse);
    reportPose("Open3D", pose, p);
}
BENCHMARK(BM_Open3dRegistration)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

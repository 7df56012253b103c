// The VARU road's inputs on a three-minute scansim walk (about 36 M points):
// - the re-projection along the generator's truth on one thread, in input
//   points per second beside Open3D's voxel_down_sample of the same world
//   points at the same 1 cm voxel (target >= 2x), with the peak memory the
//   call adds and what it comes to per occupied voxel;
// - the feed files scans.bin and imu.bin beside copying a file of the same
//   size (target: within 2x the copy's time), through the program's memory
//   and with the kernel's own copy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/scan_walk.h"
#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/subprocess.h"
#include "engine/extraction/feed_files.h"
#include "engine/extraction/pose_checks.h"
#include "engine/extraction/reproject.h"

namespace {

using namespace talvex;
using Clock = std::chrono::steady_clock;

const std::vector<VaruBridge::TumPose>& truth() {
    static const std::vector<VaruBridge::TumPose> t = [] {
        quarlis::bench::generatedWalk();
        return VaruBridge::loadTUM((quarlis::bench::workDir() / "scan/truth/truth.tum").string())
            .value_or(std::vector<VaruBridge::TumPose>{});
    }();
    return t;
}

int64_t inputPoints() {
    int64_t n = 0;
    for (const LidarScan& s : quarlis::bench::decodedWalk().scans) n += s.count();
    return n;
}

// Peak resident memory since the last reset, in megabytes.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peakMegabytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return double(std::stoll(line.substr(6))) / 1024.0;
    return 0;
}
double residentMegabytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return double(std::stoll(line.substr(6))) / 1024.0;
    return 0;
}

// Every point placed in the world along the truth (pose by binary search,
// no range limit), written as float64 triples for Open3D; returns how many.
int64_t writeWorldPoints(const std::string& path) {
    const auto& traj = truth();
    std::ofstream out(path, std::ios::binary);
    std::vector<double> buf;
    int64_t n = 0;
    for (const LidarScan& s : quarlis::bench::decodedWalk().scans) {
        buf.clear();
        for (int64_t i = 0; i < s.count(); ++i) {
            const double g = s.pointTime[i] > 1e6 ? s.pointTime[i] : s.headerTime + s.pointTime[i];
            auto it = std::upper_bound(traj.begin(), traj.end(), g,
                                       [](double t, const VaruBridge::TumPose& p) { return t < p.t; });
            if (it == traj.begin() || it == traj.end()) continue;
            const auto& a = *(it - 1);
            const auto& b = *it;
            const double u = (g - a.t) / std::max(b.t - a.t, 1e-9);
            const Mat3 R = Mat3::fromQuaternion(VaruBridge::slerp(a.q, b.q, u));
            const Vec3 w = R.apply({s.x[i], s.y[i], s.z[i]}) + a.p * (1 - u) + b.p * u;
            buf.insert(buf.end(), {w.x, w.y, w.z});
        }
        out.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(buf.size() * sizeof(double)));
        n += int64_t(buf.size() / 3);
    }
    return n;
}

// Open3D's voxel_down_sample of the same world points on one thread, in
// points per second (the best of two runs, loading not counted).
double open3dPointsPerSecond(double voxel) {
    static double rate = -1;
    if (rate >= 0) return rate;
    const std::string path = (quarlis::bench::workDir() / "world.f64").string();
    const int64_t n = writeWorldPoints(path);
    ChildCommand command;
    command.argv = {"/usr/bin/python3", "-c", R"(
import sys, time
import numpy as np
import open3d as o3d
pts = np.fromfile(sys.argv[1], dtype='<f8').reshape(-1, 3)
pc = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(pts))
del pts
best = 1e9
for _ in range(2):
    t = time.perf_counter()
    down = pc.voxel_down_sample(float(sys.argv[2]))
    best = min(best, time.perf_counter() - t)
print(best, len(down.points))
)",
                    path, formatShortest(voxel)};
    std::vector<std::string> env = childEnvironment();
    env.push_back("OMP_NUM_THREADS=1");
    command.env = env;
    command.out = ChildCommand::Out::Capture;
    command.err = ChildCommand::Err::Inherit;
    const ChildResult r = runChild(command);
    std::remove(path.c_str());
    const auto seconds = parseDouble(r.stdoutText.substr(0, r.stdoutText.find(' ')));
    rate = (r.exitCode == 0 && seconds && *seconds > 0) ? double(n) / *seconds : 0;
    if (rate == 0) std::fprintf(stderr, "Open3D reference failed (python3-open3d installed?)\n");
    else std::fprintf(stderr, "Open3D: %lld points -> %s", (long long)n, r.stdoutText.c_str());
    return rate;
}

void BM_ReprojectWalk(benchmark::State& state) {
    const auto& scans = quarlis::bench::decodedWalk().scans;
    const auto& traj = truth();
    VaruBridge::setLastScanDir("");
    const double voxel = 0.01;
    setEnvVar("DODUZ_VOXEL_SIZE", formatShortest(voxel));
    const int64_t points = inputPoints();
    double seconds = 0, peak = 0, before = 0;
    int64_t out = 0;
    for (auto _ : state) {
        before = residentMegabytes();
        resetPeak();
        const auto t0 = Clock::now();
        PointCloud c = VaruBridge::reproject(scans, traj, 0.3, 60, true);
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        peak = std::max(peak, peakMegabytes() - before);
        out = c.count();
        benchmark::DoNotOptimize(c.x.data());
    }
    setEnvVar("DODUZ_VOXEL_SIZE", std::nullopt);
    const double ours = double(points) * double(state.iterations()) / seconds;
    const double reference = open3dPointsPerSecond(voxel);
    state.counters["points"] = double(points);
    state.counters["cloud points"] = double(out);
    state.counters["points/s"] = ours;
    state.counters["open3d points/s"] = reference;
    state.counters["ours/open3d"] = reference > 0 ? ours / reference : 0;
    state.counters["peak added MB"] = peak;
}
BENCHMARK(BM_ReprojectWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Memory follows the occupied cells: the same walk moved 50 km away (a
// far larger extent from the origin) needs the same memory.
void BM_ReprojectWalkFarAway(benchmark::State& state) {
    const auto& scans = quarlis::bench::decodedWalk().scans;
    std::vector<VaruBridge::TumPose> traj = truth();
    for (auto& p : traj) p.p = p.p + Vec3{50000, -30000, 200};
    VaruBridge::setLastScanDir("");
    double peak = 0, before = 0;
    for (auto _ : state) {
        before = residentMegabytes();
        resetPeak();
        PointCloud c = VaruBridge::reproject(scans, traj, 0.3, 60, true);
        peak = std::max(peak, peakMegabytes() - before);
        benchmark::DoNotOptimize(c.x.data());
    }
    state.counters["peak added MB"] = peak;
}
BENCHMARK(BM_ReprojectWalkFarAway)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Both sides start from a page cache with nothing dirty: otherwise the
// write-back of the previous run decides the figure. The best of six
// alternated runs is kept, since other programs' write-back still moves
// single runs by several times.
void settle() { ::sync(); }

// A copy through the program's memory (read, then write, 8 MiB at a time),
// which is what the feed writer does with bytes it makes itself; and the
// kernel's own copy (copy_file_range), which never brings the bytes into the
// program and on some machines is several times faster than any write().
double copyOnce(const std::string& src, const std::string& dst, bool inKernel) {
    std::filesystem::remove(dst);
    settle();
    const auto t0 = Clock::now();
    if (inKernel) {
        std::filesystem::copy_file(src, dst);
    } else {
        const int in = ::open(src.c_str(), O_RDONLY);
        const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char> block(8 << 20);
        ssize_t n = 0;
        while ((n = ::read(in, block.data(), block.size())) > 0)
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out, block.data() + done, size_t(n - done));
                if (w <= 0) break;
                done += w;
            }
        ::close(in);
        ::close(out);
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::filesystem::remove(dst);
    return s;
}

void BM_FeedFilesWalk(benchmark::State& state) {
    const auto& walk = quarlis::bench::decodedWalk();
    const auto work = quarlis::bench::workDir();
    const auto dir = work / "feed";
    std::filesystem::create_directories(dir);
    VaruBridge::dumpRaw(walk.scans, walk.imu, dir.string());
    const uint64_t bytes = std::filesystem::file_size(dir / "scans.bin") + std::filesystem::file_size(dir / "imu.bin");
    // A file of the same size to copy.
    const std::string src = (work / "copy-src.bin").string(), dst = (work / "copy-dst.bin").string();
    {
        std::ofstream out(src, std::ios::binary);
        std::vector<char> block(8 << 20, 'q');
        for (uint64_t left = bytes; left > 0;) {
            const uint64_t n = std::min<uint64_t>(left, block.size());
            out.write(block.data(), std::streamsize(n));
            left -= n;
        }
    }
    double best = 1e9, copy = 1e9, kernelCopy = 1e9;
    for (auto _ : state) {
        // The bridge writes into a fresh work folder: nothing to replace.
        std::filesystem::remove(dir / "scans.bin");
        std::filesystem::remove(dir / "imu.bin");
        settle();
        const auto t0 = Clock::now();
        VaruBridge::dumpRaw(walk.scans, walk.imu, dir.string());
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
        state.PauseTiming();
        copy = std::min(copy, copyOnce(src, dst, false));
        kernelCopy = std::min(kernelCopy, copyOnce(src, dst, true));
        state.ResumeTiming();
    }
    std::filesystem::remove_all(dir);
    std::filesystem::remove(src);
    state.counters["MB"] = double(bytes) / 1e6;
    state.counters["feed s"] = best;
    state.counters["copy s"] = copy;
    state.counters["feed/copy"] = best / copy;
    state.counters["kernel copy s"] = kernelCopy;
    state.counters["feed/kernel copy"] = best / kernelCopy;
}
BENCHMARK(BM_FeedFilesWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

}  // namespace

// Drift re-stitching against the map over a 30-minute walk: the time of one
// run on the whole trajectory (segment re-stitching) and on its last 30 s only
// (tail re-stitching), and the peak resident memory each adds. The walk is a
// scansim tour of 1800 s (3000 points a sweep), its truth at 10 Hz with a
// heading and position drift from 80 s on, as the tests inject it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/work_dir.h"
#include "engine/extraction/drift_restitch.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "testing/scansim/scansim.h"
#include "testing/trajectory_eval.h"

using namespace talvex;
using VaruBridge::TumPose;

namespace {

struct Walk {
    std::vector<LidarScan> scans;
    std::vector<TumPose> traj;
};

const Walk& walk() {
    static const Walk w = [] {
        Walk out;
        quarlis::scansim::ScanSimOptions o;
        o.durationSeconds = 1800;
        o.pointsPerSweep = 3000;
        o.writeLabels = false;
        const auto dir = quarlis::bench::workDir() / "walk30";
        const auto made = quarlis::scansim::generateScan(dir.string(), o);
        if (!made.ok) {
            std::fprintf(stderr, "scansim failed: %s\n", made.error.c_str());
            return out;
        }
        RosbagReader reader(made.bagPath);
        out.scans = RosMessageDecoder::readLidarBag(reader).scans;
        const auto truth = quarlis::testing::readTum((dir / "truth" / "truth.tum").string());
        const double ts = truth.front().time + 80;
        Vec3 pivot;
        for (size_t k = 0; k < truth.size(); k += 10) {
            TumPose p{truth[k].time, truth[k].pose.t, truth[k].pose.R.toQuaternion()};
            if (p.t >= ts) {
                if (pivot == Vec3{}) pivot = p.p;
                const double tau = p.t - ts;
                const Mat3 R = expSO3({0, 0, 0.002 * tau * M_PI / 180});
                p.p = R.apply(p.p - pivot) + pivot + Vec3{0.001, 0.0008, 0.0003} * tau;
                p.q = R.mul(truth[k].pose.R).toQuaternion();
            }
            out.traj.push_back(p);
        }
        return out;
    }();
    return w;
}

long statusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    return 0;
}

void run(benchmark::State& state, bool tailOnly) {
    const Walk& w = walk();
    if (w.traj.empty()) {
        state.SkipWithError("no walk");
        return;
    }
    const std::optional<double> after = tailOnly ? std::optional<double>(w.traj.back().t - 30) : std::nullopt;
    double peakMb = 0;
    int accepted = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak resident size
        const long baseKb = statusKb("VmRSS:");
        state.ResumeTiming();
        const DriftRestitch::Result r = DriftRestitch::run(w.scans, w.traj, after);
        state.PauseTiming();
        accepted = r.accepted;
        peakMb = std::max(peakMb, double(statusKb("VmHWM:") - baseKb) / 1024.0);
        state.ResumeTiming();
    }
    state.counters["scans"] = double(w.scans.size());
    state.counters["poses"] = double(w.traj.size());
    state.counters["accepted"] = accepted;
    state.counters["peak MB"] = peakMb;
}

void BM_DriftRestitchWhole30Min(benchmark::State& state) { run(state, false); }
void BM_DriftRestitchTail30Min(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_DriftRestitchWhole30Min)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_DriftRestitchTail30Min)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

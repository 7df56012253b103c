// World recolouring: the per-frame units' throughput in projected entries per
// second on 2, 4 and 8 workers (target: 8 workers at least 3 times 2; the 4-
// and 8-worker runs report their speed-up over the 2-worker one), and the
// whole recolouring of a walk with three cameras as a multiple of the walk's
// duration (targets: at most 0.5 with 8 workers on 8 processors, at most 1.5
// with 2 on 2, run under `taskset -c` with the filter BM_WholeRecolour/8 or
// /2), with the wall time's split between decoding, projection and
// accumulation, the processor seconds and a digest of the colours (written
// out whole on stderr: the same before and after a change that keeps them).
// The mounting refinement that precedes it: wall time per camera and cost
// evaluations per second on one core and on all of them.
// QUARLIS_BENCH_WALK_SECONDS sets the walk (default 180).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "bench/work_dir.h"
#include "engine/colour/world_recolor.h"
#include "engine/core/common/env.h"
#include "engine/interface/options.h"
#include "engine/interface/stores.h"
#include "talvex.h"
#include "testing/scansim/scansim.h"

namespace {

using namespace talvex;

struct Walk {
    quarlis::scansim::ScanSimResult scan;
    PointCloud cloud;
    std::vector<TrajPose> trajectory;
    std::unique_ptr<ImageColorizer> colorizer;
};

const Walk& walk() {
    static const Walk w = [] {
        Walk r;
        quarlis::scansim::ScanSimOptions o;
        const char* s = std::getenv("QUARLIS_BENCH_WALK_SECONDS");
        o.durationSeconds = s ? std::atof(s) : 180;
        o.writeLabels = false;
        o.cameras.enabled = o.cameras.left = o.cameras.right = true;
        o.cameras.width = 360;
        o.cameras.height = 480;
        o.cameras.supersample = 1;
        r.scan = quarlis::scansim::generateScan((quarlis::bench::workDir() / "scan").string(), o);
        if (!r.scan.ok) {
            std::fprintf(stderr, "scansim failed: %s\n", r.scan.error.c_str());
            return r;
        }
        setEnvVar("DODUZ_VARU", "0");
        const int64_t h = doduz_extract_bag(r.scan.bagPath.c_str(), 0);
        setEnvVar("DODUZ_VARU", std::nullopt);
        if (h > 0) r.cloud = *CloudStore::get(h);
        r.trajectory = TrajStore::get();
        r.colorizer = ImageColorizer::create(r.scan.imageBagPath,
                                             CameraCalibration::loadAll((quarlis::bench::workDir() / "scan").string()), 0.4);
        return r;
    }();
    return w;
}

// FNV-1a of the colours, cut to 52 bits so that a counter holds it exactly:
// the same figure before and after a change shows the same colours.
double colourDigest(const PointCloud& cloud) {
    uint64_t h = 1469598103934665603ull;
    for (const auto* channel : {&cloud.red, &cloud.green, &cloud.blue})
        for (uint8_t v : *channel) h = (h ^ v) * 1099511628211ull;
    return double(h & ((uint64_t(1) << 52) - 1));
}

double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Entries per second of each worker count run so far, so that the later runs
// can report their speed-up over the 2-worker one.
std::map<int, double>& unitRates() {
    static std::map<int, double> rates;
    return rates;
}

// Projection, depth merge, edge weights and accumulation of the front
// camera's frames, pictures decoded beforehand.
void BM_Units(benchmark::State& state) {
    const Walk& w = walk();
    if (w.cloud.isEmpty() || !w.colorizer) {
        state.SkipWithError("no walk");
        return;
    }
    const int T = int(state.range(0));
    ImageColorizer::Cam& cam = *w.colorizer->cams().front();
    const CameraCalibration& cal = cam.calib;
    const int64_t frames = std::min<int64_t>(int64_t(cam.frames.size()), 40);
    std::vector<std::shared_ptr<ImageColorizer::Decoded>> images;
    for (int64_t i = 0; i < frames; ++i) images.push_back(cam.decoded(i));
    std::vector<double> times;
    std::vector<SE3> poses;
    for (const auto& p : w.trajectory) {
        times.push_back(p.time);
        poses.push_back(p.pose);
    }
    std::vector<int32_t> all(w.cloud.x.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = int32_t(i);
    world::PointSums sums(w.cloud.count());
    world::DepthGrid grid(cal.width, cal.height, 4, T);
    world::FrameEntries e;
    int64_t entries = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = processCpuSeconds();
    for (auto _ : state) {
        for (int64_t i = 0; i < frames; ++i) {
            if (!images[size_t(i)]) continue;
            const SE3 pose = world::sensorPose(times, poses, cam.frames[size_t(i)].time);
            world::ProjectionInput pin;
            pin.x = w.cloud.x.data();
            pin.y = w.cloud.y.data();
            pin.z = w.cloud.z.data();
            pin.worldToSensor = pose.inverse();
            pin.centre = pose.apply(cal.extrinsicTranslation);
            pin.rotation = cam.Rt;
            pin.calib = &cal;
            pin.range2 = 400;
            e.candidates = all;
            e.plan(T, false);
            world::runWorkers(T, [&](int k) { world::projectCandidates(k, pin, e, grid); });
            world::runWorkers(T, [&](int k) { world::mergeDepth(k, grid); });
            world::runWorkers(T, [&](int k) { world::depthEdges(k, grid); });
            world::AccumulationInput a;
            a.calib = &cal;
            a.image = images[size_t(i)].get();
            a.x = w.cloud.x.data();
            a.y = w.cloud.y.data();
            a.z = w.cloud.z.data();
            a.points = w.cloud.count();
            a.camZ = pin.centre.z;
            world::runWorkers(T, [&](int k) { world::accumulateFrame(k, a, e, grid, sums); });
            entries += e.kept();
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["entries/s"] = benchmark::Counter(double(entries), benchmark::Counter::kIsRate);
    // CPU of all threads per second of wall time: on a loaded machine the
    // cores the run actually got, whatever T asked for, and the entries per
    // CPU second, which stay level when the units scale.
    const double cpu = processCpuSeconds() - cpu0;
    if (seconds > 0) state.counters["cores used"] = cpu / seconds;
    if (cpu > 0) state.counters["entries per CPU s"] = double(entries) / cpu;
    const double rate = seconds > 0 ? double(entries) / seconds : 0;
    unitRates()[T] = rate;
    const auto two = unitRates().find(2);
    if (T != 2 && two != unitRates().end() && two->second > 0) state.counters["speed-up from 2"] = rate / two->second;
}
BENCHMARK(BM_Units)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholeRecolour(benchmark::State& state) {
    const Walk& w = walk();
    if (w.cloud.isEmpty() || !w.colorizer) {
        state.SkipWithError("no walk");
        return;
    }
    setEnvVar("DODUZ_COLOR_THREADS", std::to_string(state.range(0)));
    RecolourProfile stages;
    double seconds = 0, cpu = 0, digest = 0;
    for (auto _ : state) {
        // A fresh colouriser each time: decoding is part of the work.
        auto c = ImageColorizer::create(w.scan.imageBagPath,
                                        CameraCalibration::loadAll((quarlis::bench::workDir() / "scan").string()), 0.4);
        PointCloud cloud = w.cloud;
        const auto t0 = std::chrono::steady_clock::now();
        const double cpu0 = processCpuSeconds();
        recolorWorld(*c, cloud, w.trajectory, 20, 0, {}, &stages);
        cpu += processCpuSeconds() - cpu0;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        digest = colourDigest(cloud);
    }
    setEnvVar("DODUZ_COLOR_THREADS", std::nullopt);
    state.counters["colour digest"] = digest;
    std::fprintf(stderr, "colour digest %.0f\n", digest);
    state.counters["CPU s"] = cpu / double(state.iterations());
    const double n = double(state.iterations());
    state.counters["x walk"] = seconds / n / w.scan.duration;
    // The run's wall time by stage (decoding: prefetch on all cores and waits).
    if (stages.total > 0) {
        state.counters["decode share"] = stages.decoding / stages.total;
        state.counters["projection share"] = stages.projection / stages.total;
        state.counters["accumulation share"] = stages.accumulation / stages.total;
        state.counters["candidates share"] = stages.candidates / stages.total;
        state.counters["finishing share"] = stages.finishing / stages.total;
    }
    if (seconds > 0) state.counters["cores used"] = cpu / seconds;
    state.counters["frames"] = double(w.colorizer->frameCount());
    state.counters["points"] = double(w.cloud.count());
    // Wall seconds per run by worker count, for the 8-against-2 speed-up.
    static std::map<int, double> wall;
    const int T = int(state.range(0));
    wall[T] = seconds / n;
    if (T != 2 && wall.count(2) && wall[T] > 0) state.counters["speed-up from 2"] = wall[2] / wall[T];
}
BENCHMARK(BM_WholeRecolour)->Arg(2)->Arg(8)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// Cameras refined in turn on a fresh colouriser (the first range(1) of
// them); 0 workers: all cores.
void BM_Refinement(benchmark::State& state) {
    const Walk& w = walk();
    if (w.cloud.isEmpty() || !w.colorizer) {
        state.SkipWithError("no walk");
        return;
    }
    std::vector<double> times;
    std::vector<SE3> poses;
    for (const auto& p : w.trajectory) {
        times.push_back(p.time);
        poses.push_back(p.pose);
    }
    const auto pose = [&](double t) { return world::sensorPose(times, poses, t); };
    double seconds = 0, search = 0;
    int64_t evaluations = 0, cameras = 0;
    for (auto _ : state) {
        auto c = ImageColorizer::create(w.scan.imageBagPath,
                                        CameraCalibration::loadAll((quarlis::bench::workDir() / "scan").string()), 0.4);
        for (auto& cam : c->cams()) {
            if (cameras >= state.range(1)) break;
            ImageColorizer::RefineStats s;
            ImageColorizer::refineExtrinsic(*cam, w.cloud, pose, int(state.range(0)), &s);
            seconds += s.seconds;
            search += s.searchSeconds;
            evaluations += s.evaluations;
            ++cameras;
        }
    }
    state.counters["s per camera"] = seconds / double(std::max<int64_t>(cameras, 1));
    state.counters["evaluations/s"] = search > 0 ? double(evaluations) / search : 0;
    state.counters["points"] = double(w.cloud.count());
}
BENCHMARK(BM_Refinement)->Args({1, 1})->Args({0, 3})->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

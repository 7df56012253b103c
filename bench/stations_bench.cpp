// Station mode's speed: StPipeline::run on a scansim walk of 10 tripod
// stations (the scans and the truth trajectory in memory, the runner's rows
// made from the truth), the engine limited to 2 and then 8 processors, on one
// storey and on two (ten stations spread up and down the walk). The
// figure is the walk's duration over the run's: the whole pipeline's target,
// once registration, filters and colouring are in, is >= 2 x real time on 2
// processors. Stages: transits, station clouds, the rest (complete cloud,
// files, report). One figure per process on a machine limited to those
// processors:
//   taskset -c 0,1 bench_stations --benchmark_filter=BM_Stations/processors:2
// The registration's parts on their own: one fit (about 5,000 surfels), one
// wide search (about 800 onto 3,000 surfels), the optimisation of 60 stations,
// the level pass and the group pass on a walk with stations by the stairwell.
// The filters on the walk's station clouds (samples judged per second), the
// carving of a 20 M-point cloud (point tests per second per station) and the
// classic path with its carving against the walk's duration.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "bench/work_dir.h"
#include "engine/core/common/parallel.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "engine/stations/stations_pipeline.h"
#include "engine/extraction/reproject.h"
#include "engine/extraction/station_carve.h"
#include "engine/stations/stations_outside.h"
#include "engine/stations/stations_reflection.h"
#include "engine/stations/group_link.h"
#include "engine/stations/level_link.h"
#include "engine/stations/stations_build.h"
#include "engine/stations/stations_registration.h"
#include "testing/station_walk.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double peakMegabytes() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

struct Walk {
    std::string folder;
    talvex::RosMessageDecoder::LidarBag bag;
    std::vector<talvex::VaruBridge::TumPose> traj;
    std::vector<std::vector<double>> rows;
    std::vector<double> presses;
    double seconds = 0;
};

Walk makeWalk(quarlis::scansim::ScanSimOptions o) {
    Walk out;
    o.stationPresses = true;
    o.stationLeverArm = 0.07;
    o.writeLabels = false;
    out.folder = (quarlis::bench::workDir() / o.scanName).string();
    const auto made = quarlis::scansim::generateScan(out.folder, o);
    if (!made.ok) {
        std::fprintf(stderr, "scansim failed: %s\n", made.error.c_str());
        return out;
    }
    talvex::RosbagReader reader(made.bagPath);
    out.bag = talvex::RosMessageDecoder::readLidarBag(reader);
    out.traj = quarlis::testing::truthPoses(out.folder);
    out.rows = quarlis::testing::stationRows(quarlis::testing::readStationTruth(out.folder + "/truth/stations.txt"));
    out.presses = talvex::stReadPresses(out.folder);
    out.seconds = made.duration;
    return out;
}

const Walk& walk() {
    static const Walk w = [] {
        quarlis::scansim::ScanSimOptions o;
        o.scanName = "stations";
        o.stations = 10;
        o.stationStillSeconds = 4;
        return makeWalk(o);
    }();
    return w;
}

// Ten stations over two storeys, spread along the walk up and down again.
const Walk& twoStoreys() {
    static const Walk w = [] {
        quarlis::scansim::ScanSimOptions o;
        o.scanName = "etages";
        o.storeys = 2;
        o.stations = 10;
        o.stationStillSeconds = 7;
        o.accelBias = {0, 0, 0};
        return makeWalk(o);
    }();
    return w;
}

// Six stations in the stair hall, two on the ground floor and four upstairs
// (landing and gallery).
const Walk& stairwell() {
    static const Walk w = [] {
        quarlis::scansim::ScanSimOptions o;
        o.scanName = "escalier";
        o.storeys = 2;
        o.stairwell = true;
        o.stationStillSeconds = 7;
        o.accelBias = {0, 0, 0};
        o.pointsPerSweep = 2500;
        o.stationPlaces = {{13.5, 4.0, 0}, {13.3, 3.0, 0}, {17.2, 1.5, 3},
                           {17.2, 2.6, 3}, {15.5, 3.6, 3}, {13.5, 3.6, 3}};
        return makeWalk(o);
    }();
    return w;
}

void BM_Stations(benchmark::State& state) {
    const Walk& w = state.range(1) == 2 ? twoStoreys() : walk();
    const int processors = int(state.range(0));
    talvex::setProcessorCountForTesting(processors);
    std::vector<talvex::StPose> poses;
    for (const auto& p : w.traj) poses.push_back({p.t, p.p, p.q});
    const auto windows = talvex::StPipeline::applies(w.rows, w.presses, poses);
    if (!windows) {
        state.SkipWithError("station mode does not apply to the walk");
        return;
    }
    double total = 0, transits = 0, clouds = 0;
    int64_t points = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        const auto out = talvex::StPipeline::run(w.bag.scans, w.bag.imu, w.traj, *windows, w.folder,
                                                 talvex::StOptions{}, {});
        total += since(t0);
        points = out.cloud.count();

        // The first two stages on their own.
        state.PauseTiming();
        std::vector<double> references;
        for (const auto& win : *windows) references.push_back(win.referenceTime.value_or(win.t1));
        t0 = Clock::now();
        const auto tr = talvex::StBuild::transits(references, poses, w.bag.imu);
        transits += since(t0);
        t0 = Clock::now();
        const auto built = talvex::StBuild::build(w.bag.scans, poses, *windows, tr, talvex::StOptions{}, nullptr, {});
        clouds += since(t0);
        state.ResumeTiming();
    }
    talvex::setProcessorCountForTesting(0);
    const double n = double(state.iterations()), perRun = total / n;
    state.counters["walk_s"] = w.seconds;
    state.counters["x_real_time"] = w.seconds / perRun;
    state.counters["stations"] = double(windows->size());
    state.counters["points"] = double(points);
    state.counters["transits_s"] = transits / n;
    state.counters["station_clouds_s"] = clouds / n;
    state.counters["rest_s"] = perRun - (transits + clouds) / n;
    state.counters["peak_MB"] = peakMegabytes();
    std::printf("stations on %d processors: %.1f s for a %.0f s walk with %zu stations, %.1f x real time (target of "
                "the whole pipeline >= 2 on 2); transits %.2f s, station clouds %.1f s, complete cloud, files and "
                "report %.1f s; %lld points, peak memory %.0f MB\n",
                processors, perRun, w.seconds, windows->size(), w.seconds / perRun, transits / n, clouds / n,
                perRun - (transits + clouds) / n, (long long)points, peakMegabytes());
}
BENCHMARK(BM_Stations)
    ->Args({2, 1})
    ->Args({8, 1})
    ->Args({2, 2})
    ->Args({8, 2})
    ->ArgNames({"processors", "storeys"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The stairwell walk's station clouds, placed by the truth, each storey a
// group of its own (or the ground floor split in two for the group pass).
std::vector<talvex::StCloud> stairwellClouds() {
    static const std::vector<talvex::StCloud> clouds = [] {
        const Walk& w = stairwell();
        std::vector<talvex::StPose> poses;
        for (const auto& p : w.traj) poses.push_back({p.t, p.p, p.q});
        const auto windows = talvex::StPipeline::applies(w.rows, w.presses, poses);
        if (!windows) return std::vector<talvex::StCloud>{};
        std::vector<double> references;
        for (const auto& win : *windows) references.push_back(win.referenceTime.value_or(win.t1));
        const auto tr = talvex::StBuild::transits(references, poses, w.bag.imu);
        return talvex::StBuild::build(w.bag.scans, poses, *windows, tr, talvex::StOptions{}, nullptr, {});
    }();
    return clouds;
}

// The level pass over the stair hall walk, the upper storey 30 cm and 2° off:
// wide search, surfel sets, the coarse and fine searches.
void BM_LevelPass(benchmark::State& state) {
    auto clouds = stairwellClouds();
    if (clouds.size() != 6) {
        state.SkipWithError("the stairwell walk's stations were not built");
        return;
    }
    talvex::setProcessorCountForTesting(int(state.range(0)));
    for (auto& c : clouds) {
        c.component = c.level;
        if (c.level == 1) talvex::StRegistration::apply(c, {0.035, {0.1, -0.1, 0.3}}, clouds.front().center);
    }
    int64_t accepted = 0;
    for (auto _ : state) {
        auto copy = clouds;
        std::vector<talvex::StLink> links;
        talvex::StRegistration::linkLevels(copy, links, {});
        for (const auto& l : links) accepted += l.accepted;
    }
    state.counters["accepted"] = double(accepted) / double(state.iterations());
    talvex::setProcessorCountForTesting(0);
}
BENCHMARK(BM_LevelPass)->Arg(2)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The group pass over the same stations, each storey split into two groups.
void BM_GroupPass(benchmark::State& state) {
    auto clouds = stairwellClouds();
    if (clouds.size() != 6) {
        state.SkipWithError("the stairwell walk's stations were not built");
        return;
    }
    talvex::setProcessorCountForTesting(int(state.range(0)));
    for (size_t k = 0; k < clouds.size(); ++k) clouds[k].component = int64_t(k / 2);
    int64_t accepted = 0;
    for (auto _ : state) {
        auto copy = clouds;
        std::vector<talvex::StLink> links;
        talvex::StRegistration::linkGroups(copy, links, 30, {});
        for (const auto& l : links) accepted += l.accepted;
    }
    state.counters["accepted"] = double(accepted) / double(state.iterations());
    talvex::setProcessorCountForTesting(0);
}
BENCHMARK(BM_GroupPass)->Arg(2)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A room with pillars sampled every `step` metres, for the registration's own figures.
std::vector<talvex::StSample> room(double step, double width) {
    std::vector<talvex::StSample> out;
    auto face = [&](talvex::Vec3 o, talvex::Vec3 u, talvex::Vec3 v, double lu, double lv) {
        for (double a = 0; a < lu; a += step)
            for (double b = 0; b < lv; b += step) out.push_back({o + u * a + v * b, 0, std::nullopt});
    };
    face({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, width, 5);
    face({0, 0, 3}, {1, 0, 0}, {0, 1, 0}, width, 5);
    face({0, 0, 0}, {1, 0, 0}, {0, 0, 1}, width, 3);
    face({0, 5, 0}, {1, 0, 0}, {0, 0, 1}, width, 3);
    face({0, 0, 0}, {0, 1, 0}, {0, 0, 1}, 5, 3);
    face({width, 0, 0}, {0, 1, 0}, {0, 0, 1}, 5, 3);
    for (double x = 2; x < width - 1; x += 4) {
        face({x, 1.5, 0}, {1, 0, 0}, {0, 0, 1}, 0.8, 3);
        face({x, 1.5, 0}, {0, 1, 0}, {0, 0, 1}, 0.5, 3);
    }
    return out;
}

std::vector<talvex::StSample> moved(std::vector<talvex::StSample> s, const talvex::StRigid4& r, const talvex::Vec3& c) {
    for (auto& x : s) x.p = talvex::StRegistration::transformPoint(x.p, r, c);
    return s;
}

// One pairwise fit between maps of about 5,000 surfels.
void BM_Fit(benchmark::State& state) {
    talvex::setProcessorCountForTesting(int(state.range(0)));
    const talvex::Vec3 c{20, 2.5, 1.5};
    const auto target = room(0.03, 40);
    const talvex::StSurfaceMap b(target, 0.3);
    const talvex::StSurfaceMap a(moved(target, {0.01, {0.05, -0.04, 0.02}}, c), 0.3);
    for (auto _ : state) benchmark::DoNotOptimize(talvex::StRegistration::fit(a, b, c, {}, false));
    state.counters["surfels"] = double(a.surfaces().size());
    talvex::setProcessorCountForTesting(0);
}
BENCHMARK(BM_Fit)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// One wide search between maps of about 800 and 3,000 surfels.
void BM_WideSearch(benchmark::State& state) {
    talvex::setProcessorCountForTesting(int(state.range(0)));
    const talvex::Vec3 c{10, 2.5, 1.5};
    const auto big = room(0.03, 24);
    std::vector<talvex::StSample> part;
    for (const auto& s : big)
        if (s.p.x < 7) part.push_back(s);
    const talvex::StSurfaceMap b(big, 0.3);
    const talvex::StSurfaceMap a(moved(part, {0.3, {1.2, -0.8, 0}}, c), 0.3);
    for (auto _ : state) benchmark::DoNotOptimize(talvex::StRegistration::wideSearch(a, b, c));
    state.counters["surfels_a"] = double(a.surfaces().size());
    state.counters["surfels_b"] = double(b.surfaces().size());
    talvex::setProcessorCountForTesting(0);
}
BENCHMARK(BM_WideSearch)->Arg(1)->Arg(2)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The optimisation over 60 stations linked to their neighbours.
void BM_Optimize(benchmark::State& state) {
    talvex::setProcessorCountForTesting(int(state.range(0)));
    std::vector<talvex::StRegistration::Edge> edges;
    for (int64_t j = 1; j < 60; ++j)
        for (int64_t i = std::max<int64_t>(0, j - 3); i < j; ++i) {
            talvex::StRegistration::Edge e{i, j, {}};
            e.fit.accepted = true;
            e.fit.overlap = 0.5;
            e.fit.correction = {0.001 * double(j - i), {0.01 * double(j % 5), -0.02, 0.001}};
            edges.push_back(e);
        }
    for (auto _ : state) benchmark::DoNotOptimize(talvex::StRegistration::optimize(60, edges));
    talvex::setProcessorCountForTesting(0);
}
BENCHMARK(BM_Optimize)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The walk's station clouds placed by the truth, all in one group: the
// filters' input as the registration leaves it.
const std::vector<talvex::StCloud>& stationClouds() {
    static const std::vector<talvex::StCloud> clouds = [] {
        const Walk& w = walk();
        std::vector<talvex::StPose> poses;
        for (const auto& p : w.traj) poses.push_back({p.t, p.p, p.q});
        const auto windows = talvex::StPipeline::applies(w.rows, w.presses, poses);
        if (!windows) return std::vector<talvex::StCloud>{};
        std::vector<double> references;
        for (const auto& win : *windows) references.push_back(win.referenceTime.value_or(win.t1));
        auto out = talvex::StBuild::build(w.bag.scans, poses, *windows, talvex::StBuild::transits(references, poses, w.bag.imu),
                                          talvex::StOptions{}, nullptr, {});
        for (auto& c : out) c.component = 0;
        return out;
    }();
    return clouds;
}

int64_t sampleCount(const std::vector<talvex::StCloud>& clouds) {
    int64_t n = 0;
    for (const auto& c : clouds) n += int64_t(c.samples.size());
    return n;
}

// The reflection filter over the ten station clouds.
void BM_Reflections(benchmark::State& state) {
    const auto& clouds = stationClouds();
    talvex::setProcessorCountForTesting(int(state.range(0)));
    double seconds = 0;
    int64_t suspects = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto copy = clouds;
        state.ResumeTiming();
        const auto t0 = Clock::now();
        suspects = talvex::StReflection::run(copy).suspects;
        seconds += since(t0);
    }
    talvex::setProcessorCountForTesting(0);
    const double perRun = seconds / double(state.iterations());
    state.counters["samples"] = double(sampleCount(clouds));
    state.counters["samples_per_s"] = double(sampleCount(clouds)) / perRun;
    state.counters["suspects"] = double(suspects);
    std::printf("reflections on %d processors: %.2f s for %lld samples of %zu stations (%.2f M samples judged/s), "
                "%lld suspects\n",
                int(state.range(0)), perRun, (long long)sampleCount(clouds), clouds.size(),
                double(sampleCount(clouds)) / perRun / 1e6, (long long)suspects);
}
BENCHMARK(BM_Reflections)->Arg(2)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The openings filter over the same clouds.
void BM_Openings(benchmark::State& state) {
    const auto& clouds = stationClouds();
    talvex::setProcessorCountForTesting(int(state.range(0)));
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(talvex::StOutside::split(clouds, 8));
        seconds += since(t0);
    }
    talvex::setProcessorCountForTesting(0);
    const double perRun = seconds / double(state.iterations());
    state.counters["samples_per_s"] = double(sampleCount(clouds)) / perRun;
    std::printf("openings on %d processors: %.2f s for %lld samples (%.2f M samples/s)\n", int(state.range(0)), perRun,
                (long long)sampleCount(clouds), double(sampleCount(clouds)) / perRun / 1e6);
}
BENCHMARK(BM_Openings)->Arg(2)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

std::vector<talvex::StationInfo> truthStations() {
    std::vector<talvex::StationInfo> out;
    for (const auto& st : quarlis::testing::readStationTruth(walk().folder + "/truth/stations.txt"))
        out.push_back({st.turnT0, st.turnT1, 360, 1, 0.9, true, true});
    return out;
}

// The carving of a 20 M-point cloud (the walk re-projected, repeated 2 mm
// aside up to that count) by the ten stations.
void BM_Carve(benchmark::State& state) {
    const Walk& w = walk();
    static const talvex::PointCloud big = [&] {
        const talvex::PointCloud one = talvex::VaruBridge::reproject(w.bag.scans, w.traj, 0.1, 60, false);
        talvex::PointCloud out;
        const size_t target = 20000000;
        for (int copy = 0; out.x.size() < target && !one.isEmpty(); ++copy)
            for (size_t i = 0; i < one.x.size() && out.x.size() < target; ++i) {
                out.x.push_back(one.x[i] + 0.002f * float(copy));
                out.y.push_back(one.y[i]);
                out.z.push_back(one.z[i]);
                out.intensity.push_back(one.intensity.empty() ? 0 : one.intensity[i]);
            }
        return out;
    }();
    const auto stations = truthStations();
    talvex::setProcessorCountForTesting(int(state.range(0)));
    double seconds = 0;
    int64_t left = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        left = talvex::VaruBridge::stationCarve(big, w.bag.scans, w.traj, stations).count();
        seconds += since(t0);
    }
    talvex::setProcessorCountForTesting(0);
    const double perRun = seconds / double(state.iterations());
    const double tests = double(big.count()) * double(stations.size());
    state.counters["points"] = double(big.count());
    state.counters["tests_per_s_per_station"] = double(big.count()) / (perRun / double(stations.size()));
    std::printf("carving on %d processors: %.1f s for %lld points and %zu stations (%.1f M point tests/s, %.1f s per "
                "station), %lld points left\n",
                int(state.range(0)), perRun, (long long)big.count(), stations.size(), tests / perRun / 1e6,
                perRun / double(stations.size()), (long long)left);
}
BENCHMARK(BM_Carve)->Arg(2)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The classic path when station mode is not used: the re-projection and the
// carving of its cloud, against the walk's duration (target: below it on 2).
void BM_ClassicPathCarved(benchmark::State& state) {
    const Walk& w = walk();
    const auto stations = truthStations();
    talvex::setProcessorCountForTesting(int(state.range(0)));
    double seconds = 0, carving = 0;
    int64_t points = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        talvex::PointCloud cloud = talvex::VaruBridge::reproject(w.bag.scans, w.traj, 0.1, 60, true);
        const auto t1 = Clock::now();
        cloud = talvex::VaruBridge::stationCarve(std::move(cloud), w.bag.scans, w.traj, stations);
        carving += since(t1);
        seconds += since(t0);
        points = cloud.count();
    }
    talvex::setProcessorCountForTesting(0);
    const double perRun = seconds / double(state.iterations());
    state.counters["walk_s"] = w.seconds;
    state.counters["x_real_time"] = w.seconds / perRun;
    std::printf("classic path with carving on %d processors: %.1f s (carving %.1f s) for a %.0f s walk, %.1f x real "
                "time (target > 1 on 2); %lld points\n",
                int(state.range(0)), perRun, carving / double(state.iterations()), w.seconds, w.seconds / perRun,
                (long long)points);
}
BENCHMARK(BM_ClassicPathCarved)->Arg(2)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// The real VARU's speed: gorran pinned to two processors (taskset -c 0,1, or
// the list in QUARLIS_BENCH_CPUS when those are someone else's), no
// loop wait, with the dense and the pose-graph back ends, on the three-minute
// scansim walk's feed files and on the 65 s walk its accuracy tests run (4000
// points a sweep, the walk back to its start). Target: >= 5 x real time. The
// stages come from the runner's own lines: the feed loop (preprocessing,
// odometry, sub-maps) ends at "optimisation globale…", the global optimisation
// after it; processor time (user + system) and peak memory (the maximum
// resident size) are GNU time's. Processor time near twice the wall time says
// both processors were busy.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>

#include "bench/scan_walk.h"
#include "engine/core/common/env.h"
#include "engine/core/common/subprocess.h"
#include "engine/extraction/feed_files.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "testing/scansim/scansim.h"
#include "testing/build_paths.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Feeds {
    std::string dir;
    double seconds = 0;  // recording length covered by the sweeps
};

const Feeds& threeMinuteWalk() {
    static const Feeds feeds = [] {
        const auto& walk = quarlis::bench::decodedWalk(180);
        const std::string d = (quarlis::bench::workDir() / "varu_feed").string();
        fs::create_directories(d);
        talvex::VaruBridge::dumpRaw(walk.scans, walk.imu, d);
        return Feeds{d, walk.seconds};
    }();
    return feeds;
}

// The walk gorran_slam_test judges the shipped profile on.
const Feeds& testWalk() {
    static const Feeds feeds = [] {
        quarlis::scansim::ScanSimOptions o;
        o.durationSeconds = 65;
        o.pointsPerSweep = 4000;
        o.writeLabels = false;
        const std::string d = (quarlis::bench::workDir() / "walk65").string();
        const auto made = quarlis::scansim::generateScan(d, o);
        if (!made.ok) {
            std::fprintf(stderr, "scansim failed: %s\n", made.error.c_str());
            return Feeds{};
        }
        talvex::RosbagReader reader(made.bagPath);
        const auto bag = talvex::RosMessageDecoder::readLidarBag(reader);
        talvex::VaruBridge::dumpRaw(bag.scans, bag.imu, d);
        const double seconds =
            bag.scans.size() >= 2 ? bag.scans.back().headerTime - bag.scans.front().headerTime + 0.1 : 0.0;
        return Feeds{d, seconds};
    }();
    return feeds;
}

// The shipped folder, with the pose-graph file named for that back end.
std::string config(bool poseGraph) {
    const std::string d = (quarlis::bench::workDir() / (poseGraph ? "config-pg" : "config")).string();
    fs::create_directories(d);
    for (const auto& e : fs::directory_iterator(quarlis::testing::varuConfigDir()))
        fs::copy(e.path(), d + "/" + e.path().filename().string(), fs::copy_options::overwrite_existing);
    if (poseGraph) {
        std::ofstream(d + "/config.json") << R"({"global": {"config_sensors": "config_sensors.json",
  "config_preprocess": "config_preprocess.json", "config_odometry": "config_odometry_cpu.json",
  "config_sub_mapping": "config_sub_mapping_cpu.json",
  "config_global_mapping": "config_global_mapping_pose_graph.json"}})";
    }
    return d;
}

std::string processors() {
    const auto cpus = talvex::getEnv("QUARLIS_BENCH_CPUS");
    return cpus && !cpus->empty() ? *cpus : "0,1";
}

void BM_GorranWalk(benchmark::State& state) {
    const bool testLength = state.range(0) == 1;
    const bool poseGraph = state.range(1) == 1;
    const Feeds& feeds = testLength ? testWalk() : threeMinuteWalk();
    const std::string& dir = feeds.dir;
    const std::string cfg = config(poseGraph);
    const double seconds = feeds.seconds;
    double loop = 0, global = 0, peakKb = 0, processor = 0;
    int code = -1;
    for (auto _ : state) {
        talvex::ChildCommand c;
        c.argv = {"taskset", "-c", processors(), "/usr/bin/time", "-f", "PEAK_KB %M CPU_S %U %S", quarlis::testing::gorranProgram(), dir + "/scans.bin",
                  dir + "/imu.bin", cfg, (quarlis::bench::workDir() / "out.tum").string()};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back(std::string("DODUZ_VARU_BACKEND=") + (poseGraph ? "posegraph" : "dense"));
        env.push_back("DODUZ_VARU_LOOP_WAIT=0");
        c.env = env;
        c.out = talvex::ChildCommand::Out::Discard;
        c.err = talvex::ChildCommand::Err::Lines;
        const auto t0 = Clock::now();
        auto mark = t0;
        c.onStderrLine = [&](const std::string& l) {
            if (l.rfind("optimisation globale", 0) == 0) mark = Clock::now();
            double user = 0, system = 0;
            if (std::sscanf(l.c_str(), "PEAK_KB %lf CPU_S %lf %lf", &peakKb, &user, &system) == 3) processor = user + system;
        };
        code = talvex::runChild(c).exitCode;
        const auto t1 = Clock::now();
        loop = std::chrono::duration<double>(mark - t0).count();
        global = std::chrono::duration<double>(t1 - mark).count();
    }
    const double total = loop + global;
    state.counters["exit"] = code;
    state.counters["x_real_time"] = total > 0 ? seconds / total : 0;
    state.counters["feed_loop_s"] = loop;
    state.counters["global_s"] = global;
    state.counters["peak_MB"] = peakKb / 1024.0;
    state.counters["processor_s"] = processor;
    std::printf("%s, %s: %.1f s of scan in %.1f s (%.1f x real time; feed loop %.1f s, global %.1f s), "
                "processor %.1f s, peak %.0f MB%s\n",
                testLength ? "65 s test walk" : "three-minute walk", poseGraph ? "pose graph" : "dense", seconds, total,
                total > 0 ? seconds / total : 0.0, loop, global, processor, peakKb / 1024.0,
                total > 0 && seconds / total >= 5 ? "" : "  (target 5 x)");
}
BENCHMARK(BM_GorranWalk)
    ->ArgNames({"test_walk", "pose_graph"})
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

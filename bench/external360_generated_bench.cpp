// The 360 build on a generated five-minute scan: scansim films a walk with a
// 360 camera (1200 x 600 panoramas) and the build's own steps
// (synchronisation, heading, refinement, per-frame polish) run on what ffmpeg
// stitched from its lens streams, beside ffmpeg's stitching of the same
// overlap (target: the steps within ffmpeg's time, 8 threads). Ray-casting
// 30 frames a second for five minutes is out of reach here, so the video has
// 0.8 frames a second, one just before each stitching sample: ffmpeg decodes far fewer
// frames than from a real camera and the comparison is the harder for it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "bench/work_dir.h"
#include "engine/colour/external360/build360.h"
#include "engine/colour/external360/camera360_imu.h"
#include "engine/colour/external360/gyro_sync.h"
#include "engine/colour/external360/mount_refine.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "engine/core/common/subprocess.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "testing/scansim/scansim.h"
#include "testing/scansim/truth_cloud.h"
#include "testing/scansim/walk.h"

namespace {

using namespace talvex;
using namespace talvex::External360;
namespace fs = std::filesystem;

// Measures the steps one by one on a simulated recording, and ffmpeg's stitching of the same
// stretch of video. Generated does the untimed preparation once: it simulates the scan, reads both
// gyroscope tracks, finds the clock offset, derives the overlap from it, runs ffmpeg and loads the
// images. Both benchmarks take their input from that constant object, and a failure in its
// preparation reaches them through its error text, which makes them skip.
constexpr int kW = 1200;

struct Generated {
    std::string folder, video, stitched;
    std::vector<GyroSample> camera, scan;
    std::vector<TrajPose> trajectory;
    PointCloud cloud;
    std::vector<Panorama> frames;
    std::vector<std::string> ffmpegArgs;
    Mat3 R;
    Vec3 t;
    std::string error;

    Generated() {
        quarlis::scansim::ScanSimOptions o;
        o.seed = 11;
        o.durationSeconds = 302;
        o.pointsPerSweep = 1500;
        o.operatorVisible = false;
        o.video360.enabled = true;
        o.video360.width = kW;
        o.video360.fps = 0.8;
        o.video360.gyroStartMs = 135;  // each stitching sample 10 ms after a frame, which ffmpeg keeps
        o.video360.startSeconds = 1;
        o.video360.durationSeconds = 300.5;
        // Turns the default mount by a further rotation, mostly 0.45 rad (about 26 degrees) around
        // the second axis. The two are multiplied as matrices and taken back to a vector, because
        // rotation vectors don't simply add up.
        o.video360.rotation = logSO3(expSO3(o.video360.rotation).mul(expSO3({0.02, 0.45, -0.01})));
        o.video360.lever = {0.04, -0.03, 0.27};
        R = expSO3(o.video360.rotation);
        t = o.video360.lever;
        folder = (quarlis::bench::workDir() / "scan").string();
        const auto made = quarlis::scansim::generateScan(folder, o);
        if (!made.ok) {
            error = made.error;
            return;
        }
        video = made.video360Path;
        RosbagReader reader(made.bagPath);
        auto bag = RosMessageDecoder::readLidarBag(reader);
        scan = scanGyro(bag.imu);
        const auto tum = quarlis::scansim::readTum(folder + "/truth/truth.tum");
        for (const auto& p : tum) trajectory.push_back({p.time, p.pose});
        // The cloud is laid out with the true poses, so odometry errors don't enter the timed
        // steps.
        quarlis::scansim::appendOnTruth(cloud, bag.scans, tum, 1);
        auto cam = loadImuFromDidoTrailer(video);
        if (!cam) {
            error = "no gyroscope in the trailer";
            return;
        }
        camera = std::move(*cam);
        // The overlap and ffmpeg's arguments as the build forms them.
        const auto sync = gyroSync(camera, scan);
        if (!sync) {
            error = "no synchronisation";
            return;
        }
        const double off = sync->offsetMs / 1000;
        // Works on the camera's clock: the offset is scan time minus camera time, so it is
        // subtracted from the trajectory's ends. Half a second of gyroscope is kept free at either
        // end. If the first gyroscope sample is at 135 ms and sets the start, that is 0.635 s, and
        // the first stitching sample falls at 0.635 + 0.625 = 1.26 s, just after the frame at 1.25
        // s.
        const double start = std::max(trajectory.front().time - off, camera.front().tMs / 1000 + 0.5);
        const double end = std::min(trajectory.back().time - off, camera.back().tMs / 1000 - 0.5);
        stitched = (quarlis::bench::workDir() / "eq").string();
        fs::create_directories(stitched);
        // With -ss before -i the seek applies to the input and the output times count from start,
        // which the panorama times below rely on. The file: prefix keeps a colon in the path from
        // being read as a protocol.
        ffmpegArgs = {"ffmpeg", "-y", "-loglevel", "error", "-threads", "8", "-ss", formatFixed(start, 3), "-t",
                      formatFixed(end - start, 3), "-i", "file:" + video, "-filter_complex",
                      stitchFilter(kW, kW / 2, true), "-map", "[out]", "-q:v", "3", stitched + "/eq_%05d.jpg"};
        ChildCommand c;
        c.argv = ffmpegArgs;
        if (runChild(c).exitCode != 0) {
            error = "ffmpeg failed";
            return;
        }
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(stitched)) names.push_back(e.path().string());
        // Directory order is unspecified, and the index gives each panorama its time. The
        // zero-padded numbers make the order of names the order of frames.
        std::sort(names.begin(), names.end());
        for (size_t i = 0; i < names.size(); ++i) {
            std::string text;
            // An unreadable image is left out, but its index still counts, so the later panoramas
            // keep their right times.
            if (!readWholeFile(names[i], text)) continue;
            // The middle of the i-th 1.25 s period, moved by the offset to the scan's clock, on
            // which the trajectory is looked up.
            frames.push_back({start + (double(i) + 0.5) / 0.8 + off, std::make_shared<const Bytes>(text.begin(), text.end())});
        }
    }
};

const Generated& generated() {
    static const Generated g;
    return g;
}

void BM_BuildStepsOnGeneratedVideo(benchmark::State& state) {
    const Generated& g = generated();
    if (!g.error.empty()) {
        state.SkipWithError(g.error.c_str());
        return;
    }
    setProcessorCountForTesting(8);
    using Clock = std::chrono::steady_clock;
    double seconds[4] = {};
    for (auto _ : state) {
        // Adds the time since the previous call to slot k and restarts from there. The clock
        // starts when the lambda is created, so it has to stay right before the first step, and
        // each lap right after the step it charges.
        auto lap = [&, at = Clock::now()](int k) mutable {
            const auto now = Clock::now();
            seconds[k] += std::chrono::duration<double>(now - at).count();
            at = now;
        };
        const auto sync = gyroSync(g.camera, g.scan);
        lap(0);
        const Mat3 level = levelPrior(g.frames, g.trajectory);
        const auto cap = measureCap(level, {0, 0, 0.5}, g.frames, g.cloud, g.trajectory, 24);
        lap(1);
        // Starts from the level prior and a rough lever of 0.5 along the third axis, not from the
        // simulated mount or from cap, so the refinement has a real distance to cover.
        const auto [R, t] = refine(level, {0, 0, 0.5}, g.frames, g.cloud, g.trajectory, 1.2, 1e9);
        lap(2);
        const auto polish = polishPerFrame(R, t, g.frames, g.cloud, g.trajectory);
        lap(3);
        benchmark::DoNotOptimize(sync);
        benchmark::DoNotOptimize(cap);
        benchmark::DoNotOptimize(polish);
    }
    // The order must match the lap numbers 0 to 3; the heading figure includes levelPrior.
    const char* names[] = {"sync_s", "heading_s", "refine_s", "polish_s"};
    for (int k = 0; k < 4; ++k) state.counters[names[k]] = seconds[k] / double(state.iterations());
    setProcessorCountForTesting(0);
    state.counters["panoramas"] = double(g.frames.size());
    state.counters["points"] = double(g.cloud.count());
}
BENCHMARK(BM_BuildStepsOnGeneratedVideo)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// Repeats the exact command of the preparation, so it covers the same overlap. It overwrites the
// images on disk, which doesn't disturb the steps' benchmark, as that one uses the copies already
// in memory.
void BM_FfmpegStitchingOfTheSameOverlap(benchmark::State& state) {
    const Generated& g = generated();
    if (!g.error.empty()) {
        state.SkipWithError(g.error.c_str());
        return;
    }
    for (auto _ : state) {
        ChildCommand c;
        c.argv = g.ffmpegArgs;
        if (runChild(c).exitCode != 0) state.SkipWithError("ffmpeg failed");
    }
}
BENCHMARK(BM_FfmpegStitchingOfTheSameOverlap)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

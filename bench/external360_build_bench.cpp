// The 360 build's own steps on a five-minute overlap (synchronisation, heading,
// refinement, per-frame polish of 240 panoramas at 0.8 per second) beside
// ffmpeg stitching the same five minutes of two 960 x 960 lens streams at
// 30 frames per second into panoramas of the same size (target: the steps
// within ffmpeg's time, 8 threads). The panoramas are ray-cast in a textured
// room rather than stitched, so the steps see pictures of a known mount.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/work_dir.h"
#include "engine/colour/external360/gyro_sync.h"
#include "engine/colour/external360/mount_refine.h"
#include "engine/core/common/parallel.h"
#include "engine/core/common/subprocess.h"
#include "testing/textured_room.h"

namespace {

using namespace talvex;
using namespace talvex::External360;
using quarlis::testing::TexturedRoom;

// Times the processing steps on a synthetic scene and, separately, an ffmpeg child that makes
// about as many equirectangular images. The Scene is built once, on the first call of scene(), and
// stays constant; its panoramas, cloud, trajectory and mount agree by construction, so the steps
// need no recording. The ffmpeg benchmark shares only the size and duration constants with it, so
// either benchmark can run alone or first.
constexpr int kW = 1200, kH = 600;
constexpr double kSeconds = 300;

struct Scene {
    std::vector<TrajPose> trajectory;
    std::vector<Panorama> frames;
    PointCloud cloud = TexturedRoom::cloud(7);
    std::vector<GyroSample> camera, scan;
    Mat3 rcl = Mat3({0, -1, 0}, {0, 0, 1}, {1, 0, 0});
    Vec3 tl{0.02, 0, 0.35};
    Scene() {
        for (int i = 0; i <= int(kSeconds * 10); ++i) {
            const double t = i * 0.1;
            trajectory.push_back({t, SE3{expSO3({0.05 * std::sin(0.3 * t), 0.04 * std::cos(0.2 * t), 0.15 * t}),
                                         {4 * std::sin(0.02 * t), 2.5 * std::sin(0.031 * t), 1.1}}});
        }
        const int n = int(kSeconds * 0.8);
        frames.resize(size_t(n));
        // Each chunk writes only its own slots of the vector, sized beforehand, so the workers
        // need no lock. The times are the middles of 1.25 s periods: k = 0 gives 0.625 s and k =
        // 239 gives 299.375 s, both inside the trajectory's 0 to 300 s.
        parallelChunks(n, projectorWorkerCount(), [&](int, int64_t b, int64_t e) {
            for (int64_t k = b; k < e; ++k) {
                const double t = (double(k) + 0.5) / 0.8;
                const auto photo = TexturedRoom::photo(nearestPose(trajectory, t), rcl, tl, kW, kH);
                frames[size_t(k)] = {t, std::make_shared<const Bytes>(talvex::testpics::encode(photo, 90))};
            }
        });
        for (int i = 0; i < int(kSeconds * 1000); ++i) {
            const double t = i * 0.001;
            const Vec3 g{0.3 * std::sin(1.1 * t), 0.2 * std::sin(0.7 * t + 1), 0.15 + 0.5 * std::sin(0.13 * t)};
            camera.push_back({t * 1000, camFromImu.apply(g)});
            // Every fifth sample gives the scan 200 Hz against the camera's 1000 Hz, and its clock
            // reads 2500 ms more for the same motion, which is the shift for gyroSync to find. The
            // panoramas are already on the trajectory's clock and don't need it.
            if (i % 5 == 0) scan.push_back({t * 1000 + 2500, g});
        }
    }
};

const Scene& scene() {
    static const Scene s;
    return s;
}

// Fetches the scene before the loop, so that building it isn't timed. The refinement starts from
// the very mount the panoramas were cast with, and its result goes on to the polish; sync and cap
// are computed only to be timed.
void BM_BuildSteps(benchmark::State& state) {
    const Scene& s = scene();
    setProcessorCountForTesting(8);
    for (auto _ : state) {
        const auto sync = gyroSync(s.camera, s.scan);
        const auto cap = measureCap(s.rcl, s.tl, s.frames, s.cloud, s.trajectory, 24);
        const auto [R, t] = refine(s.rcl, s.tl, s.frames, s.cloud, s.trajectory, 0.5, 0.15);
        const auto polish = polishPerFrame(R, t, s.frames, s.cloud, s.trajectory);
        benchmark::DoNotOptimize(sync);
        benchmark::DoNotOptimize(cap);
        benchmark::DoNotOptimize(polish);
    }
    setProcessorCountForTesting(0);
}
BENCHMARK(BM_BuildSteps)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// Both inputs are the same generated pattern. The fps filter stands after hstack, so ffmpeg still
// produces and stacks about 9000 pairs while v360 reprojects only about 240 of them.
void BM_FfmpegStitching(benchmark::State& state) {
    const std::string out = (quarlis::bench::workDir() / "eq_%05d.jpg").string();
    const std::string lens = "testsrc2=size=960x960:rate=30:duration=" + std::to_string(int(kSeconds));
    for (auto _ : state) {
        ChildCommand c;
        c.argv = {"ffmpeg", "-y", "-loglevel", "error", "-threads", "8", "-f", "lavfi", "-i", lens, "-f", "lavfi",
                  "-i", lens, "-filter_complex",
                  "[0:v][1:v]hstack[du];[du]fps=0.8,v360=input=dfisheye:output=equirect:ih_fov=193:iv_fov=193:w=" +
                      std::to_string(kW) + ":h=" + std::to_string(kH) + ",hflip[out]",
                  "-map", "[out]", "-q:v", "3", out};
        if (runChild(c).exitCode != 0) state.SkipWithError("ffmpeg failed");
    }
}
BENCHMARK(BM_FfmpegStitching)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

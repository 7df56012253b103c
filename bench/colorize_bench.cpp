// The per-scan colouring of the built-in odometry: points per second with the
// frames already decoded, on one core (target: at least 10 million), a whole
// three-minute walk with three cameras, decoding included, and the
// fisheye-to-pinhole view of a scanner frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <random>

#include "engine/colour/image_colorizer.h"
#include "engine/colour/test_pictures.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/subprocess.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "bench/work_dir.h"
#include "testing/scansim/scansim.h"

namespace {

using talvex::CameraCalibration;
using talvex::ImageColorizer;
using talvex::Vec3;

CameraCalibration scannerCamera(const std::string& name, const Vec3& rotation) {
    CameraCalibration c;
    c.name = name;
    c.width = 3000;
    c.height = 4000;
    c.fx = c.fy = 1020;
    c.cx = 1500;
    c.cy = 2000;
    c.k1 = 0.04;
    c.k2 = -0.01;
    c.extrinsicRotation = rotation;
    c.extrinsicTranslation = {0.05, 0, -0.05};
    c.convention = CameraCalibration::Convention::rotationTranslation;
    return c;
}

// Three cameras (ahead, left, right) with their frame at t = 0 decoded in the
// cache (landscape-stored 4000 x 3000 pictures), and a sweep of points all round.
struct Setting {
    ImageColorizer colorizer;
    std::vector<Vec3> points;
    Setting() {
        const Vec3 rotations[] = {{1.2092, -1.2092, 1.2092}, {-1.5708, 0, 0}, {0, 2.2214, -2.2214}};
        const char* names[] = {"front", "left", "right"};
        for (int i = 0; i < 3; ++i) {
            auto cam = std::make_unique<ImageColorizer::Cam>(
                scannerCamera(names[i], rotations[i]),
                std::vector<ImageColorizer::Picture>{{0.0, std::make_shared<const talvex::Bytes>()}}, 0.4, false);
            cam->insert(0, std::make_shared<ImageColorizer::Decoded>(4000, 3000, talvex::Bytes(4000u * 3000u * 3, 120)));
            colorizer.cams().push_back(std::move(cam));
        }
        // In scan-line order, as a sweep delivers them: 64 lines of 15625
        // points all round, at 2 to 8 m.
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> range(2, 8);
        for (int line = 0; line < 64; ++line) {
            const double el = -0.6 + 1.2 * line / 63.0;
            for (int k = 0; k < 15625; ++k) {
                const double az = 2 * M_PI * k / 15625, r = range(rng);
                points.push_back({r * std::cos(el) * std::cos(az), r * std::cos(el) * std::sin(az), r * std::sin(el)});
            }
        }
    }
};

void BM_ColorizeCachedFrames(benchmark::State& state) {
    static Setting s;
    std::vector<uint8_t> r, g, b;
    std::vector<bool> colored;
    for (auto _ : state) {
        r.clear();
        g.clear();
        b.clear();
        colored.clear();
        r.reserve(s.points.size());
        g.reserve(s.points.size());
        b.reserve(s.points.size());
        colored.reserve(s.points.size());
        s.colorizer.colorize(s.points, 0.0, r, g, b, colored);
        benchmark::DoNotOptimize(r.data());
    }
    state.counters["points/s"] =
        benchmark::Counter(double(s.points.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["coloured_share"] = double(s.colorizer.lastStats().colored) / double(s.colorizer.lastStats().total);
}
BENCHMARK(BM_ColorizeCachedFrames)->Unit(benchmark::kMillisecond);

double secondsOf(const std::function<void()>& f, int reps) {
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// A three-minute scansim walk with the front, left and right cameras at
// 2 Hz, 600 x 800 pictures (a quarter of the scanner's sides).
const quarlis::scansim::ScanSimResult& cameraWalk() {
    static const quarlis::scansim::ScanSimResult result = [] {
        quarlis::scansim::ScanSimOptions o;
        o.durationSeconds = 180;
        o.writeLabels = false;
        o.cameras.enabled = o.cameras.left = o.cameras.right = true;
        o.cameras.width = 600;
        o.cameras.height = 800;
        o.cameras.supersample = 1;
        auto r = quarlis::scansim::generateScan((quarlis::bench::workDir() / "walk").string(), o);
        if (!r.ok) std::fprintf(stderr, "scansim failed: %s\n", r.error.c_str());
        return r;
    }();
    return result;
}

// Every sweep coloured at its time from the frames nearest to it, as the
// built-in road does, pictures decoded on demand; reported as a share of the
// walk's length, with the share of the time spent decoding.
void BM_PerScanColouringThreeMinuteWalk(benchmark::State& state) {
    const auto& walk = cameraWalk();
    if (!walk.ok) {
        state.SkipWithError("no walk");
        return;
    }
    talvex::RosbagReader reader(walk.bagPath);
    const auto bag = talvex::RosMessageDecoder::readLidarBag(reader);
    const auto cals = CameraCalibration::loadAll(std::filesystem::path(walk.bagPath).parent_path().string());
    std::vector<std::vector<Vec3>> sweeps;
    for (const auto& scan : bag.scans) {
        std::vector<Vec3> p;
        for (int64_t i = 0; i < scan.count(); ++i) p.push_back({scan.x[size_t(i)], scan.y[size_t(i)], scan.z[size_t(i)]});
        sweeps.push_back(std::move(p));
    }
    double total = 0;
    int64_t coloured = 0, points = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto colorizer = ImageColorizer::create(walk.imageBagPath, cals, 0.4);
        if (!colorizer) {
            state.SkipWithError("no colouriser");
            return;
        }
        std::vector<uint8_t> r, g, b;
        std::vector<bool> colored;
        for (size_t k = 0; k < sweeps.size(); ++k) {
            r.clear();
            g.clear();
            b.clear();
            colored.clear();
            colorizer->colorize(sweeps[k], bag.scans[k].headerTime, r, g, b, colored);
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        coloured = colorizer->lastStats().colored;
        points = colorizer->lastStats().total;
    }
    // Decoding alone: every picture of the bag once.
    const auto frames = ImageColorizer::extractFrames(walk.imageBagPath);
    const double decode = secondsOf([&] {
        for (const auto& f : frames) benchmark::DoNotOptimize(ImageColorizer::decode(*f.jpeg));
    }, 1);
    const double perRun = total / double(state.iterations());
    state.counters["x_walk"] = perRun / walk.duration;
    state.counters["decode_share"] = perRun > 0 ? decode / perRun : 0;
    state.counters["pictures"] = double(frames.size());
    state.counters["coloured_share"] = points > 0 ? double(coloured) / double(points) : 0;
}
BENCHMARK(BM_PerScanColouringThreeMinuteWalk)->Unit(benchmark::kSecond)->Iterations(1);

const std::vector<uint8_t>& scannerJpeg() {
    static const std::vector<uint8_t> jpeg = talvex::testpics::encode(talvex::testpics::pattern(4000, 3000), 90);
    return jpeg;
}

// OpenCV's fisheye map building and nearest-neighbour remap of the same
// 3000 x 4000 view to 1024 x 1024, on one thread (python3-opencv), in seconds.
double openCvSeconds() {
    static const double seconds = [] {
        talvex::ChildCommand c;
        c.argv = {"/usr/bin/python3", "-c",
                  "import numpy as np, cv2, time\n"
                  "cv2.setNumThreads(1)\n"
                  "img = np.random.default_rng(1).integers(0, 255, (4000, 3000, 3)).astype(np.uint8)\n"
                  "K = np.array([[1020, 0, 1500], [0, 1020, 2000], [0, 0, 1.0]]); D = np.array([0.04, -0.01, 0, 0.0])\n"
                  "n = 1024; f = n / 2; P = np.array([[f, 0, n / 2], [0, f, n / 2], [0, 0, 1]])\n"
                  "best = 1e9\n"
                  "for _ in range(5):\n"
                  "    t = time.perf_counter()\n"
                  "    m1, m2 = cv2.fisheye.initUndistortRectifyMap(K, D, np.eye(3), P, (n, n), cv2.CV_32FC1)\n"
                  "    cv2.remap(img, m1, m2, cv2.INTER_NEAREST)\n"
                  "    best = min(best, time.perf_counter() - t)\n"
                  "print(repr(best))\n"};
        c.out = talvex::ChildCommand::Out::Capture;
        const talvex::ChildResult r = talvex::runChild(c);
        const auto v = talvex::parseDouble(r.stdoutText);
        if (!v) std::fprintf(stderr, "OpenCV gave no time (install python3-opencv)\n");
        return v.value_or(0);
    }();
    return seconds;
}

// Decode excluded: the view's time is the whole call less a decode.
void BM_UndistortToPinhole1024(benchmark::State& state) {
    const CameraCalibration cal = scannerCamera("front", {0, 0, 0});
    const double decode = secondsOf([] { benchmark::DoNotOptimize(ImageColorizer::decode(scannerJpeg())); }, 5);
    double total = 0;
    for (auto _ : state) {
        const double s = secondsOf([&] { benchmark::DoNotOptimize(ImageColorizer::undistortToPinhole(scannerJpeg(), cal, 1024, 90)); }, 1);
        state.SetIterationTime(s);
        total += s;
    }
    const double view = total / double(state.iterations()) - decode;
    state.counters["view_ms"] = view * 1000;
    state.counters["opencv_ms"] = openCvSeconds() * 1000;
    state.counters["x_opencv"] = openCvSeconds() > 0 ? view / openCvSeconds() : 0;
}
BENCHMARK(BM_UndistortToPinhole1024)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

// A scan's camera pictures: extracting every frame of a four-minute image bag
// (three cameras, one picture a second each) in MB/s beside reading the file
// once, and prefetching 12 scanner-size pictures on 2 and 8 threads beside
// decoding them one after another (target: at least 3 times faster on 8).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "bench/camera_bag.h"
#include "bench/work_dir.h"
#include "engine/colour/image_colorizer.h"
#include "engine/core/common/parallel.h"
#include "engine/odometry/bag/bag_fixtures.h"
#include "testing/peers.h"
#include "testing/scansim/cameras.h"

namespace {

using namespace quarlis::scansim;
using talvex::ImageColorizer;

struct Setting {
    ScanSimOptions options;
    Scene scene;
    Walk walk;
    Setting() : scene(makeBuilding(1, 1)) {
        options.durationSeconds = 10;
        options.cameras.enabled = options.cameras.left = options.cameras.right = true;
        walk = makeWalk(options);
    }
};

const Setting& setting() {
    static const Setting s;
    return s;
}

// Simulator pictures at a calibrated size, the cameras' views at time t.
std::vector<std::string> pictures(int width, int height, const std::vector<double>& times) {
    ScanSimOptions o = setting().options;
    o.cameras.width = width;
    o.cameras.height = height;
    o.cameras.supersample = 1;
    std::vector<std::string> out;
    for (double t : times)
        for (const SimCamera& cam : makeCameras(o.cameras))
            out.push_back(encodePicture(renderPicture(setting().scene, setting().walk, cam, t, o, 1.0, false), 90));
    return out;
}

// Four minutes, three cameras at one picture a second, plain chunks of about
// 768 KiB as the scanner writes them.
const std::string& longBag() {
    static const std::string path = [] {
        const auto pics = pictures(1200, 1600, {2.0, 5.0});
        return quarlis::bench::writeCameraBag(pics, "IMAGE_long.bag");
    }();
    return path;
}

double fileMegabytes(const std::string& path) { return double(std::filesystem::file_size(path)) / 1e6; }

void BM_ReadFileOnce(benchmark::State& state) {
    const std::string& bag = longBag();
    std::vector<char> buffer(size_t(1) << 22);
    for (auto _ : state) {
        const int fd = ::open(bag.c_str(), O_RDONLY);
        size_t total = 0;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += size_t(n);
        ::close(fd);
        benchmark::DoNotOptimize(total);
    }
    state.counters["MB/s"] = benchmark::Counter(fileMegabytes(bag) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadFileOnce)->Unit(benchmark::kMillisecond);

void BM_ExtractFrames(benchmark::State& state) {
    const std::string& bag = longBag();
    size_t frames = 0;
    for (auto _ : state) {
        const auto f = ImageColorizer::extractFrames(bag);
        frames = f.size();
        benchmark::DoNotOptimize(f.data());
    }
    state.counters["frames"] = double(frames);
    state.counters["MB/s"] = benchmark::Counter(fileMegabytes(bag) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExtractFrames)->Unit(benchmark::kMillisecond);

// Twelve pictures at the scanner's 3000 x 4000.
const std::vector<ImageColorizer::Picture>& twelve() {
    static const std::vector<ImageColorizer::Picture> pics = [] {
        std::vector<ImageColorizer::Picture> out;
        const auto jpegs = pictures(3000, 4000, {2.0, 3.5, 5.0, 6.5});
        for (size_t i = 0; i < jpegs.size(); ++i)
            out.push_back({double(i), std::make_shared<const talvex::Bytes>(jpegs[i].begin(), jpegs[i].end())});
        return out;
    }();
    return pics;
}

// The twelve decoded one after another and kept, as a prefetch keeps them.
double decodeOneByOne() {
    std::vector<std::shared_ptr<ImageColorizer::Decoded>> kept;
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& p : twelve()) kept.push_back(ImageColorizer::decode(*p.jpeg));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double sequentialSeconds() {
    static const double s = [] {
        double best = 1e30;
        for (int rep = 0; rep < 3; ++rep) best = std::min(best, decodeOneByOne());
        return best;
    }();
    return s;
}

void BM_DecodeTwelveOneByOne(benchmark::State& state) {
    twelve();  // rendered once, outside the timing
    for (auto _ : state) state.SetIterationTime(decodeOneByOne());
}
BENCHMARK(BM_DecodeTwelveOneByOne)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_PrefetchTwelve(benchmark::State& state) {
    const double sequential = sequentialSeconds();
    talvex::setProcessorCountForTesting(int(state.range(0)));
    talvex::CameraCalibration calib;
    calib.width = 3000;
    calib.height = 4000;
    double total = 0;
    for (auto _ : state) {
        ImageColorizer::Cam cam(calib, twelve(), 0.4, false);
        const auto t0 = std::chrono::steady_clock::now();
        cam.prefetch({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(seconds);
        total += seconds;
        benchmark::DoNotOptimize(cam.cacheOrder().size());
    }
    talvex::setProcessorCountForTesting(0);
    state.counters["speedup_vs_one_by_one"] = sequential / (total / double(state.iterations()));
}
BENCHMARK(BM_PrefetchTwelve)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

// Camera pictures: decoding a full-size scanner frame beside libjpeg-turbo's
// own tjbench on the same file (target: at most 1.2 times its time), culling
// in frames per second, and the simulator's rendering rate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <sstream>

#include "bench/work_dir.h"
#include "engine/colour/image_colorizer.h"
#include "engine/core/common/atomic_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/subprocess.h"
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
        options.cameras.enabled = true;
        walk = makeWalk(options);
    }
};

const Setting& setting() {
    static const Setting s;
    return s;
}

// One scanner frame at the calibrated 3000 x 4000 (stored 4000 x 3000).
const std::string& fullFrame() {
    static const std::string jpeg = [] {
        ScanSimOptions o = setting().options;
        o.cameras.width = 3000;
        o.cameras.height = 4000;
        o.cameras.supersample = 1;
        const SimCamera cam = makeCameras(o.cameras)[0];
        return encodePicture(renderPicture(setting().scene, setting().walk, cam, 4.0, o, 1.0, false), 90);
    }();
    return jpeg;
}

std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// tjbench's decompression rate of the same file, in megapixels per second.
double tjbenchMegapixels() {
    static const double rate = [] {
        const std::string file = (quarlis::bench::workDir() / "frame.jpg").string();
        talvex::writeFileAtomically(file, fullFrame());
        talvex::ChildCommand c;
        c.argv = {"tjbench", file, "-rgb", "-quiet", "-benchtime", "3", "-warmup", "1", "-nowrite"};
        c.out = talvex::ChildCommand::Out::Capture;
        const talvex::ChildResult r = talvex::runChild(c);
        std::istringstream lines(r.stdoutText);
        double last = 0;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string w, final;
            while (words >> w) final = w;
            if (auto v = talvex::parseDouble(final)) last = *v;
        }
        if (last <= 0) std::fprintf(stderr, "tjbench gave no rate (install libjpeg-turbo-progs)\n");
        return last;
    }();
    return rate;
}

void BM_DecodeFullFrame(benchmark::State& state) {
    const std::string& jpeg = fullFrame();
    const double reference = tjbenchMegapixels();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(ImageColorizer::decode(bytes(jpeg)));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
        double(state.iterations());
    if (reference > 0) {
        const double tjbenchMs = 1e3 * 12.0 / reference;
        state.counters["tjbench_ms"] = tjbenchMs;
        // Our time over tjbench's on the same file: the target is 1.2 at most.
        state.counters["ratio"] = ms / tjbenchMs;
    }
}
BENCHMARK(BM_DecodeFullFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CullFrames(benchmark::State& state) {
    // Thirty full-size frames of two cameras, ten kept; every frame is decoded.
    const auto jpeg = std::make_shared<const talvex::Bytes>(fullFrame().begin(), fullFrame().end());
    std::vector<ImageColorizer::Frame> frames;
    for (int i = 0; i < 30; ++i) frames.push_back({0.2 * i, jpeg, i % 2 ? "left" : "front"});
    for (auto _ : state) benchmark::DoNotOptimize(ImageColorizer::cullFramesByQuality(frames, 10));
    state.counters["frames_per_s"] = benchmark::Counter(30.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CullFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rendering at the tests' default size, at 600 x 800, and at the scanner's
// calibrated size, two samples per pixel side.
void BM_RenderPicture(benchmark::State& state) {
    ScanSimOptions o = setting().options;
    o.cameras.width = int(state.range(0));
    o.cameras.height = int(state.range(0)) * 4 / 3;
    const SimCamera cam = makeCameras(o.cameras)[0];
    double t = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(renderPicture(setting().scene, setting().walk, cam, t, o, 1.0, false));
        t += 0.1;
    }
    const double rays = double(o.cameras.width) * o.cameras.height * o.cameras.supersample * o.cameras.supersample;
    state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["Mrays_per_s"] = benchmark::Counter(rays * 1e-6 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderPicture)->Arg(120)->Arg(600)->Arg(3000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

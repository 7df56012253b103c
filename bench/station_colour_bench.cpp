// Station colours: StColorizer::apply on one station of about a million
// samples (a 8 × 6 × 3 m room around the tripod) with 24 pictures per camera
// for three cameras at the scanner's size (3000 × 4000, stored landscape,
// JPEG quality 90), beside decoding the same 72 JPEGs alone with
// libjpeg-turbo. Target: apply ≤ 3 × the decoding alone. The engine limited to
// 2 and then 8 processors (the decoding alone is one picture after the other;
// apply decodes the next picture while it projects the current one).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>

#include "engine/colour/test_pictures.h"
#include "engine/core/common/parallel.h"
#include "engine/stations/station_colour.h"
#include "testing/scansim/cameras.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Station {
    std::vector<talvex::CameraCalibration> calibrations;
    std::vector<talvex::ImageColorizer::Frame> pictures;
    std::vector<talvex::StPose> poses;
    std::vector<talvex::StSample> samples;
    talvex::StWindow window;
};

const Station& station() {
    static const Station s = [] {
        Station out;
        quarlis::scansim::CameraSimOptions o;
        o.left = o.right = true;
        o.width = 3000;
        o.height = 4000;
        // A turn of 12 s; pictures at 2 Hz per camera (24 per camera).
        out.window.t0 = 100;
        out.window.t1 = 112;
        out.window.trusted = true;
        int k = 0;
        for (const auto& cam : quarlis::scansim::makeCameras(o)) {
            talvex::CameraCalibration c;
            c.name = cam.name;
            c.width = cam.width;
            c.height = cam.height;
            c.fx = cam.fx, c.fy = cam.fy, c.cx = cam.cx, c.cy = cam.cy;
            c.k1 = cam.k[0], c.k2 = cam.k[1], c.k3 = cam.k[2], c.k4 = cam.k[3];
            c.extrinsicRotation = talvex::logSO3(cam.R);
            c.extrinsicTranslation = cam.t;
            c.convention = talvex::CameraCalibration::Convention::rotationTranslation;
            out.calibrations.push_back(c);
            // Stored landscape: 4000 × 3000, textured so that decoding costs what it does on real pictures.
            const auto jpeg = std::make_shared<const talvex::Bytes>(
                talvex::testpics::encode(talvex::testpics::pattern(4000, 3000, ++k), 90, TJSAMP_420));
            for (int i = 0; i < 24; ++i) out.pictures.push_back({100 + 0.25 + 0.5 * i, jpeg, cam.name});
        }
        for (int i = 0; i <= 120; ++i) {
            const double yaw = 2 * std::numbers::pi * i / 120;
            out.poses.push_back({100 + 0.1 * i, {0, 0, 1.5}, {0, 0, std::sin(yaw / 2), std::cos(yaw / 2)}});
        }
        // About a million samples on the room's six faces.
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> x(-4, 4), y(-3, 3), z(0, 3);
        const double areas[] = {48, 48, 24, 24, 18, 18};
        for (int face = 0; face < 6; ++face)
            for (int n = 0; n < int(areas[face] * 5800); ++n) {
                talvex::Vec3 p{x(rng), y(rng), z(rng)};
                if (face == 0) p.z = 0;
                if (face == 1) p.z = 3;
                if (face == 2) p.y = -3;
                if (face == 3) p.y = 3;
                if (face == 4) p.x = -4;
                if (face == 5) p.x = 4;
                out.samples.push_back({p, 80, std::nullopt});
            }
        return out;
    }();
    return s;
}

void BM_StationColour(benchmark::State& state) {
    const Station& s = station();
    talvex::setProcessorCountForTesting(int(state.range(0)));
    double decode = 0, apply = 0;
    int64_t coloured = 0;
    for (auto _ : state) {
        // The decoding alone: every picture of the turn, one after the other.
        auto t0 = Clock::now();
        tjhandle tj = tjInitDecompress();
        std::vector<uint8_t> rgb;
        for (const auto& p : s.pictures) {
            int w = 0, h = 0, sub = 0, space = 0;
            tjDecompressHeader3(tj, p.jpeg->data(), p.jpeg->size(), &w, &h, &sub, &space);
            rgb.resize(size_t(w) * size_t(h) * 3);
            tjDecompress2(tj, p.jpeg->data(), p.jpeg->size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
            benchmark::DoNotOptimize(rgb.data());
        }
        tjDestroy(tj);
        decode += since(t0);

        state.PauseTiming();
        auto colorizer = talvex::StColorizer::create(s.calibrations, s.pictures, {s.window}, 0.01);
        std::vector<talvex::StSample> samples = s.samples;
        state.ResumeTiming();
        t0 = Clock::now();
        colorizer->apply(samples, 1, {0, 0, 1.5}, {0.07, 0, 0}, s.poses);
        apply += since(t0);
        coloured = colorizer->summaries.back().colored;
    }
    talvex::setProcessorCountForTesting(0);
    const double n = double(state.iterations());
    state.counters["samples"] = double(s.samples.size());
    state.counters["pictures"] = double(s.pictures.size());
    state.counters["decode_s"] = decode / n;
    state.counters["apply_s"] = apply / n;
    state.counters["x_decode"] = apply / decode;
    std::printf("station colours on %d processors: apply %.2f s on %zu samples with %zu pictures (%lld coloured), "
                "decoding alone %.2f s: %.2f x (target <= 3)\n",
                int(state.range(0)), apply / n, s.samples.size(), s.pictures.size(), (long long)coloured, decode / n,
                apply / decode);
}
BENCHMARK(BM_StationColour)->Arg(2)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

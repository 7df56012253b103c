// The complete E57 export. Targets: a 20 M-point cloud without images within
// twice a plain copy of the written file (ratio_vs_copy at least 0.5); one
// scanner photo (decoding a 4000 x 3000 fisheye picture, rectifying it,
// encoding 2048 x 2048 at quality 95) and one mirrored 5760 x 2880 panorama
// each within twice libjpeg-turbo's djpeg and cjpeg doing the same decoding
// and encoding (ratio_vs_djpeg_cjpeg at most 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <vector>

#include "bench/file_copy.h"
#include "bench/seconds_of.h"
#include "bench/synthetic_cloud.h"
#include "bench/work_dir.h"
#include "engine/core/common/subprocess.h"
#include "engine/exports/e57_export.h"

namespace fs = std::filesystem;
using namespace talvex;
using quarlis::bench::secondsOf;
using quarlis::bench::workDir;

namespace {

void BM_ExportCloudAlone20M(benchmark::State& state) {
    const PointCloud cloud = quarlis::bench::syntheticCloud(20'000'000);
    const fs::path folder = workDir() / "scan", out = workDir() / "alone.e57";
    fs::create_directories(folder);
    double seconds = 0;
    for (auto _ : state)
        seconds += secondsOf([&] {
            E57Export::complet(folder.string(), cloud, out.string(), 5.0, {}, Trajectory{}, {}, {});
        });
    const double mb = double(fs::file_size(out)) / 1e6;
    state.counters["MB/s"] = mb * double(state.iterations()) / seconds;
    state.counters["copy_MB/s"] = quarlis::bench::copyMBps(size_t(fs::file_size(out)));
    state.counters["ratio_vs_copy"] = state.counters["MB/s"].value / state.counters["copy_MB/s"].value;
    fs::remove(out);
}
BENCHMARK(BM_ExportCloudAlone20M)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// A textured picture, encoded as the cameras do (quality 90).
Bytes texturedJpeg(int w, int h) {
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
            p[0] = uint8_t(128 + 100 * std::sin(x * 0.013) * std::cos(y * 0.021));
            p[1] = uint8_t((x / 37 + y / 23) % 2 ? 200 : 60);
            p[2] = uint8_t((x * 7 + y * 3) & 255);
        }
    return *E57Export::encodeJPEG(rgb.data(), w, h, 90);
}

void writeBytes(const fs::path& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Seconds of djpeg decoding `in` plus cjpeg encoding a w x h picture at the quality.
double referenceSeconds(const fs::path& in, int w, int h, int quality) {
    const fs::path ppm = workDir() / "ref.ppm", square = workDir() / "ref-out.ppm", out = workDir() / "ref.jpg";
    {
        // The picture cjpeg encodes: w x h, as textured as the real output.
        FILE* f = std::fopen(square.c_str(), "wb");
        std::fprintf(f, "P6\n%d %d\n255\n", w, h);
        std::vector<uint8_t> row(size_t(w) * 3);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                row[size_t(x) * 3] = uint8_t(128 + 100 * std::sin(x * 0.013) * std::cos(y * 0.021));
                row[size_t(x) * 3 + 1] = uint8_t((x / 37 + y / 23) % 2 ? 200 : 60);
                row[size_t(x) * 3 + 2] = uint8_t((x * 7 + y * 3) & 255);
            }
            std::fwrite(row.data(), 1, row.size(), f);
        }
        std::fclose(f);
    }
    double best = 1e9;
    for (int k = 0; k < 3; ++k) {
        const double s = secondsOf([&] {
            ChildCommand decode, encode;
            decode.argv = {"djpeg", "-ppm", "-outfile", ppm.string(), in.string()};
            encode.argv = {"cjpeg", "-quality", std::to_string(quality), "-outfile", out.string(), square.string()};
            runChild(decode);
            runChild(encode);
        });
        best = std::min(best, s);
    }
    return best;
}

void BM_PhotoRectifiedAndEncoded(benchmark::State& state) {
    // Stored landscape, as the scanner stores its portrait cameras.
    const Bytes jpeg = texturedJpeg(4000, 3000);
    const fs::path in = workDir() / "photo.jpg";
    writeBytes(in, jpeg);
    CameraCalibration calib;
    calib.fx = calib.fy = 1150;
    calib.cx = 1500;
    calib.cy = 2000;
    calib.k1 = 0.021;
    calib.k2 = -0.0054;
    calib.width = 3000;
    calib.height = 4000;
    const Mat3 turn = expSO3({0, 0, 0.2});
    double seconds = 0;
    for (auto _ : state)
        seconds += secondsOf([&] {
            auto view = ImageColorizer::undistortToPinhole(jpeg, calib, 2048, 100, turn);
            auto out = E57Export::encodeJPEG(view->rgb.data(), 2048, 2048, 95);
            benchmark::DoNotOptimize(out);
        });
    const double ours = seconds / double(state.iterations());
    const double reference = referenceSeconds(in, 2048, 2048, 95);
    state.counters["s_per_photo"] = ours;
    state.counters["s_djpeg_cjpeg"] = reference;
    state.counters["ratio_vs_djpeg_cjpeg"] = ours / reference;
}
BENCHMARK(BM_PhotoRectifiedAndEncoded)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_PanoramaMirrored(benchmark::State& state) {
    const Bytes jpeg = texturedJpeg(5760, 2880);
    const fs::path in = workDir() / "pano.jpg";
    writeBytes(in, jpeg);
    double seconds = 0;
    for (auto _ : state)
        seconds += secondsOf([&] { benchmark::DoNotOptimize(E57Export::hflipJPEG(jpeg, 90)); });
    const double ours = seconds / double(state.iterations());
    const double reference = referenceSeconds(in, 5760, 2880, 90);
    state.counters["s_per_panorama"] = ours;
    state.counters["s_djpeg_cjpeg"] = reference;
    state.counters["ratio_vs_djpeg_cjpeg"] = ours / reference;
}
BENCHMARK(BM_PanoramaMirrored)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

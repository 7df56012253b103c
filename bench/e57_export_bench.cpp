// The complete E57 export. Targets: a 20 M-point cloud without images within
// twice a plain copy of the written file (ratio_vs_copy at least 0.5), a new
// file against a copy to a new file and a file over the former export against
// a copy over a former copy; one scanner photo (decoding a 4000 x 3000 fisheye
// picture, rectifying it, encoding 2048 x 2048 at quality 95) and one mirrored
// 5760 x 2880 panorama each within twice libjpeg-turbo's djpeg and cjpeg doing
// the same decoding and encoding (ratio_vs_djpeg_cjpeg at most 2).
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

void exportAlone(const PointCloud& cloud, const fs::path& out) {
    const fs::path folder = workDir() / "scan";
    fs::create_directories(folder);
    E57Export::complet(folder.string(), cloud, out.string(), 5.0, {}, Trajectory{}, {}, {});
}

// Speeds of the timed exports against a copy of the same size: the best run,
// as the copy's figure is its better of two, and the mean.
void exportCounters(benchmark::State& state, const std::vector<double>& seconds, const fs::path& out,
                    bool overExisting) {
    const double mb = double(fs::file_size(out)) / 1e6;
    double best = 1e30, sum = 0;
    for (double s : seconds) best = std::min(best, s), sum += s;
    const double copy = quarlis::bench::copyMBps(size_t(fs::file_size(out)), overExisting);
    state.counters["MB/s"] = mb / best;
    state.counters["mean_MB/s"] = mb * double(seconds.size()) / sum;
    state.counters["copy_MB/s"] = copy;
    state.counters["ratio_vs_copy"] = mb / best / copy;
    state.counters["mean_ratio_vs_copy"] = mb * double(seconds.size()) / sum / copy;
}

// Each run writes a new file, as the copy's first run does (the former one
// removed untimed). The first run of a fresh process also pays for memory the
// virtual machine has handed back to its host and takes back at first touch.
void BM_ExportCloudAlone20M(benchmark::State& state) {
    const PointCloud cloud = quarlis::bench::syntheticCloud(20'000'000);
    const fs::path out = workDir() / "alone.e57";
    std::vector<double> seconds;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
        seconds.push_back(secondsOf([&] { exportAlone(cloud, out); }));
    }
    exportCounters(state, seconds, out, false);
    fs::remove(out);
}
BENCHMARK(BM_ExportCloudAlone20M)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

// Each run replaces the former export of the same cloud, settled on the disk
// as a file written long ago is, against a copy that replaces a former copy
// so settled: both free the former file's blocks, and the file system starts
// writing out the new file before it takes the old one's place.
void BM_ExportCloudOverItself20M(benchmark::State& state) {
    const PointCloud cloud = quarlis::bench::syntheticCloud(20'000'000);
    const fs::path out = workDir() / "over.e57";
    exportAlone(cloud, out);
    std::vector<double> seconds;
    for (auto _ : state) {
        state.PauseTiming();
        quarlis::bench::settle(out);
        state.ResumeTiming();
        seconds.push_back(secondsOf([&] { exportAlone(cloud, out); }));
    }
    exportCounters(state, seconds, out, true);
    fs::remove(out);
}
BENCHMARK(BM_ExportCloudOverItself20M)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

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

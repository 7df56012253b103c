// PLY and XYZ speed. Binary PLY write and read of a 20-million-point cloud
// (300 MB), each beside a plain copy of a file of the same size (the
// page-cache bound): the counter ratio_to_copy is our best time over the
// copy's (target: at most 2).
// XYZ text parsing in MB/s on one core (target: at least 300 MB/s) and
// writing in MB/s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/work_dir.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/io/cloud_writers.h"
#include "engine/core/io/ply_reader.h"
#include "engine/core/io/xyz_reader.h"

namespace {

using talvex::PointCloud;
namespace X = talvex::PointCloudExporter;

const size_t kPoints = 20'000'000;

std::string workDir() { return quarlis::bench::workDir().string(); }

// A scan-like cloud: positions over a 100 m site, colour on every point.
const PointCloud& bigCloud() {
    static const PointCloud cloud = [] {
        PointCloud c;
        c.x.resize(kPoints);
        c.y.resize(kPoints);
        c.z.resize(kPoints);
        c.red.resize(kPoints);
        c.green.resize(kPoints);
        c.blue.resize(kPoints);
        uint32_t s = 12345;
        for (size_t i = 0; i < kPoints; ++i) {
            s = s * 1664525u + 1013904223u;
            c.x[i] = float(s % 100000) * 0.001f - 50.0f;
            c.y[i] = float((s >> 8) % 100000) * 0.001f - 50.0f;
            c.z[i] = float((s >> 16) % 5000) * 0.001f;
            c.red[i] = uint8_t(s);
            c.green[i] = uint8_t(s >> 8);
            c.blue[i] = uint8_t(s >> 16);
        }
        return c;
    }();
    return cloud;
}

const std::string& plyFile() {
    static const std::string path = [] {
        const std::string p = workDir() + "/big.ply";
        X::writePLY(bigCloud(), p, talvex::PLYAttributes::rgb(talvex::RGB8::doduzDefault()));
        return p;
    }();
    return path;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds to copy `from` to a new file through an 8 MiB buffer.
double copySeconds(const std::string& from) {
    static std::vector<char> buf(8u << 20);
    const std::string to = workDir() + "/copy.bin";
    std::filesystem::remove(to);
    const auto t0 = std::chrono::steady_clock::now();
    const int in = ::open(from.c_str(), O_RDONLY);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ssize_t r;
    while ((r = ::read(in, buf.data(), buf.size())) > 0) {
        if (::write(out, buf.data(), size_t(r)) != r) break;
    }
    ::close(in);
    ::close(out);
    const double s = secondsSince(t0);
    std::filesystem::remove(to);
    return s;
}

// The machine is shared and page-cache timings swing widely: each iteration
// times the copy right before our own pass, and the ratio compares the best
// of each.
void BM_WritePly20M(benchmark::State& state) {
    const PointCloud& c = bigCloud();
    const std::string& ref = plyFile();
    const auto size = std::filesystem::file_size(ref);
    const std::string out = workDir() + "/out.ply";
    double bestOurs = 1e9, bestCopy = 1e9;
    for (auto _ : state) {
        bestCopy = std::min(bestCopy, copySeconds(ref));
        std::filesystem::remove(out);
        const auto t0 = std::chrono::steady_clock::now();
        X::writePLY(c, out, talvex::PLYAttributes::rgb(talvex::RGB8::doduzDefault()));
        const double s = secondsSince(t0);
        state.SetIterationTime(s);
        bestOurs = std::min(bestOurs, s);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * size));
    state.counters["copy_MBps"] = double(size) / bestCopy / 1e6;
    state.counters["best_MBps"] = double(size) / bestOurs / 1e6;
    state.counters["ratio_to_copy"] = bestOurs / bestCopy;
    std::filesystem::remove(out);
}
BENCHMARK(BM_WritePly20M)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ReadPly20M(benchmark::State& state) {
    const std::string& path = plyFile();
    const auto size = std::filesystem::file_size(path);
    double bestOurs = 1e9, bestCopy = 1e9;
    for (auto _ : state) {
        bestCopy = std::min(bestCopy, copySeconds(path));
        const auto t0 = std::chrono::steady_clock::now();
        PointCloud c = talvex::CloudReader::readPLY(path);
        benchmark::DoNotOptimize(c.x.data());
        const double s = secondsSince(t0);
        state.SetIterationTime(s);
        bestOurs = std::min(bestOurs, s);
        if (c.count() != int64_t(kPoints)) state.SkipWithError("wrong point count");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * size));
    state.counters["copy_MBps"] = double(size) / bestCopy / 1e6;
    state.counters["best_MBps"] = double(size) / bestOurs / 1e6;
    state.counters["ratio_to_copy"] = bestOurs / bestCopy;
}
BENCHMARK(BM_ReadPly20M)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The first two million points of the big cloud: text formats are slower.
const PointCloud& textCloud() {
    static const PointCloud cloud = [] {
        PointCloud c;
        const PointCloud& big = bigCloud();
        const size_t n = 2'000'000;
        c.x.assign(big.x.begin(), big.x.begin() + n);
        c.y.assign(big.y.begin(), big.y.begin() + n);
        c.z.assign(big.z.begin(), big.z.begin() + n);
        c.red.assign(big.red.begin(), big.red.begin() + n);
        c.green.assign(big.green.begin(), big.green.begin() + n);
        c.blue.assign(big.blue.begin(), big.blue.begin() + n);
        return c;
    }();
    return cloud;
}

// Those points written as "x y z r g b" text (about 80 MB).
const std::string& xyzText() {
    static const std::string text = [] {
        const std::string p = workDir() + "/text.xyz";
        X::writeXYZ(textCloud(), p, talvex::XYZColumns::doduzCompatible());
        std::string t;
        talvex::readWholeFile(p, t);
        return t;
    }();
    return text;
}

void BM_ParseXyz(benchmark::State& state) {
    const std::string& t = xyzText();
    for (auto _ : state) {
        PointCloud c = talvex::CloudReader::parseXYZ({reinterpret_cast<const uint8_t*>(t.data()), t.size()});
        benchmark::DoNotOptimize(c.x.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * t.size()));
}
BENCHMARK(BM_ParseXyz)->Unit(benchmark::kMillisecond);

void BM_WriteXyz(benchmark::State& state) {
    const PointCloud& c = textCloud();
    const std::string out = workDir() + "/out.xyz";
    for (auto _ : state) X::writeXYZ(c, out, talvex::XYZColumns::doduzCompatible());
    state.SetBytesProcessed(int64_t(state.iterations() * std::filesystem::file_size(out)));
    std::filesystem::remove(out);
}
BENCHMARK(BM_WriteXyz)->Unit(benchmark::kMillisecond);

}  // namespace

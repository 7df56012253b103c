// The splat viewer's file work on a 2 GB Gaussian-splat PLY of 62 properties
// (about 8.7 million splats, generated under /tmp and removed at exit),
// each beside one plain read of the file (page-cache bound): the cleaning
// filter with and without floaters and the light copy (targets: at most 2
// times the read; both write their output and flush it to disk), the preview
// points (at most 1.5 times), the bounds (positioned reads, reported). The
// writers' floor is BM_WriteOnce (1 GB written and flushed); out_mb is what
// each run wrote. The counter peak_mb is the resident high-water mark of
// each run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <QString>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/splats/splat3d_view.h"
#include "bench/seconds_of.h"
#include "bench/work_dir.h"
#include "testing/splat_ply.h"

namespace {

namespace fs = std::filesystem;
using quarlis::app::SplatValues;

const size_t kSplats = 8'660'000;  // × 248 bytes: 2.15 GB

const std::string& splatFile() {
    static const std::string path = [] {
        const std::string p = (quarlis::bench::workDir() / "big_splat.ply").string();
        quarlis::testing::SplatPlyLayout layout;
        layout.properties = 62;
        quarlis::testing::FloorScene scene;
        quarlis::testing::writeSplatPly(p, kSplats, [&](size_t i) { return quarlis::testing::floorSplat(i, scene); },
                                        layout);
        // On disk before any timing, so that its write-back does not slow the runs' own writes.
        const int fd = ::open(p.c_str(), O_RDONLY);
        ::fsync(fd);
        ::close(fd);
        return p;
    }();
    return path;
}

QString source() { return QString::fromStdString(splatFile()); }
QString target() { return QString::fromStdString((quarlis::bench::workDir() / "out.ply").string()); }

// Resets the resident high-water mark, runs, gives it in MB.
double peakMb(const std::function<void()>& body) {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    body();
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    return 0;
}

// One plain read of the whole file in 8 MiB blocks.
void readOnce() {
    const int fd = ::open(splatFile().c_str(), O_RDONLY);
    std::vector<char> block(8 << 20);
    while (::read(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

// The best of two reads.
double readSeconds() {
    static const double best = std::min(quarlis::bench::secondsOf(readOnce), quarlis::bench::secondsOf(readOnce));
    return best;
}

void report(benchmark::State& state, const std::function<void()>& body) {
    const double reference = readSeconds();
    double seconds = 0, peak = 0, cpu = 0;
    for (auto _ : state) {
        peak = peakMb([&] { cpu = quarlis::bench::processCpuSecondsOf([&] { seconds = quarlis::bench::secondsOf(body); }); });
        state.SetIterationTime(seconds);
    }
    state.counters["cpu_s"] = cpu;
    state.counters["ratio_to_read"] = seconds / reference;
    state.counters["read_s"] = reference;
    state.counters["peak_mb"] = peak;
    std::error_code ec;
    if (const auto bytes = fs::file_size(target().toStdString(), ec); !ec) state.counters["out_mb"] = double(bytes) / 1e6;
    fs::remove(target().toStdString(), ec);
}

void BM_ReadOnce(benchmark::State& state) { report(state, readOnce); }

// The floor under the writers: 1 GB written and flushed to disk.
void BM_WriteOnce(benchmark::State& state) {
    report(state, [] {
        const int fd = ::open(target().toStdString().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char> block(8 << 20, 'q');
        for (int k = 0; k < 125; ++k)
            if (::write(fd, block.data(), block.size()) < 0) break;
        ::fsync(fd);
        ::close(fd);
    });
}

void BM_Filter(benchmark::State& state) {
    const SplatValues p = {{"zmin", 0.05}, {"zmax", 9}, {"opmin", 0.1}, {"smax", 0.1}, {"aniso", 10}};
    int64_t kept = 0;
    report(state, [&] { kept = quarlis::app::filterPly3dgs(source(), target(), p); });
    state.counters["kept"] = double(kept);
}

void BM_FilterFloaters(benchmark::State& state) {
    const SplatValues p = {{"zmin", 0.05}, {"zmax", 9}, {"opmin", 0.1}, {"smax", 0.1},
                           {"aniso", 10},  {"fln", 6},  {"flr", 0.5}};
    int64_t kept = 0;
    report(state, [&] { kept = quarlis::app::filterPly3dgs(source(), target(), p); });
    state.counters["kept"] = double(kept);
}

void BM_Light(benchmark::State& state) {
    int64_t kept = 0;
    report(state, [&] { kept = quarlis::app::lightenPly(source(), target(), 500LL << 20); });
    state.counters["kept"] = double(kept);
}

void BM_Points(benchmark::State& state) {
    size_t bytes = 0;
    report(state, [&] { bytes = size_t(quarlis::app::plyPoints(source()).size()); });
    state.counters["points"] = double((bytes - 4) / 15);
}

void BM_Bounds(benchmark::State& state) {
    bool found = false;
    report(state, [&] { found = quarlis::app::plyBounds(source()).has_value(); });
    const size_t step = kSplats / 40000;
    state.counters["reads"] = double((kSplats + step - 1) / step);
    state.counters["found"] = found;
}

BENCHMARK(BM_ReadOnce)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteOnce)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Filter)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterFloaters)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Light)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Points)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bounds)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

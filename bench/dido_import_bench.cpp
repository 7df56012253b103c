// The import of a 2 GiB 360 video into a scan (through its ".part" file,
// checked, then renamed) beside `cp` of the same file on the same disk
// (target: at most 1.3 times cp's time). Each side starts from a synced page
// cache; the best of three alternated runs of each is kept.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "app/tours/video360_manifest.h"
#include "bench/work_dir.h"
#include "engine/core/common/subprocess.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A video-like file: the first box's type where the import looks for it,
// then bytes that no file system stores as holes.
const std::string& source() {
    static const std::string path = [] {
        const std::string p = (quarlis::bench::workDir() / "VID_0001.dido").string();
        std::vector<char> block(8 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 2654435761u) >> 13);
        FILE* f = std::fopen(p.c_str(), "wb");
        for (int k = 0; k < 256; ++k) {
            if (k == 0) std::copy_n("\0\0\0\x20" "ftypisom", 12, block.begin());
            std::fwrite(block.data(), 1, block.size(), f);
            if (k == 0) block[4] = 'x';
        }
        std::fclose(f);
        return p;
    }();
    return path;
}

double timed(const std::function<void()>& work) {
    ::sync();
    const auto t0 = Clock::now();
    work();
    ::sync();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_ImportAgainstCp(benchmark::State& state) {
    const std::string src = source();
    const fs::path scan = quarlis::bench::workDir() / "scan" / "video360";
    const std::string dst = (scan / "VID_0001.dido").string();
    double bestImport = 1e30, bestCp = 1e30;
    for (auto _ : state) {
        for (int run = 0; run < 3; ++run) {
            fs::remove_all(scan.parent_path());
            bestImport = std::min(bestImport, timed([&] {
                const auto error = quarlis::app::Video360Manifest::importFileBlocking(
                    QString::fromStdString(src), QString::fromStdString(dst));
                if (error) state.SkipWithError(error->toStdString().c_str());
            }));
            fs::remove_all(scan.parent_path());
            fs::create_directories(scan);
            bestCp = std::min(bestCp, timed([&] {
                talvex::ChildCommand cp;
                cp.argv = {"cp", src, dst};
                if (talvex::runChild(cp).exitCode != 0) state.SkipWithError("cp failed");
            }));
        }
    }
    fs::remove_all(scan.parent_path());
    state.counters["import s"] = bestImport;
    state.counters["cp s"] = bestCp;
    state.counters["import / cp"] = bestImport / bestCp;
}
BENCHMARK(BM_ImportAgainstCp)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

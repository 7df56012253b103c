#pragma once
// The speed of a plain file copy, the reference of the writers' benchmarks.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include "bench/work_dir.h"

namespace quarlis::bench {

// Seconds of a plain copy (8 MiB blocks) of `src` to `dst`.
inline double copySeconds(const std::filesystem::path& src, const std::filesystem::path& dst) {
    const auto t0 = std::chrono::steady_clock::now();
    FILE* in = std::fopen(src.c_str(), "rb");
    FILE* out = std::fopen(dst.c_str(), "wb");
    std::vector<char> block(8 << 20);
    size_t n;
    while ((n = std::fread(block.data(), 1, block.size(), in)) > 0) std::fwrite(block.data(), 1, n, out);
    std::fclose(in);
    std::fclose(out);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Waits until the file is on the disk, as one written long ago is: replacing
// it then frees its blocks without waiting on writes still under way.
inline void settle(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// MB/s of a plain copy of a file of `bytes` bytes in the work folder, the
// better of two, measured once per size. `overExisting`: each copy replaces a
// whole earlier one, settled on the disk, instead of the first going to a new
// file.
inline double copyMBps(size_t bytes, bool overExisting = false) {
    namespace fs = std::filesystem;
    static std::map<std::pair<size_t, bool>, double> known;
    if (auto it = known.find({bytes, overExisting}); it != known.end()) return it->second;
    const fs::path src = workDir() / "copy-src", dst = workDir() / "copy-dst";
    {
        std::vector<char> block(8 << 20, 'q');
        FILE* f = std::fopen(src.c_str(), "wb");
        for (size_t left = bytes; left > 0;) {
            const size_t n = std::min(left, block.size());
            std::fwrite(block.data(), 1, n, f);
            left -= n;
        }
        std::fclose(f);
    }
    double best = 0;
    for (int k = 0; k < 2; ++k) {
        if (overExisting) {
            copySeconds(src, dst);
            settle(dst);
        }
        best = std::max(best, double(bytes) / 1e6 / copySeconds(src, dst));
    }
    fs::remove(src);
    fs::remove(dst);
    return known[{bytes, overExisting}] = best;
}

}  // namespace quarlis::bench

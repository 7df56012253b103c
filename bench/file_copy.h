#pragma once
// The speed of a plain file copy, the reference of the writers' benchmarks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <vector>

#include "bench/work_dir.h"

namespace quarlis::bench {

// MB/s of a plain copy (8 MiB blocks) of a file of `bytes` bytes in the work
// folder, the better of two, measured once per size.
inline double copyMBps(size_t bytes) {
    namespace fs = std::filesystem;
    static std::map<size_t, double> known;
    if (auto it = known.find(bytes); it != known.end()) return it->second;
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
        const auto t0 = std::chrono::steady_clock::now();
        FILE* in = std::fopen(src.c_str(), "rb");
        FILE* out = std::fopen(dst.c_str(), "wb");
        std::vector<char> block(8 << 20);
        size_t n;
        while ((n = std::fread(block.data(), 1, block.size(), in)) > 0) std::fwrite(block.data(), 1, n, out);
        std::fclose(in);
        std::fclose(out);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, double(bytes) / 1e6 / s);
    }
    fs::remove(src);
    fs::remove(dst);
    return known[bytes] = best;
}

}  // namespace quarlis::bench

#include "engine/core/common/parallel.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace talvex {

namespace {
std::atomic<int> gPinnedCount{0};
}

int activeProcessorCount() {
    const int pinned = gPinnedCount.load();
    if (pinned > 0) return pinned;
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(n) : 1;
}

void setProcessorCountForTesting(int count) { gPinnedCount.store(count > 0 ? count : 0); }

int filterChunkCount() { return std::min(std::max(activeProcessorCount() - 1, 2), 16); }

int projectorWorkerCount() { return std::min(std::max(activeProcessorCount(), 1), 16); }

void parallelChunks(int64_t n, int chunks,
                    const std::function<void(int, int64_t, int64_t)>& body) {
    if (n <= 0) return;
    chunks = int(std::max<int64_t>(1, std::min<int64_t>(chunks, n)));
    if (chunks == 1) {
        body(0, 0, n);
        return;
    }
    const int64_t base = n / chunks, extra = n % chunks;
    auto range = [&](int c) {
        const int64_t b = c * base + std::min<int64_t>(c, extra);
        return std::pair<int64_t, int64_t>(b, b + base + (c < extra ? 1 : 0));
    };
    std::exception_ptr failure;
    std::mutex failureLock;
    auto run = [&](int c) {
        try {
            auto [b, e] = range(c);
            body(c, b, e);
        } catch (...) {
            std::lock_guard<std::mutex> g(failureLock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(size_t(chunks - 1));
    for (int c = 1; c < chunks; ++c) threads.emplace_back(run, c);
    run(0);
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace talvex

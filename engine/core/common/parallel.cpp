#include "engine/core/common/parallel.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace talvex {

namespace {

std::atomic<int> gPinnedCount{0};

// Threads kept for the loops: the odometries run tens of thousands of short
// loops per scan, and starting threads for each cost more than the work.
// One loop at a time uses a pool. A few pools are kept, so that threads
// running their own stages side by side (a pipelined runner) each find kept
// workers; a loop started while all are busy (from yet another thread, or from
// inside a loop) starts threads of its own.
class WorkerPool {
public:
    static constexpr int kPools = 4;

    // A pool acquired for one loop, or null when all are busy.
    static WorkerPool* acquire() {
        static WorkerPool* pools = new WorkerPool[kPools];  // never destroyed: workers may outlive main
        for (int i = 0; i < kPools; ++i)
            if (pools[i].tryAcquire()) return &pools[i];
        return nullptr;
    }

    static bool onWorker() { return worker_; }

    bool tryAcquire() { return !busy_.exchange(true, std::memory_order_acquire); }

    // Runs run(c) for every c in [0, chunks), on the caller and the workers.
    void runAll(int chunks, const std::function<void(int)>& run) {
        {
            std::unique_lock<std::mutex> lock(m_);
            while (int(threads_.size()) < chunks - 1) threads_.emplace_back([this] { loop(); });
            job_ = &run;
            chunks_ = chunks;
            next_.store(0, std::memory_order_relaxed);
            remaining_ = chunks;
            ++generation_;
        }
        wake_.notify_all();
        help(run, chunks);
        std::unique_lock<std::mutex> lock(m_);
        // Also wait for workers still holding this job, so the next one cannot
        // be handed to a worker that took this one's function.
        done_.wait(lock, [this] { return remaining_ == 0 && inside_ == 0; });
        job_ = nullptr;
        busy_.store(false, std::memory_order_release);
    }

private:
    void help(const std::function<void(int)>& run, int chunks) {
        for (int c; (c = next_.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
            run(c);
            std::lock_guard<std::mutex> g(m_);
            if (--remaining_ == 0) done_.notify_all();
        }
    }

    void loop() {
        worker_ = true;
        uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            wake_.wait(lock, [&] { return generation_ != seen && job_ != nullptr; });
            seen = generation_;
            const std::function<void(int)>* run = job_;
            const int chunks = chunks_;
            ++inside_;
            lock.unlock();
            help(*run, chunks);
            lock.lock();
            if (--inside_ == 0 && remaining_ == 0) done_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> threads_;
    std::atomic<bool> busy_{false};
    const std::function<void(int)>* job_ = nullptr;
    int chunks_ = 0;
    std::atomic<int> next_{0};
    int remaining_ = 0;  // chunks not finished
    int inside_ = 0;     // workers holding the current job
    uint64_t generation_ = 0;
    static thread_local bool worker_;
};

thread_local bool WorkerPool::worker_ = false;

}  // namespace

int activeProcessorCount() {
    const int pinned = gPinnedCount.load();
    if (pinned > 0) return pinned;
    // The processors this process may run on (taskset, containers), not all online ones.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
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
    const std::function<void(int)> run = [&](int c) {
        try {
            auto [b, e] = range(c);
            body(c, b, e);
        } catch (...) {
            std::lock_guard<std::mutex> g(failureLock);
            if (!failure) failure = std::current_exception();
        }
    };
    WorkerPool* pool = WorkerPool::onWorker() ? nullptr : WorkerPool::acquire();
    if (pool) {
        pool->runAll(chunks, run);
    } else {
        std::vector<std::thread> threads;
        threads.reserve(size_t(chunks - 1));
        for (int c = 1; c < chunks; ++c) threads.emplace_back(run, c);
        run(0);
        for (auto& t : threads) t.join();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace talvex

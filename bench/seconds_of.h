#pragma once
// Wall-clock seconds of one run of a piece of work.
#include <sys/resource.h>

#include <chrono>
#include <functional>

namespace quarlis::bench {

inline double secondsOf(const std::function<void()>& body) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Processor seconds of the whole process (every thread) spent in one run of
// a piece of work: on a shared machine a steadier figure than the wall clock.
inline double processCpuSecondsOf(const std::function<void()>& body) {
    const auto now = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    const double t0 = now();
    body();
    return now() - t0;
}

}  // namespace quarlis::bench

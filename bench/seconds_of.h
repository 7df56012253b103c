#pragma once
// Wall-clock seconds of one run of a piece of work.
#include <chrono>
#include <functional>

namespace quarlis::bench {

inline double secondsOf(const std::function<void()>& body) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace quarlis::bench

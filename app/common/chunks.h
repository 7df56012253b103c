#pragma once
// The user interface's own data-parallel loops: [0, n) split into contiguous
// chunks, one thread each (the first the caller's), all joined before
// returning; small jobs stay on the calling thread.
#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace quarlis::app {

// Runs f(chunk, begin, end) for each of `chunks` near-equal ranges of [0, n).
template <class F>
void forChunks(int64_t n, int chunks, F&& f)
{
  if (chunks <= 1) {
    f(0, int64_t(0), n);
    return;
  }
  std::vector<std::thread> workers;
  for (int c = 1; c < chunks; ++c) {
    const int64_t a = n * c / chunks, b = n * (c + 1) / chunks;
    workers.emplace_back([&f, c, a, b] { f(c, a, b); });
  }
  // The first chunk on the caller's thread, which would only wait: on a busy
  // machine a thread fewer waits for a processor.
  f(0, int64_t(0), n / chunks);
  for (auto& w : workers) w.join();
}

// One chunk under 2^18 items, else one per processor, at most 8.
inline int chunkCount(int64_t n)
{
  if (n < (int64_t(1) << 18))
    return 1;
  return int(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1u, 8u));
}

}  // namespace quarlis::app

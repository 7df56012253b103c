#pragma once
#include <cstdint>
#include <functional>

namespace talvex {

// Active processors, as the data-parallel loops count them. Tests may pin it.
int activeProcessorCount();
void setProcessorCountForTesting(int count);  // 0 restores the real count

// Chunk counts of the two kinds of loop.
int filterChunkCount();      // min(max(P - 1, 2), 16)
int projectorWorkerCount();  // min(max(P, 1), 16)

// Splits [0, n) into `chunks` contiguous ranges of near-equal size and runs
// body(chunk, begin, end) for each on its own thread (the first on the caller's),
// joining all before returning. Each chunk writes only its own outputs.
void parallelChunks(int64_t n, int chunks,
                    const std::function<void(int chunk, int64_t begin, int64_t end)>& body);

// The filters' loop: filterChunkCount() chunks.
inline void parallelFor(int64_t n, const std::function<void(int64_t begin, int64_t end)>& body) {
    parallelChunks(n, filterChunkCount(), [&](int, int64_t b, int64_t e) { body(b, e); });
}

}  // namespace talvex

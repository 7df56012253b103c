#pragma once
#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvex {

// Large arrays filled once (a reader's output): asking for huge pages makes
// the first touch of hundreds of megabytes cost hundreds of page faults
// instead of hundreds of thousands. Advice only: nothing changes when the
// system declines it.
inline void adviseHugePages(void* data, size_t bytes) {
    constexpr uintptr_t kPage = 4096;
    const uintptr_t begin = (uintptr_t(data) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (uintptr_t(data) + bytes) & ~(kPage - 1);
    if (end > begin + (uintptr_t(2) << 20)) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// reserve(n), with the huge-page advice for arrays of 8 MiB or more.
template <typename T>
void reserveLarge(std::vector<T>& v, size_t n) {
    v.reserve(n);
    if (v.capacity() * sizeof(T) >= (size_t(8) << 20)) adviseHugePages(v.data(), v.capacity() * sizeof(T));
}

// Hands the memory of freed large structures back to the system. The
// allocator keeps freed blocks below its (growing) mapping threshold for
// reuse, so a job's next stage would otherwise stack its arrays on top.
inline void returnFreedMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace talvex

#pragma once
#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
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

// A fixed array of n zeroed elements in memory of its own, handed back to
// the system the moment it goes: the allocator would keep blocks below its
// growing threshold, so that a structure of many such blocks, once freed,
// could stay resident for the stages after it. Throws std::bad_alloc.
template <typename T>
class MappedArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    MappedArray() = default;
    explicit MappedArray(size_t n) : size_(n) {
        if (n == 0) return;
        void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<T*>(p);
    }
    ~MappedArray() { release(); }
    MappedArray(MappedArray&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    MappedArray& operator=(MappedArray&& o) noexcept {
        if (this != &o) {
            release();
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    MappedArray(const MappedArray&) = delete;
    MappedArray& operator=(const MappedArray&) = delete;

    size_t size() const { return size_; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }

private:
    void release() {
        if (data_) ::munmap(data_, size_ * sizeof(T));
        data_ = nullptr;
        size_ = 0;
    }
    T* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace talvex

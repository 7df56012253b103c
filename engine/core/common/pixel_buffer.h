#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace talvex {

namespace detail {

// Under AddressSanitizer every buffer comes from the instrumented heap, so
// that reads and writes past a picture are caught.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPlainHeapOnly = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kPlainHeapOnly = true;
#else
inline constexpr bool kPlainHeapOnly = false;
#endif
#else
inline constexpr bool kPlainHeapOnly = false;
#endif

// Released large buffers kept for the next picture of the same size: camera
// frames come in a few sizes, and a fresh mapping of tens of megabytes costs
// far more in page faults than decoding into it.
class PixelPool {
public:
    static PixelPool& instance() {
        static PixelPool* pool = new PixelPool;  // never destroyed: buffers may outlive static destruction
        return *pool;
    }
    void* take(size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = 0; i < free_.size(); ++i)
                if (free_[i].first == bytes) {
                    void* p = free_[i].second;
                    free_.erase(free_.begin() + ptrdiff_t(i));
                    return p;
                }
        }
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return p;
    }
    void give(void* p, size_t bytes) {
        std::pair<size_t, void*> dropped{bytes, p};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            free_.emplace_back(bytes, p);
            if (free_.size() <= kKept) return;
            dropped = free_.front();
            free_.erase(free_.begin());
        }
        ::munmap(dropped.second, dropped.first);
    }

private:
    static constexpr size_t kKept = 2;
    std::mutex mutex_;
    std::vector<std::pair<size_t, void*>> free_;
};

}  // namespace detail

// An allocator for decoded pixels: large buffers come mapped and faulted in
// at once (or reused), and elements are left uninitialised because the
// decoder writes every one of them.
template <class T>
struct PixelAllocator {
    using value_type = T;
    static constexpr size_t kLarge = size_t(1) << 20;
    PixelAllocator() = default;
    template <class U>
    PixelAllocator(const PixelAllocator<U>&) {}
    T* allocate(size_t n) {
        const size_t bytes = n * sizeof(T);
        if (bytes < kLarge || detail::kPlainHeapOnly) return static_cast<T*>(::operator new(bytes));
        return static_cast<T*>(detail::PixelPool::instance().take(bytes));
    }
    void deallocate(T* p, size_t n) {
        const size_t bytes = n * sizeof(T);
        if (bytes < kLarge || detail::kPlainHeapOnly)
            ::operator delete(p);
        else
            detail::PixelPool::instance().give(p, bytes);
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0)
            ::new (static_cast<void*>(p)) U;
        else
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    friend bool operator==(const PixelAllocator&, const PixelAllocator&) { return true; }
};

using PixelBytes = std::vector<uint8_t, PixelAllocator<uint8_t>>;

}  // namespace talvex

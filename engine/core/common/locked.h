#pragma once
#include <mutex>
#include <utility>

namespace talvex {

// A value behind its own lock; created on first use and never destroyed, so
// that a store outlives every thread that may still read it at exit.
template <typename T>
struct Locked {
    std::mutex lock;
    T value{};
    T load() {
        std::lock_guard<std::mutex> g(lock);
        return value;
    }
    void store(T v) {
        std::lock_guard<std::mutex> g(lock);
        value = std::move(v);
    }
};

template <typename T>
Locked<T>& singleton() {
    static Locked<T>* s = new Locked<T>();
    return *s;
}

}  // namespace talvex

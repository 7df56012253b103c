#pragma once
#include <atomic>
#include <mutex>
#include <utility>

namespace talvex {

// A value computed at its first read and then kept, for records that many
// threads read at once: whichever reader comes first computes it, the others
// wait for that result, and nobody computes it twice. A computation that
// throws leaves the value unfilled for the next reader.
template <class T>
class FillOnce {
public:
    FillOnce() = default;
    FillOnce(const FillOnce&) = delete;
    FillOnce& operator=(const FillOnce&) = delete;

    template <class Compute>
    const T& get(Compute&& compute) const {
        std::call_once(once_, [&] {
            value_ = std::forward<Compute>(compute)();
            filled_.store(true, std::memory_order_release);
        });
        return value_;
    }
    bool filled() const { return filled_.load(std::memory_order_acquire); }

private:
    mutable std::once_flag once_;
    mutable T value_{};
    mutable std::atomic<bool> filled_{false};
};

}  // namespace talvex

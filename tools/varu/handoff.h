#pragma once
// A bounded first-in first-out queue between two stage threads.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace gorran {

template <typename T>
class Handoff {
public:
    explicit Handoff(size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

    // Waits for room; false (the item dropped) once the queue is closed.
    bool push(T item) {
        std::unique_lock<std::mutex> lock(m_);
        room_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(item));
        ready_.notify_one();
        return true;
    }

    // Waits for an item; false once the queue is closed and empty.
    bool pop(T& item) {
        std::unique_lock<std::mutex> lock(m_);
        ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return false;
        item = std::move(items_.front());
        items_.pop_front();
        room_.notify_one();
        return true;
    }

    // No more pushes; what was pushed can still be popped.
    void close() {
        std::lock_guard<std::mutex> lock(m_);
        closed_ = true;
        room_.notify_all();
        ready_.notify_all();
    }

    // Closed, and what it held dropped: the consumer stopped.
    void abandon() {
        std::deque<T> dropped;
        {
            std::lock_guard<std::mutex> lock(m_);
            closed_ = true;
            dropped.swap(items_);
            room_.notify_all();
            ready_.notify_all();
        }
    }

private:
    const size_t capacity_;
    std::mutex m_;
    std::condition_variable room_, ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace gorran

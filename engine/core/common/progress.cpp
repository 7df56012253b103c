/*
 * Keeps the process-wide progress value, stage history and notices in singletons, each behind its
 * own lock, so that one thread can read while another works. A stage change is stored first and
 * passed to the observer afterwards, under a different lock. Notices collect in one
 * semicolon-separated text until they are reset.
 */
#include "engine/core/common/progress.h"

#include <mutex>
#include <utility>
#include <vector>

#include "engine/core/common/locked.h"

namespace talvex {

namespace {

struct ProgressState {
    double value = 0;
    std::string stageKey;
    std::vector<std::string> passed;  // the running or last job's stages
    // Starts true so that the first stage opens a new list, as it does after a finished job.
    bool ended = true;
};
struct NoticeState {
    std::string key;
};

}  // namespace

double Progress::get() {
    auto& s = singleton<ProgressState>();
    std::lock_guard<std::mutex> g(s.lock);
    return s.value.value;
}
void Progress::set(double v) {
    auto& s = singleton<ProgressState>();
    std::lock_guard<std::mutex> g(s.lock);
    s.value.value = v;
}
std::string Progress::stage() {
    auto& s = singleton<ProgressState>();
    std::lock_guard<std::mutex> g(s.lock);
    // The returned copy is made before the lock is released.
    return s.value.stageKey;
}
std::vector<std::string> Progress::stagesPassed() {
    auto& s = singleton<ProgressState>();
    std::lock_guard<std::mutex> g(s.lock);
    return s.value.passed;
}

namespace {
struct StageObserver {
    std::mutex lock;
    std::function<void(const std::string&)> fn;
};
StageObserver& stageObserver() {
    static auto* o = new StageObserver;
    return *o;
}
}  // namespace

void Progress::setStage(const std::string& st) {
    {
        auto& s = singleton<ProgressState>();
        std::lock_guard<std::mutex> g(s.lock);
        s.value.stageKey = st;
        // The empty stage ends a job; the next stage set starts another's list.
        std::vector<std::string>& passed = s.value.passed;
        if (st.empty()) {
            s.value.ended = true;
        } else {
            // Reads and lowers the flag in one step; until this point the finished job's stages
            // remain readable.
            if (std::exchange(s.value.ended, false)) passed.clear();
            // Only repeats in a row are merged: A, A, B, A is kept as A, B, A.
            if (passed.empty() || passed.back() != st) passed.push_back(st);
        }
    }
    auto& o = stageObserver();
    std::lock_guard<std::mutex> g(o.lock);
    // The state's lock is already free, so the observer may read Progress; it must not call
    // setStage or observeStages, which would wait on the lock held here. Repeated and empty stages
    // are passed on too.
    if (o.fn) o.fn(st);
}

void Progress::observeStages(std::function<void(const std::string&)> observer) {
    auto& o = stageObserver();
    std::lock_guard<std::mutex> g(o.lock);
    // Taking the lock waits for a call in progress, so the former observer is no longer running
    // once it is replaced.
    o.fn = std::move(observer);
}

void reportProgress(double v) { Progress::set(v); }

void Notice::set(const std::string& entry) {
    auto& s = singleton<NoticeState>();
    std::lock_guard<std::mutex> g(s.lock);
    std::string& key = s.value.key;
    if (key.empty()) {
        key = entry;
        return;
    }
    // Compares whole entries between semicolons, so that "disk" is still added when "disk full" is
    // present, while an exact repeat is dropped.
    size_t start = 0;
    while (start <= key.size()) {
        size_t end = key.find(';', start);
        if (end == std::string::npos) end = key.size();
        if (end > start && key.compare(start, end - start, entry) == 0 && end - start == entry.size()) return;
        start = end + 1;
    }
    key += ";";
    key += entry;
}
void Notice::reset() { singleton<NoticeState>().store({}); }
std::string Notice::get() { return singleton<NoticeState>().load().key; }

}  // namespace talvex

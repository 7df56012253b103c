/*
 * Keeps the clouds in one process-wide map from handle to shared immutable cloud, guarded by a
 * mutex, and the projected frame in a second such state. Readers keep a cloud alive through their
 * own reference, even after it has been replaced or removed.
 */
#include "engine/core/geometry/cloud_store.h"

#include <map>
#include <mutex>

#include "engine/core/common/locked.h"

namespace talvex {

namespace {

struct CloudState {
    std::map<int64_t, CloudRef> clouds;
    int64_t next = 1;
};
struct CRSState {
    std::optional<CRSOrigin> v;
};

}  // namespace

int64_t CloudStore::add(PointCloud cloud) {
    auto ref = std::make_shared<const PointCloud>(std::move(cloud));
    auto& s = singleton<CloudState>();
    std::lock_guard<std::mutex> g(s.lock);
    // Handles start at 1 and only count up, so a removed handle is not given out again by add.
    const int64_t h = s.value.next++;
    s.value.clouds[h] = std::move(ref);
    return h;
}
CloudRef CloudStore::get(int64_t h) {
    auto& s = singleton<CloudState>();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.value.clouds.find(h);
    return it == s.value.clouds.end() ? nullptr : it->second;
}
void CloudStore::replace(int64_t h, PointCloud cloud) {
    auto ref = std::make_shared<const PointCloud>(std::move(cloud));
    CloudRef old;
    {
        auto& s = singleton<CloudState>();
        std::lock_guard<std::mutex> g(s.lock);
        // Indexing creates a missing entry, so an unknown handle starts to name this cloud.
        old = std::move(s.value.clouds[h]);
        s.value.clouds[h] = std::move(ref);
    }
    // `old` is released here, outside the lock.
}
void CloudStore::remove(int64_t h) {
    // Declared outside the locked block so that freeing a large cloud does not hold up other
    // threads.
    CloudRef old;
    {
        auto& s = singleton<CloudState>();
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.value.clouds.find(h);
        if (it == s.value.clouds.end()) return;
        old = std::move(it->second);
        s.value.clouds.erase(it);
    }
}

void CRSStore::set(std::optional<CRSOrigin> v) { singleton<CRSState>().store({v}); }
std::optional<CRSOrigin> CRSStore::get() { return singleton<CRSState>().load().v; }

}  // namespace talvex

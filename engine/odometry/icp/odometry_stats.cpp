/*
 * Holds the latest odometry and loop-closure results in one shared slot per stored type; a set
 * replaces the whole value and a get returns a copy, so readers never wait on a running sweep.
 */
#include "engine/odometry/icp/odometry_stats.h"

#include <mutex>

#include "engine/core/common/locked.h"

namespace talvex {

namespace {
struct LoopState {
    std::optional<LoopClosureStats> s;
};
}  // namespace

void OdoStatStore::set(const OdoStats& s) { singleton<OdoStats>().store(s); }
OdoStats OdoStatStore::get() { return singleton<OdoStats>().load(); }

void LoopStatStore::set(std::optional<LoopClosureStats> s) { singleton<LoopState>().store({std::move(s)}); }
std::optional<LoopClosureStats> LoopStatStore::get() { return singleton<LoopState>().load().s; }

}  // namespace talvex

#pragma once
#include <cstdint>
#include <optional>

#include "engine/core/geometry/rigid.h"
#include "engine/odometry/loop/loop_closure_stats.h"

namespace talvex {

// What the last odometry run left for doduz_odo_info and doduz_loop_info:
// each store behind its own lock, held only while a value is copied.
struct OdoStats {
    int64_t rejected = 0;
    int64_t inertial = 0;
    Vec3 bias{0, 0, 0};  // rad/s
    double minRatio = 1.0;
};

class OdoStatStore {
public:
    static void set(const OdoStats& s);
    static OdoStats get();
};

class LoopStatStore {
public:
    static void set(std::optional<LoopClosureStats> s);
    static std::optional<LoopClosureStats> get();
};

}  // namespace talvex

#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/core/geometry/point_cloud.h"

namespace talvex {

// Clouds behind handles. A stored cloud is immutable: get() shares it without
// copying the arrays; an edit copies what it changes and puts the result back
// with add() (new handle) or replace() (same handle).
using CloudRef = std::shared_ptr<const PointCloud>;

class CloudStore {
public:
    static int64_t add(PointCloud cloud);
    static CloudRef get(int64_t handle);  // null when the handle names no cloud
    static void replace(int64_t handle, PointCloud cloud);
    static void remove(int64_t handle);
};

// The projected frame of one stored cloud: its origin in the projection.
struct CRSOrigin {
    double e0 = 0, n0 = 0, z0 = 0, unit = 1;
};

class CRSStore {
public:
    static void set(std::optional<CRSOrigin> v);
    static std::optional<CRSOrigin> get();
};

}  // namespace talvex

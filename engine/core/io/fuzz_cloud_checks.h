#pragma once
// The invariants every cloud a reader returns must keep, checked by the
// readers' fuzz targets: a violation stops the run where it is found.
#include <cstddef>
#include <cstdint>

#include "engine/core/geometry/point_cloud.h"

namespace talvex::fuzzing {

// maxPoints: the most points the input could describe.
inline void checkReadCloud(const PointCloud& c, size_t maxPoints = SIZE_MAX) {
    const size_t n = c.x.size();
    if (c.y.size() != n || c.z.size() != n) __builtin_trap();
    if (!c.red.empty() && (c.red.size() != n || c.green.size() != n || c.blue.size() != n))
        __builtin_trap();
    if (!c.intensity.empty() && c.intensity.size() != n) __builtin_trap();
    if (n > maxPoints) __builtin_trap();
}

}  // namespace talvex::fuzzing

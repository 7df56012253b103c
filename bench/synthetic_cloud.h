#pragma once
// The coloured cloud the file writers' benchmarks write: a spiral band of
// `n` points with intensity and colour, the same for every run.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "engine/core/geometry/point_cloud.h"

namespace quarlis::bench {

inline talvex::PointCloud syntheticCloud(size_t n) {
    talvex::PointCloud p;
    p.x.resize(n);
    p.y.resize(n);
    p.z.resize(n);
    p.intensity.resize(n);
    p.red.resize(n);
    p.green.resize(n);
    p.blue.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = float(i) * 1e-4f;
        p.x[i] = 50.0f * std::sin(t);
        p.y[i] = 50.0f * std::cos(t * 1.3f);
        p.z[i] = float(i % 4000) * 0.001f;
        p.intensity[i] = uint8_t(i * 7);
        p.red[i] = uint8_t(i);
        p.green[i] = uint8_t(i >> 3);
        p.blue[i] = uint8_t(i >> 6);
    }
    return p;
}

}  // namespace quarlis::bench

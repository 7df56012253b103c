#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "engine/core/geometry/rigid.h"

namespace talvex {

// Rotates the cloud in place about its centroid so that the direction `up`
// becomes +Z. False (cloud unchanged) for an empty cloud or |up| < 1e-9.
bool relevelCloudByUp(PointCloud& cloud, double ux, double uy, double uz);

// The rotation that maps the direction of `up` onto +Z (|up| >= 1e-9).
Mat3 rotationUpToZ(const Vec3& up);

// Points [start, end) of a copy moved by the column-major 4x4 matrix (the
// bottom row unused), in single precision; the others unchanged.
PointCloud transformRange(const PointCloud& source, int64_t start, int64_t end, const float m[16]);

// The index range [start, end) selected by fractions of the point count;
// nothing when it is empty or the fractions are not usable numbers.
std::optional<std::pair<int64_t, int64_t>> rangeFromFractions(double first, double end, int64_t count);

// The points with halfThickness >= |s(x, y, z)|, in order, with their
// intensity and colour; no normals, no times, time base 0.
template <typename Distance>
PointCloud sliceCloud(const PointCloud& source, float halfThickness, Distance s) {
    PointCloud out;
    out.copyFrameFrom(source);
    out.timeBase = 0;
    const size_t n = source.x.size();
    out.x.reserve(n);
    out.y.reserve(n);
    out.z.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const float d = s(source.x[i], source.y[i], source.z[i]);
        if (!(halfThickness >= (d < 0 ? -d : d))) continue;  // NaN on either side drops
        out.x.push_back(source.x[i]);
        out.y.push_back(source.y[i]);
        out.z.push_back(source.z[i]);
        if (source.hasIntensity()) out.intensity.push_back(source.intensity[i]);
        if (source.hasColor()) {
            out.red.push_back(source.red[i]);
            out.green.push_back(source.green[i]);
            out.blue.push_back(source.blue[i]);
        }
    }
    return out;
}

}  // namespace talvex

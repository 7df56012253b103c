/*
 * Levels, moves and slices point clouds, with the arithmetic in plain functions and a C interface
 * on top. Each exported call looks its source up by handle, builds a separate cloud from it and
 * returns what the store gives for the result, so the source is only read. A missing source, a
 * rejected argument or an exception gives -1, and the catch-all blocks keep exceptions from
 * crossing the C boundary.
 */
#include "engine/core/edits/geometric_edits.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/core/geometry/cloud_store.h"
#include "talvex.h"

namespace talvex {

Mat3 rotationUpToZ(const Vec3& u) {
    const double f = std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z);
    // The axis is (u/f) x Z; its length is the sine of the tilt.
    const Vec3 w{u.y / f, -u.x / f, 0};
    const double h = std::sqrt(w.x * w.x + w.y * w.y);
    if (h >= 1e-9) {
        // The clamp matters because rounding can push the ratio just past 1, where acos gives NaN.
        // For up = (1, 0, 0), w is (0, -1, 0), h is 1 and theta a quarter turn, which carries +X
        // onto +Z.
        const double theta = std::acos(std::clamp(u.z / f, -1.0, 1.0));
        return expSO3(w * (theta / h));
    }
    // Here up lies along Z within the tolerance, so w gives no usable axis; the sign of z tells
    // upright from upside down.
    if (u.z / f > 0) return Mat3{};
    return Mat3{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}};  // upside down: half a turn about X
}

bool relevelCloudByUp(PointCloud& cloud, double ux, double uy, double uz) {
    if (cloud.isEmpty()) return false;
    const Vec3 u{ux, uy, uz};
    // Checked before rotationUpToZ, which divides by this length.
    if (std::sqrt(ux * ux + uy * uy + uz * uz) < 1e-9) return false;
    const Mat3 R = rotationUpToZ(u);
    const size_t n = cloud.x.size();
    double sx = 0, sy = 0, sz = 0;
    for (size_t i = 0; i < n; ++i) {
        sx += cloud.x[i];
        sy += cloud.y[i];
        sz += cloud.z[i];
    }
    const Vec3 c{sx / double(n), sy / double(n), sz / double(n)};
    for (size_t i = 0; i < n; ++i) {
        // Subtracting the centroid and adding it back turns the cloud in place instead of swinging
        // it around the origin.
        const Vec3 p = R.apply(Vec3{cloud.x[i] - c.x, cloud.y[i] - c.y, cloud.z[i] - c.z}) + c;
        cloud.x[i] = float(p.x);
        cloud.y[i] = float(p.y);
        cloud.z[i] = float(p.z);
    }
    // Normals turn with their points.
    if (cloud.hasNormals()) {
        // A normal is a direction, so it is rotated without the centroid shift.
        for (size_t i = 0; i < n; ++i) {
            float* v = &cloud.normals[3 * i];
            const Vec3 r = R.apply(Vec3{v[0], v[1], v[2]});
            v[0] = float(r.x), v[1] = float(r.y), v[2] = float(r.z);
        }
    }
    return true;
}

std::optional<std::pair<int64_t, int64_t>> rangeFromFractions(double first, double end, int64_t count) {
    const double a = first * double(count), b = end * double(count);
    // Beyond +-2^63 a truncation would not fit: such fractions select nothing.
    constexpr double kLimit = 9.2e18;
    if (!std::isfinite(a) || !std::isfinite(b) || std::fabs(a) > kLimit || std::fabs(b) > kLimit)
        return std::nullopt;
    // The casts truncate and the bounds are then clamped to the cloud: with 10 points, 0.25 and
    // 0.75 give 2.5 and 7.5, hence [2, 7), points 2 to 6.
    const int64_t start = std::max<int64_t>(0, int64_t(a));
    const int64_t stop = std::min<int64_t>(count, int64_t(b));
    if (start >= stop) return std::nullopt;
    return std::pair{start, stop};
}

// The range is not checked here: start and end must lie within the cloud, as those from
// rangeFromFractions do.
PointCloud transformRange(const PointCloud& source, int64_t start, int64_t end, const float m[16]) {
    PointCloud out = source;
    const bool normals = out.hasNormals();
    for (int64_t i = start; i < end; ++i) {
        // Read before any write, since each new coordinate needs all three old ones.
        const float x = out.x[i], y = out.y[i], z = out.z[i];
        out.x[i] = m[0] * x + m[4] * y + m[8] * z + m[12];
        out.y[i] = m[1] * x + m[5] * y + m[9] * z + m[13];
        out.z[i] = m[2] * x + m[6] * y + m[10] * z + m[14];
        if (normals) {
            // Normals take the linear part only, and stay unit length.
            float* v = &out.normals[3 * i];
            const float a = m[0] * v[0] + m[4] * v[1] + m[8] * v[2];
            const float b = m[1] * v[0] + m[5] * v[1] + m[9] * v[2];
            const float c = m[2] * v[0] + m[6] * v[1] + m[10] * v[2];
            const float len = std::sqrt(a * a + b * b + c * c);
            // A normal that the matrix reduces to zero length keeps its old value, which avoids a
            // division by zero.
            if (len > 0) v[0] = a / len, v[1] = b / len, v[2] = c / len;
        }
    }
    return out;
}

}  // namespace talvex

using namespace talvex;

extern "C" {

int64_t doduz_transform_range(int64_t handle, double first, double end, const float* matrix16) {
    try {
        CloudRef src = CloudStore::get(handle);
        if (!src || matrix16 == nullptr) return -1;
        auto range = rangeFromFractions(first, end, src->count());
        if (!range) return -1;
        float m[16];
        std::copy(matrix16, matrix16 + 16, m);
        return CloudStore::add(transformRange(*src, range->first, range->second, m));
    } catch (...) {
        return -1;
    }
}

int64_t doduz_slice(int64_t handle, int32_t axis, float centre, float halfThickness) {
    try {
        CloudRef src = CloudStore::get(handle);
        if (!src) return -1;
        if (axis == 0) return CloudStore::add(sliceCloud(*src, halfThickness, [&](float x, float, float) { return x - centre; }));
        if (axis == 1) return CloudStore::add(sliceCloud(*src, halfThickness, [&](float, float y, float) { return y - centre; }));
        // Any axis other than 0 or 1 means z. The bounds are inclusive: centre 2 and halfThickness
        // 0.5 keep 1.5 to 2.5.
        return CloudStore::add(sliceCloud(*src, halfThickness, [&](float, float, float z) { return z - centre; }));
    } catch (...) {
        return -1;
    }
}

int64_t doduz_slice_plane(int64_t handle, float a, float b, float c, float d, float halfThickness) {
    try {
        CloudRef src = CloudStore::get(handle);
        if (!src) return -1;
        // The value is a true distance only if (a, b, c) has unit length: with (2, 0, 0), d = 0
        // and halfThickness 1, points with |x| up to 0.5 stay.
        return CloudStore::add(sliceCloud(*src, halfThickness, [&](float x, float y, float z) {
            const float ab = a * x + b * y;
            const float abc = ab + c * z;
            return abc - d;
        }));
    } catch (...) {
        return -1;
    }
}

int64_t doduz_slice_dir(int64_t handle, float dx, float dy, float offset, float halfThickness) {
    try {
        CloudRef src = CloudStore::get(handle);
        if (!src) return -1;
        // Height is ignored, so the slab is vertical; (dx, dy) is not normalised either, and its
        // length scales the thickness.
        return CloudStore::add(sliceCloud(*src, halfThickness, [&](float x, float y, float) {
            const float along = dx * x + dy * y;
            return along - offset;
        }));
    } catch (...) {
        return -1;
    }
}

int64_t doduz_relevel(int64_t handle, float upX, float upY, float upZ) {
    try {
        CloudRef src = CloudStore::get(handle);
        if (!src || src->isEmpty()) return -1;
        // Levelling works in place, so it gets a copy and the stored cloud keeps its coordinates.
        PointCloud cloud = *src;
        if (!relevelCloudByUp(cloud, upX, upY, upZ)) return -1;
        return CloudStore::add(std::move(cloud));
    } catch (...) {
        return -1;
    }
}

}  // extern "C"

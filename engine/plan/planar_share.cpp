/*
 * Measures how much of a point cloud lies on locally flat surfaces. One pass over the xyz triples
 * adds each point to running sums for its voxel; a second pass turns those sums into a covariance
 * matrix per voxel and compares its eigenvalues. The result is the fraction, from 0 to 1, of
 * points in sufficiently filled voxels that sit in flat ones.
 */
#include "engine/plan/planar_share.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

namespace talvex {

namespace {

// Voxel coordinates of 0.5 m cells, each kept to its low 21 bits: x in bits
// 42-62, y in 21-41, z in 0-20.
int64_t voxelKey(float x, float y, float z) {
    // Floor keeps cells even across zero: -0.2 gives -1, stored as 0x1FFFFF, not cell 0.
    const auto low = [](float v) { return int64_t(std::floor(double(v) * 2)) & 0x1FFFFF; };
    return (low(x) << 42) | (low(y) << 21) | low(z);
}

struct Sums {
    int64_t n = 0;
    double x = 0, y = 0, z = 0, xx = 0, xy = 0, xz = 0, yy = 0, yz = 0, zz = 0;
};

}  // namespace

// Returns the eigenvalues in ascending order, which the flatness test relies on.
std::array<double, 3> symmetricEigenvalues(double cxx, double cxy, double cxz, double cyy, double cyz, double czz) {
    const double off = cxy * cxy + cxz * cxz + cyz * cyz;
    // A nearly diagonal matrix already shows its eigenvalues; leaving here also keeps p above zero
    // for the divisions below.
    if (off < 1e-18) {
        std::array<double, 3> d{cxx, cyy, czz};
        std::sort(d.begin(), d.end());
        return d;
    }
    const double q = (cxx + cyy + czz) / 3;
    const double p = std::sqrt(((cxx - q) * (cxx - q) + (cyy - q) * (cyy - q) + (czz - q) * (czz - q) + 2 * off) / 6);
    const double bxx = (cxx - q) / p, byy = (cyy - q) / p, bzz = (czz - q) / p;
    const double bxy = cxy / p, bxz = cxz / p, byz = cyz / p;
    const double det = bxx * (byy * bzz - byz * byz) - bxy * (bxy * bzz - byz * bxz) + bxz * (bxy * byz - byy * bxz);
    // Rounding can push the ratio just past 1, where acos would give NaN.
    const double r = std::clamp(det / 2, -1.0, 1.0);
    const double phi = std::acos(r) / 3;
    const double pi = 3.14159265358979323846;
    const double l3 = q + 2 * p * std::cos(phi);
    const double l1 = q + 2 * p * std::cos(phi + 2 * pi / 3);
    // The eigenvalues sum to the trace, 3q, which yields the middle one.
    return {l1, 3 * q - l1 - l3, l3};
}

double partSurfacesPlanes(const float* positions, size_t floatCount) {
    if (floatCount < 3) return 0;
    const size_t points = floatCount / 3;
    std::unordered_map<int64_t, Sums> voxels;
    voxels.reserve(points / 20);
    for (size_t i = 0; i < points; ++i) {
        const float x = positions[3 * i], y = positions[3 * i + 1], z = positions[3 * i + 2];
        Sums& s = voxels[voxelKey(x, y, z)];
        const double X = x, Y = y, Z = z;
        ++s.n;
        s.x += X, s.y += Y, s.z += Z;
        s.xx += X * X, s.xy += X * Y, s.xz += X * Z, s.yy += Y * Y, s.yz += Y * Z, s.zz += Z * Z;
    }
    int64_t total = 0, planar = 0;
    for (const auto& [key, s] : voxels) {
        // Sparse voxels count in neither total, so a cloud with only such voxels returns 0.
        if (s.n < 15) continue;
        const double n = double(s.n), mx = s.x / n, my = s.y / n, mz = s.z / n;
        const auto l = symmetricEigenvalues(s.xx / n - mx * mx, s.xy / n - mx * my, s.xz / n - mx * mz, s.yy / n - my * my,
                                            s.yz / n - my * mz, s.zz / n - mz * mz);
        // Flat means the thinnest spread is under 5% of the middle one: variances 0.0001 and 0.01
        // pass, as 0.0001 < 0.0005. The second test accepts points on a line or in one spot, where
        // both are near zero and their ratio is rounding noise.
        const bool flat = l[0] < 0.05 * l[1] || (l[1] <= 1e-12 && l[0] < 5e-14);
        total += s.n;
        planar += flat ? s.n : 0;
    }
    return total == 0 ? 0.0 : double(planar) / double(total);
}

}  // namespace talvex

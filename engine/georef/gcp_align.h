#pragma once
// Fitting a cloud picked in the scanner's frame onto surveyed ground control
// points: rotation about the vertical, rigid, or rigid with a uniform scale.
// 3x3 matrices are nine doubles, row-major; points are x, y, z triples.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace talvex {

enum class GcpModel : int32_t { yaw = 0, rigid = 1, similarity = 2 };

struct GcpFit {
    std::array<double, 9> r{};  // a source point p maps to scale * (r p) + t
    std::array<double, 3> t{};
    double scale = 1;
    double rms = 0;                // of the fit points' residual vectors
    std::vector<double> residuals;  // target minus transformed source, per fit point
    double yawDeg = 0, rollDeg = 0, pitchDeg = 0;  // r = Rz(yaw) Ry(pitch) Rx(roll)
};

namespace GcpAlign {

using Mat3 = std::array<double, 9>;
using Vec3d = std::array<double, 3>;

Mat3 transpose3(const Mat3& m);
Mat3 matMul(const Mat3& a, const Mat3& b);
double det3(const Mat3& m);
Vec3d apply(const Mat3& m, const Vec3d& v);

struct Eigen3 {
    Mat3 vectors;  // eigenvectors in the columns
    Vec3d values;
};
// Classical Jacobi on a symmetric matrix, the largest off-diagonal element
// as pivot, at most 64 rotations.
Eigen3 jacobiEigen(const Mat3& a);

struct Svd3 {
    Mat3 u;
    Vec3d s;  // descending
    Mat3 v;
};
// M = U diag(S) V^T through the eigen-decomposition of M^T M. U's third
// column is always the cross product of the first two, so U stays a rotation
// even when the points are coplanar and S2 is rounding noise.
Svd3 svd3(const Mat3& m);

// Fit on the first min(|src|, |dst|) / 3 points; none when there are too few
// for the model or they are degenerate (coincident, collinear).
std::optional<GcpFit> fit(const std::vector<double>& src, const std::vector<double>& dst, GcpModel model);

}  // namespace GcpAlign

}  // namespace talvex

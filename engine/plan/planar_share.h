#pragma once
// Share of the points of a cloud that lie in locally planar 0.5 m patches:
// buildings are made of planes, vegetation and clutter are not. The building
// model proposes a surface mesh when it reaches 0.1.
#include <array>
#include <cstddef>

namespace talvex {

// positions: x, y, z per point (a trailing incomplete triple is ignored).
// Pure; 0 when no 0.5 m voxel holds 15 points.
double partSurfacesPlanes(const float* positions, size_t floatCount);

// Eigenvalues, ascending, of the symmetric 3 x 3 matrix with the given upper
// triangle (closed trigonometric form; the sorted diagonal when the matrix is
// diagonal to 1e-18).
std::array<double, 3> symmetricEigenvalues(double cxx, double cxy, double cxz, double cyy, double cyz, double czz);

}  // namespace talvex

#pragma once
#include <array>
#include <optional>
#include <vector>

#include "engine/core/geometry/rigid.h"

namespace talvex {

// Flat n x n matrices are row-major: element (i, j) at index i * n + j.
using Matrix = std::vector<double>;

// Cholesky solves; nothing when a pivot is <= 1e-15. Only the diagonal and the
// lower triangle of A are read.
std::optional<std::array<double, 6>> solveSPD6(const std::array<double, 36>& A,
                                               const std::array<double, 6>& b);
std::optional<std::vector<double>> solveSPDn(const Matrix& A, const std::vector<double>& b, int n);
std::optional<Matrix> invSPD(const Matrix& A, int n);

struct Eigen3 {
    Vec3 values;   // unsorted
    Mat3 vectors;  // column j belongs to values[j]
};
// Cyclic-by-largest Jacobi, at most 50 rotations.
Eigen3 eigenSymmetric3(const Mat3& M);

Matrix identityN(int n);
Matrix matMul(const Matrix& A, const Matrix& B, int n);     // skips exact zeros of A
Matrix matMulABt(const Matrix& A, const Matrix& B, int n);  // A * B^T
void matSymmetrize(Matrix& A, int n);
void setBlock3(Matrix& A, const Mat3& B, int r, int c, int n);
std::vector<double> matVec(const Matrix& A, const std::vector<double>& v, int n);

}  // namespace talvex

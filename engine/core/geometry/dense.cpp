/*
 * Small dense linear algebra on row-major arrays: Cholesky solves and inverses for symmetric
 * positive definite matrices, Jacobi eigenvectors of a 3 by 3 matrix, and plain products. Both
 * solvers share one routine, and invSPD builds on solveSPDn. A matrix found not to be positive
 * definite comes back as nullopt. The caller must pass an n that matches the lengths of the
 * vectors.
 */
#include "engine/core/geometry/dense.h"

#include <cmath>

namespace talvex {

namespace {

// Shared by both solvers so that they agree to the bit.
template <typename MatT, typename VecT, typename OutT>
bool choleskySolve(const MatT& A, const VecT& b, int n, double* L, double* y, OutT& x) {
    // Builds L with A = L * L^T column by column, reading only the diagonal and lower triangle of
    // A. For A = [4 2; 2 3] the first column of L is 2, 1, and the last pivot is 3 - 1 = 2.
    for (int i = 0; i < n; ++i) {
        double g = A[size_t(i) * n + i];
        for (int k = 0; k < i; ++k) g -= L[i * n + k] * L[i * n + k];
        // The limit is absolute, so a valid matrix with very small entries is refused as well.
        if (g <= 1e-15) return false;
        const double d = std::sqrt(g);
        L[i * n + i] = d;
        for (int j = i + 1; j < n; ++j) {
            double v = A[size_t(j) * n + i];
            for (int k = 0; k < i; ++k) v -= L[j * n + k] * L[i * n + k];
            L[j * n + i] = v / d;
        }
    }
    // Solves L * y = b from the top, then L^T * x = y from the bottom. With the matrix above and b
    // = (8, 7), y is (4, 3 / sqrt(2)) and x is (1.25, 1.5).
    for (int j = 0; j < n; ++j) {
        double v = b[j];
        for (int k = 0; k < j; ++k) v -= L[j * n + k] * y[k];
        y[j] = v / L[j * n + j];
    }
    for (int i = n - 1; i >= 0; --i) {
        double v = y[i];
        for (int m = i + 1; m < n; ++m) v -= L[m * n + i] * x[m];
        x[i] = v / L[i * n + i];
    }
    return true;
}

}  // namespace

std::optional<std::array<double, 6>> solveSPD6(const std::array<double, 36>& A,
                                               const std::array<double, 6>& b) {
    double L[36] = {};
    double y[6];
    std::array<double, 6> x{};
    if (!choleskySolve(A, b, 6, L, y, x)) return std::nullopt;
    return x;
}

std::optional<std::vector<double>> solveSPDn(const Matrix& A, const std::vector<double>& b, int n) {
    // An empty system counts as solved, with an empty solution, not as a failure.
    if (n <= 0) return std::vector<double>{};
    std::vector<double> L(size_t(n) * n, 0.0), y(static_cast<size_t>(n)), x(static_cast<size_t>(n), 0.0);
    if (!choleskySolve(A, b, n, L.data(), y.data(), x)) return std::nullopt;
    return x;
}

// Column i of the inverse is the solution for the i-th unit vector. A is factorised again for each
// column, so the cost grows with the fourth power of n.
std::optional<Matrix> invSPD(const Matrix& A, int n) {
    if (n <= 0) return Matrix{};
    Matrix inv(size_t(n) * n, 0.0);
    for (int i = 0; i < n; ++i) {
        std::vector<double> e(size_t(n), 0.0);
        e[size_t(i)] = 1;
        auto x = solveSPDn(A, e, n);
        if (!x) return std::nullopt;
        for (int r = 0; r < n; ++r) inv[size_t(r) * n + i] = (*x)[size_t(r)];
    }
    return inv;
}

// Values come back unsorted, and vectors[i] belongs to values[i]; a caller that wants the smallest
// has to look for it.
Eigen3 eigenSymmetric3(const Mat3& M) {
    double A[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) A[i][j] = M(i, j);
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j) A[i][j] = A[j][i] = (A[i][j] + A[j][i]) * 0.5;
    double V[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int it = 0; it < 50; ++it) {
        // Picks the off-diagonal entry of largest magnitude, the one the rotation below sets to
        // zero.
        int p = 0, q = 1;
        double best = std::fabs(A[0][1]);
        if (std::fabs(A[0][2]) > best) {
            q = 2;
            best = std::fabs(A[0][2]);
        }
        if (std::fabs(A[1][2]) > best) {
            p = 1;
            q = 2;
            best = std::fabs(A[1][2]);
        }
        if (best < 1e-15) break;
        // atan2 copes with equal diagonal entries: for 2, 2 and off-diagonal 1 the angle is 45
        // degrees, and the diagonal becomes 1 and 3.
        const double theta = 0.5 * std::atan2(2 * A[p][q], A[q][q] - A[p][p]);
        const double s = std::sin(theta), c = std::cos(theta);
        // Columns first, then rows, which together apply the rotation from both sides and keep A
        // symmetric. V collects the column step alone, so its columns end up as the eigenvectors.
        for (int k = 0; k < 3; ++k) {
            const double akp = A[k][p], akq = A[k][q];
            A[k][p] = c * akp - s * akq;
            A[k][q] = s * akp + c * akq;
        }
        for (int i = 0; i < 3; ++i) {
            const double api = A[p][i], aqi = A[q][i];
            A[p][i] = c * api - s * aqi;
            A[q][i] = s * api + c * aqi;
        }
        for (int k = 0; k < 3; ++k) {
            const double vkp = V[k][p], vkq = V[k][q];
            V[k][p] = c * vkp - s * vkq;
            V[k][q] = s * vkp + c * vkq;
        }
    }
    Eigen3 r;
    r.values = {A[0][0], A[1][1], A[2][2]};
    r.vectors = {{V[0][0], V[1][0], V[2][0]}, {V[0][1], V[1][1], V[2][1]}, {V[0][2], V[1][2], V[2][2]}};
    return r;
}

Matrix identityN(int n) {
    Matrix I(size_t(n) * n, 0.0);
    for (int i = 0; i < n; ++i) I[size_t(i) * n + i] = 1;
    return I;
}

Matrix matMul(const Matrix& A, const Matrix& B, int n) {
    Matrix C(size_t(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < n; ++k) {
            const double a = A[size_t(i) * n + k];
            // Skips a whole row pass for a zero entry, which pays off on matrices with many zero
            // blocks.
            if (a == 0) continue;
            for (int j = 0; j < n; ++j) C[size_t(i) * n + j] += a * B[size_t(k) * n + j];
        }
    return C;
}

// Multiplies A by the transpose of B as row-by-row dot products, without building the transpose.
Matrix matMulABt(const Matrix& A, const Matrix& B, int n) {
    Matrix C(size_t(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0;
            for (int k = 0; k < n; ++k) s += A[size_t(i) * n + k] * B[size_t(j) * n + k];
            C[size_t(i) * n + j] = s;
        }
    return C;
}

void matSymmetrize(Matrix& A, int n) {
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            const double m = (A[size_t(i) * n + j] + A[size_t(j) * n + i]) * 0.5;
            A[size_t(i) * n + j] = A[size_t(j) * n + i] = m;
        }
}

// r and c are the row and column of the block's top left entry, not block numbers; both must be at
// most n - 3.
void setBlock3(Matrix& A, const Mat3& B, int r, int c, int n) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) A[size_t(r + i) * n + (c + j)] = B(i, j);
}

std::vector<double> matVec(const Matrix& A, const std::vector<double>& v, int n) {
    std::vector<double> out(size_t(std::max(n, 0)), 0.0);
    for (int i = 0; i < n; ++i) {
        double s = 0;
        for (int j = 0; j < n; ++j) s += A[size_t(i) * n + j] * v[size_t(j)];
        out[size_t(i)] = s;
    }
    return out;
}

}  // namespace talvex

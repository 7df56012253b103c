/*
 * Checks the small dense linear algebra helpers in two ways: exact hand-worked cases, and random
 * matrices compared with Eigen as the reference. The Cholesky tests cover pivot rejection, empty
 * systems and which triangle is read, then compare solutions and inverses with a tolerance. The
 * Jacobi test checks values together with their vectors, since the values come back unsorted.
 * Random generators have fixed seeds, so a failing case can be repeated.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <random>

#include "engine/core/geometry/dense.h"

using namespace talvex;

TEST(Dense, CholeskyEdgeCases) {
    auto x = solveSPDn({1, 0, 0, 1}, {3, 4}, 2);
    ASSERT_TRUE(x);
    EXPECT_EQ(*x, (std::vector<double>{3, 4}));
    EXPECT_FALSE(solveSPDn({0, 0, 0, 1}, {1, 1}, 2));
    // The pivot limit is 1e-15: 1e-16 falls under it and gives nothing, while 2e-15 on the next
    // line still solves.
    EXPECT_FALSE(solveSPDn({1e-16, 0, 0, 1}, {1, 1}, 2));
    EXPECT_TRUE(solveSPDn({2e-15, 0, 0, 1}, {1, 1}, 2));
    // A 0 x 0 system counts as solved: the optional holds an empty vector rather than being empty
    // itself.
    EXPECT_TRUE(solveSPDn({}, {}, 0)->empty());
    // Only the lower triangle is read.
    auto a = solveSPDn({4, 99, 2, 3}, {1, 2}, 2), b = solveSPDn({4, 2, 2, 3}, {1, 2}, 2);
    // The 99 sits at index 0 * 2 + 1, above the diagonal, so both calls must see the same matrix
    // with 2 below it.
    EXPECT_EQ(*a, *b);
    auto inv = invSPD({2, 0, 0, 4}, 2);
    const double expected[] = {0.5, 0, 0, 0.25};
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ((*inv)[size_t(i)], expected[i]);
    // The first pivot is 1 and the second 1 - 1 * 1 = 0, so a singular matrix is refused.
    EXPECT_FALSE(invSPD({1, 1, 1, 1}, 2));
    EXPECT_TRUE(invSPD({}, 0)->empty());
}

TEST(Dense, SolversMatchEigen) {
    std::mt19937 rng(11);
    std::normal_distribution<double> g;
    for (int n : {1, 3, 6, 15}) {
        Eigen::MatrixXd M(n, n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) M(i, j) = g(rng);
        Eigen::MatrixXd A = M * M.transpose() + Eigen::MatrixXd::Identity(n, n);
        Eigen::VectorXd b(n);
        for (int i = 0; i < n; ++i) b(i) = g(rng);
        Matrix flat(size_t(n * n));
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) flat[size_t(i * n + j)] = A(i, j);
        std::vector<double> bv(b.data(), b.data() + n);
        auto x = solveSPDn(flat, bv, n);
        ASSERT_TRUE(x);
        Eigen::VectorXd ref = A.llt().solve(b);
        for (int i = 0; i < n; ++i) EXPECT_NEAR((*x)[size_t(i)], ref(i), 1e-9);
        if (n == 6) {
            std::array<double, 36> a6;
            std::array<double, 6> b6;
            std::copy(flat.begin(), flat.end(), a6.begin());
            std::copy(bv.begin(), bv.end(), b6.begin());
            auto x6 = solveSPD6(a6, b6);
            for (int i = 0; i < 6; ++i) EXPECT_EQ((*x6)[size_t(i)], (*x)[size_t(i)]);  // bit-identical
        }
        auto inv = invSPD(flat, n);
        Eigen::MatrixXd invRef = A.inverse();
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) EXPECT_NEAR((*inv)[size_t(i * n + j)], invRef(i, j), 1e-9);
    }
}

TEST(Dense, JacobiEigenCases) {
    // Diagonal: no rotation, values in place, identity vectors.
    Mat3 d = Mat3::zero();
    d(0, 0) = 3;
    d(1, 1) = 1;
    d(2, 2) = 2;
    Eigen3 e = eigenSymmetric3(d);
    EXPECT_EQ(e.values, Vec3(3, 1, 2));
    EXPECT_EQ(e.vectors, Mat3::identity());
    // One rotation of pi/4.
    Mat3 m({2, 1, 0}, {1, 2, 0}, {0, 0, 5});
    e = eigenSymmetric3(m);
    EXPECT_NEAR(e.values.x, 1, 1e-12);
    EXPECT_NEAR(e.values.y, 3, 1e-12);
    EXPECT_NEAR(e.values.z, 5, 1e-12);
    const double h = std::sqrt(0.5);
    // For value 1 the vector is (h, -h, 0): the first row gives 2h - h = h. The opposite sign
    // would be just as valid mathematically, so this also pins the direction of the rotation.
    EXPECT_NEAR(e.vectors(0, 0), h, 1e-12);
    EXPECT_NEAR(e.vectors(1, 0), -h, 1e-12);
    EXPECT_NEAR(e.vectors(0, 1), h, 1e-12);
    EXPECT_NEAR(e.vectors(1, 1), h, 1e-12);
    EXPECT_EQ(e.vectors.c2, Vec3(0, 0, 1));
    // Random symmetric matrices: same spectrum as Eigen, unit eigenvectors.
    std::mt19937 rng(5);
    std::normal_distribution<double> g;
    for (int k = 0; k < 100; ++k) {
        Eigen::Matrix3d A;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) A(i, j) = g(rng);
        // eval() forces a temporary; without it Eigen would overwrite entries of A that the
        // transpose still has to read.
        A = (A + A.transpose()).eval();
        Mat3 M;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) M(i, j) = A(i, j);
        Eigen3 r = eigenSymmetric3(M);
        std::vector<double> vals{r.values.x, r.values.y, r.values.z};
        // Eigen returns eigenvalues in increasing order. Only this copy is sorted, because
        // r.values must stay in step with the columns of r.vectors.
        std::sort(vals.begin(), vals.end());
        Eigen::Vector3d ref = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(A).eigenvalues();
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(vals[size_t(i)], ref(i), 1e-9);
        for (int j = 0; j < 3; ++j) {
            Vec3 v = r.vectors.col(j);
            Vec3 Av = M.apply(v);
            EXPECT_NEAR(norm(Av - v * r.values[j]), 0, 1e-8);
        }
    }
}

TEST(Dense, FlatMatrixHelpers) {
    Matrix A{0, 1, 0, 3, 0, 0, 0, 0, 0};
    matSymmetrize(A, 3);
    // Entries 1 and 3 are the pair (0, 1) and (1, 0); both become their mean, (1 + 3) / 2 = 2.
    EXPECT_EQ(A[1], 2);
    EXPECT_EQ(A[3], 2);
    Matrix I = identityN(3), B{1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(matMul(I, B, 3), B);
    EXPECT_EQ(matMulABt(I, B, 3), (Matrix{1, 4, 7, 2, 5, 8, 3, 6, 9}));
    // A NaN in A is not skipped as a zero.
    Matrix N{std::nan(""), 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_TRUE(std::isnan(matMul(N, I, 3)[0]));
    Matrix Z(36, 0.0);
    // Mat3 takes columns, so 1, 2, 3 run down column 0 in rows 3 to 5 of the 6 x 6 matrix, and 4
    // starts column 1.
    setBlock3(Z, Mat3({1, 2, 3}, {4, 5, 6}, {7, 8, 9}), 3, 0, 6);
    EXPECT_EQ(Z[3 * 6 + 0], 1);
    EXPECT_EQ(Z[4 * 6 + 0], 2);
    EXPECT_EQ(Z[3 * 6 + 1], 4);
    EXPECT_EQ(Z[5 * 6 + 2], 9);
    EXPECT_EQ(matVec(B, {1, 0, 1}, 3), (std::vector<double>{4, 10, 16}));
    EXPECT_TRUE(matVec({}, {}, 0).empty());
}

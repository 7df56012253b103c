/*
 * Defines the small double-precision types for 3D vectors, rotations and rigid transforms used by
 * the geometry code. Mat3 is built from Vec3 columns and SE3 pairs a Mat3 with a translation;
 * points pass through apply, and transforms are chained with mul and compose, the right-hand
 * operand acting first. Matrices, quaternions and poses default to the identity. No type enforces
 * that a rotation stays orthonormal, so callers must keep it so.
 */
#pragma once
#include <cmath>

namespace talvex {

struct Vec3 {
    double x = 0, y = 0, z = 0;
    constexpr Vec3() = default;
    constexpr Vec3(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}
    // Indices are not checked: whatever is neither 0 nor 1 selects z.
    double operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
    double& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
    Vec3 operator+(const Vec3& o) const { return {x + o.x, y + o.y, z + o.z}; }
    Vec3 operator-(const Vec3& o) const { return {x - o.x, y - o.y, z - o.z}; }
    Vec3 operator-() const { return {-x, -y, -z}; }
    Vec3 operator*(double s) const { return {x * s, y * s, z * s}; }
    Vec3 operator/(double s) const { return {x / s, y / s, z / s}; }
    Vec3& operator+=(const Vec3& o) { x += o.x; y += o.y; z += o.z; return *this; }
    Vec3& operator-=(const Vec3& o) { x -= o.x; y -= o.y; z -= o.z; return *this; }
    Vec3& operator*=(double s) { x *= s; y *= s; z *= s; return *this; }
    // Exact comparison by component: 0 equals -0, and a vector holding NaN differs even from
    // itself.
    bool operator==(const Vec3&) const = default;
};
inline Vec3 operator*(double s, const Vec3& v) { return v * s; }
inline double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double norm(const Vec3& v) { return std::sqrt(dot(v, v)); }

// Declared ahead because Mat3 names Quaternion in its signatures, and Quaternion names
// RotationMatrix, before either is defined.
struct Quaternion;
struct RotationMatrix;

// 3x3 matrix stored by columns: element (i, j) is component i of column j.
struct Mat3 {
    // A default Mat3 is the identity, so a matrix meant to accumulate sums has to start from
    // zero().
    Vec3 c0{1, 0, 0}, c1{0, 1, 0}, c2{0, 0, 1};
    constexpr Mat3() = default;
    // The arguments are columns. Mat3({1, 2, 3}, ...) has 2 at (1, 0), not at (0, 1).
    constexpr Mat3(const Vec3& a, const Vec3& b, const Vec3& c) : c0(a), c1(b), c2(c) {}
    static constexpr Mat3 identity() { return Mat3(); }
    static constexpr Mat3 zero() { return Mat3({0, 0, 0}, {0, 0, 0}, {0, 0, 0}); }

    const Vec3& col(int j) const { return j == 0 ? c0 : (j == 1 ? c1 : c2); }
    Vec3& col(int j) { return j == 0 ? c0 : (j == 1 ? c1 : c2); }
    double operator()(int i, int j) const { return col(j)[i]; }
    double& operator()(int i, int j) { return col(j)[i]; }

    Vec3 apply(const Vec3& v) const { return c0 * v.x + c1 * v.y + c2 * v.z; }
    // Each column of the product is this matrix applied to a column of b, so b acts first on a
    // vector.
    Mat3 mul(const Mat3& b) const { return {apply(b.c0), apply(b.c1), apply(b.c2)}; }
    Mat3 transpose() const {
        return {{c0.x, c1.x, c2.x}, {c0.y, c1.y, c2.y}, {c0.z, c1.z, c2.z}};
    }
    Mat3 orthonormalized() const;
    Quaternion toQuaternion() const;
    static Mat3 fromQuaternion(const Quaternion& q);
    bool operator==(const Mat3&) const = default;
};

// Vector part first, scalar part last; unit length assumed, never enforced.
struct Quaternion {
    // The defaults describe no rotation. Because the scalar comes last, brace initialization must
    // list x, y, z, w in that order.
    double x = 0, y = 0, z = 0, w = 1;
    RotationMatrix rotationMatrix() const;
};

// 3x3 rotation stored by rows (m01 is row 0, column 1).
struct RotationMatrix {
    double m00 = 1, m01 = 0, m02 = 0, m10 = 0, m11 = 1, m12 = 0, m20 = 0, m21 = 0, m22 = 1;
    static constexpr RotationMatrix identity() { return RotationMatrix(); }
};

// The rigid transform p -> R p + t (metres).
struct SE3 {
    Mat3 R;
    Vec3 t;
    static constexpr SE3 identity() { return SE3(); }
    Vec3 apply(const Vec3& p) const { return R.apply(p) + t; }
    // Applies b first, then self.
    SE3 compose(const SE3& b) const { return {R.mul(b.R), R.apply(b.t) + t}; }
    // Solves q = R p + t for p, giving R^T q - R^T t. The transpose stands in for the inverse,
    // which holds only while R is orthonormal.
    SE3 inverse() const {
        Mat3 rt = R.transpose();
        return {rt, -rt.apply(t)};
    }
    // Changes the pose from the outside: p goes to D (R p + t) + translation, where D is the
    // rotation of the given rotation vector in radians.
    SE3 leftPerturb(const Vec3& rotation, const Vec3& translation) const;
};

// A pose of a trajectory at its time.
struct TrajPose {
    double time = 0;  // seconds
    SE3 pose;
};

Mat3 expSO3(const Vec3& w);
// The result points along the axis and its length is the angle, from 0 to pi. A vector longer than
// pi passed to expSO3 therefore comes back as the equivalent shorter turn.
Vec3 logSO3(const Mat3& R);
SE3 scaleSE3(const SE3& T, double s);
Mat3 skew(const Vec3& v);
// Element (i, j) is u[i] * v[j], so swapping the arguments transposes the result.
Mat3 outer(const Vec3& u, const Vec3& v);
Mat3 add(const Mat3& A, const Mat3& B, double s);  // A + s B
Mat3 scaleMat3(const Mat3& A, double s);

}  // namespace talvex

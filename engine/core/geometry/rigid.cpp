/*
 * Converts rotations between matrices, quaternions and rotation vectors, and builds pose updates
 * from them. expSO3 and logSO3 are the pair the rest leans on: leftPerturb uses the first,
 * scaleSE3 both. Special branches handle tiny angles and half turns, where the plain formulas
 * divide by values near zero. Inputs are taken to be proper rotations and are not checked.
 */
#include "engine/core/geometry/rigid.h"

#include <algorithm>

namespace talvex {

// Gram-Schmidt on the first two columns. The third is ignored and rebuilt as their cross product,
// so the result is right-handed even if c2 had drifted.
Mat3 Mat3::orthonormalized() const {
    // Deliberately unguarded: a degenerate column gives inf or NaN.
    Vec3 a = c0 / norm(c0);
    Vec3 b = c1 - a * dot(c1, a);
    b = b / norm(b);
    return {a, b, cross(a, b)};
}

Quaternion Mat3::toQuaternion() const {
    const Mat3& R = *this;
    const double tr = R(0, 0) + R(1, 1) + R(2, 2);
    Quaternion q;
    // Each branch divides by S, four times the component it finds first, so the choice keeps S
    // away from zero. A half turn about x has diagonal 1, -1, -1 and trace -1; the next branch
    // gives S = 2 * sqrt(4) = 4, x = 1 and w = 0.
    if (tr > 0) {
        const double S = 2 * std::sqrt(tr + 1);
        q.w = S / 4;
        q.x = (R(2, 1) - R(1, 2)) / S;
        q.y = (R(0, 2) - R(2, 0)) / S;
        q.z = (R(1, 0) - R(0, 1)) / S;
    } else if (R(0, 0) > R(1, 1) && R(0, 0) > R(2, 2)) {
        const double S = 2 * std::sqrt(1 + R(0, 0) - R(1, 1) - R(2, 2));
        q.x = S / 4;
        q.y = (R(0, 1) + R(1, 0)) / S;
        q.z = (R(0, 2) + R(2, 0)) / S;
        q.w = (R(2, 1) - R(1, 2)) / S;
    } else if (R(1, 1) > R(2, 2)) {
        const double S = 2 * std::sqrt(1 + R(1, 1) - R(0, 0) - R(2, 2));
        q.y = S / 4;
        q.x = (R(0, 1) + R(1, 0)) / S;
        q.z = (R(1, 2) + R(2, 1)) / S;
        q.w = (R(0, 2) - R(2, 0)) / S;
    } else {
        const double S = 2 * std::sqrt(1 + R(2, 2) - R(0, 0) - R(1, 1));
        q.z = S / 4;
        q.x = (R(0, 2) + R(2, 0)) / S;
        q.y = (R(1, 2) + R(2, 1)) / S;
        q.w = (R(1, 0) - R(0, 1)) / S;
    }
    return q;
}

RotationMatrix Quaternion::rotationMatrix() const {
    RotationMatrix m;
    m.m00 = 1 - 2 * (y * y + z * z);
    m.m01 = 2 * (x * y - w * z);
    m.m02 = 2 * (x * z + w * y);
    m.m10 = 2 * (x * y + w * z);
    m.m11 = 1 - 2 * (x * x + z * z);
    m.m12 = 2 * (y * z - w * x);
    m.m20 = 2 * (x * z - w * y);
    m.m21 = 2 * (y * z + w * x);
    m.m22 = 1 - 2 * (x * x + y * y);
    return m;
}

Mat3 Mat3::fromQuaternion(const Quaternion& q) {
    const RotationMatrix m = q.rotationMatrix();
    // The row-stored elements are regrouped by column, as the Mat3 constructor expects.
    return {{m.m00, m.m10, m.m20}, {m.m01, m.m11, m.m21}, {m.m02, m.m12, m.m22}};
}

SE3 SE3::leftPerturb(const Vec3& rotation, const Vec3& translation) const {
    const Mat3 D = expSO3(rotation);
    // The rotation also turns the existing t about the origin, and the translation is added
    // afterwards, unrotated. Orthonormalizing keeps rounding errors from building up over repeated
    // updates.
    return {D.mul(R).orthonormalized(), D.apply(t) + translation};
}

Mat3 expSO3(const Vec3& w) {
    const double theta = std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z);
    // Avoids dividing by a zero angle when forming the axis.
    if (theta < 1e-12) return Mat3::identity();
    const Vec3 k = w / theta;
    const double s = std::sin(theta), c = std::cos(theta);
    // Rodrigues' formula, c I + s skew(k) + (1 - c) k k^T. For w = (0, 0, pi/2) it turns the x
    // axis onto the y axis.
    return add(add(scaleMat3(Mat3::identity(), c), skew(k), s), outer(k, k), 1 - c);
}

Vec3 logSO3(const Mat3& R) {
    double c = ((R(0, 0) + R(1, 1) + R(2, 2)) - 1) * 0.5;
    // Rounding can push the cosine slightly past 1, where acos would return NaN.
    c = std::max(std::min(c, 1.0), -1.0);
    const double theta = std::acos(c);
    if (theta < 1e-9) return {0, 0, 0};
    const Vec3 skewPart(R(2, 1) - R(1, 2), R(0, 2) - R(2, 0), R(1, 0) - R(0, 1));  // 2 sin(theta) n
    if (theta < 3.14) return skewPart * (theta / (2 * std::sin(theta)));
    // Near a half turn the skew part vanishes; the axis comes from the
    // symmetric part, cos(theta) I + (1 - cos(theta)) n n^T, its sign from the
    // skew part.
    double nn[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) nn[i][j] = ((R(i, j) + R(j, i)) * 0.5 - (i == j ? c : 0.0)) / (1 - c);
    // The diagonal of n n^T sums to 1, so its largest entry is at least 1/3 and dividing by its
    // root is well conditioned.
    int k = 0;
    for (int i = 1; i < 3; ++i)
        if (nn[i][i] > nn[k][k]) k = i;
    const double nk = std::sqrt(std::max(nn[k][k], 0.0));
    Vec3 n;
    for (int i = 0; i < 3; ++i) n[i] = i == k ? nk : nn[i][k] / nk;
    n = n / norm(n);
    if (dot(n, skewPart) < 0) n = -n;
    return n * theta;
}

// Rotation angle and translation are scaled separately: s = 0 gives the identity, and s = 0.5 half
// the angle and half of t.
SE3 scaleSE3(const SE3& T, double s) { return {expSO3(logSO3(T.R) * s), T.t * s}; }

Mat3 skew(const Vec3& v) {
    // Columns of the matrix with rows (0,-z,y), (z,0,-x), (-y,x,0).
    return {{0, v.z, -v.y}, {-v.z, 0, v.x}, {v.y, -v.x, 0}};
}

Mat3 outer(const Vec3& u, const Vec3& v) { return {u * v.x, u * v.y, u * v.z}; }

Mat3 add(const Mat3& A, const Mat3& B, double s) {
    return {A.c0 + B.c0 * s, A.c1 + B.c1 * s, A.c2 + B.c2 * s};
}

Mat3 scaleMat3(const Mat3& A, double s) { return {A.c0 * s, A.c1 * s, A.c2 * s}; }

}  // namespace talvex

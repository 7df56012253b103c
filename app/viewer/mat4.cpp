/*
 * Builds the viewer's matrices: lookAt takes world points to eye space and perspective takes those
 * to clip space. As mul applies its argument first, a view-projection is
 * perspective(...).mul(lookAt(...)).
 */
#include "app/viewer/mat4.h"

#include <cmath>

namespace quarlis::app {

namespace {
using V3 = std::array<double, 3>;
V3 sub(const V3& a, const V3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
V3 cross(const V3& a, const V3& b)
{
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
V3 normalize(const V3& a)
{
  double n = std::sqrt(dot(a, a));
  return {a[0] / n, a[1] / n, a[2] / n};
}
}  // namespace

Mat4 Mat4::identity()
{
  Mat4 m;
  m.values[0] = m.values[5] = m.values[10] = m.values[15] = 1;
  return m;
}

// The eye must differ from the target, and up must not be parallel to the line between them, or
// normalize divides by zero.
Mat4 Mat4::lookAt(const V3& eye, const V3& target, const V3& up)
{
  V3 z = normalize(sub(eye, target));
  V3 x = normalize(cross(up, z));
  V3 y = cross(z, x);
  Mat4 m;
  auto& v = m.values;
  for (int c = 0; c < 3; ++c) {
    v[4 * c + 0] = x[c];
    v[4 * c + 1] = y[c];
    v[4 * c + 2] = z[c];
  }
  // Minus the eye's coordinates along the new axes, so that the eye lands on the origin.
  v[12] = -dot(x, eye);
  v[13] = -dot(y, eye);
  v[14] = -dot(z, eye);
  v[15] = 1;
  return m;
}

Mat4 Mat4::perspective(double fovY, double aspect, double near, double far)
{
  double f = 1.0 / std::tan(fovY / 2);
  Mat4 m;
  m.values[0] = f / aspect;
  m.values[5] = f;
  m.values[10] = (far + near) / (near - far);
  m.values[14] = 2 * far * near / (near - far);
  // Makes w = -z, so after the divide depth runs from -1 at near to 1 at far.
  m.values[11] = -1;
  return m;
}

Mat4 Mat4::mul(const Mat4& other) const
{
  Mat4 r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double s = 0;
      for (int k = 0; k < 4; ++k) s += at(j, k) * other.at(k, i);
      // Here i is the column and j the row, to match the storage order.
      r.values[4 * i + j] = s;
    }
  return r;
}

}  // namespace quarlis::app

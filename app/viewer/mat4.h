#pragma once
// A small column-major 4x4 matrix (element of row r, column c at 4*c + r),
// immutable once built: the view-projection handed to every renderer.
#include <array>

namespace quarlis::app {

struct Mat4 {
  std::array<double, 16> values{};

  static Mat4 identity();
  static Mat4 lookAt(const std::array<double, 3>& eye, const std::array<double, 3>& target,
                     const std::array<double, 3>& up);
  static Mat4 perspective(double fovY, double aspect, double near, double far);
  // this x other.
  Mat4 mul(const Mat4& other) const;
  double at(int row, int col) const { return values[4 * col + row]; }
};

}  // namespace quarlis::app

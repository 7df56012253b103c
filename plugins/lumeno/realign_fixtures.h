/*
 * Builds test data for map alignment: a fixed room made of flat rectangles is sampled into points
 * with optional noise, which can then be moved by a rigid transform and packed as bytes. Matrices
 * are row-major 4 × 4 with the translation in elements 3, 7 and 11, a layout the matrix functions
 * share.
 */
#pragma once
// Test helpers of the map realignment: yaw-and-translation moves and an
// L-shaped room sampled into points.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace quarlis::lumeno::fixtures {

using Mat4 = std::array<double, 16>;
using Vec3 = std::array<double, 3>;

inline constexpr double kDeg = M_PI / 180.0;

// Turns about z, then translates: at a yaw of 90° the point (1, 0, 0) lands on (0, 1, 0) + t.
inline Mat4 yawMove(double yaw, Vec3 t)
{
  const double c = std::cos(yaw), s = std::sin(yaw);
  return {c, -s, 0, t[0], s, c, 0, t[1], 0, 0, 1, t[2], 0, 0, 0, 1};
}

// The product applies b first, then a, when it is handed to moved.
inline Mat4 multiply(const Mat4& a, const Mat4& b)
{
  Mat4 out{};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      for (int k = 0; k < 4; ++k) out[size_t(r * 4 + c)] += a[size_t(r * 4 + k)] * b[size_t(k * 4 + c)];
  return out;
}

// The inverse of a yaw-and-translation move.
inline Mat4 undo(const Mat4& m)
{
  // The yaw comes back from the first column (cos, sin). The inverse is then the transposed
  // rotation with the translation turned by it and negated, which holds only for a move without
  // tilt.
  const double yaw = std::atan2(m[4], m[0]);
  const double c = std::cos(yaw), s = std::sin(yaw);
  return {c, s, 0, -(c * m[3] + s * m[7]), -s, c, 0, -(-s * m[3] + c * m[7]), 0, 0, 1, -m[11], 0, 0, 0, 1};
}

inline Vec3 moved(const Mat4& m, const Vec3& p)
{
  Vec3 out{};
  for (int r = 0; r < 3; ++r) out[size_t(r)] = m[size_t(r * 4)] * p[0] + m[size_t(r * 4 + 1)] * p[1] + m[size_t(r * 4 + 2)] * p[2] + m[size_t(r * 4 + 3)];
  return out;
}

// An L-shaped room (10 × 7 m, one corner cut 3 × 2.5 m) with a floor, two
// boxes and a column, so no turn of it lines up with itself.
struct Rect {
  // A surface point is origin + a·u + b·v with a and b in 0..1, so u and v carry the full edge
  // lengths.
  Vec3 origin, u, v;
};

inline const std::vector<Rect>& roomSurfaces()
{
  static const std::vector<Rect> rects = [] {
    std::vector<Rect> r;
    const double h = 2.6;
    auto wall = [&](double x0, double y0, double x1, double y1) { r.push_back({{x0, y0, 0}, {x1 - x0, y1 - y0, 0}, {0, 0, h}}); };
    wall(0, 0, 10, 0);
    wall(10, 0, 10, 4.5);
    wall(10, 4.5, 7, 4.5);
    wall(7, 4.5, 7, 7);
    wall(7, 7, 0, 7);
    wall(0, 7, 0, 0);
    // Two rectangles tile the L without overlap: 10 × 4.5 and 7 × 2.5.
    r.push_back({{0, 0, 0}, {10, 0, 0}, {0, 4.5, 0}});
    r.push_back({{0, 4.5, 0}, {7, 0, 0}, {0, 2.5, 0}});
    // Four sides and a top; the underside rests on the floor and gets no surface.
    auto box = [&](Vec3 lo, Vec3 size) {
      r.push_back({lo, {size[0], 0, 0}, {0, 0, size[2]}});
      r.push_back({{lo[0], lo[1] + size[1], lo[2]}, {size[0], 0, 0}, {0, 0, size[2]}});
      r.push_back({lo, {0, size[1], 0}, {0, 0, size[2]}});
      r.push_back({{lo[0] + size[0], lo[1], lo[2]}, {0, size[1], 0}, {0, 0, size[2]}});
      r.push_back({{lo[0], lo[1], lo[2] + size[2]}, {size[0], 0, 0}, {0, size[1], 0}});
    };
    box({1.5, 1.0, 0}, {1.2, 0.6, 0.9});
    box({6.0, 2.0, 0}, {0.8, 1.5, 1.4});
    box({3.0, 5.2, 0}, {0.3, 0.3, 2.6});
    return r;
  }();
  return rects;
}

// Points on the room's surfaces, evenly by area, with Gaussian noise.
inline std::vector<Vec3> sampleRoom(size_t n, unsigned seed, double noise)
{
  const auto& rects = roomSurfaces();
  std::vector<double> areas;
  for (const Rect& r : rects) {
    // The cross product's length is the rectangle's area and serves as its drawing weight: the 10
    // m wall (26 m²) is picked about 36 times as often as the first box's top (0.72 m²).
    const Vec3 c{r.u[1] * r.v[2] - r.u[2] * r.v[1], r.u[2] * r.v[0] - r.u[0] * r.v[2], r.u[0] * r.v[1] - r.u[1] * r.v[0]};
    areas.push_back(std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]));
  }
  std::mt19937 rng(seed);
  std::discrete_distribution<size_t> pick(areas.begin(), areas.end());
  std::uniform_real_distribution<double> unit(0, 1);
  // The distribution needs a positive deviation even when unused, hence the 1; the same noise test
  // in the loop then skips the draw.
  std::normal_distribution<double> jitter(0, noise > 0 ? noise : 1);
  std::vector<Vec3> out(n);
  for (Vec3& p : out) {
    const Rect& r = rects[pick(rng)];
    const double a = unit(rng), b = unit(rng);
    for (size_t k = 0; k < 3; ++k) p[k] = r.origin[k] + a * r.u[k] + b * r.v[k] + (noise > 0 ? jitter(rng) : 0);
  }
  return out;
}

// Packs twelve bytes a point, x, y, z as floats in native byte order. The move is computed in
// double and narrowed last; by default it is the identity.
inline std::vector<uint8_t> bytesOf(const std::vector<Vec3>& points, const Mat4& move = yawMove(0, {0, 0, 0}))
{
  std::vector<uint8_t> out(points.size() * 12);
  for (size_t i = 0; i < points.size(); ++i) {
    const Vec3 p = moved(move, points[i]);
    const float f[3] = {float(p[0]), float(p[1]), float(p[2])};
    std::memcpy(out.data() + i * 12, f, 12);
  }
  return out;
}

}  // namespace quarlis::lumeno::fixtures

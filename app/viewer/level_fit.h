#pragma once
// The floor-plane fit of the levelling tool: the shown points around the
// user's clicks, a seeded RANSAC plane refined by least squares, and the
// tilt of its normal. The draws come from a generator of our own, so the
// same clicks give the same fit on every platform.
#include "app/ffi/talvex.h"
#include "app/viewer/edit_geometry.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quarlis::app {

// SplitMix64 with an unbiased draw below a bound (rejection of the short
// last interval).
class LevelRandom {
 public:
  explicit LevelRandom(uint64_t seed) : m_state(seed) {}
  uint64_t next();
  // Uniform in [0, bound); bound > 0.
  uint64_t below(uint64_t bound);

 private:
  uint64_t m_state;
};

// Cramer's rule; none for a determinant of magnitude below 1e-12.
std::optional<std::array<double, 3>> solve3(const std::array<std::array<double, 3>, 3>& m,
                                            const std::array<double, 3>& v);

// A unit normal with nz >= 0 of the plane that most points fit within
// `tolerance` (250 draws, seed 12345), refined by least squares over its
// inliers; none when fewer than 40 % fit.
// `inliers`, when given, receives the points the refinement used.
std::optional<Vec3d> ransacPlaneNormal(const std::vector<double>& points, int64_t count, double tolerance,
                                       std::vector<double>* inliers = nullptr);

struct LevelFit {
  std::optional<Vec3d> normal;
  std::optional<double> tilt;  // degrees from the vertical
  int64_t gathered = 0;
  std::vector<double> inliers;  // x, y, z of the points the plane was fitted to
};
// The shown points (mask byte 1, or every point without mask) within
// r = clamp(0.012 x bounding-box diagonal, 0.5, 2.5) m of a spot, fitted with
// a tolerance of 0.04 r; nothing with 29 points or fewer.
LevelFit fitLevel(const CloudData& data, const std::vector<uint8_t>* mask, const std::vector<Vec3d>& spots);

}  // namespace quarlis::app

/*
 * Estimates how far a surface marked by a few spots leans from level. Points near the spots are
 * gathered, a plane is searched among them by random triples, and its normal is refined by least
 * squares over the points that fit. The random source has a fixed seed, so the same cloud and
 * spots give the same answer on each run.
 */
#include "app/viewer/level_fit.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quarlis::app {

uint64_t LevelRandom::next()
{
  // The sums and products wrap modulo 2^64, which is well defined for unsigned integers.
  uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// `bound` must not be 0. For a bound of 10 the limit ends in ...610, and the six values from there
// up to ...615 are drawn again.
uint64_t LevelRandom::below(uint64_t bound)
{
  // Values past the last whole multiple of the bound would favour the low ones.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  uint64_t v = next();
  while (v >= limit)
    v = next();
  return v % bound;
}

namespace {

double det3(const std::array<std::array<double, 3>, 3>& m)
{
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

}  // namespace

// Cramer's rule: each unknown is the determinant with its column replaced by `v`, divided by the
// plain one. A determinant near zero means there is no single solution, and none is returned.
std::optional<std::array<double, 3>> solve3(const std::array<std::array<double, 3>, 3>& m,
                                            const std::array<double, 3>& v)
{
  const double det = det3(m);
  if (det == 0 || std::abs(det) < 1e-12)
    return std::nullopt;
  std::array<double, 3> out{};
  for (int c = 0; c < 3; ++c) {
    auto copy = m;
    for (int r = 0; r < 3; ++r)
      copy[size_t(r)][size_t(c)] = v[size_t(r)];
    out[size_t(c)] = det3(copy) / det;
  }
  return out;
}

std::optional<Vec3d> ransacPlaneNormal(const std::vector<double>& points, int64_t count, double tolerance,
                                       std::vector<double>* inliersOut)
{
  const int64_t n = std::min<int64_t>(count, int64_t(points.size() / 3));
  if (n <= 0)
    return std::nullopt;
  const double* p = points.data();
  const double tol2 = tolerance * tolerance;
  LevelRandom random(12345);
  int64_t best = 0;
  double a = 0, b = 0, c = 0, d = 0;
  auto inliers = [&](double pa, double pb, double pc, double pd) {
    int64_t k = 0;
    for (int64_t i = 0; i < n; ++i) {
      const double e = pa * p[3 * i] + pb * p[3 * i + 1] + pc * p[3 * i + 2] + pd;
      // The plane's normal has length 1, so `e` is the distance in the cloud's units and can be
      // compared with the tolerance.
      k += e * e <= tol2;
    }
    return k;
  };
  for (int it = 0; it < 250; ++it) {
    const int64_t i = int64_t(random.below(uint64_t(n)));
    const int64_t j = int64_t(random.below(uint64_t(n)));
    const int64_t k = int64_t(random.below(uint64_t(n)));
    // A repeated index uses up one of the 250 tries. With fewer than three points each try ends
    // here, and the function returns none.
    if (i == j || j == k || i == k)
      continue;
    const double e1[3] = {p[3 * j] - p[3 * i], p[3 * j + 1] - p[3 * i + 1], p[3 * j + 2] - p[3 * i + 2]};
    const double e2[3] = {p[3 * k] - p[3 * i], p[3 * k + 1] - p[3 * i + 1], p[3 * k + 2] - p[3 * i + 2]};
    double nx = e1[1] * e2[2] - e1[2] * e2[1], ny = e1[2] * e2[0] - e1[0] * e2[2], nz = e1[0] * e2[1] - e1[1] * e2[0];
    const double len = std::sqrt(nx * nx + ny * ny + nz * nz);
    // The cross product is nearly zero when the three points lie on a line or coincide, and such
    // points define no plane.
    if (len < 1e-9)
      continue;
    nx /= len, ny /= len, nz /= len;
    const double nd = -(nx * p[3 * i] + ny * p[3 * i + 1] + nz * p[3 * i + 2]);
    const int64_t found = inliers(nx, ny, nz, nd);
    if (found > best) {
      best = found;
      a = nx, b = ny, c = nz, d = nd;
    }
  }
  // At least 40% of the points must fit, so 100 points need 40; below that `inliersOut` is left
  // untouched.
  if (best == 0 || double(best) < 0.4 * double(n))
    return std::nullopt;
  // Least squares of z = A x + B y + C over the inliers.
  double m = 0, sx = 0, sy = 0, sz = 0, sxx = 0, sxy = 0, syy = 0, sxz = 0, syz = 0;
  for (int64_t i = 0; i < n; ++i) {
    const double x = p[3 * i], y = p[3 * i + 1], z = p[3 * i + 2];
    const double e = a * x + b * y + c * z + d;
    if (e * e > tol2)
      continue;
    if (inliersOut)
      inliersOut->insert(inliersOut->end(), {x, y, z});
    m += 1, sx += x, sy += y, sz += z, sxx += x * x, sxy += x * y, syy += y * y, sxz += x * z, syz += y * z;
  }
  Vec3d normal{a, b, c};
  // For z = A x + B y + C the normal is (-A, -B, 1): a slope of 0.1 along x gives about (-0.0995,
  // 0, 0.995) after scaling. A vertical plane has no such form; when the system is singular the
  // normal from the search stays.
  if (m >= 6)
    if (const auto s = solve3({{{sxx, sxy, sx}, {sxy, syy, sy}, {sx, sy, m}}}, {sxz, syz, sz}))
      normal = {-(*s)[0], -(*s)[1], 1};
  const double len = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
  if (len < 1e-9)
    return std::nullopt;
  for (double& v : normal)
    v /= len;
  // Both directions describe the same plane; pointing it up keeps the tilt between 0 and 90
  // degrees.
  if (normal[2] < 0)
    for (double& v : normal)
      v = -v;
  return normal;
}

LevelFit fitLevel(const CloudData& data, const std::vector<uint8_t>* mask, const std::vector<Vec3d>& spots)
{
  LevelFit fit;
  if (spots.empty())
    return fit;
  const double dx = data.max[0] - data.min[0], dy = data.max[1] - data.min[1], dz = data.max[2] - data.min[2];
  // The radius follows the cloud's diagonal within limits: 100 m gives 1.2 m and a plane tolerance
  // of 0.048 m, while 10 m is raised to 0.5 m and 0.02 m.
  const double r = std::clamp(0.012 * std::sqrt(dx * dx + dy * dy + dz * dz), 0.5, 2.5);
  const double r2 = r * r;
  const int64_t count = std::min<int64_t>(data.count, int64_t(data.positions.size() / 3));
  std::vector<double> gathered;
  const float* p = data.positions.data();
  for (int64_t i = 0; i < count; ++i) {
    // Points beyond the end of a short mask count as hidden.
    if (mask && (i >= int64_t(mask->size()) || !(*mask)[size_t(i)]))
      continue;
    const double x = p[3 * i], y = p[3 * i + 1], z = p[3 * i + 2];
    for (const Vec3d& s : spots) {
      const double ex = x - s[0], ey = y - s[1], ez = z - s[2];
      if (ex * ex + ey * ey + ez * ez <= r2) {
        gathered.insert(gathered.end(), {x, y, z});
        // A point near several spots is gathered once, so overlapping spots do not give it extra
        // weight.
        break;
      }
    }
  }
  fit.gathered = int64_t(gathered.size() / 3);
  // Fewer than 30 points give no normal, but the count is still reported.
  if (fit.gathered <= 29)
    return fit;
  fit.normal = ransacPlaneNormal(gathered, fit.gathered, 0.04 * r, &fit.inliers);
  // Rounding can push the z part slightly past 1, where acos would return NaN.
  if (fit.normal)
    fit.tilt = std::acos(std::clamp((*fit.normal)[2], -1.0, 1.0)) * 180 / std::numbers::pi;
  return fit;
}

}  // namespace quarlis::app

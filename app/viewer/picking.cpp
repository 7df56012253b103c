/*
 * Projects cloud points to the screen, gathers those near the pointer and turns them into one 3-D
 * pick. The pick entry points check the scene first, then score shown points by squared pixel
 * distance and clip depth. Two of them pass these candidates to the front-surface choice and try
 * to move the result onto a fitted plane, keeping the raw point when the fit is refused; the third
 * takes the nearest point directly. The remaining functions are stateless geometry for slices,
 * areas and the way back from screen to world.
 */
#include "app/viewer/picking.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quarlis::app {

std::optional<Projected> projectPoint(const std::array<double, 16>& m, const Vec3& p, QSizeF size, bool keepBehind)
{
  const double x = p[0], y = p[1], z = p[2];
  const double w = m[3] * x + m[7] * y + m[11] * z + m[15];
  if (!keepBehind && w <= 1e-5)
    return std::nullopt;
  // Clip -1..1 maps to 0..width, so 0.5 on an 800 pixel wide view gives 600. The y line subtracts
  // instead, because clip y points up and screen y down.
  const double sx = ((m[0] * x + m[4] * y + m[8] * z + m[12]) / w + 1) * 0.5 * size.width();
  const double sy = (1 - (m[1] * x + m[5] * y + m[9] * z + m[13]) / w) * 0.5 * size.height();
  return Projected{{sx, sy}, w};
}

namespace {

int nearestIndex(const std::vector<double>& distances, const std::vector<int>& among)
{
  int best = -1;
  // The strict comparison keeps the earlier entry on ties; an empty `among` gives -1.
  for (int i : among)
    if (best < 0 || distances[size_t(i)] < distances[size_t(best)])
      best = i;
  return best;
}

}  // namespace

int pickFrontSurface(const std::vector<double>& distances, const std::vector<double>& depths)
{
  if (distances.empty() || distances.size() != depths.size())
    return -1;
  const int count = int(distances.size());
  std::vector<int> all(static_cast<size_t>(count));
  std::iota(all.begin(), all.end(), 0);
  if (count <= 4)
    return nearestIndex(distances, all);
  std::vector<int> byDepth = all;
  std::stable_sort(byDepth.begin(), byDepth.end(),
                   [&](int a, int b) { return depths[size_t(a)] < depths[size_t(b)]; });
  // Tries each depth, nearest first, as the front of a slab, stopping where fewer than four
  // candidates remain. With strays at 9 and 9.05 before a wall at 10 to 10.19, the limits 9.18 and
  // 9.231 catch two and one; the third start, limit 10.2, catches the whole wall and wins.
  for (int i = 0; i + 3 < count; ++i) {
    // The tolerance is relative, so depths must be positive: a negative one would put the limit in
    // front of its own start. The callers' candidates have already lost everything with w <= 1e-5.
    const double limit = 1.02 * depths[size_t(byDepth[size_t(i)])];
    std::vector<int> slab;
    for (int j = i; j < count && depths[size_t(byDepth[size_t(j)])] <= limit; ++j)
      slab.push_back(byDepth[size_t(j)]);
    if (slab.size() >= 4) {
      // First on ties means the lowest candidate index, as over the whole list.
      std::sort(slab.begin(), slab.end());
      return nearestIndex(distances, slab);
    }
  }
  // Depths such as 1, 2, 4, 8, 16 never put four in one slab, so depth is ignored here.
  return nearestIndex(distances, all);
}

std::optional<Vec3> snapToLocalPlane(const std::vector<double>& points, const Vec3& p, const Vec3& eye)
{
  const size_t n = points.size() / 3;
  if (n < 10)
    return std::nullopt;
  Vec3 c{0, 0, 0};
  for (size_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k)
      c[size_t(k)] += points[3 * i + size_t(k)];
  for (double& v : c)
    v /= double(n);
  // Covariance of the points about their centroid; its eigenvector of least variance is the
  // plane's normal.
  double xx = 0, xy = 0, xz = 0, yy = 0, yz = 0, zz = 0;
  for (size_t i = 0; i < n; ++i) {
    const double dx = points[3 * i] - c[0], dy = points[3 * i + 1] - c[1], dz = points[3 * i + 2] - c[2];
    xx += dx * dx;
    xy += dx * dy;
    xz += dx * dz;
    yy += dy * dy;
    yz += dy * dz;
    zz += dz * dz;
  }
  xx /= double(n), xy /= double(n), xz /= double(n), yy /= double(n), yz /= double(n), zz /= double(n);
  const double trace = xx + yy + zz;
  // v.C.v: for a unit v, the variance of the points along v.
  auto quad = [&](const Vec3& v) {
    return v[0] * (xx * v[0] + xy * v[1] + xz * v[2]) + v[1] * (xy * v[0] + yy * v[1] + yz * v[2]) +
           v[2] * (xz * v[0] + yz * v[1] + zz * v[2]);
  };
  // The smallest eigenvector of C is the largest of T.I - C.
  auto iterate = [&](Vec3 v) {
    // Power iteration with a fixed step count and no convergence test. Normalising each round
    // keeps the vector's length from shrinking or growing away.
    for (int step = 0; step < 24; ++step) {
      const Vec3 next{(trace - xx) * v[0] - xy * v[1] - xz * v[2], -xy * v[0] + (trace - yy) * v[1] - yz * v[2],
                      -xz * v[0] - yz * v[1] + (trace - zz) * v[2]};
      const double len = std::sqrt(next[0] * next[0] + next[1] * next[1] + next[2] * next[2]);
      // The product vanishes when all points coincide, or when they lie on a line along v;
      // straight up then stands in for a direction that cannot be normalised.
      if (len < 1e-12)
        return Vec3{0, 0, 1};
      v = {next[0] / len, next[1] / len, next[2] / len};
    }
    return v;
  };
  // A start at right angles to the normal never turns towards it. On a level floor with
  // uncorrelated x and y, {1, 0, 0} stays on x, while the second start has a z part that grows to
  // dominate. The one with less variance is kept.
  const Vec3 first = iterate({1, 0, 0});
  const Vec3 second = iterate({0, 0.7, 0.7});
  const Vec3 normal = quad(second) < quad(first) ? second : first;
  const double lambda = quad(normal);
  // Flat means at most 2.5 cm standard deviation off the plane, and the other two variances
  // averaging at least six times that one. At 2 cm off (0.0004) they must average 0.0024. Written
  // as a negation so that a NaN is refused too.
  if (!(lambda <= 0.025 * 0.025 && 6 * lambda <= (trace - lambda) / 2))
    return std::nullopt;
  const Vec3 d{p[0] - eye[0], p[1] - eye[1], p[2] - eye[2]};
  const double dLen = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  if (dLen < 1e-9)
    return std::nullopt;
  const double w = d[0] * normal[0] + d[1] * normal[1] + d[2] * normal[2];
  // The ratio is the sine of the angle between ray and plane, so rays under about 4.6 degrees are
  // refused. This also keeps the division by w below away from zero.
  if (std::abs(w) / dLen < 0.08)
    return std::nullopt;
  // t is measured in units of eye -> p, so 1 would be p itself. The normal's sign does not matter:
  // it flips both numerator and w.
  const double t =
      ((c[0] - eye[0]) * normal[0] + (c[1] - eye[1]) * normal[1] + (c[2] - eye[2]) * normal[2]) / w;
  const Vec3 q{eye[0] + d[0] * t, eye[1] + d[1] * t, eye[2] + d[2] * t};
  const double gap = (q[0] - p[0]) * (q[0] - p[0]) + (q[1] - p[1]) * (q[1] - p[1]) + (q[2] - p[2]) * (q[2] - p[2]);
  if (gap > 0.0144)
    return std::nullopt;
  return q;
}

double polyArea(const std::vector<Vec3>& points)
{
  if (points.size() < 3)
    return 0;
  // Sums the edge cross products as a vector and takes the length only at the end, so the origin's
  // position cancels out and the plane may face any way. A unit square at x = 2 sums to (2, 0, 0),
  // area 1.
  double sx = 0, sy = 0, sz = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const Vec3& a = points[i];
    const Vec3& b = points[(i + 1) % points.size()];
    sx += a[1] * b[2] - a[2] * b[1];
    sy += a[2] * b[0] - a[0] * b[2];
    sz += a[0] * b[1] - a[1] * b[0];
  }
  return 0.5 * std::sqrt(sx * sx + sy * sy + sz * sz);
}

double dist3(const Vec3& a, const Vec3& b)
{
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

bool sameVp(const std::array<double, 16>& a, const std::array<double, 16>& b)
{
  for (size_t i = 0; i < 16; ++i)
    if (!(std::abs(a[i] - b[i]) <= 1e-6))
      return false;
  return true;
}

namespace {

// Inverse of a column-major 4x4 by cofactors; none when singular.
std::optional<std::array<double, 16>> invert(const std::array<double, 16>& m)
{
  std::array<double, 16> inv{};
  inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
           m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
  inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
           m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
  inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
           m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
  inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
            m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
  inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
           m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
  inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
           m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
  inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
           m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
  inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
            m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
  inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
           m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
  inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
           m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
  inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
            m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
  inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
            m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
  inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
           m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
  inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
           m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
  inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
            m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
  inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
            m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
  // `inv` still holds the undivided cofactors here, so the first column of m times its first row
  // gives the determinant.
  const double det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
  // Only an exact zero or a non-finite determinant counts as singular; a merely tiny one is still
  // divided by.
  if (det == 0 || !std::isfinite(det))
    return std::nullopt;
  for (double& v : inv)
    v /= det;
  return inv;
}

std::optional<Vec3> unproject(const std::array<double, 16>& inv, double x, double y, double z)
{
  const double w = inv[3] * x + inv[7] * y + inv[11] * z + inv[15];
  if (std::abs(w) < 1e-12)
    return std::nullopt;
  return Vec3{(inv[0] * x + inv[4] * y + inv[8] * z + inv[12]) / w, (inv[1] * x + inv[5] * y + inv[9] * z + inv[13]) / w,
              (inv[2] * x + inv[6] * y + inv[10] * z + inv[14]) / w};
}

}  // namespace

std::optional<QPointF> screenToWorldXY(const std::array<double, 16>& m, QSizeF size, QPointF position, double z)
{
  const auto inv = invert(m);
  if (!inv)
    return std::nullopt;
  // Undoes the mapping of projectPoint, including its y flip; the two must change together.
  const double x = position.x() / size.width() * 2 - 1;
  const double y = 1 - position.y() / size.height() * 2;
  // Two depths under the same pixel give two points of its ray.
  const auto near = unproject(*inv, x, y, -1);
  const auto far = unproject(*inv, x, y, 1);
  if (!near || !far || std::abs((*far)[2] - (*near)[2]) < 1e-9)
    return std::nullopt;
  // Not clamped, so a height outside the near..far stretch is extrapolated along the ray. From
  // near height 10 to far height -90, z = 0 gives t = 0.1.
  const double t = (z - (*near)[2]) / ((*far)[2] - (*near)[2]);
  return QPointF((*near)[0] + ((*far)[0] - (*near)[0]) * t, (*near)[1] + ((*far)[1] - (*near)[1]) * t);
}

std::array<Vec3, 4> slicePlaneCorners(const Vec3& min, const Vec3& max, double nx, double ny, double nz,
                                      double offset, double angle)
{
  const double f = std::sqrt(nx * nx + ny * ny);
  Vec3 u, v;
  if (!(f < 1e-6)) {
    // u is horizontal in the plane and v is at right angles to it, pointing up. For n = (1, 0, 0)
    // they are the y and z axes. The normal must have unit length, or v and the offset below are
    // scaled.
    u = {-ny / f, nx / f, 0};
    v = {-nz * nx / f, -nz * ny / f, f};
  } else {
    // A vertical normal leaves no preferred horizontal direction, so `angle` turns the rectangle
    // instead.
    u = {std::cos(angle), std::sin(angle), 0};
    v = {-std::sin(angle), std::cos(angle), 0};
  }
  double uMin = INFINITY, uMax = -INFINITY, vMin = INFINITY, vMax = -INFINITY;
  for (int k = 0; k < 8; ++k) {
    // Bits 0, 1 and 2 of k choose min or max in x, y and z, which visits all eight corners of the
    // box.
    const Vec3 c{k & 1 ? max[0] : min[0], k & 2 ? max[1] : min[1], k & 4 ? max[2] : min[2]};
    const double pu = c[0] * u[0] + c[1] * u[1] + c[2] * u[2];
    const double pv = c[0] * v[0] + c[1] * v[1] + c[2] * v[2];
    uMin = std::min(uMin, pu), uMax = std::max(uMax, pu);
    vMin = std::min(vMin, pv), vMax = std::max(vMax, pv);
  }
  // An extent of 4 m gets 0.2 m on either side; an extent of zero still gets 0.1 m, so the
  // rectangle never collapses.
  const double du = std::max((uMax - uMin) * 0.05, 0.1);
  const double dv = std::max((vMax - vMin) * 0.05, 0.1);
  // The extents are measured from the world origin, so the base must be the origin's foot on the
  // plane, not the box centre.
  const Vec3 o{nx * offset, ny * offset, nz * offset};
  auto at = [&](double a, double b) {
    return Vec3{o[0] + u[0] * a + v[0] * b, o[1] + u[1] * a + v[1] * b, o[2] + u[2] * a + v[2] * b};
  };
  return {at(uMin - du, vMin - dv), at(uMax + du, vMin - dv), at(uMax + du, vMax + dv), at(uMin - du, vMax + dv)};
}

Vec3 axisPoint(const Vec3& min, const Vec3& max, const Vec3& n, double t)
{
  const Vec3 c{(min[0] + max[0]) / 2, (min[1] + max[1]) / 2, (min[2] + max[2]) / 2};
  // Distance still to go from the centre along n, which must be a unit vector. With the centre at
  // height 1, n up and t = 1.5, s is 0.5.
  const double s = t - (n[0] * c[0] + n[1] * c[1] + n[2] * c[2]);
  return {c[0] + n[0] * s, c[1] + n[1] * s, c[2] + n[2] * s};
}

Vec3 PickScene::point(int64_t i) const
{
  // No bounds check: i must lie in 0..count-1 and `data` must be set, which searchable()
  // establishes for the picks.
  const float* p = data->positions.data() + 3 * i;
  return {p[0], p[1], p[2]};
}

std::array<double, 16> PickScene::viewProjection() const
{
  return camera->viewProjection(size.width() / size.height()).values;
}

namespace {

// Parallel lists, one entry per candidate: the cloud index, the squared pixel distance and the
// clip depth. add() keeps them the same length, which pickFrontSurface insists on.
struct Candidates {
  std::vector<int64_t> index;
  std::vector<double> distance, depth;

  void add(int64_t i, double d2, double depthW)
  {
    index.push_back(i);
    distance.push_back(d2);
    depth.push_back(depthW);
  }
};

// The front-surface pick, snapped onto the plane of its 25 cm neighbourhood
// among the candidates when that surface is flat.
std::optional<Vec3> choose(const PickScene& scene, const Candidates& c)
{
  const int k = pickFrontSurface(c.distance, c.depth);
  if (k < 0)
    return std::nullopt;
  // k is a position in the candidate lists, so it goes through `index` to reach the cloud.
  const Vec3 picked = scene.point(c.index[size_t(k)]);
  std::vector<double> near;
  for (int64_t i : c.index) {
    const Vec3 q = scene.point(i);
    const double d2 = (q[0] - picked[0]) * (q[0] - picked[0]) + (q[1] - picked[1]) * (q[1] - picked[1]) +
                      (q[2] - picked[2]) * (q[2] - picked[2]);
    // The picked point passes its own test and counts towards the ten that the plane fit needs. A
    // coarse step thins this neighbourhood and can leave the raw point as the answer.
    if (d2 <= 0.0625)
      near.insert(near.end(), q.begin(), q.end());
  }
  if (auto snapped = snapToLocalPlane(near, picked, scene.camera->eye()))
    return snapped;
  return picked;
}

bool searchable(const PickScene& scene)
{
  return scene.camera && scene.data && scene.data->count > 0 &&
         int64_t(scene.data->positions.size()) >= 3 * scene.data->count;
}

}  // namespace

namespace {

// Every `step`-th shown point drawn within `radius` pixels of `position`.
Candidates around(const PickScene& scene, QPointF position, int step, double radius)
{
  const auto m = scene.viewProjection();
  const double r2 = radius * radius;
  Candidates c;
  // A step of zero or less would never end the loop, so it is raised to 1.
  for (int64_t i = 0; i < scene.data->count; i += std::max(step, 1)) {
    if (!scene.shown(i))
      continue;
    const auto p = projectPoint(m, scene.point(i), scene.size);
    if (!p)
      continue;
    const double dx = p->screen.x() - position.x(), dy = p->screen.y() - position.y();
    const double d2 = dx * dx + dy * dy;
    if (d2 <= r2)
      c.add(i, d2, p->depth);
  }
  return c;
}

}  // namespace

std::optional<Vec3> snapRadius(const PickScene& scene, QPointF position, int step, double radius)
{
  if (!searchable(scene))
    return std::nullopt;
  const Candidates c = around(scene, position, step, radius);
  if (c.index.empty())
    return std::nullopt;
  return choose(scene, c);
}

std::optional<Vec3> pointUnderCursor(const PickScene& scene, QPointF position, double radius)
{
  if (!searchable(scene))
    return std::nullopt;
  const Candidates c = around(scene, position, 1, radius);
  // The list size stands for "none yet", and remains so when nothing was in reach.
  size_t best = c.index.size();
  for (size_t k = 0; k < c.index.size(); ++k)
    if (best == c.index.size() || c.distance[k] < c.distance[best] ||
        (c.distance[k] == c.distance[best] && c.depth[k] < c.depth[best]))
      best = k;
  if (best == c.index.size())
    return std::nullopt;
  return scene.point(c.index[best]);
}

SnapCollect snapCollect(const PickScene& scene, QPointF position, int axis)
{
  SnapCollect out;
  if (!searchable(scene))
    return out;
  const auto m = scene.viewProjection();
  Candidates c;
  // One pass over every sixth point fills both the candidates (24 px, 576 squared) and the wider
  // magnifier set (64 px, 4096 squared).
  for (int64_t i = 0; i < scene.data->count; i += 6) {
    if (!scene.shown(i))
      continue;
    const Vec3 q = scene.point(i);
    const auto p = projectPoint(m, q, scene.size);
    if (!p)
      continue;
    const double dx = p->screen.x() - position.x(), dy = p->screen.y() - position.y();
    const double d2 = dx * dx + dy * dy;
    if (d2 <= 576)
      c.add(i, d2, p->depth);
    if (d2 < 4096 && out.loupePoints.size() < 6000)
      out.loupePoints.push_back(q);
  }
  // Without a candidate within 24 px the magnifier's points are still returned, only `point` and
  // the plan stay empty.
  if (c.index.empty())
    return out;
  out.point = choose(scene, c);
  if (!out.point)
    return out;
  const Vec3 P = *out.point;
  // The two axes other than `axis`: 0 gives y and z, 1 gives x and z, 2 gives x and y.
  const int a = axis == 0 ? 1 : 0;
  const int b = axis == 2 ? 1 : 2;
  const int64_t n = scene.data->count;
  // Bounds the second pass to fewer than four million visits: five million points give a stride of
  // 2.
  const int64_t s = std::max<int64_t>(n / 2'000'000, 1);
  for (int64_t i = 0; i < n && out.planPoints.size() < 40'000; i += s) {
    if (!scene.shown(i))
      continue;
    const Vec3 q = scene.point(i);
    // A 10 m square around the pick, unlimited along `axis`. Once 40,000 points are in, later
    // indices are left out.
    if (std::abs(q[size_t(a)] - P[size_t(a)]) <= 5 && std::abs(q[size_t(b)] - P[size_t(b)]) <= 5)
      out.planPoints.push_back(q);
  }
  return out;
}

}  // namespace quarlis::app

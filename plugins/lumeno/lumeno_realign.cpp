// Laying newly arriving points back onto the stored map: a yaw and
// translation found by point-to-point matching on a sparse cell map, and the
// world fix that later points, cameras and the follow eye go through.
#include "plugins/lumeno/lumeno_engine.h"

#include <cmath>
#include <cstring>
#include <unordered_map>

namespace quarlis::lumeno {

namespace {

// Finds the yaw and translation that lay a batch of raw points onto the stored map, and keeps the
// resulting world fix. computeRealign thins the map to one point per cell, carries the source
// through the old fix, and runs icp from many start headings, each scored by matched share minus
// rms. The best pose is refined, checked against limits and multiplied onto the old fix. Nothing
// changes in the engine until a caller hands the answer to setWorldFix.
constexpr double kCell = 0.06;
constexpr int64_t kHalfRange = int64_t(1) << 20;  // 21-bit indices, offset by 2^20

using Mat4 = std::array<double, 16>;  // row-major
using Vec3 = std::array<double, 3>;

// The index of a coordinate's cell, only when it fits 21 bits: converting
// an out-of-range (or NaN) double to an integer is undefined.
std::optional<int64_t> cellIndex(double v)
{
  // Floor, not truncation, keeps the cells equally wide around zero: -0.01 falls in cell -1 and
  // 0.07 in cell 1. The negated test below also refuses NaN, which fails both comparisons.
  const double c = std::floor(v / kCell);
  if (!(c >= -double(kHalfRange) && c < double(kHalfRange))) return std::nullopt;
  return int64_t(c);
}

// Packs the indices into 63 bits, x highest. Each must already be in range: the offset maps it to
// 0..2^21-1, and anything outside would spill into another axis's bits.
uint64_t keyOf(int64_t ix, int64_t iy, int64_t iz)
{
  return (uint64_t(ix + kHalfRange) << 42) | (uint64_t(iy + kHalfRange) << 21) | uint64_t(iz + kHalfRange);
}

bool inRange(int64_t i) { return i >= -kHalfRange && i < kHalfRange; }

Vec3 apply(const Mat4& m, const Vec3& p)
{
  Vec3 out{};
  for (int r = 0; r < 3; ++r) out[size_t(r)] = m[size_t(r * 4)] * p[0] + m[size_t(r * 4 + 1)] * p[1] + m[size_t(r * 4 + 2)] * p[2] + m[size_t(r * 4 + 3)];
  return out;
}

// The product applies b first, then a; computeRealign relies on this to put its correction after
// the old fix.
Mat4 multiply(const Mat4& a, const Mat4& b)
{
  Mat4 out{};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      double v = 0;
      for (int k = 0; k < 4; ++k) v += a[size_t(r * 4 + k)] * b[size_t(k * 4 + c)];
      out[size_t(r * 4 + c)] = v;
    }
  return out;
}

constexpr Mat4 kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Gauss-Jordan with partial pivoting; none when the matrix is singular.
std::optional<Mat4> inverse(const Mat4& m)
{
  double a[4][8];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      a[r][c] = m[size_t(r * 4 + c)];
      a[r][c + 4] = r == c ? 1 : 0;
    }
  for (int col = 0; col < 4; ++col) {
    int best = col;
    for (int r = col + 1; r < 4; ++r)
      if (std::abs(a[r][col]) > std::abs(a[best][col])) best = r;
    // Phrased so that a NaN pivot is refused like a zero one. Only an exact zero counts as
    // singular; a tiny pivot is still divided by.
    if (!(std::abs(a[best][col]) > 0) || !std::isfinite(a[best][col])) return std::nullopt;
    if (best != col)
      for (int c = 0; c < 8; ++c) std::swap(a[col][c], a[best][c]);
    const double d = a[col][col];
    for (int c = 0; c < 8; ++c) a[col][c] /= d;
    for (int r = 0; r < 4; ++r) {
      if (r == col) continue;
      const double f = a[r][col];
      if (f == 0) continue;
      for (int c = 0; c < 8; ++c) a[r][c] -= f * a[col][c];
    }
  }
  Mat4 out{};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out[size_t(r * 4 + c)] = a[r][c + 4];
  return out;
}

// Turns a point by yaw about the z axis, then moves it by t. There is no tilt, so z changes by
// t[2] alone.
struct Pose {
  double yaw = 0;
  Vec3 t{0, 0, 0};
};

struct IcpOutcome {
  Pose pose;
  double inliers = 0;
  double rms = 1;
};

using CellMap = std::unordered_map<uint64_t, Vec3>;

// The nearest map point strictly within sqrt(r2) of q among q's 27
// neighbouring cells (z outermost, x innermost; the first found on ties).
const Vec3* nearest(const CellMap& cells, const Vec3& q, double r2)
{
  const auto ix = cellIndex(q[0]), iy = cellIndex(q[1]), iz = cellIndex(q[2]);
  if (!ix || !iy || !iz) return nullptr;
  const Vec3* best = nullptr;
  // Starting at r2 makes the radius a strict limit. The 27 cells end at most 0.12 m from q along
  // each axis, so radii above about 0.21 m admit no further pairs.
  double bestD2 = r2;
  for (int64_t dz = -1; dz <= 1; ++dz)
    for (int64_t dy = -1; dy <= 1; ++dy)
      for (int64_t dx = -1; dx <= 1; ++dx) {
        const int64_t cx = *ix + dx, cy = *iy + dy, cz = *iz + dz;
        // A neighbour of an edge cell can lie one step out of range, where keyOf would give a
        // false key.
        if (!inRange(cx) || !inRange(cy) || !inRange(cz)) continue;
        const auto it = cells.find(keyOf(cx, cy, cz));
        if (it == cells.end()) continue;
        const Vec3& m = it->second;
        const double d2 = (m[0] - q[0]) * (m[0] - q[0]) + (m[1] - q[1]) * (m[1] - q[1]) + (m[2] - q[2]) * (m[2] - q[2]);
        if (d2 < bestD2) {
          bestD2 = d2;
          best = &m;
        }
      }
  return best;
}

// Point-to-point matching; the pose is solved afresh from all pairs in each
// iteration, the match radius shrinking towards 0.09 m.
IcpOutcome icp(const CellMap& cells, const Pose& start, const std::vector<Vec3>& points, int64_t iterations,
               double radius)
{
  Pose pose = start;
  std::vector<std::pair<Vec3, Vec3>> pairs;
  pairs.reserve(points.size());
  const double total = double(points.size());
  for (int64_t i = 0; i < iterations; ++i) {
    // From 0.35 the radius runs 0.35, 0.287, 0.235 and reaches the 0.09 floor in the eighth
    // iteration; four iterations from 0.45 end near 0.25.
    const double r = std::max(radius * std::pow(0.82, double(i)), 0.09);
    const double c = std::cos(pose.yaw), s = std::sin(pose.yaw);
    pairs.clear();
    for (const Vec3& p : points) {
      const Vec3 q{c * p[0] - s * p[1] + pose.t[0], s * p[0] + c * p[1] + pose.t[1], p[2] + pose.t[2]};
      if (const Vec3* m = nearest(cells, q, r * r)) pairs.emplace_back(p, *m);
    }
    const double n = double(pairs.size());
    // With under 300 pairs nothing is solved: the pose reached so far is returned, and the rms of
    // 1 pulls the run's score below zero.
    if (pairs.size() < 300) return {pose, n / total, 1};
    Vec3 pm{0, 0, 0}, mm{0, 0, 0};
    for (const auto& [p, m] : pairs)
      for (size_t k = 0; k < 3; ++k) {
        pm[k] += p[k];
        mm[k] += m[k];
      }
    for (size_t k = 0; k < 3; ++k) {
      pm[k] /= n;
      mm[k] /= n;
    }
    // Least-squares yaw over the pairs with their centroids removed, so translation plays no part.
    // An offset of (1, 0) paired with (0, 1) gives cross 1 and dot 0, hence 90°.
    double cross = 0, dot = 0;
    for (const auto& [p, m] : pairs) {
      const double ax = p[0] - pm[0], ay = p[1] - pm[1], bx = m[0] - mm[0], by = m[1] - mm[1];
      cross += ax * by - ay * bx;
      dot += ax * bx + ay * by;
    }
    // The pairs hold the points as passed in, before any pose, so this is the whole yaw and not a
    // step to add to the last one.
    pose.yaw = std::atan2(cross, dot);
    const double c2 = std::cos(pose.yaw), s2 = std::sin(pose.yaw);
    pose.t = {mm[0] - (c2 * pm[0] - s2 * pm[1]), mm[1] - (s2 * pm[0] + c2 * pm[1]), mm[2] - pm[2]};
  }
  if (pairs.empty()) return {pose, 0, 1};
  const double c = std::cos(pose.yaw), s = std::sin(pose.yaw);
  double sum = 0;
  for (const auto& [p, m] : pairs) {
    const double dx = c * p[0] - s * p[1] + pose.t[0] - m[0];
    const double dy = s * p[0] + c * p[1] + pose.t[1] - m[1];
    const double dz = p[2] + pose.t[2] - m[2];
    sum += dx * dx + dy * dy + dz * dz;
  }
  return {pose, double(pairs.size()) / total, std::sqrt(sum / double(pairs.size()))};
}

}  // namespace

std::optional<uint64_t> realignCellKey(double x, double y, double z)
{
  const auto ix = cellIndex(x), iy = cellIndex(y), iz = cellIndex(z);
  if (!ix || !iy || !iz) return std::nullopt;
  return keyOf(*ix, *iy, *iz);
}

std::optional<RealignResult> LumenoEngine::computeRealign(const DoduzRealignSnapshot& snapshot,
                                                          const std::vector<uint8_t>& source,
                                                          const std::array<double, 3>& pivot,
                                                          const std::array<double, 3>& target)
{
  constexpr int64_t kMapSample = 1500000;
  if (snapshot.count < 50000 || source.size() < 360000 || snapshot.chunkSize < 1) return std::nullopt;

  // Integer division lets the sample exceed 1.5 million: 2.9 million points give a stride of 1 and
  // are all read, 3.2 million a stride of 2.
  const int64_t sm = snapshot.count >= kMapSample ? snapshot.count / kMapSample : 1;
  // Each cell keeps the first sampled point that falls in it; later ones are dropped, not
  // averaged.
  CellMap cells;
  cells.reserve(size_t(std::min(snapshot.count, kMapSample)));
  for (int64_t g = 0; g < snapshot.count; g += sm) {
    const size_t chunk = size_t(g / snapshot.chunkSize);
    if (chunk >= snapshot.chunks.size()) break;
    const Float4& pos = snapshot.chunks[chunk]->buffer()[g % snapshot.chunkSize].position;
    const Vec3 p{double(pos[0]), double(pos[1]), double(pos[2])};
    // Positions beyond the indexable range are left out of the map.
    if (const auto key = realignCellKey(p[0], p[1], p[2])) cells.try_emplace(*key, p);
  }

  const Mat4 fixOld = snapshot.fixOld.value_or(kIdentity);
  const Vec3 pivotW = apply(fixOld, pivot);

  const int64_t n = int64_t(source.size() / 12);
  // 720,000 bytes hold 60,000 points, and the stride of 3 reads 20,000 of them.
  const int64_t ss = std::max<int64_t>(1, int64_t(source.size() / 240000));
  std::vector<Vec3> points;
  for (int64_t k = 0; k < n; k += ss) {
    float v[3];
    std::memcpy(v, source.data() + k * 12, 12);
    const Vec3 p = apply(fixOld, {double(v[0]), double(v[1]), double(v[2])});
    const double d2 = (p[0] - pivotW[0]) * (p[0] - pivotW[0]) + (p[1] - pivotW[1]) * (p[1] - pivotW[1]) +
                      (p[2] - pivotW[2]) * (p[2] - pivotW[2]);
    if (d2 < 144) points.push_back(p);  // NaN fails the test
  }
  if (points.size() < 2000) return std::nullopt;
  // Keeps the first 4,000 in source order, not the nearest ones, so the order of the source
  // affects the result.
  if (points.size() > 4000) points.resize(4000);

  // A run without a single pair scores 0 - 1 = -1, which is not greater, so best stays empty when
  // no heading touches the map.
  double bestScore = -1;
  std::optional<Pose> best;
  double bestHeading = 0;
  auto tryHeading = [&](double degrees) {
    const double theta = degrees * M_PI / 180.0;
    const double c = std::cos(theta), s = std::sin(theta);
    // The start carries the pivot onto the target.
    const Pose start{theta,
                     {target[0] - (c * pivotW[0] - s * pivotW[1]), target[1] - (s * pivotW[0] + c * pivotW[1]),
                      target[2] - pivotW[2]}};
    const IcpOutcome run = icp(cells, start, points, 4, 0.45);
    const double score = run.inliers - run.rms;
    if (score > bestScore) {
      bestScore = score;
      best = run.pose;
      bestHeading = degrees;
    }
  };
  for (int a = -150; a <= 180; a += 30) tryHeading(a);
  if (!best) return std::nullopt;
  // The matching reaches only about 0.12 m, so a start more than 2-3° off
  // the true heading does not converge, and a room's floor alone can make
  // such a wrong start look acceptable: headings every 3° around the best
  // coarse one are tried as well.
  const double coarse = bestHeading;
  // Fifteen degrees either way covers half the coarse spacing: if the true turn is 40° and 30°
  // won, 39° is tried here. Offset 0 has already been run.
  for (int off = -15; off <= 15; off += 3)
    if (off != 0) tryHeading(coarse + off);
  const IcpOutcome refined = icp(cells, *best, points, 14, 0.35);
  // If three points in five have no map point in reach, the share stays near 0.40 and the fix is
  // refused. NaN fails these comparisons and is refused too.
  if (!(refined.inliers >= 0.45 && refined.rms <= 0.07)) return std::nullopt;

  const double c = std::cos(refined.pose.yaw), s = std::sin(refined.pose.yaw);
  const Mat4 correction{c, -s, 0, refined.pose.t[0], s, c, 0, refined.pose.t[1],
                        0, 0,  1, refined.pose.t[2], 0, 0, 0, 1};
  // This is the whole transform from the raw frame, old fix included, so it replaces the old fix
  // instead of going on top of it.
  return RealignResult{multiply(correction, fixOld), refined.inliers, refined.rms};
}

DoduzRealignSnapshot LumenoEngine::realignSnapshot() const
{
  return DoduzRealignSnapshot{pointChunks, count, pointChunkSize, worldFixD};
}

// Sets the double, float and inverse forms together so that they describe one fix. The given
// matrix replaces the old one, and points already stored are not moved.
void LumenoEngine::setWorldFix(const std::optional<std::array<double, 16>>& fix)
{
  if (!fix) {
    worldFixD.reset();
    worldFixF.reset();
    worldFixInvD.reset();
    return;
  }
  worldFixD = *fix;
  std::array<float, 16> rounded{};
  for (size_t k = 0; k < 16; ++k) rounded[k] = float((*fix)[k]);
  worldFixF = rounded;
  // Taken from the doubles, not the rounded floats. For a singular fix this is empty while the
  // other two are set.
  worldFixInvD = inverse(*fix);
}

}  // namespace quarlis::lumeno

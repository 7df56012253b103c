/*
 * Turns a point cloud into a shaded grey picture of its ground. Points are first reduced to a
 * coarse grid of low heights, from which objects standing above the ground can be removed and
 * small holes filled. That grid is resampled to the output resolution, its broad trend is
 * subtracted, and the rest is hillshaded, evened out in contrast and stretched to grey. Unknown
 * coarse cells are NaN up to the resampling, which replaces them with finite numbers and hands on
 * a validity mask, because the blurs after it cannot take NaN. groundReliefRaster runs these steps
 * in order and gives an empty record when too little data is left; groundReliefIsolate runs it on
 * another thread.
 */
#include "app/home/ground_relief.h"

#include <QtConcurrent/QtConcurrent>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

namespace quarlis::app {

namespace relief {

namespace {

// One running-sum pass along lines of `len` cells `step` apart.
void blurLines(const float* in, float* out, int lines, int len, ptrdiff_t lineStep, ptrdiff_t step, int r)
{
  const double k = 2.0 * r + 1;
  for (int l = 0; l < lines; ++l) {
    const float* src = in + l * lineStep;
    float* dst = out + l * lineStep;
    const auto at = [&](int i) { return double(src[std::clamp(i, 0, len - 1) * step]); };
    double sum = 0;
    for (int i = -r; i <= r; ++i) sum += at(i);
    for (int i = 0; i < len; ++i) {
      dst[i * step] = float(sum / k);
      sum += at(i + r + 1) - at(i - r);
    }
  }
}

// Takes the lowest value in the window when eroding, else the highest. Unlike the blur, it cuts
// the window at the ends and skips NaN, so an unknown cell within r of a known one gets a value,
// and NaN remains only where the whole window is unknown.
void morphLines(const float* in, float* out, int lines, int len, ptrdiff_t lineStep, ptrdiff_t step, int r, bool erode)
{
  const float none = std::numeric_limits<float>::quiet_NaN();
  for (int l = 0; l < lines; ++l) {
    const float* src = in + l * lineStep;
    float* dst = out + l * lineStep;
    for (int i = 0; i < len; ++i) {
      float best = none;
      for (int k = std::max(0, i - r), end = std::min(len - 1, i + r); k <= end; ++k) {
        const float v = src[k * step];
        if (std::isnan(v))
          continue;
        if (std::isnan(best) || (erode ? v < best : v > best))
          best = v;
      }
      dst[i * step] = best;
    }
  }
}

}  // namespace

// A square mean of side 2r + 1 made from two line passes: first ny rows with neighbours 1 apart,
// then nx columns with neighbours nx apart. The vector must hold nx * ny values, row by row.
std::vector<float> boxBlur(const std::vector<float>& values, int nx, int ny, int r)
{
  std::vector<float> rows(values.size()), out(values.size());
  if (values.empty())
    return out;
  blurLines(values.data(), rows.data(), ny, nx, nx, 1, r);
  blurLines(rows.data(), out.data(), nx, ny, 1, nx, r);
  return out;
}

// The lowest or highest value of a square is that of its rows' results, so two line passes are
// enough here too.
std::vector<float> morphSep(const std::vector<float>& values, int nx, int ny, int r, bool erode)
{
  std::vector<float> rows(values.size()), out(values.size());
  if (values.empty())
    return out;
  morphLines(values.data(), rows.data(), ny, nx, nx, 1, r, erode);
  morphLines(rows.data(), out.data(), nx, ny, 1, nx, r, erode);
  return out;
}

}  // namespace relief

namespace {

// NaN compares unequal even to itself, so unknown cells must be tested with isnan.
constexpr float kNone = std::numeric_limits<float>::quiet_NaN();

int roundHalfAway(double v) { return int(std::round(v)); }

// The value at floor(share * n), clamped, of an ascending list.
float reliefQuantile(const std::vector<float>& sorted, double share)
{
  // With 60 values, a share of 0.02 gives index 1 and 0.98 gives index 58. The list must not be
  // empty, as size() - 1 would wrap around; the caller makes sure of more than 49 values.
  const size_t i = std::min(sorted.size() - 1, size_t(std::floor(share * double(sorted.size()))));
  return sorted[i];
}


// The cloud's plan extent; none when a point is not finite or it has no area.
struct PlanExtent {
  // Starts inside out, so the first point sets all four bounds. Each initialiser uses a member
  // declared before it, so the order matters.
  double minX = std::numeric_limits<double>::infinity(), maxX = -minX, minY = minX, maxY = -minX;
};

// Only x and y are tested here. A point with a height that is not finite still widens the extent
// and is skipped later by lowHeights.
std::optional<PlanExtent> planExtent(const ReliefRequest& q, int64_t n)
{
  PlanExtent e;
  for (int64_t i = 0; i < n; ++i) {
    const double x = q.pos[size_t(3 * i)], y = q.pos[size_t(3 * i + 1)];
    if (!std::isfinite(x) || !std::isfinite(y))
      return std::nullopt;
    e.minX = std::min(e.minX, x), e.maxX = std::max(e.maxX, x);
    e.minY = std::min(e.minY, y), e.maxY = std::max(e.maxY, y);
  }
  if (!(e.maxX - e.minX > 0) || !(e.maxY - e.minY > 0))
    return std::nullopt;
  return e;
}

// The extra cell holds a point right on the far edge: 10 m in cells of 0.5 m gives 21, and that
// point falls in index 20. The result stays a double so that callers can compare it with a limit
// before narrowing it to int.
double cellsAlong(double extent, double cell) { return std::ceil(extent / cell) + 1; }

// The coarse grid of cell c (twice the ground sample distance, 10 cm at
// least), rows from the north.
struct CoarseGrid {
  double c = 0;
  int cx = 0, cy = 0;
  size_t cells = 0;
  size_t at(int row, int col) const { return size_t(row) * size_t(cx) + size_t(col); }
};

// Each coarse cell's count and its second lowest height (the lowest in a cell
// of one point): one low outlier does not sink the ground. Cells under the
// count a classifying request asks are left unknown (NaN).
std::vector<float> lowHeights(const ReliefRequest& q, int64_t n, const PlanExtent& e, const CoarseGrid& g,
                              size_t& seeded)
{
  std::vector<int32_t> counts(g.cells, 0);
  // Infinity stands for no height yet, so the first point in a cell lowers low1 and leaves low2
  // infinite.
  std::vector<float> low1(g.cells, std::numeric_limits<float>::infinity()), low2(g.cells, low1[0]);
  for (int64_t i = 0; i < n; ++i) {
    const float z = q.pos[size_t(3 * i + 2)];
    if (!std::isfinite(z))
      continue;
    const int col = std::clamp(int(std::floor((q.pos[size_t(3 * i)] - e.minX) / g.c)), 0, g.cx - 1);
    // Measured down from maxY, which puts row 0 in the north.
    const int row = std::clamp(int(std::floor((e.maxY - q.pos[size_t(3 * i + 1)]) / g.c)), 0, g.cy - 1);
    const size_t k = g.at(row, col);
    ++counts[k];
    // Heights 5, 2, 3 leave low1 = 2 and low2 = 3. A height equal to the lowest goes to low2, so
    // two equal lowest points give that same height.
    if (z < low1[k]) {
      low2[k] = low1[k];
      low1[k] = z;
    } else if (z < low2[k]) {
      low2[k] = z;
    }
  }
  std::vector<int32_t> filledCounts;
  for (int32_t v : counts)
    if (v > 0)
      filledCounts.push_back(v);
  // Set before the early return, so that the caller sees 0 together with the empty vector.
  seeded = 0;
  if (filledCounts.size() <= 49)
    return {};
  int minCount = 1;
  if (q.classify) {
    std::sort(filledCounts.begin(), filledCounts.end());
    // About a third of the median count of the filled cells, and at least 4: a median of 20 asks
    // for 7 points, a median of 6 still for 4. This drops cells too thinly covered to judge the
    // ground by.
    minCount = std::max(roundHalfAway(0.35 * filledCounts[filledCounts.size() / 2]), 4);
  }
  std::vector<float> seed(g.cells, kNone);
  for (size_t k = 0; k < g.cells; ++k)
    if (counts[k] >= minCount && counts[k] > 0) {
      seed[k] = counts[k] >= 2 ? low2[k] : low1[k];
      ++seeded;
    }
  return seed;
}

// The known cells that are ground: with a classifying request, those no
// higher than openings of growing radius (0.5 m doubling up to 8 m) by more
// than a slope's worth.
std::vector<uint8_t> groundMask(const std::vector<float>& seed, const CoarseGrid& g, bool classify)
{
  std::vector<uint8_t> ground(g.cells, 0);
  for (size_t k = 0; k < g.cells; ++k) ground[k] = !std::isnan(seed[k]);
  if (!classify)
    return ground;
  // In cells of 0.1 m the radii are 5, 10, 20, 40 and 80. The lower limits keep at least the radii
  // 1 and 2 on a very coarse grid.
  int r = std::max(roundHalfAway(0.5 / g.c), 1);
  const int rmax = std::max(roundHalfAway(8 / g.c), r + 1);
  std::vector<float> opened = seed;
  while (r <= rmax) {
    // Eroding first removes raised features narrower than the window, and dilating then restores
    // the wider ones; the other order would fill hollows instead. Each round goes on from the
    // previous opening.
    opened = relief::morphSep(relief::morphSep(opened, g.cx, g.cy, r, true), g.cx, g.cy, r, false);
    r *= 2;
    // r is already doubled here, so in cells of 0.1 m the first opening, of radius 5, allows 10 *
    // 0.1 * 0.2 + 0.15 = 0.35 m. The allowance grows with the radius, since sloping ground also
    // rises above a wide opening, and stops at 2 m.
    const double t = std::min(r * g.c * 0.2 + 0.15, 2.0);
    for (size_t k = 0; k < g.cells; ++k)
      if (ground[k] && !std::isnan(opened[k]) && double(seed[k]) - double(opened[k]) > t)
        ground[k] = 0;
  }
  return ground;
}

// Holes filled from three or more known neighbours, pass after pass (1.5 m in all).
void fillHeightHoles(std::vector<float>& height, const CoarseGrid& g)
{
  // A pass fills holes by one cell from their edge, so cells of 0.1 m need 15 passes for 1.5 m.
  const int passes = std::max(roundHalfAway(1.5 / g.c), 1);
  for (int pass = 0; pass < passes; ++pass) {
    // Fills are collected and written after the scan. Written at once, they would count as known
    // for the next cells, and the result would depend on the scan direction.
    std::vector<std::pair<size_t, float>> fills;
    for (int row = 0; row < g.cy; ++row)
      for (int col = 0; col < g.cx; ++col) {
        const size_t k = g.at(row, col);
        if (!std::isnan(height[k]))
          continue;
        int known = 0;
        double sum = 0;
        for (int dr = std::max(row - 1, 0); dr <= std::min(row + 1, g.cy - 1); ++dr)
          for (int dc = std::max(col - 1, 0); dc <= std::min(col + 1, g.cx - 1); ++dc) {
            const float v = height[g.at(dr, dc)];
            if (!std::isnan(v))
              ++known, sum += v;
          }
        if (known >= 3)
          fills.emplace_back(k, float(sum / known));
      }
    // Nothing has changed, so later passes would find nothing either.
    if (fills.empty())
      break;
    for (const auto& [k, v] : fills) height[k] = v;
  }
}

// The coarse heights resampled to the output grid (nx x ny at gsd):
// bilinear where the four cells are known (`valid`), else the first known.
std::vector<float> resampleHeights(const std::vector<float>& height, const CoarseGrid& g, int nx, int ny, double gsd,
                            std::vector<uint8_t>& valid)
{
  const size_t pixels = size_t(nx) * size_t(ny);
  std::vector<float> surface(pixels);
  valid.assign(pixels, 0);
  for (int j = 0; j < ny; ++j) {
    // Output pixel 0 lies on coarse cell 0. With coarse cells twice the output size, pixel 3 falls
    // at 1.5, halfway between rows 1 and 2.
    const double fy = j * gsd / g.c;
    const int row = std::clamp(int(std::floor(fy)), 0, g.cy - 1), down = std::min(row + 1, g.cy - 1);
    const double ty = fy - row;
    for (int i = 0; i < nx; ++i) {
      const double fx = i * gsd / g.c;
      // In the last column both sides are the same cell, so the weight has no effect there; the
      // last row works alike.
      const int col = std::clamp(int(std::floor(fx)), 0, g.cx - 1), right = std::min(col + 1, g.cx - 1);
      const double tx = fx - col;
      const float a = height[g.at(row, col)];
      const float b = height[g.at(row, right)];
      const float d = height[g.at(down, col)];
      const float e = height[g.at(down, right)];
      const size_t p = size_t(j) * size_t(nx) + size_t(i);
      if (!std::isnan(a) && !std::isnan(b) && !std::isnan(d) && !std::isnan(e)) {
        surface[p] = float((a * (1 - tx) + b * tx) * (1 - ty) + (d * (1 - tx) + e * tx) * ty);
        valid[p] = 1;
      } else {
        // Such a pixel is left out of the picture, but the blurs still read it, so it needs a
        // finite number, 0 if none of the four is known.
        float first = 0;
        for (float v : {a, b, d, e})
          if (!std::isnan(v)) {
            first = v;
            break;
          }
        surface[p] = first;
      }
    }
  }
  return surface;
}

// Hillshade from four azimuths, the light 45 degrees up.
std::vector<float> hillshadeOf(const std::vector<float>& local, int nx, int ny, double gsd)
{
  std::vector<float> shade(local.size());
  const double deg = std::numbers::pi / 180, sin45 = std::sin(45 * deg), cos45 = std::cos(45 * deg);
  double lightAngle[4];
  {
    const double azimuths[4] = {315, 45, 135, 225};
    // Turns a compass bearing, clockwise from north, into an angle counted anticlockwise from
    // east: 315 becomes 135 degrees.
    for (int k = 0; k < 4; ++k) lightAngle[k] = (360 - azimuths[k] + 90) * deg;
  }
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) {
      const size_t p = size_t(j) * size_t(nx) + size_t(i);
      const double self = local[p];
      // At a border the pixel stands in for its absent neighbour, and the distance below drops
      // from two pixels to one to match.
      const double left = i > 0 ? local[p - 1] : self, right = i + 1 < nx ? local[p + 1] : self;
      const double up = j > 0 ? local[p - size_t(nx)] : self, down = j + 1 < ny ? local[p + size_t(nx)] : self;
      const double kx = i > 0 && i + 1 < nx ? 2 : 1, ky = j > 0 && j + 1 < ny ? 2 : 1;
      const double dzdx = (right - left) / (kx * gsd), dzdy = (up - down) / (ky * gsd);
      const double slope = std::atan(std::sqrt(dzdx * dzdx + dzdy * dzdy));
      const double aspect = std::atan2(dzdy, -dzdx);
      double sum = 0;
      for (double angle : lightAngle)
        sum += std::max(0.0, std::sin(slope) * cos45 * std::cos(angle - aspect) + std::cos(slope) * sin45);
      shade[p] = float(sum / 4);
    }
  return shade;
}

// Local contrast: the shade less its mean over 4 m, over four of its deviations.
std::vector<float> localContrast(const std::vector<float>& shade, int nx, int ny, double gsd)
{
  const size_t pixels = shade.size();
  // At 0.05 m per pixel the window reaches 80 pixels to each side.
  const int rc = std::max(roundHalfAway(4 / gsd), 2);
  std::vector<float> norm(pixels);
  const std::vector<float> mean = relief::boxBlur(shade, nx, ny, rc);
  std::vector<float> squares(pixels);
  for (size_t p = 0; p < pixels; ++p) squares[p] = shade[p] * shade[p];
  const std::vector<float> meanSq = relief::boxBlur(squares, nx, ny, rc);
  for (size_t p = 0; p < pixels; ++p) {
    // The variance is the mean of the squares less the square of the mean, which rounding can make
    // slightly negative; the next line turns that into 0.
    const double var = double(meanSq[p]) - double(mean[p]) * double(mean[p]);
    // The floor of 0.02 avoids a division by zero and keeps faint noise on even ground from being
    // blown up to full contrast.
    const double sd = std::max(var > 1e-12 ? std::sqrt(var) : 0.0, 0.02);
    // A pixel equal to its surroundings gives 0.5, one two deviations brighter gives 1.
    norm[p] = float((shade[p] - mean[p]) / (4 * sd) + 0.5);
  }
  return norm;
}

// The valid pixels' values, ascending.
std::vector<float> sortedValid(const std::vector<float>& values, const std::vector<uint8_t>& valid)
{
  std::vector<float> sorted;
  for (size_t p = 0; p < values.size(); ++p)
    if (valid[p])
      sorted.push_back(values[p]);
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// The valid pixels in grey, stretched between the 2nd and 98th percentiles.
std::vector<uint8_t> stretchedGrey(const std::vector<float>& norm, const std::vector<uint8_t>& valid,
                                   const std::vector<float>& sorted)
{
  const double lo = reliefQuantile(sorted, 0.02), hi = reliefQuantile(sorted, 0.98);
  double span = hi - lo;
  // With nearly equal percentiles, a span of 1 avoids dividing by about zero.
  if (std::abs(span) < 1e-9)
    span = 1;
  // Starts as zeros, so pixels that are not valid stay fully transparent.
  std::vector<uint8_t> rgba(4 * norm.size(), 0);
  for (size_t p = 0; p < norm.size(); ++p)
    if (valid[p]) {
      // With lo = 0.2 and hi = 0.8, a value of 0.4 becomes 85. Values beyond the percentiles are
      // clamped to black or white.
      const auto grey = uint8_t(std::lround(std::clamp((norm[p] - lo) / span, 0.0, 1.0) * 255));
      rgba[4 * p] = rgba[4 * p + 1] = rgba[4 * p + 2] = grey;
      rgba[4 * p + 3] = 255;
    }
  return rgba;
}

}  // namespace

ReliefRecord groundReliefRaster(const ReliefRequest& q)
{
  const ReliefRecord empty;
  // The smaller of the stated count and what the array holds, so no read passes its end. Under 100
  // points give the empty record.
  const int64_t n = std::min<int64_t>(q.count, int64_t(q.pos.size() / 3));
  if (n <= 99)
    return empty;
  const std::optional<PlanExtent> e = planExtent(q, n);
  if (!e)
    return empty;
  const double W = e->maxX - e->minX, H = e->maxY - e->minY;

  const double maxPx = std::max(q.maxPx, 1);
  double gsd = q.gsd && *q.gsd > 0 ? *q.gsd : std::max(std::max(W, H) / maxPx, 0.05);
  // Also overrides a resolution the caller asked for: 300 m at 0.05 m needs about 6000 pixels, so
  // with maxPx = 4000 it is coarsened to 0.075 m.
  if (cellsAlong(W, gsd) > maxPx || cellsAlong(H, gsd) > maxPx)
    gsd = std::max(W, H) / maxPx;
  const int nx = int(cellsAlong(W, gsd)), ny = int(cellsAlong(H, gsd));

  CoarseGrid g;
  g.c = std::max(2 * gsd, 0.1);
  const double cxd = cellsAlong(W, g.c), cyd = cellsAlong(H, g.c);
  // Tested as doubles before the casts. Each side has at least 2 cells, so a product under 2e9
  // keeps both within int. The negated form also refuses NaN.
  if (!(cxd * cyd < 2e9))
    return empty;
  g.cx = int(cxd), g.cy = int(cyd);
  g.cells = size_t(g.cx) * size_t(g.cy);
  size_t seeded = 0;
  std::vector<float> height = lowHeights(q, n, *e, g, seeded);
  // This also catches the empty vector lowHeights may return, which the steps below would index
  // out of range.
  if (seeded <= 49)
    return empty;
  const std::vector<uint8_t> ground = groundMask(height, g, q.classify);
  const size_t groundCount = size_t(std::count(ground.begin(), ground.end(), uint8_t(1)));
  if (groundCount <= 49)
    return empty;
  // Cells judged to be objects become unknown, so that the filling can bridge them from the ground
  // around.
  for (size_t k = 0; k < g.cells; ++k)
    if (!ground[k])
      height[k] = kNone;
  fillHeightHoles(height, g);

  std::vector<uint8_t> valid;
  std::vector<float> surface = resampleHeights(height, g, nx, ny, gsd, valid);
  height = {};
  // Local relief: the surface less its trend (twice blurred).
  const int rt = std::max(roundHalfAway(q.trend.value_or(3.0) / gsd), 1);
  std::vector<float> local = relief::boxBlur(relief::boxBlur(surface, nx, ny, rt), nx, ny, rt);
  // Takes away hills and long slopes, leaving small forms such as ditches and banks.
  for (size_t p = 0; p < local.size(); ++p) local[p] = surface[p] - local[p];
  surface = {};
  const std::vector<float> norm = localContrast(hillshadeOf(local, nx, ny, gsd), nx, ny, gsd);
  const std::vector<float> sorted = sortedValid(norm, valid);
  if (sorted.size() <= 49)
    return empty;

  ReliefRecord out;
  out.rgba = stretchedGrey(norm, valid, sorted);
  const std::vector<float> relief = sortedValid(local, valid);
  // The height span of the local relief in the units of the points, without the extreme 2 percent
  // at either end.
  out.range = double(reliefQuantile(relief, 0.98)) - double(reliefQuantile(relief, 0.02));
  out.w = nx, out.h = ny;
  // These place the picture on the plan: column i lies at minX + i * gsd and row j at maxY - j *
  // gsd.
  out.gsd = gsd, out.minX = e->minX, out.maxY = e->maxY;
  // Counted before the holes were filled, so it is the share of coarse cells with measured ground.
  out.filled = double(groundCount) / double(g.cells);
  return out;
}

QFuture<ReliefRecord> groundReliefIsolate(const float* positions, int64_t count)
{
  ReliefRequest q;
  // Copies the points before the thread starts, so the caller may release its array once this
  // returns. The array must hold 3 * count floats; a negative count copies nothing and ends in an
  // empty record.
  q.pos.assign(positions, positions + 3 * std::max<int64_t>(count, 0));
  q.count = count;
  q.maxPx = 4000;
  return QtConcurrent::run([q = std::move(q)] { return groundReliefRaster(q); });
}

}  // namespace quarlis::app

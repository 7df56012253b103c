#include "app/home/ground_relief.h"

#include <QtConcurrent/QtConcurrent>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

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

std::vector<float> boxBlur(const std::vector<float>& values, int nx, int ny, int r)
{
  std::vector<float> rows(values.size()), out(values.size());
  if (values.empty())
    return out;
  blurLines(values.data(), rows.data(), ny, nx, nx, 1, r);
  blurLines(rows.data(), out.data(), nx, ny, 1, nx, r);
  return out;
}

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

constexpr float kNone = std::numeric_limits<float>::quiet_NaN();

int roundHalfAway(double v) { return int(std::round(v)); }

// The value at floor(share * n), clamped, of an ascending list.
float reliefQuantile(const std::vector<float>& sorted, double share)
{
  const size_t i = std::min(sorted.size() - 1, size_t(std::floor(share * double(sorted.size()))));
  return sorted[i];
}

}  // namespace

ReliefRecord groundReliefRaster(const ReliefRequest& q)
{
  const ReliefRecord empty;
  const int64_t n = std::min<int64_t>(q.count, int64_t(q.pos.size() / 3));
  if (n <= 99)
    return empty;
  double minX = std::numeric_limits<double>::infinity(), maxX = -minX, minY = minX, maxY = -minX;
  for (int64_t i = 0; i < n; ++i) {
    const double x = q.pos[size_t(3 * i)], y = q.pos[size_t(3 * i + 1)];
    if (!std::isfinite(x) || !std::isfinite(y))
      return empty;
    minX = std::min(minX, x), maxX = std::max(maxX, x);
    minY = std::min(minY, y), maxY = std::max(maxY, y);
  }
  const double W = maxX - minX, H = maxY - minY;
  if (!(W > 0) || !(H > 0))
    return empty;

  const double maxPx = std::max(q.maxPx, 1);
  double gsd = q.gsd && *q.gsd > 0 ? *q.gsd : std::max(std::max(W, H) / maxPx, 0.05);
  const auto side = [](double extent, double cell) { return std::ceil(extent / cell) + 1; };
  if (side(W, gsd) > maxPx || side(H, gsd) > maxPx)
    gsd = std::max(W, H) / maxPx;
  const int nx = int(side(W, gsd)), ny = int(side(H, gsd));

  // Coarse grid: count, lowest and second lowest height per cell.
  const double c = std::max(2 * gsd, 0.1);
  const double cxd = side(W, c), cyd = side(H, c);
  if (!(cxd * cyd < 2e9))
    return empty;
  const int cx = int(cxd), cy = int(cyd);
  const size_t cells = size_t(cx) * size_t(cy);
  std::vector<int32_t> counts(cells, 0);
  std::vector<float> low1(cells, std::numeric_limits<float>::infinity()), low2(cells, low1[0]);
  for (int64_t i = 0; i < n; ++i) {
    const float z = q.pos[size_t(3 * i + 2)];
    if (!std::isfinite(z))
      continue;
    const int col = std::clamp(int(std::floor((q.pos[size_t(3 * i)] - minX) / c)), 0, cx - 1);
    const int row = std::clamp(int(std::floor((maxY - q.pos[size_t(3 * i + 1)]) / c)), 0, cy - 1);
    const size_t k = size_t(row) * size_t(cx) + size_t(col);
    ++counts[k];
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
  if (filledCounts.size() <= 49)
    return empty;
  int minCount = 1;
  if (q.classify) {
    std::sort(filledCounts.begin(), filledCounts.end());
    minCount = std::max(roundHalfAway(0.35 * filledCounts[filledCounts.size() / 2]), 4);
  }
  // The second lowest height: one low outlier does not sink the ground.
  std::vector<float> seed(cells, kNone);
  size_t seeded = 0;
  for (size_t k = 0; k < cells; ++k)
    if (counts[k] >= minCount && counts[k] > 0) {
      seed[k] = counts[k] >= 2 ? low2[k] : low1[k];
      ++seeded;
    }
  if (seeded <= 49)
    return empty;
  std::vector<uint8_t> ground(cells, 0);
  for (size_t k = 0; k < cells; ++k) ground[k] = !std::isnan(seed[k]);
  if (q.classify) {
    int r = std::max(roundHalfAway(0.5 / c), 1);
    const int rmax = std::max(roundHalfAway(8 / c), r + 1);
    std::vector<float> opened = seed;
    while (r <= rmax) {
      opened = relief::morphSep(relief::morphSep(opened, cx, cy, r, true), cx, cy, r, false);
      r *= 2;
      const double t = std::min(r * c * 0.2 + 0.15, 2.0);
      for (size_t k = 0; k < cells; ++k)
        if (ground[k] && !std::isnan(opened[k]) && double(seed[k]) - double(opened[k]) > t)
          ground[k] = 0;
    }
  }
  const size_t g = size_t(std::count(ground.begin(), ground.end(), uint8_t(1)));
  if (g <= 49)
    return empty;

  // Heights of the ground cells, holes filled from three or more known neighbours.
  std::vector<float> height(cells, kNone);
  for (size_t k = 0; k < cells; ++k)
    if (ground[k])
      height[k] = seed[k];
  seed = {}, low1 = {}, low2 = {}, counts = {};
  const int passes = std::max(roundHalfAway(1.5 / c), 1);
  for (int pass = 0; pass < passes; ++pass) {
    std::vector<std::pair<size_t, float>> fills;
    for (int row = 0; row < cy; ++row)
      for (int col = 0; col < cx; ++col) {
        const size_t k = size_t(row) * size_t(cx) + size_t(col);
        if (!std::isnan(height[k]))
          continue;
        int known = 0;
        double sum = 0;
        for (int dr = std::max(row - 1, 0); dr <= std::min(row + 1, cy - 1); ++dr)
          for (int dc = std::max(col - 1, 0); dc <= std::min(col + 1, cx - 1); ++dc) {
            const float v = height[size_t(dr) * size_t(cx) + size_t(dc)];
            if (!std::isnan(v))
              ++known, sum += v;
          }
        if (known >= 3)
          fills.emplace_back(k, float(sum / known));
      }
    if (fills.empty())
      break;
    for (const auto& [k, v] : fills) height[k] = v;
  }

  // Resampled to the output grid: bilinear where the four cells are known.
  const size_t pixels = size_t(nx) * size_t(ny);
  std::vector<float> surface(pixels);
  std::vector<uint8_t> valid(pixels, 0);
  for (int j = 0; j < ny; ++j) {
    const double fy = j * gsd / c;
    const int row = std::clamp(int(std::floor(fy)), 0, cy - 1), down = std::min(row + 1, cy - 1);
    const double ty = fy - row;
    for (int i = 0; i < nx; ++i) {
      const double fx = i * gsd / c;
      const int col = std::clamp(int(std::floor(fx)), 0, cx - 1), right = std::min(col + 1, cx - 1);
      const double tx = fx - col;
      const float a = height[size_t(row) * size_t(cx) + size_t(col)];
      const float b = height[size_t(row) * size_t(cx) + size_t(right)];
      const float d = height[size_t(down) * size_t(cx) + size_t(col)];
      const float e = height[size_t(down) * size_t(cx) + size_t(right)];
      const size_t p = size_t(j) * size_t(nx) + size_t(i);
      if (!std::isnan(a) && !std::isnan(b) && !std::isnan(d) && !std::isnan(e)) {
        surface[p] = float((a * (1 - tx) + b * tx) * (1 - ty) + (d * (1 - tx) + e * tx) * ty);
        valid[p] = 1;
      } else {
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
  height = {};

  // Local relief: the surface less its trend (twice blurred).
  const int rt = std::max(roundHalfAway(q.trend.value_or(3.0) / gsd), 1);
  std::vector<float> local = relief::boxBlur(relief::boxBlur(surface, nx, ny, rt), nx, ny, rt);
  for (size_t p = 0; p < pixels; ++p) local[p] = surface[p] - local[p];
  surface = {};

  // Hillshade from four azimuths, the light 45 degrees up.
  std::vector<float> shade(pixels);
  const double deg = std::numbers::pi / 180, sin45 = std::sin(45 * deg), cos45 = std::cos(45 * deg);
  double lightAngle[4];
  {
    const double azimuths[4] = {315, 45, 135, 225};
    for (int k = 0; k < 4; ++k) lightAngle[k] = (360 - azimuths[k] + 90) * deg;
  }
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) {
      const size_t p = size_t(j) * size_t(nx) + size_t(i);
      const double self = local[p];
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

  // Local contrast, then the stretch over the valid pixels.
  const int rc = std::max(roundHalfAway(4 / gsd), 2);
  std::vector<float> norm(pixels);
  {
    const std::vector<float> mean = relief::boxBlur(shade, nx, ny, rc);
    std::vector<float> squares(pixels);
    for (size_t p = 0; p < pixels; ++p) squares[p] = shade[p] * shade[p];
    const std::vector<float> meanSq = relief::boxBlur(squares, nx, ny, rc);
    for (size_t p = 0; p < pixels; ++p) {
      const double var = double(meanSq[p]) - double(mean[p]) * double(mean[p]);
      const double sd = std::max(var > 1e-12 ? std::sqrt(var) : 0.0, 0.02);
      norm[p] = float((shade[p] - mean[p]) / (4 * sd) + 0.5);
    }
  }
  shade = {};
  std::vector<float> sorted;
  for (size_t p = 0; p < pixels; ++p)
    if (valid[p])
      sorted.push_back(norm[p]);
  if (sorted.size() <= 49)
    return empty;
  std::sort(sorted.begin(), sorted.end());
  const double lo = reliefQuantile(sorted, 0.02), hi = reliefQuantile(sorted, 0.98);
  double span = hi - lo;
  if (std::abs(span) < 1e-9)
    span = 1;

  ReliefRecord out;
  out.rgba.assign(4 * pixels, 0);
  for (size_t p = 0; p < pixels; ++p)
    if (valid[p]) {
      const auto grey = uint8_t(std::lround(std::clamp((norm[p] - lo) / span, 0.0, 1.0) * 255));
      out.rgba[4 * p] = out.rgba[4 * p + 1] = out.rgba[4 * p + 2] = grey;
      out.rgba[4 * p + 3] = 255;
    }
  sorted.clear();
  for (size_t p = 0; p < pixels; ++p)
    if (valid[p])
      sorted.push_back(local[p]);
  std::sort(sorted.begin(), sorted.end());
  out.range = double(reliefQuantile(sorted, 0.98)) - double(reliefQuantile(sorted, 0.02));
  out.w = nx, out.h = ny;
  out.gsd = gsd, out.minX = minX, out.maxY = maxY;
  out.filled = double(g) / double(cells);
  return out;
}

QFuture<ReliefRecord> groundReliefIsolate(const float* positions, int64_t count)
{
  ReliefRequest q;
  q.pos.assign(positions, positions + 3 * std::max<int64_t>(count, 0));
  q.count = count;
  q.maxPx = 4000;
  return QtConcurrent::run([q = std::move(q)] { return groundReliefRaster(q); });
}

}  // namespace quarlis::app

/*
 * Finds the sky pixels of an RGBA picture by colour, ray direction, local smoothness and region
 * size. make() checks its input, has prepareRays() turn the fisheye calibration into one ray per
 * pixel, then runs markCandidates, tabulateLuma, markSeeds, markSkyRegions and dilateSky in that
 * order. The passes hand data on through m_scratch, above all the bit flags in marks, so each
 * needs those before it. Rays outlive a call, keyed by picture size and calibration, while the
 * marks start from zero each time.
 */
#include "plugins/lumeno/sky_mask.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/core/common/parallel.h"
#include "plugins/lumeno/lumeno_error.h"

namespace quarlis::lumeno {

namespace {

// Reciprocals scaled by 4096 let hsv() divide by a multiply and a shift: saturationDiv[i] stands
// for 255 / i and hueDiv[i] for 30 / i. For i = 255 the hue entry is 122880 / 255 = 481.9, stored
// as 482.
struct DivisionTables {
  int saturationDiv[256];
  int hueDiv[256];
  DivisionTables()
  {
    // Black has v = 0 and grey has diff = 0; the zero entries give them saturation 0 and hue 0
    // without a division by zero.
    saturationDiv[0] = hueDiv[0] = 0;
    for (int i = 1; i < 256; ++i) {
      // nearbyint rounds ties to even in the default rounding mode.
      saturationDiv[i] = int(std::nearbyint(255.0 * 4096.0 / double(i)));
      hueDiv[i] = int(std::nearbyint(180.0 * 4096.0 / (6.0 * double(i))));
    }
  }
};

// Built once at first use; C++ makes the initialisation thread-safe.
const DivisionTables& tables()
{
  static const DivisionTables t;
  return t;
}

// Bits of one byte per pixel in m_scratch.marks. Later passes or theirs in, so a pixel keeps its
// earlier bits.
enum Mark : uint8_t { kCandidate = 1, kStrong = 2, kHigh = 4, kSeed = 8, kVisited = 16, kSky = 32 };

// Absent, non-numeric and non-finite values all come back as nullopt, so the caller reports each
// of them as missing.
std::optional<double> number(const LumenoMap& m, const char* key)
{
  const LumenoValue* v = find(m, key);
  if (!v || !v->isNumber() || !std::isfinite(v->asDouble())) return std::nullopt;
  return v->asDouble();
}

// Mirror without repeating the border pixel, folding again as long as needed.
int64_t reflect101(int64_t i, int64_t n)
{
  // With one pixel the folds would swap -1 and 1 for ever. With n = 2, index -3 goes to 3, then
  // -1, then 1, so one fold isn't enough.
  if (n == 1) return 0;
  while (i < 0 || i >= n) i = i < 0 ? -i : 2 * (n - 1) - i;
  return i;
}

constexpr double kHalfPi = M_PI / 2;

}  // namespace

bool DoduzSkyMask::validWorldUp(const std::optional<std::vector<double>>& up)
{
  if (!up || up->size() != 3) return false;
  for (double v : *up)
    if (!std::isfinite(v)) return false;
  const double length = std::sqrt((*up)[0] * (*up)[0] + (*up)[1] * (*up)[1] + (*up)[2] * (*up)[2]);
  return std::abs(length - 1) < 0.01;
}

// Reads a 4 x 4 matrix, row after row, and tests its upper-left 3 x 3 part for unit rows at right
// angles to each other. The other seven values only have to be finite.
bool DoduzSkyMask::validRotation(const std::vector<double>& m)
{
  if (m.size() != 16) return false;
  for (double v : m)
    if (!std::isfinite(v)) return false;
  auto a = [&](int r, int c) { return m[size_t(r * 4 + c)]; };
  auto rowDot = [&](int r, int s) { return a(r, 0) * a(s, 0) + a(r, 1) * a(s, 1) + a(r, 2) * a(s, 2); };
  for (int r = 0; r < 3; ++r)
    if (std::abs(std::sqrt(rowDot(r, r)) - 1) > 0.01) return false;
  if (std::abs(rowDot(0, 1)) > 0.01 || std::abs(rowDot(0, 2)) > 0.01 || std::abs(rowDot(1, 2)) > 0.01) return false;
  // Orthonormal rows give a determinant of 1 or -1; a mirrored frame passes the checks above and
  // is turned away only here.
  const double det = a(0, 0) * (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) -
                     a(0, 1) * (a(1, 0) * a(2, 2) - a(1, 2) * a(2, 0)) +
                     a(0, 2) * (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0));
  return std::abs(det - 1) <= 0.01;
}

// For blue (0, 0, 255), diff is 255 and h0 is 4 * 255 = 1020; times 482 plus 2048 makes 493688,
// and the shift gives hue 120. Adding 2048, half of 4096, rounds to nearest. On a tie for the
// maximum, red goes before green and green before blue.
std::array<int, 3> DoduzSkyMask::hsv(int r, int g, int b)
{
  const DivisionTables& t = tables();
  const int v = std::max(r, std::max(g, b));
  const int diff = v - std::min(r, std::min(g, b));
  const int s = (diff * t.saturationDiv[v] + 2048) >> 12;
  const int h0 = v == r ? g - b : v == g ? b - r + 2 * diff : r - g + 4 * diff;
  const int tt = h0 * t.hueDiv[diff] + 2048;
  int h = tt >> 12;
  // Reds leaning to blue go negative: (255, 0, 10) has tt = -10 * 482 + 2048 = -2772, which shifts
  // to -1 and wraps to 179.
  if (tt < 0) h += 180;
  return {h, s, v};
}

// Checks the calibration, then inverts the lens model for each pixel unless the key equals that of
// the last build. Members change only at the very end, so a throw leaves the earlier rays usable.
void DoduzSkyMask::prepareRays(int64_t width, int64_t height, const LumenoMap& calibration)
{
  const char* keys[] = {"fx", "fy", "cx", "cy", "width", "height"};
  double c[6];
  for (int i = 0; i < 6; ++i) {
    const auto v = number(calibration, keys[i]);
    if (!v) throw LumenoError::invalid(std::string("Sky mask calibration is missing ") + keys[i] + ".");
    c[i] = *v;
  }
  const double fx = c[0], fy = c[1], cx = c[2], cy = c[3], cw = c[4], ch = c[5];
  if (!(fx > 0 && fy > 0 && cw > 1 && ch > 1)) throw LumenoError::invalid("Sky mask requires a finite KB calibration.");
  const LumenoValue* kv = find(calibration, "k");
  const LumenoList* kl = kv ? kv->list() : nullptr;
  if (!kl || kl->size() != 4) throw LumenoError::invalid("Sky mask requires a finite KB calibration.");
  double k[4];
  for (size_t i = 0; i < 4; ++i) {
    if (!(*kl)[i].isNumber() || !std::isfinite((*kl)[i].asDouble()))
      throw LumenoError::invalid("Sky mask requires a finite KB calibration.");
    k[i] = (*kl)[i].asDouble();
  }
  std::string orientation = "none";
  if (const LumenoValue* o = find(calibration, "orientation"))
    if (const auto* s = std::get_if<std::string>(&o->v)) orientation = *s;
  if (orientation != "none" && orientation != "portrait_to_landscape_cw")
    throw LumenoError::invalid("Unsupported sky mask image orientation.");
  const bool rotated = orientation == "portrait_to_landscape_cw";
  std::vector<double> key{double(width), double(height),     fx, fy, cx, cy, cw, ch, k[0], k[1], k[2],
                          k[3],          rotated ? 1.0 : 0.0};
  if (key == m_rayKey) return;
  const double h2 = kHalfPi * kHalfPi;
  // Distorted radius of a ray 90 degrees off the axis, the widest accepted. With all k zero it is
  // 1.571; k[3] = -0.02 alone shrinks it to about 0.406.
  const double rmax = kHalfPi * (1 + k[0] * h2 + k[1] * h2 * h2 + k[2] * h2 * h2 * h2 + k[3] * h2 * h2 * h2 * h2);
  if (!std::isfinite(rmax) || !(rmax > 0))
    throw LumenoError::invalid("Invalid forward KB projection domain for sky mask.");

  std::vector<std::array<float, 3>> rays(size_t(width) * size_t(height), {0, 0, 0});
  talvex::parallelFor(height, [&](int64_t y0, int64_t y1) {
    for (int64_t y = y0; y < y1; ++y)
      for (int64_t x = 0; x < width; ++x) {
        double p, q;
        if (rotated) {
          // Picture rows follow the calibrated x axis and picture columns run backwards along y.
          // For a 1024 x 768 picture and a 3000 x 4000 calibration, pixel (0, 0) maps to p = 1.45,
          // q = 3997.55. The half-pixel terms map centres to centres.
          p = (double(y) + 0.5) * cw / double(height) - 0.5;
          q = (double(width) - 0.5 - double(x)) * ch / double(width) - 0.5;
        } else {
          p = (double(x) + 0.5) * cw / double(width) - 0.5;
          q = (double(y) + 0.5) * ch / double(height) - 0.5;
        }
        const double mx = (p - cx) / fx, my = (q - cy) / fy;
        const double r = std::sqrt(mx * mx + my * my);
        // The ray stays (0, 0, 0), which no unit vector equals; later passes read it as no
        // direction.
        if (r > rmax) continue;
        double theta = std::min(r, kHalfPi);
        bool ok = true;
        // Newton's method on f(theta) = r, with d the derivative of f. A nearly flat d would throw
        // the step far off, so such a pixel gets no ray; the clamp holds other steps between 0 and
        // 90 degrees.
        for (int step = 0; step < 10; ++step) {
          const double t2 = theta * theta;
          const double f = theta * (1 + t2 * (k[0] + t2 * (k[1] + t2 * (k[2] + t2 * k[3]))));
          const double d = 1 + t2 * (3 * k[0] + t2 * (5 * k[1] + t2 * (7 * k[2] + t2 * 9 * k[3])));
          if (!std::isfinite(d) || std::abs(d) < 1e-12) {
            ok = false;
            break;
          }
          theta -= (f - r) / d;
          theta = std::isnan(theta) ? 0 : std::clamp(theta, 0.0, kHalfPi);
        }
        if (!ok || !std::isfinite(theta)) continue;
        const double s = r > 1e-12 ? std::sin(theta) / r : 1;
        rays[size_t(y * width + x)] = {float(mx * s), float(my * s), float(std::cos(theta))};
      }
  });
  m_rays = std::move(rays);
  m_rayKey = std::move(key);
  ++m_rayBuilds;
}

namespace {

// Per-chunk counts of a pass over rows, summed once it is done.
class ChunkCounts {
 public:
  ChunkCounts() : m_counts(size_t(talvex::filterChunkCount()), 0) {}
  int chunks() const { return int(m_counts.size()); }
  int64_t& operator[](int chunk) { return m_counts[size_t(chunk)]; }
  int64_t total() const
  {
    int64_t sum = 0;
    for (int64_t c : m_counts) sum += c;
    return sum;
  }

 private:
  std::vector<int64_t> m_counts;
};

}  // namespace

int64_t DoduzSkyMask::markCandidates(const std::vector<uint8_t>& rgba, int64_t width, int64_t height, const double u[3])
{
  auto& luma = m_scratch.luma;
  auto& marks = m_scratch.marks;
  ChunkCounts counts;
  talvex::parallelChunks(height, counts.chunks(), [&](int chunk, int64_t y0, int64_t y1) {
    int64_t found = 0;
    for (size_t i = size_t(y0 * width); i < size_t(y1 * width); ++i) {
      const int R = rgba[i * 4], G = rgba[i * 4 + 1], B = rgba[i * 4 + 2];
      // The weights add up to 32768, so white stays 255. This comes before any skip because
      // tabulateLuma reads the luma of every pixel.
      luma[i] = uint8_t((9798 * R + 19235 * G + 3735 * B + 16384) / 32768);
      const auto& d = m_rays[i];
      if (d[0] == 0 && d[1] == 0 && d[2] == 0) continue;
      if (B - R < 25 || B - G < 8) continue;
      // The sine of the ray's angle above the horizon. The limit of -0.0349 lets in candidates
      // down to two degrees below it, and 0.4226 for kHigh is about 25 degrees above.
      const double up = double(d[0]) * u[0] + double(d[1]) * u[1] + double(d[2]) * u[2];
      if (up < -0.034899496) continue;
      const auto [h, s, v] = hsv(R, G, B);
      if (h < 88 || h > 128 || s < 75 || v < 50) continue;
      uint8_t m = kCandidate;
      ++found;
      if (B - R >= 35 && B - G >= 10 && h >= 90 && h <= 125 && s >= 90 && v >= 70) m |= kStrong;
      if (up >= 0.42261827) m |= kHigh;
      marks[i] = m;
    }
    counts[chunk] = found;
  });
  return counts.total();
}

// Each table entry ends up as the sum over the padded pixels above and left of it, so a window
// costs four reads. The mirrored padding of 3 lets markSeeds centre a 7 x 7 window on border
// pixels.
void DoduzSkyMask::tabulateLuma(int64_t width, int64_t height)
{
  const auto& luma = m_scratch.luma;
  const int64_t pw = width + 6, ph = height + 6, sw = pw + 1;
  auto& sum = m_scratch.sum;
  auto& sq = m_scratch.sq;
  sum.resize(size_t(sw * (ph + 1)));
  sq.resize(size_t(sw * (ph + 1)));
  // resize can keep old values, so the zero row and column are written anew; the row pass
  // overwrites the rest.
  std::fill(sum.begin(), sum.begin() + sw, 0);
  std::fill(sq.begin(), sq.begin() + sw, 0);
  for (int64_t y = 1; y <= ph; ++y) sum[size_t(y * sw)] = sq[size_t(y * sw)] = 0;
  std::vector<int64_t> column(static_cast<size_t>(pw));
  for (int64_t x = 0; x < pw; ++x) column[size_t(x)] = reflect101(x - 3, width);
  talvex::parallelFor(ph, [&](int64_t y0, int64_t y1) {
    for (int64_t y = y0; y < y1; ++y) {
      const uint8_t* row = &luma[size_t(reflect101(y - 3, height) * width)];
      int64_t rowSum = 0, rowSq = 0;
      for (int64_t x = 0; x < pw; ++x) {
        const int64_t l = row[column[size_t(x)]];
        rowSum += l;
        rowSq += l * l;
        sum[size_t((y + 1) * sw + x + 1)] = rowSum;
        sq[size_t((y + 1) * sw + x + 1)] = rowSq;
      }
    }
  });
  // Needs the row sums complete. Threads split the columns, since each row builds on the finished
  // one above it. Squares reach at most 255² * 2054², about 2.7e11: too large for 32 bits, yet
  // exact in a double.
  talvex::parallelFor(pw, [&](int64_t x0, int64_t x1) {
    for (int64_t y = 1; y <= ph; ++y)
      for (int64_t x = x0 + 1; x <= x1; ++x) {
        sum[size_t(y * sw + x)] += sum[size_t((y - 1) * sw + x)];
        sq[size_t(y * sw + x)] += sq[size_t((y - 1) * sw + x)];
      }
  });
}

int64_t DoduzSkyMask::markSeeds(int64_t width, int64_t height)
{
  const size_t n = size_t(width * height);
  auto& marks = m_scratch.marks;
  const auto& sum = m_scratch.sum;
  const auto& sq = m_scratch.sq;
  const int64_t sw = width + 7;
  // Picture column x is padded column x + 3. For x = 10, table column 17 minus column 10 covers
  // picture columns 7 to 13.
  auto window = [&](const std::vector<int64_t>& t, int64_t x, int64_t y) {
    // Padded (x, y) is the window's centre; its corners in table indices.
    return double(t[size_t((y + 7) * sw + x + 7)] - t[size_t(y * sw + x + 7)] - t[size_t((y + 7) * sw + x)] +
                  t[size_t(y * sw + x)]);
  };
  // Seeds get a buffer of their own because other threads are reading the marks of neighbouring
  // rows meanwhile.
  auto& seed = m_scratch.seed;
  seed.assign(n, 0);
  const uint8_t strongCandidate = kCandidate | kStrong;
  ChunkCounts counts;
  talvex::parallelChunks(height, counts.chunks(), [&](int chunk, int64_t y0, int64_t y1) {
    int64_t found = 0;
    for (int64_t y = y0; y < y1; ++y)
      for (int64_t x = 0; x < width; ++x) {
        const size_t i = size_t(y * width + x);
        if ((marks[i] & (kCandidate | kStrong | kHigh)) != (kCandidate | kStrong | kHigh)) continue;
        bool uniform = true;
        for (int dy = -3; dy <= 3 && uniform; ++dy) {
          const int ady = std::abs(dy);
          // The stencil is 7 pixels wide on rows -1 to 1, 5 on rows ±2 and 1 on rows ±3.
          // Neighbours off the picture are passed over, so border pixels can be seeds.
          const int reach = ady <= 1 ? 3 : ady == 2 ? 2 : 0;
          const int64_t yy = y + dy;
          if (yy < 0 || yy >= height) continue;
          for (int dx = -reach; dx <= reach; ++dx) {
            const int64_t xx = x + dx;
            if (xx < 0 || xx >= width) continue;
            if ((marks[size_t(yy * width + xx)] & strongCandidate) != strongCandidate) {
              uniform = false;
              break;
            }
          }
        }
        if (!uniform) continue;
        const double s = window(sum, x, y), q = window(sq, x, y);
        // Mean of the squares minus the square of the mean; the limit of 144 is a standard
        // deviation of 12 luma steps.
        const double variance = q / 49 - (s / 49) * (s / 49);
        if (variance > 144) continue;
        seed[i] = 1;
        ++found;
      }
    counts[chunk] = found;
  });
  const int64_t seeds = counts.total();
  if (seeds >= 100)
    for (size_t i = 0; i < n; ++i) marks[i] |= seed[i] ? kSeed : 0;
  return seeds;
}

bool DoduzSkyMask::markSkyRegions(int64_t width, int64_t height)
{
  const size_t n = size_t(width * height);
  auto& marks = m_scratch.marks;
  bool anySky = false;
  // Breadth first: the region's pixels are the queue itself.
  auto& region = m_scratch.region;
  for (size_t start = 0; start < n; ++start) {
    if (!(marks[start] & kCandidate) || (marks[start] & kVisited)) continue;
    region.assign(1, int64_t(start));
    // Flagged when queued, not when taken out, so no pixel enters the region twice.
    marks[start] |= kVisited;
    int64_t regionSeeds = 0;
    for (size_t head = 0; head < region.size(); ++head) {
      const int64_t i = region[head];
      if (marks[size_t(i)] & kSeed) ++regionSeeds;
      const int64_t x = i % width, y = i / width;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int64_t xx = x + dx, yy = y + dy;
          if ((dx == 0 && dy == 0) || xx < 0 || yy < 0 || xx >= width || yy >= height) continue;
          uint8_t& m = marks[size_t(yy * width + xx)];
          if ((m & kCandidate) && !(m & kVisited)) {
            m |= kVisited;
            region.push_back(yy * width + xx);
          }
        }
    }
    // One region has to meet both limits: seeds in one patch don't count for another that it
    // doesn't touch, even at a corner.
    if (int64_t(region.size()) >= 500 && regionSeeds >= 100) {
      anySky = true;
      for (int64_t i : region) marks[size_t(i)] |= kSky;
    }
  }
  return anySky;
}

int64_t DoduzSkyMask::dilateSky(int64_t width, int64_t height, std::vector<uint8_t>& mask)
{
  const size_t n = size_t(width * height);
  const auto& marks = m_scratch.marks;
  // The radius-2 stencil as a horizontal reach of 2 over rows −1..1 and the
  // pixel itself two rows up and down.
  auto& across = m_scratch.across;
  across.resize(n);
  talvex::parallelFor(height, [&](int64_t y0, int64_t y1) {
    for (int64_t y = y0; y < y1; ++y)
      for (int64_t x = 0; x < width; ++x) {
        bool any = false;
        for (int64_t xx = std::max<int64_t>(0, x - 2); xx <= std::min(width - 1, x + 2) && !any; ++xx)
          any = marks[size_t(y * width + xx)] & kSky;
        across[size_t(y * width + x)] = any;
      }
  });
  ChunkCounts counts;
  talvex::parallelChunks(height, counts.chunks(), [&](int chunk, int64_t y0, int64_t y1) {
    int64_t found = 0;
    for (int64_t y = y0; y < y1; ++y)
      for (int64_t x = 0; x < width; ++x) {
        const size_t i = size_t(y * width + x);
        const auto& d = m_rays[i];
        if (d[0] == 0 && d[1] == 0 && d[2] == 0) continue;
        bool sky = false;
        for (int64_t dy = -1; dy <= 1 && !sky; ++dy)
          if (y + dy >= 0 && y + dy < height) sky = across[size_t((y + dy) * width + x)];
        // Two rows away only the same column counts, so this reads marks; across would spread two
        // columns further.
        if (!sky && y >= 2) sky = marks[size_t((y - 2) * width + x)] & kSky;
        if (!sky && y + 2 < height) sky = marks[size_t((y + 2) * width + x)] & kSky;
        if (sky) {
          mask[i] = 255;
          ++found;
        }
      }
    counts[chunk] = found;
  });
  return counts.total();
}

DoduzSkyMask::Result DoduzSkyMask::make(const std::vector<uint8_t>& rgba, int64_t width, int64_t height,
                                        const LumenoMap& calibration, const std::vector<double>& matrix,
                                        const std::optional<std::vector<double>>& worldUp)
{
  if (width < 1 || width > 2048 || height < 1 || height > 2048 || rgba.size() != size_t(width * height * 4))
    throw LumenoError::invalid("Sky mask requires tightly packed RGBA pixels up to 2048 px.");
  if (!validWorldUp(worldUp) || !validRotation(matrix))
    throw LumenoError::invalid("Sky mask requires an explicit unit world-up and a camera rotation.");
  prepareRays(width, height, calibration);

  // World up in the camera's frame.
  const auto& w = *worldUp;
  const double norm = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  double u[3];
  // Each row of the rotation is a camera axis in world coordinates, so its product with up is the
  // share of up along that axis.
  for (int r = 0; r < 3; ++r)
    u[r] = (matrix[size_t(r * 4)] * w[0] + matrix[size_t(r * 4 + 1)] * w[1] + matrix[size_t(r * 4 + 2)] * w[2]) / norm;

  const size_t n = size_t(width * height);
  Result result;
  result.mask.assign(n, 0);
  m_scratch.luma.resize(n);
  m_scratch.marks.assign(n, 0);
  // A region needs 500 candidates and 100 seeds, so smaller totals can't hold sky and the
  // remaining passes are skipped. The mask returned is then all zero but still full size.
  if (markCandidates(rgba, width, height, u) < 500) return result;
  // Summed-area tables of the luma padded by 3 on every side, exact in
  // integers: rows first, then columns.
  tabulateLuma(width, height);
  if (markSeeds(width, height) < 100) return result;
  if (!markSkyRegions(width, height)) return result;
  result.maskedPixels = dilateSky(width, height, result.mask);
  return result;
}

}  // namespace quarlis::lumeno

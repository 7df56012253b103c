/*
 * Colours points from a camera image by projecting them into it and keeping only those the camera
 * could see. A parameter block is built by one of two constructors, for a calibrated fisheye or
 * for an X4 preview, and some of its slots mean different things in each. cameraDepth must first
 * run for all points, leaving the smallest depth in each grid cell; assignRGB then compares each
 * point with its cell and samples the image. The grid has to start with bit patterns above those
 * of real depths. Both steps share projectPoint and depthIndex, so they agree on the cell.
 */
#include "plugins/lumeno/color_params.h"

#include "plugins/lumeno/lumeno_error.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace quarlis::lumeno {

namespace {

// The size is tested first, so the loop never indexes a short vector. The bound of 1e20 keeps
// every value finite once narrowed to float.
void checkMatrix(const std::vector<double>& m)
{
  bool ok = m.size() == 16;
  for (size_t i = 0; ok && i < m.size(); ++i) ok = std::isfinite(m[i]) && std::abs(m[i]) < 1e20;
  if (!ok) throw LumenoError::invalid("cameraFromWorld must be a finite row-major 4×4 matrix.");
}

// Entry (r, c) is m[r * 4 + c], so row 1, column 3 comes from m[7]. With rows stored whole, each
// transformed coordinate is a single dot4.
void fillRows(DoduzColorParams& p, const std::vector<double>& m)
{
  Float4* rows[4] = {&p.row0, &p.row1, &p.row2, &p.row3};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) (*rows[r])[size_t(c)] = float(m[size_t(r * 4 + c)]);
}

// A field that is absent, not a number, not finite or 1e12 and above gives the same message,
// naming the key.
float calibrationNumber(const LumenoMap& calibration, const char* key)
{
  const LumenoValue* v = find(calibration, key);
  if (!v || !v->isNumber() || !std::isfinite(v->asDouble()) || std::abs(v->asDouble()) >= 1e12)
    throw LumenoError::invalid(std::string("Missing or non-finite calibration field: ") + key + ".");
  return float(v->asDouble());
}

uint32_t toU32(int64_t v)
{
  if (v < 0 || v > int64_t(std::numeric_limits<uint32_t>::max()))
    throw LumenoError::invalid("The colour pass sizes exceed 32 bits.");
  return uint32_t(v);
}

float dot4(const Float4& a, const Float4& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]; }

}  // namespace

// The longer side gets about 512 cells, but a cell never covers less than two pixels a side. 2048
// × 1024 scales by 0.25 to 512 × 256; 640 × 480 is held at 0.5 and gives 320 × 240. Very thin
// images still get one cell.
std::array<uint32_t, 2> occlusionGridSize(int64_t w, int64_t h)
{
  const double scale = std::min(512.0 / double(std::max(w, h)), 0.5);
  return {uint32_t(std::max<int64_t>(1, int64_t(std::ceil(double(w) * scale)))),
          uint32_t(std::max<int64_t>(1, int64_t(std::ceil(double(h) * scale))))};
}

DoduzColorParams::DoduzColorParams(const std::vector<double>& matrix, const LumenoMap& calibration,
                                   int64_t imageWidth, int64_t imageHeight, int64_t count)
{
  checkMatrix(matrix);
  const float fx = calibrationNumber(calibration, "fx"), fy = calibrationNumber(calibration, "fy");
  const float cx = calibrationNumber(calibration, "cx"), cy = calibrationNumber(calibration, "cy");
  const float width = calibrationNumber(calibration, "width"), height = calibrationNumber(calibration, "height");
  if (!(fx > 0 && fy > 0 && width > 1 && height > 1))
    throw LumenoError::invalid("Calibration focal lengths and dimensions must be positive.");
  const LumenoValue* kv = find(calibration, "k");
  const LumenoList* kl = kv ? kv->list() : nullptr;
  bool kOk = kl && kl->size() == 4;
  for (size_t i = 0; kOk && i < 4; ++i)
    kOk = (*kl)[i].isNumber() && std::isfinite((*kl)[i].asDouble()) && std::abs((*kl)[i].asDouble()) < 1e8;
  if (!kOk) throw LumenoError::invalid("Calibration k must contain four finite KB coefficients.");
  // A missing orientation, or one that is not text, counts as "none"; only an unknown text is
  // refused.
  std::string orientation = "none";
  if (const LumenoValue* o = find(calibration, "orientation"))
    if (const auto* s = std::get_if<std::string>(&o->v)) orientation = *s;
  if (orientation != "none" && orientation != "portrait_to_landscape_cw")
    throw LumenoError::invalid("Unsupported calibration orientation: " + orientation + ".");
  // Zero means no angle limit, as projectPoint tests for a positive value; a calibration therefore
  // may not give 0 itself.
  float maxTheta = 0;
  if (const LumenoValue* t = find(calibration, "maxTheta")) {
    if (!t->isNumber() || !std::isfinite(t->asDouble()) || !(t->asDouble() > 0) || !(t->asDouble() <= M_PI))
      throw LumenoError::invalid("Calibration maxTheta must be a finite angle in (0, π] radians.");
    maxTheta = float(t->asDouble());
  }
  fillRows(*this, matrix);
  intrinsics = {fx, fy, cx, cy};
  for (size_t i = 0; i < 4; ++i) k[i] = float((*kl)[i].asDouble());
  // Calibration size first, then the size of the actual image; projectPoint scales from one to the
  // other.
  dimensions = {width, height, float(imageWidth), float(imageHeight)};
  const auto grid = occlusionGridSize(imageWidth, imageHeight);
  config = {toU32(count), grid[0], grid[1], orientation == "portrait_to_landscape_cw" ? 1u : 0u};
  limits = {maxTheta, 0, 0, 0};
}

DoduzColorParams::DoduzColorParams(const std::vector<double>& matrix, int64_t w, int64_t h, float fovDeg)
{
  checkMatrix(matrix);
  // Each fisheye is a square of side h, so 2880 × 1440 passes and 2880 × 1441 does not.
  if (!(w > 1 && h > 0 && w == 2 * h))
    throw LumenoError::invalid("The X4 preview must be two square fisheyes side by side.");
  fillRows(*this, matrix);
  intrinsics = {1, 1, 1, 1};
  // Left at zero, these select the front lens alone, a radius limit of 0.85 and no depth
  // tolerance.
  k = {0, 0, 0, 0};
  dimensions = {float(w), float(h), float(w), float(h)};
  const auto grid = occlusionGridSize(w, h);
  // The point count starts at 0 and must be filled in before a pass, since cameraDepth and
  // assignRGB return at once for indices at or beyond it.
  config = {0, grid[0], grid[1], 0};
  limits = {0, 1, float(w / 2), fovDeg};
}

// Each early return leaves before valid is set, so callers must test valid before using the
// position, depth or score.
Projected projectPoint(const Float4& position, const DoduzColorParams& p)
{
  Projected out;
  const Float4 q{position[0], position[1], position[2], 1.0f};
  const float w = dot4(p.row3, q);
  if (!std::isfinite(w) || std::abs(w) < 1e-8f) return out;
  const float cx = dot4(p.row0, q) / w, cy = dot4(p.row1, q) / w, cz = dot4(p.row2, q) / w;
  if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(cz)) return out;
  if (p.x4()) {
    const float d = std::sqrt(cx * cx + cy * cy + cz * cz);
    const float vx = -cx / d, vy = -cy / d, vz = cz / d;
    // Above 0.5, k[0] turns on both lenses, split at vz = 0. Otherwise only directions with vz of
    // at least 0.05 pass, about 87° from the front axis.
    const bool learned = p.k[0] > 0.5f;
    const bool rear = learned ? vz < 0.0f : vz < -0.05f;
    if (!rear && (learned ? vz < 0.0f : vz < 0.05f)) return out;
    if (rear && !learned) return out;
    const float az = std::abs(vz);
    float hl = std::sqrt(vx * vx + vy * vy);
    // On the axis vx and vy are 0 too, so any non-zero divisor gives the centre instead of NaN.
    if (hl == 0.0f) hl = 1.0f;
    // Angle from the axis as a fraction of half the field of view: at 200°, a direction 90° off
    // gives 0.5 / (200 / 360) = 0.9.
    const float r = std::acos(std::clamp(az, 0.0f, 1.0f)) / float(M_PI) / (p.limits[3] / 360.0f);
    if (p.k[3] > 0.0f ? r > p.k[3] : r > 0.85f) return out;
    const float S = p.limits[2];
    const float a = (r * vx / hl * 0.5f + 0.5f) * S;
    // The rear lens is mirrored into the right-hand square: with a at 0.25 S, u becomes 1.75 S.
    const float u = rear ? 2.0f * S - a : a;
    const float v = (r * vy / hl * 0.5f + 0.5f) * S;
    if (!std::isfinite(u) || !std::isfinite(v) || u < 0.0f || v < 0.0f) return out;
    if (rear ? u >= 2.0f * S : u >= S) return out;
    if (v >= p.dimensions[3]) return out;
    out.px = u - 0.5f;
    out.py = v - 0.5f;
    out.depth = d;
    // Favours the image centre and near points: on the axis at distance 2 it is 1 / 1.3, about
    // 0.77. The floor keeps it above 0, the score of an uncoloured point.
    out.score = std::max(0.0001f, az * az / (1.0f + 0.15f * d));
    out.valid = true;
    return out;
  }
  if (cz <= 0.001f) return out;
  const float rho = std::sqrt(cx * cx + cy * cy);
  const float theta = std::atan2(rho, cz);
  if (p.limits[0] > 0.0f && theta > p.limits[0]) return out;
  const float t2 = theta * theta;
  // The Kannala-Brandt polynomial in nested form; with all four coefficients at 0 the radius is
  // simply theta.
  const float td = theta * (1.0f + t2 * (p.k[0] + t2 * (p.k[1] + t2 * (p.k[2] + t2 * p.k[3]))));
  float mx = 0, my = 0;
  if (rho > 1e-7f) {
    mx = cx * td / rho;
    my = cy * td / rho;
  }
  const float u = p.intrinsics[0] * mx + p.intrinsics[2], v = p.intrinsics[1] * my + p.intrinsics[3];
  if (!std::isfinite(u) || !std::isfinite(v) || u < 0.0f || v < 0.0f || u > p.dimensions[0] - 1.0f ||
      v > p.dimensions[1] - 1.0f)
    return out;
  // Scales the portrait position to the image's swapped sides, then turns it clockwise. From 1080
  // × 1920 to 1920 × 1080, the top left corner (0, 0) lands at (1919, 0), the top right.
  if (p.config[3] == 1) {
    const float sx = (u + 0.5f) * p.dimensions[3] / p.dimensions[0] - 0.5f;
    const float sy = (v + 0.5f) * p.dimensions[2] / p.dimensions[1] - 0.5f;
    out.px = p.dimensions[2] - 1.0f - sy;
    out.py = sx;
  } else {
    out.px = (u + 0.5f) * p.dimensions[2] / p.dimensions[0] - 0.5f;
    out.py = (v + 0.5f) * p.dimensions[3] / p.dimensions[1] - 0.5f;
  }
  if (out.px < -0.5f || out.py < -0.5f || out.px > p.dimensions[2] - 0.5f || out.py > p.dimensions[3] - 0.5f)
    return out;
  const float depth = std::sqrt(cx * cx + cy * cy + cz * cz);
  const float along = cz / depth;
  out.depth = depth;
  out.score = std::max(0.0001f, along * along / (1.0f + 0.15f * depth));
  out.valid = true;
  return out;
}

// With 2048 pixels over 512 cells, px = 9.5 gives 10 × 512 / 2048 = 2.5 and so column 2. The clamp
// keeps a point on the far edge in the last cell.
uint32_t depthIndex(const Projected& q, const DoduzColorParams& p)
{
  const float gw = float(p.config[1]), gh = float(p.config[2]);
  const float gx = std::clamp((q.px + 0.5f) * gw / p.dimensions[2], 0.0f, gw - 1.0f);
  const float gy = std::clamp((q.py + 0.5f) * gh / p.dimensions[3], 0.0f, gh - 1.0f);
  return uint32_t(gy) * p.config[1] + uint32_t(gx);
}

void cameraDepth(const Point* points, uint32_t* depth, const DoduzColorParams& p, uint32_t i)
{
  if (i >= p.config[0]) return;
  const Projected q = projectPoint(points[i].position, p);
  if (!q.valid) return;
  uint32_t bits;
  // Positive floats order the same way as their bit patterns, so an integer comparison finds the
  // smaller depth.
  std::memcpy(&bits, &q.depth, 4);
  std::atomic_ref<uint32_t> cell(depth[depthIndex(q, p)]);
  uint32_t seen = cell.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, and the loop ends as soon as another thread has stored
  // something at least as near.
  while (bits < seen && !cell.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
  }
}

// True if any of the four pixels around the position is masked. A 1 × 1 mask stands for no mask at
// all.
bool maskedCameraFootprint(float px, float py, const TextureImage& mask)
{
  if (mask.width == 1 && mask.height == 1) return false;
  // floor and not a plain cast, because positions reach -0.5 and must round down to -1 before the
  // clamp.
  const int bx = int(std::floor(px)), by = int(std::floor(py));
  for (int dy = 0; dy < 2; ++dy)
    for (int dx = 0; dx < 2; ++dx) {
      const int x = std::clamp(bx + dx, 0, mask.width - 1), y = std::clamp(by + dy, 0, mask.height - 1);
      if (mask.bytes[size_t(y) * size_t(mask.width) + size_t(x)] > 0) return true;
    }
  return false;
}

Float3 sampleBilinear(const TextureImage& t, float s, float tt)
{
  const float u = s * float(t.width) - 0.5f, v = tt * float(t.height) - 0.5f;
  const float fu = std::floor(u), fv = std::floor(v);
  const float a = u - fu, b = v - fv;
  const int x0 = int(fu), y0 = int(fv);
  Float3 out{0, 0, 0};
  for (int dy = 0; dy < 2; ++dy)
    for (int dx = 0; dx < 2; ++dx) {
      const int x = std::clamp(x0 + dx, 0, t.width - 1), y = std::clamp(y0 + dy, 0, t.height - 1);
      const float wgt = (dx ? a : 1.0f - a) * (dy ? b : 1.0f - b);
      const uint8_t* px = &t.bytes[(size_t(y) * size_t(t.width) + size_t(x)) * 4];
      for (int c = 0; c < 3; ++c) out[size_t(c)] += wgt * (float(px[t.bgra ? 2 - c : c]) / 255.0f);
    }
  return out;
}

void assignRGB(Point* points, const uint32_t* depth, const DoduzColorParams& p, uint32_t* coloredCount,
               const TextureImage& camera, const TextureImage& rejectMask, uint32_t i)
{
  if (i >= p.config[0]) return;
  Point& point = points[i];
  const Projected q = projectPoint(point.position, p);
  if (!q.valid) return;
  // A point without a time is treated as 0.75 away from the image's time.
  const float dt = point.position[3] >= 0.0f ? std::abs(p.timing[0] - point.position[3]) : 0.75f;
  // A small time gap weighs most: score 0.8 at depth 2 gives about 6.1 with no gap and 0.91 with a
  // gap of 0.75. It stays below 9, within the 16 a cloud file accepts.
  const float sc = q.score / (dt + q.depth * 0.01f + 0.1112f);
  // For X4, limits[0] switches averaging on; in the other layout the same slot is the angle limit.
  const bool average = p.x4() && p.limits[0] > 0.5f;
  if (!average && sc <= point.rgbScore[3]) return;
  uint32_t nearestBits = std::atomic_ref<const uint32_t>(depth[depthIndex(q, p)]).load(std::memory_order_relaxed);
  float nearest;
  std::memcpy(&nearest, &nearestBits, 4);
  const float tolerance = p.x4() ? p.k[1] + p.k[2] * nearest : 0.04f + 0.01f * nearest;
  // Some slack is needed because a cell covers several pixels and a surface may slope within it; a
  // nearest depth of 5 allows 0.09 more without X4.
  if (q.depth > nearest + tolerance) return;
  if (maskedCameraFootprint(q.px, q.py, rejectMask)) return;
  Float3 rgb = sampleBilinear(camera, (q.px + 0.5f) / p.dimensions[2], (q.py + 0.5f) / p.dimensions[3]);
  const float r = rgb[0] * 255.0f, b = rgb[2] * 255.0f;
  const float lum = (rgb[0] + rgb[1] + rgb[2]) * 255.0f / 3.0f;
  const float spread = (std::max(rgb[0], std::max(rgb[1], rgb[2])) - std::min(rgb[0], std::min(rgb[1], rgb[2]))) * 255.0f;
  // The three tests drop near-white, strongly blue and very dark samples. They look at the image's
  // own values, before the X4 gains are applied.
  if (lum > 225.0f && spread < 22.0f) return;
  if (b > r + 40.0f && b > 130.0f && lum > 80.0f) return;
  if (lum < 15.0f) return;
  if (p.x4())
    for (size_t c = 0; c < 3; ++c) rgb[c] = std::clamp(rgb[c] * p.intrinsics[c], 0.0f, 1.0f);
  // Score 0 marks an uncoloured point, so this must come before the score is overwritten; each
  // point then counts once.
  if (point.rgbScore[3] == 0.0f) std::atomic_ref<uint32_t>(*coloredCount).fetch_add(1, std::memory_order_relaxed);
  if (average) {
    // Averaging stores at most 1, so a higher score came from the other mode and is kept.
    if (point.rgbScore[3] > 1.0f) return;
    // The score holds the accumulated weight divided by 4. A stored 0.5 means weight 2; adding a
    // sample of weight 0.5 mixes 2 to 0.5 and stores 0.625. The cap at 1 holds the weight at 4, so
    // later samples still count.
    const float acc = point.rgbScore[3] * 4.0f;
    const float s = std::max(q.score * q.score, 0.0001f);
    Float3 mixed;
    for (size_t c = 0; c < 3; ++c)
      mixed[c] = std::clamp((point.rgbScore[c] * acc + rgb[c] * s) / (acc + s), 0.0f, 1.0f);
    if (!std::isfinite(mixed[0]) || !std::isfinite(mixed[1]) || !std::isfinite(mixed[2])) return;
    point.rgbScore = {mixed[0], mixed[1], mixed[2], std::clamp((acc + s) / 4.0f, 0.0001f, 1.0f)};
    return;
  }
  point.rgbScore = {rgb[0], rgb[1], rgb[2], sc};
}

}  // namespace quarlis::lumeno

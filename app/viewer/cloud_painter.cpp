/*
 * Turns a point cloud into one CPU-drawn frame. paint times paintImpl, which lays down the
 * background and the panels, then gets points grouped by bucket from project, or from the engine's
 * projector through nativePath, and hands one batch per filled bucket to drawDiscs. A bucket
 * number joins a colour key with a depth class, so project, bucketCount, bucketColour and
 * bucketDiameter must agree on its layout: key * 4 + class when depth classes are on, the key
 * alone otherwise. Drawing changes no member of the painter; the camera is held by reference and
 * read afresh on every call.
 */
#include "app/viewer/cloud_painter.h"

#include "app/common/finite_guard.h"
#include "app/viewer/disc_raster.h"

#include <QElapsedTimer>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quarlis::app {

namespace {

// These four tables are indexed by depth class, nearest first: farther points are drawn darker and
// smaller, and more sharply so when walking than in orbit.
constexpr double kBrightWalk[4] = {1.0, 0.9, 0.76, 0.55};
constexpr double kBrightOrbit[4] = {1.0, 0.97, 0.92, 0.86};
constexpr double kSizeWalk[4] = {5.0, 2.8, 1.6, 1.0};
constexpr double kSizeOrbit[4] = {3.4, 2.3, 1.6, 1.1};
// Pixels a point's centre may lie outside the image and still be kept, so that a disc centred off
// the picture can reach into it.
constexpr float kMargin = 50.0f;

bool probe()
{
  // Read once per process, so changing the variable later has no effect.
  static const bool on = [] {
    const char* v = std::getenv("QUARLIS_VIEWBENCH");
    return v && std::string(v) == "1";
  }();
  return on;
}

// The projection in 32-bit floats, step for step as the engine's projector
// does it, so both paths put a point on the same pixel.
struct Projection {
  // Column-major: the elements at 3, 7, 11 and 15 form the row that gives the depth w.
  float vp[16];
  float w, h;
  explicit Projection(const std::array<double, 16>& m, float width, float height) : w(width), h(height)
  {
    for (int i = 0; i < 16; ++i) vp[i] = float(m[i]);
  }
  float depth(float x, float y, float z) const { return vp[3] * x + vp[7] * y + vp[11] * z + vp[15]; }
  // Divides by d, so the caller must first reject depths at or near zero. Clip y points up and
  // image rows go down, hence 1 - cy / d. With cx / d = 2 on a 100-pixel width, sx = (2 + 1) * 0.5
  // * 100 = 150, exactly on the margin's limit.
  void screen(float x, float y, float z, float d, float& sx, float& sy) const
  {
    const float cx = vp[0] * x + vp[4] * y + vp[8] * z + vp[12];
    const float cy = vp[1] * x + vp[5] * y + vp[9] * z + vp[13];
    sx = (cx / d + 1.0f) * 0.5f * w;
    sy = (1.0f - cy / d) * 0.5f * h;
  }
};

}  // namespace

CloudPainter::CloudPainter(PointMask mask, const OrbitCamera& camera, std::shared_ptr<const CloudData> data,
                           ColorMode mode, double pointSize, double xrayGain, bool surfaces, Options options)
    : m_mask(std::move(mask)), m_camera(camera), m_data(std::move(data)), m_mode(mode), m_pointSize(pointSize),
      m_xrayGain(xrayGain), m_surfaces(surfaces), m_o(std::move(options))
{
}

// Zero and negative input give 0 instead of a NaN, while a NaN input is passed on as NaN.
double CloudPainter::lenSqrt(double x) { return x > 0 || std::isnan(x) ? std::sqrt(x) : 0; }

std::array<int, 3> CloudPainter::turbo(double x)
{
  // The polynomials only fit 0 to 1 and run away outside it; the channels are clamped too, then
  // truncated rather than rounded, so x = 0 gives 34, 23, 27.
  x = std::clamp(x, 0.0, 1.0);
  auto ch = [](double v) { return int(std::clamp(v, 0.0, 255.0)); };
  double r = 34.61 + x * (1172.33 + x * (-10793.56 + x * (33300.12 + x * (-38394.49 + 14825.05 * x))));
  double g = 23.31 + x * (557.33 + x * (1225.33 + x * (-3574.96 + x * (1073.77 + 707.56 * x))));
  double b = 27.2 + x * (3211.1 + x * (-15327.97 + x * (27814 + x * (-22569.18 + 6838.66 * x))));
  return {ch(r), ch(g), ch(b)};
}

QRgb CloudPainter::bandColor(int key) const
{
  switch (m_mode) {
    case ColorMode::mono: return 0xFF22D3EEu;
    case ColorMode::xray: {
      // The 0.06 floor keeps key 0 visible on black: at gain 1 it gives grey 15, key 13 gives 159
      // and key 27 gives 255.
      int g = int(std::lround(255 * std::clamp((0.06 + 0.94 * std::pow(key / 27.0, 0.7)) * m_xrayGain, 0.0, 1.0)));
      return qRgb(g, g, g);
    }
    default: {
      auto c = turbo(key / 27.0);
      return qRgb(c[0], c[1], c[2]);
    }
  }
}

bool CloudPainter::depthClasses() const { return m_camera.walk || m_surfaces; }

int CloudPainter::bucketCount() const
{
  // File mode has 8 levels per channel, 8 * 8 * 8 = 512 keys; the other modes use keys 0 to 27.
  // With classes that makes 2048 or 112 buckets, which project can store in 16 bits.
  int keys = m_mode == ColorMode::file ? 512 : 28;
  return depthClasses() ? keys * 4 : keys;
}

int64_t CloudPainter::frameStride() const
{
  const int64_t count = m_data ? m_data->count : 0;
  // With a projector the stride comes from the options and the budget is ignored.
  if (m_o.native) return std::max(m_o.stride, 1);
  // Rounded up so that the points visited never exceed the budget: 1,000,000 points with a budget
  // of 90,000 give stride 12 and 83,334 points.
  if (m_o.budget > 0 && m_o.budget < count) return (count + m_o.budget - 1) / m_o.budget;
  return 1;
}

std::array<double, 3> CloudPainter::depthThresholds() const
{
  std::array<double, 3> t{2, 4.5, 9};
  // The fixed distances serve when walking; in orbit the eye may be far from the whole cloud, so
  // the surfaces view takes its limits from the cloud's own depths.
  if (!m_surfaces || m_camera.walk || !m_data) return t;
  // Sampled depths: at most about 1,333 points for large clouds.
  const int64_t count = m_data->count;
  const int64_t k = 3 * std::max<int64_t>(1, count / 4000);
  const auto vp = m_camera.viewProjection(1.0).values;  // depth does not depend on the aspect
  const float* p = m_data->positions.data();
  std::vector<double> s;
  for (int64_t i = 0; i < count; i += k) {
    double w = vp[3] * p[3 * i] + vp[7] * p[3 * i + 1] + vp[11] * p[3 * i + 2] + vp[15];
    if (w > 1e-5) s.push_back(w);
  }
  // Too few samples in front of the eye for useful quartiles, so the fixed limits stay.
  if (s.size() < 40) return t;
  std::sort(s.begin(), s.end());
  const size_t n = s.size();
  // Quartiles put about a quarter of the sampled points in each class. With 134 samples the
  // indices are 33, 67 and 100.
  return {s[n / 4], s[n / 2], s[3 * n / 4]};
}

// In file mode count must be above zero, as the mean divides by it; both callers skip empty
// buckets. Other modes never read sums, which may then be empty.
QRgb CloudPainter::bucketColour(int bucket, const double* sums, int64_t count) const
{
  const bool classes = depthClasses();
  const double* bright = m_camera.walk ? kBrightWalk : kBrightOrbit;
  const double f = classes ? bright[bucket % 4] : 1.0;
  if (m_mode == ColorMode::file) {
    auto ch = [&](int c) {
      return int(std::clamp<double>(std::lround(sums[3 * bucket + c] / double(count) * f), 0, 255));
    };
    return qRgb(ch(0), ch(1), ch(2));
  }
  if (!classes) return bandColor(bucket);
  // Undoes key * 4 + class: bucket 54 is key 13, class 2, so in orbit an x-ray grey of 159 becomes
  // 159 * 0.92, rounded to 146.
  QRgb c = bandColor(bucket / 4);
  return qRgb(int(std::lround(qRed(c) * f)), int(std::lround(qGreen(c) * f)), int(std::lround(qBlue(c) * f)));
}

double CloudPainter::bucketDiameter(int bucket) const
{
  if (!depthClasses()) return m_pointSize;
  const double* size = m_camera.walk ? kSizeWalk : kSizeOrbit;
  return m_pointSize * size[bucket % 4];
}

void CloudPainter::paint(QImage& image) const
{
  QElapsedTimer timer;
  timer.start();
  const int64_t n = paintImpl(image);
  if (m_o.onPainted) m_o.onPainted(int(timer.elapsed()), n);
}

void CloudPainter::paintBackground(uchar* bits, qsizetype bpl, QSize size, int row0, int row1) const
{
  // The vertical gradient row by row: a QPainter gradient fill of a full
  // HD frame costs more than drawing a million points.
  const int h = size.height(), w = size.width();
  for (int y = row0; y < row1; ++y) {
    QRgb c = qRgb(0, 0, 0);
    if (m_mode != ColorMode::xray) {
      // The shade depends on the row's place in the full height, not in the band, so bands painted
      // by different workers join without a seam. A one-row image would divide by zero, hence the
      // test.
      const double t = h > 1 ? double(y) / (h - 1) : 0.0;
      auto mix = [t](int a, int b) { return int(std::lround(a + (b - a) * t)); };
      c = qRgb(mix(0x1A, 0x0A), mix(0x27, 0x0E), mix(0x40, 0x16));
    }
    QRgb* line = reinterpret_cast<QRgb*>(bits + y * bpl);
    std::fill(line, line + w, c);
  }
}

int64_t CloudPainter::paintImpl(QImage& image) const
{
  const QSize size = image.size();
  const bool panels = m_o.panels && !m_o.panels->empty();
  const bool points = m_o.showMain && m_data && m_data->count > 0;
  // Detached once, before the drawing's workers share the pixels.
  uchar* bits = image.bits();
  const qsizetype bpl = image.bytesPerLine();
  // Under the points alone, the drawing's workers paint the background of
  // their own rows (then in their caches); under panels, first.
  if (panels || !points) paintBackground(bits, bpl, size, 0, size.height());
  if (panels) {
    QPainter painter(&image);
    drawPanels(painter, size);
  }
  if (!points) return 0;
  // Left empty when there are panels: painting the background again with the points would wipe
  // them out.
  const RowsUnder under = panels ? RowsUnder() : [this, bits, bpl, size](int row0, int row1) {
    paintBackground(bits, bpl, size, row0, row1);
  };
  const int64_t s = frameStride();
  const auto t = depthThresholds();
  if (m_o.native) return nativePath(image, s, t, under);
  const Buckets b = project(size);
  if (b.kept == 0) {
    // drawDiscs is not reached here, so the background it would have painted must be painted now.
    if (under) under(0, size.height());
    return 0;
  }
  std::vector<DiscBatch> batches;
  int64_t at = 0;
  for (int k = 0; k < int(b.counts.size()); ++k) {
    if (b.counts[k] <= 0) continue;
    // The batch points into b.xy without copying, so b has to live until drawDiscs returns. The
    // offset advances by points, two floats each, and relies on project having grouped them in
    // this same bucket order.
    batches.push_back({b.xy.data() + 2 * at, b.counts[k], bucketColour(k, b.sums.data(), b.counts[k]),
                       float(bucketDiameter(k))});
    at += b.counts[k];
  }
  drawDiscs(image, batches, m_o.threads, under);
  return b.kept;
}

CloudPainter::Buckets CloudPainter::project(QSize size) const
{
  Buckets out;
  if (!m_data || m_data->count <= 0) return out;
  const int64_t s = frameStride();
  const auto t = depthThresholds();
  const CloudData& d = *m_data;
  const int64_t count = d.count;
  const float width = float(size.width()), height = float(size.height());
  const Projection proj(m_camera.viewProjection(double(size.width()) / std::max(size.height(), 1)).values, width,
                        height);
  const bool classes = depthClasses();
  const int nb = bucketCount();
  const bool file = m_mode == ColorMode::file;
  const float zmin = float(d.min[2]);
  const float zspan = float(d.max[2] - d.min[2]);
  // A flat cloud has no height range to divide by; with 1 in its place its points at zmin get key
  // 0.
  const float invSpan = std::fabs(zspan) < 1e-6f ? 1.0f : 1.0f / zspan;
  // Here and in the next two tests, an array shorter than the cloud is ignored as a whole, so the
  // loop can index it without checking each point.
  const bool hasIntensity = d.intensity && static_cast<int64_t>(d.intensity->size()) >= count;
  const bool cut = m_o.splatCull > 0 && d.opacity && static_cast<int64_t>(d.opacity->size()) >= count;
  const bool masked = m_mask && static_cast<int64_t>(m_mask->size()) >= count;
  const float t1 = float(t[0]), t2 = float(t[1]), t3 = float(t[2]);

  // Room for every visited point, so the loop writes by index and never grows the arrays.
  const int64_t cap = s == 1 ? count : (count + s - 1) / s + 1;
  std::vector<float> xs(cap), ys(cap);
  std::vector<uint16_t> buckets(cap);
  std::vector<int64_t> counts(nb, 0);
  std::vector<double> sums(file ? 3 * nb : 0, 0.0);
  const float* p = d.positions.data();
  int64_t kept = 0;
  for (int64_t i = 0; i < count; i += s) {
    if (masked && (*m_mask)[i] == 0) continue;
    if (cut && (*d.opacity)[i] < float(m_o.splatCull)) continue;
    const float x = p[3 * i], y = p[3 * i + 1], z = p[3 * i + 2];
    const float w = proj.depth(x, y, z);
    // Drops points behind the eye or almost on it, and must come before screen, which divides by
    // w.
    if (w <= 1e-5f) continue;
    float sx, sy;
    proj.screen(x, y, z, w, sx, sy);
    if (sx < -kMargin || sx > width + kMargin || sy < -kMargin || sy > height + kMargin) continue;
    int key = 0;
    std::array<uint8_t, 3> c{};
    switch (m_mode) {
      case ColorMode::mono: key = 0; break;
      case ColorMode::height: {
        const float v = (z - zmin) * invSpan * 27.0f;
        // Clamped while still a float, since converting an out-of-range float to int is undefined.
        // The top of the cloud gets key 27.
        key = int(v >= 27.0f ? 27.0f : (v > 0.0f ? v : 0.0f));
        break;
      }
      // Integer arithmetic maps 255 to 27 and 128 to 13; without intensities each point gets the
      // middle key 13.
      case ColorMode::xray: key = hasIntensity ? (*d.intensity)[i] * 27 / 255 : 13; break;
      case ColorMode::file:
        c = pointColor(d, i);
        // The top three bits of each channel: (200, 90, 70) gives 6, 2, 2 and so key 6 * 64 + 2 *
        // 8 + 2 = 402. The exact colours go into sums, so the bucket is drawn in its mean colour,
        // not the cell's.
        key = (c[0] >> 5) << 6 | (c[1] >> 5) << 3 | (c[2] >> 5);
        break;
    }
    int b = key;
    // A depth equal to a threshold falls in the farther class.
    if (classes) b = key * 4 + (w < t1 ? 0 : w < t2 ? 1 : w < t3 ? 2 : 3);
    if (file) {
      sums[3 * b] += c[0];
      sums[3 * b + 1] += c[1];
      sums[3 * b + 2] += c[2];
    }
    xs[kept] = sx;
    ys[kept] = sy;
    buckets[kept] = uint16_t(b);
    ++counts[b];
    ++kept;
  }
  out.kept = kept;
  out.counts = counts;
  out.sums = std::move(sums);
  if (kept == 0) return out;
  // Count, then scatter in kept order.
  std::vector<int64_t> start(nb + 1, 0);
  // Each bucket's first slot is the total of those before it: counts 2, 0, 1 give starts 0, 2, 2
  // and an end of 3.
  for (int b = 0; b < nb; ++b) start[b + 1] = start[b] + counts[b];
  std::vector<float> xy(2 * kept);
  std::vector<int64_t> fill(start.begin(), start.end() - 1);
  for (int64_t k = 0; k < kept; ++k) {
    const int64_t at = fill[buckets[k]]++;
    xy[2 * at] = xs[k];
    xy[2 * at + 1] = ys[k];
  }
  out.xy = std::move(xy);
  return out;
}

// Needs a projector and a non-empty cloud, which paintImpl has checked. m_mask is not handed over
// here: the projector applies the mask it was given through setAlive.
int64_t CloudPainter::nativePath(QImage& image, int64_t s, const std::array<double, 3>& t,
                                 const RowsUnder& under) const
{
  const CloudData& d = *m_data;
  const int nb = bucketCount();
  const bool hasOpacity = d.opacity && static_cast<int64_t>(d.opacity->size()) >= d.count;
  const double cut = m_o.splatCull > 0 && hasOpacity ? m_o.splatCull : 0;
  const double zspan = d.max[2] - d.min[2];
  QElapsedTimer timer;
  timer.start();
  const int64_t v = m_o.native->frame(
      m_camera.viewProjection(double(image.width()) / std::max(image.height(), 1)).values, int(s),
      projectorMode(m_mode), depthClasses(), nb, image.width(), image.height(), t[0], t[1], t[2], d.min[2],
      std::fabs(zspan) < 1e-6 ? 1.0 : zspan, cut);
  // Restarting separates the projection's time from the drawing's in the probe line.
  const qint64 projMs = timer.restart();
  if (v > 0) {
    const int32_t* counts = m_o.native->counts();
    const double* sums = m_o.native->sums();
    std::vector<DiscBatch> batches;
    int64_t at = 0;
    for (int b = 0; b < nb; ++b) {
      const int64_t c = counts[b];
      if (c <= 0) continue;
      // Points straight into the projector's own buffer, so no other frame may be asked of it
      // before drawDiscs is done.
      batches.push_back({m_o.native->xy() + 2 * at, c, bucketColour(b, sums, c), float(bucketDiameter(b))});
      at += c;
    }
    drawDiscs(image, batches, m_o.threads, under);
  } else if (under) {
    under(0, image.height());
  }
  if (probe())
    std::printf("PROBE stride=%lld vis=%lld proj=%lldms draw=%lldms\n", static_cast<long long>(s),
                static_cast<long long>(v), static_cast<long long>(projMs), static_cast<long long>(timer.elapsed()));
  return v;
}

bool CloudPainter::shouldRepaint(const CloudPainter& old) const
{
  // Data, mask and panels are compared by pointer, so contents edited in place do not count as a
  // change. Camera moves are not detected here either.
  return m_data != old.m_data || m_mode != old.m_mode || m_xrayGain != old.m_xrayGain ||
         m_pointSize != old.m_pointSize || m_o.budget != old.m_o.budget || m_mask != old.m_mask ||
         m_o.panels != old.m_o.panels || m_surfaces != old.m_surfaces;
}

void CloudPainter::drawPanels(QPainter& painter, QSize size) const
{
  if (!m_o.panels || m_o.panels->size() < 13) return;
  const std::vector<float>& pl = *m_o.panels;
  const auto m = m_camera.viewProjection(double(size.width()) / std::max(size.height(), 1)).values;
  const double W = size.width(), H = size.height();
  struct Kept {
    size_t index;
    std::array<QPointF, 4> corners;
    double depth;
  };
  std::vector<Kept> kept;
  // A record is the kind followed by four corners of x, y, z; an incomplete record at the end is
  // ignored.
  for (size_t i = 0; i + 13 <= pl.size(); i += 13) {
    Kept k{i, {}, 0};
    if (!finitePanel(pl.data() + i)) {
      skipNotFinite("panneau de mur");
      continue;
    }
    bool ok = true;
    for (int c = 0; c < 4 && ok; ++c) {
      const double x = pl[i + 1 + 3 * c], y = pl[i + 2 + 3 * c], z = pl[i + 3 + 3 * c];
      const double w = m[3] * x + m[7] * y + m[11] * z + m[15];
      // There is no clipping: one corner at or behind the eye drops the whole panel, as its
      // projection would be meaningless.
      if (w <= 1e-4) {
        ok = false;
        break;
      }
      k.corners[c] = QPointF(((m[0] * x + m[4] * y + m[8] * z + m[12]) / w + 1) * 0.5 * W,
                             (1 - (m[1] * x + m[5] * y + m[9] * z + m[13]) / w) * 0.5 * H);
      k.depth += w;
    }
    if (ok) kept.push_back(k);
  }
  // The fills are translucent, so the farthest must go first for nearer ones to blend over them.
  // The summed corner depth orders like the mean, and ties keep the list's order.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.depth > b.depth; });
  static const QRgb fills[3] = {0x4C8A8F98u, 0x66B86A4Au, 0x33E8ECF2u};
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  for (const Kept& k : kept) {
    const int kind = std::clamp(int(pl[k.index]), 0, 2);
    QPainterPath path;
    path.moveTo(k.corners[0]);
    for (int c = 1; c < 4; ++c) path.lineTo(k.corners[c]);
    path.closeSubpath();
    painter.fillPath(path, QColor::fromRgba(fills[kind]));
    if (kind == 1) {
      painter.setPen(QPen(QColor::fromRgba(0x88321F14u), 1));
      for (const QLineF& line : brickLines(pl.data() + k.index, k.corners)) painter.drawLine(line);
    }
  }
  painter.restore();
}

// Works in fractions of the panel, u along its foot and v up its height, and maps them to the
// screen corners, ordered foot start, foot end, top end, top start.
std::vector<QLineF> CloudPainter::brickLines(const float* panel, const std::array<QPointF, 4>& s)
{
  std::vector<QLineF> lines;
  // A corner that is not a number would keep the joints' loops from ending.
  if (!finitePanel(panel) || !std::all_of(s.begin(), s.end(), finitePoint))
    return lines;
  const double c0x = panel[1], c0y = panel[2], z0 = panel[3];
  const double c1x = panel[4], c1y = panel[5];
  const double z2 = panel[9];
  const double H = z2 - z0;
  const double dx = c1x - c0x, dy = c1y - c0y;
  const double len2 = dx * dx + dy * dy;
  if (len2 < 1e-9 || H < 0.02) return lines;
  // Too narrow and too low on screen for joints to be told apart.
  if (std::abs(s[1].x() - s[0].x()) + std::abs(s[1].y() - s[0].y()) < 3 && std::abs(s[3].y() - s[0].y()) < 6) return lines;
  const double L = lenSqrt(len2);
  const double ux = dx / L, uy = dy / L;
  // Positions along the wall's direction measured from the world's origin, not from the corner, so
  // the pattern continues across neighbouring pieces of one straight wall.
  const double u0 = c0x * ux + c0y * uy, u1 = c1x * ux + c1y * uy;
  // Joints are counted, not stepped to: far from the origin a step of 0.25 m
  // could leave the height where it was. No wall has more than these.
  constexpr double kMostJoints = 4000;
  if (H / 0.25 > kMostJoints || std::abs(u1 - u0) / 0.5 > kMostJoints) return lines;
  auto at = [&](double u, double v) {
    QPointF b = s[0] + (s[1] - s[0]) * u, t = s[3] + (s[2] - s[3]) * u;
    return b + (t - b) * v;
  };
  // The first multiple of 0.25 at or above the foot. A wall from 0 to 1 gets beds at 0, 0.25, 0.5
  // and 0.75, none at its top.
  const double firstBed = std::ceil(z0 / 0.25);
  for (int k = 0; (firstBed + k) * 0.25 < z2 && k <= kMostJoints; ++k) {
    const double v = ((firstBed + k) * 0.25 - z0) / H;
    lines.emplace_back(at(0, v), at(1, v));
  }
  // Rounded down, unlike the beds, to include a course the foot cuts through; the clamps below
  // trim its head joints to the wall.
  const double firstCourse = std::floor(z0 / 0.25);
  for (int k = 0; (firstCourse + k) * 0.25 < z2 && k <= kMostJoints; ++k) {
    const double g = firstCourse + k;
    const double vb = std::clamp((g * 0.25 - z0) / H, 0.0, 1.0);
    const double vt = std::clamp((g * 0.25 + 0.25 - z0) / H, 0.0, 1.0);
    // Odd courses shift by half a brick. The absolute value makes this work below height zero,
    // where fmod would return -1.
    const double off = std::fmod(std::abs(g), 2.0) == 1.0 ? 0.25 : 0.0;
    const double firstHead = std::ceil((u0 - off) / 0.5);
    for (int j = 0; (firstHead + j) * 0.5 + off < u1 && j <= kMostJoints; ++j) {
      const double a = ((firstHead + j) * 0.5 + off - u0) / (u1 - u0);
      // Joints on the wall's very ends are left out. From u0 = 0.1 to u1 = 1.1, even courses get
      // joints at 0.5 and 1.0, odd ones at 0.25 and 0.75.
      if (a > 0 && a < 1) lines.emplace_back(at(a, vb), at(a, vt));
    }
  }
  return lines;
}

bool CloudPainter::finitePanel(const float* panel)
{
  // Starts at 1, so the kind is not checked; the pointer must have 13 floats behind it.
  return std::all_of(panel + 1, panel + 13, [](float v) { return std::isfinite(v); });
}

}  // namespace quarlis::app

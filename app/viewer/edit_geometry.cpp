/*
 * Works on a cloud's packed x, y, z floats and on strings, as plain functions that keep nothing
 * between calls. For a slab, sliceNormal gives the direction, dirRange the span of the points
 * along it and sliceMask one byte per point. For the eraser, buildEraseCache has to run before
 * eraseDab, and again when the view or size changes; the dabs then share that cache and write into
 * one mask, and groupStrokes gathers the strokes by view. The string helpers build file names and
 * the layers JSON.
 */
#include "app/viewer/edit_geometry.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace quarlis::app {

// Any axis but 2 gives a unit normal in the XY plane: 0 degrees is X, 90 is Y up to rounding. The
// angle is ignored for axis 2.
Vec3d sliceNormal(int axis, double angleDegrees)
{
  if (axis == 2)
    return {0, 0, 1};
  const double a = angleDegrees * std::numbers::pi / 180;
  return {std::cos(a), std::sin(a), 0};
}

std::optional<std::pair<double, double>> dirRange(const CloudData& data, const Vec3d& n)
{
  const float* p = data.positions.data();
  // The declared count may exceed the stored triples, so the smaller one bounds the reads: 10
  // declared with 24 floats gives 8 points.
  const int64_t count = std::min<int64_t>(data.count, int64_t(data.positions.size() / 3));
  // Single precision, like the positions: one streaming pass the compiler vectorises.
  // Eight lanes of minima and maxima: a form the compiler turns into vector
  // compares and blends (a single running minimum stays scalar).
  constexpr int lanes = 8;
  const float inf = std::numeric_limits<float>::infinity();
  float los[lanes], his[lanes];
  std::fill(los, los + lanes, inf);
  std::fill(his, his + lanes, -inf);
  const float nx = float(n[0]), ny = float(n[1]), nz = float(n[2]);
  // 21 points give 16 here and leave 5 to the scalar loop below.
  const int64_t whole = count / lanes * lanes;
  for (int64_t i = 0; i < whole; i += lanes)
    for (int k = 0; k < lanes; ++k) {
      const float* q = p + 3 * (i + k);
      const float d = nx * q[0] + ny * q[1] + nz * q[2];
      // A comparison with a NaN product is false, so the lane keeps its earlier value and the
      // point is ignored.
      los[k] = d < los[k] ? d : los[k];
      his[k] = d > his[k] ? d : his[k];
    }
  float lo = inf, hi = -inf;
  for (int64_t i = whole; i < count; ++i) {
    const float d = nx * p[3 * i] + ny * p[3 * i + 1] + nz * p[3 * i + 2];
    lo = d < lo ? d : lo;
    hi = d > hi ? d : hi;
  }
  for (int k = 0; k < lanes; ++k) {
    lo = los[k] < lo ? los[k] : lo;
    hi = his[k] > hi ? his[k] : hi;
  }
  // The starting infinities survive when no product was counted; an overflowed product ends here
  // too, so a returned pair is always finite.
  if (!std::isfinite(lo) || !std::isfinite(hi))
    return std::nullopt;
  return std::pair{double(lo), double(hi)};
}

std::vector<uint8_t> sliceMask(const CloudData& data, const Vec3d& n, double centre, double half)
{
  // The mask is as long as the declared count; bytes for points without stored positions stay 0.
  const int64_t count = std::max<int64_t>(data.count, 0);
  std::vector<uint8_t> mask(size_t(count), 0);
  const int64_t have = std::min<int64_t>(count, int64_t(data.positions.size() / 3));
  const float* p = data.positions.data();
  // A slab reset to the whole range has its ends at (min + max) / 2 -/+
  // (max - min) / 2, which can round just inside min or max and drop every
  // point of a floor or ceiling: the ends get a margin far below a float's step.
  const double eps = 1e-9 * std::max(1.0, std::abs(centre) + std::abs(half));
  const double lo = centre - half - eps, hi = centre + half + eps;
  // The float ends that accept exactly the floats inside [lo, hi]: the test
  // then runs in single precision, four times as many points per step.
  float flo = float(lo), fhi = float(hi);
  // Rounding to float can land outside [lo, hi]; one step inwards puts the end back inside.
  if (double(flo) < lo)
    flo = std::nextafter(flo, std::numeric_limits<float>::infinity());
  if (double(fhi) > hi)
    fhi = std::nextafter(fhi, -std::numeric_limits<float>::infinity());
  const float nx = float(n[0]), ny = float(n[1]), nz = float(n[2]);
  uint8_t* m = mask.data();
  // Blocks of sixteen points: vector compares (a NaN fails both).
  const int64_t whole = have / 16 * 16;
  for (int64_t i = 0; i < whole; i += 16)
    for (int k = 0; k < 16; ++k) {
      const float* q = p + 3 * (i + k);
      const float d = nx * q[0] + ny * q[1] + nz * q[2];
      // The single & evaluates both compares without a branch, which the vector form needs.
      m[i + k] = uint8_t((d >= flo) & (d <= fhi));
    }
  for (int64_t i = whole; i < have; ++i) {
    const float d = nx * p[3 * i] + ny * p[3 * i + 1] + nz * p[3 * i + 2];
    m[i] = uint8_t((d >= flo) & (d <= fhi));
  }
  return mask;
}

Extent robustExtent(const CloudData& data)
{
  Extent e;
  const int64_t count = std::min<int64_t>(data.count, int64_t(data.positions.size() / 3));
  if (count <= 199) {
    for (int k = 0; k < 3; ++k)
      e.min[size_t(k)] = data.min[k], e.max[size_t(k)] = data.max[k];
    return e;
  }
  const int64_t step = std::max<int64_t>(1, count / 60000);
  for (int k = 0; k < 3; ++k) {
    std::vector<float> values;
    values.reserve(size_t(count / step + 1));
    for (int64_t i = 0; i < count; i += step)
      values.push_back(data.positions[size_t(3 * i + k)]);
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // Ranks are cut down to whole indices: 200 sorted values give index 2 here and 198 below, so a
    // few stray points cannot stretch the extent.
    e.min[size_t(k)] = values[size_t(std::floor(double(n) * 0.01))];
    e.max[size_t(k)] = values[std::min(n - 1, size_t(std::floor(double(n) * 0.99)))];
  }
  return e;
}

std::pair<double, double> floorCeiling(const CloudData& data, int axis, double lo, double hi)
{
  const int64_t count = std::min<int64_t>(data.count, int64_t(data.positions.size() / 3));
  if (count <= 0)
    return {lo, hi};
  // The division rounds up to hold the sample to 60,000: 60,001 points give a step of 2 and 30,001
  // values.
  const int64_t step = std::clamp<int64_t>((count + 59999) / 60000, 1, 1048576);
  const int k = std::clamp(axis, 0, 2);
  std::vector<float> values;
  values.reserve(size_t(count / step + 1));
  for (int64_t i = 0; i < count; i += step)
    values.push_back(data.positions[size_t(3 * i + k)]);
  std::sort(values.begin(), values.end());
  const int64_t n = int64_t(values.size());
  // Nearest rank over n - 1, unlike the floor in robustExtent: 101 values give indices 1 and 99.
  // The clamp keeps a single value valid.
  auto at = [&](double f) { return values[size_t(std::clamp<int64_t>(std::llround((n - 1) * f), 0, n - 1))]; };
  return {at(0.01), at(0.99)};
}

double wrapInto(double value, double period)
{
  // The period must be above 0. fmod keeps the sign of the value, so -30 with a period of 180
  // stays -30 and becomes 150 below.
  double r = std::fmod(value, period);
  if (r < 0)
    r += period;
  // fmod of a tiny negative value can round up to the period itself.
  return r >= period ? 0 : r;
}

std::optional<double> parseThicknessMm(const QString& text)
{
  QString t = text.trimmed();
  // "12,5" reads as 12.5, while "1,234.5" turns into "1.234.5" and is refused.
  t.replace(',', '.');
  bool ok = false;
  // QString::toDouble reads the C locale, whatever the user's.
  const double v = t.toDouble(&ok);
  if (!ok || !std::isfinite(v) || !(v > 0))
    return std::nullopt;
  return v;
}

QString thicknessText(double half) { return QString::number(std::llround(half * 2000)); }

void buildEraseCache(EraseCache& c, const CloudData& data, const ViewProj& vp, QSizeF size)
{
  c.vp = vp;
  // An empty size would flatten the projection onto a line or point, so 1 by 1 stands in.
  c.size = size.isEmpty() ? QSizeF(1, 1) : size;
  const int64_t count = std::min<int64_t>(data.count, int64_t(data.positions.size() / 3));
  // Same size: the buffers are overwritten, never cleared or reallocated.
  c.sx.resize(size_t(std::max<int64_t>(count, 0)));
  c.sy.resize(c.sx.size());
  float m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = float(vp[size_t(i)]);
  const float width = float(c.size.width()), height = float(c.size.height());
  const float* p = data.positions.data();
  float* outX = c.sx.data();
  float* outY = c.sy.data();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The engine's projection, step by step in 32-bit floats.
  for (int64_t i = 0; i < count; ++i) {
    const float x = p[3 * i], y = p[3 * i + 1], z = p[3 * i + 2];
    // The matrix is stored column by column, so a row is read with a stride of 4. After the
    // division by d, x from -1 to 1 maps to 0 to width, and y is flipped so that 1 is the top.
    const float d = m[3] * x + m[7] * y + m[11] * z + m[15];
    const float cx = m[0] * x + m[4] * y + m[8] * z + m[12];
    const float cy = m[1] * x + m[5] * y + m[9] * z + m[13];
    const float sx = (cx / d + 1.0f) * 0.5f * width;
    const float sy = (1.0f - cy / d) * 0.5f * height;
    // Behind the eye: a position no distance test can accept.
    outX[i] = d <= 1e-5f ? nan : sx;
    // No NaN is needed here: the one in sx already makes the squared distance NaN, which fails the
    // test in eraseDab.
    outY[i] = sy;
  }
}

EraseCache buildEraseCache(const CloudData& data, const ViewProj& vp, QSizeF size)
{
  EraseCache c;
  buildEraseCache(c, data, vp, size);
  return c;
}

int64_t eraseDab(const EraseCache& cache, const CloudData& data, std::vector<uint8_t>& mask, QPointF pos, double r,
                 const std::optional<EraseBand>& band)
{
  const int64_t count = std::min<int64_t>(int64_t(mask.size()), int64_t(cache.sx.size()));
  // Squared distances avoid a root: with r = 10, a point 6 across and 8 down gives 36 + 64 = 100
  // and is hidden, the edge being included.
  const float px = float(pos.x()), py = float(pos.y()), rr = float(r) * float(r);
  const float* sx = cache.sx.data();
  const float* sy = cache.sy.data();
  uint8_t* m = mask.data();
  int64_t hidden = 0;
  if (band) {
    const float lo = float(band->lo), hi = float(band->hi);
    // Starting the pointer at the axis makes a[3 * i] that coordinate of point i.
    const float* a = data.positions.data() + std::clamp(band->axis, 0, 2);
    for (int64_t i = 0; i < count; ++i) {
      if (!m[i] || a[3 * i] < lo || a[3 * i] > hi)
        continue;
      const float dx = sx[i] - px, dy = sy[i] - py;
      if (dx * dx + dy * dy <= rr) {
        m[i] = 0;
        ++hidden;
      }
    }
    return hidden;
  }
  for (int64_t i = 0; i < count; ++i) {
    const float dx = sx[i] - px, dy = sy[i] - py;
    // A hit needs a byte that is still set, so a second dab on the same spot returns 0.
    const bool hit = m[i] && dx * dx + dy * dy <= rr;
    hidden += hit;
    m[i] = uint8_t(m[i] && !hit);
  }
  return hidden;
}

std::vector<StrokeRun> groupStrokes(const std::vector<std::array<double, 3>>& strokes,
                                    const std::vector<ViewProj>& views)
{
  std::vector<StrokeRun> runs;
  for (size_t i = 0; i < strokes.size() && i < views.size(); ++i) {
    bool same = !runs.empty();
    // The comparison is with the run's first view, not the previous stroke's, so small drifts
    // cannot add up: shifts of 0, 0.8e-6 and 1.6e-6 start a new run at the third.
    for (int k = 0; same && k < 16; ++k)
      same = std::abs(runs.back().vp[size_t(k)] - views[i][size_t(k)]) <= 1e-6;
    if (!same)
      runs.push_back({i, views[i], {}});
    runs.back().disks.insert(runs.back().disks.end(), strokes[i].begin(), strokes[i].end());
  }
  return runs;
}

bool inPoly(const std::vector<QPointF>& polygon, double x, double y)
{
  bool inside = false;
  const size_t n = polygon.size();
  // j trails i and starts at the last vertex, which closes the polygon. An empty polygon never
  // enters the loop.
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    const double xi = polygon[i].x(), yi = polygon[i].y(), xj = polygon[j].x(), yj = polygon[j].y();
    // The half-open test on y counts a shared vertex once and skips horizontal edges, so yj - yi
    // is never 0 here. In a square from 0 to 10, the point (5, 5) crosses only the edge at x = 10
    // and is inside.
    if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi)
      inside = !inside;
  }
  return inside;
}

QString cleanFileName(const QString& name)
{
  QString out;
  const QString trimmed = name.trimmed();
  for (qsizetype i = 0; i < trimmed.size(); ++i) {
    const QChar c = trimmed[i];
    const char16_t u = c.unicode();
    const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
                      u == '-' || u == '.' || u == ' ';
    out += keep ? c : QChar('_');
    // A character outside the basic plane is one "_".
    if (c.isHighSurrogate() && i + 1 < trimmed.size() && trimmed[i + 1].isLowSurrogate())
      ++i;
  }
  return out;
}

QString freeFilePath(const QString& folder, const QString& name, const QString& ext)
{
  QString path = folder + '/' + name + '.' + ext;
  for (int n = 2; QFileInfo::exists(path); ++n)
    path = folder + '/' + name + '-' + QString::number(n) + '.' + ext;
  return path;
}

QString lastPathPart(const QString& path)
{
  // lastIndexOf gives -1 when nothing is found, so a bare name comes back whole.
  const qsizetype cut = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return path.mid(cut + 1);
}

QString layersStatePath(const QString& cloudPath)
{
  const qsizetype dot = cloudPath.lastIndexOf('.');
  const QString base = dot > 0 ? cloudPath.left(dot) : cloudPath;
  return base + QStringLiteral(".calques.json");
}

namespace {

QByteArray jsonString(const QString& s)
{
  QByteArray out = "\"";
  for (const char c : s.toUtf8()) {
    // Where char is signed, UTF-8 bytes above 0x7F are negative and would pass for control
    // characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\')
      out += QByteArray("\\") + c;
    else if (u < 0x20)
      out += "\\u" + QByteArray::number(int(u), 16).rightJustified(4, '0');
    else
      out += c;
  }
  return out + '"';
}

}  // namespace

QByteArray layersJson(bool mainVisible, const std::vector<LayerEntry>& layers)
{
  // Written by hand: the keys keep the order readers expect.
  QByteArray out = "{\n  \"version\": 1,\n  \"mainVisible\": ";
  out += mainVisible ? "true" : "false";
  out += ",\n  \"layers\": [";
  bool first = true;
  for (const LayerEntry& l : layers) {
    if (l.file.isEmpty())
      continue;
    out += first ? "\n    " : ",\n    ";
    // Cleared only once an entry is written, so skipped layers leave no stray comma.
    first = false;
    out += "{\"name\": " + jsonString(l.name) + ", \"file\": " + jsonString(l.file) +
           ", \"color\": " + QByteArray::number(qulonglong(l.color)) +
           ", \"visible\": " + (l.visible ? "true" : "false") + "}";
  }
  out += first ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

QRgb layerColor(size_t index)
{
  static constexpr QRgb palette[] = {0xFF22D3EE, 0xFFF59E0B, 0xFFA78BFA, 0xFF34D399, 0xFFF472B6, 0xFF60A5FA};
  // The index wraps: 6 gives the first colour again.
  return palette[index % 6];
}

}  // namespace quarlis::app

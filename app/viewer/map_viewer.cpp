/*
 * Turns a file of 64-bit values into coloured dots on a map. loadMapSample decodes the file that
 * mapSidecarFor names, and mapHeightRange scans the result for the two bounds the painter needs to
 * scale heights. The painter holds camera and sample through shared pointers to const, so paint
 * only reads them and collects its points in local buckets.
 */
#include "app/viewer/map_viewer.h"

#include <QFile>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace quarlis::app {

QString mapSidecarFor(const QString& path)
{
  const qsizetype dot = path.lastIndexOf('.');
  // Index 0 (".hidden") and -1 (no dot) both keep the whole path.
  const QString stem = dot > 0 ? path.left(dot) : path;
  return stem + QStringLiteral(".mapsample.bin");
}

std::optional<std::vector<double>> loadMapSample(const QString& path)
{
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    return std::nullopt;
  const QByteArray bytes = f.readAll();
  // readAll has no failure result of its own, so the error state tells a failed read from an empty
  // file, which gives an empty vector.
  if (f.error() != QFileDevice::NoError)
    return std::nullopt;
  std::vector<double> out(size_t(bytes.size()) / 8);
  for (size_t i = 0; i < out.size(); ++i) {
    quint64 bits = 0;
    // Building from the highest byte down gives the same bits on a host of either byte order.
    for (int b = 7; b >= 0; --b)
      bits = (bits << 8) | quint8(bytes[qsizetype(i * 8 + size_t(b))]);
    std::memcpy(&out[i], &bits, 8);
  }
  return out;
}

std::pair<double, double> mapHeightRange(const std::vector<double>& sample)
{
  double lo = INFINITY, hi = -INFINITY;
  for (size_t i = 2; i < sample.size(); i += 3) {
    lo = std::min(lo, sample[i]);
    hi = std::max(hi, sample[i]);
  }
  // Still infinite when no height was found: the range becomes 0 to 1.
  if (!std::isfinite(lo))
    lo = 0;
  if (!(hi > lo))
    hi = lo + 1;
  return {lo, hi};
}

MapCloudPainter::MapCloudPainter(std::shared_ptr<const MapCamera> camera, MapSample sample, double lowest,
                                 double highest)
    : m_camera(std::move(camera)), m_sample(std::move(sample)), m_lowest(lowest), m_highest(highest)
{
}

QColor MapCloudPainter::bucketColor(int bucket)
{
  // 13 is buckets - 1 and must change with it; bucket 7 gets hue 111.
  return QColor::fromHsvF(float((1.0 - bucket / 13.0) * 240.0 / 360.0), 0.85f, 0.95f);
}

void MapCloudPainter::paint(QPainter& canvas, QSizeF size) const
{
  if (!m_camera || !m_sample)
    return;
  std::array<std::vector<QPointF>, buckets> points;
  double span = m_highest - m_lowest;
  if (std::abs(span) < 1e-9)
    span = 1;
  const std::vector<double>& s = *m_sample;
  for (size_t i = 0; i + 2 < s.size(); i += 3) {
    const QPointF p = m_camera->latLngToScreenPoint(s[i], s[i + 1]);
    if (p.x() < -4 || p.y() < -4 || p.x() > size.width() + 4 || p.y() > size.height() + 4)
      continue;
    const double g = (s[i + 2] - m_lowest) / span;
    // clamp would pass a NaN on to lround, whose result is then unspecified and unfit as an index.
    const double t = std::isnan(g) ? 1 : std::clamp(g, 0.0, 1.0);
    // Height 113 in a range of 100 to 126 gives t = 0.5, then 6.5, which rounds to bucket 7.
    points[size_t(std::lround(t * (buckets - 1)))].push_back(p);
  }
  canvas.save();
  for (int b = 0; b < buckets; ++b) {
    const auto& bucket = points[size_t(b)];
    if (bucket.empty())
      continue;
    canvas.setPen(QPen(bucketColor(b), 2.6, Qt::SolidLine, Qt::RoundCap));
    canvas.drawPoints(bucket.data(), int(bucket.size()));
  }
  canvas.restore();
}

bool MapCloudPainter::shouldRepaint(const MapCloudPainter& previous) const
{
  const bool sameCamera = m_camera == previous.m_camera ||
                          (m_camera && previous.m_camera && m_camera->sameView(*previous.m_camera));
  // Samples compare by pointer, so no values are read and an equal copy still repaints.
  return !sameCamera || m_sample != previous.m_sample;
}

}  // namespace quarlis::app

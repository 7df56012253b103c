#pragma once
// The map sample of a georeferenced cloud (latitude, longitude and height
// triples that the extraction writes beside the cloud) and the painter that
// draws it over a map view, coloured by height from blue to red.
#include <QColor>
#include <QPointF>
#include <QSizeF>
#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QPainter;

namespace quarlis::app {

// "/data/scan/nuage.ply" -> "/data/scan/nuage.mapsample.bin".
QString mapSidecarFor(const QString& path);
// The file's 64-bit little-endian values, size / 8 of them (a trailing
// partial value is ignored); none when it cannot be read.
std::optional<std::vector<double>> loadMapSample(const QString& path);

using MapSample = std::shared_ptr<const std::vector<double>>;

// The lowest and highest height of a sample; the highest is the lowest + 1
// when it is not above it (an empty sample gives 0 and 1).
std::pair<double, double> mapHeightRange(const std::vector<double>& sample);

// What the painter needs of the map view: where a latitude and longitude
// fall on its canvas, and whether two cameras show the same view.
class MapCamera {
 public:
  virtual ~MapCamera() = default;
  virtual QPointF latLngToScreenPoint(double latitude, double longitude) const = 0;
  virtual bool sameView(const MapCamera& other) const = 0;
};

// Draws the samples that fall on the canvas (or within 4 pixels of it) as
// round 2.6-pixel dots in 14 height buckets, one draw call a bucket.
class MapCloudPainter {
 public:
  static constexpr int buckets = 14;

  MapCloudPainter(std::shared_ptr<const MapCamera> camera, MapSample sample, double lowest, double highest);

  void paint(QPainter& canvas, QSizeF size) const;
  // False only for the same view of the very same sample.
  bool shouldRepaint(const MapCloudPainter& previous) const;
  // Bucket 0 (lowest) is blue, then green and yellow to red at the top.
  static QColor bucketColor(int bucket);

 private:
  std::shared_ptr<const MapCamera> m_camera;
  MapSample m_sample;
  double m_lowest, m_highest;
};

}  // namespace quarlis::app

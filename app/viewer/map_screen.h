#pragma once
// The map viewer: the map sample of a georeferenced cloud over a web map
// (street map or satellite imagery) in web Mercator, coloured by height. The
// map widget is our own: 256-pixel tiles fetched with a disk cache, native
// zoom up to 19 and enlarged up to 21, wheel zoom and drag.
#include "app/viewer/map_viewer.h"
#include "app/widgets/screen.h"

#include <QCache>
#include <array>
#include <QImage>
#include <QPointF>
#include <QSet>
#include <QString>
#include <QUrl>

#include <map>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
class QToolButton;

namespace quarlis::app {

// Web Mercator (EPSG:3857) on the unit square: x east from -180°, y south
// from the top edge (about 85.05° north).
namespace mercator {
QPointF unit(double latitude, double longitude);
// The same in metres, as EPSG:3857 gives them (y north).
QPointF metres(double latitude, double longitude);
// The tile holding a point at zoom z (x, y), clamped into the map.
std::pair<int, int> tile(double latitude, double longitude, int z);
}  // namespace mercator

// The sample's extent: latitude, longitude and height, NaN ignored; the
// height maximum is the minimum + 1 when it is not above it.
struct MapBounds {
  double latMin = 90, latMax = -90;
  double lonMin = 180, lonMax = -180;
  double heightMin = 1e30, heightMax = -1e30;
};
MapBounds mapBounds(const std::vector<double>& sample);

// A tile service: its host (from the settings, https by default), its path
// template and its attribution.
struct MapTileSource {
  QString id;
  QString host;
  QString pathTemplate;  // "{z}", "{x}" and "{y}" replaced
  QString attribution;
  QUrl tileUrl(int z, int x, int y) const;
  // The settings "map_tiles_street" and "map_tiles_satellite" name the hosts.
  static MapTileSource street();
  static MapTileSource satellite();
};

// The map widget's view: the centre on the unit square and a zoom level.
struct MapViewState {
  double cx = 0.5, cy = 0.5;
  double zoom = 2;
  double width = 1, height = 1;
  double scale() const;  // pixels per unit square side
  QPointF toScreen(QPointF unitPoint) const;
  QPointF toUnit(QPointF screenPoint) const;
};

class MapView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int tileSize = 256;
  static constexpr int nativeMaxZoom = 19;
  static constexpr double minZoom = 2, maxZoom = 21;
  static constexpr double fitMargin = 48;

  MapView(MapSample sample, double heightMin, double heightMax, QWidget* parent = nullptr);
  ~MapView() override;

  void setSource(const MapTileSource& source);
  const MapTileSource& source() const { return m_source; }
  // Fits the rectangle from south-west to north-east with the margin.
  void fitBounds(double latMin, double lonMin, double latMax, double lonMax);
  void setView(double cx, double cy, double zoom);
  MapViewState view() const;
  QPointF latLngToScreen(double latitude, double longitude) const;
  // The tile zoom drawn at the current zoom.
  int tileZoom() const;
  // The User-Agent of every tile request.
  static QByteArray userAgent();
  // Tiles asked for and not answered yet.
  int pendingTiles() const { return int(m_pending.size()); }
  int loadedTiles() const { return m_tiles.count(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QString tileKey(int z, int x, int y) const;
  void request(int z, int x, int y);
  void tileArrived(QNetworkReply* reply, const QString& key);
  void clampCentre();
  void applyFit();
  void place(double cx, double cy, double zoom);

  MapSample m_sample;
  double m_heightMin, m_heightMax;
  MapTileSource m_source;
  double m_cx = 0.5, m_cy = 0.5, m_zoom = 2;
  std::optional<std::array<double, 4>> m_pendingFit;
  std::optional<QPointF> m_dragFrom;
  QNetworkAccessManager* m_net;
  QCache<QString, QImage> m_tiles;
  std::map<QString, QNetworkReply*> m_pending;
  QSet<QString> m_failed;
  // The overlay is drawn again only for a new view.
  QImage m_overlay;
  std::optional<MapCloudPainter> m_overlayPainter;
};

class MapViewerScreen : public Screen {
  Q_OBJECT
 public:
  explicit MapViewerScreen(std::vector<double> sample, QWidget* parent = nullptr);
  void refresh() override;
  void setSatellite(bool on);
  bool satellite() const { return m_satellite; }
  const MapBounds& bounds() const { return m_bounds; }
  MapView* mapView() const { return m_map; }
  QToolButton* streetButton() const { return m_streetButton; }
  QToolButton* satelliteButton() const { return m_satelliteButton; }

 private:
  MapBounds m_bounds;
  bool m_satellite = false;
  MapView* m_map;
  QToolButton* m_streetButton;
  QToolButton* m_satelliteButton;
};

// Shows the map viewer of a sample over `context`'s window; nothing for an
// empty sample.
void openMapViewer(QWidget* context, std::vector<double> sample);

}  // namespace quarlis::app

/*
 * Shows a point sample over web map tiles, with every position passing through web Mercator
 * coordinates on a unit square. The screen computes the sample's extent and hands the points to
 * the map widget, which fits them once it has a usable size. Each paint turns the centre and zoom
 * into a range of tiles, draws those in memory and requests the others; an arriving tile schedules
 * the next paint. The points lie in a separate overlay image that is kept while the view stays the
 * same. A requested fit is repeated at every resize until the view is set or moved by hand.
 */
#include "app/viewer/map_screen.h"

#include "app/core/app_info.h"
#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/widgets/icons.h"

#include <QButtonGroup>
#include <QDir>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QStandardPaths>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quarlis::app {

namespace mercator {

// The latitude where the square map ends.
constexpr double maxLatitude = 85.0511287798066;
constexpr double earthRadius = 6378137.0;

QPointF unit(double latitude, double longitude)
{
  const double phi = std::clamp(latitude, -maxLatitude, maxLatitude) * std::numbers::pi / 180;
  const double x = (longitude + 180.0) / 360.0;
  // The equator gives tan(pi/4) = 1, whose logarithm is 0, so y = 0.5. At the largest latitude the
  // logarithm reaches pi and y = 0; without the clamp above, a pole would run to infinity.
  const double y = 0.5 - std::log(std::tan(std::numbers::pi / 4 + phi / 2)) / (2 * std::numbers::pi);
  return {x, y};
}

QPointF metres(double latitude, double longitude)
{
  const QPointF u = unit(latitude, longitude);
  const double half = std::numbers::pi * earthRadius;
  // The unit square's y grows southwards and the metres grow northwards, hence the swapped
  // subtraction. Longitude 180 gives x = 1 and so half the world's width, about 20037508.34 m.
  return {(u.x() - 0.5) * 2 * half, (0.5 - u.y()) * 2 * half};
}

std::pair<int, int> tile(double latitude, double longitude, int z)
{
  const QPointF u = unit(latitude, longitude);
  const int n = 1 << z;
  // Longitude 180 gives x = 1 and would fall in column n, one past the last; the clamp puts it in
  // column n - 1.
  return {std::clamp(int(std::floor(u.x() * n)), 0, n - 1), std::clamp(int(std::floor(u.y() * n)), 0, n - 1)};
}

}  // namespace mercator

MapBounds mapBounds(const std::vector<double>& sample)
{
  // The limits start inverted, so the first number of a column becomes both its minimum and its
  // maximum. A latitude or longitude column without any number stays inverted, which applyFit()
  // recognises.
  MapBounds b;
  // A NaN compares false both ways, so it changes nothing.
  auto widen = [](double v, double& lo, double& hi) {
    if (v < lo)
      lo = v;
    if (v > hi)
      hi = v;
  };
  // The bound drops an incomplete triple at the end: five values count as one point.
  for (size_t i = 0; i + 2 < sample.size(); i += 3) {
    widen(sample[i], b.latMin, b.latMax);
    widen(sample[i + 1], b.lonMin, b.lonMax);
    widen(sample[i + 2], b.heightMin, b.heightMax);
  }
  // Equal heights get a range of 1, so 212.5 to 212.5 becomes 212.5 to 213.5.
  if (!(b.heightMax > b.heightMin))
    b.heightMax = b.heightMin + 1;
  return b;
}

namespace {

// Takes a tile host from the settings, or the fallback when the value does not parse strictly, has
// no host or is neither http nor https.
QString hostSetting(const QString& key, const QString& fallback)
{
  const QUrl url(Prefs::value(key, fallback).toString().trimmed(), QUrl::StrictMode);
  const bool usable = url.isValid() && !url.host().isEmpty() &&
                      (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
  // The tile path is appended as text, so a query or fragment left here would swallow it.
  QString host = usable ? url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment) : fallback;
  // The path templates begin with a slash; one kept here would be doubled.
  while (host.endsWith(QLatin1Char('/')))
    host.chop(1);
  return host;
}

// A snapshot of the view for the overlay painter. It holds a copy, so the painter kept from an
// earlier paint still knows the view it was drawn with.
class ViewCamera : public MapCamera {
 public:
  explicit ViewCamera(MapViewState view) : m_view(view) {}
  QPointF latLngToScreenPoint(double latitude, double longitude) const override
  {
    return m_view.toScreen(mercator::unit(latitude, longitude));
  }
  bool sameView(const MapCamera& other) const override
  {
    // A camera of another type counts as a different view. The exact comparison of the doubles is
    // enough, because an untouched view yields identical values.
    const auto* o = dynamic_cast<const ViewCamera*>(&other);
    return o && o->m_view.cx == m_view.cx && o->m_view.cy == m_view.cy && o->m_view.zoom == m_view.zoom &&
           o->m_view.width == m_view.width && o->m_view.height == m_view.height;
  }

 private:
  MapViewState m_view;
};

}  // namespace

QUrl MapTileSource::tileUrl(int z, int x, int y) const
{
  // The placeholders are replaced by name, so the template alone decides whether the row or the
  // column comes first.
  QString path = pathTemplate;
  path.replace(QStringLiteral("{z}"), QString::number(z));
  path.replace(QStringLiteral("{x}"), QString::number(x));
  path.replace(QStringLiteral("{y}"), QString::number(y));
  return QUrl(host + path);
}

MapTileSource MapTileSource::street()
{
  return {QStringLiteral("street"),
          hostSetting(QStringLiteral("map_tiles_street"), QStringLiteral("https://tile.openstreetmap.org")),
          QStringLiteral("/{z}/{x}/{y}.png"), QStringLiteral("OpenStreetMap contributors")};
}

MapTileSource MapTileSource::satellite()
{
  // This service puts the row before the column: z 3, x 4, y 5 ends in /3/5/4. The id also
  // separates these tiles from street tiles in the cache keys.
  return {QStringLiteral("satellite"),
          hostSetting(QStringLiteral("map_tiles_satellite"), QStringLiteral("https://server.arcgisonline.com")),
          QStringLiteral("/ArcGIS/rest/services/World_Imagery/MapServer/tile/{z}/{y}/{x}"),
          QStringLiteral("Esri World Imagery")};
}

// The side doubles with each zoom level: 256 pixels at zoom 0, 1024 at zoom 2.
double MapViewState::scale() const { return MapView::tileSize * std::exp2(zoom); }

QPointF MapViewState::toScreen(QPointF u) const
{
  return {(u.x() - cx) * scale() + width / 2, (u.y() - cy) * scale() + height / 2};
}

// The exact inverse of toScreen(); the wheel zoom and the choice of visible tiles depend on the
// two agreeing.
QPointF MapViewState::toUnit(QPointF s) const
{
  return {(s.x() - width / 2) / scale() + cx, (s.y() - height / 2) / scale() + cy};
}

// ---------------------------------------------------------------- map view

MapView::MapView(MapSample sample, double heightMin, double heightMax, QWidget* parent)
    : QWidget(parent),
      m_sample(std::move(sample)),
      m_heightMin(heightMin),
      m_heightMax(heightMax),
      m_source(MapTileSource::street()),
      m_net(new QNetworkAccessManager(this)),
      m_tiles(600)
{
  setObjectName(QStringLiteral("mapView"));
  // Without tracking, move events come only while a button is held.
  setMouseTracking(false);
  setMinimumSize(200, 200);
  auto* cache = new QNetworkDiskCache(m_net);
  cache->setCacheDirectory(QStandardPaths::writableLocation(QStandardPaths::CacheLocation) +
                           QStringLiteral("/map_tiles"));
  // This limit of 200 MiB is for the downloaded files on disk. The decoded images are limited
  // separately, to 600, since each is inserted at the default cost of 1.
  cache->setMaximumCacheSize(200LL * 1024 * 1024);
  m_net->setCache(cache);
}

MapView::~MapView()
{
  for (auto& [key, reply] : m_pending) {
    // abort() emits finished, which would call tileArrived() and erase from m_pending during this
    // loop. Disconnecting first prevents that.
    reply->disconnect(this);
    reply->abort();
  }
}

QByteArray MapView::userAgent()
{
  const QString version = AppInfo::version.isEmpty() ? QStringLiteral("0") : AppInfo::version;
  return QStringLiteral("Quarlis/%1 (map viewer)").arg(version).toUtf8();
}

// Drops the requests under way but keeps the loaded tiles: their keys carry the source's id, so
// switching back can draw them at once.
void MapView::setSource(const MapTileSource& source)
{
  m_source = source;
  for (auto& [key, reply] : m_pending) {
    reply->disconnect(this);
    reply->abort();
    // Once disconnected, the reply no longer reaches tileArrived(), which otherwise releases it.
    reply->deleteLater();
  }
  m_pending.clear();
  update();
}

void MapView::fitBounds(double latMin, double lonMin, double latMax, double lonMax)
{
  // Kept until the user moves the map, so that the first camera fits the
  // final size of the widget.
  m_pendingFit = std::array<double, 4>{latMin, lonMin, latMax, lonMax};
  applyFit();
}

void MapView::applyFit()
{
  // With 96 pixels or fewer on a side nothing is left between the margins and the logarithms below
  // would have no valid argument. The fit stays pending for the next resize.
  if (!m_pendingFit || width() <= 2 * fitMargin || height() <= 2 * fitMargin)
    return;
  const auto [latMin, lonMin, latMax, lonMax] = *m_pendingFit;
  // Written as negations so that NaN limits also end here, like the inverted limits of a sample
  // without positions. The whole map is shown instead.
  if (!(latMin <= latMax) || !(lonMin <= lonMax)) {
    place(0.5, 0.5, minZoom);
    return;
  }
  const QPointF sw = mercator::unit(latMin, lonMin), ne = mercator::unit(latMax, lonMax);
  const double dx = std::abs(ne.x() - sw.x()), dy = std::abs(sw.y() - ne.y());
  // The tighter axis decides. For a width of 1000 pixels and dx = 0.001 the limit is log2(904 /
  // 0.256), about 11.8. A single point has no extent on either axis and keeps the maximum zoom.
  double zoom = maxZoom;
  if (dx > 0)
    zoom = std::min(zoom, std::log2((width() - 2 * fitMargin) / (dx * tileSize)));
  if (dy > 0)
    zoom = std::min(zoom, std::log2((height() - 2 * fitMargin) / (dy * tileSize)));
  // The middle is taken on the unit square, not in degrees: Mercator stretches with latitude, and
  // a mean latitude would leave unequal margins above and below.
  place((sw.x() + ne.x()) / 2, (sw.y() + ne.y()) / 2, zoom);
}

void MapView::setView(double cx, double cy, double zoom)
{
  // Otherwise the next resize would replace this view with the old fit.
  m_pendingFit.reset();
  place(cx, cy, zoom);
}

// Sets the view without touching the pending fit, so that applyFit() can use it repeatedly.
void MapView::place(double cx, double cy, double zoom)
{
  m_cx = cx;
  m_cy = cy;
  m_zoom = std::clamp(zoom, minZoom, maxZoom);
  clampCentre();
  update();
}

void MapView::clampCentre()
{
  // Only the centre is held on the map; the edges of the widget may reach beyond it.
  m_cx = std::clamp(m_cx, 0.0, 1.0);
  m_cy = std::clamp(m_cy, 0.0, 1.0);
}

MapViewState MapView::view() const { return {m_cx, m_cy, m_zoom, double(width()), double(height())}; }

QPointF MapView::latLngToScreen(double latitude, double longitude) const
{
  return view().toScreen(mercator::unit(latitude, longitude));
}

// Rounding picks the nearest level: zoom 13.4 draws level 13 enlarged by 2^0.4, about 1.32. Zoom
// 21 stays at level 19, enlarged four times.
int MapView::tileZoom() const { return std::clamp(int(std::lround(m_zoom)), 0, nativeMaxZoom); }

QString MapView::tileKey(int z, int x, int y) const
{
  return m_source.id + QLatin1Char('/') + QString::number(z) + QLatin1Char('/') + QString::number(x) +
         QLatin1Char('/') + QString::number(y);
}

void MapView::request(int z, int x, int y)
{
  const QString key = tileKey(z, x, y);
  // paintEvent() calls this for every missing tile at every paint, so loaded, pending and failed
  // tiles must be turned away here.
  if (m_tiles.contains(key) || m_pending.count(key) || m_failed.contains(key))
    return;
  QNetworkRequest r(m_source.tileUrl(z, x, y));
  r.setHeader(QNetworkRequest::UserAgentHeader, userAgent());
  r.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
  r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  // In milliseconds. A transfer that times out finishes with an error and its tile counts as
  // failed.
  r.setTransferTimeout(20000);
  QNetworkReply* reply = m_net->get(r);
  m_pending[key] = reply;
  connect(reply, &QNetworkReply::finished, this, [this, reply, key] { tileArrived(reply, key); });
}

void MapView::tileArrived(QNetworkReply* reply, const QString& key)
{
  // Deletion is deferred, so the reply can still be read below, and each return path is covered.
  reply->deleteLater();
  const auto it = m_pending.find(key);
  // Only the reply registered under this key may deliver its tile.
  if (it == m_pending.end() || it->second != reply)
    return;
  m_pending.erase(it);
  // The image stays null after a network error and also when the data can't be decoded; both are
  // treated as failure.
  QImage image;
  if (reply->error() == QNetworkReply::NoError)
    image = QImage::fromData(reply->readAll());
  // A failed tile stays blank rather than being asked for at every repaint.
  if (image.isNull())
    m_failed.insert(key);
  else
    m_tiles.insert(key, new QImage(std::move(image)));
  update();
}

void MapView::resizeEvent(QResizeEvent* event)
{
  QWidget::resizeEvent(event);
  applyFit();
}

void MapView::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.fillRect(rect(), QColor(0xE5, 0xE3, 0xDF));
  const MapViewState v = view();
  const int z = tileZoom();
  const int n = 1 << z;
  // Above the native zoom the tiles are enlarged.
  const double tilePx = tileSize * std::exp2(m_zoom - z);
  const QPointF topLeft = v.toUnit({0, 0}), bottomRight = v.toUnit({v.width, v.height});
  // Columns may run below 0 or past n - 1 because the map repeats sideways; rows are cut off at
  // its top and bottom.
  const int x0 = int(std::floor(topLeft.x() * n)), x1 = int(std::floor(bottomRight.x() * n));
  const int y0 = std::max(0, int(std::floor(topLeft.y() * n))), y1 = std::min(n - 1, int(std::floor(bottomRight.y() * n)));
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      // In C++ the remainder keeps the sign, hence the second step: with n = 4, column -1 fetches
      // tile 3. The corner below uses the unwrapped column, so the copy lands in its own place.
      const int wrapped = ((x % n) + n) % n;
      const QPointF corner = v.toScreen({double(x) / n, double(y) / n});
      const QRectF target(corner, QSizeF(tilePx, tilePx));
      if (const QImage* image = m_tiles.object(tileKey(z, wrapped, y)))
        p.drawImage(target, *image);
      else
        request(z, wrapped, y);
    }

  // The overlay is redrawn only when the view or the sample changed.
  MapCloudPainter painter(std::make_shared<ViewCamera>(v), m_sample, m_heightMin, m_heightMax);
  // The size is compared in device pixels, so a changed pixel ratio also forces a redraw.
  if (!m_overlayPainter || painter.shouldRepaint(*m_overlayPainter) || m_overlay.size() != size() * devicePixelRatioF()) {
    m_overlay = QImage(size() * devicePixelRatioF(), QImage::Format_ARGB32_Premultiplied);
    // With the ratio set, the overlay is painted in logical pixels, the units the camera returns.
    m_overlay.setDevicePixelRatio(devicePixelRatioF());
    // A new QImage has undefined content.
    m_overlay.fill(Qt::transparent);
    QPainter overlay(&m_overlay);
    overlay.setRenderHint(QPainter::Antialiasing, true);
    painter.paint(overlay, QSizeF(size()));
    m_overlayPainter = std::move(painter);
  }
  p.drawImage(QPointF(0, 0), m_overlay);

  // The attribution, bottom right.
  QFont font = p.font();
  font.setPixelSize(11);
  p.setFont(font);
  const QString text = m_source.attribution;
  const QRectF box = QFontMetricsF(font).boundingRect(text).adjusted(-6, -3, 6, 3);
  const QRectF placed(QPointF(width() - box.width(), height() - box.height()), box.size());
  p.fillRect(placed, QColor(255, 255, 255, 200));
  p.setPen(QColor(0x33, 0x33, 0x33));
  p.drawText(placed, Qt::AlignCenter, text);
}

void MapView::wheelEvent(QWheelEvent* event)
{
  const double steps = event->angleDelta().y() / 120.0;
  if (steps == 0)
    return;
  // The point under the pointer stays where it is.
  m_pendingFit.reset();
  // One wheel notch is 120 units and changes the zoom by half a level. The unit point under the
  // pointer is read before and after, and the centre moves by the difference. At a zoom limit both
  // are equal and nothing shifts.
  const QPointF at = event->position();
  const QPointF before = view().toUnit(at);
  m_zoom = std::clamp(m_zoom + steps * 0.5, minZoom, maxZoom);
  const QPointF after = view().toUnit(at);
  m_cx += before.x() - after.x();
  m_cy += before.y() - after.y();
  clampCentre();
  update();
  event->accept();
}

void MapView::mousePressEvent(QMouseEvent* event)
{
  if (event->button() == Qt::LeftButton)
    m_dragFrom = event->position();
}

void MapView::mouseMoveEvent(QMouseEvent* event)
{
  if (!m_dragFrom)
    return;
  // Dropped on the first movement rather than on the press, so a plain click keeps the fit.
  m_pendingFit.reset();
  const QPointF delta = event->position() - *m_dragFrom;
  // The anchor advances with each event, so every delta covers only the latest step.
  m_dragFrom = event->position();
  const double s = view().scale();
  // The centre moves against the pointer, which makes the map follow it.
  m_cx -= delta.x() / s;
  m_cy -= delta.y() / s;
  clampCentre();
  update();
}

void MapView::mouseReleaseEvent(QMouseEvent*) { m_dragFrom.reset(); }

// ---------------------------------------------------------------- screen

MapViewerScreen::MapViewerScreen(std::vector<double> sample, QWidget* parent) : Screen(parent)
{
  setObjectName(QStringLiteral("mapViewerScreen"));
  setWindowTitle(l10n::tr("cloud_on_map"));
  // Must come before the next statement, which moves the sample away.
  m_bounds = mapBounds(sample);
  auto shared = std::make_shared<const std::vector<double>>(std::move(sample));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(8, 6, 12, 6);
  auto* back = new QToolButton(this);
  back->setObjectName(QStringLiteral("back"));
  back->setIcon(materialIcon(QStringLiteral("arrow_back")));
  auto* title = new QLabel(l10n::tr("cloud_on_map"), this);
  title->setProperty("role", "title");
  bar->addWidget(back);
  bar->addWidget(title, 1);
  auto choice = [this, bar](const char* name, const QString& icon, const QString& text) {
    auto* b = new QToolButton(this);
    b->setObjectName(QLatin1String(name));
    b->setIcon(materialIcon(icon));
    b->setText(text);
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setCheckable(true);
    bar->addWidget(b);
    return b;
  };
  m_streetButton = choice("mapStreet", QStringLiteral("map"), l10n::tr("map_tab"));
  m_satelliteButton = choice("mapSatellite", QStringLiteral("satellite_alt"), l10n::tr("satellite"));
  auto* group = new QButtonGroup(this);
  group->setExclusive(true);
  group->addButton(m_streetButton);
  group->addButton(m_satelliteButton);
  column->addLayout(bar);
  m_map = new MapView(shared, m_bounds.heightMin, m_bounds.heightMax, this);
  column->addWidget(m_map, 1);
  // The layout has not sized the map yet; the fit is remembered and repeated on resize.
  m_map->fitBounds(m_bounds.latMin, m_bounds.lonMin, m_bounds.latMax, m_bounds.lonMax);

  // clicked is not emitted by setChecked(), so refresh() can set the buttons without calling back
  // into setSatellite().
  connect(m_streetButton, &QToolButton::clicked, this, [this] { setSatellite(false); });
  connect(m_satelliteButton, &QToolButton::clicked, this, [this] { setSatellite(true); });
  connect(back, &QToolButton::clicked, this, [this] {
    // A top-level screen is closed; one embedded in another widget deletes itself.
    if (isWindow())
      close();
    else
      deleteLater();
  });
  refresh();
}

void MapViewerScreen::setSatellite(bool on)
{
  // Choosing the current source again leaves its running requests alone.
  if (on != m_satellite || m_map->source().id != (on ? QLatin1String("satellite") : QLatin1String("street"))) {
    m_satellite = on;
    m_map->setSource(on ? MapTileSource::satellite() : MapTileSource::street());
  }
  refresh();
}

void MapViewerScreen::refresh()
{
  m_streetButton->setChecked(!m_satellite);
  m_satelliteButton->setChecked(m_satellite);
}

void openMapViewer(QWidget* context, std::vector<double> sample)
{
  // Fewer than three values do not make a point.
  if (sample.size() < 3)
    return;
  pushFullPage(context, new MapViewerScreen(std::move(sample)));
}

}  // namespace quarlis::app

// The map viewer: web Mercator positions against PROJ's cs2cs, the tiles a
// loopback tile server is asked for (street map and satellite, with the
// User-Agent), the sample's bounds, and the screen with the sample coloured
// by height.
#include "app/viewer/map_screen.h"

#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "testing/peers.h"
#include "testing/qt/loopback_http.h"
#include "testing/qt/widget_test.h"

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QPointer>
#include <QPainter>
#include <QToolButton>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace quarlis::app {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

// Pi times the radius of 6378137 m.
constexpr double half = 20037508.342789244;  // half the EPSG:3857 world, metres

// The tile cache goes into the run's sandbox, not the user's cache.
class CacheInSandbox : public ::testing::Environment {
 public:
  // Runs before the first test, and so before any MapView looks up its cache folder.
  void SetUp() override { qputenv("XDG_CACHE_HOME", QFile::encodeName(quarlis::testing::sandboxFolder() + "/cache")); }
};
::testing::Environment* const cacheInSandbox = ::testing::AddGlobalTestEnvironment(new CacheInSandbox);

struct Place {
  double lat, lon;
};
// Both hemispheres on each axis, the origin, and a point just short of the 180° edge. The last one
// also lies barely north of the equator: at zoom 2 it belongs to row 1, while latitude 0 itself
// belongs to row 2.
const Place places[] = {{48.8566, 2.3522},  {-33.8688, 151.2093}, {0, 0},          {64.1466, -21.9426},
                        {-54.8019, -68.303}, {45.76, 4.8357},     {1e-7, 179.9999}};

// cs2cs's EPSG:3857 metres of every place (EPSG:4326 takes latitude first).
std::vector<QPointF> cs2cs()
{
  std::ostringstream in;
  // The default of six significant digits would turn 151.2093 into 151.209 and 179.9999 into 180.
  in.precision(12);
  for (const Place& p : places)
    in << p.lat << ' ' << p.lon << '\n';
  const auto run = quarlis::testing::runPeer({"cs2cs", "-f", "%.6f", "EPSG:4326", "EPSG:3857"}, "proj-bin", in.str());
  // An ASSERT can't be used in a function that returns a value; the caller stops instead when the
  // number of results is wrong.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::vector<QPointF> out;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    double x = 0, y = 0;
    // Anything after the first two fields, such as a height, is left unread.
    fields >> x >> y;
    out.emplace_back(x, y);
  }
  return out;
}

TEST(MapMercator, TilesAndScreenAgreeWithCs2cs)
{
  const std::vector<QPointF> theirs = cs2cs();
  ASSERT_EQ(theirs.size(), std::size(places));
  // The widget is never shown or painted, so it needs no sample; only its projection is used. Its
  // size puts the centre at pixel (450, 350).
  MapView view(nullptr, 0, 1);
  view.resize(900, 700);
  for (size_t i = 0; i < theirs.size(); ++i) {
    const Place& p = places[i];
    SCOPED_TRACE(std::to_string(p.lat) + " " + std::to_string(p.lon));
    const QPointF ours = mercator::metres(p.lat, p.lon);
    // Agreement within a millimetre.
    EXPECT_NEAR(ours.x(), theirs[i].x(), 1e-3);
    EXPECT_NEAR(ours.y(), theirs[i].y(), 1e-3);
    // The tile and the screen position from cs2cs's metres.
    for (int z : {2, 11, 19}) {
      // Tile numbers are worked out again from the peer's metres, without the latitude formula
      // under test. The cap on the column mirrors the clamp in tile().
      const double n = std::exp2(z);
      const int tx = int(std::floor((theirs[i].x() + half) / (2 * half) * n));
      const int ty = int(std::floor((half - theirs[i].y()) / (2 * half) * n));
      EXPECT_EQ(mercator::tile(p.lat, p.lon, z), (std::pair<int, int>(std::min(tx, int(n) - 1), ty))) << z;
    }
    // Both zoom limits and a fractional level between them.
    for (double zoom : {2.0, 13.4, 21.0}) {
      // The view centred 300 m west and 200 m south of the place.
      const QPointF centre(theirs[i].x() - 300, theirs[i].y() - 200);
      view.setView((centre.x() + half) / (2 * half), (half - centre.y()) / (2 * half), zoom);
      // At zoom 21 a pixel covers about 0.0746 m, so the 300 m offset puts the place some 4019
      // pixels right of the centre. Positions outside the widget are therefore checked too.
      const double metresPerPixel = 2 * half / (256 * std::exp2(zoom));
      const QPointF expected((theirs[i].x() - centre.x()) / metresPerPixel + 450,
                             (centre.y() - theirs[i].y()) / metresPerPixel + 350);
      const QPointF got = view.latLngToScreen(p.lat, p.lon);
      // The millimetre allowed above, converted to pixels: about 0.013 at zoom 21. The small
      // constant covers rounding at low zooms.
      EXPECT_NEAR(got.x(), expected.x(), 1e-3 / metresPerPixel + 1e-6) << zoom;
      EXPECT_NEAR(got.y(), expected.y(), 1e-3 / metresPerPixel + 1e-6) << zoom;
    }
  }
}

TEST(MapBoundsTest, Extents)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> sample;
    // Listed in member order: minimum and maximum of latitude, then of longitude, then of height.
    // In the NaN case a point with one bad value still counts in its other columns, which is how
    // 4.9 becomes the largest longitude.
    MapBounds want;
  } cases[] = {
      {"equal heights", {45.1, 4.8, 212.5, 45.2, 4.9, 212.5}, {45.1, 45.2, 4.8, 4.9, 212.5, 213.5}},
      {"NaN ignored", {45.1, nan, 10, nan, 4.9, nan, 45.3, 4.7, 14}, {45.1, 45.3, 4.7, 4.9, 10, 14}},
      {"one point", {-10, 20, -3}, {-10, -10, 20, 20, -3, -2}},
      {"partial triple ignored", {1, 2, 3, 9, 9}, {1, 1, 2, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MapBounds b = mapBounds(c.sample);
    // Exact equality is right here, since the limits are values copied from the sample, apart from
    // the raised height maximum.
    EXPECT_EQ(b.latMin, c.want.latMin);
    EXPECT_EQ(b.latMax, c.want.latMax);
    EXPECT_EQ(b.lonMin, c.want.lonMin);
    EXPECT_EQ(b.lonMax, c.want.lonMax);
    EXPECT_EQ(b.heightMin, c.want.heightMin);
    EXPECT_EQ(b.heightMax, c.want.heightMax);
  }
}

TEST(MapTileSourceTest, HostsFromSettings)
{
  // A value left in the settings would hide the built-in hosts.
  Prefs::remove(QStringLiteral("map_tiles_street"));
  Prefs::remove(QStringLiteral("map_tiles_satellite"));
  EXPECT_TRUE(MapTileSource::street().tileUrl(3, 4, 5).toString().startsWith("https://"));
  EXPECT_TRUE(MapTileSource::street().tileUrl(3, 4, 5).toString().endsWith("/3/4/5.png"));
  EXPECT_TRUE(MapTileSource::satellite().tileUrl(3, 4, 5).toString().startsWith("https://"));
  // The arguments are z, x, y, but this path wants the row 5 before the column 4.
  EXPECT_TRUE(MapTileSource::satellite().tileUrl(3, 4, 5).toString().endsWith(
      "/ArcGIS/rest/services/World_Imagery/MapServer/tile/3/5/4"));
  EXPECT_EQ(MapTileSource::street().attribution, QStringLiteral("OpenStreetMap contributors"));
  EXPECT_EQ(MapTileSource::satellite().attribution, QStringLiteral("Esri World Imagery"));
  // A host that is not http(s) is not used.
  for (const char* bad : {"file:///etc", "javascript:x", "not a url", ""}) {
    // The file and javascript values parse to a scheme other than http or https, which sends them
    // to the fallback.
    Prefs::setValue(QStringLiteral("map_tiles_street"), QString::fromUtf8(bad));
    EXPECT_TRUE(MapTileSource::street().host.startsWith("https://")) << bad;
  }
  Prefs::setValue(QStringLiteral("map_tiles_street"), QStringLiteral("https://tiles.example.org/"));
  // The slash at the end of the setting must not appear twice.
  EXPECT_EQ(MapTileSource::street().tileUrl(1, 0, 1).toString(), QStringLiteral("https://tiles.example.org/1/0/1.png"));
  Prefs::remove(QStringLiteral("map_tiles_street"));
}

// A tile: pale ground, a darker border, so that the seams show.
QByteArray tilePng(QColor ground)
{
  QImage image(256, 256, QImage::Format_RGB32);
  image.fill(ground);
  QPainter p(&image);
  p.setPen(ground.darker(130));
  // A one-pixel outline reaches one pixel beyond the given width and height, so 255 draws on the
  // outermost pixels of the 256-pixel image.
  p.drawRect(0, 0, 255, 255);
  // Painting has to end before the image is encoded.
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// A small survey near Lyon: a 60 m × 40 m slope rising to the north-east.
std::vector<double> survey()
{
  // Latitude grows with i and longitude with j, so the first point is the south-west corner and
  // the lowest, at 170 m. The last is the north-east corner and the highest, at 170 + 7.8 + 3.9 =
  // 181.7 m. The screen test relies on this order.
  std::vector<double> s;
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 40; ++j) {
      s.push_back(45.7600 + i * 0.00001);
      s.push_back(4.8350 + j * 0.00002);
      s.push_back(170.0 + i * 0.2 + j * 0.1);
    }
  return s;
}

TEST(MapViewerScreenTest, TileRequestsAndTheSampleByHeight)
{
  quarlis::testing::LoopbackServer server;
  const std::vector<double> sample = survey();
  const MapBounds b = mapBounds(sample);
  // Every tile around the survey at every native zoom, both layouts.
  const QByteArray street = tilePng(QColor(0xF2, 0xEF, 0xE9)), imagery = tilePng(QColor(0x4A, 0x5D, 0x3F));
  // The zoom chosen by the fit depends on the widget's size, so a block of nine by nine tiles is
  // prepared at each level.
  for (int z = 2; z <= MapView::nativeMaxZoom; ++z) {
    const auto [cx, cy] = mercator::tile((b.latMin + b.latMax) / 2, (b.lonMin + b.lonMax) / 2, z);
    for (int x = cx - 4; x <= cx + 4; ++x)
      for (int y = cy - 4; y <= cy + 4; ++y) {
        server.answer(QStringLiteral("/%1/%2/%3.png").arg(z).arg(x).arg(y), {200, street});
        server.answer(QStringLiteral("/ArcGIS/rest/services/World_Imagery/MapServer/tile/%1/%2/%3").arg(z).arg(y).arg(x),
                      {200, imagery});
      }
  }
  // Set before the screen exists, because its constructor already reads the street host.
  Prefs::setValue(QStringLiteral("map_tiles_street"), server.root().toString());
  Prefs::setValue(QStringLiteral("map_tiles_satellite"), server.root().toString());

  MapViewerScreen screen(sample);
  screen.resize(1000, 720);
  screen.show();
  MapView* map = screen.mapView();
  // No request is pending before the first paint either, so at least one loaded tile is required
  // as well.
  ASSERT_TRUE(waitFor([&] { return map->loadedTiles() > 0 && map->pendingTiles() == 0; }, 20000));
  EXPECT_FALSE(screen.satellite());
  EXPECT_TRUE(screen.streetButton()->isChecked());
  EXPECT_EQ(map->source().attribution, QStringLiteral("OpenStreetMap contributors"));

  // The fit: every sample point inside the 48-pixel margin, one side touching it.
  double left = 1e9, right = -1e9, top = 1e9, bottom = -1e9;
  for (size_t i = 0; i < sample.size(); i += 3) {
    const QPointF p = map->latLngToScreen(sample[i], sample[i + 1]);
    left = std::min(left, p.x()), right = std::max(right, p.x());
    top = std::min(top, p.y()), bottom = std::max(bottom, p.y());
  }
  EXPECT_GE(left, 48 - 1e-6);
  EXPECT_GE(top, 48 - 1e-6);
  EXPECT_LE(right, map->width() - 48 + 1e-6);
  EXPECT_LE(bottom, map->height() - 48 + 1e-6);
  // The tighter axis fills the space between the margins. The fit is centred, so checking the left
  // and top sides covers the right and bottom ones.
  EXPECT_TRUE(std::abs(left - 48) < 0.5 || std::abs(top - 48) < 0.5);
  EXPECT_LE(map->view().zoom, MapView::maxZoom);
  EXPECT_EQ(map->tileZoom(), std::min(int(std::lround(map->view().zoom)), 19));

  // Street tiles as z/x/y, each with the User-Agent.
  const int z = map->tileZoom();
  // The first sample point is visible after the fit, so the tile holding it must have been
  // requested.
  const auto [tx, ty] = mercator::tile(sample[0], sample[1], z);
  EXPECT_TRUE(server.targets.contains(QStringLiteral("/%1/%2/%3.png").arg(z).arg(tx).arg(ty)))
      << server.targets.join(' ').toStdString();
  ASSERT_FALSE(server.heads.isEmpty());
  for (const QByteArray& head : server.heads)
    EXPECT_TRUE(head.contains("\r\nUser-Agent: Quarlis/")) << head.toStdString();

  // The sample coloured by height: blue at its lowest point, red at its highest.
  const QImage shot = screen.grab().toImage();
  saveScreenshot(&screen, QStringLiteral("map_viewer_street"));
  // The map sits below the title bar, so its coordinates are shifted into those of the grabbed
  // screen.
  const QPointF lowest = map->mapTo(&screen, map->latLngToScreen(sample[0], sample[1]).toPoint());
  const QPointF highest = map->mapTo(&screen, map->latLngToScreen(sample[sample.size() - 3], sample[sample.size() - 2]).toPoint());
  const QColor low = shot.pixelColor(lowest.toPoint()), high = shot.pixelColor(highest.toPoint());
  // The street tile's ground has red 242 and blue 233. A gap of 60 can't come from the bare map in
  // either direction, so a missing overlay fails both checks.
  EXPECT_GT(low.blue(), low.red() + 60) << low.name().toStdString();
  EXPECT_GT(high.red(), high.blue() + 60) << high.name().toStdString();

  // Satellite: rows before columns, the imagery's attribution.
  server.targets.clear();
  server.heads.clear();
  screen.satelliteButton()->click();
  EXPECT_TRUE(screen.satellite());
  EXPECT_EQ(map->source().attribution, QStringLiteral("Esri World Imagery"));
  // Switching clears the pending requests, so the count alone could be zero before the repaint has
  // asked for anything.
  ASSERT_TRUE(waitFor([&] { return !server.targets.isEmpty() && map->pendingTiles() == 0; }, 20000));
  // The level and tile numbers from the street check still hold, since a change of source leaves
  // the view as it was.
  EXPECT_TRUE(server.targets.contains(
      QStringLiteral("/ArcGIS/rest/services/World_Imagery/MapServer/tile/%1/%2/%3").arg(z).arg(ty).arg(tx)))
      << server.targets.join(' ').toStdString();
  for (const QByteArray& head : server.heads)
    EXPECT_TRUE(head.contains("\r\nUser-Agent: Quarlis/")) << head.toStdString();
  saveScreenshot(&screen, QStringLiteral("map_viewer_satellite"));

  // Wheel zoom keeps the point under the pointer; a drag moves the map.
  const QPointF under(300, 200);
  const QPointF before = map->view().toUnit(under);
  // An angle of 120 is one notch, half a zoom level.
  QWheelEvent wheel(under, map->mapToGlobal(under), {}, {0, 120}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                    false);
  const double zoomBefore = map->view().zoom;
  QApplication::sendEvent(map, &wheel);
  // At the deepest zoom the wheel can't go further; the point must stay put all the same.
  if (zoomBefore < MapView::maxZoom)
    EXPECT_GT(map->view().zoom, zoomBefore);
  const QPointF after = map->view().toUnit(under);
  EXPECT_NEAR(after.x(), before.x(), 1e-12);
  EXPECT_NEAR(after.y(), before.y(), 1e-12);
  // The settings would otherwise still name this test's server in later tests.
  Prefs::remove(QStringLiteral("map_tiles_street"));
  Prefs::remove(QStringLiteral("map_tiles_satellite"));
}

TEST(MapViewerScreenTest, ZoomLimits)
{
  // One point: the deepest zoom; the whole world: the shallowest.
  MapViewerScreen one({45.76, 4.835, 170});
  one.resize(800, 600);
  one.show();
  // The fit needs a laid-out map, so the test waits for its width first.
  ASSERT_TRUE(waitFor([&] { return one.mapView()->width() > 200; }));
  EXPECT_TRUE(waitFor([&] { return one.mapView()->view().zoom == MapView::maxZoom; }));
  // Zoom 21 enlarges tiles of level 19.
  EXPECT_EQ(one.mapView()->tileZoom(), MapView::nativeMaxZoom);
  EXPECT_EQ(one.bounds().heightMax, 171);
  // The width spans 358/360 of the map: log2(704 / (0.994 x 256)) is about 1.5, which is raised to
  // the minimum of 2.
  MapViewerScreen world({-80, -179, 0, 80, 179, 1});
  world.resize(800, 600);
  world.show();
  EXPECT_TRUE(waitFor([&] { return world.mapView()->view().zoom == MapView::minZoom; }));
}

TEST(MapViewerScreenTest, OpensOnlyForASample)
{
  QWidget home;
  home.resize(900, 600);
  auto shown = [] {
    // Searching the top-level widgets also checks that the viewer opens as a window of its own.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* m = qobject_cast<MapViewerScreen*>(w); m && m->isVisible())
        return m;
    return static_cast<MapViewerScreen*>(nullptr);
  };
  openMapViewer(&home, {});
  // Two values are not a whole point.
  openMapViewer(&home, {45.0, 4.0});
  EXPECT_EQ(shown(), nullptr);
  openMapViewer(&home, {45.0, 4.0, 120.0});
  MapViewerScreen* screen = shown();
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->size(), home.size());
  // Becomes null when the screen is deleted, which shows that going back destroys it and doesn't
  // merely hide it. The deletion may be deferred, hence the wait.
  QPointer<MapViewerScreen> alive(screen);
  screen->findChild<QToolButton*>(QStringLiteral("back"))->click();
  EXPECT_TRUE(waitFor([&] { return alive.isNull(); }));
}

}  // namespace
}  // namespace quarlis::app

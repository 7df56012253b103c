// The map sample file and its painter, drawn into images through a
// Web-Mercator camera of the test's own: where the dots land, their height
// colours, the canvas margin and when a new painter repaints.
#include "app/viewer/map_viewer.h"

#include "testing/qt/widget_test.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPainter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace quarlis::app {
namespace {

// Standard Web-Mercator tiles of 256 px: the view's centre at the canvas centre.
class MercatorCamera : public MapCamera {
 public:
  MercatorCamera(double lat, double lon, double zoom, QSizeF canvas) : m_lat(lat), m_lon(lon), m_zoom(zoom), m_canvas(canvas) {}
  QPointF world(double lat, double lon) const
  {
    const double scale = 256 * std::pow(2.0, m_zoom), phi = lat * std::numbers::pi / 180;
    return {(lon + 180) / 360 * scale,
            (1 - std::log(std::tan(phi) + 1 / std::cos(phi)) / std::numbers::pi) / 2 * scale};
  }
  QPointF latLngToScreenPoint(double lat, double lon) const override
  {
    return world(lat, lon) - world(m_lat, m_lon) + QPointF(m_canvas.width() / 2, m_canvas.height() / 2);
  }
  bool sameView(const MapCamera& other) const override
  {
    const auto* o = dynamic_cast<const MercatorCamera*>(&other);
    return o && o->m_lat == m_lat && o->m_lon == m_lon && o->m_zoom == m_zoom && o->m_canvas == m_canvas;
  }
  // The latitude and longitude that land on canvas pixel (x, y).
  std::pair<double, double> at(double x, double y) const
  {
    const double scale = 256 * std::pow(2.0, m_zoom);
    const QPointF w = world(m_lat, m_lon) + QPointF(x - m_canvas.width() / 2, y - m_canvas.height() / 2);
    const double lon = w.x() / scale * 360 - 180;
    const double lat = std::atan(std::sinh(std::numbers::pi * (1 - 2 * w.y() / scale))) * 180 / std::numbers::pi;
    return {lat, lon};
  }

 private:
  double m_lat, m_lon, m_zoom;
  QSizeF m_canvas;
};

void writeBytes(const QString& path, const QByteArray& bytes)
{
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

QByteArray doubles(const std::vector<double>& values)
{
  QByteArray out;
  for (double v : values) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int b = 0; b < 8; ++b)
      out.append(char((bits >> (8 * b)) & 0xff));
  }
  return out;
}

// The hue in degrees of a painted pixel, or -1 where nothing is painted.
int hueAt(const QImage& img, QPointF p)
{
  const QColor c = img.pixelColor(int(std::floor(p.x())), int(std::floor(p.y())));
  return c.alpha() == 0 ? -1 : c.hsvHue();
}

int paintedPixels(const QImage& img)
{
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      n += qAlpha(img.pixel(x, y)) != 0;
  return n;
}

TEST(MapSample, FileSizesAndNames)
{
  QTemporaryDir dir;
  const std::vector<double> five = {45.25, 5.75, 212.5, 45.5, 6.0};
  struct Case {
    const char* name;
    std::optional<QByteArray> bytes;  // none: no file
    qsizetype size;
    std::optional<std::vector<double>> values;
  };
  const Case cases[] = {
      {"one sample and a byte", doubles({45.25, 5.75, 212.5}) + QByteArray(1, '\x7f'), 25,
       std::vector<double>{45.25, 5.75, 212.5}},
      {"five values and seven bytes", doubles(five) + QByteArray(7, '\x01'), 47, five},
      {"empty", QByteArray(), 0, std::vector<double>{}},
      {"missing", std::nullopt, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = dir.filePath(QString::fromLatin1(c.name) + ".mapsample.bin");
    if (c.bytes) {
      ASSERT_EQ(c.bytes->size(), c.size);
      writeBytes(path, *c.bytes);
    }
    EXPECT_EQ(loadMapSample(path), c.values);
  }
  // A folder in the file's place reads as nothing.
  QDir(dir.path()).mkdir("folder.mapsample.bin");
  EXPECT_FALSE(loadMapSample(dir.filePath("folder.mapsample.bin")));

  // The extension is cut as for the layers file; a leading dot is no extension.
  const std::pair<const char*, const char*> names[] = {
      {"/data/scan/nuage.ply", "/data/scan/nuage.mapsample.bin"},
      {"/data/a.b.las", "/data/a.b.mapsample.bin"},
      {".hidden", ".hidden.mapsample.bin"},
  };
  for (const auto& [in, out] : names)
    EXPECT_EQ(mapSidecarFor(in), out) << in;

  // Heights: equal ones give a range of 1 m.
  EXPECT_EQ(mapHeightRange({45, 5, 200, 45.1, 5.1, 200}), std::make_pair(200.0, 201.0));
  EXPECT_EQ(mapHeightRange({45, 5, 210, 45.1, 5.1, 190, 45.2}), std::make_pair(190.0, 210.0));
}

TEST(MapSample, PainterDrawsByHeight)
{
  const QSizeF canvas(200, 150);
  auto camera = std::make_shared<MercatorCamera>(45.19, 5.72, 17, canvas);
  // Samples at pixel centres, heights 100 (lowest) to 126 (highest).
  struct Dot {
    double x, y, h;
    int hue;  // expected: (1 - bucket / 13) * 240
  };
  const Dot dots[] = {
      {20.5, 20.5, 100, 240}, {60.5, 40.5, 126, 0}, {100.5, 75.5, 113, 111},  // 0.5 rounds up to bucket 7
      {140.5, 100.5, 102, 222}, {180.5, 130.5, 90, 240}, {30.5, 120.5, 140, 0},  // clamped below and above
  };
  std::vector<double> values;
  for (const Dot& d : dots) {
    const auto [lat, lon] = camera->at(d.x, d.y);
    values.insert(values.end(), {lat, lon, d.h});
    // The test's camera agrees with itself to well under a pixel.
    const QPointF back = camera->latLngToScreenPoint(lat, lon);
    ASSERT_NEAR(back.x(), d.x, 1e-6);
    ASSERT_NEAR(back.y(), d.y, 1e-6);
  }
  auto sample = std::make_shared<const std::vector<double>>(values);
  QImage img(canvas.toSize(), QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    MapCloudPainter(camera, sample, 100, 126).paint(p, canvas);
  }
  QLabel shown;
  shown.setPixmap(QPixmap::fromImage(img));
  shown.resize(img.size());
  quarlis::testing::saveScreenshot(&shown, QStringLiteral("map_sample_dots"));
  for (const Dot& d : dots) {
    SCOPED_TRACE(d.h);
    EXPECT_NEAR(hueAt(img, {d.x, d.y}), d.hue, 2);
    // Saturation 0.85 and value 0.95 at full opacity.
    const QColor c = img.pixelColor(int(d.x), int(d.y));
    EXPECT_EQ(c.alpha(), 255);
    EXPECT_NEAR(c.hsvSaturationF(), 0.85, 0.01);
    EXPECT_NEAR(c.valueF(), 0.95, 0.01);
    // A dot about 2.6 px across: the pixels two away are bare.
    EXPECT_EQ(hueAt(img, {d.x + 2, d.y}), -1);
  }
  EXPECT_EQ(hueAt(img, {10.5, 140.5}), -1);

  // Equal heights, with the range the map screen gives them: all blue.
  std::vector<double> flat = values;
  for (size_t i = 2; i < flat.size(); i += 3)
    flat[i] = 300;
  const auto [lo, hi] = mapHeightRange(flat);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    MapCloudPainter(camera, std::make_shared<const std::vector<double>>(flat), lo, hi).paint(p, canvas);
  }
  for (const Dot& d : dots)
    EXPECT_EQ(hueAt(img, {d.x, d.y}), 240);
  // A zero span counts as 1 m too; a height that is not a number is the top bucket.
  std::vector<double> odd = {values[0], values[1], NAN};
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    MapCloudPainter(camera, std::make_shared<const std::vector<double>>(odd), 5, 5).paint(p, canvas);
  }
  EXPECT_EQ(hueAt(img, {dots[0].x, dots[0].y}), 0);
}

TEST(MapSample, CanvasMarginAndPartialSample)
{
  // The canvas is 100 x 100 drawn at (10, 10) in a larger image, so that what
  // falls just outside it shows.
  const QSizeF canvas(100, 100);
  auto camera = std::make_shared<MercatorCamera>(48.85, 2.35, 18, canvas);
  struct Case {
    double x, y;
    bool drawn;
  };
  const Case cases[] = {{-3, 50, true}, {-5, 50, false}, {103, 50, true}, {105, 50, false},
                        {50, -3, true}, {50, -5, false}, {50, 103, true}, {50, 105, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << ", " << c.y);
    const auto [lat, lon] = camera->at(c.x + 0.5, c.y + 0.5);
    QImage img(120, 120, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    {
      QPainter p(&img);
      p.translate(10, 10);
      MapCloudPainter(camera, std::make_shared<const std::vector<double>>(std::vector<double>{lat, lon, 1}), 0, 2)
          .paint(p, canvas);
    }
    EXPECT_EQ(paintedPixels(img) > 0, c.drawn);
    if (c.drawn) {
      EXPECT_NE(hueAt(img, {c.x + 10.5, c.y + 10.5}), -1);
    }
  }
  // Five values: one whole sample, one dot.
  const auto [lat, lon] = camera->at(50.5, 50.5);
  QImage one(120, 120, QImage::Format_ARGB32), five(120, 120, QImage::Format_ARGB32);
  for (auto [img, values] : {std::pair{&one, std::vector<double>{lat, lon, 1}},
                             std::pair{&five, std::vector<double>{lat, lon, 1, lat + 1e-5, lon + 1e-5}}}) {
    img->fill(Qt::transparent);
    QPainter p(img);
    MapCloudPainter(camera, std::make_shared<const std::vector<double>>(values), 0, 2).paint(p, canvas);
  }
  EXPECT_GT(paintedPixels(one), 0);
  EXPECT_EQ(one, five);
}

TEST(MapSample, RepaintOnlyForANewViewOrSample)
{
  const QSizeF canvas(100, 100);
  auto camera = std::make_shared<MercatorCamera>(45, 5, 15, canvas);
  auto sameView = std::make_shared<MercatorCamera>(45, 5, 15, canvas);
  auto panned = std::make_shared<MercatorCamera>(45, 5.001, 15, canvas);
  auto zoomed = std::make_shared<MercatorCamera>(45, 5, 16, canvas);
  auto sample = std::make_shared<const std::vector<double>>(std::vector<double>{45, 5, 1});
  auto copy = std::make_shared<const std::vector<double>>(*sample);
  const MapCloudPainter before(camera, sample, 0, 2);
  struct Case {
    const char* name;
    MapCloudPainter next;
    bool repaint;
  };
  const Case cases[] = {
      {"same camera and sample", MapCloudPainter(camera, sample, 0, 2), false},
      {"an equal camera", MapCloudPainter(sameView, sample, 0, 2), false},
      {"panned", MapCloudPainter(panned, sample, 0, 2), true},
      {"zoomed", MapCloudPainter(zoomed, sample, 0, 2), true},
      {"an equal copy of the sample", MapCloudPainter(camera, copy, 0, 2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.next.shouldRepaint(before), c.repaint);
  }
}

}  // namespace
}  // namespace quarlis::app

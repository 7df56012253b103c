// The mini map: its thinning, and its painter on images (a vertical wall,
// the view cone's direction, the colours, a camera outside the cloud).
#include "app/viewer/mini_map.h"

#include "testing/qt/widget_test.h"

#include <QImage>
#include <QLabel>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace quarlis::app {
namespace {

// Lays n points evenly on the line from (0, 0) to (xSpan, ySpan), with the index as z. A single
// point goes to the start, since n - 1 would be a zero divisor. The lower bounds keep their
// defaults, and the pixel positions expected below rely on x and y starting at 0.
CloudData cloudOf(int64_t n, double xSpan, double ySpan)
{
  CloudData d;
  d.count = n;
  d.positions.resize(size_t(3 * n));
  for (int64_t i = 0; i < n; ++i) {
    const double f = n > 1 ? double(i) / double(n - 1) : 0;
    d.positions[size_t(3 * i)] = float(xSpan * f);
    d.positions[size_t(3 * i + 1)] = float(ySpan * f);
    d.positions[size_t(3 * i + 2)] = float(i);
  }
  d.max[0] = xSpan;
  d.max[1] = ySpan;
  return d;
}

TEST(MiniMap, StrideKeepsUnder50000Points)
{
  struct Case {
    int64_t count, kept, stride;
  };
  // 100,000 / 25,000 gives a stride of 4 and 25,000 points. 74,999 rounds down to a stride of 2,
  // which keeps the indices 0 to 74,998. An empty cloud gives an empty list.
  for (const Case c : {Case{10'000, 10'000, 1}, Case{100'000, 25'000, 4}, Case{74'999, 37'500, 2}, Case{1, 1, 1},
                       Case{0, 0, 1}}) {
    SCOPED_TRACE(c.count);
    const CloudData d = cloudOf(c.count, 10, 10);
    const std::vector<float> pts = miniMapPoints(d);
    ASSERT_EQ(int64_t(pts.size()), 2 * c.kept);
    // Samples about seven places along the list; the minimum step of 1 keeps the loop moving when
    // fewer than seven points are kept.
    for (int64_t k = 0; k < c.kept; k += std::max<int64_t>(c.kept / 7, 1)) {
      // Exact comparison is right here, because the coordinates are copied and not computed.
      EXPECT_EQ(pts[size_t(2 * k)], d.positions[size_t(3 * k * c.stride)]);
      EXPECT_EQ(pts[size_t(2 * k + 1)], d.positions[size_t(3 * k * c.stride + 1)]);
    }
  }
}

QImage painted(const MiniMapPainter& map)
{
  QImage image(210, 210, QImage::Format_ARGB32);
  // Starting fully transparent makes pixels the painter never touched recognisable by an alpha of
  // 0.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  map.paint(painter, QRectF(0, 0, 210, 210));
  return image;
}

// Compares channel by channel; the small default tolerance takes up the rounding of the blending.
bool near(QRgb a, QRgb b, int tolerance = 3)
{
  return std::abs(qAlpha(a) - qAlpha(b)) <= tolerance && std::abs(qRed(a) - qRed(b)) <= tolerance &&
         std::abs(qGreen(a) - qGreen(b)) <= tolerance && std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// `src` laid over `dst` (both unpremultiplied).
QRgb over(QRgb src, QRgb dst)
{
  // The colours are weighted by alpha and divided by the result's alpha, so at least one of the
  // two must not be fully transparent. For the cone on the background, 1/3 + 0.8 * 2/3 = 0.867, an
  // alpha of 221.
  const double as = qAlpha(src) / 255.0, ad = qAlpha(dst) / 255.0, a = as + ad * (1 - as);
  auto mix = [&](int s, int d) { return int(std::lround((s * as + d * ad * (1 - as)) / a)); };
  return qRgba(mix(qRed(src), qRed(dst)), mix(qGreen(src), qGreen(dst)), mix(qBlue(src), qBlue(dst)),
               int(std::lround(a * 255)));
}

MiniMapPainter mapOf(const CloudData& d, std::array<double, 3> target, double yaw)
{
  MiniMapPainter map;
  map.pts = std::make_shared<const std::vector<float>>(miniMapPoints(d));
  map.lower = {d.min[0], d.min[1], d.min[2]};
  map.upper = {d.max[0], d.max[1], d.max[2]};
  map.target = target;
  map.yaw = yaw;
  return map;
}

void save(const QImage& image, const QString& name)
{
  // saveScreenshot takes a widget, so the image is shown through a label of its own size.
  QLabel label;
  label.setPixmap(QPixmap::fromImage(image));
  label.resize(image.size());
  quarlis::testing::saveScreenshot(&label, name);
}

TEST(MiniMap, VerticalWallStillDraws)
{
  // Upper x equals lower x: the height decides the scale.
  const CloudData wall = cloudOf(20'000, 0, 10);
  const MiniMapPainter map = mapOf(wall, {0, 5, 0}, 0);
  // The width is raised to 0.001, so the height sets the scale: 194 / 10 = 19.4 pixels per metre.
  // The tiny width moves x to 104.99, hence the wider tolerance for x than for y.
  const QPointF bottom = map.mapped(0, 0, {210, 210}), top = map.mapped(0, 10, {210, 210});
  EXPECT_NEAR(bottom.x(), 105, 0.01);
  EXPECT_NEAR(bottom.y(), 202, 1e-9);
  EXPECT_NEAR(top.y(), 8, 1e-9);
  const QImage image = painted(map);
  save(image, "mini_map_vertical_wall");
  // The line of dots straddles columns 104 and 105: the points' blue-green shows there.
  for (const int y : {20, 60, 150, 190}) {
    // Antialiasing may split a dot between the two columns, so the stronger one counts. The chosen
    // rows avoid the camera's dot at row 105 and the cone, which ends near row 136.
    const QRgb a = image.pixel(104, y), b = image.pixel(105, y);
    EXPECT_GE(std::max(qBlue(a), qBlue(b)), 90) << y;
    EXPECT_GE(std::max(qGreen(a), qGreen(b)), 65) << y;
  }
  EXPECT_TRUE(near(image.pixel(60, 60), MiniMapPainter::background));
}

TEST(MiniMap, ConeColoursAndCamera)
{
  // Four points on the diagonal stay clear of the pixels sampled below.
  const CloudData square = cloudOf(4, 10, 10);
  struct Case {
    const char* name;
    double yaw;
    QPointF towards;  // unit direction of the cone on the map
  };
  const Case cases[] = {{"yaw 0 looks towards -y: down", 0, {0, 1}},
                        {"yaw pi/2 looks towards -x: left", std::numbers::pi / 2, {-1, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MiniMapPainter map = mapOf(square, {5, 5, 1.6}, c.yaw);
    const QImage image = painted(map);
    save(image, QStringLiteral("mini_map_cone_%1").arg(c.yaw == 0 ? "down" : "left"));
    const QPointF centre = map.mapped(5, 5, {210, 210});
    EXPECT_EQ(centre, QPointF(105, 105));
    // The cone is translucent, so the expected colour is its blend with the background.
    const QRgb cone = over(MiniMapPainter::cone, MiniMapPainter::background);
    auto at = [&](QPointF p) { return image.pixel(p.toPoint()); };
    // 22 pixels is beyond the dot and its ring, about 5 pixels in radius, and short of the cone's
    // far edge at 34 * cos(0.45) = 30.6.
    EXPECT_TRUE(near(at(centre + 22 * c.towards), cone)) << std::hex << at(centre + 22 * c.towards);
    EXPECT_TRUE(near(at(centre - 22 * c.towards), MiniMapPainter::background));
    // A right angle to the cone's axis, well outside its half angle of 0.45 radians.
    const QPointF side(-c.towards.y(), c.towards.x());
    EXPECT_TRUE(near(at(centre + 22 * side), MiniMapPainter::background));
    // The dot, its white ring, the rounded background's corner.
    EXPECT_TRUE(near(at(centre), MiniMapPainter::dot));
    // The ring covers this pixel only partly, so the tolerance is wide.
    EXPECT_TRUE(near(image.pixel(109, 105), 0xFFFFFFFF, 40)) << std::hex << image.pixel(109, 105);
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    EXPECT_TRUE(near(image.pixel(10, 100), MiniMapPainter::background));
  }
}

TEST(MiniMap, CameraOutsideTheCloud)
{
  // The camera is mapped without clamping: its dot falls at (493, 260.2), outside the 210 pixel
  // box.
  const MiniMapPainter map = mapOf(cloudOf(4, 10, 10), {25, -3, 1.6}, 0);
  const QPointF c = map.mapped(25, -3, {210, 210});
  // The cloud's square spans 8 to 202: the dot lies right of and below it.
  EXPECT_NEAR(c.x(), 8 + 25 * 19.4, 1e-9);
  EXPECT_NEAR(c.y(), 202 + 3 * 19.4, 1e-9);
  painted(map);  // draws without failing
}

}  // namespace
}  // namespace quarlis::app

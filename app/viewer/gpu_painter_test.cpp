#include "app/viewer/gpu_painter.h"

#include "app/viewer/cloud_painter.h"
#include "platform/gl/gl_context.h"
#include "testing/qt/widget_test.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>

using namespace quarlis::app;

namespace {

const QString kBundle = QStringLiteral(QUARLIS_SOURCE_DIR "/app/assets/cloud.shaderbundle");

std::shared_ptr<CloudData> cloudOf(const std::vector<std::array<float, 3>>& points,
                                   const std::vector<std::array<uint8_t, 3>>& colours = {})
{
  auto d = std::make_shared<CloudData>();
  d->count = int64_t(points.size());
  d->positions.resize(3 * points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    for (int a = 0; a < 3; ++a) d->positions[3 * i + a] = points[i][a];
  }
  for (const auto& c : colours) d->colors.insert(d->colors.end(), c.begin(), c.end());
  for (int a = 0; a < 3; ++a) {
    d->min[a] = 1e9, d->max[a] = -1e9;
    for (const auto& p : points) d->min[a] = std::min<double>(d->min[a], p[a]), d->max[a] = std::max<double>(d->max[a], p[a]);
  }
  return d;
}

OrbitCamera cameraOn(const std::array<double, 3>& min, const std::array<double, 3>& max)
{
  OrbitCamera c;
  c.frame(min, max);
  return c;
}

// Screen position of a world point, as every drawing path computes it.
QPointF screenOf(const OrbitCamera& cam, QSize size, const std::array<float, 3>& p)
{
  const auto m = cam.viewProjection(double(size.width()) / size.height()).values;
  const double w = m[3] * p[0] + m[7] * p[1] + m[11] * p[2] + m[15];
  return {((m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12]) / w + 1) * 0.5 * size.width(),
          (1 - (m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13]) / w) * 0.5 * size.height()};
}

}  // namespace

TEST(GpuCloudRenderer, IsolatedPointsLandWhereTheCpuPainterPutsThem)
{
  std::vector<std::array<float, 3>> pts = {{0, 0, 0}, {2, 1, 0.5f}, {-1.5f, 2, 1}, {1, -2, -0.5f}, {-2, -1.5f, 0.2f}};
  auto data = cloudOf(pts);
  const OrbitCamera cam = cameraOn({-2, -2, -0.5}, {2, 2, 1});
  const QSize size(160, 120);
  GpuCloudRenderer r(kBundle);
  r.setData(data, ColorMode::mono, nullptr, 1);
  ASSERT_FALSE(r.failed()) << r.statusText().toStdString();
  r.edlStrength = 0;
  const QImage gpu = r.render(cam.viewProjection(160.0 / 120).values, 160, 120, GpuPainter::clearColor(ColorMode::mono), 1.5);
  ASSERT_FALSE(gpu.isNull()) << r.statusText().toStdString();
  for (const auto& p : pts) {
    const QPointF s = screenOf(cam, size, p);
    bool found = false;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) found |= gpu.pixel(int(s.x()) + dx, int(s.y()) + dy) == 0xFF22D3EEu;
    EXPECT_TRUE(found) << s.x() << "," << s.y();
  }
  // Alpha 0 wherever no point was drawn.
  EXPECT_EQ(qAlpha(gpu.pixel(0, 0)), 0);
}

TEST(GpuCloudRenderer, MissingBundleFallsBackToTheCpuPainterAndReportsOnce)
{
  auto data = cloudOf({{0, 0, 0}, {1, 1, 1}});
  const OrbitCamera cam = cameraOn({0, 0, 0}, {1, 1, 1});
  GpuCloudRenderer r(QStringLiteral("/nonexistent/cloud.shaderbundle"));
  int reports = 0;
  QImage canvas(80, 60, QImage::Format_ARGB32_Premultiplied);
  for (int frame = 0; frame < 3; ++frame) {
    canvas.fill(Qt::magenta);
    QPainter p(&canvas);
    GpuPainter(r, data, nullptr, cam, ColorMode::height, 1, 1, 1, true, false, nullptr, [&] { ++reports; })
        .paint(p, QSizeF(80, 60));
    p.end();
    // The CPU painter's gradient, not the magenta underneath.
    EXPECT_EQ(canvas.pixel(0, 0), qRgb(0x1A, 0x27, 0x40));
  }
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.statusText(), QStringLiteral("bibliothèque de shaders introuvable : /nonexistent/cloud.shaderbundle"));
  EXPECT_TRUE(quarlis::testing::waitFor([&] { return reports > 0; }, 1000));
  QCoreApplication::processEvents();
  EXPECT_EQ(reports, 1);
}

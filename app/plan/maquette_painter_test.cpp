// The model painter's pixels: the shade of a known face, plain and
// textured, near faces over far ones whatever their order, and a face
// crossing the plane just before the eye left out whole.
#include "app/plan/maquette_painter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace quarlis::app {
namespace {

// A square in the plane z, x and y in [-h, h], counterclockwise from above.
MaquetteFace square(double z, double h, uint32_t colour)
{
  MaquetteFace f;
  f.positions = {float(-h), float(-h), float(z), float(h), float(-h), float(z),
                 float(h),  float(h),  float(z), float(-h), float(h),  float(z)};
  f.couleur = colour;
  return f;
}

QImage paint(const std::vector<MaquetteFace>& faces, int selected = 0, double distance = 10)
{
  static const std::vector<PlanPolyline> noContour;
  // Looking straight down at the origin.
  MaquettePainter painter(faces, noContour, 0, selected, 0.75, M_PI / 2 - 1e-4, distance, {0, 0, 0});
  QImage canvas(300, 200, QImage::Format_ARGB32_Premultiplied);
  painter.paint(canvas);
  return canvas;
}

TEST(MaquettePainter, ShadeOfAFlatAndATexturedFace)
{
  // An upward face: k = 0.6 + 0.4 * 0.89 / |(0.35, -0.3, 0.89)|.
  const double k = 0.6 + 0.4 * 0.89 / std::sqrt(0.35 * 0.35 + 0.3 * 0.3 + 0.89 * 0.89);
  const QImage flat = paint({square(0, 2, 0xFF8040C0)});
  EXPECT_EQ(flat.pixel(150, 100), qRgb(int(std::lround(k * 0x80)), int(std::lround(k * 0x40)), int(std::lround(k * 0xC0))));
  // Far outside the face: the sky's gradient.
  EXPECT_NE(flat.pixel(2, 100), flat.pixel(150, 100));

  MaquetteFace textured = square(0, 2, 0xFFFFFFFF);
  auto image = std::make_shared<QImage>(4, 4, QImage::Format_RGBA8888);
  image->fill(QColor(200, 100, 50));
  textured.image = image;
  // Texel coordinates beyond the image repeat its edge texels.
  textured.uv = {-2, -2, 9, -2, 9, 9, -2, 9};
  const QImage t = paint({textured});
  const double grey = std::round(255 * k) / 255;
  for (const QPoint at : {QPoint(150, 100), QPoint(130, 80), QPoint(170, 120)}) {
    const QRgb got = t.pixel(at);
    EXPECT_NEAR(qRed(got), 200 * grey, 1);
    EXPECT_NEAR(qGreen(got), 100 * grey, 1);
    EXPECT_NEAR(qBlue(got), 50 * grey, 1);
  }
}

TEST(MaquettePainter, DepthOrderLevelsAndTheNearPlane)
{
  const MaquetteFace low = square(0, 2, 0xFF0000FF), high = square(1, 1, 0xFFFF0000);
  for (const auto& faces : {std::vector<MaquetteFace>{low, high}, std::vector<MaquetteFace>{high, low}}) {
    const QImage image = paint(faces);
    EXPECT_GT(qRed(image.pixel(150, 100)), 200) << "the near face covers the far one";
    EXPECT_EQ(qRed(image.pixel(150 + 32, 100)), 0) << "the far face shows around it";
  }
  // A face of a level above the selected one is not drawn.
  MaquetteFace upper = high;
  upper.niveau = 1;
  EXPECT_EQ(qRed(paint({low, upper}, 0).pixel(150, 100)), 0);
  EXPECT_GT(qRed(paint({low, upper}, 1).pixel(150, 100)), 200);

  // The eye 10 m above the origin: a face at 9.9 m straddles the 0.15 m
  // plane with one corner and disappears whole; at 9.8 m it is drawn.
  MaquetteFace crossing = square(9.8, 0.3, 0xFFFF0000);
  crossing.positions[2] = 9.9f;
  EXPECT_EQ(qRed(paint({low, crossing}).pixel(150, 100)), 0);
  EXPECT_GT(qRed(paint({low, square(9.8, 0.3, 0xFFFF0000)}).pixel(150, 100)), 200);
}

// On a built three-storey model, the ground level alone is drawn exactly as
// a model of its own faces: the upper storeys' walls, caps and slabs are all
// left out, and they do show once selected.
TEST(MaquettePainter, LevelFilterOnABuiltModel)
{
  std::vector<PlanJson> levels;
  for (int i = 0; i < 3; ++i) {
    PlanJson level = PlanJson::parse(R"({"walls":[[0,0,4,0],[4,0,4,4],[4,4,0,4],[0,4,0,0]]})");
    level["floor"] = 2.8 * i;
    level["ceiling"] = 2.8 * i + 2.5;
    levels.push_back(std::move(level));
  }
  const MaquetteModel model = batirMaquette(levels, nullptr);
  std::vector<MaquetteFace> ground;
  std::vector<int> perLevel(3);
  for (const MaquetteFace& f : model.faces) {
    ++perLevel[size_t(f.niveau)];
    if (f.niveau == 0)
      ground.push_back(f);
  }
  EXPECT_EQ(perLevel[0], perLevel[2]);
  ASSERT_GT(perLevel[1], 0);
  const auto picture = [&](const std::vector<MaquetteFace>& faces, int selected) {
    MaquettePainter painter(faces, model.contour, model.zContour, selected, 0.75, 0.55, 20, {2, 2, 4});
    QImage canvas(300, 200, QImage::Format_ARGB32_Premultiplied);
    painter.paint(canvas);
    return canvas;
  };
  EXPECT_EQ(picture(model.faces, 0), picture(ground, 0));
  EXPECT_NE(picture(model.faces, 1), picture(ground, 1));
  EXPECT_NE(picture(model.faces, 2), picture(model.faces, 1));
}

TEST(MaquettePainter, SkyAndSoftShadow)
{
  const std::vector<MaquetteFace> none;
  const std::vector<PlanPolyline> ground{{{-2, -2}, {2, -2}, {2, 2}, {-2, 2}}};
  MaquettePainter painter(none, ground, 0, 0, 0.75, M_PI / 2 - 1e-4, 10, {0, 0, 0});
  QImage canvas(300, 200, QImage::Format_ARGB32_Premultiplied);
  painter.paint(canvas);
  EXPECT_EQ(canvas.pixel(150, 0) & 0xFFFFFFu, 0xD7E5F3u);
  // The shadow, moved by (0.9, -0.6) m, darkens the middle and leaves the
  // canvas's far edge alone.
  const QImage sky = paint({});
  const QPoint middle(150 + 16, 100 + 11);
  EXPECT_LT(qGray(canvas.pixel(middle)), qGray(sky.pixel(middle)) - 10);
  EXPECT_EQ(canvas.pixel(150, 199), sky.pixel(150, 199));
}

}  // namespace
}  // namespace quarlis::app

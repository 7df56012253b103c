// The overlay and slice preview painters: label boxes, magnifier placement,
// plan-inset mapping, what is hidden behind the eye, ring and handle sizes,
// the preview's frame; and screenshots of the measure tool on a synthetic
// room, the slice planes and the preview.
#include "app/viewer/overlay_painter.h"

#include "app/viewer/measure_room.h"
#include "app/viewer/viewer_screen.h"
#include "testing/qt/widget_test.h"

#include <QLabel>
#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

// The image starts fully transparent, so a pixel with any alpha afterwards was put there by the
// overlay. inked() and the pixel checks on rendered images rely on that.
QImage render(const OverlayPainter& o, QSize size = {800, 600})
{
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  o.paint(p, size);
  return image;
}

int64_t inked(const QImage& image)
{
  int64_t n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      n += qAlpha(image.pixel(x, y)) > 0;
  return n;
}

OverlayPainter looking(Vec3 target, double distance, double pitch)
{
  OverlayPainter o;
  o.camera.target = target;
  o.camera.distance = distance;
  o.camera.pitch = pitch;
  return o;
}

TEST(OverlayPainter, LabelBoxAndMagnifier)
{
  QImage image(400, 200, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  const QRectF box = OverlayPainter::label(p, {100, 50}, QStringLiteral("5.10 m · horiz 5.00 m"));
  // The box starts 6 px right of the anchor at x 100. Pixel (110, 50) below therefore lies inside
  // it, and (99, 50), just left of the anchor, must stay empty.
  EXPECT_DOUBLE_EQ(box.left(), 106);
  EXPECT_NEAR(box.center().y(), 50, 0.01) << "vertically centred on the anchor";
  EXPECT_GT(box.width(), 60);
  p.end();
  EXPECT_GT(qAlpha(image.pixel(110, 50)), 150);
  EXPECT_EQ(qAlpha(image.pixel(99, 50)), 0);

  struct Case {
    const char* name;
    QPointF cursor;
    QPointF expected;
  };
  const QSize size(1000, 800);
  // The centre sits 120 px from the cursor on both axes, right and up by default. From x 780 on,
  // 220 px short of the 1000 px width, it flips to the left, and at y 190 or less it goes below:
  // (780, 190) gives (660, 310), while (779, 191) gives (899, 71).
  const Case cases[] = {
      {"100 px from the right, 300 from the top", {900, 300}, {780, 180}},
      {"top left", {50, 50}, {170, 170}},
      {"right edge band starts 220 px in", {780, 190}, {660, 310}},
      {"just left of the band", {779, 191}, {899, 71}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OverlayPainter::loupeCentre(c.cursor, size), c.expected);
  }
}

TEST(OverlayPainter, PlanInsetMapping)
{
  struct Case {
    const char* name;
    int axis;
    Vec3 eye;
    Vec3 q;
    QPointF offset;  // from the box centre
  };
  // The inset draws 28 px per world unit, so (0, 2, 0) lands 56 px from the centre. Screen y grows
  // downwards, which makes "up" a negative offset.
  const Case cases[] = {
      {"looking north: east is right", 2, {0, -10, 5}, {1, 0, 0}, {28, 0}},
      {"looking north: north is up", 2, {0, -10, 5}, {0, 1, 0}, {0, -28}},
      {"looking east: north is left", 2, {-10, 0, 5}, {0, 1, 0}, {-28, 0}},
      {"straight above: default forward", 2, {0, 0, 8}, {0, 2, 0}, {0, -56}},
      {"axis x: the plan shows y and z", 0, {5, 0, -10}, {0, 0, 1}, {0, -28}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OverlayPainter o;
    o.axis = c.axis;
    // A camera whose eye is c.eye, looking at the hover point (the origin).
    const double dx = c.eye[0], dy = c.eye[1], dz = c.eye[2];
    o.camera.target = {0, 0, 0};
    // Inverts the orbit: the distance is the length of the eye vector, the pitch its elevation and
    // the yaw atan2(x, y), so yaw 0 puts the eye on the +y side. The clamp keeps asin in its
    // domain should rounding push the ratio past 1, which matters for the eye straight above.
    o.camera.distance = std::sqrt(dx * dx + dy * dy + dz * dz);
    o.camera.pitch = std::asin(std::clamp(dz / o.camera.distance, -1.0, 1.0));
    o.camera.yaw = std::atan2(dx, dy);
    o.hover = Vec3{0, 0, 0};
    const QSize size(1200, 800);
    const QRectF box = o.planBox(size);
    EXPECT_EQ(box, QRectF(1200 - 16 - 280, 800 - 70 - 280, 280, 280));
    const QPointF got = o.planPoint(c.q, size) - box.center();
    const Vec3 e = o.camera.eye();
    ASSERT_NEAR(e[0], c.eye[0], 1e-6);
    ASSERT_NEAR(e[1], c.eye[1], 1e-6);
    EXPECT_NEAR(got.x(), c.offset.x(), 1e-6);
    EXPECT_NEAR(got.y(), c.offset.y(), 1e-6);
  }
  OverlayPainter left;
  left.planAtLeft = true;
  EXPECT_EQ(left.planBox({1200, 800}).left(), 130);
}

TEST(OverlayPainter, HiddenMeasuresRingsAndHandles)
{
  OverlayPainter o = looking({0, 0, 0}, 10, 0.5);
  const Vec3 eye = o.camera.eye();
  // The target is the origin, so doubling the eye position goes 10 units past the eye on the line
  // of sight, out of view behind it.
  const Vec3 behind{2 * eye[0], 2 * eye[1], 2 * eye[2]};
  o.measures = {Measure::dist({0, 0, 0}, behind)};
  EXPECT_EQ(inked(render(o)), 0) << "a measure with a point behind the eye is not drawn at all";
  o.measures = {Measure::dist({0, 0, 0}, {1, 1, 0})};
  EXPECT_GT(inked(render(o)), 100);

  // A re-register ring of two points is not drawn; the pivot line still is.
  OverlayPainter r;
  r.tool = Tool::recaler;
  r.recalerCentre = QPointF(200, 200);
  r.recalerRot = QPointF(300, 200);
  const QImage bare = render(r);
  EXPECT_GT(qAlpha(bare.pixel(250, 200)), 150);
  r.recalerRing = {{100, 400}, {300, 400}};
  EXPECT_EQ(render(r), bare);
  r.recalerRing.push_back({300, 500});
  EXPECT_NE(render(r), bare);

  // Slice handles: active "low" has radius 13 and the "high" one keeps 10.
  OverlayPainter s = looking({5, 2, 1.5}, 14, 0.05);
  s.showPlanes = true;
  s.cloudMin = s.extentMin = {0, 0, 0};
  s.cloudMax = s.extentMax = {10, 4, 3};
  s.sliceNormal = {1, 0, 0};
  s.sliceCenter = 5;
  s.sliceHalf = 1;
  s.camera.yaw = 0;  // looking along the normal: the handles sit side by side
  // The aspect must match the 800 x 600 of render(), or the projected handles would miss the
  // painted ones. Offsets 4 and 6 are the slab's centre 5 minus and plus its half width 1.
  const auto vp = s.camera.viewProjection(800.0 / 600).values;
  const auto low = projectPoint(vp, axisPoint(s.cloudMin, s.cloudMax, s.sliceNormal, 4), {800, 600});
  const auto high = projectPoint(vp, axisPoint(s.cloudMin, s.cloudMax, s.sliceNormal, 6), {800, 600});
  ASSERT_TRUE(low && high);
  auto white = [](QRgb c) { return qRed(c) > 200 && qGreen(c) > 200 && qBlue(c) > 200 && qAlpha(c) > 200; };
  const QImage idle = render(s);
  s.sliceDrag = QStringLiteral("low");
  const QImage active = render(s);
  // 13 px above a handle's centre is on the rim of an active one and outside an idle one of radius
  // 10, so this single pixel tells the two apart.
  const QPoint lowEdge = (low->screen + QPointF(0, -13)).toPoint();
  const QPoint highEdge = (high->screen + QPointF(0, -13)).toPoint();
  EXPECT_TRUE(white(active.pixel(lowEdge)));
  EXPECT_FALSE(white(idle.pixel(lowEdge)));
  EXPECT_FALSE(white(active.pixel(highEdge)));
}

TEST(SlicePreviewPainter, FrameAndRepaint)
{
  // A flat cloud seen in a vertical slice: every point at one height.
  auto flat = std::make_shared<CloudData>();
  for (int i = 0; i < 100; ++i)
    flat->positions.insert(flat->positions.end(), {float(i) * 0.1f, 0.0f, 1.5f});
  flat->count = 100;
  auto half = std::make_shared<std::vector<uint8_t>>(100, 0);
  for (int i = 0; i < 50; ++i)
    (*half)[size_t(i)] = 1;
  SlicePreviewPainter p{flat, half, 0, 0.0, 1.0};
  // cos 0, sin 1: along the slice h = -x.
  const auto xy = p.placed({300, 200});
  ASSERT_EQ(xy.size(), 100u);
  for (size_t i = 1; i < xy.size(); i += 2)
    EXPECT_FLOAT_EQ(xy[i], 196) << "on the bottom margin";
  // The maximum runs over x and y alike, which works because the y values are only 196. The point
  // at x = 0 has the largest h and lands on the right margin, 300 - 4 = 296.
  EXPECT_NEAR(*std::max_element(xy.begin(), xy.end() - 1), 296, 1e-3);

  SlicePreviewPainter top{flat, half, 2, 1, 0};
  const auto plan = top.placed({300, 200});
  EXPECT_NEAR(plan[0], 4, 1e-4);
  SlicePreviewPainter none{flat, nullptr, 2, 1, 0};
  EXPECT_TRUE(none.placed({300, 200}).empty());
  // The image is left uninitialised, so the colour read below has to come from paint, which fills
  // the background even without a mask.
  QImage blank(300, 200, QImage::Format_ARGB32);
  QPainter painter(&blank);
  none.paint(painter, blank.size());
  painter.end();
  EXPECT_EQ(blank.pixel(150, 100), 0xFF0B0E12);

  struct Case {
    const char* name;
    SlicePreviewPainter next;
    bool repaint;
  };
  auto other = std::make_shared<CloudData>(*flat);
  // Masks are compared by pointer: a copy with equal bytes still asks for a repaint, whereas a new
  // cloud with the same mask does not.
  const Case cases[] = {
      {"same inputs", {flat, half, 0, 0.0, 1.0}, false},
      {"new data alone", {other, half, 0, 0.0, 1.0}, false},
      {"another mask", {flat, std::make_shared<std::vector<uint8_t>>(*half), 0, 0.0, 1.0}, true},
      {"axis", {flat, half, 2, 0.0, 1.0}, true},
      {"angle", {flat, half, 0, 0.5, 1.0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.next.shouldRepaint(p), c.repaint);
  }
}


// The point must project onto the view, since the result is dereferenced without a check. The
// click goes to the nearest whole pixel.
void clickAt(ViewerScreen& screen, const Vec3& world)
{
  QTest::mouseClick(screen.view(), Qt::LeftButton, {}, screen.projectScreen(world)->toPoint());
}

TEST(OverlayPainter, Screenshots)
{
  auto screen = openRoomScreen(measureRoom(), {1400, 900});
  ASSERT_TRUE(screen->view()->framed());
  CloudView* view = screen->view();
  screen->setTool(Tool::measure);
  ASSERT_TRUE(waitFor([&] { return screen->tool() == Tool::measure; }));
  view->camera.target = {3, 2, 0.6};
  view->camera.distance = 2.4;
  // With this yaw and the pitch below the eye stands near (2.29, 0.31, 2.15), looking down across
  // the floor towards the wall at y = 4.
  view->camera.yaw = std::numbers::pi + 0.4;
  view->camera.pitch = 0.7;
  // A length from the floor up a wall: it shows its horizontal part.
  clickAt(*screen, {2.2, 1.4, 0});
  clickAt(*screen, {4.0, 4.0, 1.2});
  ASSERT_EQ(screen->measureState().measures.size(), 1u);
  const Measure& sloping = screen->measureState().measures[0];
  // The nominal run is sqrt(1.8 * 1.8 + 2.6 * 2.6), about 3.16, against a sloping length near
  // 3.38, so the label has a horizontal part to show.
  EXPECT_TRUE(screen->overlayPainter().lenWithHoriz(sloping.a, sloping.b).contains(QStringLiteral(" · horiz ")));
  saveScreenshot(screen.get(), "overlay_length_horiz");

  screen->measureState().setKind(MeasureKind::area);
  for (const Vec3& p : {Vec3{2, 1.2, 0}, Vec3{3.6, 1.2, 0}, Vec3{3.6, 2.4, 0}}) clickAt(*screen, p);
  view->update();
  saveScreenshot(screen.get(), "overlay_area_live");

  screen->measureState().setKind(MeasureKind::length);
  clickAt(*screen, {2.5, 1.5, 0});
  QTest::mouseMove(view, screen->projectScreen({3.4, 2.6, 0})->toPoint());
  // The move has to reach the measure state first: the magnifier and the plan inset belong to the
  // hover point.
  ASSERT_TRUE(waitFor([&] { return screen->measureState().hover.has_value(); }));
  EXPECT_FALSE(screen->measureState().planPoints.empty());
  view->update();
  saveScreenshot(screen.get(), "overlay_magnifier_plan");

  // Slice planes over the room's own frame, the low handle dragged, and the preview.
  view->camera.target = {3, 2, 1.2};
  view->camera.distance = 11;
  view->camera.pitch = 0.45;
  view->camera.yaw = -0.9;
  QImage frame(view->size(), QImage::Format_ARGB32_Premultiplied);
  view->drawFrame(frame);
  // A copy taken after the camera has moved, so the planes line up with the frame just drawn.
  // Changing its fields leaves the screen's own tool alone.
  OverlayPainter s = screen->overlayPainter();
  s.tool = Tool::slice;
  s.measures.clear();
  s.pending.clear();
  s.showPlanes = true;
  s.sliceNormal = {1, 0, 0};
  s.sliceCenter = 3;
  s.sliceHalf = 0.4;
  s.sliceDrag = QStringLiteral("low");
  {
    QPainter p(&frame);
    s.paint(p, frame.size());
  }
  QLabel planes;
  planes.setPixmap(QPixmap::fromImage(frame));
  planes.resize(frame.size());
  saveScreenshot(&planes, "overlay_slice_planes");

  auto data = screen->cloudData();
  auto slab = std::make_shared<std::vector<uint8_t>>(size_t(data->count));
  // Positions are packed x, y, z, so index 3 * i is the x of point i; the slab keeps x from 2.6 to
  // 3.4.
  for (int64_t i = 0; i < data->count; ++i)
    (*slab)[size_t(i)] = std::abs(data->positions[size_t(3 * i)] - 3) <= 0.4;
  QImage preview(360, 220, QImage::Format_ARGB32);
  {
    QPainter p(&preview);
    SlicePreviewPainter{data, slab, 0, 1, 0}.paint(p, preview.size());
  }
  QLabel previewLabel;
  previewLabel.setPixmap(QPixmap::fromImage(preview));
  previewLabel.resize(preview.size());
  saveScreenshot(&previewLabel, "slice_preview");
  int cyan = 0;
  // The preview's background has a blue of 0x12, far below 150, so only drawn points are counted.
  for (int y = 0; y < preview.height(); ++y)
    for (int x = 0; x < preview.width(); ++x)
      cyan += qBlue(preview.pixel(x, y)) > 150;
  EXPECT_GT(cyan, 200);
}

}  // namespace
}  // namespace quarlis::app

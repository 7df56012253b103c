// The operator mask screen: strokes from mouse drags, their look on screen
// and in the PNG masks written at the previews' sizes.
#include "app/splats/operator_mask_screen.h"

#include "app/core/loc.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"

#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

// Two previews and the screen over them.
struct MaskScreen {
  quarlis::testing::TempDir dir;
  QString preview0, preview1, mask0, mask1;
  std::unique_ptr<OperatorMaskScreen> screen;
  QWidget* canvas = nullptr;

  explicit MaskScreen(QSize size0 = {200, 200}, QSize size1 = {300, 300})
  {
    Loc::instance().setLang(QStringLiteral("en"));
    const QString d = QString::fromStdString(dir.path());
    preview0 = d + "/_preview_l0.jpg", preview1 = d + "/_preview_l1.jpg";
    mask0 = d + "/operator_mask_lens0.png", mask1 = d + "/operator_mask_lens1.png";
    for (const auto& [path, size, colour] : {std::tuple{preview0, size0, QColor(40, 90, 160)},
                                             std::tuple{preview1, size1, QColor(160, 120, 40)}}) {
      QImage image(size, QImage::Format_RGB32);
      image.fill(colour);
      image.save(path);
    }
    screen = std::make_unique<OperatorMaskScreen>(preview0, preview1, mask0, mask1);
    screen->show();
    canvas = screen->findChild<QWidget*>(QStringLiteral("maskCanvas"));
    EXPECT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
  }
  QPoint at(QPointF f) const { return QPoint(int(f.x() * canvas->width()), int(f.y() * canvas->height())); }
  // A drag through the points, as fractions of the canvas: pressed a little
  // to the left of the first, where the drag is then recognised.
  void drag(const std::vector<QPointF>& points)
  {
    QTest::mousePress(canvas, Qt::LeftButton, {}, at(points.front()) - QPoint(QApplication::startDragDistance() + 2, 0));
    for (const QPointF& p : points)
      QTest::mouseMove(canvas, at(p));
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, at(points.back()));
  }
  template <class T>
  T* child(const char* name) const
  {
    return screen->findChild<T*>(QLatin1String(name));
  }
  void confirm() { QTest::mouseClick(child<QPushButton>("maskOk"), Qt::LeftButton); }
};

// The painted run of a row or column of a mask: pixels whose alpha is over half.
int paintedRun(const QImage& mask, bool row, int at)
{
  int n = 0;
  const int len = row ? mask.width() : mask.height();
  for (int i = 0; i < len; ++i)
    n += qAlpha(row ? mask.pixel(i, at) : mask.pixel(at, i)) > 127;
  return n;
}

TEST(OperatorMask, OnePointStrokeIsADiscOnScreenAndInTheMask)
{
  MaskScreen s;
  // The press, then one movement past the drag distance: a stroke of the one point where the drag began.
  s.drag({{0.55, 0.5}});
  ASSERT_EQ(s.screen->strokes(0).size(), 1u);
  ASSERT_EQ(s.screen->strokes(0)[0].size(), 1u);
  const QPointF p = s.screen->strokes(0)[0][0];
  EXPECT_NEAR(p.x(), 0.55, 0.01);
  // A click that never moves adds nothing.
  QTest::mouseClick(s.canvas, Qt::LeftButton, {}, s.at({0.2, 0.2}));
  EXPECT_EQ(s.screen->strokes(0).size(), 1u);

  const QImage shown = s.canvas->grab().toImage();
  const double r = 0.06 * s.canvas->width() / 2;
  const QPoint c = s.at(p);
  auto reddish = [&](int dx) {
    const QColor px = shown.pixelColor(c.x() + dx, c.y());
    return px.red() > px.blue() + 40;
  };
  EXPECT_TRUE(reddish(0));
  EXPECT_TRUE(reddish(int(r) - 2));
  EXPECT_FALSE(reddish(int(r) + 3));
  saveScreenshot(s.screen.get(), QStringLiteral("operator_mask_disc"));

  s.confirm();
  ASSERT_TRUE(waitFor([&] { return !s.screen->isVisible(); }));
  EXPECT_EQ(s.screen->result(), QDialog::Accepted);
  const QImage mask(s.mask0);
  ASSERT_EQ(mask.size(), QSize(200, 200));
  EXPECT_EQ(qAlpha(mask.pixel(int(p.x() * 200), 100)), 255);
  EXPECT_EQ(qGray(mask.pixel(int(p.x() * 200), 100)), 0);
  EXPECT_NEAR(paintedRun(mask, true, 100), 0.06 * 200, 1.5);
  EXPECT_NEAR(paintedRun(mask, false, int(p.x() * 200)), 0.06 * 200, 1.5);
  EXPECT_EQ(qAlpha(mask.pixel(10, 10)), 0);
  // The other lens had no stroke: a transparent mask at its preview's size.
  const QImage other(s.mask1);
  ASSERT_EQ(other.size(), QSize(300, 300));
  EXPECT_EQ(paintedRun(other, true, 150), 0);
}

TEST(OperatorMask, BrushWidthHoldsForEveryStrokeAndClearKeepsTheOtherLens)
{
  MaskScreen s;
  s.drag({{0.1, 0.5}, {0.3, 0.5}, {0.9, 0.5}});
  QTest::mouseClick(s.child<QPushButton>("maskLens1"), Qt::LeftButton);
  EXPECT_EQ(s.screen->lens(), 1);
  s.drag({{0.1, 0.6}, {0.5, 0.6}, {0.9, 0.6}});
  s.drag({{0.5, 0.1}, {0.5, 0.4}, {0.5, 0.9}});
  EXPECT_EQ(s.screen->strokes(1).size(), 2u);
  QTest::mouseClick(s.child<QPushButton>("maskClear"), Qt::LeftButton);
  EXPECT_TRUE(s.screen->strokes(1).empty());
  ASSERT_EQ(s.screen->strokes(0).size(), 1u);
  s.drag({{0.1, 0.6}, {0.5, 0.6}, {0.9, 0.6}});

  // The widest brush after painting: every stroke, on screen and in the masks.
  auto* slider = s.child<QSlider>("maskBrush");
  slider->setFocus();
  QTest::keyClick(slider, Qt::Key_End);
  EXPECT_DOUBLE_EQ(s.screen->brush(), 0.16);
  QTest::mouseClick(s.child<QPushButton>("maskLens0"), Qt::LeftButton);
  const QImage shown = s.canvas->grab().toImage();
  int redRows = 0;
  for (int y = 0; y < shown.height(); ++y) {
    const QColor px = shown.pixelColor(shown.width() / 2, y);
    redRows += px.red() > px.blue() + 40;
  }
  EXPECT_NEAR(redRows, 0.16 * s.canvas->width(), 2);
  saveScreenshot(s.screen.get(), QStringLiteral("operator_mask_wide"));

  s.confirm();
  ASSERT_TRUE(waitFor([&] { return !s.screen->isVisible(); }));
  EXPECT_NEAR(paintedRun(QImage(s.mask0), false, 100), 0.16 * 200, 1.5);
  EXPECT_NEAR(paintedRun(QImage(s.mask1), false, 150), 0.16 * 300, 1.5);
}

TEST(OperatorMask, StretchedPreviewMapsBackToItsWidthAndHeight)
{
  // 400 × 200 shown in a square: the path follows the preview, the width is
  // a share of its width, as thick across as along.
  MaskScreen s({400, 200});
  s.drag({{0.2, 0.5}, {0.4, 0.5}, {0.8, 0.5}});
  s.drag({{0.9, 0.2}, {0.9, 0.5}, {0.9, 0.8}});
  s.confirm();
  ASSERT_TRUE(waitFor([&] { return !s.screen->isVisible(); }));
  const QImage mask(s.mask0);
  ASSERT_EQ(mask.size(), QSize(400, 200));
  const int width = int(0.06 * 400);  // 24 pixels
  EXPECT_NEAR(paintedRun(mask, false, 200), width, 1.5);  // across the horizontal stroke
  EXPECT_NEAR(paintedRun(mask, true, 100) - (0.8 - 0.2) * 400 - width, width, 2.5);  // the line plus the vertical one
  EXPECT_EQ(qAlpha(mask.pixel(200, 100)), 255);
  EXPECT_EQ(qAlpha(mask.pixel(200, 40)), 0);
}

TEST(OperatorMask, CancelWritesNothingAndAFailureKeepsTheScreen)
{
  {
    MaskScreen s;
    s.drag({{0.1, 0.3}, {0.9, 0.3}});
    QTest::mouseClick(s.child<QPushButton>("maskCancel"), Qt::LeftButton);
    EXPECT_EQ(s.screen->result(), QDialog::Rejected);
    EXPECT_FALSE(QFileInfo::exists(s.mask0) || QFileInfo::exists(s.mask1));
  }
  MaskScreen s;
  QFile::remove(s.preview1);
  s.confirm();
  // The lens-0 mask stays; the screen stays open, without a message.
  EXPECT_TRUE(QFileInfo::exists(s.mask0));
  EXPECT_FALSE(QFileInfo::exists(s.mask1));
  EXPECT_TRUE(s.screen->isVisible());
}

}  // namespace
}  // namespace quarlis::app

// The measure tool: its texts (also under a French locale), its panel
// (kind and unit switches, "New area", "Clear"), and measures clicked on a
// synthetic room through the viewer screen, against the room's geometry.
#include "app/viewer/measure.h"

#include "app/core/loc.h"
#include "app/viewer/measure_room.h"
#include "app/viewer/viewer_screen.h"
#include "testing/qt/widget_test.h"

#include <QLabel>
#include <QLocale>
#include <QAbstractButton>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

namespace quarlis::app {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

// Expected texts keep a decimal point although the default locale is French, which writes a comma,
// so the formatting must not follow the default locale.
TEST(Measure, Texts)
{
  // A default-constructed QLocale is a copy of the current default. It is put back below because
  // the default is shared by the whole process, and the failing checks in between don't leave the
  // test early.
  const QLocale before;
  QLocale::setDefault(QLocale(QLocale::French, QLocale::France));
  struct Case {
    const char* name;
    QString got, expected;
  };
  // The third argument of lenWithHoriz is the index of the vertical axis. With axis 2, (3, 4, 1)
  // is sqrt(26) = 5.10 long and 5 along the horizontal; with axis 0, (1, 3, 4) gives the same
  // pair. A rise of 0.01 changes nothing at two decimals and the horizontal part is left out.
  const Case cases[] = {
      {"length", lenText(1.234, false), "1.23 m"},
      {"length in feet", lenText(1.234, true), "4.05 ft"},
      {"five metres", lenText(5, false), "5.00 m"},
      {"five metres in feet", lenText(5, true), "16.40 ft"},
      {"area", areaText(12.5, false), "12.50 m²"},
      {"area in square feet", areaText(12.5, true), "134.5 ft²"},
      {"nearly level length", lenWithHoriz({0, 0, 0}, {3, 4, 0.01}, 2, false), "5.00 m"},
      {"sloping length", lenWithHoriz({0, 0, 0}, {3, 4, 1}, 2, false), "5.10 m · horiz 5.00 m"},
      {"across x", lenWithHoriz({0, 0, 0}, {1, 3, 4}, 0, false), "5.10 m · horiz 5.00 m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
  QLocale::setDefault(before);
  const Measure m = Measure::dist({0, 0, 0}, {3, 4, 0});
  EXPECT_DOUBLE_EQ(m.value, 5);
  EXPECT_FALSE(m.isArea);
  // Corners go round the outline: 5 by 2.5 makes 12.5, and b ends up as the last corner.
  const Measure a = Measure::area({{0, 0, 0}, {5, 0, 0}, {5, 2.5, 0}, {0, 2.5, 0}});
  EXPECT_DOUBLE_EQ(a.value, 12.5);
  EXPECT_EQ(a.b, (Vec3{0, 2.5, 0}));
}

// The panel as the screen shows it: rebuilt after every change.
struct PanelHost {
  MeasureState state;
  std::unique_ptr<QWidget> panel;
  void build()
  {
    // The rebuild waits for the event loop, since reset deletes the old panel and the button that
    // triggered the change is still inside its click handler.
    panel.reset(measurePanel(state, [this] { QTimer::singleShot(0, [this] { build(); }); }));
    panel->show();
  }
  template <class T>
  T* find(const char* name) const
  {
    // Gives null when the panel has no such child, which the tests use to check that something is
    // not shown.
    return panel->findChild<T*>(QString::fromLatin1(name));
  }
  void tap(const char* name)
  {
    auto* b = find<QAbstractButton>(name);
    // A failed ASSERT only leaves tap; the calling test goes on.
    ASSERT_TRUE(b) << name;
    // The new panel is created before reset deletes the old one, so the two addresses differ and a
    // changed pointer proves the rebuild.
    QWidget* old = panel.get();
    QTest::mouseClick(b, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return panel.get() != old; }));
  }
};

TEST(Measure, Panel)
{
  Loc::instance().setLang(QStringLiteral("en"));
  PanelHost host;
  // The second click completes the length and empties pending.
  host.state.click({0, 0, 0});
  host.state.click({3, 4, 0});
  ASSERT_EQ(host.state.measures.size(), 1u);
  EXPECT_TRUE(host.state.pending.empty());
  host.build();
  EXPECT_EQ(host.find<QLabel>("measureHint")->text(), "Click 2 points on the cloud.");
  EXPECT_EQ(host.find<QLabel>("measure1")->text(), "#1 : 5.00 m");
  host.tap("unitFeet");
  EXPECT_EQ(host.find<QLabel>("measure1")->text(), "#1 : 16.40 ft");
  host.tap("unitMetres");

  // A single click leaves a length half drawn for the switch of kind to drop.
  host.state.click({9, 9, 9});
  host.tap("measureArea");
  EXPECT_TRUE(host.state.pending.empty()) << "switching kind drops a half-drawn measure";
  EXPECT_EQ(host.find<QLabel>("measureHint")->text(),
            "Click the corners of the area. The area updates in real time.");
  EXPECT_FALSE(host.find<QLabel>("measure1")) << "lengths are not listed under areas";
  for (const Vec3& p : {Vec3{0, 0, 0}, Vec3{5, 0, 0}}) host.state.click(p);
  // Clicks made straight on the state don't run the panel's callback, so the panel is rebuilt by
  // hand.
  host.build();
  EXPECT_EQ(host.find<QLabel>("liveArea")->text(), "— (≥ 3 points)");
  EXPECT_EQ(host.find<QLabel>("pendingCount")->text(), "2 point(s)");
  host.tap("newArea");
  // The one measure counted here is the length from the start of the test.
  EXPECT_EQ(host.state.measures.size(), 1u) << "two points make no area";
  EXPECT_FALSE(host.find<QAbstractButton>("newArea"));
  for (const Vec3& p : {Vec3{0, 0, 0}, Vec3{5, 0, 0}, Vec3{5, 2.5, 0}, Vec3{0, 2.5, 0}}) host.state.click(p);
  host.build();
  EXPECT_EQ(host.find<QLabel>("liveArea")->text(), "12.50 m²");
  host.tap("newArea");
  // Numbering runs within a kind: the area is #1 although the length was measured before it.
  EXPECT_EQ(host.find<QLabel>("measure1")->text(), "#1 : 12.50 m²");
  host.tap("unitFeet");
  EXPECT_EQ(host.find<QLabel>("measure1")->text(), "#1 : 134.5 ft²");
  saveScreenshot(host.panel.get(), "measure_panel_area");
  host.tap("measureClear");
  // Clear also removes the length, which the area panel doesn't list.
  EXPECT_TRUE(host.state.measures.empty());
  EXPECT_FALSE(host.find<QAbstractButton>("measureClear"));
  Loc::instance().setLang(QStringLiteral("fr"));
  host.build();
  EXPECT_EQ(host.find<QLabel>("measureHint")->text(),
            "Cliquez les coins de la surface. L'aire se calcule en temps réel.");
}


// Looks down on the floor from inside the room, under the ceiling.
void lookAtFloor(CloudView* view)
{
  // The target is the middle of the floor. At a distance of 2.2 m the camera cannot rise above the
  // ceiling at 2.5 m, which would otherwise hide the floor.
  view->camera.target = {3, 2, 0};
  view->camera.distance = 2.2;
  view->camera.yaw = 0.3;
  view->camera.pitch = 1.3;
  view->update();
}

void clickAt(ViewerScreen& screen, const Vec3& world)
{
  const auto s = screen.projectScreen(world);
  ASSERT_TRUE(s);
  // The click lands on a whole pixel, so the picked point is slightly off `world`; the checks on
  // measured values allow for that.
  QTest::mouseClick(screen.view(), Qt::LeftButton, {}, s->toPoint());
}

TEST(Measure, OnARoom)
{
  Loc::instance().setLang(QStringLiteral("en"));
  auto screen = openRoomScreen(measureRoom(), {1200, 800});
  ASSERT_TRUE(screen->view()->framed());
  screen->setTool(Tool::measure);
  ASSERT_TRUE(waitFor([&] { return screen->tool() == Tool::measure; }));
  lookAtFloor(screen->view());
  MeasureState& m = screen->measureState();

  // Opposite corners of a 2.8 by 1.8 m floor rectangle, sqrt(11.08) = 3.33 m apart.
  const Vec3 a{1.6, 1.1, 0}, b{4.4, 2.9, 0};
  clickAt(*screen, a);
  ASSERT_EQ(m.pending.size(), 1u);
  clickAt(*screen, b);
  ASSERT_EQ(m.measures.size(), 1u);
  EXPECT_NEAR(m.measures[0].value, dist3(a, b), 0.02);
  EXPECT_NEAR(m.measures[0].a[2], 0, 0.01) << "snapped onto the floor";

  // A floor rectangle, 2.8 m by 1.8 m.
  m.setKind(MeasureKind::area);
  // The corners follow the outline, with b third. Putting a and b next to each other would make
  // the sides cross and change the area. The expected 5.04 m² may be off by 1 %.
  for (const Vec3& p : {a, Vec3{4.4, 1.1, 0}, b, Vec3{1.6, 2.9, 0}}) clickAt(*screen, p);
  ASSERT_EQ(m.pending.size(), 4u);
  EXPECT_NEAR(m.liveArea(), 2.8 * 1.8, 0.01 * 2.8 * 1.8);
  m.newAreaMeasure();
  // The length stays at index 0 and the finished area is appended after it.
  ASSERT_EQ(m.measures.size(), 2u);
  EXPECT_NEAR(m.measures[1].value, 2.8 * 1.8, 0.01 * 2.8 * 1.8);

  // Nothing under the pointer: nothing added.
  m.setKind(MeasureKind::length);
  // Aiming hundreds of metres away from the room leaves no point of the cloud under the centre of
  // the view.
  screen->view()->camera.target = {300, 300, 300};
  QTest::mouseClick(screen->view(), Qt::LeftButton, {}, screen->view()->rect().center());
  EXPECT_TRUE(m.pending.empty());
  // The hover position below is projected with the current camera, so the floor view has to be
  // back first.
  lookAtFloor(screen->view());

  // Hovering fills the marker, the magnifier and the plan; another tool clears them.
  const auto s = screen->projectScreen({3, 2, 0});
  QTest::mouseMove(screen->view(), s->toPoint());
  ASSERT_TRUE(waitFor([&] { return m.hover.has_value(); }));
  EXPECT_NEAR((*m.hover)[2], 0, 0.01);
  EXPECT_FALSE(m.loupePoints.empty());
  EXPECT_FALSE(m.planPoints.empty());
  EXPECT_LE(m.loupePoints.size(), 6000u);
  screen->setTool(Tool::crop);
  ASSERT_TRUE(waitFor([&] { return screen->tool() == Tool::crop; }));
  // Moves a few pixels on, so that the crop tool gets a pointer move of its own and must leave the
  // measure hover empty.
  QTest::mouseMove(screen->view(), s->toPoint() + QPoint(3, 3));
  ASSERT_TRUE(waitFor([&] { return !m.cursor; }));
  EXPECT_FALSE(m.hover);
  EXPECT_TRUE(m.loupePoints.empty());
  EXPECT_EQ(m.measures.size(), 2u) << "finished measures stay while other tools are used";

  // The unprojection agrees with the camera's projection of a known point.
  for (const Vec3& w : {Vec3{1, 1, 0}, Vec3{5, 3.5, 1.2}}) {
    // A pixel only fixes a line of sight; the height passed in picks the point on it. The
    // projection is passed unrounded, unlike in clickAt, which allows the tight tolerance.
    const auto at = screen->screenToWorld(*screen->projectScreen(w), w[2]);
    ASSERT_TRUE(at);
    EXPECT_NEAR(at->x(), w[0], 1e-4);
    EXPECT_NEAR(at->y(), w[1], 1e-4);
  }
}

}  // namespace
}  // namespace quarlis::app

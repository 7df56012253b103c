// The house view: the roof cut over synthetic height layers and scansim
// rooms, the nudges, and the screen's three views with their bar, masks
// and picks.
#include "app/viewer/house_view.h"

#include "app/core/loc.h"
#include "app/viewer/measure_room.h"
#include "app/viewer/viewer_screen.h"
#include "testing/qt/widget_test.h"

#include <QLabel>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <cmath>

namespace quarlis::app {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

// Layers of points: (height, count); a sparse wall spread over [0, wallTop].
CloudData layers(std::vector<std::pair<double, int>> heights, double wallTop)
{
  // Each layer is a grid 97 points wide at 5 cm spacing. The 2000 wall points at x = 0 put a thin,
  // even count in the bins between the layers, as a real wall would. Only max[2] of the bounds is
  // set, because the functions tested with these clouds take no bounds from them.
  CloudData d;
  auto add = [&](double x, double y, double z) {
    d.positions.insert(d.positions.end(), {float(x), float(y), float(z)});
  };
  for (const auto& [z, n] : heights)
    for (int i = 0; i < n; ++i) add(i % 97 * 0.05, i / 97 * 0.05, z);
  for (int i = 0; i < 2000; ++i) add(0, i % 50 * 0.1, wallTop * i / 2000.0);
  d.count = int64_t(d.positions.size() / 3);
  d.max[2] = wallTop;
  return d;
}

TEST(HouseView, RoofCut)
{
  struct Case {
    const char* name;
    CloudData data;
    double cutAboveFloor;  // NaN: none found
  };
  // NaN marks "no cut expected" and is tested with isnan below, since NaN never compares equal to
  // itself.
  const double none = NAN;
  // Expected cuts are the ceiling height less 0.15 m. The 1 m scan ends below the 1.8 m limit, so
  // its search stops at the first bin; the 5 m layer is skipped and the sparse wall under it stays
  // far below 35% of the fullest bin.
  const Case cases[] = {
      {"dense ceiling 2.5 m above a dense floor", layers({{0, 20000}, {2.5, 15000}}, 2.5), 2.35},
      {"flat scan 1 m high", layers({{0, 20000}, {1, 15000}}, 1), none},
      {"layer 5 m above the floor is outside the window", layers({{0, 20000}, {5, 15000}}, 5), none},
      {"scansim room, ceiling at 2.5 m", *measureRoom(300'000, 2.5, 2.5), 2.35},
      {"scansim room, ceiling at 3.2 m", *measureRoom(300'000, 3.2, 3.2), 3.05},
      {"scansim room without ceiling", *measureRoom(300'000, 0, 2.6), none},
      {"no points", CloudData{}, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RoofCut r = computeRoofCut(c.data);
    if (std::isnan(c.cutAboveFloor)) {
      EXPECT_TRUE(std::isinf(r.cut));
      continue;
    }
    // The floor is empty only for a cloud without points, so it is checked before it is read.
    ASSERT_TRUE(r.floorZ);
    EXPECT_NEAR(*r.floorZ, 0, 0.01);
    // Within one 5 cm bin.
    EXPECT_NEAR(r.cut - *r.floorZ, c.cutAboveFloor, 0.05);
  }
}

TEST(HouseView, NudgesAndMask)
{
  const double inf = INFINITY;
  struct Case {
    const char* name;
    std::optional<double> cut;
    double dz;
    double expected;
  };
  // All cases use floor 0 and top 3. In the last two, 0.35 - 0.1 = 0.25 is lifted to 0.3, and 2.95
  // + 0.1 = 3.05 passes the top and becomes infinite.
  const Case cases[] = {
      {"minus without a ceiling starts at floor + 2.2", inf, -0.1, 2.2},
      {"plus before any cut too", std::nullopt, 0.1, 2.2},
      {"a step down", 2.35, -0.1, 2.25},
      {"never below floor + 0.3", 0.35, -0.1, 0.3},
      {"past the top: no cut", 2.95, 0.1, inf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(nudgedRoofCut(c.cut, 0, 3, c.dz), c.expected);
  }
  // Points 0 to 2 lie at height 0 and points 3 and 4 at 2.5, followed by the wall. Index 2 is the
  // z of point 0, so only that floor point loses its height.
  CloudData d = layers({{0, 3}, {2.5, 2}}, 1);
  d.positions[2] = NAN;
  const auto mask = houseMaskFor(d, 1.0);
  ASSERT_TRUE(mask);
  EXPECT_EQ((*mask)[0], 0) << "a height that is not a number is hidden";
  EXPECT_EQ((*mask)[1], 1);
  EXPECT_EQ((*mask)[3], 0);
  // An infinite cut gives a null mask, not one filled with ones.
  EXPECT_FALSE(houseMaskFor(d, inf));
  Loc::instance().setLang(QStringLiteral("fr"));
  EXPECT_EQ(houseBarText(2.35, 0), "Coupe à 2.35 m du sol");
  EXPECT_EQ(houseBarText(inf, 0), "Pas de plafond détecté");
  EXPECT_EQ(houseBarText(std::nullopt, 0), "Pas de plafond détecté");
}


TEST(HouseView, OnTheScreen)
{
  // Set before the screen is built, because the house controls read their tooltips once, in their
  // constructor; the previous test leaves the language on French.
  Loc::instance().setLang(QStringLiteral("en"));
  auto data = measureRoom(400'000, 2.5, 2.5);
  auto screen = openRoomScreen(data, {1400, 900});
  ASSERT_TRUE(screen->view()->framed());
  auto* high = screen->findChild<QToolButton*>(QStringLiteral("house_high"));
  auto* top = screen->findChild<QToolButton*>(QStringLiteral("house_top"));
  auto* eye = screen->findChild<QToolButton*>(QStringLiteral("house_eye"));
  ASSERT_TRUE(high && top && eye);
  EXPECT_EQ(high->toolTip(), "View of the property without the ceiling (hidden on screen only)");
  QTest::mouseClick(high, Qt::LeftButton);
  ASSERT_EQ(screen->houseMode(), QStringLiteral("high"));
  EXPECT_TRUE(high->isChecked());
  ASSERT_TRUE(screen->roofCut());
  const double cut = *screen->roofCut();
  EXPECT_NEAR(cut - screen->houseFloor(), 2.35, 0.05);
  auto* text = screen->findChild<QLabel*>(QStringLiteral("houseText"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text(), QStringLiteral("Cut at %1 m above floor").arg(cut - screen->houseFloor(), 0, 'f', 2));
  EXPECT_NEAR(screen->view()->camera.pitch, 0.96, 1e-9);
  const auto mask = screen->houseMask();
  ASSERT_TRUE(mask);
  // Compares the pointers: the view must use the screen's own mask, not an equal copy.
  EXPECT_EQ(screen->view()->config().mask, mask);
  int64_t hidden = 0;
  for (int64_t i = 0; i < data->count; ++i) {
    const bool above = data->positions[size_t(3 * i + 2)] > cut;
    hidden += above;
    ASSERT_EQ((*mask)[size_t(i)], above ? 0 : 1);
  }
  // Without this, a cut above every point would pass the loop with nothing hidden.
  EXPECT_GT(hidden, data->count / 10);
  // repaint() draws at once instead of waiting for the event loop, so the screenshot shows the new
  // state.
  screen->view()->repaint();
  saveScreenshot(screen.get(), "house_view_high");

  // The plan: picks land on the floor, never on the hidden ceiling.
  QTest::mouseClick(top, Qt::LeftButton);
  EXPECT_EQ(screen->houseMode(), QStringLiteral("top"));
  EXPECT_EQ(*screen->roofCut(), cut) << "a mode change keeps the cut";
  const auto centre = screen->view()->rect().center();
  const auto picked = screen->pickWorld(centre);
  ASSERT_TRUE(picked);
  EXPECT_LT((*picked)[2], cut);
  // The room's floor is at 0, so a pick through the hidden ceiling must land within 5 cm of it.
  EXPECT_NEAR((*picked)[2], 0, 0.05);
  screen->view()->repaint();
  saveScreenshot(screen.get(), "house_view_top");

  QTest::mouseClick(eye, Qt::LeftButton);
  EXPECT_NEAR(screen->view()->camera.target[2], screen->houseFloor() + 1.2, 1e-9);
  screen->view()->repaint();
  saveScreenshot(screen.get(), "house_view_eye");

  // The bar's buttons.
  QTest::mouseClick(screen->findChild<QToolButton*>(QStringLiteral("houseLower")), Qt::LeftButton);
  EXPECT_NEAR(*screen->roofCut(), cut - 0.1, 1e-9);
  int raises = 0;
  // The limit of 10 ends the loop if the cut never becomes infinite.
  while (std::isfinite(*screen->roofCut()) && raises < 10) {
    QTest::mouseClick(screen->findChild<QToolButton*>(QStringLiteral("houseRaise")), Qt::LeftButton);
    ++raises;
  }
  // Counts the 0.1 m steps from the lowered cut to the top. With a top at 2.5 and a cut at 2.35,
  // raising starts at 2.25 and takes 3 clicks: 2.35, 2.45, then 2.55, which is past the top. The
  // 1e-9 keeps rounding error from adding a step when the gap is a whole number of steps.
  EXPECT_EQ(raises, int(std::ceil((data->max[2] - (cut - 0.1)) / 0.1 - 1e-9)));
  EXPECT_TRUE(std::isinf(*screen->roofCut())) << "raised past the top";
  EXPECT_FALSE(screen->houseMask());
  EXPECT_EQ(text->text(), "No ceiling detected");
  // From an infinite cut the minus button starts again at floor + 2.2, not 0.1 below the top.
  QTest::mouseClick(screen->findChild<QToolButton*>(QStringLiteral("houseLower")), Qt::LeftButton);
  EXPECT_NEAR(*screen->roofCut() - screen->houseFloor(), 2.2, 1e-9);

  // A camera preset leaves the house view; the next one finds the same cut.
  const double kept = *screen->roofCut();
  auto* preset = screen->findChild<QToolButton*>(QStringLiteral("preset_iso"));
  ASSERT_TRUE(preset);
  QTest::mouseClick(preset, Qt::LeftButton);
  EXPECT_FALSE(screen->houseViewOn());
  EXPECT_FALSE(screen->view()->config().mask);
  QTest::mouseClick(high, Qt::LeftButton);
  // The kept cut is the nudged one, 2.2 above the floor; a fresh search would give about 2.35.
  EXPECT_EQ(*screen->roofCut(), kept);
  // Selecting a tool leaves it too.
  screen->setTool(Tool::measure);
  EXPECT_FALSE(screen->houseViewOn());

  // A new point record (the GPU road refills at once) forgets the cut.
  QTest::mouseClick(high, Qt::LeftButton);
  ASSERT_TRUE(screen->houseViewOn());
  auto* gpu = screen->findChild<QToolButton*>(QStringLiteral("gpuSegment"));
  ASSERT_TRUE(gpu);
  QTest::mouseClick(gpu, Qt::LeftButton);
  EXPECT_FALSE(screen->houseViewOn());
  EXPECT_FALSE(screen->roofCut());
  EXPECT_FALSE(screen->view()->config().mask);
}

}  // namespace
}  // namespace quarlis::app

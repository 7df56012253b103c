// Plan texts in both units and every locale, the wall-distance rules, one
// drawn dimension and the automatic dimension chains.
#include "app/plan/plan_dims.h"

#include <QDir>
#include <QImage>
#include <QLocale>
#include <QPainter>

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

namespace quarlis::app {
namespace {

// Checks the plan helpers against worked numbers. The text table is a list of (name, got, want)
// rows that two tests walk, once in the starting locale and once under a French one. The drawing
// tests render one dimension into a small white image through drawn() and probe it for pixels that
// are no longer white, using the same PlanMapping to find where to look. The automatic-dimension
// tests read the result by index, so they fix the order of the list as well as its values.
struct TextCase {
  const char* name;
  QString got;
  QString want;
};

// Each `got` is formatted while the table is built, so a test that changes the locale has to call
// this again afterwards; a table built earlier would prove nothing.
std::vector<TextCase> textCases()
{
  const Opening window{{0, 0}, {1.2, 0}, true, 1.2, 1.35, 0.9, false, false, "simple"};
  Opening door = window;
  door.win = false;
  // The choice between inches and feet is made before rounding: 1.20904 m is 47.6 in and prints
  // 48", while 1.2192 m is 48 in and prints 4'. Rounding must carry into the feet: 1.51384 m is
  // 59.6 in, so 5' and not 4'12". 2 m is 78.7 in, rounded to 79, hence 6'7".
  return {
      {"cote metric", cote(3.45, false), "3.45"},
      {"cote metric rounds", cote(0.005, false), "0.01"},
      {"len zero", len(0, false), "0.00 m"},
      {"len metric", len(12.3456, false), "12.35 m"},
      {"area metric", area(12.345, false), QStringLiteral("12.3 m²")},
      {"area imperial", area(12.345, true), QStringLiteral("133 ft²")},
      {"half metre", cote(0.5, true), "20\""},
      {"47.6 in before rounding", cote(1.20904, true), "48\""},
      {"48 in", cote(1.2192, true), "4'"},
      {"59.6 in carries", cote(1.51384, true), "5'"},
      {"one metre", cote(1, true), "39\""},
      {"two metres", cote(2, true), "6'7\""},
      {"len imperial", len(2, true), "6'7\""},
      {"tiny negative", cote(-0.001, true), "0\""},
      {"window", openingLabel(window, false), QStringLiteral("1.20×1.35 ↑0.90")},
      {"door", openingLabel(door, false), QStringLiteral("1.20×1.35")},
      {"window imperial", openingLabel(window, true), QStringLiteral("47\"×4'5\" ↑35\"")},
  };
}

TEST(PlanTexts, BothUnits)
{
  for (const TextCase& c : textCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // A 1e20 m size prints whole feet without overflowing an integer.
  const QString huge = cote(1e20, true);
  // 1e20 m is about 3.28e20 ft, 21 digits long, while a signed 64-bit integer ends near 9.2e18. A
  // short text or a minus sign would show that the value went through one.
  EXPECT_GT(huge.size(), 18);
  EXPECT_TRUE(huge.endsWith('\'') || huge.endsWith('"')) << huge.toStdString();
  EXPECT_FALSE(huge.contains('-')) << huge.toStdString();
}

TEST(PlanTexts, NoCommaUnderAFrenchLocale)
{
  // Copied into a string because the buffer setlocale() returns may be overwritten by the next
  // call.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "fr_FR.UTF-8"), nullptr) << "the fr_FR.UTF-8 locale is missing (locales-all)";
  const QLocale qtBefore;
  // The C locale and Qt's default locale are separate settings, and either could bring in a
  // decimal comma, so both are switched.
  QLocale::setDefault(QLocale(QLocale::French, QLocale::France));
  for (const TextCase& c : textCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
    EXPECT_FALSE(c.got.contains(','));
  }
  // The checks in the loop are EXPECTs, so a failing row still reaches this restore and later
  // tests in the process keep their locale.
  QLocale::setDefault(qtBefore);
  std::setlocale(LC_ALL, before.c_str());
}

TEST(PlanRules, DistancesAndPolygons)
{
  EXPECT_EQ(thicknessOf({0, 0, 4, 0}), 0.12);
  EXPECT_EQ(thicknessOf({0, 0, 4, 0, 0.2}), 0.2);
  // A wall of no length counts as a point, here at distance 5 (3-4-5). In the next check the foot
  // of the perpendicular falls before the wall's start, so the distance is taken to that end.
  EXPECT_DOUBLE_EQ(distToSeg({3, 4}, {0, 0, 0, 0}), 5);
  EXPECT_DOUBLE_EQ(distToSeg({-3, 4}, {0, 0, 4, 0}), 5);
  EXPECT_DOUBLE_EQ(distToSeg({2, -1.5}, {0, 0, 4, 0}), 1.5);
  EXPECT_TRUE(std::isinf(distToSeg({0, 0}, {1, 2})));

  // Thickness of the nearest wall closer than 0.35 m; the first one on a tie.
  const std::vector<PlanSegment> walls{{0, 0, 4, 0, 0.3}, {0, 1, 4, 1, 0.2}};
  struct Near {
    double y, want;
  };
  // The limit is strict: 0.35 m from the first wall already gives the default 0.12, and 0.34 gives
  // that wall's 0.3. At y = 0.66 the second wall is 0.34 away, and at 0.5 both are too far.
  for (const Near& n : {Near{0.35, 0.12}, Near{0.34, 0.3}, Near{0.66, 0.2}, Near{0.5, 0.12}, Near{-0.36, 0.12}}) {
    SCOPED_TRACE(n.y);
    EXPECT_EQ(wallTAt({2, n.y}, walls), n.want);
  }
  const std::vector<PlanSegment> close{{0, 0, 4, 0, 0.3}, {0, 0.5, 4, 0.5, 0.2}};
  EXPECT_EQ(wallTAt({2, 0.25}, close), 0.3);

  const PlanPolyline square{{0, 0}, {4, 0}, {4, 4}, {0, 4}};
  EXPECT_TRUE(planPointDansPoly({2, 2}, square));
  EXPECT_FALSE(planPointDansPoly({5, 2}, square));
  EXPECT_FALSE(planPointDansPoly({-1, 2}, square));
  // A U shape: its notch is outside.
  const PlanPolyline u{{0, 0}, {3, 0}, {3, 3}, {2, 3}, {2, 1}, {1, 1}, {1, 3}, {0, 3}};
  // Going right from x = 1.5, the ray crosses the edges at x = 2 and x = 3, an even count, so the
  // point is outside. From x = 0.5 it crosses three edges and is inside.
  EXPECT_FALSE(planPointDansPoly({1.5, 2}, u));
  EXPECT_TRUE(planPointDansPoly({0.5, 2}, u));
  for (const PlanPolyline& few : {PlanPolyline{}, PlanPolyline{{0, 0}}, PlanPolyline{{0, 0}, {4, 4}}})
    EXPECT_FALSE(planPointDansPoly({1, 1}, few));

  // Positive on the left of a -> b: north of a west-to-east measure.
  EXPECT_DOUBLE_EQ(measureOffset({0, 0}, {4, 0}, {1, 0.7}), 0.7);
  EXPECT_DOUBLE_EQ(measureOffset({0, 0}, {4, 0}, {1, -0.7}), -0.7);
  EXPECT_DOUBLE_EQ(measureOffset({4, 0}, {0, 0}, {1, 0.7}), -0.7);
  // Coinciding ends give no direction to measure from; the result is a plain 0 rather than a
  // division by zero.
  EXPECT_EQ(measureOffset({1, 1}, {1, 1}, {3, 3}), 0);
}

// The 4 x 3 m view with its margins is 5.6 x 4.6 m, so the scale is 300 / 4.6, about 65 px per
// metre. Antialiasing is off by default so that strokes cover whole pixels and can be counted.
QImage drawn(QPointF a, QPointF b, double off, bool antialias = false)
{
  QImage image(400, 300, QImage::Format_ARGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, antialias);
  p.setRenderHint(QPainter::TextAntialiasing, antialias);
  dimension(p, PlanMapping::fit(image.size(), {0, 0, 4, 3}), a, b, QColor(0xC0392B), off, false);
  return image;
}

int inked(const QImage& image)
{
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      n += image.pixel(x, y) != qRgb(255, 255, 255);
  return n;
}

// Floor picks the pixel that contains the point. The point must lie inside the image.
bool inkAt(const QImage& image, QPointF p)
{
  return image.pixel(int(std::floor(p.x())), int(std::floor(p.y()))) != qRgb(255, 255, 255);
}

// QRect's right() and bottom() are the last column and row inside it, hence `<=`.
int inkIn(const QImage& image, QRect r)
{
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      n += image.pixel(x, y) != qRgb(255, 255, 255);
  return n;
}

TEST(PlanDimension, SameFromEitherEnd)
{
  struct Case {
    const char* name;
    QPointF a, b;
    double off;
  };
  for (const Case& c : {Case{"horizontal", {0.5, 1}, {3.5, 1}, 0.6}, Case{"vertical", {1, 0.2}, {1, 2.8}, -0.4},
                        Case{"diagonal", {0.3, 0.3}, {3.4, 2.6}, 0.5}}) {
    SCOPED_TRACE(c.name);
    // Left of a -> b is right of b -> a, so swapping the ends and negating the offset describes
    // the same line.
    const QImage forward = drawn(c.a, c.b, c.off), backward = drawn(c.b, c.a, -c.off);
    int differ = 0;
    for (int y = 0; y < forward.height(); ++y)
      for (int x = 0; x < forward.width(); ++x)
        differ += forward.pixel(x, y) != backward.pixel(x, y);
    const int ink = inked(forward);
    // Without a minimum of ink, two blank images would pass as equal.
    EXPECT_GT(ink, 300);
    // The same figure; a line drawn the other way may land a pixel apart at its ends.
    EXPECT_LE(differ, ink / 50) << differ << " of " << ink;
    QDir().mkpath("screenshots");
    drawn(c.a, c.b, c.off, true).save(QStringLiteral("screenshots/plan_dimension_%1.png").arg(c.name));
  }
}

TEST(PlanDimension, TicksAndExtensionLinesWhereTheyBelong)
{
  // Only the size is read. It and the view must match those in drawn(), or the probes below would
  // look in the wrong places.
  const QImage image(400, 300, QImage::Format_ARGB32);
  const PlanMapping map = PlanMapping::fit(image.size(), {0, 0, 4, 3});
  struct Case {
    const char* name;
    double off;
  };
  for (const Case& c : {Case{"above", 0.6}, Case{"below", -0.6}, Case{"none", 0}}) {
    SCOPED_TRACE(c.name);
    const QPointF a(0.5, 1.5), b(3.5, 1.5);
    const QImage img = drawn(a, b, c.off);
    const QPointF pa = map.map(a), pa1 = map.map(a + QPointF(0, c.off)), pb1 = map.map(b + QPointF(0, c.off));
    // The dimension line.
    EXPECT_TRUE(inkAt(img, pa1 * 0.75 + pb1 * 0.25));
    // The extension line from a, past the dimension line by 8 cm on the offset's side.
    const double side = c.off >= 0 ? 1 : -1;
    // At about 65 px per metre the 8 cm overrun is some 5 px; the probes at 4 and 12 cm fall about
    // 3 px short of its end and 3 px beyond it.
    EXPECT_TRUE(inkAt(img, map.map(a + QPointF(0, c.off + side * 0.04))));
    EXPECT_FALSE(inkAt(img, map.map(a + QPointF(0, c.off + side * 0.12))));
    if (c.off != 0) {
      EXPECT_TRUE(inkAt(img, (pa + map.map(a + QPointF(0, c.off))) / 2));
      EXPECT_FALSE(inkAt(img, map.map(a - QPointF(0, side * 0.3))));
    }
    // A tick at 45 degrees through the line's end (plan diagonal: up and right on screen).
    EXPECT_TRUE(inkAt(img, pa1 + QPointF(3, -3)));
    EXPECT_TRUE(inkAt(img, pa1 + QPointF(-3, 3)));
    EXPECT_FALSE(inkAt(img, pa1 + QPointF(3, 3)));
    // The text badge above the middle of the line.
    const QPointF mid = (pa1 + pb1) / 2;
    // The rectangle stops about 4 px above the dimension line, so the line itself cannot supply
    // the ink. The badge's white box does not count either, which leaves the text.
    EXPECT_GT(inkIn(img, QRect(int(mid.x()) - 25, int(mid.y()) - 18, 50, 14)), 10);
  }
  // Shorter than 1e-6 m: nothing.
  EXPECT_EQ(inked(drawn({1, 1}, {1 + 5e-7, 1}, 0.5)), 0);
}

TEST(PlanMapping, FitsTheViewWithItsMarginAndInverts)
{
  const PlanMapping m = PlanMapping::fit({800, 600}, {-1, 2, 7, 6});
  // min(800 / 9.6, 600 / 5.6)
  EXPECT_DOUBLE_EQ(m.s, 800 / 9.6);
  // This is the view's corner moved out by the margin. Width limits the scale, so x lands on 0,
  // while the spare height is split above and below and the view's centre (3, 4) lands at y = 300.
  const QPointF topLeft = m.map({-1.8, 6.8});
  EXPECT_NEAR(topLeft.x(), 0, 1e-9);
  EXPECT_NEAR(m.map({3, 4}).y(), 300, 1e-9);
  const QPointF back = m.unmap(m.map({2.5, 3.25}));
  EXPECT_NEAR(back.x(), 2.5, 1e-12);
  EXPECT_NEAR(back.y(), 3.25, 1e-12);
}

// Counts the dimensions with both ends on the line y = `at`, or x = `at` when not horizontal. The
// comparison is exact.
int onLine(const std::vector<PlanMeasure>& dims, bool horizontal, double at)
{
  int n = 0;
  for (const PlanMeasure& m : dims)
    n += horizontal ? (m.a.y() == at && m.b.y() == at) : (m.a.x() == at && m.b.x() == at);
  return n;
}

TEST(PlanAutoDims, ChainsOverallAndRooms)
{
  PlanData house;
  house.walls = {{0, 0, 6, 0}, {6, 0, 6, 4}, {6, 4, 0, 4}, {0, 4, 0, 0}, {2.5, 0, 2.5, 4, 0.1}};
  house.rooms = {{9, 1.25, 2, {{0.1, 0.1}, {2.4, 0.1}, {2.4, 3.9}, {0.1, 3.9}}}};
  const auto dims = generateAutoDims(house);
  // Bottom and top chains of three points (0, 2.5, 6), side chains of two,
  // four overall dimensions, two inside the room.
  ASSERT_EQ(dims.size(), 2u + 2u + 1u + 1u + 4u + 2u);
  // Chain lines stand 0.55 m outside the extent of the wall axes, while fromA and fromB stay on
  // the measured points.
  EXPECT_EQ(dims[0].a, QPointF(0, -0.55));
  EXPECT_EQ(dims[0].b, QPointF(2.5, -0.55));
  EXPECT_EQ(dims[0].fromA, QPointF(0, 0));
  EXPECT_EQ(dims[0].fromB, QPointF(2.5, 0));
  EXPECT_EQ(dims[1].b, QPointF(6, -0.55));
  EXPECT_EQ(dims[2].a.y(), 4.55);
  EXPECT_EQ(dims[4].a, QPointF(-0.55, 0));
  EXPECT_EQ(dims[4].b, QPointF(-0.55, 4));
  EXPECT_EQ(dims[5].a.x(), 6.55);
  // Overall, between outer faces: the thickest wall does not reach the outline.
  EXPECT_EQ(dims[6].a, QPointF(-0.06, -1.3));
  // The outer walls have the default thickness 0.12, so the outer faces lie 0.06 beyond the axes.
  // The line's 1.3 m distance still counts from the axes: 0 - 1.3 here and 4 + 1.3 at the top.
  EXPECT_EQ(dims[6].b, QPointF(6.06, -1.3));
  EXPECT_EQ(dims[6].fromA, QPointF(-0.06, -0.06));
  EXPECT_EQ(dims[7].a.y(), 5.3);
  EXPECT_EQ(dims[8].a, QPointF(-1.3, -0.06));
  EXPECT_EQ(dims[9].fromB, QPointF(6.06, 4.06));
  EXPECT_EQ(dims[10].a, QPointF(0.1, 0.1 + 0.18));
  EXPECT_EQ(dims[10].b, QPointF(2.4, 0.1 + 0.18));
  // A room's dimensions carry no fromA, which is how the edge cases below tell them from the
  // others.
  EXPECT_FALSE(dims[10].fromA);
  EXPECT_EQ(dims[11].a, QPointF(0.1 + 0.18, 0.1));
  // The ends are already in their final place, so no further offset applies.
  for (const PlanMeasure& m : dims)
    EXPECT_EQ(m.off, 0);
}

TEST(PlanAutoDims, EdgeCases)
{
  PlanData empty;
  EXPECT_TRUE(generateAutoDims(empty).empty());
  PlanData point;
  point.walls = {{0, 0, 0, 0}};
  EXPECT_TRUE(generateAutoDims(point).empty());

  // 0.3 + 0.12 m across: no overall dimensions, a chain all the same.
  PlanData narrow;
  narrow.walls = {{0, 0, 0.3, 0}, {0, 0, 0, 3}};
  const auto n = generateAutoDims(narrow);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(onLine(n, false, -0.55), 1);

  // Two wall ends 0.25 m apart along the low side are one chain point; 0.35 m apart, two.
  for (double gap : {0.25, 0.35}) {
    SCOPED_TRACE(gap);
    PlanData d;
    d.walls = {{0, 0, 0, 3}, {gap, 0, gap, 3}};
    // Two chain points make one dimension and a single point makes none.
    EXPECT_EQ(onLine(generateAutoDims(d), true, -0.55), gap > 0.3 ? 1 : 0);
  }

  PlanData rooms;
  rooms.walls = {{0, 0, 5, 0}};
  // The first room is under the 1.5 m² limit. The second passes with 1.6 m² but gets only its 4 m
  // height, at x = 3 + 0.18; its 0.4 m width yields no dimension.
  rooms.rooms = {{1.4, 1, 1, {{0, 0}, {1.4, 0}, {1.4, 1}, {0, 1}}}, {1.6, 3, 2, {{3, 0}, {3.4, 0}, {3.4, 4}, {3, 4}}}};
  int inside = 0;
  for (const PlanMeasure& m : generateAutoDims(rooms))
    if (!m.fromA) {
      ++inside;
      EXPECT_EQ(m.a, QPointF(3.18, 0));
      EXPECT_EQ(m.b, QPointF(3.18, 4));
    }
  EXPECT_EQ(inside, 1);
}

TEST(PlanAutoDims, SignatureFollowsWallsAndRooms)
{
  PlanData d;
  d.walls = {{0, 0, 4, 0}, {4, 0, 4, 3}};
  d.rooms = {{5, 1, 1, {}}};
  const uint64_t base = autoDimsSignature(d);
  EXPECT_NE(base, 0u);
  EXPECT_EQ(autoDimsSignature(d), base);
  PlanData moved = d;
  moved.walls[1][3] = 3.01;
  PlanData swapped = d;
  std::swap(swapped.walls[0], swapped.walls[1]);
  PlanData thick = d;
  thick.walls[0].push_back(0.2);
  PlanData room = d;
  room.rooms[0].cx = 1.5;
  PlanData labelled = d;
  // Doors play no part in the signature, so adding one must leave it unchanged.
  labelled.doors = {{0, 0, 1, 0}};
  for (const PlanData* other : {&moved, &swapped, &thick, &room})
    EXPECT_NE(autoDimsSignature(*other), base);
  EXPECT_EQ(autoDimsSignature(labelled), base);
}

}  // namespace
}  // namespace quarlis::app

// The plan canvas rendered into images: the mapping of wall ends, room fills,
// wall cores and joints, wall lengths, the scale bar, the pointer cross, and
// the painted items against the shared figures.
#include "app/plan/plan_painter.h"

#include "testing/build_paths.h"

#include <QDir>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace quarlis::app {
namespace {

// Used for turn angles in radians, the unit that std::cos and std::sin take below.
constexpr double pi = std::numbers::pi;
const QSize canvasSize(800, 600);

// Writes an image for a person to look at. The results of mkpath and save go unchecked, so a
// folder that cannot be written does not fail a test.
void save(const QImage& img, const QString& name)
{
  const QString dir = QString::fromStdString(quarlis::testing::binaryPath("screenshots"));
  QDir().mkpath(dir);
  img.save(dir + '/' + name + ".png");
}

// Compares channel by channel, inclusive of the tolerance, and ignores alpha. Checks on thin or
// antialiased strokes pass a wider tolerance, since an edge pixel mixes the stroke with what lies
// behind it.
bool near(QRgb a, QColor b, int tol = 12)
{
  return std::abs(qRed(a) - b.red()) <= tol && std::abs(qGreen(a) - b.green()) <= tol &&
         std::abs(qBlue(a) - b.blue()) <= tol;
}

bool white(QRgb a)
{
  return qRed(a) > 245 && qGreen(a) > 245 && qBlue(a) > 245;
}

// Pixel n covers the range from n up to n + 1, so the point is floored: x = 136.84 lies in column
// 136, while rounding would read column 137. There is no range check, so the point must fall
// inside the image.
QRgb at(const QImage& img, QPointF p)
{
  return img.pixel(int(std::floor(p.x())), int(std::floor(p.y())));
}

// Holds a level and the frame that shows it. A test edits data or frame between renders and passes
// f() again to see the change. The frame points into this object, so the Level must outlive the
// render call.
struct Level {
  PlanData data;
  PlanFrame frame;
  Level(PlanRect bounds = {0, 0, 6, 4})
  {
    data.floor = 0, data.ceiling = 2.5;
    frame.bounds = bounds;
  }
  const PlanFrame& f()
  {
    // Set on each call, not in the constructor, so the pointer refers to this object's own data
    // even if the Level has been copied or moved.
    frame.data = &data;
    return frame;
  }
  // Builds the mapping from the frame's current bounds, so a test's copy stays valid only while
  // those bounds are unchanged.
  PlanMapping mapping() const { return PlanMapping::fit(QSizeF(canvasSize), frame.bounds); }
};

// A wall, a pointer position and a drawing tool are all set, so each has something to paint if the
// empty bounds did not stop it. Every pixel is checked, not just a sample.
TEST(PlanPainter, ZeroBoundsGiveAWhiteCanvasAndNothingElse)
{
  Level l(PlanRect{});
  l.data.walls = {{0, 0, 3, 0, 0.2}};
  l.frame.cursorPx = QPointF(100, 100);
  l.frame.tool = PlanTool::draw;
  const QImage img = PlanPainter().render(canvasSize, l.f());
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      ASSERT_TRUE(white(img.pixel(x, y))) << x << "," << y;
}

TEST(PlanPainter, WallsLandOnTheMappingWithCoreJointsAndLengths)
{
  Level l;
  l.data.walls = {{0.5, 0.5, 4.5, 0.5, 0.3}};
  const PlanMapping m = l.mapping();
  // The mapping as the canvas defines it, computed here from its terms.
  const double s = std::min(800 / (6 + 1.6), 600 / (4 + 1.6));
  // With 0.8 m of margin on each side, s = min(105.26, 107.14) = 105.26 px per metre. The width is
  // the tight side, so x has no spare offset, while y gets (600 - 589.47) / 2 = 5.26. The wall end
  // lands near (136.8, 457.9). Plan y grows upwards and image y downwards, hence 4 - 0.5.
  const QPointF end((0.5 - 0 + 0.8) * s + (800 - 7.6 * s) / 2, (4 - 0.5 + 0.8) * s + (600 - 5.6 * s) / 2);
  ASSERT_NEAR(m.map({0.5, 0.5}).x(), end.x(), 1e-9);
  PlanPainter painter;
  QImage img = painter.render(canvasSize, l.f());
  save(img, "plan_painter_wall");
  // Half the 0.3 m wall in pixels, about 15.8: the distance from the centre line to the face.
  const double half = 0.15 * s;
  // Just inside the end: the dark outline at the face, the grey core inside.
  EXPECT_TRUE(near(at(img, end + QPointF(3, -half + 0.6)), QColor(0x16191E), 40));
  // On the centre line, 3 px along the wall from its end, well clear of both faces.
  EXPECT_TRUE(near(at(img, end + QPointF(3, 0)), QColor(0x9AA0A6)));
  EXPECT_TRUE(white(at(img, end + QPointF(-2, 0))));  // butt cap: nothing beyond the end

  // A wall whose width is exactly 3.4 px is one dark line.
  l.data.walls = {{0.5, 0.5, 4.5, 0.5, 3.4 / s}};
  img = painter.render(canvasSize, l.f());
  EXPECT_TRUE(near(at(img, end + QPointF(3, 0.3)), QColor(0x16191E), 50));

  struct Case {
    double gap;
    bool joint;
  };
  // A joint bridges a gap of 0.09 m but not one of 0.1 m. The sample sits 0.045 m past the first
  // wall's end, which is the middle of the smaller gap and still inside the larger one, so the
  // same pixel decides both cases.
  for (const Case c : {Case{0.09, true}, Case{0.1, false}}) {
    SCOPED_TRACE(c.gap);
    l.data.walls = {{0.5, 0.5, 2.5, 0.5, 0.2}, {2.5 + c.gap, 0.5, 4.5, 0.5, 0.2}};
    img = painter.render(canvasSize, l.f());
    const QPointF inGap = m.map({2.5 + 0.045, 0.5});
    EXPECT_EQ(near(at(img, inGap), QColor(0x16191E), 40), c.joint);
  }

  // Wall lengths from 1.0 m, reading the same whichever way the wall runs.
  const auto redPixels = [&](const QImage& im) {
    int n = 0;
    for (int y = 0; y < im.height(); ++y)
      for (int x = 0; x < im.width(); ++x)
        n += near(im.pixel(x, y), QColor(0xC0392B), 30) ? 1 : 0;
    return n;
  };
  // 0.99 m, just under the limit, must give no text; the next wall is exactly 1.0 m and must give
  // some.
  l.data.walls = {{1, 1, 1.99, 1, 0.1}};
  EXPECT_EQ(redPixels(painter.render(canvasSize, l.f())), 0);
  l.data.walls = {{1, 1, 2, 1, 0.1}};
  EXPECT_GT(redPixels(painter.render(canvasSize, l.f())), 5);
  const auto label = [&](QPointF a, QPointF b) {
    l.data.walls = {{a.x(), a.y(), b.x(), b.y(), 0.1}};
    const QImage im = painter.render(canvasSize, l.f());
    // Both walls are 2 m long, so halving d gives a unit normal, on the left of the running
    // direction. The text centre lies 0.21 m along it: half the 0.1 m thickness plus 0.16 m. For
    // the east wall that is y = 2.21, for the west wall y = 2.79, below it.
    const QPointF d = b - a, n(-d.y() / 2, d.x() / 2);
    const QPointF c = m.map((a + b) / 2 + (0.05 + 0.16) * n);
    return im.copy(QRect(int(std::lround(c.x())) - 20, int(std::lround(c.y())) - 7, 40, 14));
  };
  // The two walls run in opposite directions with the same length, so their crops should match. A
  // few pixels may differ because the text centres fall on different fractions of a pixel.
  const QImage east = label({1, 2}, {3, 2}), west = label({3, 3}, {1, 3});
  int differing = 0;
  for (int y = 0; y < east.height(); ++y)
    for (int x = 0; x < east.width(); ++x)
      differing += std::abs(qGray(east.pixel(x, y)) - qGray(west.pixel(x, y))) > 80 ? 1 : 0;
  EXPECT_LT(differing, 12) << "the west-running wall's length reads upside down";
}

TEST(PlanPainter, RoomFillsCycleAndStayOffTheOrtho)
{
  Level l({0, 0, 14, 2});
  // Seven rooms, one more than the palette, so that the last one shows the wrap back to the first
  // colour. They are squares of 2 m laid side by side, filling the bounds.
  for (int i = 0; i < 7; ++i) {
    const double x = 2.0 * i;
    l.data.rooms.push_back({3, x + 1, 1, {{x, 0}, {x + 2, 0}, {x + 2, 2}, {x, 2}}});
  }
  PlanPainter painter;
  const PlanMapping m = l.mapping();
  QImage img = painter.render(canvasSize, l.f());
  save(img, "plan_painter_rooms");
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    // Sampled near a corner, away from the middle of the room where text could cover the fill.
    EXPECT_TRUE(near(at(img, m.map({2.0 * i + 0.4, 0.4})), planRoomColour(i), 2));
  }
  EXPECT_EQ(planRoomColour(6), planRoomColour(0));
  QImage ortho(10, 10, QImage::Format_RGB32);
  ortho.fill(QColor(0x202020));
  l.frame.ortho = &ortho;
  // The raster covers only one square metre of the first room. The white sample at (4.4, 0.4) is
  // in the third room, well off the raster, so it shows that an ortho turns off the fills on the
  // whole canvas and not just beneath itself.
  l.frame.orthoRect = PlanRect{0, 0, 1, 1};
  img = painter.render(canvasSize, l.f());
  EXPECT_TRUE(near(at(img, m.map({0.5, 0.5})), QColor(0x202020), 4));
  EXPECT_TRUE(white(at(img, m.map({4.4, 0.4}))));
}

TEST(PlanPainter, ScaleBarAndPointerCross)
{
  Level l;
  const PlanMapping m = l.mapping();
  PlanPainter painter;
  for (const bool imperial : {false, true}) {
    SCOPED_TRACE(imperial);
    l.frame.imperial = imperial;
    const QImage img = painter.render(canvasSize, l.f());
    // Walks right along one row of the bar until its colour stops. The scan starts 2 px inside the
    // left end, which is taken as x = 20 when the length is measured.
    int x = 22;
    while (x < img.width() && near(img.pixel(x, 600 - 24), QColor(0x333333), 30))
      ++x;
    // The bar stands for 1 m, or for 3 ft = 0.9144 m in imperial units. At 105.26 px per metre
    // that is about 105 or 96 px.
    const double want = (imperial ? 0.9144 : 1.0) * m.s;
    EXPECT_NEAR(x - 20, want, 2.5);
  }
  struct Case {
    PlanTool tool;
    bool cross;
  };
  for (const Case c : {Case{PlanTool::none, false}, Case{PlanTool::move, false}, Case{PlanTool::text, true},
                       Case{PlanTool::draw, true}}) {
    SCOPED_TRACE(int(c.tool));
    l.frame.tool = c.tool;
    l.frame.cursorPx = QPointF(400, 300);
    const QImage img = painter.render(canvasSize, l.f());
    // 8 px to the right of the pointer lies on an arm of the cross, when the tool has one.
    EXPECT_EQ(near(img.pixel(400 + 8, 300), QColor(0xFF6D00), 40), c.cross);
  }
}

TEST(PlanPainter, EraseOutlineAndSelection)
{
  Level l;
  const PlanMapping m = l.mapping();
  PlanPainter painter;
  const QColor red(0xE05A4E);
  // One point and the pointer: the rubber line, no closing dash.
  l.frame.tool = PlanTool::eraseCloud;
  l.frame.erasePolygon = PlanPolyline{{1, 1}};
  l.frame.cursor = QPointF(4, 1);
  QImage img = painter.render(canvasSize, l.f());
  EXPECT_TRUE(near(at(img, m.map({2.5, 1})), red, 40));
  // Two points: the dashed way back from the pointer to the first point.
  l.frame.erasePolygon = PlanPolyline{{1, 1}, {4, 3}};
  // Puts the way back on the line x = 1, which the other strokes meet only at its ends: the drawn
  // edge leaves (1, 1) towards (4, 3), and the rubber line runs along y = 3. Samples from 1.3 to
  // 2.7 therefore see the dashes alone, and because of the gaps only some of them hit.
  l.frame.cursor = QPointF(1, 3);
  img = painter.render(canvasSize, l.f());
  int dashes = 0;
  for (double y = 1.3; y < 2.7; y += 0.01)
    dashes += near(at(img, m.map({1, y})), red, 40) ? 1 : 0;
  EXPECT_GT(dashes, 10);
  l.frame.erasePolygon.reset();
  l.frame.cursor.reset();

  // A symbol and stairs both selected: only the symbol's frame.
  const QColor green(0x43A047);
  // A symbol is placed by its centre, so this one spans 1 to 2 in x and 1.5 to 2.5 in y. Straight
  // stairs are placed by the middle of their first edge and run along l, so the next ones span 4
  // to 5 and 1 to 3. The corners probed below follow from this.
  l.frame.selectedSymbol = PlanSymbol{"armoire", {1.5, 2}, 0, 1, 1};
  l.frame.selectedStairs = PlanStairs{"droit", {4.5, 1}, 0, 1, 2, 10, true};
  img = painter.render(canvasSize, l.f());
  save(img, "plan_painter_selection");
  // The ring of corner c3's handle, 6 px left of its white centre.
  EXPECT_TRUE(near(at(img, m.map({1.0, 2.5}) - QPointF(6, 0)), green, 40));
  EXPECT_FALSE(near(at(img, m.map({4.0, 3.0}) - QPointF(6, 0)), green, 40));
}

// Painted items cover their shared figures: rasterise the figure's polylines
// one pixel wide, and count how many lie within 2 px of a painted pixel.
double coverage(const QImage& painted, const std::vector<PlanPolyline>& figure, const PlanMapping& m)
{
  QImage mask(painted.size(), QImage::Format_RGB32);
  mask.fill(Qt::white);
  QPainter p(&mask);
  p.setPen(QPen(Qt::black, 1));
  for (const PlanPolyline& l : figure)
    for (size_t i = 1; i < l.size(); ++i)
      p.drawLine(m.map(l[i - 1]), m.map(l[i]));
  p.end();
  int total = 0, hit = 0;
  // The 2 px border is skipped so that the neighbour search below stays inside the image.
  for (int y = 2; y < mask.height() - 2; ++y)
    for (int x = 2; x < mask.width() - 2; ++x) {
      if (qGray(mask.pixel(x, y)) > 128)
        continue;
      ++total;
      bool found = false;
      for (int dy = -2; dy <= 2 && !found; ++dy)
        for (int dx = -2; dx <= 2 && !found; ++dx)
          found = qGray(painted.pixel(x + dx, y + dy)) < 200;
      hit += found ? 1 : 0;
    }
  // A figure that draws nothing counts as 0, so it fails the test instead of passing unnoticed.
  return total ? double(hit) / total : 0;
}

TEST(PlanPainter, ItemsCoverTheirFigures)
{
  Level l({0, 0, 4, 4});
  const PlanMapping m = l.mapping();
  // The turn, together with unequal sides, makes a swapped axis or a wrong sense of rotation move
  // the lines off the figure.
  const double a = pi / 6;
  PlanPainter painter;
  for (const char* t : {"wc", "lavabo", "douche", "baignoire", "evier", "plaques", "frigo", "lit90", "lit140",
                        "lit160", "canape", "placard", "radiateur", "armoire"}) {
    SCOPED_TRACE(t);
    const PlanSymbol sym{t, {2, 2}, a, 1.6, 1.2};
    l.frame.symbols = {sym};
    const QImage img = painter.render(canvasSize, l.f());
    EXPECT_GE(coverage(img, planSymbolPolylines(sym), m), 0.9);
  }
  // Without this the last symbol would stay in the frame, and its ink could count as cover for the
  // stairs.
  l.frame.symbols.clear();
  for (const char* k : {"droit", "quart", "helico"}) {
    for (const bool up : {true, false}) {
      SCOPED_TRACE(std::string(k) + (up ? " up" : " down"));
      const PlanStairs st{k, {1.5, 0.8}, a, 1.0, 2.6, 12, up};
      l.frame.stairs = {st};
      const QImage img = painter.render(canvasSize, l.f());
      save(img, QStringLiteral("plan_painter_stairs_%1").arg(k));
      std::vector<PlanPolyline> figure;
      if (std::string(k) == "helico") {
        // The screen shows the spiral mirrored across its centre line.
        PlanStairs at0 = st;
        // The mirror has to happen in the stairs' own axes, so the figure is taken unplaced and
        // unturned. Each point then has x negated, is turned by a and moved to pos. With a = 0,
        // the local point (0.3, 1) would end at (1.2, 1.8).
        at0.pos = {}, at0.a = 0;
        figure = planStairsPolylines(at0);
        for (PlanPolyline& line : figure)
          for (QPointF& p : line)
            p = st.pos + QPointF(-p.x() * std::cos(a) - p.y() * std::sin(a), -p.x() * std::sin(a) + p.y() * std::cos(a));
      } else {
        figure = planStairsPolylines(st);
      }
      EXPECT_GE(coverage(img, figure, m), 0.9);
    }
  }
}

TEST(PlanPainter, GhostLookAndPreviewFits)
{
  QImage img(200, 200, QImage::Format_ARGB32_Premultiplied);
  // Starting from full transparency, the alpha read back is what the item alone has painted.
  img.fill(Qt::transparent);
  {
    // The painter lives in its own scope so that it has finished before the image is read.
    QPainter p(&img);
    const PlanSymbol sym{"armoire", {0, 0}, 0, 1.0, 1.0};
    paintPlanSymbol(p, sym, [](QPointF q) { return QPointF(100 + q.x() * 100, 100 - q.y() * 100); }, 100, true);
  }
  EXPECT_NEAR(qAlpha(img.pixel(100, 100)), 0x80, 2);
  int maxAlpha = 0;
  // The symbol's lower edge maps to y = 150, so this row lies just outside the fill and shows the
  // outline's alpha without the fill's added to it.
  for (int x = 0; x < 200; ++x)
    maxAlpha = std::max(maxAlpha, qAlpha(img.pixel(x, 150)));
  EXPECT_NEAR(maxAlpha, 0x90, 3);

  // A quarter turn of 0.9 by 2.4 sits centred in its tile.
  QImage tile(110, 110, QImage::Format_RGB32);
  tile.fill(Qt::white);
  {
    QPainter p(&tile);
    paintStairsPreview(p, tile.size(), PlanStairs{"quart", {}, 0, 0.9, 2.4, 14, true});
  }
  save(tile, "plan_stairs_preview");
  // Starts as an inverted box, which the first dark pixel turns into a real one. Its middle must
  // be the middle of the 110 px tile.
  int x0 = 110, x1 = -1, y0 = 110, y1 = -1;
  for (int y = 0; y < 110; ++y)
    for (int x = 0; x < 110; ++x)
      if (qGray(tile.pixel(x, y)) < 150)
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  EXPECT_NEAR((x0 + x1) / 2.0, 55, 3);
  EXPECT_NEAR((y0 + y1) / 2.0, 55, 3);

  QImage sym(72, 60, QImage::Format_RGB32), ctx(320, 220, QImage::Format_RGB32);
  sym.fill(Qt::white);
  ctx.fill(Qt::white);
  {
    QPainter p(&sym);
    paintSymbolPreview(p, sym.size(), PlanSymbol{"lit140", {}, 0, 1.4, 2.0});
    QPainter q(&ctx);
    const Opening door{{0, 0}, {0.9, 0}, false, 0.9, 2.1, 0, false, false, "simple"};
    paintOpeningContext(q, ctx.size(), door, {{-2, 0, 3, 0}}, {}, false, QStringLiteral("Intérieur"));
  }
  save(sym, "plan_symbol_preview");
  save(ctx, "plan_opening_preview");
  // A four-number wall is 0.12 m thick, shown in a square of side 2A about
  // the opening: 3.2 m for a 0.9 m door, 5.8 m for a 2 m opening.
  struct Case {
    double width, side;
  };
  for (const Case c : {Case{0.9, 3.2}, Case{2.0, 5.8}}) {
    SCOPED_TRACE(c.width);
    QImage im(320, 220, QImage::Format_RGB32);
    im.fill(Qt::white);
    {
      QPainter q(&im);
      const Opening o{{0, 0}, {c.width, 0}, false, c.width, 2.1, 0, false, false, "simple"};
      // The wall runs far past both sides of the opening so that it still reaches column 6 in the
      // wider view.
      paintOpeningContext(q, im.size(), o, {{-4, 0, 6, 0}}, {}, false, QStringLiteral("Inward"));
    }
    int band = 0;
    for (int y = 0; y < 220; ++y)
      band += qGray(im.pixel(6, y)) < 220 ? 1 : 0;
    // The 220 px height holds the square's side, so the wall is 0.12 * 220 / 3.2 = 8.25 px thick
    // for the door and about 4.6 px for the 2 m opening.
    EXPECT_NEAR(band, 0.12 * 220 / c.side, 1.5);
  }
}

TEST(PlanPainter, StepNumbersStayUpright)
{
  // The last step's number ("12"), with the stairs turned a quarter: its
  // ink stays wider than tall, as it reads on the screen.
  for (const double a : {0.0, pi / 2, pi}) {
    SCOPED_TRACE(a);
    QImage img(600, 600, QImage::Format_RGB32);
    img.fill(Qt::white);
    const PlanStairs st{"droit", {0, 0}, a, 1.0, 2.6, 12, true};
    const double k = 100;
    const auto map = [&](QPointF p) { return QPointF(300 + p.x() * k, 300 - p.y() * k); };
    {
      QPainter p(&img);
      paintPlanStairs(p, st, map, k);
    }
    save(img, QStringLiteral("plan_stairs_numbers_%1").arg(int(a * 100)));
    // The number sits in the middle of the last step: each is 2.6 / 12 = 0.217 m deep, so y = 2.6
    // - 0.108 = 2.492, with x = 0.32 to the side of the centre line.
    const QPointF local(0.32 * st.w, st.l - st.l / (2.0 * 12));
    const QPointF c = map({local.x() * std::cos(a) - local.y() * std::sin(a),
                           local.x() * std::sin(a) + local.y() * std::cos(a)});
    int x0 = 999, x1 = -1, y0 = 999, y1 = -1;
    // The window is small enough to leave out the step edges, about 11 px from the number's centre
    // at 100 px per metre, so that only the digits are measured.
    for (int y = int(c.y()) - 5; y <= int(c.y()) + 5; ++y)
      for (int x = int(c.x()) - 8; x <= int(c.x()) + 8; ++x)
        if (qGray(img.pixel(x, y)) < 128)
          x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    // Fails here if no ink was found, since the box would still hold its starting values.
    ASSERT_GE(x1, x0);
    EXPECT_GT(x1 - x0, y1 - y0);
  }

  // Ghost stairs: strokes at 0.55, the fill at 0.5.
  QImage ghost(300, 300, QImage::Format_ARGB32_Premultiplied);
  ghost.fill(Qt::transparent);
  {
    QPainter p(&ghost);
    paintPlanStairs(p, PlanStairs{"droit", {0, 0}, 0, 2.0, 4.0, 4, true},
                    [](QPointF q) { return QPointF(150 + q.x() * 50, 250 - q.y() * 50); }, 50, true);
  }
  // The stairs cover x from 100 to 200 and y from 50 to 250, in steps of 50 px. This point is
  // clear of the edges, so it shows the fill alone: 0.5 * 255 = 127.5.
  EXPECT_NEAR(qAlpha(ghost.pixel(110, 235)), 128, 2);  // inside the first step
  // Column 99 is just left of the edge at x = 100, so the stroke alone counts: 0.55 * 255 = 140.
  EXPECT_NEAR(qAlpha(ghost.pixel(99, 150)), 140, 4);  // the outline's outer half, outside the fill
}

}  // namespace
}  // namespace quarlis::app

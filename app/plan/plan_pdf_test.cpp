// The plan's PDF: the layout tables, then whole documents read back by qpdf
// and poppler (page, fonts, texts, images) and rendered by pdftoppm, with
// pixels checked where the placement puts walls, rooms and the scale bar;
// the paper dialog offscreen.
#include "app/plan/plan_pdf.h"
#include "app/core/ui_common.h"

#include "app/common/pdf_document.h"
#include "app/core/loc.h"
#include "app/plan/plan_dims.h"
#include "app/plan/plan_state.h"
#include "testing/build_paths.h"
#include "testing/pdf_check.h"
#include "testing/peers.h"
#include "testing/plan_export_driver.h"
#include "testing/qt/widget_test.h"

#include <QCheckBox>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>

namespace quarlis::app {
namespace {

using quarlis::testing::TempDir;
// Points in a millimetre. Expected positions below are written in millimetres and multiplied by
// it; dividing a layout value by it gives millimetres back.
constexpr double mm = kPdfPointsPerMm;

// Looks the text up in the running language, so the checks on translated texts do not depend on
// which language is active. Keys must be Latin-1.
QString T(const char* k) { return l10n::tr(QString::fromLatin1(k)); }

// A plan rectangle from the origin. The order is left, top, right, bottom, and as plan y grows
// upwards, `top` holds the smallest y and `bottom` the largest.
PlanRect rect(double w, double h) { return {0, 0, w, h}; }

// Runs the layout over a table of bounds and papers, checks one case again in plain millimetres,
// then pins the order of the paper and scale tables that other code indexes.
TEST(PlanPdfLayout, PaperOrientationAndScale)
{
  // One row: the bounds and paper that go in, then the orientation, page size and scale label that
  // must come out.
  struct Case {
    const char* name;
    PlanRect bounds;
    int paper;  // index in paperSpecs()
    bool imperial;
    bool landscape;
    double pageWmm, pageHmm;
    const char* scale;
  };
  // A scale is taken when the plan fits the area left by the margins in both directions. The tall
  // case is 5 x 10 m: 1:20 would need 250 x 500 mm, 1:50 needs 100 x 200 mm and fits the 182 x 235
  // mm of a portrait A4. A 12 x 8 m plan on Letter needs 166.7 mm of height at 1/4" (1:48) but has
  // 153.9, so it drops to 3/16". When nothing fits the smallest scale stays; with empty bounds
  // everything fits and the largest one wins.
  const Case cases[] = {
      // 1:50 needs 240 x 160 mm and fails on height.
      {"12 x 8 m on A4", rect(12, 8), 0, false, true, 297, 210, "1:100"},
      {"a square is landscape", rect(5, 5), 0, false, true, 297, 210, "1:50"},
      {"taller than wide", {-2, -1, 3, 9}, 0, false, false, 210, 297, "1:50"},
      {"small enough for 1:20", rect(4, 2), 1, false, true, 420, 297, "1:20"},
      {"too large even for 1:1000", rect(400, 300), 0, false, true, 297, 210, "1:1000"},
      {"imperial on Letter", rect(10, 6), 2, true, true, 279.4, 215.9, "1/4\" = 1'-0\""},
      {"imperial, larger", rect(12, 8), 2, true, true, 279.4, 215.9, "3/16\" = 1'-0\""},
      {"imperial, too large", rect(400, 300), 3, true, true, 431.8, 279.4, "1/16\" = 1'-0\""},
      {"empty level", rect(0, 0), 0, false, true, 297, 210, "1:20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanPdfLayout l = planPdfLayout(c.bounds, paperSpecs()[size_t(c.paper)], c.imperial);
    EXPECT_EQ(l.landscape, c.landscape);
    EXPECT_NEAR(l.pageW, c.pageWmm * mm, 1e-9);
    EXPECT_NEAR(l.pageH, c.pageHmm * mm, 1e-9);
    // The margins are 14 mm left and right, which makes the 28. In height they are 48 mm at the
    // bottom and 14 mm at the top, which makes the 62.
    EXPECT_NEAR(l.areaW, (c.pageWmm - 28) * mm, 1e-9);
    EXPECT_NEAR(l.areaH, (c.pageHmm - 62) * mm, 1e-9);
    EXPECT_STREQ(l.scale.label, c.scale);
    // A plan metre is 1000 mm, divided by the denominator on paper: at 1:100 it becomes 10 mm,
    // about 28.35 points.
    EXPECT_NEAR(l.k, 1000.0 / l.scale.denominator * mm, 1e-12);
    // Centred in the drawing area.
    const QPointF centre = l.toPage({(c.bounds.left + c.bounds.right) / 2, (c.bounds.top + c.bounds.bottom) / 2});
    // Half the area is added to the left and bottom margins, so this also catches a layout that
    // has the right area size but the wrong origin.
    EXPECT_NEAR(centre.x(), 14 * mm + l.areaW / 2, 1e-6);
    EXPECT_NEAR(centre.y(), 48 * mm + l.areaH / 2, 1e-6);
  }
  // The 12 x 8 m case in figures: 269 x 148 mm of drawing area, 120 x 80 mm of plan.
  const PlanPdfLayout a4 = planPdfLayout(rect(12, 8), paperSpecs()[0], false);
  EXPECT_NEAR(a4.areaW / mm, 269, 1e-9);
  EXPECT_NEAR(a4.areaH / mm, 148, 1e-9);
  // The plan's 120 x 80 mm leave 149 mm free across and 68 mm free in height. Half of each goes
  // before the plan, hence the 74.5 here and the 34 in the next check.
  EXPECT_NEAR(a4.toPage({0, 0}).x() / mm, 14 + 74.5, 1e-9);
  EXPECT_NEAR(a4.toPage({12, 8}).y() / mm, 48 + 34 + 80, 1e-9);

  EXPECT_STREQ(defaultPaper(false).name, "A4");
  EXPECT_STREQ(defaultPaper(true).name, "Letter");
  // The size is asserted before index 3 is read, since the tests and the dialog rows address
  // papers by their position in this table.
  ASSERT_EQ(paperSpecs().size(), 4u);
  EXPECT_STREQ(paperSpecs()[3].name, "Tabloid");
  EXPECT_EQ(planScales(false).size(), 6u);
  // The first entry is the largest scale, so it has the smallest denominator: 1/2" to the foot is
  // 12 / 0.5 = 24.
  EXPECT_EQ(planScales(true).front().denominator, 24);
}

// Checks which lines may widen the drawing's bounds: walls by their thickness, dimension lines
// with a length, and nothing that belongs to a separate structure in the garden.
TEST(PlanPdfLayout, BoundsTakeTheDimensionLines)
{
  PlanData level;
  // Walls are start x, start y, end x, end y, thickness.
  level.walls = {{0, 0, 4, 0, 0.2}, {4, 0, 4, 3, 0.2}};
  const std::vector<PlanMeasure> none;
  // The walls' faces, 0.1 m either side of their lines.
  const PlanRect plain = planPdfBounds(level, none);
  // The left edge lies past the end of the horizontal wall, so half the thickness is added beyond
  // a wall's ends as well as beside it.
  EXPECT_NEAR(plain.left, -0.1, 1e-12);
  EXPECT_NEAR(plain.bottom, 3.1, 1e-12);
  // Offset 1 m to the left of a -> b (below a right-to-left line), anchors beyond the walls.
  const std::vector<PlanMeasure> measures = {
      {{4, 0}, {0, 0}, 1, QPointF(5, 0), QPointF(-2, 0)},
      {{1, 1}, {1, 1}, 5, std::nullopt, std::nullopt},  // zero length: left out
  };
  const PlanRect grown = planPdfBounds(level, measures);
  // The line runs from x = 4 to x = 0, so its left side points to negative y and an offset of 1
  // puts it at y = -1. The 0.6 m square reaches 0.3 m each way, giving -1.3.
  EXPECT_NEAR(grown.top, -1.3, 1e-12);
  // Across, the anchors at -2 and 5 reach further than the measured ends at 0 and 4, so they set
  // both sides: -2 - 0.3 and 5 + 0.3.
  EXPECT_NEAR(grown.left, -2.3, 1e-12);
  EXPECT_NEAR(grown.right, 5.3, 1e-12);
  EXPECT_NEAR(grown.bottom, 3.1, 1e-12);

  // A garden wall 20 m off and its dimension set nothing: the building's
  // walls and rooms do.
  level.walls.push_back({25, 0, 30, 0, 0.2});
  // A room is its area, its centre and its outline. The second one stands beside the garden wall
  // and is smaller than the house's, 4 against 11 m², so having a room is not enough to count as
  // the building.
  level.rooms = {{11, 2, 1.5, {{0.1, 0.1}, {3.9, 0.1}, {3.9, 2.9}, {0.1, 2.9}}},
                 {4, 27, 1, {{26, 0.1}, {28, 0.1}, {28, 2}, {26, 2}}}};
  std::vector<PlanMeasure> garden = measures;
  garden.push_back({{25, 0}, {30, 0}, 1, std::nullopt, std::nullopt});
  const PlanRect building = planPdfBounds(level, garden);
  // Still the 5.3 of the house's own dimension, although the garden wall runs to x = 30: the
  // dimensions of the house go on widening the bounds while the garden's is dropped.
  EXPECT_NEAR(building.right, 5.3, 1e-12);
  EXPECT_NEAR(building.left, -2.3, 1e-12);
  const PlanRect own = planBuildingBounds(level);
  // Without dimensions only the walls count: the wall at x = 4 plus half of its 0.2 m.
  EXPECT_NEAR(own.right, 4.1, 1e-12);
  EXPECT_NEAR(own.top, -0.1, 1e-12);
}

// Replacement works on characters, not on UTF-16 units, and leaves Latin-1 signs alone.
TEST(PlanPdfLayout, SafeText)
{
  // The accented e, the superscript two, the multiplication sign and the middle dot lie at or
  // below U+00FF and stay. The oe ligature is U+0153, has no plain form here and becomes a
  // question mark.
  EXPECT_EQ(planPdfSafe(QString::fromUtf8("Séjour — cuisine – œil ’a’ “b” ↑0.90 12 m² ×·")),
            QString::fromUtf8("Séjour - cuisine - ?il 'a' \"b\" ^0.90 12 m² ×·"));
  // A surrogate pair is one character.
  EXPECT_EQ(planPdfSafe(QString::fromUtf8("a😀b")), "a?b");
}

// A 12 x 8 m flat: two rooms either side of a thin wall, a door and a window
// in the long walls, a curved wall, a roof window, the Carrez line.
const char* flat = R"({"floor":0,"ceiling":2.6,"angle":0,"hspmean":2.2,"carrez":27.1,
  "walls":[[0,0,12,0,0.2],[12,0,12,8,0.2],[12,8,0,8,0.2],[0,8,0,0,0.2],[6,0,6,8,0.1],[3,0.1,3,0.7,0.1]],
  "doors":[[6,5,6,5.8]],
  "arcs":[[9,4,1,0,1.5708]],
  "velux":[[9,6.5,1,0,0.78,0.98,0.8,40]],
  "carrezline":[[1,1,5,1],[5,1,5,7]],
  "rooms":[{"area":45.6,"cx":3,"cy":4,"poly":[0.1,0.1,5.95,0.1,5.95,7.9,0.1,7.9]},
           {"area":45.2,"cx":9,"cy":4,"poly":[6.05,0.1,11.9,0.1,11.9,7.9,6.05,7.9]}],
  "openings":[{"a":[8,0],"b":[8.9,0],"win":false,"w":0.9,"h":2.1,"sill":0},
              {"a":[1,0],"b":[2.2,0],"win":true,"w":1.2,"h":1.35,"sill":0.9}],
  "labels":[{"p":[3,5],"name":"Séjour — œil"}],
  "measures":[{"a":[0,0],"b":[12,0],"off":-1},{"a":[2,2],"b":[2,2],"off":1}],
  "symbols":[{"t":"lit140","x":10,"y":2,"a":0,"w":1.4,"h":2.0}],
  "stairs":[{"k":"droit","x":7,"y":1,"a":0,"w":0.9,"l":2.2,"n":12,"up":true}]})";

// Parses the flat afresh on each call, so a test may change its copy freely. Both parse results
// are dereferenced unchecked, so `flat` must stay valid JSON with a level in it.
PlanPdfInputs flatInputs(bool imperial = false)
{
  const PlanJson level = *parsePlanJson(flat);
  PlanPdfInputs in;
  in.level = *PlanData::fromJson(level);
  const PlanItems items = planItemsFromJson(level);
  in.openings = items.openings;
  in.labels = items.labels;
  in.measures = items.measures;
  in.symbols = items.symbols;
  in.stairs = items.stairs;
  in.paper = defaultPaper(imperial);
  in.imperial = imperial;
  in.title = "maison";
  // A fixed date, because the title block prints it and the text checks look for it literally.
  in.date = QDate(2026, 3, 14);
  return in;
}

// Writes the document and returns its path even when that failed. A helper that returns a value
// cannot use the ASSERT macros, so a failure is recorded here and the caller carries on.
std::string write(const TempDir& dir, const std::string& name, const PlanPdfInputs& in)
{
  const std::string path = dir.file(name);
  EXPECT_EQ(writePlanPdf(QString::fromStdString(path), in), std::nullopt);
  return path;
}

// Compares red, green and blue one by one and ignores alpha. The default tolerance takes up some
// antialiasing; callers widen it for strokes less than a point wide and narrow it for flat fills.
bool near(QRgb pixel, unsigned rgb, int tolerance = 16)
{
  const QColor a(pixel), b(QRgb(0xFF000000 | rgb));
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// The rendered page at 4 pixels a point, read at page points.
struct Page {
  QImage image;
  double heightPt = 0;
  // Page points count from the bottom and image rows from the top, so y is flipped before scaling.
  // On a landscape A4, 595.28 points high, y = 100 lands in row 1981. The point must lie on the
  // page, as nothing is clamped.
  QRgb at(QPointF pt) const { return image.pixel(int(pt.x() * 4), int((heightPt - pt.y()) * 4)); }
  std::string hex(QPointF pt) const { return QColor(at(pt)).name().toStdString(); }
};

// 288 dots an inch over 72 points an inch gives the 4 pixels a point that `Page::at` multiplies
// by; the two numbers must change together. The height comes from the layout, so it must be the
// layout of the same inputs.
Page render(const std::string& path, const PlanPdfLayout& l)
{
  return {quarlis::testing::renderPdf(path, 288), l.pageH};
}

// The checks shared by the documents that carry text in both weights: well-formed, one page, the
// right size, two embedded fonts.
void expectDocument(const std::string& path, double wPt, double hPt)
{
  quarlis::testing::expectQpdfClean(path);
  const auto info = quarlis::testing::pdfInfo(path);
  EXPECT_EQ(info.pages, 1);
  EXPECT_NEAR(info.widthPt, wPt, 0.01);
  EXPECT_NEAR(info.heightPt, hPt, 0.01);
  // DejaVu Sans and its bold, embedded, which draw "²" and "↑".
  const auto fonts = quarlis::testing::pdfFonts(path);
  // This leaves only the helper when it fails; the calling test goes on with its own checks.
  ASSERT_EQ(fonts.size(), 2u);
  QStringList names;
  for (const auto& f : fonts) {
    // An embedded subset is named with a tag and a plus sign before the font name. That tag and
    // anything after a comma are cut off, which leaves the plain name.
    names << f.name.section('+', -1).section(',', 0, 0);
    // With this font type and encoding, text is stored as glyph numbers of the embedded font, not
    // in a one-byte character set, so signs above U+00FF can be drawn.
    EXPECT_EQ(f.type, "CID TrueType");
    EXPECT_EQ(f.encoding, "Identity-H");
    EXPECT_TRUE(f.embedded);
  }
  // Sorted so that the order in which the fonts are listed does not matter.
  names.sort();
  EXPECT_EQ(names.join(' ').toStdString(), "DejaVuSans DejaVuSans-Bold");
}

// No two words of the page overlap (a hair of slack for the boxes poppler
// gives glyphs side by side).
void expectWordsApart(const std::string& path)
{
  // A page without words passes this helper, so callers check the wanted texts separately.
  const auto words = quarlis::testing::pdfWords(path);
  for (size_t i = 0; i < words.size(); ++i)
    for (size_t j = i + 1; j < words.size(); ++j) {
      const auto &a = words[i], &b = words[j];
      // Two boxes are apart as soon as one axis separates them. With the slack of 0.3 point, a
      // word ending at x = 100.2 may stand before one starting at 100, but one ending at 100.5 may
      // not.
      const bool apart = a.xMax - 0.3 <= b.xMin || b.xMax - 0.3 <= a.xMin || a.yMax - 0.3 <= b.yMin ||
                         b.yMax - 0.3 <= a.yMin;
      EXPECT_TRUE(apart) << '"' << a.text.toStdString() << "\" over \"" << b.text.toStdString() << '"' << " at "
                         << a.xMin << " " << a.yMin;
    }
}

// The first word with exactly this text, or null. Poppler splits at spaces, so ask for a single
// word. The pointer leads into the caller's vector and is good only as long as that is unchanged.
const quarlis::testing::PdfWord* word(const std::vector<quarlis::testing::PdfWord>& words, const QString& text)
{
  for (const auto& w : words)
    if (w.text == text)
      return &w;
  return nullptr;
}

// The main check on a whole document: first its structure and texts, then where the words stand,
// then the colour of chosen pixels.
TEST(PlanPdf, MetricPlanOnA4)
{
  TempDir dir;
  const PlanPdfInputs in = flatInputs();
  const std::string path = write(dir, "plan.pdf", in);
  // The layout is computed again from the same inputs as the document, which lets the test turn
  // plan metres into the page points where things must have been drawn.
  const PlanPdfLayout l = planPdfLayout(planPdfBounds(in.level, in.measures), in.paper, false);
  // The positions below rest on this scale, with 28.35 points to a plan metre, so the test stops
  // here if another one was chosen.
  ASSERT_STREQ(l.scale.label, "1:100");
  expectDocument(path, 297 * mm, 210 * mm);
  EXPECT_TRUE(quarlis::testing::pdfImages(path).empty());

  const QString text = quarlis::testing::pdfText(path);
  // The figures follow from `flat`: 90.8 is the sum of the two room areas, 2.60 is ceiling less
  // floor, the window adds its sill after the arrow, and R is the arc's radius. The room name
  // keeps its long dash and ligature, as the embedded fonts have those glyphs.
  const QString want[] = {
      T("plan_pdf_title"), T("plan_project").toUpper(), "maison", T("plan_scale").toUpper(), "1:100",
      T("plan_paper").toUpper() + " / " + T("plan_date").toUpper(), QString::fromUtf8("A4 · 2026-03-14"),
      QString::fromUtf8("90.8 m² · 2 ") + T("plan_rooms") + QString::fromUtf8(" · ") + T("plan_height") + " 2.60 m",
      "Quarlis", QString::fromUtf8("45.6 m²"), QString::fromUtf8("45.2 m²"), QString::fromUtf8("Séjour — œil"),
      QString::fromUtf8("P 0.90×2.10"), QString::fromUtf8("F 1.20×1.35 ↑0.90"), "12.00 m", "12.00", "R 1.00",
      QString::fromUtf8("VT 0.78×0.98"), QString::fromUtf8("Carrez (h ≥ 1,80 m) : 27.1 m²"), "HSP 2.60 (moy. 2.20)",
      "2 m"};
  for (const QString& w : want)
    EXPECT_TRUE(text.contains(w)) << w.toStdString() << "\n" << text.toStdString();
  // The short wall from (3, 0.1) to (3, 0.7) is the one 0.60 m long.
  EXPECT_FALSE(text.contains("0.60")) << "a wall under 1 m has no length";
  EXPECT_FALSE(text.contains("0.00 m")) << "a dimension of zero length is not drawn";
  // The finished note carries a count, so only a fixed word is looked for: the second one of its
  // template.
  EXPECT_FALSE(text.contains(T("plan_pdf_omitted").section(' ', 1, 1))) << "every label found its place";
  expectWordsApart(path);

  // Texts where the placement puts them.
  const auto words = quarlis::testing::pdfWords(path);
  const auto* scale = word(words, "1:100");
  ASSERT_TRUE(scale);
  // The title block takes the rightmost 105 mm. On a landscape A4 it starts at 192 mm, and its
  // texts are inset by 3 mm, to 195 mm.
  const double blockLeft = l.pageW - 105 * mm;
  EXPECT_NEAR(scale->xMin, blockLeft + 3 * mm, 1.0);
  EXPECT_NEAR(scale->yMin, 18.96 * mm - 0.2 * 10, 1.5);  // the baseline, less Helvetica's descent
  const auto* date = word(words, "2026-03-14");
  ASSERT_TRUE(date);
  // The same baseline as the scale, with a smaller drop because this text is set at 9 points
  // instead of 10.
  EXPECT_NEAR(date->yMin, 18.96 * mm - 0.2 * 9, 1.5);
  // "45.6 m²" centred on the room's centre.
  size_t i = 0;
  // The area is two words to poppler, so its number is searched first. If it is missing, the loop
  // stops on the last index and the assertion below ends the test before `i + 1` is read.
  while (i + 1 < words.size() && words[i].text != "45.6")
    ++i;
  ASSERT_LT(i + 1, words.size());
  EXPECT_EQ(words[i + 1].text, QString::fromUtf8("m²"));
  // From the left edge of the number to the right edge of the unit is the whole text; its middle
  // must fall on the room's centre.
  EXPECT_NEAR((words[i].xMin + words[i + 1].xMax) / 2, l.toPage({3, 4}).x(), 1.5);

  const Page page = render(path, l);
  ASSERT_FALSE(page.image.isNull());
  // The top wall: a grey core, an ink edge 0.8 pt wide on either side.
  const QPointF wallMid = l.toPage({3.5, 8});
  // Half the wall's thickness on paper: 0.2 m x 28.35 / 2 = 2.83 points. The ink lies inside the
  // wall's face, so the middle of its 0.8 point stroke is 0.4 point short of that, at 2.43.
  const double half = 0.2 * l.k / 2;
  EXPECT_TRUE(near(page.at(wallMid), 0x9AA0A6)) << page.hex(wallMid);
  EXPECT_TRUE(near(page.at(wallMid + QPointF(0, half - 0.4)), 0x16191E, 40)) << page.hex(wallMid + QPointF(0, half - 0.4));
  EXPECT_TRUE(near(page.at(wallMid - QPointF(0, half - 0.4)), 0x16191E, 40));
  // The thin wall (0.1 m: 2.83 pt) keeps a core of 1.23 pt.
  EXPECT_TRUE(near(page.at(l.toPage({6, 3})), 0x9AA0A6, 24)) << page.hex(l.toPage({6, 3}));
  // Rooms carry their fills.
  EXPECT_TRUE(near(page.at(l.toPage({1.5, 2.5})), 0xE8F1FA, 4)) << page.hex(l.toPage({1.5, 2.5}));
  EXPECT_TRUE(near(page.at(l.toPage({10.5, 4.5})), 0xFDF2E0, 4)) << page.hex(l.toPage({10.5, 4.5}));
  // The door's gap in the wall is white on the side away from its leaf.
  EXPECT_TRUE(near(page.at(l.toPage({8.45, -0.08})), 0xFFFFFF, 8)) << page.hex(l.toPage({8.45, -0.08}));
  // The same depth in the wall, 0.5 m before the door begins. Here the outer ink edge runs through
  // the point, which shows that the white above comes from the opening and not from a missed wall.
  EXPECT_TRUE(near(page.at(l.toPage({7.5, -0.08})), 0x16191E, 40)) << page.hex(l.toPage({7.5, -0.08}));
  // The scale bar: 2 m from 16 mm, at 50 mm.
  const double barEnd = 16 * mm + 2 * l.k, barY = 50 * mm;
  // Four samples pin the bar's end: ink 1.5 points before it, ink above it where the end tick
  // rises, white 1.5 points past it, and white above the bar away from the tick.
  EXPECT_TRUE(near(page.at({barEnd - 1.5, barY}), 0x16191E, 40)) << page.hex({barEnd - 1.5, barY});
  EXPECT_TRUE(near(page.at({barEnd, barY + 2.5}), 0x16191E, 60)) << page.hex({barEnd, barY + 2.5});
  EXPECT_TRUE(near(page.at({barEnd + 1.5, barY}), 0xFFFFFF, 8)) << page.hex({barEnd + 1.5, barY});
  EXPECT_TRUE(near(page.at({barEnd - 1.5, barY + 2.5}), 0xFFFFFF, 8));
  // The frame 10 mm inside the edge.
  EXPECT_TRUE(near(page.at({10 * mm, 100}), 0x16191E, 40)) << page.hex({10 * mm, 100});
  // Two points outside the frame, to show that this is a line and not the edge of a filled area.
  EXPECT_TRUE(near(page.at({10 * mm - 2, 100}), 0xFFFFFF, 8));
  const QString shots = QString::fromStdString(quarlis::testing::binaryPath("screenshots"));
  QDir().mkpath(shots);
  // Halved to 2 pixels a point. The picture is for looking at; nothing compares it.
  page.image.scaled(page.image.size() / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
      .save(shots + "/plan_pdf_metric.png");
}

// Fills and raster exclude each other: a raster that is really drawn suppresses the fills, whereas
// one without pixels counts as none.
TEST(PlanPdf, FillsOffAndBackground)
{
  TempDir dir;
  // 6 x 4 m of raster over the left room's upper half: red in its upper
  // half, transparent below.
  const int w = 60, h = 40;
  // Zeroes are transparent black, so the rows the loop leaves alone stay see-through.
  std::vector<uint8_t> rgba(size_t(w * h * 4), 0);
  // Rows run down from maxY = 8 at 0.1 m each, so the first 20 cover y from 8 to 6 and the other
  // 20 cover y from 6 to 4.
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgba[size_t((y * w + x) * 4)];
      p[0] = 200;
      p[3] = 255;
    }
  struct Case {
    const char* name;
    bool fills;
    std::optional<PlanPdfRaster> background;
    bool image;
    unsigned leftRoom, rightRoom;
  };
  // The raster holds only a span on `rgba`, so that vector must outlive the loop and must not be
  // resized after this point.
  const Case cases[] = {
      {"fills on", true, std::nullopt, false, 0xE8F1FA, 0xFDF2E0},
      {"fills off", false, std::nullopt, false, 0xFFFFFF, 0xFFFFFF},
      {"an empty raster draws no image and keeps the fills", true, PlanPdfRaster{{}, 0, 0, 0, 8, 0.1}, false,
       0xE8F1FA, 0xFDF2E0},
      {"with a background, no fill", true, PlanPdfRaster{rgba, w, h, 0, 8, 0.1}, true, 0xFFFFFF, 0xFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanPdfInputs in = flatInputs();
    in.fills = c.fills;
    in.background = c.background;
    const std::string path = write(dir, std::string(c.name) + ".pdf", in);
    const PlanPdfLayout l = planPdfLayout(planPdfBounds(in.level, in.measures), in.paper, false);
    quarlis::testing::expectQpdfClean(path);
    const auto images = quarlis::testing::pdfImages(path);
    if (c.image) {
      // A PDF keeps an image's transparency as a second, separate image of the same size, its soft
      // mask; one raster is therefore listed twice.
      ASSERT_EQ(images.size(), 2u);
      EXPECT_EQ(images[0].type, "image");
      EXPECT_EQ(QSize(images[0].width, images[0].height), QSize(w, h));
      EXPECT_EQ(images[1].type, "smask");
      EXPECT_EQ(QSize(images[1].width, images[1].height), QSize(w, h));
    } else {
      EXPECT_TRUE(images.empty());
    }
    const QString text = quarlis::testing::pdfText(path);
    EXPECT_TRUE(text.contains(QString::fromUtf8("45.6 m²"))) << "areas are written in every case";
    const Page page = render(path, l);
    EXPECT_TRUE(near(page.at(l.toPage({1.5, 2.5})), c.leftRoom, 4)) << page.hex(l.toPage({1.5, 2.5}));
    // This room lies to the right of the raster, which ends at x = 6. White here in the background
    // case shows that fills are dropped over the whole plan and not just beneath the image.
    EXPECT_TRUE(near(page.at(l.toPage({10.5, 4.5})), c.rightRoom, 4)) << page.hex(l.toPage({10.5, 4.5}));
    if (c.image) {
      // The raster's upper half (y 6..8) is red, placed at its true size.
      EXPECT_TRUE(near(page.at(l.toPage({1.5, 7})), 0xC80000, 8)) << page.hex(l.toPage({1.5, 7}));
      // Only 0.2 m inside the red half's right and lower edges. Together with the white point 0.2
      // m below y = 6 it fixes the raster's size and position to about 6 points.
      EXPECT_TRUE(near(page.at(l.toPage({5.8, 6.2})), 0xC80000, 8));
      EXPECT_TRUE(near(page.at(l.toPage({1.5, 5.8})), 0xFFFFFF, 4)) << page.hex(l.toPage({1.5, 5.8}));
    }
  }
}

// The same path with feet and inches, on a reduced level so that its scale and texts can be worked
// out by hand.
TEST(PlanPdf, ImperialOnLetter)
{
  TempDir dir;
  PlanPdfInputs in = flatInputs(true);
  // 10 x 6 m: 1/4" = 1'-0" fits the Letter page.
  in.level.walls = {{0, 0, 10, 0, 0.2}, {10, 0, 10, 6, 0.2}, {10, 6, 0, 6, 0.2}, {0, 6, 0, 0, 0.2}};
  // The stated area of 60 m² is what gets printed, as 60 x 10.764 = 646 ft²; the outline itself
  // encloses a little less.
  in.level.rooms = {{60, 5, 3, {{0.1, 0.1}, {9.9, 0.1}, {9.9, 5.9}, {0.1, 5.9}}}};
  in.level.arcs.clear();
  in.level.velux.clear();
  in.level.carrezline.clear();
  // Keeps the window and drops the door.
  in.openings = {in.openings[1]};
  in.measures.clear();
  in.symbols.clear();
  in.stairs.clear();
  in.labels.clear();
  const std::string path = write(dir, "imperial.pdf", in);
  const PlanPdfLayout l = planPdfLayout(planPdfBounds(in.level, in.measures), in.paper, true);
  // With the walls' faces the level is 10.2 x 6.2 m, or 212.5 x 129.2 mm at 1:48, within the 251.4
  // x 153.9 mm that Letter leaves.
  ASSERT_STREQ(l.scale.label, "1/4\" = 1'-0\"");
  expectDocument(path, 279.4 * mm, 215.9 * mm);
  const QString text = quarlis::testing::pdfText(path);
  // Converted from metres: 10 m is 32'9.7" and rounds to 32'10", 6 m is 19'8.2" and becomes 19'8".
  // The window's 1.2 m stays in inches as 47", while its height of 1.35 m is split into 4'5".
  for (const char* s : {"1/4\" = 1'-0\"", "Letter", "9 ft", "646 ft²", "32'10\"", "19'8\"", "F 47\"×4'5\" ↑35\""})
    EXPECT_TRUE(text.contains(QString::fromUtf8(s))) << s << "\n" << text.toStdString();

  // The bar is 9 ft long at 1/4" a foot: 57.15 mm.
  const Page page = render(path, l);
  // Nine feet at a quarter inch each are 2.25 inches, starting from the same 16 mm as the metric
  // bar.
  const double barEnd = 16 * mm + 57.15 * mm, barY = 50 * mm;
  EXPECT_TRUE(near(page.at({barEnd - 1.5, barY}), 0x16191E, 40)) << page.hex({barEnd - 1.5, barY});
  EXPECT_TRUE(near(page.at({barEnd + 1.5, barY}), 0xFFFFFF, 8)) << page.hex({barEnd + 1.5, barY});
}

// Inputs at the limits must still give a well-formed page of the right size; what is drawn on it
// is mostly left unchecked.
TEST(PlanPdf, EdgeLevelsStillMakeAPage)
{
  TempDir dir;
  struct Case {
    const char* name;
    // Alters a fresh copy of the flat, or replaces it altogether as the empty case does.
    std::function<void(PlanPdfInputs&)> change;
    double wPt, hPt;
  };
  const Case cases[] = {
      {"an empty level", [](PlanPdfInputs& in) { in = PlanPdfInputs{}; }, 297 * mm, 210 * mm},
      {"too large for 1:1000: drawn at 1:1000, past the area",
       [](PlanPdfInputs& in) { in.level.walls.push_back({0, 0, 400, 300, 0.2}); }, 297 * mm, 210 * mm},
      {"a tall plan on A3 is portrait",
       [](PlanPdfInputs& in) {
         in.paper = paperSpecs()[1];
         // A wall up to y = 30 makes the level taller than its 12 m of width, which turns the page
         // to portrait.
         in.level.walls.push_back({0, 0, 0, 30, 0.2});
       },
       297 * mm, 420 * mm},
      {"a zero-length opening and wall, a zero-thickness wall",
       [](PlanPdfInputs& in) {
         // With both ends in one point there is no direction to lay the opening along the wall.
         // The same holds for the wall added next.
         in.openings.push_back({{4, 0}, {4, 0}, false, 0.9, 2.1, 0, false, false, "simple"});
         in.level.walls.push_back({4, 4, 4, 4, 0.2});
         in.level.walls.push_back({1, 4, 2, 4, 0});
       },
       297 * mm, 210 * mm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanPdfInputs in = flatInputs();
    c.change(in);
    const std::string path = write(dir, "edge.pdf", in);
    quarlis::testing::expectQpdfClean(path);
    const auto info = quarlis::testing::pdfInfo(path);
    EXPECT_NEAR(info.widthPt, c.wPt, 0.01);
    EXPECT_NEAR(info.heightPt, c.hPt, 0.01);
  }
  PlanPdfInputs large = flatInputs();
  large.level.walls.push_back({0, 0, 400, 300, 0.2});
  // At 1:1000 the plan still takes 400 x 300 mm, more than the page itself. The label must state
  // the scale really used, so the layout and the printed text are both checked.
  EXPECT_STREQ(planPdfLayout(planPdfBounds(large.level, large.measures), large.paper, false).scale.label, "1:1000");
  EXPECT_TRUE(quarlis::testing::pdfText(write(dir, "large.pdf", large)).contains("1:1000"));
}

// Covers the two ways to fail, while building and while writing. Both must come back as text and
// not as an exception, and neither may disturb the file already there.
TEST(PlanPdf, AFailedBuildOrWriteLeavesTheEarlierFile)
{
  TempDir dir;
  const QString path = QString::fromStdString(dir.file("plan.pdf"));
  ASSERT_EQ(writePlanPdf(path, flatInputs()), std::nullopt);
  const std::string before = quarlis::testing::readFile(path.toStdString());

  // A raster whose bytes are fewer than its size says.
  PlanPdfInputs broken = flatInputs();
  // A 4 x 4 raster needs 4 x 4 x 4 = 64 bytes; this one brings 10, so the build itself fails
  // before anything is written.
  const std::vector<uint8_t> few(10, 255);
  broken.background = PlanPdfRaster{few, 4, 4, 0, 8, 0.1};
  const auto error = writePlanPdf(path, broken);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->startsWith("PDF writer error")) << error->toStdString();
  // Compared byte by byte, which would also reveal a file that was written again with other
  // content.
  EXPECT_EQ(quarlis::testing::readFile(path.toStdString()), before);

  // The folders on this path do not exist and are not created, so here the build succeeds and the
  // writing fails.
  const auto unwritable = writePlanPdf(QString::fromStdString(dir.file("no/such/folder/plan.pdf")), flatInputs());
  ASSERT_TRUE(unwritable.has_value());
  EXPECT_TRUE(unwritable->startsWith(notWrittenText("plan.pdf") + " — ")) << unwritable->toStdString();
  // No partial or temporary file may stay next to the first one.
  EXPECT_EQ(QDir(QString::fromStdString(dir.path())).entryList(QDir::Files), QStringList{"plan.pdf"});
}

// The export flow with its seams answered by the test: the dialog, the
// destination, the raster, the outcome.
TEST(PlanPdfExport, DialogDestinationBackgroundAndOutcome)
{
  TempDir dir;
  const std::string doc = std::string(R"({"version":2,"levels":[)") + flat + "],\"active\":0}";
  // A count of one is enough for the dialog to offer the background switch. No positions are
  // needed, since the raster comes from the seam below.
  auto cloud = std::make_shared<CloudData>();
  cloud->count = 1;
  // The fields up to `rasterHasPoints` steer the seams and the dialog; `written` and `image` say
  // what must be found on disk afterwards.
  struct Case {
    const char* name;
    bool withPoints, answerOk, background, autoPath;
    QString saveAnswer;
    bool rasterHasPoints;
    bool written, image, notified;
    QString snack;
  };
  const QString chosen = QString::fromStdString(dir.file("chosen.pdf"));
  const QString plans = QString::fromStdString(dir.file("Plans/scan-plan.pdf"));
  // An empty band is not an error: the file is still written, just without an image. Cancelling
  // either dialog leaves no file.
  const Case cases[] = {
      {"cancelled", true, false, true, true, {}, true, false, false, false, {}},
      {"default path, background with points", true, true, true, true, {}, true, true, true, true, {}},
      {"background asked, no point in the band", true, true, true, true, {}, false, true, false, true, {}},
      {"no default path: the save dialog", false, true, false, false, chosen, true, true, false, true, {}},
      {"save dialog cancelled", false, true, false, false, QString(), true, false, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the folder so that a file from the case before cannot pass for this one's. `Plans`
    // has to be made again, as the writer does not create folders.
    QDir(QString::fromStdString(dir.path())).removeRecursively();
    QDir().mkpath(QString::fromStdString(dir.file("Plans")));
    PlanOpenArgs args;
    args.planJson = doc;
    args.cloudName = "scan.ply";
    if (c.withPoints)
      args.cloud = cloud;
    auto state = PlanState::open(args);
    ASSERT_TRUE(state);
    std::vector<QString> saveAsks, notified, snacks;
    std::vector<int> rasters;
    PlanPdfExportSeams seams;
    seams.base = "scan";
    // The seams capture this iteration's locals by reference, so the export has to be over before
    // the iteration ends; the wait below sees to that.
    seams.destination = [&](const QString& title, const QString& name, const QString& ext) -> std::optional<QString> {
      if (c.autoPath)
        return plans;
      saveAsks.push_back(title + '|' + name + '|' + ext);
      if (c.saveAnswer.isEmpty())
        return std::nullopt;
      return c.saveAnswer;
    };
    seams.renderOrtho = [&](int maxPx, std::function<void(std::optional<RasterRecord>)> done) {
      rasters.push_back(maxPx);
      if (!c.rasterHasPoints)
        return done(std::nullopt);
      RasterRecord b;
      b.w = 3;
      b.h = 2;
      // 3 x 2 pixels of 4 bytes. The count must match the size, or the writer refuses the raster.
      b.rgba.assign(24, 255);
      b.maxY = 8;
      b.gsd = 0.5;
      done(b);
    };
    seams.notifyExported = [&](const QString& p) { notified.push_back(p); };
    seams.snack = [&](const QString& t) { snacks.push_back(t); };
    seams.today = [] { return QDate(2026, 3, 14); };
    seams.dialogShown = [&](PlanPdfDialog* d) {
      // Without points there is no switch at all, only a null pointer, so it is tested before use.
      EXPECT_EQ(d->backgroundSwitch() != nullptr, c.withPoints);
      if (d->backgroundSwitch())
        d->backgroundSwitch()->setChecked(c.background);
      QTest::mouseClick(c.answerOk ? d->okButton() : d->cancelButton(), Qt::LeftButton);
    };
    // The export owns the only strong reference, and the test watches through a weak one. The
    // handle must be moved into the seams, and the seams into the call: a copy left here would
    // keep the job alive and the wait would never succeed.
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> job = held;
    seams.job = std::move(held);
    exportPlanPdf(*state, std::move(seams));
    // The job is let go once the export has ended, whatever the outcome.
    ASSERT_TRUE(quarlis::testing::waitFor([&] { return job.expired(); }));

    const QString target = c.autoPath ? plans : chosen;
    EXPECT_EQ(QFile::exists(target), c.written);
    // The save dialog is asked only after OK and only when there is no default path. The proposed
    // name is the export base with "-plan.pdf".
    EXPECT_EQ(saveAsks, c.answerOk && !c.autoPath ? std::vector<QString>{"PDF|scan-plan.pdf|pdf"}
                                                  : std::vector<QString>{});
    // The raster is rendered only when it was asked for and the cloud has points, and at most 2600
    // pixels along its longer side.
    EXPECT_EQ(rasters, c.answerOk && c.background && c.withPoints ? std::vector<int>{2600} : std::vector<int>{});
    EXPECT_EQ(notified, c.written ? std::vector<QString>{target} : std::vector<QString>{});
    EXPECT_TRUE(snacks.empty());
    if (c.written) {
      EXPECT_EQ(quarlis::testing::pdfImages(target.toStdString()).size(), c.image ? 2u : 0u);
      // The title printed in the document is the cloud's name without its extension.
      EXPECT_TRUE(quarlis::testing::pdfText(target.toStdString()).contains("scan"));
    }
  }
}

// A destination in a folder that does not exist makes the write fail at the end of an otherwise
// normal export.
TEST(PlanPdfExport, AFailureIsShownAndNotNotified)
{
  TempDir dir;
  PlanOpenArgs args;
  args.planJson = std::string(R"({"version":2,"levels":[)") + flat + "],\"active\":0}";
  args.cloudName = "scan.ply";
  auto state = PlanState::open(args);
  ASSERT_TRUE(state);
  std::vector<QString> notified, snacks;
  PlanPdfExportSeams seams;
  seams.base = "scan";
  const QString path = QString::fromStdString(dir.file("missing/scan-plan.pdf"));
  seams.destination = [&](const QString&, const QString&, const QString&) -> std::optional<QString> { return path; };
  seams.notifyExported = [&](const QString& p) { notified.push_back(p); };
  seams.snack = [&](const QString& t) { snacks.push_back(t); };
  seams.dialogShown = [](PlanPdfDialog* d) { QTest::mouseClick(d->okButton(), Qt::LeftButton); };
  exportPlanPdf(*state, seams);
  // No job is handed in here, so the error text itself is what tells the test that the export has
  // ended.
  ASSERT_TRUE(quarlis::testing::waitFor([&] { return !snacks.empty(); }));
  EXPECT_TRUE(snacks[0].startsWith("PDF : " + notWrittenText("scan-plan.pdf") + " — ")) << snacks[0].toStdString();
  EXPECT_TRUE(notified.empty());
  EXPECT_FALSE(QFile::exists(path));
}

// The menu's "pdf" entry run by the offscreen export driver, its paper
// dialog answered, over the ortho raster of a cloud.
TEST(PlanPdfExport, FromTheExportMenuOffscreen)
{
  TempDir dir;
  const QString planPath = QString::fromStdString(dir.file("maison.json"));
  quarlis::testing::writeFile(planPath.toStdString(),
                              std::string(R"({"version":2,"levels":[)") + flat + "],\"active\":0}");
  // Red points at z = 0.5 over 1..4 x 5..7 m (in the ortho band), or the same at 2.5 m (above it).
  auto cloudAt = [](float z) {
    auto c = std::make_shared<CloudData>();
    // A grid of 61 x 41 points, 5 cm apart, spanning 3 x 2 m.
    for (int i = 0; i <= 60; ++i)
      for (int j = 0; j <= 40; ++j) {
        c->positions.insert(c->positions.end(), {1 + 0.05f * float(i), 5 + 0.05f * float(j), z});
        c->colors.insert(c->colors.end(), {200, 0, 0});
      }
    // Positions are stored flat, three numbers a point.
    c->count = int64_t(c->positions.size() / 3);
    c->min[2] = z, c->max[2] = z;
    return std::shared_ptr<const CloudData>(c);
  };
  struct Case {
    const char* name;
    QString paper;
    bool fills, background;
    float z;
    bool dialog;
    double wMm, hMm;
    bool image;
  };
  // An empty paper name leaves the dialog's own choice, here A4. A cloud lying wholly above the
  // band still counts as having points, so the background can be asked for and yields no image.
  const Case cases[] = {
      {"A3 over the ortho raster", "A3", true, true, 0.5f, false, 420, 297, true},
      {"background asked, no point in the band", "", true, true, 2.5f, false, 297, 210, false},
      {"Letter without fills, through the save dialog", "Letter", false, false, 0.5f, true, 279.4, 215.9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarlis::testing::PlanExportRequest request;
    request.planPath = planPath;
    request.cloud = cloudAt(c.z);
    request.cloudName = "maison.ply";
    request.kind = "pdf";
    // The row's index in the table gives each case a folder of its own, so the file count below
    // sees one export only.
    request.outDir = QString::fromStdString(dir.file(std::string("out-") + std::to_string(&c - cases)));
    request.destination = c.dialog ? quarlis::testing::PlanExportRequest::Destination::dialog
                                   : quarlis::testing::PlanExportRequest::Destination::plans;
    request.paper = c.paper;
    request.fills = c.fills;
    request.background = c.background;
    const auto outcome = quarlis::testing::runPlanExport(request);
    ASSERT_TRUE(outcome.error.isEmpty()) << outcome.error.toStdString();
    EXPECT_TRUE(outcome.finished);
    ASSERT_EQ(outcome.files().size(), 1);
    const QString file = outcome.files()[0];
    // The save dialog's answer lies directly in the output folder, the default path in its `Plans`
    // subfolder.
    EXPECT_EQ(file, request.outDir + (c.dialog ? "/maison-plan.pdf" : "/Plans/maison-plan.pdf"));
    ASSERT_EQ(outcome.seams->dialogs.size(), c.dialog ? 1u : 0u);
    if (c.dialog) {
      const auto& d = outcome.seams->dialogs[0];
      EXPECT_EQ(d.title + '|' + d.suggested + '|' + d.ext, "PDF|maison-plan.pdf|pdf");
    }
    EXPECT_TRUE(outcome.seams->snacks.size() == 1 && outcome.seams->snacks[0].ms == 6000);
    quarlis::testing::expectQpdfClean(file.toStdString());
    const auto info = quarlis::testing::pdfInfo(file.toStdString());
    EXPECT_NEAR(info.widthPt, c.wMm * mm, 0.01);
    EXPECT_NEAR(info.heightPt, c.hMm * mm, 0.01);
    const auto images = quarlis::testing::pdfImages(file.toStdString());
    ASSERT_EQ(images.size(), c.image ? 2u : 0u);
    if (c.image) {
      EXPECT_EQ(images[1].type, "smask");
      // The raster's size depends on the cloud's extent, so the image is compared with its mask
      // and not with fixed numbers.
      EXPECT_EQ(QSize(images[0].width, images[0].height), QSize(images[1].width, images[1].height));
    }
    EXPECT_TRUE(quarlis::testing::pdfText(file.toStdString()).contains("maison"));
  }
  // An unknown paper name must end the run with an error and not fall back to the default paper.
  quarlis::testing::PlanExportRequest unknown;
  unknown.planPath = planPath;
  unknown.kind = "pdf";
  unknown.paper = "A5";
  unknown.outDir = QString::fromStdString(dir.file("out-unknown"));
  EXPECT_EQ(quarlis::testing::runPlanExport(unknown).error, "no paper A5");
}

// Drives the dialog by itself, with real clicks: what is preselected, which switches exist, and
// what the answer holds after OK or cancel.
TEST(PlanPdfDialog, PaperSwitchesAndAnswers)
{
  struct Case {
    const char* name;
    bool imperial, points, ortho;
    const char* preselected;
  };
  const Case cases[] = {
      {"metric, no points", false, false, false, "A4"},
      {"imperial, points shown as dots", true, true, false, "Letter"},
      {"metric, ortho background", false, true, true, "A4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* dialog = new PlanPdfDialog(nullptr, c.imperial, c.points, c.ortho);
    std::optional<PlanPdfDialog::Choice> answer;
    bool finished = false;
    // The answer is copied out while the dialog is finishing, so the test does not have to touch
    // the dialog once it has closed.
    QObject::connect(dialog, &QDialog::finished, [&, dialog](int) {
      finished = true;
      answer = dialog->answer();
    });
    dialog->show();
    EXPECT_EQ(dialog->windowTitle(), T("plan_paper"));
    EXPECT_STREQ(dialog->selected().name, c.preselected);
    // Rows follow the order of `paperSpecs()`, so 2 is Letter and 1 is A3. The suffix comes from
    // the paper's US flag, after two spaces.
    EXPECT_EQ(dialog->paperRow(2)->text(), "Letter  (US)");
    EXPECT_EQ(dialog->paperRow(1)->text(), "A3  (ISO)");
    ASSERT_EQ(dialog->backgroundSwitch() != nullptr, c.points);
    if (c.points) {
      EXPECT_EQ(dialog->backgroundSwitch()->text(), T("plan_pdf_ortho"));
      // The switch starts as the editor shows the cloud: on over an ortho background, off when it
      // is drawn as dots.
      EXPECT_EQ(dialog->backgroundSwitch()->isChecked(), c.ortho);
    }
    EXPECT_TRUE(dialog->fillsSwitch()->isChecked());
    EXPECT_EQ(dialog->cancelButton()->text(), T("cancel"));
    EXPECT_EQ(dialog->okButton()->text(), "OK");
    quarlis::testing::saveScreenshot(dialog, QStringLiteral("plan_pdf_dialog_%1").arg(int(&c - cases)));
    // The first case tests cancelling: a paper was picked before, yet there must be no answer at
    // all.
    if (&c == &cases[0]) {
      QTest::mouseClick(dialog->paperRow(3), Qt::LeftButton);
      QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
      ASSERT_TRUE(quarlis::testing::waitFor([&] { return finished; }));
      EXPECT_FALSE(answer.has_value());
      continue;
    }
    QTest::mouseClick(dialog->paperRow(1), Qt::LeftButton);
    EXPECT_STREQ(dialog->selected().name, "A3");
    EXPECT_EQ(dialog->scaleRow(0)->text(), T("plan_pdf_fit"));
    EXPECT_EQ(dialog->scaleRow(2)->text(), c.imperial ? "1/8\" = 1'-0\"" : "1:100");
    QTest::mouseClick(dialog->scaleRow(1), Qt::LeftButton);
    QTest::mouseClick(dialog->fillsSwitch(), Qt::LeftButton);
    QTest::mouseClick(dialog->okButton(), Qt::LeftButton);
    ASSERT_TRUE(quarlis::testing::waitFor([&] { return finished; }));
    ASSERT_TRUE(answer.has_value());
    EXPECT_STREQ(answer->paper.name, "A3");
    // The switch starts checked, so one click turns the fills off.
    EXPECT_FALSE(answer->fills);
    EXPECT_EQ(answer->background, c.ortho);
    EXPECT_EQ(answer->scale, c.imperial ? 48 : 50);
  }
}

// The scale the dialog offers, the fit to the building whatever stands in the
// garden, and a wall crowded with openings and dimensions: no two words over
// each other, every text whole, those without room counted.
TEST(PlanPdf, ScalesGardenAndCrowdedLabels)
{
  TempDir dir;
  struct Case {
    const char* name;
    int scale;
    const char* label;
  };
  for (const Case& c : {Case{"fit", 0, "1:100"}, Case{"1:50", 50, "1:50"}, Case{"1:200", 200, "1:200"}}) {
    SCOPED_TRACE(c.name);
    PlanPdfInputs in = flatInputs();
    // The neighbour's house and a garden wall 30 m off.
    in.level.walls.push_back({40, 0, 52, 0, 0.3});
    // The walls now run from x = -20 to 52, which at 1:100 would need 720 mm of paper. The fitted
    // scale must nevertheless stay the 1:100 of the flat alone.
    in.level.walls.push_back({52, 0, 52, 9, 0.3});
    in.level.walls.push_back({-20, -15, 30, -15, 0.2});
    in.scale = c.scale;
    const std::string path = write(dir, std::string("scale") + c.name + ".pdf", in);
    const QString text = quarlis::testing::pdfText(path);
    EXPECT_TRUE(text.contains(c.label)) << text.toStdString();
    quarlis::testing::expectQpdfClean(path);
    expectWordsApart(path);
  }

  // Eight windows 0.6 m apart along the south wall, each with its own
  // dimension line just below it, over a room too small for its texts.
  PlanPdfInputs in = flatInputs();
  in.openings.clear();
  in.measures.clear();
  // Each window is 0.5 m wide with 0.1 m to the next, about 14 points at 1:100, far less than its
  // label needs. The last one ends at x = 5.2, still along the left room.
  for (int i = 0; i < 8; ++i) {
    const double x = 0.5 + 0.6 * i;
    in.openings.push_back({{x, 0}, {x + 0.5, 0}, true, 0.5, 1.2, 0.9});
    // The line runs left to right, so a negative offset puts the dimension below the wall, at y =
    // -0.3.
    in.measures.push_back({{x, 0}, {x + 0.5, 0}, -0.3, std::nullopt, std::nullopt});
  }
  const std::string path = write(dir, "crowded.pdf", in);
  quarlis::testing::expectQpdfClean(path);
  expectWordsApart(path);
  const QString text = quarlis::testing::pdfText(path);
  // The two patterns cannot be confused: a window label has a multiplication sign after 0.50, a
  // dimension has the unit.
  const int shown = int(text.count(QString::fromUtf8("F 0.50×1.20 ↑0.90"))), lengths = int(text.count("0.50 m"));
  std::printf("crowded wall: %d of 8 window labels, %d of 8 dimensions\n", shown, lengths);
  // How many labels find room is left open, but leaving out all of them would be wrong.
  EXPECT_GE(shown, 1);
  // Eight window labels and eight dimensions make 16. Texts that were not placed must be accounted
  // for: with 5 labels and 6 lengths shown, the note has to say 5.
  if (shown + lengths < 16) {
    // The count of those left out, under the plan.
    const QString note = l10n::trf(QStringLiteral("plan_pdf_omitted"), 16 - shown - lengths);
    // Runs of spaces and line breaks are reduced to one space on both sides, as the extracted text
    // may break the note differently.
    EXPECT_TRUE(text.simplified().contains(note.simplified())) << note.toStdString() << "\n" << text.toStdString();
  }
}

}  // namespace
}  // namespace quarlis::app

// The SVG plan export: the drawing's elements for the level's cases, the
// document read back by lxml and rendered by rsvg-convert (pixels of the
// wall ink and core, a room's fill and an opening's gap).
#include "app/plan/plan_svg.h"

#include "app/core/loc.h"
#include "app/plan/plan_exports.h"
#include "testing/peers.h"

#include <QImage>
#include <QStringList>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using quarlis::testing::runPeer;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;

// Opens a level that has a floor and a ceiling but nothing drawn, over an empty cloud. The cloud
// name ends up in the footer of the drawing. Units and automatic dimensions are set after open(),
// so the metric strings expected below do not depend on what it left there.
std::unique_ptr<PlanState> emptyLevel(const QString& cloudName = QStringLiteral("maison.ply"))
{
  PlanOpenArgs a;
  a.planJson = R"~({"version":2,"levels":[{"floor":0,"ceiling":2.5}],"active":0})~";
  a.cloudName = cloudName;
  a.cloud = std::make_shared<CloudData>();
  auto st = PlanState::open(std::move(a));
  st->display.imperial = false;
  st->display.autoDims = false;
  return st;
}

// A 6 x 4 m room with walls of 0.2 m and a door in its low wall.
std::unique_ptr<PlanState> house(const QString& label = QStringLiteral("Séjour"))
{
  auto st = emptyLevel();
  PlanData& d = st->data();
  // The coordinates are wall centre lines. With the 1 m margin, 60 units per metre and y down, (0,
  // 0) lands at 60,300 and (6, 4) at 420,60.
  d.walls = {{0, 0, 6, 0, 0.2}, {6, 0, 6, 4, 0.2}, {6, 4, 0, 4, 0.2}, {0, 4, 0, 0, 0.2}};
  // The room is given by hand as area, centre and outline, so the expected 24.0 m² and the text
  // position hold without running room detection.
  d.rooms = {{24, 3, 2, {{0, 0}, {6, 0}, {6, 4}, {0, 4}}}};
  Opening door;
  // On the drawing the door spans x = 180 to 240 on the line y = 300; the pixel test looks for its
  // gap at x = 210.
  door.a = {2, 0};
  door.b = {3, 0};
  door.w = 1;
  door.h = 2.1;
  st->items().openings = {door};
  st->items().labels = {{{3, 2.5}, label}};
  return st;
}

// Skipping empty parts keeps the newline that ends the document from adding an entry, so the last
// entry is the closing svg tag.
QStringList lines(const QString& svg) { return svg.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

// Counts lines, not occurrences. Since the export writes one element per line, the result is the
// number of elements holding the part, even if one of them holds it twice.
int countContaining(const QString& svg, const QString& part)
{
  int n = 0;
  for (const QString& l : lines(svg))
    n += l.contains(part) ? 1 : 0;
  return n;
}

TEST(PlanSvg, DocumentSizeFooterAndScaleBar)
{
  auto st = house();
  const QString svg = planSvg(*st);
  const QStringList l = lines(svg);
  // 8 x 6 m with the margins: 480 x (360 + 70).
  ASSERT_GE(l.size(), 5);
  EXPECT_EQ(l[0], R"~(<svg xmlns="http://www.w3.org/2000/svg" width="480" height="430" viewBox="0 0 480 430">)~");
  EXPECT_EQ(l[1], R"~(<rect width="100%" height="100%" fill="white"/>)~");
  EXPECT_EQ(l[2], R"~(<g font-family="Helvetica, Arial, sans-serif">)~");
  EXPECT_EQ(l.value(l.size() - 2), "</g>");
  EXPECT_EQ(l.value(l.size() - 1), "</svg>");
  EXPECT_TRUE(svg.endsWith("</svg>\n"));
  // The footer's words come from the translations, so the expected text is built from the same
  // keys. Its baseline, 384, is the 360 units of the drawing plus 24.
  const QString units = l10n::tr("plan_units"), rooms = l10n::tr("plan_rooms");
  EXPECT_TRUE(svg.contains(QStringLiteral(R"~(<text x="20" y="384" font-size="14" fill="#333">maison.ply — 1 %1, 24.0 m² — %2</text>)~")
                               .arg(rooms, units)));
  // One metre is 60 units, so the bar runs from x = 20 to 80; it lies 42 units below the drawing's
  // 360.
  EXPECT_TRUE(svg.contains(R"~(<line x1="20" y1="402.0" x2="80.0" y2="402.0" stroke="#333" stroke-width="3"/>)~"));
  // The end tick reaches 5 units above and below the bar.
  EXPECT_TRUE(svg.contains(R"~(<line x1="80.0" y1="397.0" x2="80.0" y2="407.0" stroke="#333" stroke-width="2"/>)~"));
  EXPECT_TRUE(svg.contains(R"~(<text x="50.0" y="420.0" font-size="12" fill="#333" text-anchor="middle">1 m</text>)~"));

  st->display.imperial = true;
  const QString imperial = planSvg(*st);
  // In feet the bar stands for 3 ft: 0.9144 m times 60 is 54.864, which added to the start at 20
  // gives 74.864. The text sits halfway, at 47.432.
  EXPECT_TRUE(imperial.contains(R"~(x2="74.864" y2="402.0" stroke="#333" stroke-width="3"/>)~"));
  EXPECT_TRUE(imperial.contains(R"~(<text x="47.432" y="420.0" font-size="12" fill="#333" text-anchor="middle">3 ft</text>)~"));
  EXPECT_TRUE(imperial.contains(l10n::tr("plan_units_ft") + "</text>"));
  // 24 m² is about 258.3 ft², printed without decimals.
  EXPECT_TRUE(imperial.contains(">258 ft²</text>"));

  // Nothing drawn: 120 x 190 with only the footer.
  auto empty = emptyLevel();
  const QStringList e = lines(planSvg(*empty));
  EXPECT_EQ(e.value(0), R"~(<svg xmlns="http://www.w3.org/2000/svg" width="120" height="190" viewBox="0 0 120 190">)~");
  // Three opening lines, the footer text, the bar with its two ticks, the bar's text and two
  // closing tags make ten, so an element drawn for an empty level would show here.
  EXPECT_EQ(e.size(), 10);
  EXPECT_TRUE(e.value(3).startsWith(R"~(<text x="20" y="144" font-size="14" fill="#333">maison.ply — 0 )~"));
}

TEST(PlanSvg, RoomsWallsJointsAndLabelsFollowTheLevel)
{
  // A room of two points draws nothing but takes its palette colour.
  auto st = house();
  // Inserted in front, so the real room becomes the second one and must take the second colour,
  // #FDF2E0, instead of the #E8F1FA it has when alone.
  st->data().rooms.insert(st->data().rooms.begin(), PlanRoom{1, 0, 0, {{0, 0}, {1, 1}}});
  QString svg = planSvg(*st);
  EXPECT_EQ(countContaining(svg, "<polygon"), 1);
  // The stroke has the fill's colour and is 18 units wide, so the fill reaches 9 units beyond the
  // outline on each side.
  EXPECT_TRUE(svg.contains(R"~(<polygon points="60.0,300.0 420.0,300.0 420.0,60.0 60.0,60.0" fill="#FDF2E0" stroke="#FDF2E0" stroke-width="18.0" stroke-linejoin="round"/>)~"));
  // The room's centre (3, 2) is at 240,180: the name goes 9 units above it and the area 9 below.
  EXPECT_TRUE(svg.contains(R"~(<text x="240.0" y="171.0" font-size="15" font-weight="bold" fill="#1F4E79" text-anchor="middle">Séjour</text>)~"));
  EXPECT_TRUE(svg.contains(R"~(<text x="240.0" y="189.0" font-size="13" font-weight="600" fill="#1F4E79" text-anchor="middle">24.0 m²</text>)~"));
  // The label is also drawn where it was placed, (3, 2.5), which gives y = (5 - 2.5) * 60 = 150.
  // The same text therefore appears twice in the drawing.
  EXPECT_TRUE(svg.contains(R"~(<text x="240.0" y="150.0" font-size="13" font-weight="bold" fill="#14365C" text-anchor="middle" paint-order="stroke" stroke="white" stroke-width="3">Séjour</text>)~"));

  // Labels outside both rooms: the areas alone, in 14-unit bold.
  st->items().labels = {{{50, 50}, "Loin"}};
  st->data().rooms = {{24, 3, 2, {{0, 0}, {6, 0}, {6, 4}, {0, 4}}}, {2, 1, 1, {{0.5, 0.5}, {1.5, 0.5}, {1.5, 1.5}}}};
  svg = planSvg(*st);
  EXPECT_EQ(countContaining(svg, R"~(font-size="14" font-weight="bold" fill="#1F4E79" text-anchor="middle">)~"), 2);
  EXPECT_EQ(countContaining(svg, R"~(font-size="15")~"), 0);

  struct Case {
    const char* what;
    std::vector<PlanSegment> walls;
    std::vector<const char*> present, absent;
  };
  // Each case has its own extent, so its coordinates start from its own lowest x and highest y. A
  // length text stands half the wall's thickness plus 9.6 units off the centre line: 180 - 6 - 9.6
  // = 164.4 in the first case. The core is 2.6 units narrower than the ink: 3.6 gives 1.0, while
  // 2.4 would give -0.2, the width that must not appear.
  const Case cases[] = {
      {"a wall of 1.00 m has its length, one of 0.99 m none",
       {{0, 0, 1, 0, 0.2}, {0, 2, 0.99, 2, 0.2}},
       {R"~(fill="#C0392B" text-anchor="middle" transform="rotate(0.0 90.0 164.4)">1.00</text>)~"},
       {">0.99</text>"}},
      {"0.04 m thick: no core; 0.06 m: a core of 1.0",
       {{0, 0, 0.5, 0, 0.04}, {0, 1, 0.5, 1, 0.06}},
       {R"~(stroke="#16191E" stroke-width="2.4" stroke-linecap="butt"/>)~", R"~(stroke="#9AA0A6" stroke-width="1.0" stroke-linecap="butt"/>)~"},
       {R"~(stroke="#9AA0A6" stroke-width="-0.2")~"}},
      {"ends closer than 0.1 m: a square after the thinner wall, on the first wall's end",
       {{0, 0, 2, 0, 0.2}, {2.05, 0, 2.05, 2, 0.1}},
       {R"~(<rect x="177.0" y="177.0" width="6.0" height="6.0" fill="#16191E"/>)~"},
       {}},
      {"a wall drawn right to left reads upright",
       {{3, 0, 1, 0, 0.12}},
       {R"~(transform="rotate(0.0 120.0 73.2)">2.00</text>)~"},
       {"rotate(180"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = emptyLevel();
    s->data().walls = c.walls;
    const QString out = planSvg(*s);
    for (const char* p : c.present)
      EXPECT_TRUE(out.contains(QString::fromUtf8(p))) << out.toStdString();
    for (const char* p : c.absent)
      EXPECT_FALSE(out.contains(QString::fromUtf8(p))) << out.toStdString();
  }
  // The thin wall of the second case has a single line, the other two.
  auto thin = emptyLevel();
  thin->data().walls = {{0, 0, 0.5, 0, 0.04}};
  EXPECT_EQ(countContaining(planSvg(*thin), "<line"), 4);  // the wall and the scale bar's three

  // An opening on a wall drawn from right to left: its label upright too.
  auto rtl = house();
  // Swapping the ends keeps the door in place but reverses its direction, which would turn the
  // text upside down if the angle were used as it is.
  rtl->items().openings[0].a = {3, 0};
  rtl->items().openings[0].b = {2, 0};
  svg = planSvg(*rtl);
  EXPECT_TRUE(svg.contains(R"~(<text x="210.0" y="316.8" font-size="10" fill="#7A4A0F" text-anchor="middle" paint-order="stroke" stroke="white" stroke-width="3" transform="rotate(0.0 210.0 316.8)">P 1.00×2.10</text>)~"))
      << svg.toStdString();
  // The gap is 14 units wide over a wall of 12, one more on each side, so no ink is left along its
  // edges.
  EXPECT_TRUE(svg.contains(R"~(<line x1="240.0" y1="300.0" x2="180.0" y2="300.0" stroke="white" stroke-width="14.0"/>)~"));
}

TEST(PlanSvg, LxmlReadsTheTextsBackAndRsvgDrawsTheWalls)
{
  TempDir dir;
  // A name that tries to close the element, and a control character XML forbids.
  const QString name = QStringLiteral("A&B <cuisine> \"1\"\x01");
  auto st = house(name);
  // The additions from here on lie within the walls' extent, so the size read back below is still
  // 480 by 430.
  st->data().arcs = {{3, 2, 1.5, 0, 1.2}};
  // Read back as 21.8, since areas are printed with one decimal.
  st->data().carrez = 21.75;
  st->data().carrezline = {{0.3, 0.3, 5.7, 0.3}};
  st->data().velux = {{4.5, 3, 1, 0, 0.78, 0.98, 0.7, 0.6}};
  st->items().symbols = {{"lit140", {4.5, 1.5}, 0, 1.4, 2.0}};
  st->items().stairs = {{"droit", {1, 1}, 0, 0.9, 2.2, 12, true}};
  Opening window;
  window.a = {6, 1};
  window.b = {6, 2.2};
  window.win = true;
  window.w = 1.2;
  window.h = 1.35;
  window.sill = 0.9;
  window.kind = "simple";
  st->items().openings.push_back(window);
  const std::string svgPath = dir.file("plan.svg");
  // Written as UTF-8 bytes; the accents, × and ↑ looked for below depend on it.
  ASSERT_TRUE(writeExportFile(QString::fromStdString(svgPath), planSvg(*st).toUtf8()));

  const auto read = runPython(R"(
import sys
from lxml import etree
sys.stdout.reconfigure(encoding='utf-8')
root = etree.parse(sys.argv[1]).getroot()
ns = '{http://www.w3.org/2000/svg}'
print(root.get('width'), root.get('height'))
for t in root.iter(ns + 'text'):
    print(repr(t.text))
)",
                              {svgPath}, "python3-lxml");
  // A parse error ends the script with a non-zero code, so a stray & or the control character
  // would already fail here.
  ASSERT_EQ(read.exitCode, 0) << read.err;
  EXPECT_EQ(read.out.substr(0, read.out.find('\n')), "480 430");
  // Twice: at the label's place and as the room's name.
  size_t at = 0;
  int seen = 0;
  // The search text is Python's repr of the name: single quotes outside because the name holds
  // double ones, and the \x01 gone. Moving on by one after a hit keeps the search from finding the
  // same place again.
  while ((at = read.out.find("'A&B <cuisine> \"1\"'", at)) != std::string::npos) {
    ++seen;
    ++at;
  }
  EXPECT_EQ(seen, 2) << read.out;
  EXPECT_NE(read.out.find("'F 1.20×1.35 ↑0.90'"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("'Carrez (h ≥ 1,80 m) : 21.8 m²'"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("'R 1.50'"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("'VT 0.78×0.98'"), std::string::npos) << read.out;

  // The plain house, drawn by rsvg-convert.
  auto plain = house();
  const std::string plainSvg = dir.file("house.svg"), png = dir.file("house.png");
  ASSERT_TRUE(writeExportFile(QString::fromStdString(plainSvg), planSvg(*plain).toUtf8()));
  const auto drawn = runPeer({"rsvg-convert", "-o", png, plainSvg}, "librsvg2-bin");
  ASSERT_EQ(drawn.exitCode, 0) << drawn.err;
  const QImage image(QString::fromStdString(png));
  // One SVG unit becomes one pixel, so the coordinates below can be read straight from the
  // drawing's units.
  ASSERT_EQ(image.size(), QSize(480, 430));
  // Each probe lies wholly inside its band: row 294 covers 294 to 295 within the ink, and row 307
  // is past the wall's edge at 306 but within the fill, which ends at 309.
  struct Pixel {
    const char* what;
    int x, y;
    QRgb colour;
  };
  // The low wall lies on y = 300, 12 units wide: ink from 294 to 295.3, the core between.
  for (const Pixel p : {Pixel{"wall core", 360, 300, 0x9AA0A6}, Pixel{"wall ink", 360, 294, 0x16191E},
                        Pixel{"wall ink, far side", 360, 305, 0x16191E}, Pixel{"room fill", 100, 120, 0xE8F1FA},
                        Pixel{"room fill widened beyond the wall", 360, 307, 0xE8F1FA},
                        Pixel{"door gap", 210, 300, 0xFFFFFF}, Pixel{"outside", 470, 20, 0xFFFFFF}}) {
    SCOPED_TRACE(p.what);
    // The mask drops the alpha byte, which the expected colours leave at zero.
    const QRgb got = image.pixel(p.x, p.y) & 0xFFFFFF;
    // A difference of up to 3 per channel is accepted, so slight rounding by the renderer does not
    // fail the test.
    const auto near = [](QRgb a, QRgb b) {
      return std::abs(qRed(a) - qRed(b)) <= 3 && std::abs(qGreen(a) - qGreen(b)) <= 3 && std::abs(qBlue(a) - qBlue(b)) <= 3;
    };
    EXPECT_TRUE(near(got, p.colour)) << std::hex << got;
  }
}

}  // namespace
}  // namespace quarlis::app

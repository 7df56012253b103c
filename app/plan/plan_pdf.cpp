/*
 * Turns a plan into a one-page scaled PDF and runs the export dialog that asks for paper, scale
 * and background. Data goes from the plan state into an inputs struct, which fixes the bounds,
 * then the scale and page layout, and then feeds the drawing functions through one shared sheet.
 * Shapes are written to the page at once, in painting order, while labels wait in a queue until
 * all dimension lines are known. The sheet holds that queue, the dimension lines and a flag for an
 * open path. Export is asynchronous: the file is written after the dialog closes, and later still
 * if a background must be rendered first.
 */
#include "app/plan/plan_pdf.h"
#include "app/core/ui_common.h"

#include "app/common/pdf_document.h"
#include "app/core/loc.h"
#include "app/plan/plan_dims.h"
#include "app/plan/plan_figures.h"
#include "app/plan/plan_state.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "engine/core/common/numfmt.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QFileInfo>
#include <QSaveFile>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <numbers>

namespace quarlis::app {

namespace {

// Converts millimetres on paper to PDF points, so that page positions below read as `16 * mm`.
// Bare numbers added to page positions are points.
constexpr double mm = kPdfPointsPerMm;

// Order matters: defaultPaper() takes the first entry whose `us` flag matches, so A4 and Letter
// are the defaults. The dialog also uses positions in this array as row indices.
constexpr PaperSpec kPapers[] = {
    {"A4", 210.0, 297.0, false},
    {"A3", 297.0, 420.0, false},
    {"Letter", 215.9, 279.4, true},
    {"Tabloid", 279.4, 431.8, true},
};

// Sorted from the largest drawing to the smallest, which planPdfLayout() depends on: it takes the
// first scale that fits and falls back to the last one. A new entry must keep the denominators
// ascending.
constexpr ScaleSpec kMetricScales[] = {{20, "1:20"},   {50, "1:50"},   {100, "1:100"},
                                       {200, "1:200"}, {500, "1:500"}, {1000, "1:1000"}};
// The denominator is twelve inches divided by the inches that stand for a foot: 12 / (1/4) = 48
// and 12 / (3/32) = 128. Ascending for the same reason as the metric list.
constexpr ScaleSpec kImperialScales[] = {
    {24, "1/2\" = 1'-0\""},  {48, "1/4\" = 1'-0\""},  {64, "3/16\" = 1'-0\""},
    {96, "1/8\" = 1'-0\""}, {128, "3/32\" = 1'-0\""}, {192, "1/16\" = 1'-0\""}};

// The fixed scales offered as dialog buttons, next to the "fit" button. planPdfLayout() looks a
// requested denominator up in both the full list and this one, so a value added here alone would
// still be found.
constexpr ScaleSpec kMetricChoices[] = {{50, "1:50"}, {100, "1:100"}, {200, "1:200"}};
constexpr ScaleSpec kImperialChoices[] = {{48, "1/4\" = 1'-0\""}, {96, "1/8\" = 1'-0\""}, {192, "1/16\" = 1'-0\""}};

const PdfColor kInk = PdfColor::hex(0x16191E), kBlue = PdfColor::hex(0x1F4E79), kGrey = PdfColor::hex(0x888888),
               kCore = PdfColor::hex(0x9AA0A6), kRed = PdfColor::hex(0xC0392B), kOrange = PdfColor::hex(0xE67E22),
               kBrown = PdfColor::hex(0x7A4A0F), kGreen = PdfColor::hex(0x0E8A4F), kWhite = PdfColor::hex(0xFFFFFF);
// drawRooms() cycles through these with a literal `% 6`, so the array length and that number have
// to change together.
constexpr unsigned kRoomFills[] = {0xE8F1FA, 0xFDF2E0, 0xE9F7EC, 0xF6EAF5, 0xFFF6D9, 0xE6F4F6};

// Gives a zero vector for a length of 1e-12 or less instead of dividing by it, so a degenerate
// opening yields zero directions rather than infinities.
QPointF unit(QPointF v)
{
  const double l = std::hypot(v.x(), v.y());
  return l > 1e-12 ? v / l : QPointF(0, 0);
}

// Quarter turn counter-clockwise with y pointing up: (1, 0) becomes (0, 1). Since toPage() neither
// mirrors nor rotates, left in the plan is also left on the page.
QPointF leftOf(QPointF d) { return {-d.y(), d.x()}; }

// The page and what is drawn on it, in plan metres or page points.
class Sheet {
 public:
  // Keeps references to both arguments, so the document and the layout must outlive the sheet.
  // buildPlanPdf() declares them before it for that reason.
  Sheet(PdfDocument& doc, const PlanPdfLayout& layout) : pdf(doc), m_layout(layout) {}

  QPointF at(QPointF plan) const { return m_layout.toPage(plan); }
  double k() const { return m_layout.k; }

  // Sets the flag that stroke() and fill() test. A path continued with direct calls on `pdf`, such
  // as a curve, must still begin here, or stroke() will leave it unpainted.
  void moveTo(QPointF plan)
  {
    const QPointF p = at(plan);
    pdf.moveTo(p.x(), p.y());
    m_path = true;
  }
  void lineTo(QPointF plan)
  {
    const QPointF p = at(plan);
    pdf.lineTo(p.x(), p.y());
  }
  void segment(QPointF a, QPointF b)
  {
    moveTo(a);
    lineTo(b);
  }
  // Takes effect on the next stroke, so a path drawn with an earlier pen has to be stroked before
  // this is called. Widths are page points; callers multiply by k() for thicknesses given in
  // metres.
  void pen(PdfColor colour, double width)
  {
    pdf.setStrokeColor(colour);
    pdf.setLineWidth(std::max(0.0, width));
  }
  // Strokes or fills the path built since the last one; nothing without a path.
  void stroke()
  {
    if (m_path)
      pdf.stroke();
    m_path = false;
  }
  void fill()
  {
    if (m_path)
      pdf.fill();
    m_path = false;
  }
  void squareAt(QPointF plan, double side)
  {
    const QPointF p = at(plan);
    pdf.rectangle(p.x() - side / 2, p.y() - side / 2, side, side);
    m_path = true;
  }

  // A label centred on a page point, turned by `angle`, on a white box or
  // not; queued, and placed by placeLabels() clear of the others and of the
  // dimension lines. `rank`: lower ranks are placed first; `own`: the
  // dimension line the label belongs to, which it may touch.
  void centred(const QString& text, QPointF anchor, PdfFont font, double size, PdfColor colour, double angle,
               bool box, int rank, int own = -1)
  {
    // The text is converted to drawable characters now, not at placement, so fonts must be
    // embedded before the first label is queued. Placement then measures the same string that it
    // draws.
    m_labels.push_back({shown(text), anchor, font, size, colour, angle, box, rank, own});
  }
  // A dimension line on the page, which labels keep off.
  void obstacle(QPointF a, QPointF b) { m_lines.push_back({at(a), at(b)}); }
  // Read before calling obstacle(), this is the index the next line will get, which is what a
  // label passes as `own`.
  int obstacles() const { return int(m_lines.size()); }

  // Places the queued labels by rank, each at the first of a few positions
  // around its anchor where its box stays inside `region` and overlaps no
  // placed box and no other dimension line; draws them; returns how many
  // found no place (those anchored outside `region` are cut off with what
  // they name, and not counted).
  int placeLabels(const QRectF& region);

  // With the Unicode fonts embedded the text stays as it is; otherwise characters are replaced so
  // that the built-in font can show them.
  QString shown(const QString& text) const { return pdf.unicodeFonts() ? text : planPdfSafe(text); }
  // Draws immediately and bypasses the label queue, so nothing keeps this text clear of others. It
  // suits fixed places such as the title block. The y value is the baseline.
  void leftAligned(const QString& text, double x, double y, PdfFont font, double size, PdfColor colour)
  {
    const QString safe = shown(text);
    if (safe.isEmpty())
      return;
    pdf.setFillColor(colour);
    pdf.text(x, y, font, size, safe);
  }

  PdfDocument& pdf;

 private:
  struct Label {
    QString text;
    QPointF anchor;
    PdfFont font;
    double size;
    PdfColor colour;
    double angle;
    bool box;
    // Ranks in use, first to last: -1 scale bar, 0 Carrez line, 1 room names, 2 room areas, 3
    // openings, 4 dimensions, 5 wall lengths, 6 arc radii and roof windows. When space is short,
    // the high ranks are the ones more likely to be dropped.
    int rank, own;
  };
  const PlanPdfLayout& m_layout;
  bool m_path = false;
  std::vector<Label> m_labels;
  std::vector<std::pair<QPointF, QPointF>> m_lines;
};

// A rectangle on the page turned by its axes u, v (unit), half sizes hu, hv.
struct PageBox {
  QPointF c, u, v;
  double hu = 0, hv = 0;
};

double dot(QPointF a, QPointF b) { return a.x() * b.x() + a.y() * b.y(); }

// Separating axis test: two rectangles are apart exactly when their projections are apart on one
// of their four side directions. With half widths 10 and 5 along a shared axis, centres 16 apart
// give 16 > 15 and no overlap. Centres exactly 15 apart count as overlapping on that axis.
bool overlap(const PageBox& a, const PageBox& b)
{
  for (const QPointF axis : {a.u, a.v, b.u, b.v}) {
    const double ra = a.hu * std::abs(dot(a.u, axis)) + a.hv * std::abs(dot(a.v, axis));
    const double rb = b.hu * std::abs(dot(b.u, axis)) + b.hv * std::abs(dot(b.v, axis));
    if (std::abs(dot(b.c - a.c, axis)) > ra + rb)
      return false;
  }
  return true;
}

int Sheet::placeLabels(const QRectF& region)
{
  std::vector<size_t> order(m_labels.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  // Sorts indices, not labels, and stably, so labels of equal rank keep the order in which they
  // were queued and the same plan gives the same placement.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return m_labels[a].rank < m_labels[b].rank; });
  // Dimension lines become boxes 1 pt thick so that the same overlap test serves for both. They
  // keep the order of `m_lines`, because a label's `own` is an index into it. A line without
  // length gets an arbitrary horizontal axis.
  std::vector<PageBox> lines;
  for (const auto& [a, b] : m_lines) {
    const QPointF d = b - a;
    const double l = std::hypot(d.x(), d.y());
    const QPointF u = l > 1e-9 ? d / l : QPointF(1, 0);
    lines.push_back({(a + b) / 2, u, leftOf(u), l / 2, 0.5});
  }
  std::vector<PageBox> placed;
  int omitted = 0;
  for (size_t i : order) {
    const Label& lab = m_labels[i];
    if (lab.text.isEmpty())
      continue;
    // `h` is the box height (0.8 + 0.35 times the size) and `W` the text width plus 2 pt on each
    // side. A 7 pt label has a box 8.05 pt high.
    const double w = pdf.textWidth(lab.font, lab.size, lab.text), h = 1.15 * lab.size, W = w + 4;
    // A text of something the frame cuts off goes with it, uncounted.
    if (!region.contains(lab.anchor))
      continue;
    const QPointF u(std::cos(lab.angle), std::sin(lab.angle)), v = leftOf(u);
    // The box as drawn: from -0.35 size to 0.8 size about the anchor, 2 pt
    // beyond the text on each side; a hair more apart than touching.
    auto boxAt = [&](QPointF anchor) {
      // The box is not centred on the anchor: its middle lies (0.8 - 0.35) / 2 = 0.225 sizes above
      // it. The extra 0.3 pt on each half size keeps neighbours from touching. These numbers must
      // match the rectangle drawn further down, or the test would check another box than the
      // visible one.
      return PageBox{anchor + v * (0.225 * lab.size), u, v, W / 2 + 0.3, h / 2 + 0.3};
    };
    // Offsets along and across the text direction, tried in this order, so a label stays at its
    // anchor if it can. Take a 9 pt room area whose name was placed 9 pt above it: the boxes need
    // 10.95 pt between centres, so the anchor fails, as does one height up, and one height down
    // (19.35 pt apart) clears the name.
    const QPointF tries[] = {{0, 0},          {0, h},           {0, -h},       {0, 2 * h},
                             {0, -2 * h},     {W / 2 + 2, 0},   {-W / 2 - 2, 0}, {W / 2 + 2, h},
                             {-W / 2 - 2, -h}, {W / 2 + 2, -h}, {-W / 2 - 2, h}, {0, 3 * h}, {0, -3 * h}};
    std::optional<QPointF> spot;
    for (const QPointF t : tries) {
      const QPointF anchor = lab.anchor + u * t.x() + v * t.y();
      const PageBox b = boxAt(anchor);
      bool free = true;
      // Tests all four corners, so a turned box must lie wholly inside the region. The labels are
      // drawn after the clip is lifted, and this check is what keeps them within the frame.
      for (const double su : {-1.0, 1.0})
        for (const double sv : {-1.0, 1.0})
          free = free && region.contains(b.c + su * b.hu * b.u + sv * b.hv * b.v);
      for (size_t k = 0; free && k < placed.size(); ++k)
        free = !overlap(b, placed[k]);
      // The label's own dimension line is exempt by index; with `own` at -1 no line is exempt.
      for (size_t k = 0; free && k < lines.size(); ++k)
        free = int(k) == lab.own || !overlap(b, lines[k]);
      if (free) {
        spot = anchor;
        placed.push_back(b);
        break;
      }
    }
    if (!spot) {
      ++omitted;
      continue;
    }
    pdf.save();
    // After this the anchor is the origin and the text runs along x, so the box and baseline below
    // are plain offsets. The surrounding save and restore keep the turn from reaching the next
    // label.
    pdf.translateRotate(spot->x(), spot->y(), lab.angle);
    if (lab.box) {
      pdf.setFillColor(kWhite);
      pdf.rectangle(-w / 2 - 2, -0.35 * lab.size, W, h);
      pdf.fill();
    }
    pdf.setFillColor(lab.colour);
    pdf.text(-w / 2, -0.25 * lab.size, lab.font, lab.size, lab.text);
    pdf.restore();
  }
  // Empties the queue only; the dimension lines stay registered.
  m_labels.clear();
  return omitted;
}

void drawBackground(Sheet& s, const PlanPdfRaster& r)
{
  // The raster is given by its left and top edge in metres, while the image is placed by its lower
  // left corner. So the height, rows times metres per pixel, is taken off `maxY`: 500 rows at 0.02
  // m put the corner 10 m lower.
  const QPointF lowerLeft = s.at({r.minX, r.maxY - r.h * r.gsd});
  s.pdf.image(r.rgba, r.w, r.h, lowerLeft.x(), lowerLeft.y(), r.w * r.gsd * s.k(), r.h * r.gsd * s.k());
}

// Fills go down before the walls, which then cover the polygon edges. Names and areas are only
// queued here.
void drawRooms(Sheet& s, const PlanPdfInputs& in, bool filled)
{
  const auto& rooms = in.level.rooms;
  for (size_t i = 0; i < rooms.size(); ++i) {
    const PlanRoom& room = rooms[i];
    if (room.poly.size() < 3)
      continue;
    if (filled) {
      // Uses the room's index in the list, so a skipped degenerate room does not shift the colours
      // of the others. The seventh room gets the first colour again.
      s.pdf.setFillColor(PdfColor::hex(kRoomFills[i % 6]));
      s.moveTo(room.poly[0]);
      for (size_t j = 1; j < room.poly.size(); ++j)
        s.lineTo(room.poly[j]);
      s.pdf.closePath();
      s.fill();
    }
    s.centred(area(room.area, in.imperial), s.at({room.cx, room.cy}), PdfFont::helveticaBold, 9, kBlue, 0, false, 2);
  }
  // The 9 is in page points, so the name sits the same distance above its position at any scale.
  // Its lower rank lets it claim a spot before the area does.
  for (const RoomLabel& label : in.labels)
    s.centred(label.name, s.at(label.p) + QPointF(0, 9), PdfFont::helveticaBold, 9, kBlue, 0, true, 1);
}

void drawWalls(Sheet& s, const PlanData& level)
{
  s.pen(kGrey, 0.7);
  s.pdf.setDash({3, 2});
  for (const PlanSegment& door : level.doors)
    if (const auto ends = wallEnds(door))
      s.segment(ends->first, ends->second);
  s.stroke();
  s.pdf.setDash({});

  // Ink first, then a grey core narrower by 0.8 pt on each side.
  s.pdf.setButtCaps();
  // All ink comes before any core, so that where walls cross, the grey runs through instead of
  // being cut by the next wall's ink outline.
  for (const bool core : {false, true})
    for (const PlanSegment& wall : level.walls) {
      const auto ends = wallEnds(wall);
      // Example at 1:200, where a metre is 5 mm or about 14.17 pt: a 0.10 m wall is 1.42 pt wide,
      // its core would be negative, and it stays solid ink. At 1:50 a 0.20 m wall is 11.34 pt with
      // a 9.74 pt core.
      const double width = thicknessOf(wall) * s.k() - (core ? 1.6 : 0);
      if (!ends || (core && width <= 0.5))
        continue;
      s.pen(core ? kCore : kInk, width);
      s.segment(ends->first, ends->second);
      s.stroke();
    }
}

void drawArcsCarrezVelux(Sheet& s, const PlanPdfInputs& in)
{
  const PlanData& level = in.level;
  for (const PlanArc& arc : level.arcs) {
    const PlanPolyline points = arc.sampled(0.06);
    // Arcs are stroked as walls 0.12 m thick, so their width follows the scale.
    s.pen(kInk, 0.12 * s.k());
    for (size_t i = 0; i < points.size(); ++i)
      i == 0 ? s.moveTo(points[i]) : s.lineTo(points[i]);
    s.stroke();
    // The radius label goes at the middle angle, 0.35 m inside the curve. For a radius of 2 m from
    // 0 to 90 degrees it is anchored 1.65 m from the centre at 45 degrees.
    const double m = (arc.a0 + arc.a1) / 2;
    const QPointF at(arc.cx + (arc.r - 0.35) * std::cos(m), arc.cy + (arc.r - 0.35) * std::sin(m));
    s.centred("R " + cote(arc.r, in.imperial), s.at(at), PdfFont::helvetica, 7, kRed, 0, true, 6);
  }

  if (!level.carrezline.empty()) {
    s.pen(kOrange, 0.9);
    s.pdf.setDash({3, 2});
    for (const PlanSegment& seg : level.carrezline)
      if (const auto ends = wallEnds(seg))
        s.segment(ends->first, ends->second);
    s.stroke();
    s.pdf.setDash({});
    QString text = QStringLiteral("Carrez (h ≥ 1,80 m) : ") + area(level.carrez, in.imperial) +
                   QStringLiteral("  -  HSP ") + cote(level.ceiling - level.floor, in.imperial);
    if (level.isMansard())
      text += " (moy. " + cote(level.hspmean, in.imperial) + ")";
    const PlanRect b = level.bounds();
    // Centred on the level and 14 pt beyond its largest y, which is the upper edge on the page.
    // Each call passes a dummy 0 for the other coordinate, which works because toPage() treats x
    // and y independently.
    const QPointF anchor(s.at({(b.left + b.right) / 2, 0}).x(), s.at({0, b.bottom}).y() + 14);
    s.centred(text, anchor, PdfFont::helvetica, 8, kOrange, 0, true, 0);
  }

  for (const PlanVelux& v : level.velux) {
    const auto c = v.corners();
    s.pen(kBlue, 0.6);
    s.moveTo(c[0]);
    for (int i = 1; i < 4; ++i)
      s.lineTo(c[size_t(i)]);
    // Closing the outline first lets the two diagonals start as separate subpaths, and one stroke
    // then paints all of it.
    s.pdf.closePath();
    s.segment(c[0], c[2]);
    s.segment(c[1], c[3]);
    s.stroke();
    s.centred(veluxLabel(v, in.imperial), s.at({v.cx, v.cy}), PdfFont::helvetica, 7, kBlue, 0, true, 6);
  }
}

// Where two walls meet, an ink square covers the gap their butt ends leave.
void drawJoints(Sheet& s, const std::vector<PlanSegment>& walls)
{
  s.pdf.setFillColor(kInk);
  for (size_t i = 0; i < walls.size(); ++i) {
    const auto first = wallEnds(walls[i]);
    if (!first)
      continue;
    // Compares each pair of walls once. Only end against end counts, within 0.1 m; an end that
    // meets the middle of another wall gets no square here. The thinner wall sets the side, so the
    // square does not stick out of it sideways.
    for (size_t j = i + 1; j < walls.size(); ++j) {
      const auto second = wallEnds(walls[j]);
      if (!second)
        continue;
      const double side = std::min(thicknessOf(walls[i]), thicknessOf(walls[j])) * s.k();
      for (QPointF end : {first->first, first->second}) {
        auto close = [&](QPointF q) { return std::hypot(end.x() - q.x(), end.y() - q.y()) < 0.1; };
        if (close(second->first) || close(second->second))
          s.squareAt(end, side);
      }
    }
  }
  s.fill();
}

void drawOpenings(Sheet& s, const PlanPdfInputs& in)
{
  for (const Opening& o : in.openings) {
    const QPointF d = unit(o.b - o.a), n = leftOf(d), mid = (o.a + o.b) / 2;
    // Cuts the opening out of the wall by painting white over it, hence it has to run after the
    // walls and joints. The extra point of width, half on each side, removes the ink edges as
    // well.
    s.pen(kWhite, wallTAt(mid, in.level.walls) * s.k() + 1);
    s.segment(o.a, o.b);
    s.stroke();

    const OpeningShape shape = openingSymbol(o);
    s.pen(kInk, 0.8);
    for (const auto& seg : shape.lines)
      s.segment(seg[0], seg[1]);
    s.stroke();
    s.pen(kInk, 0.7);
    s.pdf.setDash({3, 2});
    for (const auto& seg : shape.dashed)
      s.segment(seg[0], seg[1]);
    s.stroke();
    s.pdf.setDash({});
    for (const DoorLeaf& leaf : shape.leaves) {
      s.pen(kInk, 0.9);
      s.segment(leaf.h, leaf.leaf);
      s.stroke();
      // A quarter circle as one Bézier, its handles along the tangents at both ends.
      const QPointF u1 = unit(leaf.leaf - leaf.h), u2 = unit(leaf.e - leaf.h);
      // The sign of the cross product tells which way the door swings, so both handles bend
      // towards the arc. With the leaf along (1, 0) and the closed end along (0, 1) it is +1: the
      // first handle leaves upwards from the leaf tip and the second lies to the right of the
      // closed end. Each is 0.5523 of the radius long, the usual factor for a quarter circle.
      const double side = u1.x() * u2.y() - u1.y() * u2.x() >= 0 ? 1 : -1;
      const QPointF c1 = s.at(leaf.leaf + side * 0.5523 * leaf.r * leftOf(u1));
      const QPointF c2 = s.at(leaf.e - side * 0.5523 * leaf.r * leftOf(u2));
      const QPointF end = s.at(leaf.e);
      s.pen(kInk, 0.6);
      // Goes through the sheet so the path flag is set; the curve itself is added straight to the
      // document.
      s.moveTo(leaf.leaf);
      s.pdf.curveTo(c1.x(), c1.y(), c2.x(), c2.y(), end.x(), end.y());
      s.stroke();
    }

    // The editor's own text: "1.20×1.35 ↑0.90" after F, or after the door's code.
    const QString label = (o.win ? QStringLiteral("F") : openingCode(o)) + QStringLiteral(" ") + openingLabel(o, in.imperial);
    // Anchored 0.3 m to the left of the a to b direction. The plan angle can be used on the page
    // because both axes have the same scale and neither is flipped.
    s.centred(label, s.at(mid + 0.3 * n), PdfFont::helvetica, 6, kBrown, planUpright(std::atan2(d.y(), d.x())), true,
              3);
  }
}

void drawLengthsAndFigures(Sheet& s, const PlanPdfInputs& in)
{
  for (const PlanSegment& wall : in.level.walls) {
    const auto ends = wallEnds(wall);
    if (!ends)
      continue;
    const QPointF v = ends->second - ends->first;
    const double length = std::hypot(v.x(), v.y());
    // Walls under a metre get no length. Written as a negation so that a NaN length is skipped
    // too.
    if (!(length >= 1))
      continue;
    const QPointF d = v / length;
    // Clears the wall whatever its thickness: a 0.20 m wall puts the text 0.10 + 0.16 = 0.26 m
    // from its axis.
    const QPointF at = (ends->first + ends->second) / 2 + leftOf(d) * (thicknessOf(wall) / 2 + 0.16);
    s.centred(cote(length, in.imperial), s.at(at), PdfFont::helvetica, 7, kRed, planUpright(std::atan2(d.y(), d.x())),
              false, 5);
  }

  s.pen(kInk, 0.7);
  auto strokeAll = [&](const std::vector<PlanPolyline>& lines) {
    for (const PlanPolyline& line : lines) {
      if (line.size() < 2)
        continue;
      s.moveTo(line[0]);
      for (size_t i = 1; i < line.size(); ++i)
        s.lineTo(line[i]);
      s.stroke();
    }
  };
  for (const PlanSymbol& symbol : in.symbols)
    strokeAll(planSymbolPolylines(symbol));
  for (const PlanStairs& stairs : in.stairs)
    strokeAll(planStairsPolylines(stairs));
}

void drawDimensions(Sheet& s, const PlanPdfInputs& in)
{
  for (const PlanMeasure& m : in.measures) {
    const QPointF v = m.b - m.a;
    const double length = std::hypot(v.x(), v.y());
    if (!(length >= 1e-6))
      continue;
    const QPointF d = v / length, n = leftOf(d);
    // The dimension line is the measured segment moved sideways by `off` metres, to the left of a
    // to b if positive and to the right if negative.
    const QPointF A = m.a + n * m.off, B = m.b + n * m.off;
    // Must be read before the line is registered, so that it is the index of this line.
    const int own = s.obstacles();
    s.obstacle(A, B);
    s.pen(kGreen, 0.4);
    // Extension lines start at the point the dimension was taken from, where there is one, and
    // otherwise at the measured point.
    s.segment(A, m.fromA.value_or(m.a));
    s.segment(B, m.fromB.value_or(m.b));
    s.stroke();
    s.pen(kGreen, 0.8);
    s.segment(A, B);
    s.stroke();
    // End ticks lean 45 degrees between the line and its normal. They are sized in metres, 0.14 m
    // along each direction, and so shrink with the scale.
    const QPointF t = (d + n) * 0.07;
    s.pen(kGreen, 0.9);
    s.segment(A - t, A + t);
    s.segment(B - t, B + t);
    s.stroke();
    // Beside its own line whatever the scale: half the box and a point.
    const QPointF mid = s.at((A + B) / 2), side = s.at((A + B) / 2 + n) - mid;
    const double sideLen = std::hypot(side.x(), side.y());
    // Shifts by a fixed 0.575 * 7 + 1.5 = 5.525 pt instead of a distance in metres, which would
    // push the text into the line at small scales. Passing `own` lets the text touch this line but
    // no other dimension line.
    s.centred(len(length, in.imperial), mid + side / std::max(sideLen, 1e-9) * (0.575 * 7 + 1.5), PdfFont::helvetica, 7,
              kGreen, planUpright(std::atan2(d.y(), d.x())), true, 4, own);
  }
}

void drawScaleBar(Sheet& s, bool imperial)
{
  // The bar is a real length at the drawing's scale: 2 m, or 9 ft, which is 9 * 0.3048 = 2.7432 m.
  // Its label is queued with the lowest rank, so placeLabels() must run after this.
  const double x0 = 16 * mm, y0 = 50 * mm, length = (imperial ? 2.7432 : 2.0) * s.k();
  PdfDocument& pdf = s.pdf;
  pdf.setStrokeColor(kInk);
  pdf.setLineWidth(1.5);
  pdf.moveTo(x0, y0);
  pdf.lineTo(x0 + length, y0);
  pdf.stroke();
  pdf.setLineWidth(0.8);
  for (const double x : {x0, x0 + length}) {
    pdf.moveTo(x, y0 - 3);
    pdf.lineTo(x, y0 + 3);
  }
  pdf.stroke();
  s.centred(imperial ? "9 ft" : "2 m", {x0 + length / 2, y0 + 7}, PdfFont::helvetica, 7, kInk, 0, false, -1);
}

void drawTitleBlock(Sheet& s, const PlanPdfInputs& in, const PlanPdfLayout& layout)
{
  PdfDocument& pdf = s.pdf;
  // The block is 95 mm wide and ends 10 mm from the page edge, flush with the frame. Its top at 42
  // mm stays below the plan area, which starts at 44 mm.
  const double left = layout.pageW - 105 * mm, right = left + 95 * mm;
  pdf.setStrokeColor(kInk);
  pdf.setLineWidth(1.2);
  pdf.rectangle(left, 10 * mm, 95 * mm, 32 * mm);
  pdf.stroke();
  pdf.setLineWidth(0.5);
  for (const double y : {18.0, 26.0, 34.0}) {
    pdf.moveTo(left, y * mm);
    pdf.lineTo(right, y * mm);
  }
  pdf.moveTo(left + 47.5 * mm, 10 * mm);
  pdf.lineTo(left + 47.5 * mm, 26 * mm);
  pdf.stroke();

  const double c1 = left + 3 * mm, c2 = left + 50.5 * mm;
  const auto tr = [](const char* key) { return l10n::tr(QString::fromLatin1(key)); };
  const PdfFont regular = PdfFont::helvetica, bold = PdfFont::helveticaBold;
  const PlanData& level = in.level;
  s.leftAligned(tr("plan_pdf_title"), c1, 36.4 * mm, bold, 11, kBlue);
  s.leftAligned(tr("plan_project").toUpper(), c1, 30.8 * mm, regular, 6, kGrey);
  s.leftAligned(in.title, c1, 27.2 * mm, regular, 9, kInk);
  s.leftAligned(tr("plan_scale").toUpper(), c1, 22.8 * mm, regular, 6, kGrey);
  s.leftAligned(QString::fromLatin1(layout.scale.label), c1, 18.96 * mm, bold, 10, kInk);
  s.leftAligned(tr("plan_paper").toUpper() + " / " + tr("plan_date").toUpper(), c2, 22.8 * mm, regular, 6, kGrey);
  s.leftAligned(QString::fromLatin1(in.paper.name) + QString::fromUtf8(" · ") + in.date.toString("yyyy-MM-dd"), c2,
                18.96 * mm, regular, 9, kInk);
  s.leftAligned(area(level.totalArea(), in.imperial) + QString::fromUtf8(" · ") + QString::number(level.rooms.size()) +
                    " " + tr("plan_rooms") + QString::fromUtf8(" · ") + tr("plan_height") + " " +
                    len(level.ceiling - level.floor, in.imperial),
                c1, 13.6 * mm, regular, 8, kInk);
  s.leftAligned("Quarlis", c1, 10.64 * mm, regular, 5.5, kGrey);
}

}  // namespace

std::span<const PaperSpec> paperSpecs() { return kPapers; }

// Returns a reference into the static paper table, not to a copy; the dialog subtracts the table's
// start from its address to find the row.
const PaperSpec& defaultPaper(bool imperial)
{
  for (const PaperSpec& p : kPapers)
    if (p.us == imperial)
      return p;
  return kPapers[0];
}

std::span<const ScaleSpec> planScales(bool imperial)
{
  if (imperial)
    return kImperialScales;
  return kMetricScales;
}

std::span<const ScaleSpec> planPdfScaleChoices(bool imperial)
{
  if (imperial)
    return kImperialChoices;
  return kMetricChoices;
}

// Centres the bounds in the drawing area, which starts 14 mm from the left and 48 mm from the
// bottom, by sharing the unused space equally. If the plan is larger than the area, that share is
// negative and the plan overhangs evenly on both sides.
QPointF PlanPdfLayout::toPage(QPointF plan) const
{
  const double w = bounds.right - bounds.left, h = bounds.bottom - bounds.top;
  return {14 * mm + (areaW - w * k) / 2 + (plan.x() - bounds.left) * k,
          48 * mm + (areaH - h * k) / 2 + (plan.y() - bounds.top) * k};
}

PlanRect planPdfBounds(const PlanData& level, const std::vector<PlanMeasure>& measures)
{
  PlanRect r = planBuildingBounds(level);
  // A fixed copy to measure against. Testing against the growing rectangle would let one dimension
  // bring in the next, further and further out.
  const PlanRect building = r;
  const auto near = [&building](QPointF p) {
    return p.x() > building.left - 2 && p.x() < building.right + 2 && p.y() > building.top - 2 &&
           p.y() < building.bottom + 2;
  };
  // Adds 0.3 m around the point. For a building from 0 to 10 and 0 to 8, a dimension along y = 8
  // with `off` 0.5 lies at y = 8.5, so the bounds become -0.3 to 10.3 and 0 to 8.8. With `off` 2
  // it lies at 10, which is not under 8 + 2, and changes nothing.
  auto grow = [&r](QPointF p) {
    r.left = std::min(r.left, p.x() - 0.3);
    r.right = std::max(r.right, p.x() + 0.3);
    r.top = std::min(r.top, p.y() - 0.3);
    r.bottom = std::max(r.bottom, p.y() + 0.3);
  };
  for (const PlanMeasure& m : measures) {
    const QPointF v = m.b - m.a;
    const double length = std::hypot(v.x(), v.y());
    if (!(length >= 1e-6))
      continue;
    const QPointF n = leftOf(v / length) * m.off;
    std::vector<QPointF> points{m.a + n, m.b + n};
    if (m.fromA)
      points.push_back(*m.fromA);
    if (m.fromB)
      points.push_back(*m.fromB);
    // A dimension of the garden's walls does not set the page.
    if (!std::all_of(points.begin(), points.end(), near))
      continue;
    for (QPointF p : points)
      grow(p);
  }
  return r;
}

PlanPdfLayout planPdfLayout(const PlanRect& bounds, const PaperSpec& paper, bool imperial, int denominator)
{
  PlanPdfLayout l;
  l.bounds = bounds;
  const double w = bounds.right - bounds.left, h = bounds.bottom - bounds.top;
  // The page is turned to match the plan; a square plan gets landscape. Sorting the paper's sides
  // first makes this independent of how the table lists them.
  l.landscape = w >= h;
  const double longer = std::max(paper.widthMm, paper.heightMm) * mm;
  const double shorter = std::min(paper.widthMm, paper.heightMm) * mm;
  l.pageW = l.landscape ? longer : shorter;
  l.pageH = l.landscape ? shorter : longer;
  // Leaves 14 mm on the left, right and top, and 48 mm at the bottom for the title block. toPage()
  // uses the same margins, so the two must be changed together.
  l.areaW = l.pageW - 28 * mm;
  l.areaH = l.pageH - 62 * mm;
  const auto scales = planScales(imperial);
  // Fallback when no scale fits: the plan is drawn at the smallest one and whatever overhangs is
  // clipped.
  l.scale = scales.back();
  bool chosen = false;
  for (const auto& list : {scales, planPdfScaleChoices(imperial)})
    for (const ScaleSpec& s : list)
      if (!chosen && denominator > 0 && s.denominator == denominator)
        l.scale = s, chosen = true;
  for (const ScaleSpec& s : scales) {
    // Points per plan metre. For a 12 by 7 m plan on A4 landscape the area is 269 by 148 mm: 1:20
    // needs 600 mm and fails, 1:50 needs 240 by 140 mm and is taken.
    const double k = 1000.0 / s.denominator * mm;
    if (chosen)
      break;
    if (w * k <= l.areaW && h * k <= l.areaH) {
      l.scale = s;
      break;
    }
  }
  l.k = 1000.0 / l.scale.denominator * mm;
  return l;
}

QString planPdfSafe(const QString& text)
{
  QString out;
  // Walks whole code points, so a character outside the basic plane becomes one question mark, not
  // two.
  for (const char32_t ch : text.toStdU32String()) {
    switch (ch) {
      case U'\u2014':
      case U'\u2013':
        out += QLatin1Char('-');
        continue;
      case U'\u2019':
        out += QLatin1Char('\'');
        continue;
      case U'\u201C':
      case U'\u201D':
        out += QLatin1Char('"');
        continue;
      case U'\u2191':
        out += QLatin1Char('^');
        continue;
      case U'\u2265':
        out += QStringLiteral(">=");
        continue;
      default:
        break;
    }
    // Latin-1 passes through, which keeps accents, "²" and "×". "1.20×1.35 ↑0.90" thus comes out
    // as "1.20×1.35 ^0.90".
    out += ch > 0xFF ? QChar(u'?') : QChar(char16_t(ch));
  }
  return out;
}

QByteArray buildPlanPdf(const PlanPdfInputs& in)
{
  const PlanPdfLayout layout =
      planPdfLayout(planPdfBounds(in.level, in.measures), in.paper, in.imperial, in.scale);
  PdfDocument pdf;
  pdf.addPage(layout.pageW, layout.pageH);
  // "²", "↑" and every name's letters as they are; Helvetica's subset when
  // the font is missing.
  pdf.embedUnicodeFonts();
  Sheet sheet(pdf, layout);

  pdf.setStrokeColor(kInk);
  pdf.setLineWidth(1.2);
  pdf.rectangle(10 * mm, 10 * mm, layout.pageW - 20 * mm, layout.pageH - 20 * mm);
  pdf.stroke();

  // The plan inside the frame and above the title block: whatever lies
  // beyond the building (a scale chosen too large, the garden) is cut there.
  const QRectF plan(10 * mm + 1, 44 * mm, layout.pageW - 20 * mm - 2, layout.pageH - 54 * mm - 1);
  // This save pairs with the restore after the dimensions, so the clip, dash and line caps set by
  // the drawing functions end there. The functions in between paint over one another in this
  // order.
  pdf.save();
  pdf.clipRect(plan.x(), plan.y(), plan.width(), plan.height());
  const auto& bg = in.background;
  const bool withImage = bg && bg->w >= 1 && bg->h >= 1 && bg->gsd > 0;
  if (withImage)
    drawBackground(sheet, *bg);
  // Room colours are left out when there is an image, because they would be painted over it.
  drawRooms(sheet, in, !withImage && in.fills);
  drawWalls(sheet, in.level);
  drawArcsCarrezVelux(sheet, in);
  drawJoints(sheet, in.level.walls);
  drawOpenings(sheet, in);
  drawLengthsAndFigures(sheet, in);
  drawDimensions(sheet, in);
  pdf.restore();
  drawScaleBar(sheet, in.imperial);
  // Every text over the drawing, none over another or across a dimension
  // line; those that find no room are counted under the plan.
  if (const int omitted = sheet.placeLabels(plan))
    sheet.leftAligned(l10n::trf(QStringLiteral("plan_pdf_omitted"), omitted), 14 * mm, 38 * mm, PdfFont::helvetica, 6,
                      kGrey);
  drawTitleBlock(sheet, in, layout);
  return pdf.bytes();
}

// Fills in what the plan state knows. Paper, scale, title, date, fills and background are left for
// the caller to set.
PlanPdfInputs planPdfInputs(const PlanState& state)
{
  PlanPdfInputs in;
  in.level = state.data();
  const PlanItems& items = state.items();
  in.openings = items.openings;
  in.labels = items.labels;
  in.measures = items.measures;
  // Automatic dimensions are appended to the drawn ones when they are switched on, so they also
  // widen the page bounds and keep labels away. They must be up to date by then; exportPlanPdf()
  // refreshes them first.
  if (state.display.autoDims)
    in.measures.insert(in.measures.end(), state.autoMeasures().begin(), state.autoMeasures().end());
  in.symbols = items.symbols;
  in.stairs = items.stairs;
  in.imperial = state.display.imperial;
  return in;
}

// Returns nothing on success and a message to show on failure. The whole PDF is built before the
// file is opened, so an exception while drawing leaves an existing file as it was.
std::optional<QString> writePlanPdf(const QString& path, const PlanPdfInputs& in)
{
  QByteArray bytes;
  try {
    bytes = buildPlanPdf(in);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  QSaveFile file(path);
  // The data goes to a temporary file that replaces the target at commit, so a failed or short
  // write does not damage the old one.
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
    return notWrittenText(QFileInfo(path).fileName()) + QStringLiteral(" — ") + file.errorString();
  return std::nullopt;
}

PlanPdfRaster planPdfRaster(const RasterRecord& r) { return {r.rgba, r.w, r.h, r.minX, r.maxY, r.gsd}; }

void exportPlanPdf(PlanState& state, PlanPdfExportSeams seams)
{
  state.refreshAutoDims();
  const auto cloud = state.args().cloud;
  const bool hasPoints = cloud && cloud->count > 0;
  auto* dialog = new PlanPdfDialog(seams.context, state.display.imperial, hasPoints, state.display.orthoMode);
  // The plan may be destroyed or closed while the dialog is open, so the handler holds a guarded
  // pointer and gives up quietly in that case.
  QPointer<PlanState> live(&state);
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, live, hasPoints, seams](int) {
    const auto choice = dialog->answer();
    if (!choice || !live || !live->isOpen())
      return;
    PlanPdfInputs in = planPdfInputs(*live);
    in.paper = choice->paper;
    in.fills = choice->fills;
    in.scale = choice->scale;
    in.title = seams.base;
    in.date = seams.today ? seams.today() : QDate::currentDate();
    const auto destination =
        seams.destination
            ? seams.destination(QStringLiteral("PDF"), seams.base + QStringLiteral("-plan.pdf"), QStringLiteral("pdf"))
            : std::nullopt;
    if (!destination || destination->isEmpty())
      return;
    const QString path = *destination;
    // Owns copies of the inputs, path and callbacks, because a background render may call it after
    // this handler has returned. Without a raster the PDF is still written, and the room colours
    // then apply if they were chosen.
    auto finish = [in, path, seams](std::optional<RasterRecord> background) mutable {
      if (background)
        in.background = planPdfRaster(*background);
      if (const auto error = writePlanPdf(path, in)) {
        if (seams.snack)
          seams.snack(QStringLiteral("PDF : ") + *error);
      } else if (seams.notifyExported) {
        seams.notifyExported(path);
      }
    };
    if (choice->background && hasPoints && seams.renderOrtho)
      seams.renderOrtho(2600, std::move(finish));
    else
      finish(std::nullopt);
  });
  // Returns at once; the export runs from the `finished` handler above.
  dialog->open();
  if (seams.dialogShown)
    seams.dialogShown(dialog);
}

PlanPdfDialog::PlanPdfDialog(QWidget* parent, bool imperial, bool hasPoints, bool orthoMode)
    : QDialog(parent ? parent->window() : nullptr)
{
  setObjectName(QStringLiteral("planPdfDialog"));
  centreOnWindow(this);
  setWindowTitle(l10n::tr(QStringLiteral("plan_paper")));
  setModal(true);
  // The dialog deletes itself on closing, so its answer has to be read while `finished` is being
  // handled.
  setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(8);
  auto* title = new QLabel(l10n::tr(QStringLiteral("plan_paper")), this);
  title->setProperty("role", "title");
  column->addWidget(title);

  const auto papers = paperSpecs();
  for (size_t i = 0; i < papers.size(); ++i) {
    const PaperSpec& p = papers[i];
    auto* row = new QPushButton(QString::fromLatin1(p.name) + "  (" + (p.us ? "US" : "ISO") + ")", this);
    row->setObjectName(QStringLiteral("paper_") + QString::fromLatin1(p.name));
    row->setFlat(true);
    row->setIconSize(QSize(22, 22));
    row->setStyleSheet(QStringLiteral("text-align: left; padding: 6px 4px;"));
    connect(row, &QPushButton::clicked, this, [this, i] { select(int(i)); });
    column->addWidget(row);
    m_rows.push_back(row);
  }
  auto* scaleTitle = new QLabel(l10n::tr(QStringLiteral("plan_scale")), this);
  column->addWidget(scaleTitle);
  auto* scales = new QHBoxLayout;
  // The leading 0 means "fit" and shifts everything by one: button i has the value at i and the
  // label of choice i - 1.
  m_scaleValues.push_back(0);
  for (const ScaleSpec& sc : planPdfScaleChoices(imperial))
    m_scaleValues.push_back(sc.denominator);
  for (size_t i = 0; i < m_scaleValues.size(); ++i) {
    const QString text = i == 0 ? l10n::tr(QStringLiteral("plan_pdf_fit"))
                                : QString::fromLatin1(planPdfScaleChoices(imperial)[i - 1].label);
    auto* row = new QPushButton(text, this);
    row->setObjectName(QStringLiteral("planPdfScale%1").arg(m_scaleValues[i]));
    row->setFlat(true);
    row->setIconSize(QSize(22, 22));
    connect(row, &QPushButton::clicked, this, [this, i] { selectScale(int(i)); });
    scales->addWidget(row);
    m_scales.push_back(row);
  }
  scales->addStretch(1);
  column->addLayout(scales);
  selectScale(0);
  // Without points there is nothing to render, the checkbox is not created and its pointer is
  // tested before use.
  if (hasPoints) {
    m_background = new QCheckBox(l10n::tr(QStringLiteral("plan_pdf_ortho")), this);
    m_background->setObjectName(QStringLiteral("planPdfOrtho"));
    m_background->setChecked(orthoMode);
    column->addWidget(m_background, 0, Qt::AlignLeft);
  }
  m_fills = new QCheckBox(l10n::tr(QStringLiteral("plan_pdf_fills")), this);
  m_fills->setObjectName(QStringLiteral("planPdfFills"));
  m_fills->setChecked(true);
  column->addWidget(m_fills, 0, Qt::AlignLeft);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  m_cancel = new QPushButton(l10n::tr(QStringLiteral("cancel")), this);
  m_cancel->setProperty("role", "text");
  m_ok = new QPushButton(QStringLiteral("OK"), this);
  m_ok->setProperty("role", "filled");
  buttons->addWidget(m_cancel);
  buttons->addWidget(m_ok);
  column->addLayout(buttons);
  setMinimumWidth(380);

  // Turns the default paper into its row index by its distance from the table's start: 0 for A4, 2
  // for Letter. It comes after the rows exist, since selecting repaints them.
  select(int(&defaultPaper(imperial) - papers.data()));
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_ok, &QPushButton::clicked, this, [this] {
    // Set only on OK, so after a cancel the answer stays empty and exportPlanPdf() stops.
    m_answer = Choice{selected(), m_background && m_background->isChecked(), m_fills->isChecked(),
                      m_scaleValues[size_t(m_scale)]};
    accept();
  });
}

namespace {

// One row of a choice shown selected, as a radio button would.
void markRow(const std::vector<QPushButton*>& rows, int index)
{
  // Repaints all rows, which clears the former choice without having to remember it.
  for (size_t i = 0; i < rows.size(); ++i) {
    const bool on = int(i) == index;
    rows[i]->setIcon(on ? materialIcon(QStringLiteral("radio_button_checked"), QColor(0xFF22D3EE))
                        : materialIcon(QStringLiteral("radio_button_unchecked")));
    rows[i]->setProperty("selected", on);
  }
}

}  // namespace

void PlanPdfDialog::selectScale(int index)
{
  m_scale = index;
  markRow(m_scales, index);
}

void PlanPdfDialog::select(int index)
{
  m_selected = index;
  markRow(m_rows, index);
}

}  // namespace quarlis::app

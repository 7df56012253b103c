/*
 * Builds openings, furniture symbols and stairs as line geometry. Openings are drawn directly in
 * plan coordinates from their two end points, while symbols and stairs are drawn around a local
 * origin and then turned and moved by one final call to place(). The helpers share no state and
 * only append to the caller's vector, so the order of the calls is the order of the drawn lines.
 * planStairsBBox() and planSelectionHandles() work from the same local frame, so a change to a
 * stairs outline has to be matched in its box.
 */
#include "app/plan/plan_figures.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace quarlis::app {

namespace {

constexpr double pi = std::numbers::pi;

using Seg = std::array<QPointF, 2>;

// The leaves of a door or casement; n is the swing side.
void battants(const Opening& o, double len, QPointF n, OpeningShape& out)
{
  // Two half-width leaves hinged at the ends and meeting at the midpoint. From (0,0) to (2,0) with
  // n = (0,1), the open tips are (0,1) and (2,1), each with radius 1.
  if (o.kind == "double") {
    const QPointF m = (o.a + o.b) / 2;
    out.leaves.push_back({m, o.a, o.a + n * (len / 2), len / 2});
    out.leaves.push_back({m, o.b, o.b + n * (len / 2), len / 2});
    return;
  }
  // Every kind other than "double" gets one full-width leaf; the hinge flag moves the pivot from a
  // to b.
  const QPointF hinge = o.hinge ? o.b : o.a, end = o.hinge ? o.a : o.b;
  out.leaves.push_back({end, hinge, hinge + n * len, len});
}

// q must be a unit normal, since the factor 0.05 is then an offset of 5 cm on either side of the
// axis.
void frame(const Opening& o, QPointF q, OpeningShape& out)
{
  out.lines.push_back({o.a - 0.05 * q, o.b - 0.05 * q});
  out.lines.push_back({o.a + 0.05 * q, o.b + 0.05 * q});
}

void rect(std::vector<PlanPolyline>& out, double cx, double cy, double w, double h)
{
  out.push_back({{cx - w / 2, cy - h / 2}, {cx + w / 2, cy - h / 2}, {cx + w / 2, cy + h / 2},
                 {cx - w / 2, cy + h / 2}, {cx - w / 2, cy - h / 2}});
}

// Full width and height, k segments from the rightmost point counterclockwise.
void ellipse(std::vector<PlanPolyline>& out, double cx, double cy, double w, double h, int k = 24)
{
  PlanPolyline p;
  p.reserve(size_t(k) + 1);
  // i runs up to and including k, which closes the outline: 24 segments give 25 points.
  for (int i = 0; i <= k; ++i) {
    const double t = 2 * pi * i / k;
    p.emplace_back(cx + (w / 2) * std::cos(t), cy + (h / 2) * std::sin(t));
  }
  out.push_back(std::move(p));
}

void segment(std::vector<PlanPolyline>& out, double x0, double y0, double x1, double y1)
{
  out.push_back({{x0, y0}, {x1, y1}});
}

void diagonals(std::vector<PlanPolyline>& out, double w, double h)
{
  segment(out, -w / 2, -h / 2, w / 2, h / 2);
  segment(out, -w / 2, h / 2, w / 2, -h / 2);
}

// Turns about the local origin first, then shifts. It rewrites the points in place, so it must run
// exactly once, after the last outline is appended.
void place(std::vector<PlanPolyline>& lines, QPointF pos, double a)
{
  const double c = std::cos(a), s = std::sin(a);
  for (PlanPolyline& line : lines)
    for (QPointF& p : line)
      p = pos + QPointF(p.x() * c - p.y() * s, p.x() * s + p.y() * c);
}

// Two barbs trailing back from P, about 149 degrees either side of phi.
void arrowhead(std::vector<PlanPolyline>& out, QPointF p, double phi)
{
  out.push_back({p, p + 0.18 * QPointF(std::cos(phi + 2.6), std::sin(phi + 2.6))});
  out.push_back({p, p + 0.18 * QPointF(std::cos(phi - 2.6), std::sin(phi - 2.6))});
}

void straightFlight(const PlanStairs& s, int steps, std::vector<PlanPolyline>& out)
{
  const double c = s.w / 2, l = s.l;
  out.push_back({{-c, 0}, {c, 0}, {c, l}, {-c, l}, {-c, 0}});
  // The foot and top edges belong to the outline, so only steps - 1 treads are drawn. j * l is
  // computed first, as a double, so the division is not an integer one.
  for (int j = 1; j < steps; ++j)
    segment(out, -c, j * l / steps, c, j * l / steps);
  segment(out, 0, 0.05, 0, l - 0.12);
  if (s.up)
    arrowhead(out, {0, l - 0.12}, pi / 2);
  else
    arrowhead(out, {0, 0.05}, -pi / 2);
}

void quarterTurn(const PlanStairs& s, int steps, std::vector<PlanPolyline>& out)
{
  // s.l includes the square landing of side w; the first flight gets what remains, but at least
  // 0.3 m. With w = 0.9 and l = 2.9, l1 is 2.0 and the second flight f is 1.08. planStairsBBox()
  // repeats these formulas.
  const double w = s.w, c = w / 2, l1 = std::max(s.l - w, 0.3), f = 1.2 * w;
  out.push_back({{-c, 0}, {-c, l1 + w}, {c + f, l1 + w}, {c + f, l1}, {c, l1}, {c, 0}, {-c, 0}});
  // Three winders on the landing; the rest shared by the flights' lengths.
  const double first = std::round((steps - 3) * l1 / (l1 + f));
  // With three steps or fewer, first is zero or negative and one tread is used instead. Capping at
  // 60 before the cast keeps the value within int. For 14 steps, 11 * 2 / 3.08 rounds to 7,
  // leaving 4 for n2.
  const int n1 = first >= 1 ? int(std::min(first, 60.0)) : 1;
  const int n2 = std::max(1, steps - 3 - n1);
  // i reaches n1, so the last line is the near edge of the landing, which the outline does not
  // draw.
  for (int i = 1; i <= n1; ++i)
    segment(out, -c, i * l1 / n1, c, i * l1 / n1);
  // The winders fan out from the inner corner (c, l1) at 120 and 150 degrees. t is the shorter
  // distance to the landing's top or left edge: for w = 1 at 120 degrees, 1.155 to the top beats 2
  // to the left. The sine and cosine tests keep the divisors away from zero.
  for (int i = 1; i <= 2; ++i) {
    const double theta = pi / 2 + i * pi / 6;
    double t = std::numeric_limits<double>::infinity();
    if (std::sin(theta) > 1e-6)
      t = std::min(t, w / std::sin(theta));
    if (std::cos(theta) < -1e-6)
      t = std::min(t, -w / std::cos(theta));
    segment(out, c, l1, c + t * std::cos(theta), l1 + t * std::sin(theta));
  }
  for (int i = 1; i < n2; ++i)
    segment(out, c + i * f / n2, l1, c + i * f / n2, l1 + w);
  PlanPolyline walk{{0, 0.05}, {0, l1}};
  // A quarter circle of radius c about the inner corner joins the two flights' centre lines. k = 0
  // would repeat the point (0, l1) already in the list.
  for (int k = 1; k <= 12; ++k)
    walk.emplace_back(c - c * std::cos(k * pi / 24), l1 + c * std::sin(k * pi / 24));
  walk.emplace_back(c + f - 0.15, l1 + c);
  out.push_back(std::move(walk));
  if (s.up)
    arrowhead(out, {c + f - 0.15, l1 + c}, 0);
  else
    arrowhead(out, {0, 0.05}, -pi / 2);
}

void spiral(const PlanStairs& s, int steps, std::vector<PlanPolyline>& out)
{
  // The centre is at (0, c), so the circle touches the origin, the middle of the foot. The length
  // s.l plays no part here.
  const double c = s.w / 2, r = 0.66 * c;
  PlanPolyline outline;
  for (int i = 0; i <= 40; ++i) {
    const double t = 2 * pi * i / 40;
    outline.emplace_back(c * std::cos(t), c + c * std::sin(t));
  }
  out.push_back(std::move(outline));
  // Both ends of the 270 degree sweep get a tread, hence steps + 1 lines; 12 steps are 22.5
  // degrees apart.
  for (int j = 0; j <= steps; ++j) {
    const double t = -pi / 2 + j * (3 * pi / 2) / steps;
    segment(out, 0.06 * std::cos(t), c + 0.06 * std::sin(t), c * std::cos(t), c + c * std::sin(t));
  }
  PlanPolyline walk;
  for (int k = 0; k <= 30; ++k) {
    const double t = -pi / 2 + k * (3 * pi / 2 - 0.25) / 30;
    walk.emplace_back(r * std::cos(t), c + r * std::sin(t));
  }
  out.push_back(std::move(walk));
  // The arrow follows the tangent of the walking arc. Going up it ends at pi - 0.25, and a quarter
  // turn more gives 3 * pi / 2 - 0.25; going down it leaves the foot towards -x.
  if (s.up)
    arrowhead(out, {r * std::cos(pi - 0.25), c + r * std::sin(pi - 0.25)}, 3 * pi / 2 - 0.25);
  else
    arrowhead(out, {0, c - r}, pi);
}

}  // namespace

OpeningShape openingSymbol(const Opening& o)
{
  OpeningShape out;
  const QPointF d = o.b - o.a;
  const double len = std::hypot(d.x(), d.y());
  // Written as a negated comparison so that a NaN length also returns the empty shape, before the
  // division by len.
  if (!(len >= 1e-6))
    return out;
  // q is u turned a quarter turn counterclockwise. Only n follows the swing flag, so frames and
  // sashes stay put when the swing changes.
  const QPointF u = d / len, q(-u.y(), u.x()), n = o.swing ? -q : q;
  if (!o.win) {
    if (o.kind == "garage") {
      const double depth = std::min(0.85 * len, 3.0);
      const QPointF p = o.a + n * depth, qq = o.b + n * depth, m = (o.a + o.b) / 2 + n * depth;
      out.lines.push_back({o.a, o.b});
      out.dashed = {{o.a, p}, {p, qq}, {qq, o.b}, {o.a, m}, {o.b, m}};
    } else {
      battants(o, len, n, out);
    }
    return out;
  }
  if (o.kind == "coulissant") {
    frame(o, q, out);
    // Each sash covers 55 % of the width, so they overlap by 10 % in the middle, on opposite sides
    // of the axis.
    out.lines.push_back({o.a - 0.015 * q, o.a + 0.55 * len * u - 0.015 * q});
    out.lines.push_back({o.b + 0.015 * q, o.b - 0.55 * len * u + 0.015 * q});
  } else if (o.kind == "simple" || o.kind == "double") {
    frame(o, q, out);
    battants(o, len, n, out);
  } else {
    for (double t : {-0.05, 0.0, 0.05})
      out.lines.push_back({o.a + t * q, o.b + t * q});
  }
  return out;
}

QString openingCode(const Opening& o)
{
  // Tested first because windows share kinds with doors: a "double" window is "F", not "P2".
  if (o.win)
    return QStringLiteral("F");
  if (o.kind == "double")
    return QStringLiteral("P2");
  if (o.kind == "garage")
    return QStringLiteral("PG");
  return QStringLiteral("P");
}

std::vector<PlanPolyline> planSymbolPolylines(const PlanSymbol& s)
{
  std::vector<PlanPolyline> out;
  const double w = s.w, h = s.h;
  const std::string& t = s.t;
  if (t == "wc") {
    rect(out, 0, h / 2 - 0.09, w, 0.18);
    ellipse(out, 0, -0.09, 0.78 * w, h - 0.3);
  } else {
    // An unknown type keeps just this body rectangle.
    rect(out, 0, 0, w, h);
    if (t == "lavabo") {
      ellipse(out, 0, -0.02, 0.72 * w, 0.62 * h);
      ellipse(out, 0, h / 2 - 0.06, 0.06, 0.06, 12);
    } else if (t == "douche") {
      diagonals(out, w, h);
      ellipse(out, 0, 0, 0.09, 0.09, 12);
    } else if (t == "baignoire") {
      rect(out, 0.02, 0, w - 0.16, h - 0.16);
      ellipse(out, -w / 2 + 0.18, 0, 0.07, 0.07, 12);
    } else if (t == "evier") {
      rect(out, -0.22 * w, -0.02, 0.34 * w, 0.6 * h);
      rect(out, 0.22 * w, -0.02, 0.34 * w, 0.6 * h);
      ellipse(out, 0, h / 2 - 0.06, 0.06, 0.06, 12);
    } else if (t == "plaques") {
      for (double x : {-w / 4, w / 4})
        for (double y : {-(h / 4 - 0.02), h / 4 - 0.02})
          ellipse(out, x, y, 0.17, 0.17, 16);
    } else if (t == "frigo") {
      diagonals(out, w, h);
    } else if (t == "lit90" || t == "lit140" || t == "lit160") {
      rect(out, 0, h / 2 - 0.28, w - 0.16, 0.36);
      segment(out, -w / 2, 0.45 - h / 2, w / 2, 0.45 - h / 2);
      segment(out, -w / 2, 0.45 - h / 2, 0, -h / 2);
    } else if (t == "canape") {
      segment(out, -w / 2 + 0.15, h / 2 - 0.18, w / 2 - 0.15, h / 2 - 0.18);
      segment(out, -w / 2 + 0.15, h / 2 - 0.18, -w / 2 + 0.15, 0.1 - h / 2);
      segment(out, w / 2 - 0.15, h / 2 - 0.18, w / 2 - 0.15, 0.1 - h / 2);
    } else if (t == "placard") {
      diagonals(out, w, h);
      segment(out, -w / 2, 0, w / 2, 0);
    } else if (t == "radiateur") {
      // Grown by repeated addition like the exports; bounded, since past
      // some width adding 0.08 no longer moves x.
      int fins = 0;
      // A width of 0.8 gives nine fins, from -0.32 to 0.32; a width of 0.12 gives none, as the
      // start already equals the limit.
      for (double x = -w / 2 + 0.08; x < w / 2 - 0.04 && fins < 10000; x += 0.08, ++fins)
        segment(out, x, -h / 2, x, h / 2);
    }
  }
  place(out, s.pos, s.a);
  return out;
}

std::vector<PlanPolyline> planStairsPolylines(const PlanStairs& s)
{
  std::vector<PlanPolyline> out;
  // The lower bound also keeps the divisions by steps away from zero.
  const int steps = std::clamp(s.n, 2, 60);
  if (s.k == "quart")
    quarterTurn(s, steps, out);
  else if (s.k == "helico")
    spiral(s, steps, out);
  else
    straightFlight(s, steps, out);
  place(out, s.pos, s.a);
  return out;
}

// The box is neither turned nor moved. For a short quarter turn it is deeper than s.l: w = 1 and l
// = 1.2 give a top of 1.3, because the first flight keeps its 0.3 m.
std::array<double, 4> planStairsBBox(const PlanStairs& s)
{
  if (s.k == "helico")
    return {-s.w / 2, 0, s.w / 2, s.w};
  if (s.k == "quart")
    return {-s.w / 2, 0, s.w / 2 + 1.2 * s.w, std::max(s.l - s.w, 0.3) + s.w};
  return {-s.w / 2, 0, s.w / 2, s.l};
}

QPointF PlanHandles::at(std::string_view key) const
{
  for (const auto& [k, p] : items)
    if (k == key)
      return p;
  return {};
}

PlanHandles planSelectionHandles(QPointF pos, const std::array<double, 4>& box, double a, double d)
{
  const double c = std::cos(a), s = std::sin(a);
  const auto r = [&](double x, double y) { return pos + QPointF(x * c - y * s, x * s + y * c); };
  const auto [x0, y0, x1, y1] = box;
  const double mx = (x0 + x1) / 2, my = (y0 + y1) / 2;
  // Corners run counterclockwise from the low corner, and edge i lies between corner i and the
  // next one. The offset d is applied before the turn, so "rot" follows the item round.
  return {{{{"c0", r(x0, y0)},
            {"c1", r(x1, y0)},
            {"c2", r(x1, y1)},
            {"c3", r(x0, y1)},
            {"e0", r(mx, y0)},
            {"e1", r(x1, my)},
            {"e2", r(mx, y1)},
            {"e3", r(x0, my)},
            {"rot", r(mx, y0 - d)}}}};
}

}  // namespace quarlis::app

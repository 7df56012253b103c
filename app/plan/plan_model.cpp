/*
 * Translates between the JSON form of a level and the editor's plain values, and does small
 * geometry on those values. The readers at the top answer none for a value of the wrong kind, and
 * the per-type readers built on them refuse an element when a part they need is none. The list
 * reader then leaves refused elements out, so one bad wall or symbol does not cost the whole
 * level. Writing runs the other way through the matching toJson functions, and a whole level is
 * put together at the end. No state is kept between calls, so the only order that matters is the
 * order in which keys and numbers are written.
 */
#include "app/plan/plan_model.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

namespace quarlis::app {

namespace {

// A finite number, else none (a value made in code may hold an infinity).
std::optional<double> number(const PlanJson& j)
{
  // Whole numbers count as well, so 3 reads as 3.0; a boolean or a number inside a string does
  // not.
  if (!j.is_number())
    return std::nullopt;
  const double v = j.get<double>();
  if (!std::isfinite(v))
    return std::nullopt;
  return v;
}

std::optional<double> numberAt(const PlanJson& obj, const char* key)
{
  // On a value that is not an object, find gives end, so the answer is none rather than an
  // exception.
  const auto it = obj.find(key);
  if (it == obj.end())
    return std::nullopt;
  return number(*it);
}

// An optional number: absent or null gives the default; anything else that
// is not a finite number refuses the read.
std::optional<double> optionalNumberAt(const PlanJson& obj, const char* key, double otherwise)
{
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null())
    return otherwise;
  return number(*it);
}

// [x, y]
std::optional<QPointF> pointAt(const PlanJson& obj, const char* key)
{
  const auto it = obj.find(key);
  // Elements after the second are ignored: [1, 2, 9] reads as the point (1, 2).
  if (it == obj.end() || !it->is_array() || it->size() < 2)
    return std::nullopt;
  const auto x = number((*it)[0]), y = number((*it)[1]);
  if (!x || !y)
    return std::nullopt;
  return QPointF(*x, *y);
}

PlanJson pointJson(QPointF p) { return PlanJson::array({p.x(), p.y()}); }

// The default also decides whether the key is required. With nullopt an absent key gives none and
// the caller refuses the item; with false or true the absence is filled in. A value of another
// kind gives none in both cases, so callers have a single test to make.
std::optional<bool> boolAt(const PlanJson& obj, const char* key, std::optional<bool> otherwise)
{
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null())
    return otherwise;
  if (!it->is_boolean())
    return std::nullopt;
  return it->get<bool>();
}

std::optional<std::string> stringAt(const PlanJson& obj, const char* key)
{
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string())
    return std::nullopt;
  return it->get<std::string>();
}

// A list of numbers of any length; none when an element is not a number.
std::optional<std::vector<double>> numbers(const PlanJson& j)
{
  if (!j.is_array())
    return std::nullopt;
  std::vector<double> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    const auto v = number(e);
    if (!v)
      return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

// The elements of a list key that read; an absent key is an empty list.
template <class T, class Read>
std::vector<T> listAt(const PlanJson& obj, const char* key, Read read)
{
  std::vector<T> out;
  const auto it = obj.find(key);
  // A key holding something other than a list is treated like an absent one.
  if (it == obj.end() || !it->is_array())
    return out;
  for (const auto& e : *it)
    if (auto v = read(e))
      out.push_back(std::move(*v));
  return out;
}

PlanJson numbersJson(const std::vector<double>& v)
{
  // Starting from array() makes an empty list come out as [], where a default PlanJson would be
  // written as null. The same goes for listJson.
  PlanJson out = PlanJson::array();
  for (double x : v)
    out.push_back(x);
  return out;
}

template <class T, class Write>
PlanJson listJson(const std::vector<T>& items, Write write)
{
  PlanJson out = PlanJson::array();
  for (const auto& item : items)
    out.push_back(write(item));
  return out;
}

}  // namespace

std::optional<PlanJson> parsePlanJson(std::string_view text)
{
  // The last argument turns exceptions off: text that does not parse comes back as a discarded
  // value, which is tested next.
  PlanJson j = PlanJson::parse(text, nullptr, false);
  if (j.is_discarded())
    return std::nullopt;
  return j;
}

std::optional<PlanArc> PlanArc::fromJson(const PlanJson& j)
{
  const auto v = numbers(j);
  // Numbers after the fifth are accepted here but dropped, so toJson does not write them back.
  if (!v || v->size() < 5)
    return std::nullopt;
  return PlanArc{(*v)[0], (*v)[1], (*v)[2], (*v)[3], (*v)[4]};
}

// The order has to stay that of the indexes in fromJson, for the numbers carry no names in the
// file.
PlanJson PlanArc::toJson() const { return numbersJson({cx, cy, r, a0, a1}); }

PlanPolyline PlanArc::sampled(double step) const
{
  // Rounded to the nearest count, halves away from zero; a huge radius from
  // a file must not turn into billions of points.
  double count = std::round(r * (a1 - a0) / step);
  // Written as a negation so that NaN, for which every comparison is false, also ends up as 2.
  if (!(count >= 2))
    count = 2;
  // The cap comes before the conversion to int, because converting a double that an int cannot
  // hold is undefined.
  count = std::min(count, 100000.0);
  const int n = int(count);
  PlanPolyline out;
  out.reserve(size_t(n) + 1);
  // Both ends are included, so n segments give n + 1 points. A quarter circle of radius 1 at step
  // 0.12 has 1.571 / 0.12 = 13.09, hence 13 segments and 14 points.
  for (int i = 0; i <= n; ++i) {
    const double t = a0 + i * (a1 - a0) / n;
    out.emplace_back(cx + r * std::cos(t), cy + r * std::sin(t));
  }
  return out;
}

std::optional<PlanVelux> PlanVelux::fromJson(const PlanJson& j)
{
  const auto v = numbers(j);
  if (!v || v->size() < 8)
    return std::nullopt;
  const auto& n = *v;
  return PlanVelux{n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]};
}

PlanJson PlanVelux::toJson() const { return numbersJson({cx, cy, ux, uy, width, height, heightPlan, tilt}); }

std::array<QPointF, 4> PlanVelux::corners() const
{
  // u is half the width along (ux, uy), v half of heightPlan along that direction turned a quarter
  // anticlockwise. The lengths are right only if (ux, uy) has length 1. With centre (0, 0),
  // direction (1, 0), width 2 and heightPlan 1, the corners run (-1, -0.5), (1, -0.5), (1, 0.5),
  // (-1, 0.5).
  const QPointF c(cx, cy), u = QPointF(ux, uy) * (width / 2), v = QPointF(-uy, ux) * (heightPlan / 2);
  return {c - u - v, c + u - v, c + u + v, c - u + v};
}

std::optional<PlanRoom> PlanRoom::fromJson(const PlanJson& j)
{
  if (!j.is_object())
    return std::nullopt;
  const auto area = numberAt(j, "area"), cx = numberAt(j, "cx"), cy = numberAt(j, "cy");
  const auto it = j.find("poly");
  // "poly" has to be there and hold only numbers, yet it may be empty: the number of points is
  // left for the users of the room to check.
  if (!area || !cx || !cy || it == j.end())
    return std::nullopt;
  const auto flat = numbers(*it);
  if (!flat)
    return std::nullopt;
  PlanRoom room{*area, *cx, *cy, {}};
  // Stops before a last number without a partner: [0, 0, 4, 0, 4] gives two points.
  for (size_t i = 0; i + 1 < flat->size(); i += 2)
    room.poly.emplace_back((*flat)[i], (*flat)[i + 1]);
  return room;
}

PlanJson PlanRoom::toJson() const
{
  PlanJson flat = PlanJson::array();
  for (const QPointF& p : poly) {
    flat.push_back(p.x());
    flat.push_back(p.y());
  }
  return PlanJson{{"area", area}, {"cx", cx}, {"cy", cy}, {"poly", flat}};
}

std::optional<PlanData> PlanData::fromJson(const PlanJson& level)
{
  if (!level.is_object())
    return std::nullopt;
  const auto floor = numberAt(level, "floor"), ceiling = numberAt(level, "ceiling");
  if (!floor || !ceiling)
    return std::nullopt;
  PlanData d;
  d.floor = *floor;
  d.ceiling = *ceiling;
  d.angle = numberAt(level, "angle").value_or(0);
  d.walls = listAt<PlanSegment>(level, "walls", numbers);
  d.arcs = listAt<PlanArc>(level, "arcs", PlanArc::fromJson);
  d.doors = listAt<PlanSegment>(level, "doors", numbers);
  d.velux = listAt<PlanVelux>(level, "velux", PlanVelux::fromJson);
  // Without "hspmean" the full height is taken, which makes the difference in isMansard zero and
  // so the answer false.
  d.hspmean = numberAt(level, "hspmean").value_or(d.ceiling - d.floor);
  d.carrez = numberAt(level, "carrez").value_or(0);
  d.carrezline = listAt<PlanSegment>(level, "carrezline", numbers);
  d.rooms = listAt<PlanRoom>(level, "rooms", PlanRoom::fromJson);
  return d;
}

PlanRect PlanData::bounds() const
{
  // Starting from reversed infinities lets the first point set all four sides without a special
  // case.
  const double inf = std::numeric_limits<double>::infinity();
  double minX = inf, minY = inf, maxX = -inf, maxY = -inf;
  auto add = [&](QPointF p) {
    minX = std::min(minX, p.x());
    maxX = std::max(maxX, p.x());
    minY = std::min(minY, p.y());
    maxY = std::max(maxY, p.y());
  };
  // Only the centre lines count here; the thickness of a wall does not widen the box. Segments
  // with fewer than four numbers are passed over.
  for (const auto* list : {&walls, &doors})
    for (const PlanSegment& s : *list)
      if (const auto ends = wallEnds(s)) {
        add(ends->first);
        add(ends->second);
      }
  for (const PlanArc& arc : arcs)
    for (QPointF p : arc.sampled())
      add(p);
  for (const PlanVelux& v : velux)
    for (QPointF p : v.corners())
      add(p);
  for (const PlanRoom& room : rooms)
    for (QPointF p : room.poly)
      add(p);
  // Still reversed means that no point was added. The answer is then the all-zero rectangle, which
  // isZero recognises.
  if (minX > maxX)
    return {};
  return {minX, minY, maxX, maxY};
}

double PlanData::totalArea() const
{
  double sum = 0;
  for (const PlanRoom& room : rooms)
    sum += room.area;
  return sum;
}

// With floor 0, ceiling 2.5 and hspmean 2.2 the difference is 0.3, above the limit; with hspmean
// 2.4 it is 0.1 and the level is not one.
bool PlanData::isMansard() const { return ceiling - floor - hspmean > 0.2; }

Opening Opening::movedTo(QPointF na, QPointF nb) const
{
  // Copies everything and replaces only the ends: w keeps its old value even when the new ends are
  // a different distance apart.
  Opening o = *this;
  o.a = na;
  o.b = nb;
  return o;
}

std::optional<Opening> openingFromJson(const PlanJson& j)
{
  if (!j.is_object())
    return std::nullopt;
  const auto a = pointAt(j, "a"), b = pointAt(j, "b");
  const auto win = boolAt(j, "win", std::nullopt);
  const auto w = numberAt(j, "w"), h = numberAt(j, "h"), sill = numberAt(j, "sill");
  const auto hinge = boolAt(j, "hinge", false), swing = boolAt(j, "swing", false);
  // These tests ask whether a value was read, not what it is: a door, whose win is false, passes.
  if (!a || !b || !win || !w || !h || !sill || !hinge || !swing)
    return std::nullopt;
  // An absent or null "kind" takes its default from win; a "kind" of another type refuses the
  // opening.
  std::string kind = *win ? "fixe" : "simple";
  if (const auto it = j.find("kind"); it != j.end() && !it->is_null()) {
    if (!it->is_string())
      return std::nullopt;
    kind = it->get<std::string>();
  }
  return Opening{*a, *b, *win, *w, *h, *sill, *hinge, *swing, kind};
}

PlanJson openingToJson(const Opening& o)
{
  return PlanJson{{"a", pointJson(o.a)}, {"b", pointJson(o.b)}, {"win", o.win},     {"w", o.w},        {"h", o.h},
                  {"sill", o.sill},      {"hinge", o.hinge},    {"swing", o.swing}, {"kind", o.kind}};
}

std::optional<RoomLabel> labelFromJson(const PlanJson& j)
{
  if (!j.is_object())
    return std::nullopt;
  const auto p = pointAt(j, "p");
  const auto name = stringAt(j, "name");
  if (!p || !name)
    return std::nullopt;
  return RoomLabel{*p, QString::fromStdString(*name)};
}

PlanJson labelToJson(const RoomLabel& l) { return PlanJson{{"p", pointJson(l.p)}, {"name", l.name.toStdString()}}; }

std::optional<PlanMeasure> measureFromJson(const PlanJson& j)
{
  if (!j.is_object())
    return std::nullopt;
  const auto a = pointAt(j, "a"), b = pointAt(j, "b");
  const auto off = numberAt(j, "off");
  if (!a || !b || !off)
    return std::nullopt;
  // fromA and fromB have no key in the file, so a measure that was read never carries them, and
  // measureToJson leaves them out.
  return PlanMeasure{*a, *b, *off, std::nullopt, std::nullopt};
}

PlanJson measureToJson(const PlanMeasure& m)
{
  return PlanJson{{"a", pointJson(m.a)}, {"b", pointJson(m.b)}, {"off", m.off}};
}

std::optional<PlanSymbol> PlanSymbol::fromJson(const PlanJson& j)
{
  if (!j.is_object())
    return std::nullopt;
  const auto t = stringAt(j, "t");
  const auto x = numberAt(j, "x"), y = numberAt(j, "y"), w = numberAt(j, "w"), h = numberAt(j, "h");
  // The turn may be missing and is then 0, while the type, the position and the size are required.
  const auto a = optionalNumberAt(j, "a", 0);
  if (!t || !x || !y || !w || !h || !a)
    return std::nullopt;
  return PlanSymbol{*t, QPointF(*x, *y), *a, *w, *h};
}

PlanJson PlanSymbol::toJson() const
{
  return PlanJson{{"t", t}, {"x", pos.x()}, {"y", pos.y()}, {"a", a}, {"w", w}, {"h", h}};
}

std::optional<PlanStairs> PlanStairs::fromJson(const PlanJson& j)
{
  if (!j.is_object())
    return std::nullopt;
  const auto k = stringAt(j, "k");
  const auto x = numberAt(j, "x"), y = numberAt(j, "y"), w = numberAt(j, "w"), l = numberAt(j, "l"),
             n = numberAt(j, "n");
  // Only the turn and the direction have defaults, 0 and true; a missing step count refuses the
  // stairs.
  const auto a = optionalNumberAt(j, "a", 0);
  const auto up = boolAt(j, "up", true);
  if (!k || !x || !y || !w || !l || !n || !a || !up)
    return std::nullopt;
  // Truncated like the number it is, but never past what an int holds.
  const int steps = int(std::trunc(std::clamp(*n, double(INT_MIN), double(INT_MAX))));
  return PlanStairs{*k, QPointF(*x, *y), *a, *w, *l, steps, *up};
}

PlanJson PlanStairs::toJson() const
{
  return PlanJson{{"k", k}, {"x", pos.x()}, {"y", pos.y()}, {"a", a}, {"w", w}, {"l", l}, {"n", n}, {"up", up}};
}

const char* planToolKey(PlanTool tool)
{
  switch (tool) {
  case PlanTool::none: return "";
  case PlanTool::draw: return "plan_walls";
  case PlanTool::door: return "plan_door";
  case PlanTool::window: return "plan_window";
  case PlanTool::move: return "plan_move";
  case PlanTool::editWall: return "plan_edit_wall";
  case PlanTool::nameRoom: return "plan_name";
  case PlanTool::erase: return "plan_erase_short";
  case PlanTool::measure: return "tool_measure";
  case PlanTool::alignWall: return "plan_align_wall";
  case PlanTool::text: return "plan_text_tool";
  case PlanTool::eraseCloud: return "plan_erase_cloud";
  case PlanTool::section: return "plan_section";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an int.
  return "";
}

PlanItems planItemsFromJson(const PlanJson& level)
{
  PlanItems items;
  // A level that is no object gives six empty lists, the same answer as an object with none of
  // these keys.
  if (!level.is_object())
    return items;
  items.openings = listAt<Opening>(level, "openings", openingFromJson);
  items.labels = listAt<RoomLabel>(level, "labels", labelFromJson);
  items.measures = listAt<PlanMeasure>(level, "measures", measureFromJson);
  items.symbols = listAt<PlanSymbol>(level, "symbols", PlanSymbol::fromJson);
  items.stairs = listAt<PlanStairs>(level, "stairs", PlanStairs::fromJson);
  items.cloudErase = listAt<std::vector<double>>(level, "cloud_erase", numbers);
  return items;
}

PlanJson planLevelToJson(const PlanData& data, const PlanItems& items)
{
  // The map is built afresh and keeps the order of insertion, so the order of these statements is
  // the order in the file. Keys of an earlier map that are not named here are not carried over; a
  // caller that needs them has to copy them.
  PlanJson level = PlanJson::object();
  level["floor"] = data.floor;
  level["ceiling"] = data.ceiling;
  level["angle"] = data.angle;
  level["walls"] = listJson(data.walls, numbersJson);
  level["arcs"] = listJson(data.arcs, [](const PlanArc& a) { return a.toJson(); });
  level["doors"] = listJson(data.doors, numbersJson);
  level["velux"] = listJson(data.velux, [](const PlanVelux& v) { return v.toJson(); });
  level["hspmean"] = data.hspmean;
  level["carrez"] = data.carrez;
  level["carrezline"] = listJson(data.carrezline, numbersJson);
  level["rooms"] = PlanJson::array();
  level["openings"] = listJson(items.openings, openingToJson);
  level["labels"] = listJson(items.labels, labelToJson);
  level["measures"] = listJson(items.measures, measureToJson);
  level["symbols"] = listJson(items.symbols, [](const PlanSymbol& s) { return s.toJson(); });
  level["stairs"] = listJson(items.stairs, [](const PlanStairs& s) { return s.toJson(); });
  level["cloud_erase"] = listJson(items.cloudErase, numbersJson);
  return level;
}

std::optional<std::pair<QPointF, QPointF>> wallEnds(const PlanSegment& wall)
{
  // Segments are kept at whatever length they were read, so users of the coordinates need this
  // check before indexing.
  if (wall.size() < 4)
    return std::nullopt;
  return std::pair{QPointF(wall[0], wall[1]), QPointF(wall[2], wall[3])};
}

// Only a missing fifth number gets the default; a stored 0 or a negative value is returned as it
// stands.
double thicknessOf(const PlanSegment& wall) { return wall.size() >= 5 ? wall[4] : 0.12; }

}  // namespace quarlis::app

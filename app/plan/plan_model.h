#pragma once
// The plan editor's values: one level of the engine's plan (walls, curved
// walls, door gaps, roof windows, rooms) and the user's items (openings,
// room labels, dimension lines, symbols, stairs), with their JSON forms
// inside a level map. Plan coordinates are metres, x right and y up, in the
// level's turned frame; angles are radians. Keys keep the order in which the
// plan file lists them, hence nlohmann's ordered_json.
#include <QPointF>
#include <QString>

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlis::app {

using PlanJson = nlohmann::ordered_json;
using PlanPolyline = std::vector<QPointF>;

// A plan document or level map text; none when it does not parse (a number
// beyond the double range is refused with the whole text).
std::optional<PlanJson> parsePlanJson(std::string_view text);

// left = least x, top = least y, right = greatest x, bottom = greatest y.
struct PlanRect {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool isZero() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
};

struct PlanArc {
  double cx = 0, cy = 0, r = 0, a0 = 0, a1 = 0;

  // [cx, cy, r, a0, a1], all required.
  static std::optional<PlanArc> fromJson(const PlanJson& j);
  PlanJson toJson() const;
  // Points from a0 to a1, at most 100,000 segments whatever the radius.
  PlanPolyline sampled(double step = 0.12) const;
};

struct PlanVelux {
  double cx = 0, cy = 0, ux = 0, uy = 0, width = 0, height = 0, heightPlan = 0, tilt = 0;

  static std::optional<PlanVelux> fromJson(const PlanJson& j);
  PlanJson toJson() const;
  std::array<QPointF, 4> corners() const;
};

struct PlanRoom {
  double area = 0, cx = 0, cy = 0;
  PlanPolyline poly;

  static std::optional<PlanRoom> fromJson(const PlanJson& j);
  PlanJson toJson() const;
};

// A wall, door gap or Carrez segment: x1, y1, x2, y2 (, thickness), kept as read.
using PlanSegment = std::vector<double>;

struct PlanData {
  double floor = 0, ceiling = 0, angle = 0;
  std::vector<PlanSegment> walls;
  std::vector<PlanArc> arcs;
  std::vector<PlanSegment> doors;
  std::vector<PlanVelux> velux;
  double hspmean = 0, carrez = 0;
  std::vector<PlanSegment> carrezline;
  std::vector<PlanRoom> rooms;

  // None when "floor" or "ceiling" is missing or any present key is malformed.
  static std::optional<PlanData> fromJson(const PlanJson& level);
  PlanRect bounds() const;
  double totalArea() const;
  bool isMansard() const;
};

struct Opening {
  QPointF a, b;
  bool win = false;
  double w = 0, h = 0, sill = 0;
  bool hinge = false, swing = false;
  std::string kind = "simple";

  Opening movedTo(QPointF na, QPointF nb) const;
};
std::optional<Opening> openingFromJson(const PlanJson& j);
PlanJson openingToJson(const Opening& o);

struct RoomLabel {
  QPointF p;
  QString name;
};
std::optional<RoomLabel> labelFromJson(const PlanJson& j);
PlanJson labelToJson(const RoomLabel& l);

struct PlanMeasure {
  QPointF a, b;
  double off = 0;
  // Set on automatic dimensions only: the wall or outline points measured.
  std::optional<QPointF> fromA, fromB;
};
std::optional<PlanMeasure> measureFromJson(const PlanJson& j);
PlanJson measureToJson(const PlanMeasure& m);

struct PlanSymbol {
  std::string t;
  QPointF pos;
  double a = 0, w = 0, h = 0;

  static std::optional<PlanSymbol> fromJson(const PlanJson& j);
  PlanJson toJson() const;
};

struct PlanStairs {
  std::string k = "droit";
  QPointF pos;
  double a = 0, w = 0, l = 0;
  int n = 0;
  bool up = true;

  static std::optional<PlanStairs> fromJson(const PlanJson& j);
  PlanJson toJson() const;
};

// The editing tools; never stored.
enum class PlanTool { none, draw, door, window, move, editWall, nameRoom, erase, measure, alignWall, text, eraseCloud, section };
// The tool rail's text key of a tool ("" for none).
const char* planToolKey(PlanTool tool);

// The user's items of one level, as the editor holds them.
struct PlanItems {
  std::vector<Opening> openings;
  std::vector<RoomLabel> labels;
  std::vector<PlanMeasure> measures;
  std::vector<PlanSymbol> symbols;
  std::vector<PlanStairs> stairs;
  // Flat x, y lists in the cloud's own horizontal frame.
  std::vector<std::vector<double>> cloudErase;
};
// The editor's keys of a level map; a missing key is an empty list, an item
// that cannot be read is left out.
PlanItems planItemsFromJson(const PlanJson& level);
// The level map as the editor writes it: the engine's keys, "rooms" empty
// (they are recomputed), then the editor's keys.
PlanJson planLevelToJson(const PlanData& data, const PlanItems& items);

// Wall geometry shared by every rule: the first four numbers as two ends
// (none with fewer than four), and the thickness (fifth number, else 0.12).
std::optional<std::pair<QPointF, QPointF>> wallEnds(const PlanSegment& wall);
double thicknessOf(const PlanSegment& wall);

}  // namespace quarlis::app

#pragma once
// The measure tool: lengths between two clicked points and areas of clicked
// polygons, in metres or feet, with the live area while drawing. Texts
// format numbers the same under every locale ("2.35").
#include "app/viewer/picking.h"
#include "app/viewer/viewer_enums.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace quarlis::app {

struct Measure {
  Vec3 a{}, b{};
  std::vector<Vec3> points;
  bool isArea = false;
  // Metres, or square metres for an area.
  double value = 0;

  static Measure dist(const Vec3& a, const Vec3& b);
  static Measure area(const std::vector<Vec3>& points);
};

// "1.23 m" / "4.05 ft".
QString lenText(double metres, bool feet);
// "12.50 m²" / "134.5 ft²".
QString areaText(double squareMetres, bool feet);
// The length, followed by its part across `axis` when the two differ by 2 cm or more.
QString lenWithHoriz(const Vec3& a, const Vec3& b, int axis, bool feet);

// The measuring state of the viewer screen.
struct MeasureState {
  MeasureKind kind = MeasureKind::length;
  bool feet = false;
  std::vector<Measure> measures;
  std::vector<Vec3> pending;
  std::optional<Vec3> hover;
  std::optional<QPointF> cursor;
  std::vector<Vec3> loupePoints;
  std::vector<Vec3> planPoints;

  // A snapped click of the measure tool.
  void click(const Vec3& p);
  void setKind(MeasureKind k);
  void newAreaMeasure();
  void clear();
  double liveArea() const;
  QString len(double x) const { return lenText(x, feet); }
  QString areaT(double x) const { return areaText(x, feet); }
};

// The measure tool's side panel; `changed` runs after every edit of the state.
QWidget* measurePanel(MeasureState& state, std::function<void()> changed, QWidget* parent = nullptr);

}  // namespace quarlis::app

#pragma once
// The plan's levels as a plain untextured building: walls as boxes from floor
// to ceiling with the openings cut out, curved walls as chains of short
// boxes, a slab under each level's outer outline, a floor and a ceiling per
// room. Metres, z up; plan points are turned by the level's angle, heights
// are kept. Written as OBJ with its material library and as COLLADA 1.4.1.
// No widget here: the textured building model builds on the same pieces.
#include "app/plan/plan_model.h"

#include <QPointF>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarlis::app {

// A level map the model cannot be built from; the text is shown to the user.
class PlanModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using PlanTriangle = std::array<QPointF, 3>;

class PlanModel3D {
 public:
  // x, y, z per vertex.
  std::vector<double> positions;
  // Three vertex indices (from 0) per triangle, one list per material.
  std::vector<int> murs, sols, plafonds, dalles;

  int vertexCount() const { return int(positions.size() / 3); }

  // Every level in order, the last one the top. Throws PlanModelError for a
  // level without a numeric floor or ceiling, an incomplete opening, wall or
  // curved wall.
  static PlanModel3D fromLevels(const std::vector<PlanJson>& levels);

  // The outer outlines of a level drawn from its walls alone, counterclockwise,
  // gaps under about a metre bridged; empty when the walls span no area.
  static std::vector<PlanPolyline> footprint(const std::vector<PlanSegment>& walls);
  // Underside of a level's slab: the ceiling below when it is 5 to 80 cm under
  // the floor, else 25 cm under the floor.
  static double slabBottom(std::optional<double> previousCeiling, double floor);
  // Ear clipping; every triangle counterclockwise seen from above. A polygon
  // that runs out of ears gives the triangles found until then.
  static std::vector<PlanTriangle> earClip(const PlanPolyline& polygon);
  // Douglas-Peucker on a closed ring, 6 cm.
  static PlanPolyline simplify(const PlanPolyline& ring);

  std::string toObj() const;
  // `created` is the document's date (xs:dateTime, "2026-01-02T03:04:05Z");
  // empty: now.
  std::string toDae(std::string_view created = {}) const;
  // The material library the OBJ names (maquette.mtl).
  static const std::string& materialLibrary();

 private:
  void addLevel(const PlanJson& level, int index, bool isTop, std::optional<double> previousCeiling);
  // A straight wall from o along the unit u, with holes [u0, u1] x [z0, z1].
  struct Cut {
    double u0, u1, z0, z1;
  };
  void wallBoxes(QPointF o, QPointF u, const std::vector<Cut>& cuts, double length, double thickness, double floor,
                 double ceiling, double angle);
  // c0..c3 counterclockwise seen from above (already turned).
  void box(const std::array<QPointF, 4>& c, double z0, double z1);
  void face(const PlanTriangle& t, std::vector<int>& list, double z, bool flip = false);
  int addVertex(QPointF p, double z);
};

}  // namespace quarlis::app

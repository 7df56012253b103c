#pragma once
// The textured building model: every plan wall as a solid with its openings
// cut out, both faces textured from the cloud points lying on them, caps
// and jambs where the wall is open, and a slab under each level's outline
// textured from the points just above its floor. World frame of the cloud,
// metres, z up. Built on the interface's event loop, no widget here.
#include "app/ffi/talvex.h"
#include "app/plan/plan_model.h"
#include "app/plan/plan_model3d.h"

#include <QImage>
#include <QPointF>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quarlis::app {

struct MaquetteFace {
  std::vector<float> positions;  // x, y, z per vertex
  // (column, row) per vertex in texel units of `image`; empty when untextured.
  std::vector<float> uv;
  // Shared by every face of one wall side or one slab top.
  std::shared_ptr<const QImage> image;
  uint32_t couleur = 0xFFFFFFFF;  // ARGB
  int niveau = 0;
  bool aretes = false;
  // Independent triangles; else one convex polygon drawn as a fan.
  bool triangles = false;
};

struct MaquetteModel {
  std::vector<MaquetteFace> faces;
  // Ground outline under the model, for its shadow.
  std::vector<PlanPolyline> contour;
  double zContour = 0;
  int niveaux = 0;
  std::vector<QPointF> points;
};

struct MaquetteHole {
  double u0 = 0, u1 = 0, z0 = 0, z1 = 0;
};

// A kept wall of one level. (ax, ay)-(bx, by) plan frame; (x1, y1)-(x2, y2)
// world frame; (nx, ny) the world left normal.
struct MaquetteWall {
  double L = 0, ax = 0, ay = 0, bx = 0, by = 0, ca = 1, sa = 0;
  int niveau = 0;
  double nx = 0, ny = 0, t = 0.12;
  std::vector<MaquetteHole> trous;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0, z0 = 0, z1 = 0;
};

using MaquetteSpans = std::vector<std::pair<double, double>>;

// The kept walls of level `index` with their holes. Throws PlanModelError
// for a level without a numeric floor or ceiling, or with a wall or an
// opening value that is not a number.
std::vector<MaquetteWall> maquetteWalls(const PlanJson& level, int index);
// Solid height spans of the stretch whose middle is at `middle` along `wall`.
MaquetteSpans maquetteSpans(const MaquetteWall& wall, double middle);
// Parts of [lo, hi] that `spans` leaves open; no list leaves all of it.
MaquetteSpans maquetteExposed(double lo, double hi, const MaquetteSpans* spans);

// Four counters per texel (red, green, blue sums, point count), row-major.
using MaquetteAccumulator = std::vector<uint32_t>;

QImage versImage(const MaquetteAccumulator& acc, int W, int H, uint32_t defaultColour, double gain, int passes = 6);

// Levels in level order; a null cloud, or one without colours, gives the
// uniform default textures. Throws PlanModelError on a level that cannot
// be read.
MaquetteModel batirMaquette(const std::vector<PlanJson>& levels, const CloudData* cloud);

}  // namespace quarlis::app

#pragma once
// Turning pointer positions into cloud points and back: the screen
// projection shared by every viewer tool, the front-surface choice among
// the points under the pointer, the snap onto a locally flat surface, and
// the small geometry the measures and slice planes rest on.
#include "app/ffi/talvex.h"
#include "app/viewer/mat4.h"
#include "app/viewer/orbit_camera.h"

#include <QPointF>
#include <QSizeF>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quarlis::app {

using Vec3 = std::array<double, 3>;

// A point on screen (logical pixels, y down) and its depth (the clip w).
struct Projected {
  QPointF screen;
  double depth = 0;
};

// Projects through a column-major view-projection; none behind the eye
// (w <= 1e-5) unless `keepBehind`. A w that is not a number passes.
std::optional<Projected> projectPoint(const std::array<double, 16>& m, const Vec3& p, QSizeF size,
                                      bool keepBehind = false);

// The index of the candidate on the nearest surface: the first depth layer
// (2 %) that holds at least four candidates, nearest to the pointer inside
// it. With four candidates or fewer, simply the nearest to the pointer.
// -1 for empty or mismatched lists.
int pickFrontSurface(const std::vector<double>& distances, const std::vector<double>& depths);

// The point where the ray eye -> p meets the plane fitted to `points`
// (x, y, z, x, y, z, ...); none when the neighbourhood is not flat, the ray
// grazes the plane, or the intersection lies more than 12 cm from p.
std::optional<Vec3> snapToLocalPlane(const std::vector<double>& points, const Vec3& p, const Vec3& eye);

// Area of a planar 3-D polygon in any orientation (square metres).
double polyArea(const std::vector<Vec3>& points);
double dist3(const Vec3& a, const Vec3& b);
bool sameVp(const std::array<double, 16>& a, const std::array<double, 16>& b);

// Where the pointer's ray crosses the horizontal plane at height z; none
// for a singular projection or a horizontal ray.
std::optional<QPointF> screenToWorldXY(const std::array<double, 16>& m, QSizeF size, QPointF position, double z);

// The four corners of the rectangle in the plane n.p = offset that covers
// the box min..max with a margin (5 %, at least 10 cm).
std::array<Vec3, 4> slicePlaneCorners(const Vec3& min, const Vec3& max, double nx, double ny, double nz,
                                      double offset, double angle);

// The point of the axis through the centre of min..max along n where n.p = t.
Vec3 axisPoint(const Vec3& min, const Vec3& max, const Vec3& n, double t);

// What a pick searches: the shown cloud, the mask in force (points whose
// byte is 0 are hidden and never picked), the camera and the view's size.
struct PickScene {
  const CloudData* data = nullptr;
  const std::vector<uint8_t>* mask = nullptr;
  const OrbitCamera* camera = nullptr;
  QSizeF size{1, 1};

  bool shown(int64_t i) const { return !mask || (i < int64_t(mask->size()) && (*mask)[size_t(i)] != 0); }
  Vec3 point(int64_t i) const;
  std::array<double, 16> viewProjection() const;
};

// The snapped point under the pointer among every `step`-th shown point
// within `radius` pixels.
std::optional<Vec3> snapRadius(const PickScene& scene, QPointF position, int step, double radius);
// The shown point drawn nearest to `position` within `radius` pixels, the
// nearest to the eye on ties: what lies under the cursor, not the front-most
// surface around it (from above, a wall's top beside the floor clicked).
std::optional<Vec3> pointUnderCursor(const PickScene& scene, QPointF position, double radius);

// The measure tool's hover: the snapped point plus the magnifier's points
// (within 64 px) and the plan inset's points (within 5 m across `axis`).
struct SnapCollect {
  std::optional<Vec3> point;
  std::vector<Vec3> loupePoints;
  std::vector<Vec3> planPoints;
};
SnapCollect snapCollect(const PickScene& scene, QPointF position, int axis);

}  // namespace quarlis::app

#pragma once
// The house view: an indoor scan without its ceiling. The cut height comes
// from the histogram of the points' heights (a dense layer between 1.8 m
// and 4.5 m above the floor that stands out from what lies 25-40 cm below
// it); points above the cut are hidden on screen only.
#include "app/ffi/talvex.h"
#include "app/viewer/native_projector.h"
#include "app/viewer/orbit_camera.h"

#include <QString>

#include <limits>
#include <optional>

class QHBoxLayout;
class QFrame;
class QLabel;
class QToolButton;

namespace quarlis::app {

class ViewerScreen;

struct RoofCut {
  // Infinite when no ceiling was found.
  double cut = std::numeric_limits<double>::infinity();
  std::optional<double> floorZ;
};

RoofCut computeRoofCut(const CloudData& data);
// The cut after a nudge of `dz` metres: a first nudge without a cut starts at
// floor + 2.2 m; at or above the cloud's top it becomes infinite; never
// below floor + 0.3 m.
double nudgedRoofCut(std::optional<double> cut, double floor, double maxZ, double dz);
// One byte per point, 1 at or below the cut; none for an infinite cut.
PointMask houseMaskFor(const CloudData& data, double cut);
// The bar's text: the cut's height above the floor, or "no ceiling".
QString houseBarText(std::optional<double> cut, double floor);
// Places the camera for "high", "top" or "eye" over the box of the
// property between `floor` and `top`.
void frameHouseView(OrbitCamera& camera, const CloudData& data, const QString& mode, double floor, double top);

// The house-view buttons of the view bar and the house bar under the view.
class HouseControls {
 public:
  HouseControls(ViewerScreen& screen, QHBoxLayout* buttons, QFrame* bar);
  void refresh();

 private:
  ViewerScreen& m_s;
  std::vector<std::pair<QString, QToolButton*>> m_buttons;
  QLabel* m_text = nullptr;
};

}  // namespace quarlis::app

#pragma once
// Test fixture: a closed room (6 x 4 m, ceiling at 2.5 m, floor at z = 0)
// of the synthetic scan generator's scene, seen by a scanner standing in it.
#include "app/ffi/talvex.h"

#include <QSize>

#include <memory>

namespace quarlis::app {

// `rays` rays cast from (3, 2, 1.4); `ceiling` is the ceiling's underside
// height, or 0 for a room without ceiling.
std::shared_ptr<const CloudData> measureRoom(int rays = 400'000, double ceiling = 2.5, double height = 2.5);

class ViewerScreen;
// A shown viewer screen of `data` with an engine that hands back the same
// points, once its view is framed.
std::unique_ptr<ViewerScreen> openRoomScreen(std::shared_ptr<const CloudData> data, QSize size);

}  // namespace quarlis::app

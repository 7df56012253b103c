#pragma once
// What a building's windows look out on, added on request to the building
// scene (makeBuilding): a slatted fence 3 m around the house and trees with
// trunks and crowns beyond it. With BuildingExtras::street the façade across
// the street and the open front door join them. `outsideBuilding` (scene.h)
// tells such points apart.
#include "testing/scansim/scene.h"

namespace quarlis::scansim {

// Adds the boxes and builds the scene again.
void addSurroundings(Scene& scene);

}  // namespace quarlis::scansim

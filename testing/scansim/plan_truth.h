#pragma once
#include <string>

#include "testing/scansim/scene.h"

namespace quarlis::scansim {

// truth/plan.json: per storey (rising), its floor and ceiling heights, whether
// it is an attic, the walls' centre lines with their thickness
// ([x0,y0,x1,y1,thick]), the openings in the plan's opening form with "glazed"
// and the index of their "wall" added, the curved walls ("arcs", with their
// thicknesses in "arcThick"), the roof windows ("velux") and the rooms, all in
// the plan's element forms.
std::string planTruthJson(const Scene& scene);

}  // namespace quarlis::scansim

#pragma once
#include <string>

#include "testing/scansim/scene.h"

namespace quarlis::scansim {

// truth/plan.json: per storey (rising), its floor and ceiling heights, the
// walls' centre lines with their thickness ([x0,y0,x1,y1,thick]) and the
// openings in the plan's opening form, with "glazed" added. Rooms are not
// described yet.
std::string planTruthJson(const Scene& scene, double slab);

}  // namespace quarlis::scansim

#pragma once
#include <functional>
#include <string>

#include "engine/plan/plan_elements.h"
#include "testing/scansim/scene.h"

namespace quarlis::scansim {

// truth/plan.json: per storey (rising), its floor and ceiling heights, whether
// it is an attic, the walls' centre lines with their thickness
// ([x0,y0,x1,y1,thick]), the openings in the plan's opening form with "glazed"
// and the index of their "wall" added, the curved walls ("arcs", with their
// thicknesses in "arcThick"), the roof windows ("velux") and the rooms, all in
// the plan's element forms; then its free heights ("hspmean", "carrez",
// "carrezline", see StoreyHeights).
std::string planTruthJson(const Scene& scene);

// A storey's free heights from the scene's boxes, over its rooms sampled every
// 5 cm where a floor lies at floorZ and a ceiling stands more than 0.5 m
// above it (up to ceilZ): their mean, the area where they reach 1.80 m, and
// the 1.80 m line where they cross it (pieces along one straight run
// joined).
struct StoreyHeights {
    double mean = 0, carrez = 0;
    std::vector<std::pair<talvex::Plan2D::Vec2, talvex::Plan2D::Vec2>> line;
};
// `where`, when given, picks the sample points (x, y) that count.
StoreyHeights storeyHeights(const Scene& scene, const PlanStoreyTruth& storey,
                            const std::function<bool(double, double)>& where = {});

}  // namespace quarlis::scansim

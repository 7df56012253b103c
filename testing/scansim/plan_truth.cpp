#include "testing/scansim/plan_truth.h"

#include <cmath>
#include <map>

#include "engine/core/common/numfmt.h"
#include "engine/plan/plan_elements.h"

namespace quarlis::scansim {

namespace P = talvex::Plan2D;

std::string planTruthJson(const Scene& scene, double slab) {
    std::map<double, std::vector<const PlanWallTruth*>> storeys;
    for (const PlanWallTruth& w : scene.planWalls()) storeys[w.z0].push_back(&w);
    std::string s = "{\"storeys\":[";
    bool firstStorey = true;
    for (const auto& [z0, walls] : storeys) {
        if (!firstStorey) s += ',';
        firstStorey = false;
        const double height = walls.front()->height;
        s += "{\"floorZ\":" + talvex::formatFixed(float(z0), 3) + ",\"ceilZ\":" +
             talvex::formatFixed(float(z0 + height - slab), 3) + ",\"walls\":[";
        std::string openings;
        for (size_t i = 0; i < walls.size(); ++i) {
            const PlanWallTruth& w = *walls[i];
            if (i) s += ',';
            const P::Line line{{float(w.x0), float(w.y0)}, {float(w.x1), float(w.y1)}};
            s += P::wallJson(line, {float(w.thick)}, 0);
            const double len = std::hypot(w.x1 - w.x0, w.y1 - w.y0);
            const double dx = (w.x1 - w.x0) / len, dy = (w.y1 - w.y0) / len;
            for (const auto& g : w.openings) {
                P::OpeningDet o;
                o.a = {float(w.x0 + dx * g.from), float(w.y0 + dy * g.from)};
                o.b = {float(w.x0 + dx * g.to), float(w.y0 + dy * g.to)};
                o.isWindow = g.bottom > 0;
                o.width = float(g.to - g.from);
                o.height = float(g.top - g.bottom);
                o.sill = float(g.bottom);
                std::string text = P::openingJson(o);
                text.pop_back();
                text += std::string(",\"glazed\":") + (g.glass ? "true" : "false") + ",\"wall\":" +
                        talvex::formatInt((long long)i) + "}";
                if (!openings.empty()) openings += ',';
                openings += text;
            }
        }
        s += "],\"openings\":[" + openings + "]}";
    }
    return s + "]}\n";
}

}  // namespace quarlis::scansim

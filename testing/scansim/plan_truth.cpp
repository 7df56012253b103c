#include "testing/scansim/plan_truth.h"

#include <cmath>

#include "engine/core/common/numfmt.h"
#include "engine/plan/plan_elements.h"

namespace quarlis::scansim {

namespace P = talvex::Plan2D;

namespace {

P::Room room(const std::vector<std::pair<double, double>>& poly) {
    // Shoelace area and centroid of the outline.
    double a2 = 0, cx = 0, cy = 0;
    for (size_t i = 0; i < poly.size(); ++i) {
        const auto [x0, y0] = poly[i];
        const auto [x1, y1] = poly[(i + 1) % poly.size()];
        const double cross = x0 * y1 - x1 * y0;
        a2 += cross, cx += (x0 + x1) * cross, cy += (y0 + y1) * cross;
    }
    P::Room r;
    r.areaM2 = float(std::fabs(a2) / 2);
    if (a2 != 0) r.centroid = {float(cx / (3 * a2)), float(cy / (3 * a2))};
    for (const auto& [x, y] : poly) r.polygon.push_back({float(x), float(y)});
    return r;
}

}  // namespace

std::string planTruthJson(const Scene& scene) {
    std::string s = "{\"storeys\":[";
    bool firstStorey = true;
    for (const PlanStoreyTruth& st : scene.planStoreys()) {
        if (!firstStorey) s += ',';
        firstStorey = false;
        s += "{\"floorZ\":" + talvex::formatFixed(float(st.floorZ), 3) + ",\"ceilZ\":" +
             talvex::formatFixed(float(st.ceilZ), 3) + ",\"attic\":" + (st.attic ? "true" : "false") + ",\"walls\":[";
        std::string openings;
        size_t index = 0;
        for (const PlanWallTruth& w : scene.planWalls()) {
            if (w.z0 != st.floorZ) continue;
            if (index) s += ',';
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
                        talvex::formatInt((long long)index) + "}";
                if (!openings.empty()) openings += ',';
                openings += text;
            }
            ++index;
        }
        s += "],\"openings\":[" + openings + "],\"arcs\":[";
        for (size_t i = 0; i < st.arcs.size(); ++i) {
            const auto& a = st.arcs[i];
            s += (i ? "," : "") + P::arcJson({{float(a.cx), float(a.cy)}, float(a.r), float(a.a0), float(a.a1)});
        }
        s += "],\"arcThick\":[";
        for (size_t i = 0; i < st.arcs.size(); ++i) s += (i ? "," : "") + talvex::formatFixed(float(st.arcs[i].thick), 2);
        s += "],\"velux\":[";
        for (size_t i = 0; i < st.roofWindows.size(); ++i) {
            const auto& v = st.roofWindows[i];
            s += (i ? "," : "") + P::roofWindowJson({{float(v.cx), float(v.cy)}, {float(v.ux), float(v.uy)},
                                                     float(v.width), float(v.height), float(v.heightPlan),
                                                     float(v.tilt)});
        }
        s += "],\"rooms\":[";
        for (size_t i = 0; i < st.rooms.size(); ++i) s += (i ? "," : "") + P::roomJson(room(st.rooms[i]));
        s += "]}";
    }
    return s + "]}\n";
}

}  // namespace quarlis::scansim

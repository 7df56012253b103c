/*
 * Scores one storey of plan JSON against the simulated building's truth. Plan coordinates first go
 * through toTruth, so that walls, openings, roof windows and room centres can be compared with the
 * truth by plain distances and point-in-polygon tests. measureLevel() collects the figures and
 * prints a line for each false opening as it meets it; reportLevel() prints the totals afterwards.
 */
#include "testing/plan_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>


namespace quarlis::testing {

namespace {

using nlohmann::json;
namespace P = talvex::Plan2D;

P::Vec2 at(const json& a, size_t k) { return {a[k].get<float>(), a[k + 1].get<float>()}; }

// Half the absolute sum of the edges' cross products, so the winding direction does not matter. A
// 4 by 3 rectangle from the origin sums to 12 + 12 = 24 and gives 12.
double shoelace(const std::vector<std::pair<double, double>>& poly) {
    double a = 0;
    for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++)
        a += poly[j].first * poly[i].second - poly[i].first * poly[j].second;
    return std::fabs(a) / 2;
}

// Even-odd test with a ray towards +x. The strict comparison of both ends with y skips horizontal
// edges, which also keeps the division from meeting zero.
bool inPolygon(const std::vector<std::pair<double, double>>& poly, double x, double y) {
    bool in = false;
    for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
        const auto [xi, yi] = poly[i];
        const auto [xj, yj] = poly[j];
        if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
    }
    return in;
}

}  // namespace

LevelFigures measureLevel(const json& level, const PlanStorey& st, const std::function<P::Vec2(P::Vec2)>& toTruth) {
    LevelFigures g;
    // The walls in the building's frame, as a plan at angle 0.
    P::Result walls;
    for (const json& w : level["walls"]) {
        walls.walls.push_back({toTruth(at(w, 0)), toTruth(at(w, 2))});
        walls.wallThick.push_back(w.size() > 4 ? w[4].get<float>() : 0.0f);
    }
    g.walls = wallFigures(walls, st);
    std::vector<P::Vec2> openings;  // middles
    for (const auto* w : st.walls)
        for (const auto& o : w->openings) {
            // The middle as a fraction of the wall's length: an opening from 1.0 to 1.8 on a 4 m
            // wall gives 1.4 / 4 = 0.35.
            const double m = (o.from + o.to) / 2 / std::hypot(w->x1 - w->x0, w->y1 - w->y0);
            openings.push_back({float(w->x0 + m * (w->x1 - w->x0)), float(w->y0 + m * (w->y1 - w->y0))});
        }
    for (const json& o : level["openings"]) {
        const P::Vec2 a = toTruth(at(o["a"], 0)), b = toTruth(at(o["b"], 0));
        const P::Vec2 mid{(a.x + b.x) / 2, (a.y + b.y) / 2};
        // Openings beyond this box are left out altogether, counted neither as found nor as false.
        if (mid.x < -0.5 || mid.x > 18.5 || mid.y < -0.5 || mid.y > 10.5) continue;
        // Within half a metre of a truth opening's middle: a door without a
        // lintel may come out as a passage wider than the door.
        bool near = false;
        for (const P::Vec2& t : openings) near |= std::hypot(t.x - mid.x, t.y - mid.y) < 0.5;
        if (near) {
            // The kind comes from the plan's own flag and is not compared with the truth. Two plan
            // openings near the same truth opening both count.
            ++(o["win"].get<bool>() ? g.windows : g.doors);
            continue;
        }
        ++g.falseOpenings;
        std::printf("  false %s at %.2f %.2f, %.2f m wide\n", o["win"].get<bool>() ? "window" : "door", mid.x, mid.y,
                    o["w"].get<double>());
    }
    for (const json& v : level["velux"]) {
        ++g.roofWindows;
        const P::Vec2 c = toTruth(at(v, 0));
        bool near = false;
        for (const auto& t : st.truth.roofWindows) near |= std::hypot(t.cx - c.x, t.cy - c.y) < 0.3;
        g.farRoofWindows += !near;
    }
    for (const auto& room : st.truth.rooms) {
        LevelFigures::Room m;
        m.truthArea = shoelace(room), m.x = room[0].first, m.y = room[0].second;
        for (const json& r : level["rooms"]) {
            const P::Vec2 c = toTruth({r["cx"].get<float>(), r["cy"].get<float>()});
            // No hit means the room was missed, more than one that the plan has several rooms
            // centred in it.
            if (!inPolygon(room, c.x, c.y)) continue;
            ++m.hits;
            m.area = r["area"].get<double>();
        }
        g.rooms.push_back(m);
    }
    return g;
}

void reportLevel(const LevelFigures& g) {
    printWallFigures(g.what.c_str(), g.walls);
    std::printf("  %d doors, %d windows, %d false openings; %d roof windows (%d away from the truth)\n", g.doors,
                g.windows, g.falseOpenings, g.roofWindows, g.farRoofWindows);
    for (const auto& r : g.rooms)
        std::printf("  room of %.1f m2 at (%.1f, %.1f): found %d times, %.1f m2\n", r.truthArea, r.x, r.y, r.hits, r.area);
}

}  // namespace quarlis::testing

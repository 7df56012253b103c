/*
 * Turns one storey's cloud into plan elements and prints them as JSON. Wall cells are taken from
 * the raw cloud, segments are fitted to them, and both are turned into the plan frame before the
 * wall clean-up, which edits the shared step record in place. Openings and roof windows go back to
 * the raw cloud, so they are handed the same rotation.
 */
#include "testing/plan_steps.h"

#include <cmath>

#include "engine/core/common/numfmt.h"
#include "engine/plan/plan_detect.h"
#include "engine/plan/ransac_segments.h"
#include "engine/plan/wall_map.h"
#include "engine/plan/wall_passes.h"

namespace quarlis::testing {

namespace P = talvex::Plan2D;

void cleanWalls(WallSteps& st) {
    P::Regularized r = P::regularize(st.segments);
    st.walls = std::move(r.walls);
    st.doors = std::move(r.doors);
    P::refineThickness(st.walls, st.cells, st.full);
    P::dedupeParallel(st.walls);
    P::extendToCorners(st.walls, st.cells, 1.5f);
    P::snapCorners(st.walls);
    // Cut only after corners are extended and snapped, so a short piece is judged by its final
    // length: 0.30 m goes, 0.35 m stays.
    std::erase_if(st.walls, [](const P::Seg& w) { return w.len() < 0.35f; });
    P::filterDiagonals(st.walls);
    P::dropDisconnected(st.walls);
    // Doors from the regularisation stay filled on this exit; arcs and bridges are not computed.
    if (st.walls.empty()) {
        st.stage = "walls";
        return;
    }
    // Arcs see the walls before trimming, whose stubs may be what an arc
    // joins.
    st.arcs = P::detectArcs(st.cells, st.walls);
    P::trimOvershoots(st.walls, st.cells, 0.8f);
    st.bridges = P::bridgeWallGaps(st.walls);
    st.stage = "done";
}

WallSteps runWallSteps(const talvex::PointCloud& cloud, float floorZ, float ceilZ, bool topLevel) {
    WallSteps st;
    // The stage is set before each check, so an early return already names the step that came up
    // short.
    st.stage = "points";
    if (cloud.count() <= 1000) return st;
    P::WallCells cells = P::wallMapFlags(cloud, floorZ, ceilZ);
    st.full = std::move(cells.full);
    st.cells = std::move(cells.pts);
    st.stage = "cells";
    if (st.cells.size() < 201) return st;
    st.segments = P::ransacSegments(st.cells, st.full);
    st.stage = "segments";
    if (st.segments.empty()) return st;
    st.angle = P::dominantAngle(st.segments);
    const float c = std::cos(st.angle), s = std::sin(st.angle);
    // Rotation by minus the angle: at 90 degrees (0, 2) becomes (2, 0). Its cosine and sine are c
    // and -s, the pair passed to the detectors below.
    auto turn = [&](P::Vec2 p) { return P::Vec2{p.x * c + p.y * s, -p.x * s + p.y * c}; };
    for (P::Vec2& p : st.cells) p = turn(p);
    // Rebuilt with zero thickness, which the clean-up fills in from cells in this same frame.
    for (P::Seg& g : st.segments) g = {turn(g.a), turn(g.b), 0};
    cleanWalls(st);
    if (st.stage != "done") return st;
    st.openings = P::detectOpenings(cloud, c, -s, st.walls, floorZ, ceilZ);
    P::absorbDoorGaps(st.openings, st.doors, ceilZ - floorZ);
    if (topLevel) st.velux = P::detectRoofWindows(cloud, c, -s, floorZ, ceilZ);
    return st;
}

std::string wallStepsJson(const WallSteps& st) {
    auto list = [](const std::vector<P::Seg>& v, bool thick) {
        std::string s = "[";
        std::vector<float> t;
        for (const P::Seg& g : v) t.push_back(g.thick);
        for (size_t i = 0; i < v.size(); ++i)
            s += (i ? "," : "") + (thick ? P::wallJson({v[i].a, v[i].b}, t, i) : P::segJson({v[i].a, v[i].b}));
        return s + "]";
    };
    std::string bridges = "[";
    // Only the two ends of a bridge are written, and it must hold at least one point.
    for (size_t i = 0; i < st.bridges.size(); ++i)
        bridges += (i ? "," : "") + P::segJson({st.bridges[i].front(), st.bridges[i].back()});
    bridges += "]";
    auto join = [](const auto& v, auto encode) {
        std::string s = "[";
        for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + encode(v[i]);
        return s + "]";
    };
    return "{\"stage\":\"" + st.stage + "\",\"cells\":" + talvex::formatInt((long long)st.cells.size()) +
           ",\"angle\":" + talvex::formatFixed(st.angle, 3) + ",\"segments\":" + list(st.segments, false) +
           ",\"walls\":" + list(st.walls, true) + ",\"doors\":" + list(st.doors, false) + ",\"bridges\":" + bridges +
           ",\"arcs\":" + join(st.arcs, P::arcJson) + ",\"openings\":" + join(st.openings, P::openingJson) +
           ",\"velux\":" + join(st.velux, P::roofWindowJson) + "}\n";
}

}  // namespace quarlis::testing

/*
 * Writes the true floor plan of a scene as JSON, storey by storey. Walls, openings, arcs, roof
 * windows and rooms are copied from the scene's plan data, while the heights are measured by
 * casting rays into the scene. For these, storeyHeights samples each room on a grid through
 * freeHeight, then traces the 1.80 m line between the samples and lets addPiece join its pieces.
 */
#include "testing/scansim/plan_truth.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include "engine/core/common/numfmt.h"
#include "engine/plan/plan_elements.h"

namespace quarlis::scansim {

namespace P = talvex::Plan2D;

namespace {

// The signed sum a2 is twice the area, negative for a clockwise outline; the centroid divides by
// the same sign, so both directions give the same room. A 2 by 2 square from the origin has a2 = 8
// and cx = 24: area 4, centroid x 24 / 24 = 1. A zero area leaves the centroid at its default.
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

// Grid pitch in metres; one sample stands for 0.0025 square metres.
constexpr double kStep = 0.05;

// Free height above (x, y) on the storey's floor: none where no floor lies at
// floorZ or no ceiling stands more than 0.5 m above it.
std::optional<double> freeHeight(const Scene& scene, const PlanStoreyTruth& st, double x, double y) {
    // Rays starting inside furniture or steps pass through them.
    if (!scene.intersect({x, y, st.floorZ + 0.05}, {0, 0, -1}, 0, 0.1)) return std::nullopt;
    const auto up = scene.intersect({x, y, st.floorZ + 0.5}, {0, 0, 1}, 0, 1e3);
    if (!up) return std::nullopt;
    // The ray starts 0.5 m up, so that is added back, and ceilZ caps the result. With floorZ 0 and
    // ceilZ 2.5, a hit at t = 1.2 gives 1.7 and one at t = 3 gives 2.5.
    return std::min(st.ceilZ, st.floorZ + 0.5 + up->t) - st.floorZ;
}

// Joins pieces that continue one another along one straight line.
void addPiece(std::vector<std::pair<P::Vec2, P::Vec2>>& line, P::Vec2 a, P::Vec2 b) {
    // Only the last piece is tried, so pieces join when they arrive one after the other. A cross
    // product near zero means parallel directions; the ends must also meet within 0.1 mm.
    if (!line.empty()) {
        auto& [p, q] = line.back();
        const double cross = double(q.x - p.x) * (b.y - a.y) - double(q.y - p.y) * (b.x - a.x);
        if (std::fabs(cross) < 1e-6 && std::hypot(q.x - a.x, q.y - a.y) < 1e-4) {
            q = b;
            return;
        }
        // The new piece may also end where the last one starts, which then grows at its front.
        if (std::fabs(cross) < 1e-6 && std::hypot(p.x - b.x, p.y - b.y) < 1e-4) {
            p = a;
            return;
        }
    }
    line.push_back({a, b});
}

}  // namespace

// Sums run over all rooms of the storey. An empty `where` keeps every sample that has a free
// height.
StoreyHeights storeyHeights(const Scene& scene, const PlanStoreyTruth& st,
                            const std::function<bool(double, double)>& where) {
    StoreyHeights out;
    double sum = 0;
    int64_t n = 0, carrez = 0;
    for (const auto& room : st.rooms) {
        double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
        for (const auto& [x, y] : room) x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        // Samples lie at the centres of the grid squares over the room's bounding rectangle: 1 m
        // gives 20 of them, the first 0.025 m in.
        const int nx = int(std::lround((x1 - x0) / kStep)), ny = int(std::lround((y1 - y0) / kStep));
        // NaN marks a sample without a height, so the line below is not drawn along edges that
        // touch it.
        std::vector<double> h(size_t(nx * ny), std::nan(""));
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) {
                const double x = x0 + (i + 0.5) * kStep, y = y0 + (j + 0.5) * kStep;
                if (where && !where(x, y)) continue;
                const auto f = freeHeight(scene, st, x, y);
                if (!f) continue;
                h[size_t(j * nx + i)] = *f;
                // The small tolerance keeps a height of 1.80 m that rounding left just below the
                // limit.
                sum += *f, ++n, carrez += *f >= 1.8 - 1e-9;
            }
        // The 1.80 m line through the squares of four sample centres.
        for (int j = 0; j + 1 < ny; ++j)
            for (int i = 0; i + 1 < nx; ++i) {
                // The corners run around the square, so k and k + 1 are the two ends of one edge.
                const double xs[4] = {x0 + (i + 0.5) * kStep, x0 + (i + 1.5) * kStep, x0 + (i + 1.5) * kStep, x0 + (i + 0.5) * kStep};
                const double ys[4] = {y0 + (j + 0.5) * kStep, y0 + (j + 0.5) * kStep, y0 + (j + 1.5) * kStep, y0 + (j + 1.5) * kStep};
                const double H[4] = {h[size_t(j * nx + i)], h[size_t(j * nx + i + 1)], h[size_t((j + 1) * nx + i + 1)],
                                     h[size_t((j + 1) * nx + i)]};
                std::vector<P::Vec2> cross;
                for (int k = 0; k < 4; ++k) {
                    const int q = (k + 1) % 4;
                    // One end below 1.8 and the other not: this also keeps the division in the
                    // next step from being by zero. Heights 1.7 and 1.9 give t = 0.5, the middle
                    // of the edge.
                    if (std::isnan(H[k]) || std::isnan(H[q]) || (H[k] < 1.8) == (H[q] < 1.8)) continue;
                    const double t = (1.8 - H[k]) / (H[q] - H[k]);
                    cross.push_back({float(xs[k] + (xs[q] - xs[k]) * t), float(ys[k] + (ys[q] - ys[k]) * t)});
                }
                // Four crossings could be paired in two ways, and a missing corner can leave just
                // one; neither adds a piece.
                if (cross.size() == 2) addPiece(out.line, cross[0], cross[1]);
            }
    }
    // Without any sample the mean is the storey's nominal height.
    out.mean = n ? sum / double(n) : st.ceilZ - st.floorZ;
    out.carrez = double(carrez) * kStep * kStep;
    return out;
}

std::string planTruthJson(const Scene& scene) {
    std::string s = "{\"storeys\":[";
    bool firstStorey = true;
    for (const PlanStoreyTruth& st : scene.planStoreys()) {
        if (!firstStorey) s += ',';
        firstStorey = false;
        s += "{\"floorZ\":" + talvex::formatFixed(float(st.floorZ), 3) + ",\"ceilZ\":" +
             talvex::formatFixed(float(st.ceilZ), 3) + ",\"attic\":" + (st.attic ? "true" : "false") + ",\"walls\":[";
        std::string openings;
        // Counts the walls of this storey only; it places the commas and is the number by which
        // openings name their wall.
        size_t index = 0;
        for (const PlanWallTruth& w : scene.planWalls()) {
            // Exact comparison: a wall belongs to the storey only if its z0 is the very same
            // double as floorZ.
            if (w.z0 != st.floorZ) continue;
            if (index) s += ',';
            const P::Line line{{float(w.x0), float(w.y0)}, {float(w.x1), float(w.y1)}};
            s += P::wallJson(line, {float(w.thick)}, 0);
            const double len = std::hypot(w.x1 - w.x0, w.y1 - w.y0);
            // Unit vector along the wall, which needs a length above zero. Openings are distances
            // from (x0, y0): on a wall from (1, 0) to (5, 0), an opening from 1 to 1.9 runs from
            // (2, 0) to (2.9, 0).
            const double dx = (w.x1 - w.x0) / len, dy = (w.y1 - w.y0) / len;
            for (const auto& g : w.openings) {
                P::OpeningDet o;
                o.a = {float(w.x0 + dx * g.from), float(w.y0 + dy * g.from)};
                o.b = {float(w.x0 + dx * g.to), float(w.y0 + dy * g.to)};
                // An opening that starts at the floor counts as a door, a raised one as a window.
                o.isWindow = g.bottom > 0;
                o.width = float(g.to - g.from);
                o.height = float(g.top - g.bottom);
                o.sill = float(g.bottom);
                std::string text = P::openingJson(o);
                // Takes off the closing brace so that two more keys fit in the same object, closed
                // again below.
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
        const StoreyHeights hs = storeyHeights(scene, st);
        s += "],\"hspmean\":" + talvex::formatFixed(hs.mean, 3) + ",\"carrez\":" + talvex::formatFixed(hs.carrez, 3) +
             ",\"carrezline\":[";
        for (size_t i = 0; i < hs.line.size(); ++i) s += (i ? "," : "") + P::segJson(hs.line[i]);
        s += "]}";
    }
    return s + "]}\n";
}

}  // namespace quarlis::scansim

/*
 * Turns a scanned point cloud into flat panels for walls, floors and ceilings and returns them as
 * one JSON string. surfacePanelsJson finds the levels, levelPanels cuts a slice for one level and
 * builds its plan, and planPanels draws that plan. One vector of strings passes through all of
 * them, so panels come out level by level: straight walls, curved walls, floor, ceiling. Walls are
 * worked out in the plan frame and turned back to the cloud frame through Frame, while the height
 * grid and the tiles use cloud coordinates throughout.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/plan/plan_level.h"
#include "engine/plan/storeys.h"

namespace talvex::Plan2D {

namespace {

// Grids are tested against this cap as a product of doubles, before any int64 product is formed,
// so a huge extent can neither overflow nor allocate.
constexpr int64_t kMaxCells = 1'999'999;
constexpr float kHeightCell = 0.3f;
constexpr float kTile = 0.15f;
// Lowest float, so std::max replaces it with the first real height; upperMedian tells it apart
// with v > -1e30f.
constexpr float kNoHeight = -std::numeric_limits<float>::max();

struct Box {
    float minX, maxX, minY, maxY;
};

// trunc((v - lo) / cell) as an index when it lies in [-2, n + 1] (the nine-cell
// look-ups step one cell off the grid), else none.
std::optional<int64_t> cellOf(float v, float lo, float cell, int64_t n) {
    // trunc rounds towards zero, so a point up to one cell below lo lands in cell 0: q = -0.5
    // gives 0. The negated range test also turns NaN away, and it has to come before the cast,
    // which is undefined for values int64_t cannot hold.
    const double q = std::trunc(double((v - lo) / cell));
    if (!(q >= -2 && q <= double(n) + 1)) return std::nullopt;
    return int64_t(q);
}

// The slice's highest point above zF + 0.5 per 0.3 m cell.
struct HeightGrid {
    Box box{};
    int64_t cols = 0, rows = 0;
    std::vector<float> top;  // empty when the grid would pass its cap

    // A grid over the cap, or without columns or rows, leaves top empty; upperMedian then finds
    // nothing and walls rise to the full storey height.
    HeightGrid(const PointCloud& slice, const Box& b, float zF) : box(b) {
        cols = cellsAlong(b.minX, b.maxX, kHeightCell);
        rows = cellsAlong(b.minY, b.maxY, kHeightCell);
        if (cols == 0 || rows == 0 || double(cols) * double(rows) > double(kMaxCells)) return;
        top.assign(size_t(cols * rows), kNoHeight);
        for (size_t i = 0; i < slice.z.size(); ++i) {
            const float z = slice.z[i];
            if (!(z > zF + 0.5f)) continue;
            const auto c = cellOf(slice.x[i], b.minX, kHeightCell, cols), r = cellOf(slice.y[i], b.minY, kHeightCell, rows);
            // cellOf lets through -2 to n + 1, so the index needs its own range check before it
            // reaches the array.
            if (!c || !r || *c < 0 || *c >= cols || *r < 0 || *r >= rows) continue;
            float& t = top[size_t(*r * cols + *c)];
            t = std::max(t, z);
        }
    }

    // The upper median of the heights in the nine cells around (x, y); none
    // with fewer than two.
    std::optional<float> upperMedian(float x, float y) const {
        if (top.empty()) return std::nullopt;
        const auto c = cellOf(x, box.minX, kHeightCell, cols), r = cellOf(y, box.minY, kHeightCell, rows);
        if (!c || !r) return std::nullopt;
        float h[9];
        int n = 0;
        for (int dr = -1; dr <= 1; ++dr)
            for (int dc = -1; dc <= 1; ++dc) {
                const int64_t rr = *r + dr, cc = *c + dc;
                if (rr < 0 || rr >= rows || cc < 0 || cc >= cols) continue;
                const float v = top[size_t(rr * cols + cc)];
                if (v > -1e30f) h[n++] = v;
            }
        // One filled cell may be a stray point, so it does not set a wall height.
        if (n < 2) return std::nullopt;
        // The bound, though the loops keep to it, spares GCC 12 a false -Warray-bounds.
        std::sort(h, h + std::min<int>(n, int(std::size(h))));
        // With an even count this takes the higher middle value: 2.1, 2.3, 2.4, 2.5 gives h[2] =
        // 2.4, and two heights give the larger.
        return h[n / 2];
    }
};

// Points are in the plan frame; bottom and top are heights above the floor, not absolute z.
struct Opening {
    Vec2 centre, start, end;
    float bottom, top;
};

float dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }

struct Frame {
    float c, s;
    // Plan point back to the cloud frame.
    Vec2 cloud(Vec2 p) const { return {p.x * c - p.y * s, p.x * s + p.y * c}; }
};

void wallPanel(std::vector<std::string>& out, Vec2 p0, Vec2 p1, float bottom, float top) {
    const float q[4][3] = {{p0.x, p0.y, bottom}, {p1.x, p1.y, bottom}, {p1.x, p1.y, top}, {p0.x, p0.y, top}};
    quad(out, 1, q);
}

void straightWalls(std::vector<std::string>& out, const Result& plan, const std::vector<Opening>& openings,
                   const HeightGrid& grid, const Frame& f, float zF, float zC) {
    const float H = zC - zF;
    const size_t n = plan.walls.size();
    std::vector<char> used(n, 0);
    std::vector<float> phi(n);
    for (size_t j = 0; j < n; ++j) {
        const auto& [a, b] = plan.walls[j];
        phi[j] = foldDirection(b.x - a.x, b.y - a.y);
    }
    for (size_t i = 0; i < n; ++i) {
        if (used[i]) continue;
        // Marked before the length check, so a zero-length or non-finite wall is not picked up by
        // a later line.
        used[i] = 1;
        const auto& [a, b] = plan.walls[i];
        const float len = std::hypot(b.x - a.x, b.y - a.y);
        if (!(len > 0) || !std::isfinite(len)) continue;
        const Vec2 d{(b.x - a.x) / len, (b.y - a.y) / len}, nrm{-d.y, d.x};
        const float o = dot(nrm, a);
        float tmin = std::min(dot(a, d), dot(b, d)), tmax = std::max(dot(a, d), dot(b, d));
        // One pass in list order: a wall too far away at its turn is not looked at again when the
        // range grows, and starts or joins a later line instead.
        for (size_t j = 0; j < n; ++j) {
            if (used[j]) continue;
            const float delta = std::abs(phi[i] - phi[j]);
            // About 3 degrees, measured round the fold: directions just above 0 and just below
            // kHalfTurn count as nearly parallel.
            if (!(std::min(delta, kHalfTurn - delta) < 0.05235988f)) continue;
            const auto& [aj, bj] = plan.walls[j];
            // Only the first end of the other wall has to lie near the line; its second end is
            // held by the angle test alone.
            if (!(std::abs(dot(nrm, aj) - o) < 0.15f)) continue;
            const float u = dot(aj, d), v = dot(bj, d);
            // A gap of up to 3 m is bridged. With the range at [0, 2], a wall at [5, 7] joins (5 -
            // 2 = 3) and one at [6, 8] does not; overlapping walls give a negative gap.
            if (!(std::min(u, v) - tmax <= 3.0f && tmin - std::max(u, v) <= 3.0f)) continue;
            tmin = std::min({tmin, u, v});
            tmax = std::max({tmax, u, v});
            used[j] = 1;
        }
        const float L = tmax - tmin;
        if (!(L >= 0.3f)) continue;
        const Vec2 B{tmin * d.x + o * nrm.x, tmin * d.y + o * nrm.y};
        auto at = [&](float t) { return f.cloud({B.x + t * d.x, B.y + t * d.y}); };

        struct Span {
            float u0, u1, hb, ht;
        };
        std::vector<Span> spans;
        std::vector<float> cuts{0, L};
        for (const Opening& k : openings) {
            const float along = dot(k.centre, d) - tmin;
            if (!(std::abs(dot(nrm, k.centre) - o) < 0.3f) || !(along > -0.1f && along < L + 0.1f)) continue;
            // Clamped to the stretch, so an opening that sticks out past an end cuts only up to
            // it. Start and end may run against d, hence the min and max below.
            const float s = std::max(std::min(dot(k.start, d) - tmin, L), 0.0f);
            const float e = std::max(std::min(dot(k.end, d) - tmin, L), 0.0f);
            spans.push_back({std::min(s, e), std::max(s, e), k.bottom, k.top});
            cuts.push_back(spans.back().u0);
            cuts.push_back(spans.back().u1);
        }
        cuts.push_back(0);
        // Short pieces let the wall top follow a sloped ceiling. L = 0.6 adds cuts at 0.25 and
        // 0.5.
        for (int64_t k = 1; float(k) * 0.25f < L; ++k) cuts.push_back(float(k) * 0.25f);
        std::sort(cuts.begin(), cuts.end());

        for (size_t c = 0; c + 1 < cuts.size(); ++c) {
            const float t0 = cuts[c], t1 = cuts[c + 1];
            // Equal or nearly equal cuts, such as the repeated 0, produce no panel.
            if (!(t1 - t0 >= 0.01f)) continue;
            const float m = (t0 + t1) / 2;
            const Vec2 mid = at(m);
            const auto h = grid.upperMedian(mid.x, mid.y);
            // Height above the floor, 2 cm short of the ceiling. For zF = 10, zC = 12.5 and a
            // median of 12.2 this is 2.18; without a median it is 2.48.
            const float top = h ? (std::min(zC, *h) - zF) - 0.02f : H - 0.02f;
            if (top < 0.1f) continue;
            std::vector<std::pair<float, float>> parts{{0.0f, top}};
            for (const Span& sp : spans) {
                // Both span edges are among the cuts, so the midpoint decides for the whole piece.
                if (!(sp.u0 < m && m < sp.u1)) continue;
                std::vector<std::pair<float, float>> next;
                for (const auto& [lo, hi] : parts) {
                    if (lo >= sp.ht || sp.hb >= hi) {
                        next.push_back({lo, hi});
                        continue;
                    }
                    // Takes the opening out of the interval. A window from 0.9 to 2.1 in a piece
                    // 2.48 high leaves [0, 0.9] and [2.1, 2.48]; a door starting at 0 leaves only
                    // the part above it.
                    if (sp.hb > lo) next.push_back({lo, sp.hb});
                    if (hi > sp.ht) next.push_back({sp.ht, hi});
                }
                parts = std::move(next);
            }
            const Vec2 p0 = at(t0), p1 = at(t1);
            for (const auto& [lo, hi] : parts)
                if (hi - lo > 0.03f) wallPanel(out, p0, p1, zF + lo, zF + hi);
        }
    }
}

// Draws each arc as flat facets over the full height; openings are not cut here. Unlike in
// straightWalls, top is an absolute z.
void curvedWalls(std::vector<std::string>& out, const Result& plan, const HeightGrid& grid, const Frame& f, float zF,
                 float zC) {
    for (const Arc& arc : plan.arcs) {
        const float w = arc.a1 - arc.a0;
        // Four facets per metre of arc: r = 2 over a quarter turn gives trunc(12.57) = 12. Kept as
        // a double so the size check comes before the cast to int.
        const double facets = std::trunc(double(4 * arc.r * w));
        // Arcs from the plan are at most 8 m round a full turn; anything past
        // that is not a wall.
        if (!std::isfinite(facets) || facets > 1e5 || !std::isfinite(arc.c.x) || !std::isfinite(arc.c.y)) continue;
        const int N = facets < 5 ? 4 : int(facets);
        for (int k = 0; k < N; ++k) {
            const float t0 = arc.a0 + float(k) * w / float(N), t1 = arc.a0 + float(k + 1) * w / float(N);
            const Vec2 p0 = f.cloud({arc.c.x + arc.r * std::cos(t0), arc.c.y + arc.r * std::sin(t0)});
            const Vec2 p1 = f.cloud({arc.c.x + arc.r * std::cos(t1), arc.c.y + arc.r * std::sin(t1)});
            const auto h = grid.upperMedian((p0.x + p1.x) / 2, (p0.y + p1.y) / 2);
            const float top = h ? std::min(zC, *h) - 0.02f : zC - 0.02f;
            if (top - zF < 0.1f) continue;
            wallPanel(out, p0, p1, zF, top);
        }
    }
}

// Covers the points with z strictly between lo and hi with horizontal rectangles at height z. A
// first pass finds their extent, a second counts them per 0.15 m cell, and each run of filled
// cells in a row becomes one panel.
void tiles(std::vector<std::string>& out, const PointCloud& slice, int kind, float z, float lo, float hi) {
    std::optional<Box> box;
    for (size_t i = 0; i < slice.z.size(); ++i) {
        if (!(slice.z[i] > lo && slice.z[i] < hi)) continue;
        const float x = slice.x[i], y = slice.y[i];
        if (!box) box = Box{x, x, y, y};
        box->minX = std::min(box->minX, x), box->maxX = std::max(box->maxX, x);
        box->minY = std::min(box->minY, y), box->maxY = std::max(box->maxY, y);
    }
    if (!box || !(box->maxX > box->minX)) return;
    const int64_t nx = cellsAlong(box->minX, box->maxX, kTile), ny = cellsAlong(box->minY, box->maxY, kTile);
    if (nx == 0 || ny == 0 || double(nx) * double(ny) > double(kMaxCells)) return;
    // Only "three points or more" matters: a full counter stays full.
    std::vector<uint16_t> count(size_t(nx * ny), 0);
    for (size_t i = 0; i < slice.z.size(); ++i) {
        if (!(slice.z[i] > lo && slice.z[i] < hi)) continue;
        const auto c = cellOf(slice.x[i], box->minX, kTile, nx), r = cellOf(slice.y[i], box->minY, kTile, ny);
        if (!c || !r || *c < 0 || *c >= nx || *r < 0 || *r >= ny) continue;
        uint16_t& k = count[size_t(*r * nx + *c)];
        // A wrap past 65535 would make a crowded cell look empty.
        if (k < std::numeric_limits<uint16_t>::max()) ++k;
    }
    for (int64_t row = 0; row < ny; ++row) {
        const float y0 = box->minY + float(row) * kTile, y1 = y0 + kTile;
        int64_t j = 0;
        while (j < nx) {
            if (count[size_t(row * nx + j)] < 3) {
                ++j;
                continue;
            }
            const int64_t j0 = j;
            while (j < nx && count[size_t(row * nx + j)] >= 3) ++j;
            // j is one past the run, so x1 is its right edge: cells 2 to 4 span 0.30 to 0.75 m
            // from minX.
            const float x0 = box->minX + float(j0) * kTile, x1 = box->minX + float(j) * kTile;
            const float q[4][3] = {{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}};
            quad(out, kind, q);
        }
    }
}

// A slice of 1000 points or fewer, or one without a plan, adds nothing; the other levels still get
// their panels.
void levelPanels(std::vector<std::string>& out, const PointCloud& cloud, Level level, bool top) {
    const PointCloud slice = levelSlice(cloud, level);
    if (slice.count() < 1001) return;
    const auto plan = build(slice, level.floor, level.ceil, top, false);
    if (plan) planPanels(out, slice, *plan, level);
}

}  // namespace

void planPanels(std::vector<std::string>& out, const PointCloud& slice, const Result& plan, Level level) {
    const float zF = level.floor, zC = level.ceil, H = zC - zF;
    const auto b = finiteBounds(slice);
    if (!b) return;
    const HeightGrid grid(slice, {b->min[0], b->max[0], b->min[1], b->max[1]}, zF);
    const Frame f{std::cos(plan.angle), std::sin(plan.angle)};

    std::vector<Opening> openings;
    auto centre = [](Vec2 a, Vec2 b) { return Vec2{(a.x + b.x) / 2, (a.y + b.y) / 2}; };
    for (const OpeningDet& o : plan.openings) {
        const float bottom = o.isWindow ? o.sill : 0.0f;
        // Capped at the same 2 cm below the ceiling as the walls, so a floor-to-ceiling opening
        // leaves no strip above it where the wall has its full height.
        openings.push_back({centre(o.a, o.b), o.a, o.b, bottom, std::min(H - 0.02f, o.height + bottom)});
    }
    // Door gaps carry no height of their own, so they get 2.1 m.
    for (const auto& [a, b2] : plan.doors) openings.push_back({centre(a, b2), a, b2, 0.0f, std::min(H - 0.02f, 2.1f)});

    straightWalls(out, plan, openings, grid, f, zF, zC);
    curvedWalls(out, plan, grid, f, zF, zC);
    // Both bands reach 0.1 m into the room and 0.05 m beyond it.
    tiles(out, slice, 0, zF, zF - 0.05f, zF + 0.1f);
    tiles(out, slice, 2, zC, zC - 0.1f, zC + 0.05f);
}

std::string surfacePanelsJson(const PointCloud& cloud, const PointCloud* levelsFrom) {
    std::vector<std::string> panels;
    // Later code indexes y and z by positions in x, so arrays of unequal length give an empty
    // panel list.
    if (cloud.count() >= 1001 && cloud.y.size() == cloud.x.size() && cloud.z.size() == cloud.x.size()) {
        const std::vector<Level> levels = planLevels(cloud, levelsFrom);
        for (size_t i = 0; i < levels.size(); ++i) levelPanels(panels, cloud, levels[i], i + 1 == levels.size());
    }
    std::string s = "{\"panels\":[";
    for (size_t i = 0; i < panels.size(); ++i) {
        if (i) s += ',';
        s += panels[i];
    }
    return s + "]}";
}

}  // namespace talvex::Plan2D

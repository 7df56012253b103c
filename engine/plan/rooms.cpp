#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/plan/plan_detect.h"
#include "engine/plan/plan_level.h"

namespace talvex::Plan2D {

namespace {

constexpr double kMaxRoomCells = 7999999;

bool finite(Vec2 p) { return std::isfinite(p.x) && std::isfinite(p.y); }

struct Grid {
    Vec2 mn;
    float cell = 0;
    int64_t w = 0, h = 0;
    std::vector<uint8_t> wall;

    void mark(Vec2 p) {
        if (!finite(p)) return;
        const float qx = (p.x - mn.x) / cell, qy = (p.y - mn.y) / cell;
        if (!(qx >= 0) || !(qy >= 0) || !(double(qx) < double(w)) || !(double(qy) < double(h))) return;
        wall[size_t(int64_t(qy) * w + int64_t(qx))] = 1;
    }
};

struct Region {
    int32_t id = 0;
    int64_t count = 0;
    float cx = 0, cy = 0;
    CellWindow box;  // the cells it holds lie within
};

// The grid over the points and the barriers' ends, every cell a point or a
// barrier touches marked; empty (w == 0) past the cell cap or without a
// finite point.
Grid wallGrid(const std::vector<Vec2>& points2D, const std::vector<std::vector<Vec2>>& lines2D, float cellSize,
              int dilation) {
    Vec2 lo{std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
    Vec2 hi{-lo.x, -lo.y};
    auto widen = [&](Vec2 p) {
        if (!finite(p)) return;
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y)};
    };
    for (Vec2 p : points2D) widen(p);
    for (const auto& line : lines2D)
        for (Vec2 p : line) widen(p);
    if (!(hi.x >= lo.x) || !(hi.y >= lo.y)) return {};

    // The grid is sized in floating point and checked against the cap before
    // anything becomes an integer or is allocated.
    const float margin = float(dilation + 2) * cellSize;
    Grid g;
    g.cell = cellSize;
    g.mn = {lo.x - margin, lo.y - margin};
    const float qw = (hi.x + margin - g.mn.x) / cellSize, qh = (hi.y + margin - g.mn.y) / cellSize;
    if (!std::isfinite(qw) || !std::isfinite(qh)) return {};
    const double wd = std::floor(double(qw)) + 1, hd = std::floor(double(qh)) + 1;
    if (wd < 5 || hd < 5 || wd * hd > kMaxRoomCells) return {};
    g.w = int64_t(wd), g.h = int64_t(hd);
    g.wall.assign(size_t(g.w * g.h), 0);

    for (Vec2 p : points2D) g.mark(p);
    for (const auto& line : lines2D)
        for (size_t k = 1; k < line.size(); ++k) {
            const Vec2 a = line[k - 1], b = line[k];
            if (!finite(a) || !finite(b)) continue;
            const float len = std::hypot(b.x - a.x, b.y - a.y);
            const double steps = std::floor(double(len / (0.5f * cellSize)));
            // Both ends lie in the grid, so a segment never needs more
            // samples than the grid has cells along its length.
            const int64_t m = std::max<int64_t>(1, int64_t(std::min(steps, 4.0 * (wd + hd))));
            for (int64_t t = 0; t <= m; ++t) {
                const float f = float(t) / float(m);
                g.mark({a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f});
            }
        }
    return g;
}

// The marked cells grown by `dilation` cells every way (the grid's own marks
// taken when 0).
std::vector<uint8_t> blockedCells(Grid& g, int dilation) {
    if (dilation < 1) return std::move(g.wall);
    const int64_t w = g.w, h = g.h;
    std::vector<uint8_t> blocked(size_t(w * h), 0);
    for (int64_t j = 0; j < h; ++j)
        for (int64_t i = 0; i < w; ++i) {
            if (!g.wall[size_t(j * w + i)]) continue;
            for (int64_t y = std::max<int64_t>(0, j - dilation); y <= std::min<int64_t>(h - 1, j + dilation); ++y)
                for (int64_t x = std::max<int64_t>(0, i - dilation); x <= std::min<int64_t>(w - 1, i + dilation); ++x)
                    blocked[size_t(y * w + x)] = 1;
        }
    return blocked;
}

// The free cells' 4-connected regions, labelled 1 up in `label`; those off
// the grid's border and of `minAreaM2` or more returned.
std::vector<Region> freeRegions(const std::vector<uint8_t>& blocked, int64_t w, int64_t h, float cellSize,
                                float minAreaM2, std::vector<int32_t>& label) {
    const int64_t n = w * h;
    // Labels stay below the 8 M cell cap, so 32 bits hold them exactly.
    label.assign(size_t(n), 0);
    std::vector<Region> regions;
    std::vector<int64_t> stack;
    int32_t next = 1;
    for (int64_t s = 0; s < n; ++s) {
        if (blocked[size_t(s)] || label[size_t(s)]) continue;
        int64_t count = 0, sumI = 0, sumJ = 0;
        int64_t i0 = w, j0 = h, i1 = -1, j1 = -1;
        bool border = false;
        label[size_t(s)] = next;
        stack.push_back(s);
        while (!stack.empty()) {
            const int64_t c = stack.back();
            stack.pop_back();
            const int64_t i = c % w, j = c / w;
            ++count, sumI += i, sumJ += j;
            i0 = std::min(i0, i), i1 = std::max(i1, i), j0 = std::min(j0, j), j1 = std::max(j1, j);
            border |= i == 0 || i == w - 1 || j == 0 || j == h - 1;
            auto visit = [&](int64_t k) {
                if (blocked[size_t(k)] || label[size_t(k)]) return;
                label[size_t(k)] = next;
                stack.push_back(k);
            };
            if (i > 0) visit(c - 1);
            if (i < w - 1) visit(c + 1);
            if (j > 0) visit(c - w);
            if (j < h - 1) visit(c + w);
        }
        if (!border && float(count) * cellSize * cellSize >= minAreaM2)
            regions.push_back({next, count, float(double(sumI) / double(count)), float(double(sumJ) / double(count)),
                               {int(i0), int(j0), int(i1), int(j1)}});
        ++next;
    }
    return regions;
}

}  // namespace

std::vector<Room> detectRooms(const std::vector<Vec2>& points2D, const std::vector<std::vector<Vec2>>& lines2D,
                              float cellSize, int dilation, float minAreaM2, bool simplify) {
    if (points2D.size() < 101 || !(cellSize > 0)) return {};
    Grid g = wallGrid(points2D, lines2D, cellSize, dilation);
    if (g.w == 0) return {};
    const int64_t w = g.w, h = g.h;
    const std::vector<uint8_t> blocked = blockedCells(g, dilation);
    std::vector<int32_t> label;
    const std::vector<Region> regions = freeRegions(blocked, w, h, cellSize, minAreaM2, label);

    std::vector<Room> rooms;
    rooms.reserve(regions.size());
    for (const Region& r : regions) {
        Room room;
        // Each outline reads only its region's window: tracing the whole grid
        // for every room would grow with rooms times cells.
        room.polygon = boundaryPolygon(r.id, label, int(w), int(h), g.mn, cellSize, r.box);
        if (simplify) room.polygon = simplifyPolygon(room.polygon, 0.12f);
        room.centroid = {g.mn.x + r.cx * cellSize, g.mn.y + r.cy * cellSize};
        room.areaM2 = float(r.count) * cellSize * cellSize;
        rooms.push_back(std::move(room));
    }
    sortRooms(rooms);
    return rooms;
}

}  // namespace talvex::Plan2D

/*
 * Turns one labelled region of a cell grid into a simplified polygon and orders the finished
 * rooms. boundaryPolygon links the exposed sides of the region's cells into loops of corners and
 * returns the loop enclosing the largest area. simplifyPolygon cuts that ring in two and runs dp
 * on each half, because dp works on open chains whose ends stay fixed. detectRooms calls these for
 * each region and then sortRooms once over the whole list.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "engine/plan/plan_detect.h"

namespace talvex::Plan2D {

std::vector<Vec2> boundaryPolygon(int32_t regionId, const std::vector<int32_t>& labels, int w, int h, Vec2 mn,
                                  float cellSize) {
    return boundaryPolygon(regionId, labels, w, h, mn, cellSize, {0, 0, w - 1, h - 1});
}

std::vector<Vec2> boundaryPolygon(int32_t regionId, const std::vector<int32_t>& labels, int w, int h, Vec2 mn,
                                  float cellSize, CellWindow win) {
    if (w <= 0 || h <= 0 || labels.size() < size_t(w) * size_t(h)) return {};
    // Clamping to the grid keeps every later label read in bounds; a window wholly outside ends up
    // inverted and gives no polygon.
    win = {std::max(0, win.i0), std::max(0, win.j0), std::min(w - 1, win.i1), std::min(h - 1, win.j1)};
    if (win.i1 < win.i0 || win.j1 < win.j0) return {};
    // Corners of the window only, numbered row by row as on the whole grid,
    // so that loops start in the same order.
    const int64_t x0 = win.i0, y0 = win.j0, W = int64_t(win.i1 - win.i0) + 2, H = int64_t(win.j1 - win.j0) + 2;
    // W counts corners, one more than cells. With x0 = 5, y0 = 2 and W = 4, corner (6, 3) gets
    // number 1 * 4 + 1 = 5, and the output step undoes it with 5 % 4 and 5 / 4.
    auto v = [&](int64_t x, int64_t y) { return (y - y0) * W + (x - x0); };
    // Maps a corner to the corner its boundary edge leads to, -1 for none. All four sides of a
    // cell are directed the same way round, so edges of neighbouring cells join head to tail;
    // reversing one would break the loops.
    std::vector<int64_t> next(size_t(W * H), -1);
    auto label = [&](int64_t x, int64_t y) { return labels[size_t(y * w + x)]; };
    auto other = [&](int64_t x, int64_t y) {
        return x < x0 || y < y0 || x > win.i1 || y > win.j1 || label(x, y) != regionId;
    };
    bool any = false;
    for (int64_t y = y0; y <= win.j1; ++y)
        for (int64_t x = x0; x <= win.i1; ++x) {
            if (label(x, y) != regionId) continue;
            any = true;
            // Where two region cells touch only at a corner, the later edge
            // from that corner wins.
            if (other(x + 1, y)) next[size_t(v(x + 1, y))] = v(x + 1, y + 1);
            if (other(x, y + 1)) next[size_t(v(x + 1, y + 1))] = v(x, y + 1);
            if (other(x - 1, y)) next[size_t(v(x, y + 1))] = v(x, y);
            if (other(x, y - 1)) next[size_t(v(x, y))] = v(x + 1, y);
        }
    if (!any) return {};
    std::vector<char> used(next.size(), 0);
    std::vector<Vec2> best;
    double bestArea = 0;
    std::vector<int64_t> chain;
    for (int64_t s = 0; s < int64_t(next.size()); ++s) {
        if (next[size_t(s)] < 0 || used[size_t(s)]) continue;
        chain.clear();
        // Stops back at the start, or at a corner an earlier walk used, which can happen where a
        // corner touch overwrote an edge.
        for (int64_t cur = s; cur >= 0 && !used[size_t(cur)];) {
            used[size_t(cur)] = 1;
            chain.push_back(cur);
            cur = next[size_t(cur)];
            if (cur == s) break;
        }
        if (chain.size() <= 2) continue;
        std::vector<Vec2> pts;
        pts.reserve(chain.size());
        for (int64_t c : chain) pts.push_back({mn.x + cellSize * float(x0 + c % W), mn.y + cellSize * float(y0 + c / W)});
        double twice = 0;
        for (size_t i = 0; i < pts.size(); ++i) {
            const Vec2 p = pts[i], q = pts[(i + 1) % pts.size()];
            twice += double(p.x) * double(q.y) - double(q.x) * double(p.y);
        }
        // The sign depends on the direction of travel, and loops round holes run opposite to the
        // outer one, so only the size is compared. The outer loop encloses its holes and wins.
        const double area = std::fabs(twice) / 2;
        if (area > bestArea) bestArea = area, best = std::move(pts);
    }
    return best;
}

std::vector<Vec2> dp(const std::vector<Vec2>& chain, float epsilon) {
    const size_t n = chain.size();
    if (n < 3) return chain;
    // The recursion on explicit ranges: a staircase outline of a large room
    // would otherwise recurse once per vertex.
    std::vector<char> keep(n, 0);
    keep[0] = keep[n - 1] = 1;
    std::vector<std::pair<size_t, size_t>> todo{{0, n - 1}};
    while (!todo.empty()) {
        const auto [i0, i1] = todo.back();
        todo.pop_back();
        // Neighbouring vertices have nothing between them to drop.
        if (i1 - i0 < 2) continue;
        const Vec2 f = chain[i0], l = chain[i1];
        const float ex = l.x - f.x, ey = l.y - f.y, e = std::hypot(ex, ey);
        float dmax = -1;
        size_t k = i0;
        for (size_t i = i0 + 1; i < i1; ++i) {
            const float px = chain[i].x - f.x, py = chain[i].y - f.y;
            // Cross product over chord length gives the distance to the line through both ends:
            // for (0,0) to (4,0) and point (2,1) it is 4 / 4 = 1. When the ends coincide there is
            // no line, so the distance to the first end is used.
            const float d = e < 1e-6f ? std::hypot(px, py) : std::fabs(px * ey - py * ex) / e;
            if (d > dmax) dmax = d, k = i;
        }
        if (epsilon >= dmax) continue;
        keep[k] = 1;
        todo.push_back({k, i1});
        todo.push_back({i0, k});
    }
    std::vector<Vec2> out;
    for (size_t i = 0; i < n; ++i)
        if (keep[i]) out.push_back(chain[i]);
    return out;
}

std::vector<Vec2> simplifyPolygon(const std::vector<Vec2>& polygon, float epsilon) {
    const size_t n = polygon.size();
    if (n < 5) return polygon;
    size_t iMin = 0, iMax = 0;
    for (size_t i = 1; i < n; ++i) {
        if (polygon[i].x < polygon[iMin].x) iMin = i;
        if (polygon[i].x > polygon[iMax].x) iMax = i;
    }
    const size_t lo = std::min(iMin, iMax), hi = std::max(iMin, iMax);
    // A half without a vertex between its ends has nothing to simplify, so the ring is returned
    // whole.
    if (hi - lo < 2 || n - (hi - lo) < 2) return polygon;
    const std::vector<Vec2> first(polygon.begin() + long(lo), polygon.begin() + long(hi) + 1);
    std::vector<Vec2> second(polygon.begin() + long(hi), polygon.end());
    second.insert(second.end(), polygon.begin(), polygon.begin() + long(lo) + 1);
    const std::vector<Vec2> a = dp(first, epsilon), b = dp(second, epsilon);
    // Each half ends on the vertex where the other begins, so both drop their last one. With lo =
    // 1, hi = 4, n = 6 the halves are 1 2 3 4 and 4 5 0 1.
    std::vector<Vec2> out(a.begin(), a.end() - 1);
    out.insert(out.end(), b.begin(), b.end() - 1);
    return out.size() < 3 ? polygon : out;
}

void sortRooms(std::vector<Room>& rooms) {
    std::stable_sort(rooms.begin(), rooms.end(), [](const Room& a, const Room& b) { return a.areaM2 > b.areaM2; });
}

}  // namespace talvex::Plan2D

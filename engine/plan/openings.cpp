#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "engine/core/common/parallel.h"
#include "engine/plan/plan_detect.h"
#include "engine/plan/wall_passes.h"

namespace talvex::Plan2D {

namespace {

constexpr float kCell = 0.05f;
// Largest occupancy image of one wall line; a line beyond it (an absurd storey
// height or wall length) is left out rather than allocated.
constexpr int64_t kMaxLineCells = 4'000'000;
// Depth in front of either face of a wall where a tall cupboard or shelf
// standing against it is looked for (see occluded()).
constexpr float kFront = 1.25f;

struct WallLine {
    Vec2 a, d;  // start and unit direction
    float len = 0;
    float minX = 0, minY = 0, maxX = 0, maxY = 0;  // bounding box widened by 0.2 m
    int64_t cols = 0;
};

std::vector<WallLine> mergeWallLines(const std::vector<Seg>& walls) {
    std::vector<char> used(walls.size(), 0);
    std::vector<WallLine> lines;
    for (size_t i = 0; i < walls.size(); ++i) {
        if (used[i]) continue;
        used[i] = 1;
        const Seg& w = walls[i];
        const float L = w.len();
        if (!(L > 1e-6f) || !std::isfinite(L)) continue;  // no direction to merge along
        const Vec2 d{(w.b.x - w.a.x) / L, (w.b.y - w.a.y) / L}, n{-d.y, d.x};
        const float c = n.x * w.a.x + n.y * w.a.y;
        const float ta = d.x * w.a.x + d.y * w.a.y, tb = d.x * w.b.x + d.y * w.b.y;
        float tmin = std::min(ta, tb), tmax = std::max(ta, tb);
        for (size_t k = 0; k < walls.size(); ++k) {
            if (used[k]) continue;
            const Seg& o = walls[k];
            if (angleGap(w, o) >= 0.05235988f) continue;
            if (!(std::fabs(n.x * o.a.x + n.y * o.a.y - c) < 0.15f)) continue;
            const float ka = d.x * o.a.x + d.y * o.a.y, kb = d.x * o.b.x + d.y * o.b.y;
            if (!(std::min(ka, kb) - tmax <= 3.5f && tmin - std::max(ka, kb) <= 3.5f)) continue;
            tmin = std::min({tmin, ka, kb}), tmax = std::max({tmax, ka, kb});
            used[k] = 1;
        }
        WallLine line;
        line.a = {tmin * d.x + c * n.x, tmin * d.y + c * n.y};
        line.d = d;
        line.len = tmax - tmin;
        if (line.len < 0.8f) continue;
        const Vec2 b{tmax * d.x + c * n.x, tmax * d.y + c * n.y};
        line.minX = std::min(line.a.x, b.x) - 0.2f, line.maxX = std::max(line.a.x, b.x) + 0.2f;
        line.minY = std::min(line.a.y, b.y) - 0.2f, line.maxY = std::max(line.a.y, b.y) + 0.2f;
        line.cols = int64_t(line.len / kCell) + 1;
        lines.push_back(line);
    }
    return lines;
}

// The lines whose widened box meets each cell of a coarse grid over them, so
// that a point is tested against the few lines near it, not all of them; the
// box test itself still decides.
class LineBuckets {
public:
    explicit LineBuckets(const std::vector<WallLine>& lines) {
        for (const WallLine& l : lines)
            minX_ = std::min(minX_, l.minX), minY_ = std::min(minY_, l.minY), maxX_ = std::max(maxX_, l.maxX),
            maxY_ = std::max(maxY_, l.maxY);
        size_ = std::max({1.0f, (maxX_ - minX_) / 256, (maxY_ - minY_) / 256});
        nx_ = int64_t((maxX_ - minX_) / size_) + 1, ny_ = int64_t((maxY_ - minY_) / size_) + 1;
        std::vector<std::vector<uint32_t>> cells(size_t(nx_ * ny_));
        for (size_t k = 0; k < lines.size(); ++k) {
            const WallLine& l = lines[k];
            const int64_t i0 = cell(l.minX, minX_, nx_), i1 = cell(l.maxX, minX_, nx_);
            const int64_t j0 = cell(l.minY, minY_, ny_), j1 = cell(l.maxY, minY_, ny_);
            for (int64_t j = j0; j <= j1; ++j)
                for (int64_t i = i0; i <= i1; ++i) cells[size_t(j * nx_ + i)].push_back(uint32_t(k));
        }
        start_.push_back(0);
        for (const auto& c : cells) {
            ids_.insert(ids_.end(), c.begin(), c.end());
            start_.push_back(ids_.size());
        }
    }
    // The line indices, in list order, of the cell holding (x, y); none off
    // the grid.
    std::pair<const uint32_t*, const uint32_t*> at(float x, float y) const {
        if (!(x >= minX_ && x <= maxX_ && y >= minY_ && y <= maxY_)) return {nullptr, nullptr};
        const int64_t k = cell(y, minY_, ny_) * nx_ + cell(x, minX_, nx_);
        return {ids_.data() + start_[size_t(k)], ids_.data() + start_[size_t(k) + 1]};
    }

private:
    int64_t cell(float v, float lo, int64_t n) const { return std::clamp<int64_t>(int64_t((v - lo) / size_), 0, n - 1); }
    float minX_ = std::numeric_limits<float>::max(), minY_ = minX_;
    float maxX_ = std::numeric_limits<float>::lowest(), maxY_ = maxX_;
    float size_ = 1;
    int64_t nx_ = 1, ny_ = 1;
    std::vector<uint32_t> ids_;
    std::vector<size_t> start_;
};

struct Column {
    int cls = 0;  // 0 none, 1 door, 2 window, 3 passage
    float sill = 0, top = 0;
    int bandOccupied = 0;
};

// Class of one column from its occupancy, rows [2, end) looked at.
Column classify(const uint8_t* occ, int end) {
    Column col;
    int best0 = 0, best1 = 0, k = 0;
    for (int r = 2; r < end;) {
        if (occ[r]) {
            ++k, ++r;
            continue;
        }
        const int s = r;
        while (r < end && !occ[r]) ++r;
        if (r - s > best1 - best0) best0 = s, best1 = r;
    }
    col.bandOccupied = k;
    const int g0 = best0, g1 = best1;
    const float top = float(g1) * kCell, bottom = float(g0) * kCell;
    if (!(top - bottom >= 0.5f)) return col;
    if (g0 <= 4 && g1 >= end - 2) {
        col.cls = 3, col.sill = 0, col.top = top;
        return col;
    }
    const int Q = (end - 2) - (g1 - g0);
    if (Q < 1 || float(k) / float(Q) < 0.5f) return col;
    const int above = end - g1;
    int occAbove = 0;
    for (int r = g1; r < end; ++r) occAbove += occ[r];
    const float R = above < 1 ? 0.0f : float(occAbove) / float(above);
    if (top >= 1.7f && bottom <= 0.25f && above >= 3 && R >= 0.5f) {
        col.cls = 1, col.sill = 0, col.top = top;
        return col;
    }
    if (g0 >= 6) {
        int occBelow = 0;
        for (int r = 2; r < g0; ++r) occBelow += occ[r];
        if (bottom >= 0.3f && float(occBelow) / float(g0 - 2) >= 0.5f && above >= 2 && R >= 0.5f)
            col.cls = 2, col.sill = bottom, col.top = top;
    }
    return col;
}

// A cell is occupied when it holds at least 2 points and at least a quarter
// of what the wall around it holds at that height (the upper quartile of the
// non-empty cells of its row within 1.5 m along the line). In a cloud
// gathered over a whole walk, glass panes, the noise off door and window
// reveals and stray returns reach 2 points per cell everywhere, while they
// stay an order of magnitude below the wall's own surface; the density of a
// wall varies with height and along it, hence the local reference.
void markOccupied(const uint32_t* g, int64_t cols, int rows, std::vector<uint8_t>& occupied) {
    constexpr int64_t kReach = 30;
    std::vector<uint32_t> near;
    for (int r = 0; r < rows; ++r)
        for (int64_t c = 0; c < cols; ++c) {
            const uint32_t n = g[c * rows + r];
            if (n < 2) {
                occupied[size_t(c * rows + r)] = 0;
                continue;
            }
            near.clear();
            for (int64_t k = std::max<int64_t>(0, c - kReach); k <= std::min(cols - 1, c + kReach); ++k)
                if (g[k * rows + r] > 0) near.push_back(g[k * rows + r]);
            const size_t q = near.size() * 3 / 4;
            std::nth_element(near.begin(), near.begin() + long(q), near.end());
            occupied[size_t(c * rows + r)] = 4 * n >= near[q];
        }
}

// A door or passage found, to be checked for what stands in front of it.
struct Candidate {
    size_t opening, line;
    int64_t O, u;
    std::vector<int> topRow;  // per column of the group, the hole's top row
};

// A door-like hole that something fills right in front of the wall (a
// wardrobe or shelf standing against it casts exactly such a shadow on the
// wall) is no opening: half or more of the hole's cells, seen across the wall
// from one side, hold 2 points or more between 0.15 m and kFront in front of
// it. Through a real doorway the scanner sees the room beyond, farther off.
// One more pass over the points, for the few candidates only.
void dropOccluded(const PointCloud& cloud, float cosT, float sinT, float floorZ, float h, int rows,
                  const std::vector<WallLine>& lines, const std::vector<Candidate>& candidates, std::vector<OpeningDet>& out) {
    if (candidates.empty()) return;
    struct Region {
        Vec2 a, d;
        float t0, t1, minX, minY, maxX, maxY;
        int64_t cols, base;
    };
    std::vector<Region> regions;
    int64_t cells = 0;
    for (const Candidate& c : candidates) {
        const WallLine& L = lines[c.line];
        Region r{L.a, L.d, float(c.O) * kCell, float(c.u + 1) * kCell, 0, 0, 0, 0, c.u - c.O + 1, cells};
        const Vec2 p{L.a.x + L.d.x * r.t0, L.a.y + L.d.y * r.t0}, q{L.a.x + L.d.x * r.t1, L.a.y + L.d.y * r.t1};
        r.minX = std::min(p.x, q.x) - kFront, r.maxX = std::max(p.x, q.x) + kFront;
        r.minY = std::min(p.y, q.y) - kFront, r.maxY = std::max(p.y, q.y) + kFront;
        cells += 2 * r.cols * rows;
        regions.push_back(r);
    }
    const int64_t n = cloud.count();
    const int chunks = int(std::clamp<int64_t>(n / 65536 + 1, 1, filterChunkCount()));
    std::vector<std::vector<uint32_t>> counts(static_cast<size_t>(chunks));
    const float* X = cloud.x.data();
    const float* Y = cloud.y.data();
    const float* Z = cloud.z.data();
    parallelChunks(n, chunks, [&](int chunk, int64_t begin, int64_t end) {
        std::vector<uint32_t>& grid = counts[size_t(chunk)];
        grid.assign(size_t(cells), 0);
        for (int64_t i = begin; i < end; ++i) {
            const float dz = Z[i] - floorZ;
            if (!(dz >= 0 && dz < h)) continue;
            const float px = X[i] * cosT - Y[i] * sinT, py = X[i] * sinT + Y[i] * cosT;
            for (const Region& r : regions) {
                if (px < r.minX || px > r.maxX || py < r.minY || py > r.maxY) continue;
                const float ex = px - r.a.x, ey = py - r.a.y, t = r.d.x * ex + r.d.y * ey;
                if (!(t >= r.t0 && t < r.t1)) continue;
                const float across = r.d.x * ey - r.d.y * ex;
                if (!(std::fabs(across) > 0.15f && std::fabs(across) <= kFront)) continue;
                const int64_t col = std::min<int64_t>(int64_t((t - r.t0) / kCell), r.cols - 1);
                const int64_t row = std::min<int64_t>(int64_t(dz / kCell), rows - 1);
                ++grid[size_t(r.base + ((across < 0 ? 0 : 1) * r.cols + col) * rows + row)];
            }
        }
    });
    for (int c = 1; c < chunks; ++c)
        for (int64_t i = 0; i < cells; ++i) counts[0][size_t(i)] += counts[size_t(c)][size_t(i)];
    std::vector<char> drop(out.size(), 0);
    for (size_t k = 0; k < candidates.size(); ++k) {
        const Region& r = regions[k];
        for (int side = 0; side < 2; ++side) {
            const uint32_t* f = counts[0].data() + r.base + side * r.cols * rows;
            int64_t total = 0, filled = 0;
            for (int64_t c = 0; c < r.cols; ++c)
                for (int row = 2; row < candidates[k].topRow[size_t(c)]; ++row) ++total, filled += f[c * rows + row] >= 2;
            if (total > 0 && 2 * filled >= total) drop[candidates[k].opening] = 1;
        }
    }
    std::vector<OpeningDet> kept;
    for (size_t i = 0; i < out.size(); ++i)
        if (!drop[i]) kept.push_back(out[i]);
    out = std::move(kept);
}

float upperMedian(std::vector<float> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Every wall line's image: points within 0.15 m of it counted by 5 cm of
// length and height, the lines' images one after the other from `base`.
std::vector<uint32_t> lineImages(const PointCloud& cloud, float cosT, float sinT, float floorZ, float h, int rows,
                                 const std::vector<WallLine>& lines, const std::vector<int64_t>& base) {
    const int64_t cells = base.back();
    // Every chunk counts into its own images; the counts are summed after, so
    // the result does not depend on the chunking.
    const int64_t n = cloud.count();
    int chunks = int(std::clamp<int64_t>(std::min<int64_t>(filterChunkCount(), n / 65536 + 1), 1, 16));
    chunks = int(std::max<int64_t>(1, std::min<int64_t>(chunks, (int64_t(64) << 20) / std::max<int64_t>(cells, 1))));
    std::vector<std::vector<uint32_t>> counts(static_cast<size_t>(chunks));
    const float* X = cloud.x.data();
    const float* Y = cloud.y.data();
    const float* Z = cloud.z.data();
    const LineBuckets buckets(lines);
    parallelChunks(n, chunks, [&](int chunk, int64_t begin, int64_t end) {
        std::vector<uint32_t>& grid = counts[size_t(chunk)];
        grid.assign(size_t(cells), 0);
        for (int64_t i = begin; i < end; ++i) {
            const float dz = Z[i] - floorZ;
            if (!(dz >= 0 && dz < h)) continue;
            const float px = X[i] * cosT - Y[i] * sinT, py = X[i] * sinT + Y[i] * cosT;
            const int64_t row = std::min<int64_t>(int64_t(dz / kCell), rows - 1);
            const auto [first, last] = buckets.at(px, py);
            for (const uint32_t* it = first; it != last; ++it) {
                const size_t l = *it;
                const WallLine& L = lines[l];
                if (px < L.minX || px > L.maxX || py < L.minY || py > L.maxY) continue;
                const float ex = px - L.a.x, ey = py - L.a.y;
                const float t = L.d.x * ex + L.d.y * ey;
                if (!(t >= 0 && t < L.len)) continue;
                if (!(std::fabs(L.d.x * ey - L.d.y * ex) <= 0.15f)) continue;
                const int64_t col = std::min<int64_t>(int64_t(t / kCell), L.cols - 1);
                ++grid[size_t(base[l] + col * rows + row)];
            }
        }
    });
    for (int c = 1; c < chunks; ++c)
        for (int64_t i = 0; i < cells; ++i) counts[0][size_t(i)] += counts[size_t(c)][size_t(i)];
    return std::move(counts[0]);
}

// Each column of one line's image classified, its stray cells cleared first.
std::vector<Column> lineColumns(const uint32_t* g, int64_t cols, int rows, int bandEnd) {
    std::vector<uint8_t> raw(size_t(cols * rows)), occ(size_t(cols * rows));
    markOccupied(g, cols, rows, raw);
    // A lone occupied cell is a stray return (through glass, off a frame),
    // not wall: clear it so that it cannot split a hole.
    for (int64_t c = 0; c < cols; ++c)
        for (int r = 0; r < rows; ++r) {
            const int64_t i = c * rows + r;
            if (!raw[size_t(i)]) continue;
            bool neighbour = false;
            for (int64_t dc = -1; dc <= 1 && !neighbour; ++dc)
                for (int dr = -1; dr <= 1; ++dr) {
                    if ((dc == 0 && dr == 0) || c + dc < 0 || c + dc >= cols || r + dr < 0 || r + dr >= rows) continue;
                    if (raw[size_t((c + dc) * rows + r + dr)]) {
                        neighbour = true;
                        break;
                    }
                }
            occ[size_t(i)] = neighbour;
        }
    std::vector<Column> column(static_cast<size_t>(cols));
    for (int64_t c = 0; c < cols; ++c) column[size_t(c)] = classify(occ.data() + c * rows, bandEnd);
    return column;
}

// The runs of columns of one class along line `l`, kept as openings when
// their width suits their kind; doors and passages also as candidates for
// the occlusion check.
void lineOpenings(const WallLine& L, size_t l, const std::vector<Column>& column, int rows, int bandEnd, float h,
                  std::vector<OpeningDet>& out, std::vector<Candidate>& candidates) {
    const int64_t cols = L.cols;
    const int band = bandEnd - 2;
    auto walled = [&](int64_t c) { return c >= 0 && c < cols && 2 * column[size_t(c)].bandOccupied >= band; };
    for (int64_t O = 0; O < cols;) {
        const int P = column[size_t(O)].cls;
        if (P == 0) {
            ++O;
            continue;
        }
        int64_t u = O;
        for (int64_t j = O + 1, misses = 0; j < cols; ++j) {
            if (column[size_t(j)].cls == P) {
                u = j, misses = 0;
            } else if (++misses > 4) {
                break;
            }
        }
        const float w = float(u - O + 2) * kCell;
        bool keep;
        if (P == 3) {
            keep = (walled(O - 1) || walled(O - 2) || walled(O - 3)) && (walled(u + 1) || walled(u + 2) || walled(u + 3)) &&
                   w >= 0.55f && w <= 1.4f;
        } else {
            keep = w >= 0.55f && w <= 3.0f;
        }
        if (keep) {
            std::vector<float> sills, tops;
            for (int64_t c = O; c <= u; ++c)
                if (column[size_t(c)].cls == P) sills.push_back(column[size_t(c)].sill), tops.push_back(column[size_t(c)].top);
            const float sill = upperMedian(sills), top = upperMedian(tops);
            const float s0 = float(O) * kCell - 0.025f, s1 = float(u + 1) * kCell + 0.025f;
            OpeningDet o;
            o.a = {L.a.x + L.d.x * s0, L.a.y + L.d.y * s0};
            o.b = {L.a.x + L.d.x * s1, L.a.y + L.d.y * s1};
            o.isWindow = P == 2;
            o.width = w;
            o.height = P == 3 ? h - 0.05f : top - sill;
            o.sill = P == 2 ? sill : 0.0f;
            if (P != 2) {
                Candidate cand{out.size(), l, O, u, {}};
                for (int64_t c = O; c <= u; ++c) cand.topRow.push_back(std::min(rows, int(column[size_t(c)].top / kCell)));
                candidates.push_back(std::move(cand));
            }
            out.push_back(o);
        }
        O = u + 1;
    }
}

}  // namespace

std::vector<OpeningDet> detectOpenings(const PointCloud& cloud, float cosT, float sinT, const std::vector<Seg>& walls,
                                       float floorZ, float ceilZ) {
    const float h = ceilZ - floorZ;
    if (!(h > 1.8f) || !std::isfinite(h)) return {};
    const int64_t rows64 = int64_t(h / kCell) + 1;
    std::vector<WallLine> lines = mergeWallLines(walls);
    std::erase_if(lines, [&](const WallLine& l) { return double(l.cols) * double(rows64) > double(kMaxLineCells); });
    if (lines.empty()) return {};
    const int rows = int(rows64);

    std::vector<int64_t> base(lines.size() + 1, 0);
    for (size_t l = 0; l < lines.size(); ++l) base[l + 1] = base[l] + lines[l].cols * rows;
    const std::vector<uint32_t> total = lineImages(cloud, cosT, sinT, floorZ, h, rows, lines, base);

    std::vector<OpeningDet> out;
    std::vector<Candidate> candidates;
    const int bandEnd = rows - 2;
    for (size_t l = 0; l < lines.size(); ++l) {
        const std::vector<Column> column = lineColumns(total.data() + base[l], lines[l].cols, rows, bandEnd);
        lineOpenings(lines[l], l, column, rows, bandEnd, h, out, candidates);
    }
    dropOccluded(cloud, cosT, sinT, floorZ, h, rows, lines, candidates, out);
    return out;
}

bool openingCovers(const std::vector<OpeningDet>& openings, Vec2 a, Vec2 b) {
    const float mx = (a.x + b.x) / 2, my = (a.y + b.y) / 2;
    for (const OpeningDet& o : openings)
        if (std::hypot((o.a.x + o.b.x) / 2 - mx, (o.a.y + o.b.y) / 2 - my) < 0.5f) return true;
    return false;
}

void absorbDoorGaps(std::vector<OpeningDet>& openings, std::vector<Seg>& doors, float storeyHeight) {
    const std::vector<OpeningDet> detected = openings;
    std::vector<Seg> kept;
    for (const Seg& d : doors) {
        if (openingCovers(detected, d.a, d.b)) continue;
        const float len = d.len();
        if (len >= 0.55f && len <= 1.3f) {
            openings.push_back({d.a, d.b, false, len, std::min(storeyHeight - 0.05f, 2.04f), 0.0f});
        } else {
            kept.push_back(d);
        }
    }
    doors = std::move(kept);
}

}  // namespace talvex::Plan2D

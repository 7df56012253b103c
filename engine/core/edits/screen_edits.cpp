/*
 * Projects cloud points to pixels, tests them against a lasso or brush disks, and builds a new
 * cloud from the outcome. The selection is a mask with one byte per point, which keepPoints packs
 * into a smaller cloud; transformPolygon instead copies the whole cloud and overwrites the
 * selected positions. PolygonIndex and DiskIndex spare a point from being tested against all the
 * shapes. Both are filled entirely in their constructors and only read afterwards, so the parallel
 * blocks can share one index.
 */
#include "engine/core/edits/screen_edits.h"

#include <algorithm>
#include <cmath>

#include "engine/core/common/parallel.h"
#include "engine/core/projector/screen_projection.h"

namespace talvex {

// Counts the edges crossed by a ray going right from the point; an odd count means inside. For the
// square 0 to 10 and the point (5, 5), the edge at x = 10 toggles and the one at x = 0 does not,
// so the point is inside.
bool pointInPolygon(float x, float y, const float* xs, const float* ys, int64_t n) {
    bool inside = false;
    for (int64_t i = 0, j = n - 1; i < n; j = i++) {
        // The comparison of the two ends with y counts a vertex shared by two edges once, and it
        // rejects flat edges before the division by their zero height.
        if ((ys[i] > y) != (ys[j] > y) && x < (xs[j] - xs[i]) * (y - ys[i]) / (ys[j] - ys[i]) + xs[i])
            inside = !inside;
    }
    return inside;
}

// ---- PolygonIndex ----------------------------------------------------------
// An edge can toggle only for rows y with lo <= y < hi (its two vertices' y).
// Rows are cut into bands by bandOf, which never decreases with y, and each
// edge is listed in every band from bandOf(lo) to bandOf(hi): so a row meets
// every edge that can toggle for it, and the parity is the plain rule's.

PolygonIndex::PolygonIndex(const float* poly, int64_t n) {
    // Leaves bands_ at 0 and always_ empty, so contains answers false.
    if (n <= 0) return;
    xs_.resize(size_t(n));
    ys_.resize(size_t(n));
    for (int64_t k = 0; k < n; ++k) {
        xs_[size_t(k)] = poly[2 * k];
        ys_[size_t(k)] = poly[2 * k + 1];
    }
    double lo = 0, hi = 0;
    bool any = false;
    std::vector<int64_t> finite;
    for (int64_t i = 0; i < n; ++i) {
        // Edge i joins vertex i to the one before it, wrapping at 0, as in pointInPolygon.
        const int64_t j = i == 0 ? n - 1 : i - 1;
        const float a = ys_[size_t(i)], b = ys_[size_t(j)];
        // Such an edge has no usable span of rows, so it is tested for every row to keep the
        // parity equal to the plain rule's. Only y matters here, because the bands divide rows.
        if (!std::isfinite(a) || !std::isfinite(b)) {
            always_.push_back(i);
            continue;
        }
        if (a == b) continue;  // a flat edge never toggles
        finite.push_back(i);
        const double elo = std::min(a, b), ehi = std::max(a, b);
        lo = any ? std::min(lo, elo) : elo;
        hi = any ? std::max(hi, ehi) : ehi;
        any = true;
    }
    if (!any) return;
    // One band per remaining edge, at most 512. An upright square loses its two flat edges and
    // gets 2 bands.
    bands_ = int(std::clamp<int64_t>(int64_t(finite.size()), 1, 512));
    lo_ = lo;
    hi_ = hi;
    // Flat edges were skipped, so hi is greater than lo and the divisor is not zero. For rows 0 to
    // 10 and 2 bands the scale is 0.2, and y = 7 gives 1.4, band 1.
    scale_ = bands_ / (hi - lo);
    std::vector<int64_t> count(size_t(bands_) + 1, 0);
    auto span = [&](int64_t i) {
        const int64_t j = i == 0 ? n - 1 : i - 1;
        const float a = ys_[size_t(i)], b = ys_[size_t(j)];
        return std::pair<int, int>(bandOf(std::min(a, b)), bandOf(std::max(a, b)));
    };
    for (int64_t e : finite) {
        auto [b0, b1] = span(e);
        // Counts go one slot up, so that the running sum below turns them into start offsets: the
        // edges of band b sit in edges_ from start_[b] up to start_[b + 1].
        for (int b = b0; b <= b1; ++b) ++count[size_t(b) + 1];
    }
    start_.assign(size_t(bands_) + 1, 0);
    for (int b = 0; b < bands_; ++b) start_[size_t(b) + 1] = start_[size_t(b)] + count[size_t(b) + 1];
    edges_.resize(size_t(start_.back()));
    // Write cursors, one per band, advanced while start_ keeps the offsets. The second pass must
    // visit the same spans as the counting pass, or edges would spill into a neighbouring band.
    std::vector<int64_t> fill(start_.begin(), start_.end() - 1);
    for (int64_t e : finite) {
        auto [b0, b1] = span(e);
        for (int b = b0; b <= b1; ++b) edges_[size_t(fill[size_t(b)]++)] = e;
    }
}

int PolygonIndex::bandOf(double y) const {
    const double t = (y - lo_) * scale_;
    // Written as a negated test so that NaN also goes to band 0. Both clamps come before the
    // conversion to int, which is undefined for values out of range; y = hi_ gives about bands_
    // and belongs in the last band.
    if (!(t > 0)) return 0;
    if (t >= bands_) return bands_ - 1;
    return int(t);
}

// Keep this expression identical to the one in pointInPolygon, in float as well: a different
// rounding would make the two disagree for points on or near an edge.
bool PolygonIndex::crosses(int64_t i, float x, float y) const {
    const int64_t n = int64_t(xs_.size());
    const int64_t j = i == 0 ? n - 1 : i - 1;
    const float* xs = xs_.data();
    const float* ys = ys_.data();
    return (ys[i] > y) != (ys[j] > y) && x < (xs[j] - xs[i]) * (y - ys[i]) / (ys[j] - ys[i]) + xs[i];
}

bool PolygonIndex::contains(float x, float y) const {
    bool inside = false;
    for (int64_t e : always_)
        if (crosses(e, x, y)) inside = !inside;
    // Without bands start_ is empty and must not be indexed.
    if (bands_ == 0) return inside;
    // Outside the rows of the finite edges (or not a number) none of them toggles.
    if (!(y >= lo_ && y < hi_)) return inside;
    const int b = bandOf(y);
    for (int64_t k = start_[size_t(b)], end = start_[size_t(b) + 1]; k < end; ++k)
        if (crosses(edges_[size_t(k)], x, y)) inside = !inside;
    return inside;
}

// ---- DiskIndex -------------------------------------------------------------
// A disk is listed in the grid cells of a box a little larger than the disk, so
// rounding in the float test can never put a hit outside its box.

namespace {
constexpr int kGrid = 128;
constexpr int64_t kMaxCellsPerDisk = 4096;

// A radius of 100 reaches 100.002. The absolute value matches inDisk, which squares the radius and
// so treats -3 like 3; the added 0.001 gives even a zero radius some reach.
double boxReach(float r) { return std::fabs(double(r)) * (1.0 + 1e-5) + 1e-3; }
}  // namespace

bool DiskIndex::inDisk(float sx, float sy, const float* d) {
    const float dx = sx - d[0], dy = sy - d[1];
    return dx * dx + dy * dy <= d[2] * d[2];
}

DiskIndex::DiskIndex(const float* disks, int64_t n) {
    if (n <= 0) return;
    disks_.assign(disks, disks + 3 * n);
    std::vector<int32_t> boxed;
    for (int64_t k = 0; k < n; ++k) {
        const float* d = &disks_[size_t(3 * k)];
        if (std::isnan(d[2])) continue;  // contains nothing
        // The square is checked too, because a finite radius such as 1e20 overflows when squared
        // in float. These disks cannot be boxed, so hits tests them for each position.
        if (!std::isfinite(d[0]) || !std::isfinite(d[1]) || !std::isfinite(d[2] * d[2])) {
            always_.push_back(int32_t(k));
            continue;
        }
        const double reach = boxReach(d[2]);
        const double ax = d[0] - reach, bx = d[0] + reach, ay = d[1] - reach, by = d[1] + reach;
        // The first box sets the bounds outright, as the initial values are placeholders and not a
        // real extent.
        if (boxed.empty()) {
            x0_ = ax, x1_ = bx, y0_ = ay, y1_ = by;
        } else {
            x0_ = std::min(x0_, ax), x1_ = std::max(x1_, bx);
            y0_ = std::min(y0_, ay), y1_ = std::max(y1_, by);
        }
        boxed.push_back(int32_t(k));
    }
    // gx_ stays 0, which tells hits that there is no grid to look in.
    if (boxed.empty()) return;
    gx_ = gy_ = kGrid;
    sx_ = gx_ / (x1_ - x0_);
    sy_ = gy_ / (y1_ - y0_);
    std::vector<int32_t> listed;
    std::vector<int64_t> count(size_t(gx_) * size_t(gy_) + 1, 0);
    auto cellsOf = [&](int32_t k, int& cx0, int& cx1, int& cy0, int& cy1) {
        const float* d = &disks_[size_t(3 * k)];
        const double reach = boxReach(d[2]);
        cx0 = cellX(d[0] - reach), cx1 = cellX(d[0] + reach);
        cy0 = cellY(d[1] - reach), cy1 = cellY(d[1] + reach);
    };
    for (int32_t k : boxed) {
        int cx0, cx1, cy0, cy1;
        cellsOf(k, cx0, cx1, cy0, cy1);
        // Listing a huge disk in thousands of cells would cost more than testing it each time. A
        // disk covering 64 × 64 cells is still listed. A single boxed disk spans the whole 128 ×
        // 128 grid, so it ends up in always_.
        if (int64_t(cx1 - cx0 + 1) * (cy1 - cy0 + 1) > kMaxCellsPerDisk) {
            always_.push_back(k);
            continue;
        }
        listed.push_back(k);
        for (int cy = cy0; cy <= cy1; ++cy)
            for (int cx = cx0; cx <= cx1; ++cx) ++count[size_t(cy * gx_ + cx) + 1];
    }
    start_.assign(count.size(), 0);
    for (size_t c = 1; c < count.size(); ++c) start_[c] = start_[c - 1] + count[c];
    cells_.resize(size_t(start_.back()));
    std::vector<int64_t> fill(start_.begin(), start_.end() - 1);
    // Cell ranges are recomputed by the same function as in the counting pass, so each cell
    // receives exactly the number of disks reserved for it.
    for (int32_t k : listed) {
        int cx0, cx1, cy0, cy1;
        cellsOf(k, cx0, cx1, cy0, cy1);
        for (int cy = cy0; cy <= cy1; ++cy)
            for (int cx = cx0; cx <= cx1; ++cx) cells_[size_t(fill[size_t(cy * gx_ + cx)]++)] = k;
    }
}

int DiskIndex::cellX(double v) const {
    const double t = (v - x0_) * sx_;
    if (!(t > 0)) return 0;
    if (t >= gx_) return gx_ - 1;
    return int(t);
}

int DiskIndex::cellY(double v) const {
    const double t = (v - y0_) * sy_;
    if (!(t > 0)) return 0;
    if (t >= gy_) return gy_ - 1;
    return int(t);
}

bool DiskIndex::hits(float sx, float sy) const {
    for (int32_t k : always_)
        if (inDisk(sx, sy, &disks_[size_t(3 * k)])) return true;
    // The always_ list had to come first, since disks that are not finite play no part in these
    // bounds. Outside them no boxed disk can hit, and a NaN position also fails the test.
    if (gx_ == 0 || !(sx >= x0_ && sx <= x1_ && sy >= y0_ && sy <= y1_)) return false;
    const size_t cell = size_t(cellY(sy) * gx_ + cellX(sx));
    for (int64_t k = start_[cell], end = start_[cell + 1]; k < end; ++k)
        if (inDisk(sx, sy, &disks_[size_t(3 * cells_[size_t(k)])])) return true;
    return false;
}

// ---- Edits -----------------------------------------------------------------

std::vector<uint8_t> selectPolygon(const PointCloud& c, const ScreenView& v, const float* poly,
                                   int64_t n) {
    // Bytes, not vector<bool>, whose packed bits could not be written by several threads at once.
    std::vector<uint8_t> sel(size_t(c.count()), 0);
    if (n <= 0) return sel;
    const PolygonIndex index(poly, n);
    parallelFor(c.count(), [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            const ScreenPoint p = projectToScreen(v.vp, v.W, v.H, c.x[size_t(i)], c.y[size_t(i)], c.z[size_t(i)]);
            // The bool is stored as 0 or 1, and countPolygon relies on that by counting exact
            // ones.
            sel[size_t(i)] = p.inFront && index.contains(p.sx, p.sy);
        }
    });
    return sel;
}

// Works in two passes: each chunk counts its kept points, then copies them from its own start
// offset. This keeps the source order without locks. The mask needs an entry for each point of the
// cloud.
PointCloud keepPoints(const PointCloud& c, const std::vector<uint8_t>& keep) {
    const int64_t n = c.count();
    const int chunks = filterChunkCount();
    std::vector<int64_t> kept(size_t(chunks) + 1, 0);
    parallelChunks(n, chunks, [&](int k, int64_t b, int64_t e) {
        int64_t m = 0;
        for (int64_t i = b; i < e; ++i) m += keep[size_t(i)] != 0;
        kept[size_t(k) + 1] = m;
    });
    // Running sum: chunk counts 3, 0, 2 become offsets 0, 3, 3, 5, and the last one is the size of
    // the result.
    for (int k = 0; k < chunks; ++k) kept[size_t(k) + 1] += kept[size_t(k)];
    const size_t m = size_t(kept[size_t(chunks)]);

    PointCloud out;
    out.geoOffsetX = c.geoOffsetX;
    out.geoOffsetY = c.geoOffsetY;
    out.geoOffsetZ = c.geoOffsetZ;
    out.epsg = c.epsg;
    out.x.resize(m);
    out.y.resize(m);
    out.z.resize(m);
    const bool inten = c.hasIntensity(), colour = c.hasColor();
    if (inten) out.intensity.resize(m);
    if (colour) {
        out.red.resize(m);
        out.green.resize(m);
        out.blue.resize(m);
    }
    // Same chunks as the count above, so each writes from its own offset.
    parallelChunks(n, chunks, [&](int k, int64_t b, int64_t e) {
        size_t o = size_t(kept[size_t(k)]);
        for (int64_t i = b; i < e; ++i) {
            if (!keep[size_t(i)]) continue;
            const size_t s = size_t(i);
            out.x[o] = c.x[s];
            out.y[o] = c.y[s];
            out.z[o] = c.z[s];
            if (inten) out.intensity[o] = c.intensity[s];
            if (colour) {
                out.red[o] = c.red[s];
                out.green[o] = c.green[s];
                out.blue[o] = c.blue[s];
            }
            ++o;
        }
    });
    return out;
}

PointCloud cropPolygon(const PointCloud& c, const ScreenView& v, const float* poly, int64_t n,
                       bool keepInside) {
    std::vector<uint8_t> keep = selectPolygon(c, v, poly, n);
    if (!keepInside)
        for (uint8_t& k : keep) k = !k;
    return keepPoints(c, keep);
}

int64_t countPolygon(const PointCloud& c, const ScreenView& v, const float* poly, int64_t n) {
    const std::vector<uint8_t> sel = selectPolygon(c, v, poly, n);
    return std::count(sel.begin(), sel.end(), uint8_t(1));
}

PointCloud transformPolygon(const PointCloud& c, const ScreenView& v, const float* poly, int64_t n,
                            const float* m) {
    const std::vector<uint8_t> sel = selectPolygon(c, v, poly, n);
    // The full copy carries over normals, times and all other fields unchanged; the loop rewrites
    // positions only, so normals do not turn with the points.
    PointCloud out = c;
    parallelFor(c.count(), [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            if (!sel[size_t(i)]) continue;
            const size_t s = size_t(i);
            const float x = c.x[s], y = c.y[s], z = c.z[s];
            out.x[s] = m[0] * x + m[4] * y + m[8] * z + m[12];
            out.y[s] = m[1] * x + m[5] * y + m[9] * z + m[13];
            out.z[s] = m[2] * x + m[6] * y + m[10] * z + m[14];
        }
    });
    return out;
}

PointCloud eraseDisks(const PointCloud& c, const ScreenView& v, const float* disks, int64_t n,
                      const Band* band) {
    // Points start as kept, so with no disks they all remain, though the result still passes
    // through keepPoints and loses normals and times.
    std::vector<uint8_t> keep(size_t(c.count()), 1);
    if (n > 0) {
        const DiskIndex index(disks, n);
        const std::vector<float>* axis = nullptr;
        if (band) axis = band->axis == 0 ? &c.x : band->axis == 1 ? &c.y : &c.z;
        parallelFor(c.count(), [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) {
                const size_t s = size_t(i);
                if (axis) {
                    const float a = (*axis)[s];
                    // Points outside the band are skipped before the costlier projection. Both
                    // ends are inside, and a NaN bound excludes nothing on its side.
                    if (a < band->lo || a > band->hi) continue;
                }
                const ScreenPoint p = projectToScreen(v.vp, v.W, v.H, c.x[s], c.y[s], c.z[s]);
                if (p.inFront && index.hits(p.sx, p.sy)) keep[s] = 0;
            }
        });
    }
    return keepPoints(c, keep);
}

}  // namespace talvex

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "engine/core/common/parallel.h"
#include "engine/plan/plan_detect.h"

namespace talvex::Plan2D {

namespace {

constexpr float kCell = 0.08f;
constexpr double kMaxCells = 4'000'000;
constexpr float kEmpty = std::numeric_limits<float>::lowest();
// Height a roof cell's points may span: one cell's diagonal at 75 degrees.
constexpr float kRoofSpan = 0.45f;
// Root-mean-square distance of a window's frame from its roof plane beyond
// which the frame is not one roof (a scanned roof stays within 0.1 m).
constexpr double kFrameRms = 0.2;

struct Extent {
    float minX = std::numeric_limits<float>::max(), minY = minX;
    float maxX = std::numeric_limits<float>::lowest(), maxY = maxX;
    int64_t kept = 0;
};

bool upper(float x, float y, float z, float zMin) { return z > zMin && std::isfinite(x) && std::isfinite(y) && std::isfinite(z); }

// The extent of the upper points in the plan's frame (turned by cosT, sinT).
Extent upperExtent(const PointCloud& cloud, float cosT, float sinT, float zMin, int chunks) {
    const float *X = cloud.x.data(), *Y = cloud.y.data(), *Z = cloud.z.data();
    std::vector<Extent> ext(static_cast<size_t>(chunks));
    parallelChunks(cloud.count(), chunks, [&](int chunk, int64_t begin, int64_t end) {
        Extent e;
        for (int64_t i = begin; i < end; ++i) {
            if (!upper(X[i], Y[i], Z[i], zMin)) continue;
            const float px = X[i] * cosT - Y[i] * sinT, py = X[i] * sinT + Y[i] * cosT;
            e.minX = std::min(e.minX, px), e.maxX = std::max(e.maxX, px);
            e.minY = std::min(e.minY, py), e.maxY = std::max(e.maxY, py);
            ++e.kept;
        }
        ext[size_t(chunk)] = e;
    });
    Extent all;
    for (const Extent& e : ext) {
        all.minX = std::min(all.minX, e.minX), all.maxX = std::max(all.maxX, e.maxX);
        all.minY = std::min(all.minY, e.minY), all.maxY = std::max(all.maxY, e.maxY);
        all.kept += e.kept;
    }
    return all;
}

// The upper points' highest and lowest z and count in each cell of the plan.
struct RoofGrid {
    float minX = 0, minY = 0;
    int64_t nx = 0, ny = 0, cells = 0;
    std::vector<float> top, bottom;
    std::vector<uint32_t> count;

    bool filled(int64_t i) const { return top[size_t(i)] > -1e30f; }
    bool roofCell(int64_t i) const { return count[size_t(i)] > 0 && top[size_t(i)] - bottom[size_t(i)] <= kRoofSpan; }
    Vec2 centre(int64_t idx) const {
        return Vec2{minX + (float(idx % nx) + 0.5f) * kCell, minY + (float(idx / nx) + 0.5f) * kCell};
    }
};

// Per-chunk maps, merged by maximum, minimum and sum (order-free).
void fillHeights(RoofGrid& g, const PointCloud& cloud, float cosT, float sinT, float zMin, int chunks) {
    const int64_t n = cloud.count(), cells = g.cells, nx = g.nx, ny = g.ny;
    const float *X = cloud.x.data(), *Y = cloud.y.data(), *Z = cloud.z.data();
    const int mapChunks = int(std::max<int64_t>(1, std::min<int64_t>(chunks, (int64_t(32) << 20) / cells)));
    std::vector<std::vector<float>> tops(static_cast<size_t>(mapChunks)), bottoms(static_cast<size_t>(mapChunks));
    std::vector<std::vector<uint32_t>> counts(static_cast<size_t>(mapChunks));
    parallelChunks(n, mapChunks, [&](int chunk, int64_t begin, int64_t end) {
        std::vector<float>& top = tops[size_t(chunk)];
        std::vector<float>& bottom = bottoms[size_t(chunk)];
        std::vector<uint32_t>& count = counts[size_t(chunk)];
        top.assign(size_t(cells), kEmpty);
        bottom.assign(size_t(cells), std::numeric_limits<float>::max());
        count.assign(size_t(cells), 0);
        for (int64_t i = begin; i < end; ++i) {
            if (!upper(X[i], Y[i], Z[i], zMin)) continue;
            const float px = X[i] * cosT - Y[i] * sinT, py = X[i] * sinT + Y[i] * cosT;
            const int64_t ci = std::clamp<int64_t>(int64_t((px - g.minX) / kCell), 0, nx - 1);
            const int64_t cj = std::clamp<int64_t>(int64_t((py - g.minY) / kCell), 0, ny - 1);
            float& t = top[size_t(cj * nx + ci)];
            t = std::max(t, Z[i]);
            float& b = bottom[size_t(cj * nx + ci)];
            b = std::min(b, Z[i]);
            ++count[size_t(cj * nx + ci)];
        }
    });
    g.top = std::move(tops[0]);
    g.bottom = std::move(bottoms[0]);
    g.count = std::move(counts[0]);
    for (int c = 1; c < mapChunks; ++c)
        for (int64_t i = 0; i < cells; ++i) {
            g.top[size_t(i)] = std::max(g.top[size_t(i)], tops[size_t(c)][size_t(i)]);
            g.bottom[size_t(i)] = std::min(g.bottom[size_t(i)], bottoms[size_t(c)][size_t(i)]);
            g.count[size_t(i)] += counts[size_t(c)][size_t(i)];
        }
}

// A roof window's pane returns a few rays at roof height; over a whole walk
// those reach every cell of it, which then holds a fraction of the points of
// the roof around. Such thin cells (under a sixth of the 90th percentile of
// the roof cells within 0.64 m) count as empty. Only cells of the roof
// surface set that level: a wall's cell gathers its whole face and spans far
// more height than a roof up to 75 degrees does across one cell, and next to
// a wall it would make the plain ceiling read as thin.
void emptyThinCells(RoofGrid& g, int chunks) {
    const int64_t nx = g.nx, ny = g.ny;
    std::vector<uint8_t> thin(size_t(g.cells), 0);
    parallelChunks(ny, chunks, [&](int, int64_t j0, int64_t j1) {
        std::vector<uint32_t> near;
        for (int64_t j = j0; j < j1; ++j)
            for (int64_t i = 0; i < nx; ++i) {
                const uint32_t own = g.count[size_t(j * nx + i)];
                if (own == 0) continue;
                near.clear();
                for (int64_t y = std::max<int64_t>(0, j - 8); y <= std::min(ny - 1, j + 8); ++y)
                    for (int64_t x = std::max<int64_t>(0, i - 8); x <= std::min(nx - 1, i + 8); ++x)
                        if (g.roofCell(y * nx + x)) near.push_back(g.count[size_t(y * nx + x)]);
                if (near.empty()) continue;
                const size_t q = near.size() * 9 / 10;
                std::nth_element(near.begin(), near.begin() + long(q), near.end());
                thin[size_t(j * nx + i)] = 6 * own < near[q];
            }
    });
    for (int64_t i = 0; i < g.cells; ++i)
        if (thin[size_t(i)]) g.top[size_t(i)] = kEmpty;
}

// A hole: far below the median of the ring three cells around it, that ring
// being a roof well above the floor.
std::vector<uint8_t> markHoles(const RoofGrid& g, float floorZ, int chunks) {
    const int64_t nx = g.nx, ny = g.ny;
    std::vector<uint8_t> hole(size_t(g.cells), 0);
    parallelChunks(ny, chunks, [&](int, int64_t j0, int64_t j1) {
        std::array<float, 24> ring;
        for (int64_t j = j0; j < j1; ++j)
            for (int64_t i = 0; i < nx; ++i) {
                int count = 0;
                for (int64_t dj = -3; dj <= 3; ++dj)
                    for (int64_t di = -3; di <= 3; ++di) {
                        if (std::max(std::abs(di), std::abs(dj)) != 3) continue;
                        const int64_t x = i + di, y = j + dj;
                        if (x < 0 || y < 0 || x >= nx || y >= ny || !g.filled(y * nx + x)) continue;
                        ring[size_t(count++)] = g.top[size_t(y * nx + x)];
                    }
                if (count < 8) continue;
                std::nth_element(ring.begin(), ring.begin() + count / 2, ring.begin() + count);
                const float r = ring[size_t(count / 2)];
                const int64_t k = j * nx + i;
                hole[size_t(k)] = r > floorZ + 1.2f && g.top[size_t(k)] < r - 0.35f;
            }
    });
    return hole;
}

// The holes' 4-connected components, one at a time, and the roof cells
// framing each (within four cells).
class HoleComponents {
public:
    HoleComponents(const RoofGrid& g, const std::vector<uint8_t>& hole)
        : g_(g), hole_(hole), visited_(size_t(g.cells), 0), inComponent_(size_t(g.cells), 0),
          taken_(size_t(g.cells), 0) {}

    // The component holding cell s, empty when s is no hole or already seen.
    const std::vector<int64_t>& grow(int64_t s) {
        comp_.clear();
        if (!hole_[size_t(s)] || visited_[size_t(s)]) return comp_;
        stack_.assign(1, s);
        visited_[size_t(s)] = 1;
        while (!stack_.empty()) {
            const int64_t c = stack_.back();
            stack_.pop_back();
            comp_.push_back(c);
            const int64_t i = c % g_.nx, j = c / g_.nx;
            const int64_t nb[4][2] = {{i + 1, j}, {i - 1, j}, {i, j + 1}, {i, j - 1}};
            for (const auto& q : nb) {
                if (q[0] < 0 || q[1] < 0 || q[0] >= g_.nx || q[1] >= g_.ny) continue;
                const int64_t k = q[1] * g_.nx + q[0];
                if (!hole_[size_t(k)] || visited_[size_t(k)]) continue;
                visited_[size_t(k)] = 1;
                stack_.push_back(k);
            }
        }
        return comp_;
    }

    // The filled cells around the last component that are neither hole nor in it.
    const std::vector<int64_t>& frame() {
        for (int64_t c : comp_) inComponent_[size_t(c)] = 1;
        frame_.clear();
        for (int64_t c : comp_) {
            const int64_t i = c % g_.nx, j = c / g_.nx;
            for (int64_t dj = -4; dj <= 4; ++dj)
                for (int64_t di = -4; di <= 4; ++di) {
                    const int64_t x = i + di, y = j + dj;
                    if (x < 0 || y < 0 || x >= g_.nx || y >= g_.ny) continue;
                    const int64_t k = y * g_.nx + x;
                    if (inComponent_[size_t(k)] || hole_[size_t(k)] || !g_.filled(k) || taken_[size_t(k)]) continue;
                    taken_[size_t(k)] = 1;
                    frame_.push_back(k);
                }
        }
        for (int64_t c : comp_) inComponent_[size_t(c)] = 0;
        for (int64_t k : frame_) taken_[size_t(k)] = 0;
        return frame_;
    }

private:
    const RoofGrid& g_;
    const std::vector<uint8_t>& hole_;
    std::vector<char> visited_, inComponent_, taken_;
    std::vector<int64_t> stack_, comp_, frame_;
};

// Roof plane z = g . (p - mean) + const through a window's frame.
struct RoofPlane {
    double mX = 0, mY = 0, mZ = 0, gx = 0, gy = 0, gn = 0, tilt = 0;
};

std::optional<RoofPlane> fitRoofPlane(const RoofGrid& g, const std::vector<int64_t>& frame) {
    RoofPlane p;
    for (int64_t k : frame) p.mX += g.centre(k).x, p.mY += g.centre(k).y;
    p.mX /= double(frame.size()), p.mY /= double(frame.size());
    double sxx = 0, syy = 0, sxy = 0, sxz = 0, syz = 0;
    for (int64_t k : frame) {
        const double dx = g.centre(k).x - p.mX, dy = g.centre(k).y - p.mY, z = g.top[size_t(k)];
        sxx += dx * dx, syy += dy * dy, sxy += dx * dy, sxz += dx * z, syz += dy * z;
    }
    const double det = sxx * syy - sxy * sxy;
    if (!(std::fabs(det) > 1e-6)) return std::nullopt;
    p.gx = (syy * sxz - sxy * syz) / det, p.gy = (sxx * syz - sxy * sxz) / det;
    p.gn = std::hypot(p.gx, p.gy);
    p.tilt = std::atan(p.gn);
    if (!(p.tilt >= 0.20943952 && p.tilt <= 1.3962632)) return std::nullopt;
    // The frame must be one roof: a hole against a wall's edge takes the
    // wall's top on one side and the sparse low returns beyond it on the
    // other, which a plane only fits tilted and tens of centimetres off.
    double mZ = 0, ss = 0;
    for (int64_t k : frame) mZ += g.top[size_t(k)];
    mZ /= double(frame.size());
    for (int64_t k : frame) {
        const double r = g.top[size_t(k)] - mZ - p.gx * (g.centre(k).x - p.mX) - p.gy * (g.centre(k).y - p.mY);
        ss += r * r;
    }
    if (ss > kFrameRms * kFrameRms * double(frame.size())) return std::nullopt;
    p.mZ = mZ;
    return p;
}

struct WindowAxes {
    double ux, uy, fx, fy;
};
struct WindowBox {
    double u0, u1, f0, f1;
};

// The window's four edges where the roof's points, within 0.12 m of its
// plane, reach half their density just outside the cells' box, searched
// from 0.5 cell inside to 2 cells outside it on each side, in 1 cm bins; none
// when a side shows no roof.
std::optional<WindowBox> windowEdges(const PointCloud& cloud, float cosT, float sinT, float zMin, const RoofPlane& pl,
                                     WindowAxes ax, WindowBox box) {
    constexpr double kBin = 0.01, kIn = 0.5 * kCell, kOut = 2 * kCell;
    const int bins = int((kIn + kOut) / kBin + 0.5);
    // Per side the bins from inside outwards; the points counted only along
    // the middle of the side, away from the corners.
    std::array<std::vector<int>, 4> hist;
    for (auto& h : hist) h.assign(size_t(bins), 0);
    const double du = (box.u1 - box.u0) / 4, df = (box.f1 - box.f0) / 4;
    const int64_t n = cloud.count();
    for (int64_t i = 0; i < n; ++i) {
        const float x = cloud.x[size_t(i)], y = cloud.y[size_t(i)], z = cloud.z[size_t(i)];
        if (!upper(x, y, z, zMin)) continue;
        const double px = x * cosT - y * sinT, py = x * sinT + y * cosT;
        const double u = px * ax.ux + py * ax.uy, f = px * ax.fx + py * ax.fy;
        if (u < box.u0 - kOut || u > box.u1 + kOut || f < box.f0 - kOut || f > box.f1 + kOut) continue;
        if (std::fabs(z - (pl.mZ + pl.gx * (px - pl.mX) + pl.gy * (py - pl.mY))) > 0.12) continue;
        auto put = [&](int side, double outward) {
            const int k = int(std::floor((outward + kIn) / kBin));
            if (k >= 0 && k < bins) ++hist[size_t(side)][size_t(k)];
        };
        if (f > box.f0 + df && f < box.f1 - df) put(0, box.u0 - u), put(1, u - box.u1);
        if (u > box.u0 + du && u < box.u1 - du) put(2, box.f0 - f), put(3, f - box.f1);
    }
    std::array<double, 4> at{};
    for (int side = 0; side < 4; ++side) {
        const std::vector<int>& h = hist[size_t(side)];
        // The roof's density: the outermost cell's worth of bins.
        const int outer = int(kCell / kBin);
        double roof = 0;
        for (int k = bins - outer; k < bins; ++k) roof += h[size_t(k)];
        roof /= outer;
        if (roof < 2) return std::nullopt;
        // Three bins at a time: single bins hold a handful of points.
        auto near = [&](int k) { return h[size_t(std::max(0, k - 1))] + h[size_t(k)] + h[size_t(std::min(bins - 1, k + 1))]; };
        int k = 0;
        while (k < bins && near(k) < 1.5 * roof) ++k;
        if (k == bins) return std::nullopt;
        at[size_t(side)] = (double(k) + 0.5) * kBin - kIn;
    }
    return WindowBox{box.u0 - at[0], box.u1 + at[1], box.f0 - at[2], box.f1 + at[3]};
}

// The window a hole makes in its roof plane, when its size is a roof window's.
std::optional<RoofWindow> windowOf(const RoofGrid& g, const std::vector<int64_t>& comp, const RoofPlane& p,
                                   const PointCloud& cloud, float cosT, float sinT, float zMin) {
    const double ux = -p.gy / p.gn, uy = p.gx / p.gn, fx = p.gx / p.gn, fy = p.gy / p.gn;
    double uMin = 1e300, uMax = -1e300, fMin = 1e300, fMax = -1e300, cx = 0, cy = 0;
    for (int64_t c : comp) {
        const Vec2 q = g.centre(c);
        const double u = q.x * ux + q.y * uy, f = q.x * fx + q.y * fy;
        uMin = std::min(uMin, u), uMax = std::max(uMax, u), fMin = std::min(fMin, f), fMax = std::max(fMax, f);
        cx += q.x, cy += q.y;
    }
    double width = uMax - uMin + kCell, heightPlan = fMax - fMin + kCell;
    cx /= double(comp.size()), cy /= double(comp.size());
    // The cells lose the partly covered ones along each edge, a cell or
    // more depending on how the grid falls on the window: the edges are
    // taken from the roof's own points where they show.
    const auto edges = windowEdges(cloud, cosT, sinT, zMin, p, {ux, uy, fx, fy},
                                   {uMin - kCell / 2, uMax + kCell / 2, fMin - kCell / 2, fMax + kCell / 2});
    if (edges) {
        width = edges->u1 - edges->u0, heightPlan = edges->f1 - edges->f0;
        const double u = (edges->u0 + edges->u1) / 2, f = (edges->f0 + edges->f1) / 2;
        cx = u * ux + f * fx, cy = u * uy + f * fy;
    }
    const double height = heightPlan / std::cos(p.tilt);
    if (!(width >= 0.5 && width <= 1.6 && height >= 0.6 && height <= 1.9)) return std::nullopt;
    RoofWindow w;
    w.center = {float(cx), float(cy)};
    w.uDir = {float(ux), float(uy)};
    w.width = float(width), w.height = float(height), w.heightPlan = float(heightPlan), w.tilt = float(p.tilt);
    return w;
}

}  // namespace

std::vector<RoofWindow> detectRoofWindows(const PointCloud& cloud, float cosT, float sinT, float floorZ, float ceilZ) {
    (void)ceilZ;
    const float zMin = floorZ + 0.8f;
    const int chunks = int(std::clamp<int64_t>(cloud.count() / 65536 + 1, 1, filterChunkCount()));
    const Extent all = upperExtent(cloud, cosT, sinT, zMin, chunks);
    if (!(all.maxX > all.minX) || all.kept <= 5000) return {};
    // The grid size in double, checked against the cap before any integer
    // conversion or allocation: one far outlier must not blow it up.
    const double nxd = std::floor(double((all.maxX - all.minX) / kCell)) + 1;
    const double nyd = std::floor(double((all.maxY - all.minY) / kCell)) + 1;
    if (!(nxd * nyd < kMaxCells)) return {};
    RoofGrid g;
    g.minX = all.minX, g.minY = all.minY;
    g.nx = int64_t(nxd), g.ny = int64_t(nyd), g.cells = g.nx * g.ny;
    fillHeights(g, cloud, cosT, sinT, zMin, chunks);
    emptyThinCells(g, chunks);
    const std::vector<uint8_t> hole = markHoles(g, floorZ, chunks);

    std::vector<RoofWindow> out;
    HoleComponents components(g, hole);
    for (int64_t s = 0; s < g.cells; ++s) {
        const std::vector<int64_t>& comp = components.grow(s);
        if (comp.empty()) continue;
        const double area = double(comp.size()) * double(kCell) * double(kCell);
        if (area < 0.25 || area > 2.6) continue;
        const std::vector<int64_t>& frame = components.frame();
        if (frame.size() < 12) continue;
        const auto plane = fitRoofPlane(g, frame);
        if (!plane) continue;
        if (auto w = windowOf(g, comp, *plane, cloud, cosT, sinT, zMin)) out.push_back(*w);
    }
    return out;
}

}  // namespace talvex::Plan2D

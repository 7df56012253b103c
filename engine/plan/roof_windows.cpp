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

struct RoofPlane {
    double mX, mY, mZ, gx, gy;
};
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
std::optional<WindowBox> windowEdges(const PointCloud& cloud, float cosT, float sinT, float zMin, RoofPlane pl,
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

}  // namespace

std::vector<RoofWindow> detectRoofWindows(const PointCloud& cloud, float cosT, float sinT, float floorZ, float ceilZ) {
    (void)ceilZ;
    const float zMin = floorZ + 0.8f;
    const int64_t n = cloud.count();
    const float* X = cloud.x.data();
    const float* Y = cloud.y.data();
    const float* Z = cloud.z.data();
    const int chunks = int(std::clamp<int64_t>(n / 65536 + 1, 1, filterChunkCount()));

    std::vector<Extent> ext(static_cast<size_t>(chunks));
    parallelChunks(n, chunks, [&](int chunk, int64_t begin, int64_t end) {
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
    if (!(all.maxX > all.minX) || all.kept <= 5000) return {};
    // The grid size in double, checked against the cap before any integer
    // conversion or allocation: one far outlier must not blow it up.
    const double nxd = std::floor(double((all.maxX - all.minX) / kCell)) + 1;
    const double nyd = std::floor(double((all.maxY - all.minY) / kCell)) + 1;
    if (!(nxd * nyd < kMaxCells)) return {};
    const int64_t nx = int64_t(nxd), ny = int64_t(nyd), cells = nx * ny;

    // Per-chunk maps of the highest z, merged by maximum (order-free).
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
            const int64_t ci = std::clamp<int64_t>(int64_t((px - all.minX) / kCell), 0, nx - 1);
            const int64_t cj = std::clamp<int64_t>(int64_t((py - all.minY) / kCell), 0, ny - 1);
            float& t = top[size_t(cj * nx + ci)];
            t = std::max(t, Z[i]);
            float& b = bottom[size_t(cj * nx + ci)];
            b = std::min(b, Z[i]);
            ++count[size_t(cj * nx + ci)];
        }
    });
    std::vector<float>& top = tops[0];
    std::vector<float>& bottom = bottoms[0];
    std::vector<uint32_t>& count = counts[0];
    for (int c = 1; c < mapChunks; ++c)
        for (int64_t i = 0; i < cells; ++i) {
            top[size_t(i)] = std::max(top[size_t(i)], tops[size_t(c)][size_t(i)]);
            bottom[size_t(i)] = std::min(bottom[size_t(i)], bottoms[size_t(c)][size_t(i)]);
            count[size_t(i)] += counts[size_t(c)][size_t(i)];
        }
    // A roof window's pane returns a few rays at roof height; over a whole
    // walk those reach every cell of it, which then holds a fraction of the
    // points of the roof around. Such thin cells (under a sixth of the
    // 90th percentile of the roof cells within 0.64 m) count as empty. Only
    // cells of the roof surface set that level: a wall's cell gathers its
    // whole face and spans far more height than a roof up to 75 degrees
    // does across one cell, and next to a wall it would make the plain
    // ceiling read as thin.
    auto roofCell = [&](int64_t i) { return count[size_t(i)] > 0 && top[size_t(i)] - bottom[size_t(i)] <= kRoofSpan; };
    {
        std::vector<uint8_t> thin(size_t(cells), 0);
        parallelChunks(ny, chunks, [&](int, int64_t j0, int64_t j1) {
            std::vector<uint32_t> near;
            for (int64_t j = j0; j < j1; ++j)
                for (int64_t i = 0; i < nx; ++i) {
                    const uint32_t own = count[size_t(j * nx + i)];
                    if (own == 0) continue;
                    near.clear();
                    for (int64_t y = std::max<int64_t>(0, j - 8); y <= std::min(ny - 1, j + 8); ++y)
                        for (int64_t x = std::max<int64_t>(0, i - 8); x <= std::min(nx - 1, i + 8); ++x)
                            if (roofCell(y * nx + x)) near.push_back(count[size_t(y * nx + x)]);
                    if (near.empty()) continue;
                    const size_t q = near.size() * 9 / 10;
                    std::nth_element(near.begin(), near.begin() + long(q), near.end());
                    thin[size_t(j * nx + i)] = 6 * own < near[q];
                }
        });
        for (int64_t i = 0; i < cells; ++i)
            if (thin[size_t(i)]) top[size_t(i)] = kEmpty;
    }
    auto filled = [&](int64_t i) { return top[size_t(i)] > -1e30f; };

    // A hole: far below the median of the ring three cells around it, that
    // ring being a roof well above the floor.
    std::vector<uint8_t> hole(size_t(cells), 0);
    parallelChunks(ny, chunks, [&](int, int64_t j0, int64_t j1) {
        std::array<float, 24> ring;
        for (int64_t j = j0; j < j1; ++j)
            for (int64_t i = 0; i < nx; ++i) {
                int count = 0;
                for (int64_t dj = -3; dj <= 3; ++dj)
                    for (int64_t di = -3; di <= 3; ++di) {
                        if (std::max(std::abs(di), std::abs(dj)) != 3) continue;
                        const int64_t x = i + di, y = j + dj;
                        if (x < 0 || y < 0 || x >= nx || y >= ny || !filled(y * nx + x)) continue;
                        ring[size_t(count++)] = top[size_t(y * nx + x)];
                    }
                if (count < 8) continue;
                std::nth_element(ring.begin(), ring.begin() + count / 2, ring.begin() + count);
                const float r = ring[size_t(count / 2)];
                const int64_t k = j * nx + i;
                hole[size_t(k)] = r > floorZ + 1.2f && top[size_t(k)] < r - 0.35f;
            }
    });

    auto centre = [&](int64_t idx) {
        return Vec2{all.minX + (float(idx % nx) + 0.5f) * kCell, all.minY + (float(idx / nx) + 0.5f) * kCell};
    };
    std::vector<RoofWindow> out;
    std::vector<char> visited(size_t(cells), 0), inComponent(size_t(cells), 0), taken(size_t(cells), 0);
    std::vector<int64_t> stack, comp, frame;
    for (int64_t s = 0; s < cells; ++s) {
        if (!hole[size_t(s)] || visited[size_t(s)]) continue;
        comp.clear();
        stack.assign(1, s);
        visited[size_t(s)] = 1;
        while (!stack.empty()) {
            const int64_t c = stack.back();
            stack.pop_back();
            comp.push_back(c);
            const int64_t i = c % nx, j = c / nx;
            const int64_t nb[4][2] = {{i + 1, j}, {i - 1, j}, {i, j + 1}, {i, j - 1}};
            for (const auto& q : nb) {
                if (q[0] < 0 || q[1] < 0 || q[0] >= nx || q[1] >= ny) continue;
                const int64_t k = q[1] * nx + q[0];
                if (!hole[size_t(k)] || visited[size_t(k)]) continue;
                visited[size_t(k)] = 1;
                stack.push_back(k);
            }
        }
        const double area = double(comp.size()) * double(kCell) * double(kCell);
        if (area < 0.25 || area > 2.6) continue;

        for (int64_t c : comp) inComponent[size_t(c)] = 1;
        frame.clear();
        for (int64_t c : comp) {
            const int64_t i = c % nx, j = c / nx;
            for (int64_t dj = -4; dj <= 4; ++dj)
                for (int64_t di = -4; di <= 4; ++di) {
                    const int64_t x = i + di, y = j + dj;
                    if (x < 0 || y < 0 || x >= nx || y >= ny) continue;
                    const int64_t k = y * nx + x;
                    if (inComponent[size_t(k)] || hole[size_t(k)] || !filled(k) || taken[size_t(k)]) continue;
                    taken[size_t(k)] = 1;
                    frame.push_back(k);
                }
        }
        for (int64_t c : comp) inComponent[size_t(c)] = 0;
        for (int64_t k : frame) taken[size_t(k)] = 0;
        if (frame.size() < 12) continue;

        // Roof plane z = g . (p - mean) + const through the frame.
        double mX = 0, mY = 0;
        for (int64_t k : frame) mX += centre(k).x, mY += centre(k).y;
        mX /= double(frame.size()), mY /= double(frame.size());
        double sxx = 0, syy = 0, sxy = 0, sxz = 0, syz = 0;
        for (int64_t k : frame) {
            const double dx = centre(k).x - mX, dy = centre(k).y - mY, z = top[size_t(k)];
            sxx += dx * dx, syy += dy * dy, sxy += dx * dy, sxz += dx * z, syz += dy * z;
        }
        const double det = sxx * syy - sxy * sxy;
        if (!(std::fabs(det) > 1e-6)) continue;
        const double gx = (syy * sxz - sxy * syz) / det, gy = (sxx * syz - sxy * sxz) / det;
        const double gn = std::hypot(gx, gy);
        const double tilt = std::atan(gn);
        if (!(tilt >= 0.20943952 && tilt <= 1.3962632)) continue;
        // The frame must be one roof: a hole against a wall's edge takes the
        // wall's top on one side and the sparse low returns beyond it on the
        // other, which a plane only fits tilted and tens of centimetres off.
        double mZ = 0, ss = 0;
        for (int64_t k : frame) mZ += top[size_t(k)];
        mZ /= double(frame.size());
        for (int64_t k : frame) {
            const double r = top[size_t(k)] - mZ - gx * (centre(k).x - mX) - gy * (centre(k).y - mY);
            ss += r * r;
        }
        if (ss > kFrameRms * kFrameRms * double(frame.size())) continue;
        const double ux = -gy / gn, uy = gx / gn, fx = gx / gn, fy = gy / gn;
        double uMin = 1e300, uMax = -1e300, fMin = 1e300, fMax = -1e300, cx = 0, cy = 0;
        for (int64_t c : comp) {
            const Vec2 p = centre(c);
            const double u = p.x * ux + p.y * uy, f = p.x * fx + p.y * fy;
            uMin = std::min(uMin, u), uMax = std::max(uMax, u), fMin = std::min(fMin, f), fMax = std::max(fMax, f);
            cx += p.x, cy += p.y;
        }
        double width = uMax - uMin + kCell, heightPlan = fMax - fMin + kCell;
        cx /= double(comp.size()), cy /= double(comp.size());
        // The cells lose the partly covered ones along each edge, a cell or
        // more depending on how the grid falls on the window: the edges are
        // taken from the roof's own points where they show.
        const auto edges = windowEdges(cloud, cosT, sinT, zMin, {mX, mY, mZ, gx, gy}, {ux, uy, fx, fy},
                                       {uMin - kCell / 2, uMax + kCell / 2, fMin - kCell / 2, fMax + kCell / 2});
        if (edges) {
            width = edges->u1 - edges->u0, heightPlan = edges->f1 - edges->f0;
            const double u = (edges->u0 + edges->u1) / 2, f = (edges->f0 + edges->f1) / 2;
            cx = u * ux + f * fx, cy = u * uy + f * fy;
        }
        const double height = heightPlan / std::cos(tilt);
        if (!(width >= 0.5 && width <= 1.6 && height >= 0.6 && height <= 1.9)) continue;
        RoofWindow w;
        w.center = {float(cx), float(cy)};
        w.uDir = {float(ux), float(uy)};
        w.width = float(width), w.height = float(height), w.heightPlan = float(heightPlan), w.tilt = float(tilt);
        out.push_back(w);
    }
    return out;
}

}  // namespace talvex::Plan2D

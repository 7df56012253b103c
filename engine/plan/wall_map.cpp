/*
 * Turns a point cloud into plan-view wall cells on a 5 cm grid whose origin is the smallest
 * accepted x and y. For a thin slice, one accepted point is enough to mark a cell. For a storey, a
 * first pass finds the bounds, a second collects height bands and top heights per cell, and a last
 * one decides which cells are wall, using 40 cm columns to recognise walls under a low or sloped
 * ceiling. Grids that are too narrow or too large yield an empty result before anything is
 * allocated.
 */
#include "engine/plan/wall_map.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace talvex::Plan2D {

namespace {

constexpr float kFine = 0.05f;
constexpr float kCoarse = 0.4f;

// Cell count along one axis, in double so that an outlier far away cannot
// overflow an integer before the cap is checked.
double axisCells(float lo, float hi, float size) { return std::floor(double((hi - lo) / size)) + 1; }

// Truncated cell index of a coordinate, or -1 when it falls outside [0, n).
int64_t cellIndex(float v, float lo, float size, int64_t n) {
    // The range is tested before the cast, because converting an out-of-range float to an integer
    // is undefined, and the negated comparisons also reject NaN. A q between -1 and 0 truncates to
    // cell 0: a coordinate 0.02 below lo on the fine grid gives q = -0.4 and index 0.
    const float q = (v - lo) / size;
    if (!(q > -1.0f) || !(double(q) < double(n))) return -1;
    const int64_t i = int64_t(q);
    return i < n ? i : -1;
}

bool finite2(float x, float y) { return std::isfinite(x) && std::isfinite(y); }

}  // namespace

std::vector<Vec2> flatWallCells(const PointCloud& cloud) {
    const int64_t n = cloud.count();
    // Inverted limits, so the first accepted point sets both the minimum and the maximum.
    float minX = std::numeric_limits<float>::max(), minY = minX;
    float maxX = std::numeric_limits<float>::lowest(), maxY = maxX;
    bool any = false;
    for (int64_t i = 0; i < n; ++i) {
        const float x = cloud.x[size_t(i)], y = cloud.y[size_t(i)];
        // The height does not enter the grid, yet a point with a non-finite z is skipped. The
        // marking loop below repeats this test, so the bounds cover the points it marks.
        if (!finite2(x, y) || !std::isfinite(cloud.z[size_t(i)])) continue;
        any = true;
        minX = std::min(minX, x), maxX = std::max(maxX, x);
        minY = std::min(minY, y), maxY = std::max(maxY, y);
    }
    if (!any) return {};
    const double nxd = axisCells(minX, maxX, kFine), nyd = axisCells(minY, maxY, kFine);
    // Five cells per axis means a span of about 0.2 m. The cap is checked on doubles, ahead of the
    // integer conversion and the allocation.
    if (!(nxd >= 5) || !(nyd >= 5) || nxd * nyd > kMaxWallGridCells) return {};
    const int64_t nx = int64_t(nxd), ny = int64_t(nyd);
    std::vector<uint8_t> marked(size_t(nx * ny), 0);
    std::vector<Vec2> out;
    for (int64_t i = 0; i < n; ++i) {
        const float x = cloud.x[size_t(i)], y = cloud.y[size_t(i)];
        if (!finite2(x, y) || !std::isfinite(cloud.z[size_t(i)])) continue;
        const int64_t ci = cellIndex(x, minX, kFine, nx), cj = cellIndex(y, minY, kFine, ny);
        if (ci < 0 || cj < 0) continue;
        uint8_t& m = marked[size_t(cj * nx + ci)];
        if (m) continue;
        m = 1;
        // Emits the cell centre, not the point: column 0 gives minX + 0.025.
        out.push_back({minX + (float(ci) + 0.5f) * kFine, minY + (float(cj) + 0.5f) * kFine});
    }
    return out;
}

WallCells wallMapFlags(const PointCloud& cloud, float floorZ, float ceilZ) {
    // Stays 0.25 m clear of floor and ceiling. A storey from 0 to 3 m is examined from 0.25 to
    // 2.75, and one 1.2 m high leaves 0.7 m, too little to judge.
    const float lo = floorZ + 0.25f, hi = ceilZ - 0.25f;
    if (!(hi - lo > 0.8f)) return {};
    const int64_t n = cloud.count();
    const float* X = cloud.x.data();
    const float* Y = cloud.y.data();
    const float* Z = cloud.z.data();

    float minX = std::numeric_limits<float>::max(), minY = minX;
    float maxX = std::numeric_limits<float>::lowest(), maxY = maxX;
    for (int64_t i = 0; i < n; ++i) {
        if (!(Z[i] >= lo && Z[i] < hi) || !finite2(X[i], Y[i])) continue;
        minX = std::min(minX, X[i]), maxX = std::max(maxX, X[i]);
        minY = std::min(minY, Y[i]), maxY = std::max(maxY, Y[i]);
    }
    // Also catches the case of no accepted point, where the limits are still inverted.
    if (!(maxX > minX)) return {};
    const double nxd = axisCells(minX, maxX, kFine), nyd = axisCells(minY, maxY, kFine);
    if (!(nxd >= 5) || !(nyd >= 5) || nxd * nyd > kMaxWallGridCells) return {};
    const int64_t nx = int64_t(nxd), ny = int64_t(nyd);
    // The coarse grid is smaller than the fine one, so the fine cap bounds it.
    const int64_t ca = int64_t(std::floor(double((maxX - minX) / kCoarse)));
    const int64_t cb = int64_t(std::floor(double((maxY - minY) / kCoarse)));
    const int64_t cnx = ca + 1, cny = cb + 1;

    constexpr float kNoTop = std::numeric_limits<float>::lowest();
    std::vector<float> fineTop(size_t(nx * ny), kNoTop);
    std::vector<float> coarseTop(size_t(cnx * cny), kNoTop);
    std::vector<uint8_t> mask(size_t(nx * ny), 0);
    // Bands per metre, eight over the examined height: for 0.25 to 2.75 this is 3.2, so z = 2.0
    // falls in band int(1.75 * 3.2) = 5.
    const float q = 8.0f / (hi - lo);

    for (int64_t i = 0; i < n; ++i) {
        const float z = Z[i];
        // Points above hi are let through because the tops must show where the ceiling is; they
        // set no band bit. The finite test is needed since +infinity passes z >= lo.
        if (!(z >= lo) || !std::isfinite(z) || !finite2(X[i], Y[i])) continue;
        const int64_t ki = cellIndex(X[i], minX, kCoarse, cnx), kj = cellIndex(Y[i], minY, kCoarse, cny);
        if (ki < 0 || kj < 0) continue;
        float& ct = coarseTop[size_t(kj * cnx + ki)];
        ct = std::max(ct, z);
        const int64_t fi = cellIndex(X[i], minX, kFine, nx), fj = cellIndex(Y[i], minY, kFine, ny);
        if (fi < 0 || fj < 0) continue;
        const size_t f = size_t(fj * nx + fi);
        fineTop[f] = std::max(fineTop[f], z);
        if (z < hi) {
            const int k = int((z - lo) * q);
            if (k >= 0) mask[f] |= uint8_t(1u << std::min(k, 7));
        }
    }

    // Maps a fine cell to the column holding its centre: index 7 gives 0.94, column 0, and index 8
    // gives 1.06, column 1. The clamp keeps border cells inside the coarse arrays when rounding
    // would put them one past the end.
    auto coarseOf = [&](int64_t i, int64_t j) {
        const int64_t a = std::min<int64_t>(ca, int64_t(std::floor((double(i) + 0.5) * 0.05 / 0.4)));
        const int64_t b = std::min<int64_t>(cb, int64_t(std::floor((double(j) + 0.5) * 0.05 / 0.4)));
        return size_t(b * cnx + a);
    };
    // Per column, the number of fine cells holding points, and how many of those reach within 0.5
    // m of the column's top.
    std::vector<int32_t> occupied(coarseTop.size(), 0), nearTop(coarseTop.size(), 0);
    for (int64_t j = 0; j < ny; ++j)
        for (int64_t i = 0; i < nx; ++i) {
            const float top = fineTop[size_t(j * nx + i)];
            if (!(top > -1e30f)) continue;
            const size_t c = coarseOf(i, j);
            ++occupied[c];
            if (coarseTop[c] - top < 0.5f) ++nearTop[c];
        }

    WallCells out;
    for (int64_t j = 0; j < ny; ++j)
        for (int64_t i = 0; i < nx; ++i) {
            const uint8_t m = mask[size_t(j * nx + i)];
            if (!m) continue;
            const int bits = std::popcount(unsigned(m));
            bool wall = false, full = false;
            // Full-height rule: the top band, one of the four lowest and at least four bands in
            // all. Bands 0, 1, 2 and 7 make a wall, but full needs six.
            if ((m & 0x80) && (m & 0x0F) && bits >= 4) {
                wall = true;
                full = bits >= 6;
            } else {
                const size_t c = coarseOf(i, j);
                const float top = coarseTop[c];
                const int32_t occ = occupied[c], nt = nearTop[c];
                // Low-ceiling rule: the column must end more than 0.35 m below hi, hold at least 8
                // occupied cells, and have 40 % of them reach near its top. A lone tall object in
                // a column fails the last two.
                if (top > -1e30f && top < hi - 0.35f && occ > 7 && float(nt) >= 0.4f * float(occ)) {
                    // Ignores the last 12 cm under the local top. With lo = 0.25, hi = 2.75 and
                    // top = 1.55, h is 1.18 and k = int(3.78) = 3, so band 3 must be set along
                    // with at least two of bands 0 to 2.
                    const float h = top - 0.12f - lo;
                    if (h >= 0.8f) {
                        const int k = std::min(7, int(h * q));
                        const unsigned low = unsigned(m) & ((1u << (k + 1)) - 1);
                        if (k >= 1 && (m & (1u << k)) && float(std::popcount(low)) >= 0.75f * float(k + 1)) {
                            wall = true;
                            full = true;
                        }
                    }
                }
            }
            if (!wall) continue;
            out.pts.push_back({minX + (float(i) + 0.5f) * kFine, minY + (float(j) + 0.5f) * kFine});
            out.full.push_back(full);
        }
    return out;
}

std::vector<Vec2> wallMap(const PointCloud& cloud, float floorZ, float ceilZ) {
    return wallMapFlags(cloud, floorZ, ceilZ).pts;
}

}  // namespace talvex::Plan2D

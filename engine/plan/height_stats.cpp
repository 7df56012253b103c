/*
 * Measures the free height under the ceiling of a level, on a grid of 0.1 m cells laid over the
 * rotated cloud. One pass over the points finds the extent, a second records per cell the highest
 * point and whether the floor was seen. Smoothed heights then give the mean and the area that is
 * high enough, and, where the ceiling is clearly lowered somewhere, the contour line at 1.8 m. The
 * contour is expressed in the rotated frame.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "engine/plan/plan_level.h"

namespace talvex::Plan2D {

namespace {

constexpr float kCell = 0.1f;
// At 0.1 m per cell this allows a bounding box of about 40,000 square metres.
constexpr double kMaxHeightCells = 3999999;
// Slightly under the contour height: a cell at 1.797 m counts in the area yet lies on the low side
// of the contour.
constexpr float kCarrezHeight = 1.795f;
constexpr float kIsoHeight = 1.8f;

}  // namespace

HeightStats heightStats(const PointCloud& cloud, float cosT, float sinT, float floorZ, float ceilZ) {
    // The answer when no grid can be laid: the full height as mean, no area, no contour.
    const HeightStats none{ceilZ - floorZ, 0, {}};
    const int64_t n = cloud.count();
    const float* X = cloud.x.data();
    const float* Y = cloud.y.data();
    const float* Z = cloud.z.data();
    // Both passes must skip the same points, since the grid is sized from the first and indexed in
    // the second.
    auto usable = [&](int64_t i) { return std::isfinite(X[i]) && std::isfinite(Y[i]) && std::isfinite(Z[i]); };

    float minX = std::numeric_limits<float>::max(), minY = minX;
    float maxX = std::numeric_limits<float>::lowest(), maxY = maxX;
    for (int64_t i = 0; i < n; ++i) {
        if (!usable(i)) continue;
        const float x = X[i] * cosT - Y[i] * sinT, y = X[i] * sinT + Y[i] * cosT;
        minX = std::min(minX, x), maxX = std::max(maxX, x);
        minY = std::min(minY, y), maxY = std::max(maxY, y);
    }
    // Also true of a cloud without usable points, where the bounds are still inverted.
    if (!(maxX > minX)) return none;
    // Sized in floating point and checked before any integer or allocation.
    const float qx = (maxX - minX) / kCell, qy = (maxY - minY) / kCell;
    if (!std::isfinite(qx) || !std::isfinite(qy)) return none;
    const double nxd = std::floor(double(qx)) + 1, nyd = std::floor(double(qy)) + 1;
    if (nxd * nyd > kMaxHeightCells) return none;
    const int64_t nx = int64_t(nxd), ny = int64_t(nyd), cells = nx * ny;

    std::vector<float> ceiling(size_t(cells), std::numeric_limits<float>::lowest());
    std::vector<uint8_t> floorSeen(size_t(cells), 0);
    const float ceilingFrom = floorZ + 0.5f, floorLo = floorZ - 0.08f, floorHi = floorZ + 0.12f;
    for (int64_t i = 0; i < n; ++i) {
        if (!usable(i)) continue;
        const float x = X[i] * cosT - Y[i] * sinT, y = X[i] * sinT + Y[i] * cosT, z = Z[i];
        // The offset from minX is not negative, so the cast rounds down: 0.37 m falls in column 3.
        const int64_t c = std::min<int64_t>(nx - 1, int64_t((x - minX) / kCell));
        const int64_t r = std::min<int64_t>(ny - 1, int64_t((y - minY) / kCell));
        float& top = ceiling[size_t(r * nx + c)];
        // With the floor at 0, a point at 2.4 can raise the ceiling, one at 0.05 marks the floor
        // and one at 0.3 does neither.
        if (z > top && z > ceilingFrom) top = z;
        if (z >= floorLo && z <= floorHi) floorSeen[size_t(r * nx + c)] = 1;
    }

    // Free height: the median of the ceiling samples set in the 3 x 3 block
    // (the upper middle for an even count), at most ceilZ.
    std::vector<float> free(size_t(cells), std::numeric_limits<float>::quiet_NaN());
    float block[9];
    for (int64_t r = 0; r < ny; ++r)
        for (int64_t c = 0; c < nx; ++c) {
            int k = 0;
            for (int64_t rr = std::max<int64_t>(0, r - 1); rr <= std::min(ny - 1, r + 1); ++rr)
                for (int64_t cc = std::max<int64_t>(0, c - 1); cc <= std::min(nx - 1, c + 1); ++cc) {
                    const float v = ceiling[size_t(rr * nx + cc)];
                    // Tells a real height from the lowest() that marks a cell without ceiling.
                    if (v > -1e30f) block[k++] = v;
                }
            // With fewer than three samples the cell keeps its NaN, which later steps treat as
            // unknown.
            if (k < 3) continue;
            // At most nine: sorted in place (std::sort there draws a false
            // -Warray-bounds from GCC 12, which cannot see the bound).
            for (int i = 1; i < k; ++i)
                for (int j = i; j > 0 && block[j] < block[j - 1]; --j) std::swap(block[j], block[j - 1]);
            // For 2.0, 2.2, 2.4 and 2.5, k / 2 picks 2.4; with ceilZ at 2.3 and the floor at 0 the
            // free height is 2.3.
            free[size_t(r * nx + c)] = std::min(ceilZ, block[k / 2]) - floorZ;
        }

    int64_t seen = 0, carrez = 0;
    double sum = 0;
    for (int64_t i = 0; i < cells; ++i) {
        const float h = free[size_t(i)];
        // A cell counts when its floor was seen and its height is known, so unscanned ground does
        // not enter the mean or the area.
        if (!floorSeen[size_t(i)] || std::isnan(h)) continue;
        ++seen, sum += h;
        carrez += h >= kCarrezHeight;
    }
    HeightStats out;
    out.mean = seen >= 1 ? float(sum / double(seen)) : ceilZ - floorZ;
    out.carrezArea = float(carrez) * kCell * kCell;
    // For a full height of 2.5 m, a mean of 2.2 leads to a contour and a mean of 2.4 does not.
    if (!((ceilZ - floorZ) - out.mean > 0.2f) || ny <= 1) return out;

    for (int64_t r = 0; r + 1 < ny; ++r)
        for (int64_t c = 0; c + 1 < nx; ++c) {
            // The squares of the contour have their corners at cell centres, hence the half-cell
            // shift.
            const float x0 = minX + (float(c) + 0.5f) * kCell, x1 = minX + (float(c) + 1.5f) * kCell;
            const float y0 = minY + (float(r) + 0.5f) * kCell, y1 = minY + (float(r) + 1.5f) * kCell;
            const Vec2 P[4] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
            const float H[4] = {free[size_t(r * nx + c)], free[size_t(r * nx + c + 1)],
                                free[size_t((r + 1) * nx + c + 1)], free[size_t((r + 1) * nx + c)]};
            if (std::isnan(H[0]) || std::isnan(H[1]) || std::isnan(H[2]) || std::isnan(H[3])) continue;
            Vec2 cross[4];
            int m = 0;
            for (int k = 0; k < 4; ++k) {
                const int q = (k + 1) % 4;
                if ((H[k] < kIsoHeight) == (H[q] < kIsoHeight)) continue;
                // The two heights lie on different sides of the threshold, so the divisor is not
                // zero. Heights 1.6 and 2.0 give t = 0.5.
                const float t = (kIsoHeight - H[k]) / (H[q] - H[k]);
                cross[m++] = {P[k].x + (P[q].x - P[k].x) * t, P[k].y + (P[q].y - P[k].y) * t};
            }
            // A square has 0, 2 or 4 crossings; the ambiguous case of 4 draws nothing.
            if (m == 2) out.iso.push_back({cross[0], cross[1]});
        }
    return out;
}

}  // namespace talvex::Plan2D

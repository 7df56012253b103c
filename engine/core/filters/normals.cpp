/*
 * Estimates the usual distance between neighbouring points and a normal per point, both by
 * searching a cell index. computeNormals falls back on four times the result of medianSpacing when
 * the caller gives no positive radius, and stops if that yields nothing usable. Both functions
 * decline clouds under 101 points. Normals are built in a separate array and moved in at the end,
 * so an early return leaves the cloud's existing ones as they were.
 */
#include <algorithm>
#include <cmath>

#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/filters/cell_index.h"
#include "engine/core/filters/cloud_filters.h"

namespace talvex::CloudFilters {

double medianSpacing(const PointCloud& cloud, int64_t sample) {
    const int64_t n = cloud.count();
    if (n < 101) return 0;
    const auto b = cloud.bounds();
    if (!b) return 0;
    const float dx = b->max[0] - b->min[0], dy = b->max[1] - b->min[1], dz = b->max[2] - b->min[2];
    const float diagonal = std::sqrt(dx * dx + dy * dy + dz * dz);
    // The diagonal over sqrt(n) is close to the spacing on a surface: a 60 by 60 grid at 0.01 has
    // a diagonal of about 0.83, giving cells of 0.014. The floor of 0.001 keeps coincident points
    // from asking for cells of size zero.
    const double s = std::max(0.001, double(diagonal) / std::sqrt(double(n)));
    if (!std::isfinite(s)) return 0;

    const int64_t step = std::max<int64_t>(n / std::max<int64_t>(sample, 1), 1);
    std::vector<int64_t> sampled;
    for (int64_t i = 0; i < n; i += step) sampled.push_back(i);
    // Only the neighbourhoods of the sampled points are searched: index those.
    const PointCellIndex index(cloud, s, sampled);
    std::vector<double> distances;
    distances.reserve(size_t(n / step + 1));
    NeighbourRuns runs;
    for (int64_t i : sampled) {
        const float px = cloud.x[size_t(i)], py = cloud.y[size_t(i)], pz = cloud.z[size_t(i)];
        const size_t cell = index.findCell(px, py, pz);
        if (cell == index.cells().size()) continue;
        const int nRuns = index.neighbourRuns(cell, runs);
        double best = -1;
        for (int r = 0; r < nRuns; ++r)
            for (int32_t pos = runs[size_t(r)].first; pos < runs[size_t(r)].second; ++pos) {
                // Skipped by index, not by zero distance, so a duplicate of the point still counts
                // as a neighbour at distance 0.
                if (index.pointAt(pos) == int32_t(i)) continue;
                const float* q = index.positionAt(pos);
                const double ex = double(q[0]) - px, ey = double(q[1]) - py, ez = double(q[2]) - pz;
                const double d2 = ex * ex + ey * ey + ez * ez;
                if (best < 0 || d2 < best) best = d2;
            }
        if (best >= 0) distances.push_back(std::sqrt(best));
    }
    if (distances.empty()) return 0;
    const auto mid = distances.begin() + ptrdiff_t(distances.size() / 2);
    std::nth_element(distances.begin(), mid, distances.end());
    return *mid;
}

void computeNormals(PointCloud& cloud, double radius, std::optional<std::array<float, 3>> viewpoint) {
    const int64_t n = cloud.count();
    if (n < 101) return;
    // Written as a negation so that NaN is treated like zero or a negative radius.
    if (!(radius > 0)) radius = 4 * medianSpacing(cloud, 3000);
    if (!(radius > 0) || !std::isfinite(radius)) return;

    const PointCellIndex index(cloud, radius);
    std::vector<float> out(3 * size_t(n), 0.0f);
    const double r2 = radius * radius;
    forEachNeighbourhood(index, r2, [&](int32_t pos, const float* p, const Neighbourhood& nb) {
        // k counts the point itself; with four or fewer the normal stays at the zeros of `out`.
        if (nb.k <= 4) return;
        double cxx, cyy, czz, cxy, cxz, cyz;
        nb.covariance(cxx, cyy, czz, cxy, cxz, cyz);
        const Eigenpair e = smallestEigenpair(cxx, cyy, czz, cxy, cxz, cyz);
        if (e.degenerate) return;
        double u[3] = {e.u[0], e.u[1], e.u[2]};
        bool flip;
        if (viewpoint) {
            const auto& v = *viewpoint;
            flip = (double(v[0]) - p[0]) * u[0] + (double(v[1]) - p[1]) * u[1] +
                       (double(v[2]) - p[2]) * u[2] < 0;
        } else {
            flip = u[2] < 0;
        }
        if (flip)
            for (double& a : u) a = -a;
        // pos follows the index's order and pointAt turns it back into the cloud's, which the
        // normals must match.
        float* o = &out[3 * size_t(index.pointAt(pos))];
        o[0] = float(u[0]);
        o[1] = float(u[1]);
        o[2] = float(u[2]);
    });
    cloud.normals = std::move(out);
    elog("Normales : " + formatInt(n) + " points, rayon " + formatFixed(radius, 3) + " m");
}

}  // namespace talvex::CloudFilters

// Normals of the building model's points for the Poisson reconstruction:
// neighbours through a hash of r-sized cells, a plane fitted to at most kmax
// of them by power iteration, turned towards the nearest station.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "engine/core/common/parallel.h"
#include "engine/plan/maillage_export.h"

namespace talvex::MaillageExport {

namespace {

constexpr int64_t kLow21 = 0x1FFFFF;

int64_t cellKey(int64_t cx, int64_t cy, int64_t cz) {
    return ((cx & kLow21) << 42) | ((cy & kLow21) << 21) | (cz & kLow21);
}

// The cell index of a coordinate, nothing when it cannot be represented.
bool cellOf(float v, float r, int64_t& out) {
    const float q = std::floor(v / r);
    if (!(std::fabs(q) < 4.6e18f)) return false;  // NaN, infinite, or past 64 bits
    out = int64_t(q);
    return true;
}

}  // namespace

std::vector<float> normales(const std::vector<float>& x, const std::vector<float>& y, const std::vector<float>& z,
                            const std::vector<std::array<double, 3>>& stations, float r, int kmax) {
    const size_t n = x.size();
    std::vector<float> out(3 * n, 0.0f);
    if (n == 0 || n > size_t(INT32_MAX) || !(r > 0)) return out;

    // Points sorted by cell key (stable), each cell a run of that order.
    struct Cell {
        int64_t cx, cy, cz;
        bool ok;
    };
    std::vector<Cell> cells(n);
    std::vector<std::pair<int64_t, int32_t>> keyed;
    keyed.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        Cell& c = cells[i];
        c.ok = cellOf(x[i], r, c.cx) && cellOf(y[i], r, c.cy) && cellOf(z[i], r, c.cz);
        if (c.ok) keyed.push_back({cellKey(c.cx, c.cy, c.cz), int32_t(i)});
    }
    std::sort(keyed.begin(), keyed.end());  // indices ascend within a key
    std::vector<int32_t> order(keyed.size());
    std::unordered_map<int64_t, std::pair<int32_t, int32_t>> table;
    table.reserve(n / 8);
    for (size_t k = 0; k < keyed.size();) {
        size_t e = k;
        while (e < keyed.size() && keyed[e].first == keyed[k].first) order[e] = keyed[e].second, ++e;
        table.emplace(keyed[k].first, std::pair<int32_t, int32_t>(int32_t(k), int32_t(e)));
        k = e;
    }
    keyed = {};
    const float r2 = r * r;
    std::vector<std::array<float, 3>> st;
    for (const auto& s : stations) st.push_back({float(s[0]), float(s[1]), float(s[2])});

    parallelChunks(int64_t(n), 256, [&](int, int64_t begin, int64_t end) {
        for (int64_t ii = begin; ii < end; ++ii) {
            const size_t i = size_t(ii);
            const Cell& c = cells[i];
            if (!c.ok) continue;
            const float px = x[i], py = y[i], pz = z[i];
            int count = 0;
            float sx = 0, sy = 0, sz = 0, sxx = 0, syy = 0, szz = 0, sxy = 0, sxz = 0, syz = 0;
            for (int oz = -1; oz <= 1 && count < kmax; ++oz)
                for (int oy = -1; oy <= 1 && count < kmax; ++oy)
                    for (int ox = -1; ox <= 1 && count < kmax; ++ox) {
                        const auto it = table.find(cellKey(c.cx + ox, c.cy + oy, c.cz + oz));
                        if (it == table.end()) continue;
                        for (int32_t k = it->second.first; k < it->second.second; ++k) {
                            const size_t q = size_t(order[size_t(k)]);
                            const float dx = x[q] - px, dy = y[q] - py, dz = z[q] - pz;
                            if (dx * dx + dy * dy + dz * dz > r2) continue;
                            ++count;
                            sx += dx, sy += dy, sz += dz;
                            sxx += dx * dx, syy += dy * dy, szz += dz * dz;
                            sxy += dx * dy, sxz += dx * dz, syz += dy * dz;
                            if (count >= kmax) break;
                        }
                    }
            // The way towards the nearest station: the side it was seen from.
            float vx = 0, vy = 0, vz = 1;
            float best = INFINITY;
            for (const auto& s : st) {
                const float ax = s[0] - px, ay = s[1] - py, az = s[2] - pz;
                const float d2 = ax * ax + ay * ay + az * az;
                if (d2 < best) best = d2, vx = ax, vy = ay, vz = az;
            }
            float nx = vx, ny = vy, nz = vz;
            if (count > 4) {
                const float cn = float(count);
                const float mx = sx / cn, my = sy / cn, mz = sz / cn;
                const double cxx = sxx / cn - mx * mx, cyy = syy / cn - my * my, czz = szz / cn - mz * mz;
                const double cxy = sxy / cn - mx * my, cxz = sxz / cn - mx * mz, cyz = syz / cn - my * mz;
                // The largest eigenvalue of trace(C) I - C is the smallest of C.
                const double t = cxx + cyy + czz;
                const double m[3][3] = {{t - cxx, -cxy, -cxz}, {-cxy, t - cyy, -cyz}, {-cxz, -cyz, t - czz}};
                double u[3] = {vx, vy, vz};
                for (int it = 0; it < 24; ++it) {
                    const double w[3] = {m[0][0] * u[0] + m[0][1] * u[1] + m[0][2] * u[2],
                                         m[1][0] * u[0] + m[1][1] * u[1] + m[1][2] * u[2],
                                         m[2][0] * u[0] + m[2][1] * u[1] + m[2][2] * u[2]};
                    const double len = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
                    if (len < 1e-20) break;
                    u[0] = w[0] / len, u[1] = w[1] / len, u[2] = w[2] / len;
                }
                nx = float(u[0]), ny = float(u[1]), nz = float(u[2]);
                if (nx * vx + ny * vy + nz * vz < 0) nx = -nx, ny = -ny, nz = -nz;
            }
            const float len2 = nx * nx + ny * ny + nz * nz;
            if (len2 > 0) {
                const float len = std::sqrt(len2);
                out[3 * i] = nx / len, out[3 * i + 1] = ny / len, out[3 * i + 2] = nz / len;
            }
        }
    });
    return out;
}

}  // namespace talvex::MaillageExport

// Normals of the building model's points for the Poisson reconstruction:
// neighbours through a hash of r-sized cells, a plane fitted to at most kmax
// of them by power iteration, turned towards the nearest station that sees
// the point.
#include <algorithm>
#include <cmath>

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

// The run of each occupied cell in the sorted point order, by cell key: an
// open-addressed table behind a bit filter, since the lines of sight look
// up mostly empty cells.
class CellTable {
public:
    using Run = std::pair<int32_t, int32_t>;
    explicit CellTable(size_t cells) {
        size_t capacity = 16;
        while (capacity < 2 * cells) capacity *= 2;
        slots_.assign(capacity, Slot{-1, {0, 0}});
        filter_.assign(capacity / 4, 0);  // 16 bits a slot
        mask_ = capacity - 1;
    }
    void insert(int64_t key, Run run) {
        const uint64_t h = mix(key);
        filter_[(h >> 6) & (filter_.size() - 1)] |= uint64_t(1) << (h & 63);
        size_t at = size_t(h >> 20) & mask_;
        while (slots_[at].key != -1) at = (at + 1) & mask_;
        slots_[at] = {key, run};
    }
    const Run* find(int64_t key) const {
        const uint64_t h = mix(key);
        if (!(filter_[(h >> 6) & (filter_.size() - 1)] >> (h & 63) & 1)) return nullptr;
        for (size_t at = size_t(h >> 20) & mask_; slots_[at].key != -1; at = (at + 1) & mask_)
            if (slots_[at].key == key) return &slots_[at].run;
        return nullptr;
    }

private:
    static uint64_t mix(int64_t key) {
        uint64_t z = uint64_t(key) + 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    struct Slot {
        int64_t key;  // -1: free (keys use 63 bits)
        Run run;
    };
    std::vector<Slot> slots_;
    std::vector<uint64_t> filter_;
    size_t mask_ = 0;
};

class LineOfSight {
public:
    // x, y and z in the cells' point order.
    LineOfSight(const std::vector<float>& x, const std::vector<float>& y, const std::vector<float>& z,
                const CellTable& table, float r)
        : x_(x), y_(y), z_(z), table_(table), r_(r) {}

    // With `parallel`, only a surface parallel to p's plane counts: its
    // points meet the line at one offset from the plane, where a surface
    // across the plane (the next wall at a corner) spreads along the line.
    bool blocked(const float p[3], const std::array<float, 3>& s, const float* plane, bool parallel = false) const {
        const double d[3] = {double(s[0]) - p[0], double(s[1]) - p[1], double(s[2]) - p[2]};
        const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (!(len > 1e-6) || !std::isfinite(len)) return false;
        const double u[3] = {d[0] / len, d[1] / len, d[2] / len};
        const double reach = std::min(len, kReach);
        // Cells along the line (3-D digital differential analyser).
        int64_t c[3], step[3];
        double next[3], delta[3];
        for (int a = 0; a < 3; ++a) {
            if (!cellOf(p[a], r_, c[a])) return false;
            step[a] = u[a] > 0 ? 1 : -1;
            delta[a] = u[a] != 0 ? r_ / std::fabs(u[a]) : INFINITY;
            const double edge = double(c[a] + (u[a] > 0 ? 1 : 0)) * r_;
            next[a] = u[a] != 0 ? std::max(0.0, (edge - p[a]) / u[a]) : INFINITY;
        }
        // Points within kRay of the line: the cells it crosses and, where it
        // passes within kRay of a cell's face, the cells beyond that face.
        int32_t first = -1;  // the first point met, by its place in the order
        int hits = 0;
        double nearest = INFINITY, farthest = 0;
        const auto surfaceIn = [&](int64_t cx, int64_t cy, int64_t cz) {
            const CellTable::Run* run = table_.find(cellKey(cx, cy, cz));
            if (!run) return false;
            for (int32_t k = run->first; k < run->second; ++k) {
                const double w[3] = {x_[size_t(k)] - p[0], y_[size_t(k)] - p[1], z_[size_t(k)] - p[2]};
                const double along = w[0] * u[0] + w[1] * u[1] + w[2] * u[2];
                if (along <= 0 || along >= reach || k == first) continue;
                const double across2 = w[0] * w[0] + w[1] * w[1] + w[2] * w[2] - along * along;
                if (across2 > kRay * kRay) continue;
                const double off = plane ? std::fabs(w[0] * plane[0] + w[1] * plane[1] + w[2] * plane[2]) : along;
                if (off < kOwn) continue;
                if (parallel) {
                    ++hits, nearest = std::min(nearest, off), farthest = std::max(farthest, off);
                    continue;
                }
                if (first >= 0) return true;
                first = k;
            }
            return false;
        };
        for (double t = 0; t <= reach;) {
            const double out = std::min({next[0], next[1], next[2], reach});
            int lo[3], hi[3];
            for (int a = 0; a < 3; ++a) {
                const double e0 = p[a] + u[a] * t, e1 = p[a] + u[a] * out;
                const double cellLo = double(c[a]) * r_;
                lo[a] = std::min(e0, e1) - cellLo < kRay ? -1 : 0;
                hi[a] = cellLo + r_ - std::max(e0, e1) < kRay ? 1 : 0;
            }
            for (int dz = lo[2]; dz <= hi[2]; ++dz)
                for (int dy = lo[1]; dy <= hi[1]; ++dy)
                    for (int dx = lo[0]; dx <= hi[0]; ++dx)
                        if (surfaceIn(c[0] + dx, c[1] + dy, c[2] + dz)) return true;
            const int a = next[0] < next[1] ? (next[0] < next[2] ? 0 : 2) : (next[1] < next[2] ? 1 : 2);
            t = next[a];
            next[a] += delta[a];
            c[a] += step[a];
        }
        return parallel && hits >= 2 && farthest - nearest <= kThin;
    }

private:
    static constexpr double kOwn = 0.08, kRay = 0.03, kThin = 0.06;
    // Only the first metre is searched: a station on the wrong side of the
    // point's plane looks through the solid behind it, whose other face
    // (a wall's, a floor's underside) is that close; a surface further on
    // cannot change the side the normal takes.
    static constexpr double kReach = 1.0;
    const std::vector<float>&x_, &y_, &z_;
    const CellTable& table_;
    float r_;
};

// At most this many stations, nearest first, are tried for a point.
constexpr size_t kStationsTried = 8;
// How far each side of its plane a point seen by no station looks for
// another surface, in metres.
constexpr float kOpen = 0.5f;
// Sine of the smallest angle between a station's view and the point's plane
// for the station to tell the side.
constexpr float kGrazing = 0.26f;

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
    size_t occupied = 0;
    for (size_t k = 0; k < keyed.size(); ++k) occupied += k == 0 || keyed[k].first != keyed[k - 1].first;
    CellTable table(occupied);
    for (size_t k = 0; k < keyed.size();) {
        size_t e = k;
        while (e < keyed.size() && keyed[e].first == keyed[k].first) order[e] = keyed[e].second, ++e;
        table.insert(keyed[k].first, {int32_t(k), int32_t(e)});
        k = e;
    }
    keyed = {};
    // Coordinates in that order: the cells' points lie together in memory.
    std::vector<float> xs(order.size()), ys(order.size()), zs(order.size());
    for (size_t k = 0; k < order.size(); ++k) {
        const size_t i = size_t(order[k]);
        xs[k] = x[i], ys[k] = y[i], zs[k] = z[i];
    }
    const float r2 = r * r;
    std::vector<std::array<float, 3>> st;
    for (const auto& s : stations) st.push_back({float(s[0]), float(s[1]), float(s[2])});
    const LineOfSight sight(xs, ys, zs, table, r);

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
                        const CellTable::Run* run = table.find(cellKey(c.cx + ox, c.cy + oy, c.cz + oz));
                        if (!run) continue;
                        for (int32_t k = run->first; k < run->second; ++k) {
                            const float dx = xs[size_t(k)] - px, dy = ys[size_t(k)] - py, dz = zs[size_t(k)] - pz;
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
            size_t nearest = 0;
            for (size_t k = 0; k < st.size(); ++k) {
                const float ax = st[k][0] - px, ay = st[k][1] - py, az = st[k][2] - pz;
                const float d2 = ax * ax + ay * ay + az * az;
                if (d2 < best) best = d2, vx = ax, vy = ay, vz = az, nearest = k;
            }
            float nx = vx, ny = vy, nz = vz;
            bool fitted = false;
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
                fitted = true;
            }
            // The side seen. A surface parallel to the point's plane close
            // behind one side only (a wall's other face, the floor above a
            // ceiling) leaves the other side as the one seen. Else a station
            // hidden behind another surface did not see this side: the
            // nearest one that sees the point, if any.
            const float p[3] = {px, py, pz};
            const float plane[3] = {nx, ny, nz};
            const float* own = fitted ? plane : nullptr;
            bool decided = false;
            const auto probe = [&] {
                const std::array<float, 3> ahead{px + kOpen * nx, py + kOpen * ny, pz + kOpen * nz};
                const std::array<float, 3> behind{px - kOpen * nx, py - kOpen * ny, pz - kOpen * nz};
                const bool front = sight.blocked(p, ahead, own, true), back = sight.blocked(p, behind, own, true);
                if (front == back) return;
                vx = front ? -nx : nx, vy = front ? -ny : ny, vz = front ? -nz : nz;
                decided = true;
            };
            // A station that sees the point, and not along its plane, where
            // noise in the fit decides the side.
            const auto sees = [&](size_t k) {
                const float ax = st[k][0] - px, ay = st[k][1] - py, az = st[k][2] - pz;
                if (fitted) {
                    const float along = nx * ax + ny * ay + nz * az;
                    if (along * along < kGrazing * kGrazing * (ax * ax + ay * ay + az * az)) return false;
                }
                return !sight.blocked(p, st[k], own);
            };
            if (!decided && st.size() > 1 && !sees(nearest)) {
                std::vector<std::pair<float, size_t>> byDistance;
                for (size_t k = 0; k < st.size(); ++k) {
                    const float ax = st[k][0] - px, ay = st[k][1] - py, az = st[k][2] - pz;
                    if (k != nearest) byDistance.push_back({ax * ax + ay * ay + az * az, k});
                }
                const size_t tried = std::min(byDistance.size(), kStationsTried - 1);
                std::partial_sort(byDistance.begin(), byDistance.begin() + ptrdiff_t(tried), byDistance.end());
                for (size_t k = 0; k < tried && !decided; ++k) {
                    const auto& s = st[byDistance[k].second];
                    if (!sees(byDistance[k].second)) continue;
                    vx = s[0] - px, vy = s[1] - py, vz = s[2] - pz;
                    if (!fitted) nx = vx, ny = vy, nz = vz;
                    decided = true;
                }
                if (!decided && fitted) probe();
            }
            if (fitted && nx * vx + ny * vy + nz * vz < 0) nx = -nx, ny = -ny, nz = -nz;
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

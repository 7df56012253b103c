#include "engine/stations/stations_registration.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <unistd.h>

#include <unordered_set>

#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/geometry/dense.h"

namespace talvex {

namespace {

bool finite(const Vec3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

bool cellLess(const StCell& a, const StCell& b) {
    if (a.x != b.x) return a.x < b.x;
    if (a.y != b.y) return a.y < b.y;
    return a.z < b.z;
}

// A thin planar patch of the points, or nothing.
std::optional<StSurfel> fitSurfel(const std::vector<Vec3>& pts) {
    const size_t n = pts.size();
    if (n < 8) return std::nullopt;
    Vec3 m;
    for (const Vec3& p : pts) m += p;
    m = m / double(n);
    Mat3 S = Mat3::zero();
    for (const Vec3& p : pts) S = add(S, outer(p - m, p - m), 1.0);
    const Eigen3 e = eigenSymmetric3(S);
    std::array<int, 3> order = {0, 1, 2};
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return e.values[a] < e.values[b]; });
    const double l0 = e.values[order[0]], l1 = e.values[order[1]], l2 = e.values[order[2]];
    const bool accepted = l1 > 5e-5 * double(n) && l0 / std::max(l1, 1e-12) < 0.12 && l1 / std::max(l2, 1e-12) > 0.03;
    if (!accepted) return std::nullopt;
    return StSurfel{m, e.vectors.col(order[0])};
}

}  // namespace

StSurfaceMap::StSurfaceMap(const std::vector<StSample>& samples, double size) : size_(size) {
    std::unordered_map<StCell, size_t, StCellHash> index;
    std::vector<StCell> occupied;
    std::vector<std::vector<Vec3>> points;
    for (const StSample& s : samples) {
        // Positions the data model does not allow are left out.
        const auto cell = finite(s.p) ? cellOf(s.p, size) : std::nullopt;
        if (!cell) continue;
        const auto [it, fresh] = index.try_emplace(*cell, occupied.size());
        if (fresh) {
            occupied.push_back(*cell);
            points.emplace_back();
        }
        points[it->second].push_back(s.p);
    }
    std::vector<size_t> order(occupied.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cellLess(occupied[a], occupied[b]); });
    for (size_t i : order) {
        if (const auto surfel = fitSurfel(points[i])) {
            cells_.emplace(occupied[i], int64_t(surfaces_.size()));
            surfaces_.push_back(*surfel);
        }
    }
}

std::optional<StSurfel> StSurfaceMap::nearest(const Vec3& p, double radius) const {
    const auto c = finite(p) ? cellOf(p, size_) : std::nullopt;
    if (!c || !(radius > 0)) return std::nullopt;
    const int64_t k = int64_t(std::ceil(radius / size_));
    double best = radius * radius;
    const StSurfel* answer = nullptr;
    for (int64_t dx = -k; dx <= k; ++dx)
        for (int64_t dy = -k; dy <= k; ++dy)
            for (int64_t dz = -k; dz <= k; ++dz) {
                const auto it = cells_.find(StCell(c->x + dx, c->y + dy, c->z + dz));
                if (it == cells_.end()) continue;
                const StSurfel& s = surfaces_[size_t(it->second)];
                const Vec3 d = s.p - p;
                const double d2 = dot(d, d);
                if (d2 < best) {
                    best = d2;
                    answer = &s;
                }
            }
    if (!answer) return std::nullopt;
    return *answer;
}

StSurfelGrid::StSurfelGrid(std::vector<StSurfel> surfels, double size) : surfels_(std::move(surfels)), size_(size) {
    for (size_t i = 0; i < surfels_.size(); ++i) {
        const auto cell = finite(surfels_[i].p) ? cellOf(surfels_[i].p, size_) : std::nullopt;
        if (cell) cells_[*cell].push_back(int64_t(i));
    }
}

std::vector<int64_t> StSurfelGrid::around(const Vec3& p) const {
    std::vector<int64_t> out;
    const auto c = finite(p) ? cellOf(p, size_) : std::nullopt;
    if (!c) return out;
    for (int64_t dx = -1; dx <= 1; ++dx)
        for (int64_t dy = -1; dy <= 1; ++dy)
            for (int64_t dz = -1; dz <= 1; ++dz) {
                const auto it = cells_.find(StCell(c->x + dx, c->y + dy, c->z + dz));
                if (it != cells_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
            }
    return out;
}

}  // namespace talvex

// ---- Pairwise fit ----------------------------------------------------------

namespace talvex::StRegistration {

namespace {

constexpr const char* kNoOverlap = "recouvrement insuffisant";
constexpr const char* kAmbiguous = "géométrie ambiguë : direction non contrainte";
constexpr const char* kTooLarge = "correction trop grande : raccord à reprendre";

using M4 = std::array<double, 16>;

bool condDebug() { return getEnv("DODUZ_STATIONS_COND_DEBUG").has_value(); }

void debugLine(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(2, text.data(), text.size());
}

}  // namespace

Vec3 transformPoint(const Vec3& x, const StRigid4& r, const Vec3& pivot) {
    const double c = std::cos(r.yaw), s = std::sin(r.yaw);
    const Vec3 d = x - pivot;
    return Vec3{c * d.x - s * d.y, s * d.x + c * d.y, d.z} + pivot + r.t;
}

Vec3 turnNormal(const Vec3& n, double yaw) {
    const double c = std::cos(yaw), s = std::sin(yaw);
    return {c * n.x - s * n.y, s * n.x + c * n.y, n.z};
}

StRigid4 inverse(const StRigid4& r) {
    const double c = std::cos(-r.yaw), s = std::sin(-r.yaw);
    return {-r.yaw, {-(c * r.t.x - s * r.t.y), -(s * r.t.x + c * r.t.y), -r.t.z}};
}

int64_t fitStride(int64_t n) {
    if (n < 2000) return 2;
    int64_t s = n / 1000;
    if (s % 2 == 1) --s;
    return s;
}

double huberWeight(double d) { return std::abs(d) < 1e-9 ? 1.0 : std::min(1.0, 0.035 / std::abs(d)); }

int64_t cellKey(const Vec3& p) {
    // Unsigned arithmetic: the Part's bits, and no signed overflow for cells beyond their range.
    const uint64_t i = uint64_t(int64_t(std::floor(p.x / 0.2))), j = uint64_t(int64_t(std::floor(p.y / 0.2))),
                   l = uint64_t(int64_t(std::floor(p.z / 0.2)));
    return int64_t((i + (uint64_t(1) << 20)) | (j * (uint64_t(1) << 21) + (uint64_t(1) << 41)) |
                   (l * (uint64_t(1) << 42) + (uint64_t(1) << 62)));
}

double conditionOf(const M4& H) {
    Mat3 M;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) M(r, c) = H[size_t((r + 1) * 4 + c + 1)];
    const Eigen3 e = eigenSymmetric3(M);
    const double lmin = std::min({e.values.x, e.values.y, e.values.z});
    const double lmax = std::max({e.values.x, e.values.y, e.values.z});
    const double ratio = lmin / std::max(lmax, 1e-9);
    Matrix m(9);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m[size_t(r * 3 + c)] = M(r, c);
    const std::vector<double> s = {H[1], H[2], H[3]};
    const auto x = solveSPDn(m, s, 3);
    if (!x) return 0;
    const double share = std::max(0.0, (H[0] - (s[0] * (*x)[0] + s[1] * (*x)[1] + s[2] * (*x)[2])) / std::max(H[0], 1e-9));
    return std::min(ratio, share);
}

Score score(const StSurfaceMap& a, const StSurfaceMap& b, const StRigid4& transform, const Vec3& pivot, bool holdout) {
    const auto& surf = a.surfaces();
    const size_t n = surf.size();
    const size_t step = n < 5000 ? 1 : n / 5000;
    std::vector<double> distances;
    int64_t tried = 0;
    for (size_t i = holdout ? 1 : 0; i < n; i += holdout ? 2 * step : step) {
        ++tried;
        const Vec3 q = transformPoint(surf[i].p, transform, pivot);
        const Vec3 nn = turnNormal(surf[i].normal, transform.yaw);
        const auto m = b.nearest(q, 0.28);
        if (!m) continue;
        const double d = std::abs(dot(m->normal, q - m->p));
        if (std::abs(dot(nn, m->normal)) > 0.9 && d < 0.1) distances.push_back(d);
    }
    std::sort(distances.begin(), distances.end());
    Score s;
    s.count = int64_t(distances.size());
    s.p90 = distances.empty() ? 1.0 : distances[std::min(distances.size() * 9 / 10, distances.size() - 1)];
    s.overlap = double(s.count) / double(std::max<int64_t>(tried, 1));
    return s;
}

Decision decide(const Score& fwd, const Score& rev, const Score& base, bool weak, double condC) {
    Decision d;
    const double overlap = std::min(fwd.overlap, rev.overlap), residual = std::max(fwd.p90, rev.p90);
    d.improved = fwd.overlap >= base.overlap - 0.025 || (fwd.overlap >= base.overlap - 0.08 && 0.75 * base.p90 > fwd.p90);
    d.standard = overlap > 0.24 && residual < 0.055;
    d.partial = residual < 0.025 && ((weak && overlap > 0.16) || (overlap > 0.18 && condC > 0.1));
    const bool enough60 = fwd.count >= 60 && rev.count >= 60, enough100 = fwd.count >= 100 && rev.count >= 100;
    const bool standardHolds = d.standard && (residual < 0.025 ? enough60 : enough100);
    const bool partialHolds = d.partial && enough60;
    d.accepted = d.improved && (standardHolds || partialHolds);
    if (d.accepted && weak) d.reason = "directions contraintes recalées, direction faible tenue par la trajectoire";
    else if (d.accepted && standardHolds) d.reason = "raccord réciproque vérifié";
    else if (d.accepted) d.reason = "recouvrement partiel, forte précision réciproque";
    else if (d.improved) d.reason = "recouvrement ou résidu hors tolérance";
    else d.reason = "gain géométrique insuffisant sur les points de contrôle";
    return d;
}

Fit fit(const StSurfaceMap& a, const StSurfaceMap& b, const Vec3& pivot, const StRigid4& seed, bool lockZ) {
    double yaw = seed.yaw;
    Vec3 t = seed.t;
    bool weak = false;
    double condC = 0;
    const auto& surf = a.surfaces();
    const int64_t n = int64_t(surf.size());
    const int64_t stride = fitStride(n);
    const bool debug = condDebug();
    auto failure = [&](const char* reason, double condition) {
        Fit f;
        f.correction = {yaw, t};
        f.condition = condition;
        f.reason = reason;
        return f;
    };
    for (double r : {0.65, 0.4, 0.25}) {
        for (int iteration = 0; iteration < 10; ++iteration) {
            if (n == 0) return failure(kNoOverlap, 0);
            M4 H{}, C{};
            std::array<double, 4> bvec{};
            std::unordered_set<int64_t> keys;
            int64_t k = 0;
            const double c = std::cos(yaw), s = std::sin(yaw);
            for (int64_t i = 0; i < n; i += stride) {
                const StSurfel& sf = surf[size_t(i)];
                const Vec3 rel = sf.p - pivot;
                const double rx = c * rel.x - s * rel.y, ry = s * rel.x + c * rel.y;
                const Vec3 q = Vec3{rx, ry, rel.z} + pivot + t;
                const Vec3 nn = turnNormal(sf.normal, yaw);
                const auto m = b.nearest(q, r);
                if (!m) continue;
                if (!(std::abs(dot(nn, m->normal)) > 0.85)) continue;
                const double d = dot(m->normal, q - m->p);
                if (!(std::abs(d) < 0.55 * r)) continue;
                const double w = huberWeight(d);
                const double J[4] = {m->normal.y * rx - m->normal.x * ry, m->normal.x, m->normal.y, m->normal.z};
                for (int u = 0; u < 4; ++u) {
                    for (int v = 0; v < 4; ++v) H[size_t(u * 4 + v)] += w * J[u] * J[v];
                    bvec[size_t(u)] -= w * J[u] * d;
                }
                ++k;
                if (keys.insert(cellKey(m->p)).second)
                    for (int u = 0; u < 4; ++u)
                        for (int v = 0; v < 4; ++v) C[size_t(u * 4 + v)] += J[u] * J[v];
            }
            if (k < 80) return failure(kNoOverlap, 0);
            const double condH = conditionOf(H);
            condC = conditionOf(C);
            if (debug)
                debugLine("cond-debug: cases=" + formatInt((long long)keys.size()) + " ancien=" + formatFixed(condH, 4) +
                          " nouveau=" + formatFixed(condC, 4));
            std::array<double, 4> x{};
            if (condC > 0.012) {
                Matrix Hs(H.begin(), H.end());
                for (int u = 0; u < 4; ++u) Hs[size_t(u * 5)] += 1e-5;
                const auto sol = solveSPDn(Hs, std::vector<double>(bvec.begin(), bvec.end()), 4);
                if (!sol) break;
                for (int u = 0; u < 4; ++u) x[size_t(u)] = (*sol)[size_t(u)];
            } else {
                std::vector<std::array<double, 4>> dirs;
                Matrix M(9);
                for (int u = 0; u < 3; ++u)
                    for (int v = 0; v < 3; ++v) M[size_t(u * 3 + v)] = C[size_t((u + 1) * 4 + v + 1)];
                const std::vector<double> sC = {C[1], C[2], C[3]};
                if (const auto y = solveSPDn(M, sC, 3)) {
                    const double share = (C[0] - (sC[0] * (*y)[0] + sC[1] * (*y)[1] + sC[2] * (*y)[2])) / std::max(C[0], 1e-9);
                    if (share > 0.012) dirs.push_back({1, 0, 0, 0});
                }
                Mat3 M3;
                for (int u = 0; u < 3; ++u)
                    for (int v = 0; v < 3; ++v) M3(u, v) = M[size_t(u * 3 + v)];
                const Eigen3 e = eigenSymmetric3(M3);
                const double lmax = std::max({e.values.x, e.values.y, e.values.z});
                for (int j = 0; j < 3; ++j)
                    if (e.values[j] / std::max(lmax, 1e-9) > 0.012) {
                        const Vec3 uj = e.vectors.col(j);
                        dirs.push_back({0, uj.x, uj.y, uj.z});
                    }
                if (dirs.empty()) return failure(kAmbiguous, condC);
                const size_t m = dirs.size();
                Matrix Ar(m * m, 0.0);
                std::vector<double> g(m, 0.0);
                for (size_t i = 0; i < m; ++i) {
                    for (size_t j = 0; j < m; ++j) {
                        double v = 0;
                        for (int u = 0; u < 4; ++u)
                            for (int w2 = 0; w2 < 4; ++w2) v += dirs[i][size_t(u)] * H[size_t(u * 4 + w2)] * dirs[j][size_t(w2)];
                        Ar[i * m + j] = v;
                    }
                    for (int u = 0; u < 4; ++u) g[i] += dirs[i][size_t(u)] * bvec[size_t(u)];
                    Ar[i * m + i] += 1e-5;
                }
                weak = true;
                const auto y = solveSPDn(Ar, g, int(m));
                if (!y) break;
                for (size_t i = 0; i < m; ++i)
                    for (int u = 0; u < 4; ++u) x[size_t(u)] += (*y)[i] * dirs[i][size_t(u)];
            }
            yaw += std::clamp(x[0], -0.025, 0.025);
            t.x += std::clamp(x[1], -0.12, 0.12);
            t.y += std::clamp(x[2], -0.12, 0.12);
            if (!lockZ) t.z += std::clamp(x[3], -0.1, 0.1);
            if (std::abs(yaw - seed.yaw) > 0.13962634015954636 || norm(t - seed.t) > 0.8) return failure(kTooLarge, condC);
            if (std::abs(x[0]) < 5e-5 && std::sqrt(x[1] * x[1] + x[2] * x[2] + x[3] * x[3]) < 5e-4) break;
        }
    }
    const StRigid4 correction{yaw, t};
    const Score fwd = score(a, b, correction, pivot, true);
    const Score rev = score(b, a, inverse(correction), pivot, true);
    const Score base = score(a, b, StRigid4{}, pivot, true);
    const Decision d = decide(fwd, rev, base, weak, condC);
    Fit f;
    f.correction = correction;
    f.overlap = std::min(fwd.overlap, rev.overlap);
    f.residual = std::max(fwd.p90, rev.p90);
    f.condition = condC;
    f.accepted = d.accepted;
    f.reason = d.reason;
    if (debug)
        debugLine("fit-debug: ovl=" + formatFixed(f.overlap, 3) + " p90=" + formatFixed(f.residual, 3) + " cond=" +
                  formatFixed(condC, 4) + " faible=" + (weak ? "true" : "false") + " avant=" + formatInt(fwd.count) +
                  " arriere=" + formatInt(rev.count) + " ameliore=" + (d.improved ? "true" : "false") +
                  " standard=" + (d.standard ? "true" : "false") + " partiel=" + (d.partial ? "true" : "false"));
    return f;
}

double fraction(const std::vector<StSurfel>& surfels, const StSurfelGrid& grid, double yaw, const Vec3& t,
                const Vec3& pivot, double radius, double dmax) {
    if (surfels.empty()) return 0;
    int64_t agreeing = 0;
    const StRigid4 r{yaw, t};
    for (const StSurfel& s : surfels) {
        const Vec3 q = transformPoint(s.p, r, pivot);
        const Vec3 nn = turnNormal(s.normal, yaw);
        for (int64_t i : grid.around(q)) {
            const StSurfel& g = grid.surfels()[size_t(i)];
            const Vec3 d = q - g.p;
            if (dot(d, d) < radius * radius && std::abs(dot(nn, g.normal)) > 0.9 && std::abs(dot(g.normal, d)) < dmax) {
                ++agreeing;
                break;
            }
        }
    }
    return double(agreeing) / double(surfels.size());
}

void apply(StCloud& cloud, const StRigid4& r, const Vec3& pivot) {
    cloud.center = transformPoint(cloud.center, r, pivot);
    for (StSample& s : cloud.samples) s.p = transformPoint(s.p, r, pivot);
    const Vec3 carried = transformPoint(cloud.pivot + cloud.shift, r, pivot);
    cloud.shift = carried - cloud.pivot;
    cloud.yaw += r.yaw;
}

Zone zoneSurfels(const std::vector<StSample>& zone, const std::vector<StSample>& reference, double size, double near) {
    std::vector<StSurfel> points;
    for (size_t i = 0; i < reference.size(); i += 7) points.push_back({reference[i].p, {0, 0, 1}});
    const StSurfelGrid grid(std::move(points), near);
    std::vector<StSample> retained;
    for (const StSample& s : zone) {
        for (int64_t i : grid.around(s.p)) {
            const Vec3 d = grid.surfels()[size_t(i)].p - s.p;
            if (dot(d, d) < near * near) {
                retained.push_back(s);
                break;
            }
        }
    }
    const StSurfaceMap map(retained, size);
    Zone out;
    for (const StSurfel& s : map.surfaces()) (std::abs(s.normal.z) < 0.5 ? out.vertical : out.horizontal).push_back(s);
    return out;
}

}  // namespace talvex::StRegistration

/*
 * Brings station clouds into one frame by matching small planar patches (surfels) between pairs of
 * stations, with four unknowns per station: a yaw and a translation. Samples become one surfel per
 * cell; a pairwise fit moves a later station onto an earlier one and is judged on surfels kept out
 * of the solve. The accepted links form a graph whose poses are optimised together, checked for
 * loops that disagree, and then applied to the clouds. Fits, poses and the final move all turn
 * about the same pivot, the mean of the station centres, so it must not change between those
 * steps. Level, group and trajectory linking run last, on clouds already moved.
 */
#include "engine/stations/stations_registration.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <unistd.h>

#include <unordered_set>

#include "engine/core/common/env.h"
#include "engine/core/common/parallel.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/geometry/dense.h"
#include "engine/stations/group_link.h"
#include "engine/stations/level_link.h"

namespace talvex {

namespace {

bool finite(const Vec3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// Orders cells by x, then y, then z, so that the surfel list comes out in the same cell order
// whatever order the samples arrive in.
bool cellLess(const StCell& a, const StCell& b) {
    if (a.x != b.x) return a.x < b.x;
    if (a.y != b.y) return a.y < b.y;
    return a.z < b.z;
}

// A thin planar patch of the points, or nothing.
std::optional<StSurfel> fitSurfel(const std::vector<Vec3>& pts) {
    const size_t n = pts.size();
    // Under 8 points the spread says too little about a plane; this also keeps the division by n
    // below away from zero.
    if (n < 8) return std::nullopt;
    Vec3 m;
    for (const Vec3& p : pts) m += p;
    m = m / double(n);
    Mat3 S = Mat3::zero();
    // The scatter is summed, not averaged, so its eigenvalues are n times the variances along the
    // axes; the first threshold below therefore scales with n.
    for (const Vec3& p : pts) S = add(S, outer(p - m, p - m), 1.0);
    const Eigen3 e = eigenSymmetric3(S);
    std::array<int, 3> order = {0, 1, 2};
    // Sorts indices rather than values, so that order[0] still names the eigenvector column
    // belonging to the smallest eigenvalue.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return e.values[a] < e.values[b]; });
    const double l0 = e.values[order[0]], l1 = e.values[order[1]], l2 = e.values[order[2]];
    // The middle axis needs a variance above 5e-5 m² (about 7 mm of spread), the thickness must be
    // small against it, and the patch must not be a mere line. With spreads of 10, 5 and 1 cm the
    // variances are 0.01, 0.0025 and 0.0001: the ratios 0.04 and 0.25 pass.
    const bool accepted = l1 > 5e-5 * double(n) && l0 / std::max(l1, 1e-12) < 0.12 && l1 / std::max(l2, 1e-12) > 0.03;
    if (!accepted) return std::nullopt;
    // The direction of least spread is the normal, and its sign is arbitrary. Code comparing
    // normals must take the absolute value of the dot product, as the matching loops below do.
    return StSurfel{m, e.vectors.col(order[0])};
}

}  // namespace

// Groups the samples by cell, then fits one surfel per cell. Cells whose points do not form a
// plane leave no entry, so surfaces() may be much shorter than the list of occupied cells.
StSurfaceMap::StSurfaceMap(const std::vector<StSample>& samples, double size) : size_(size) {
    std::unordered_map<StCell, size_t, StCellHash> index;
    std::vector<StCell> occupied;
    std::vector<std::vector<Vec3>> points;
    for (const StSample& s : samples) {
        // Positions the data model does not allow are left out.
        const auto cell = finite(s.p) ? cellOf(s.p, size) : std::nullopt;
        if (!cell) continue;
        // The index gives each cell its slot in both occupied and points, which must grow together
        // for the slot to stay valid.
        const auto [it, fresh] = index.try_emplace(*cell, occupied.size());
        if (fresh) {
            occupied.push_back(*cell);
            points.emplace_back();
        }
        points[it->second].push_back(s.p);
    }
    // Surfels are stored in cell order because the fit and the score visit them by index with a
    // stride: the order decides which ones are sampled and which are held out.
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

// Takes ready-made surfels instead of samples. The list keeps its order and all its entries, but
// the lookup holds one per cell: when two share a cell, the later one is found by nearest().
StSurfaceMap StSurfaceMap::fromSurfels(std::vector<StSurfel> surfels, double size) {
    StSurfaceMap map(size);
    map.surfaces_ = std::move(surfels);
    for (size_t i = 0; i < map.surfaces_.size(); ++i) {
        const Vec3& p = map.surfaces_[i].p;
        if (const auto cell = finite(p) ? cellOf(p, size) : std::nullopt) map.cells_[*cell] = int64_t(i);
    }
    return map;
}

// Finds the surfel whose centre point, not whose plane, is closest to p and strictly within the
// radius; a surfel exactly at the radius is not returned.
std::optional<StSurfel> StSurfaceMap::nearest(const Vec3& p, double radius) const {
    const auto c = finite(p) ? cellOf(p, size_) : std::nullopt;
    // Written as a negation so that a NaN radius is refused along with zero and negative ones.
    if (!c || !(radius > 0)) return std::nullopt;
    // Rings of cells to visit around p's own. With 0.3 m cells a radius of 0.28 gives 1 ring (27
    // cells), while 0.65 gives 3 rings (343 cells), so the cost climbs quickly with the radius.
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
                // The strict comparison keeps the first surfel met when two are equally far, so
                // the result follows the fixed loop order and not the hash order.
                if (d2 < best) {
                    best = d2;
                    answer = &s;
                }
            }
    if (!answer) return std::nullopt;
    return *answer;
}

// Unlike the surface map, a cell here lists every surfel that falls in it. Surfels with no valid
// cell stay in surfels() but are not returned by around().
StSurfelGrid::StSurfelGrid(std::vector<StSurfel> surfels, double size) : surfels_(std::move(surfels)), size_(size) {
    for (size_t i = 0; i < surfels_.size(); ++i) {
        const auto cell = finite(surfels_[i].p) ? cellOf(surfels_[i].p, size_) : std::nullopt;
        if (cell) cells_[*cell].push_back(int64_t(i));
    }
}

// Returns candidates by index with no distance test. The 27 cells are sure to cover a distance of
// one cell size around p, so a caller's search radius must not exceed the grid's size.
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

// These three refusals come from fit() before any scoring; the other reasons are worded by
// decide() and run().
constexpr const char* kNoOverlap = "recouvrement insuffisant";
constexpr const char* kAmbiguous = "géométrie ambiguë : direction non contrainte";
constexpr const char* kTooLarge = "correction trop grande : raccord à reprendre";

using M4 = std::array<double, 16>;

// The value is not looked at, so setting the variable to 0 turns the output on as well.
bool condDebug() { return getEnv("DODUZ_STATIONS_COND_DEBUG").has_value(); }

// Sends text and newline to standard error in a single call, bypassing stream buffers. A failed or
// partial write is deliberately ignored, since it must not disturb the fit.
void debugLine(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(2, text.data(), text.size());
}

}  // namespace

// Turns x about the vertical line through the pivot, then translates; height changes by t.z alone.
// With yaw 90°, pivot (1, 0, 0) and t (0, 0, 1), the point (2, 0, 0) goes to (1, 1, 0) and then to
// (1, 1, 1).
Vec3 transformPoint(const Vec3& x, const StRigid4& r, const Vec3& pivot) {
    const double c = std::cos(r.yaw), s = std::sin(r.yaw);
    const Vec3 d = x - pivot;
    return Vec3{c * d.x - s * d.y, s * d.x + c * d.y, d.z} + pivot + r.t;
}

// A normal is a direction, so it takes the turn but neither the pivot nor the translation.
Vec3 turnNormal(const Vec3& n, double yaw) {
    const double c = std::cos(yaw), s = std::sin(yaw);
    return {c * n.x - s * n.y, s * n.x + c * n.y, n.z};
}

// The inverse about the same pivot: the translation is turned back by the yaw and negated, and the
// pivot itself drops out. For yaw 90° and t (1, 0, 0) it gives yaw −90° and t (0, 1, 0). Using it
// with another pivot would not undo the move.
StRigid4 inverse(const StRigid4& r) {
    const double c = std::cos(-r.yaw), s = std::sin(-r.yaw);
    return {-r.yaw, {-(c * r.t.x - s * r.t.y), -(s * r.t.x + c * r.t.y), -r.t.z}};
}

// The stride must be even: the fit then visits even indices, while held-out scoring starts at 1
// and visits odd ones. 3500 surfels give 3, lowered to 2; 5000 give 5, lowered to 4.
int64_t fitStride(int64_t n) {
    if (n < 2000) return 2;
    int64_t s = n / 1000;
    if (s % 2 == 1) --s;
    return s;
}

// Full weight up to 3.5 cm from the plane, then falling as 1/d, so a match 7 cm off counts half.
// This keeps wrong pairs from dominating the sum of squares.
double huberWeight(double d) { return std::abs(d) < 1e-9 ? 1.0 : std::min(1.0, 0.035 / std::abs(d)); }

// Names the 20 cm cell holding p as one integer, used to count each cell once in gatherMatches.
int64_t cellKey(const Vec3& p) {
    // Unsigned arithmetic: the Part's bits, and no signed overflow for cells beyond their range.
    const uint64_t i = uint64_t(int64_t(std::floor(p.x / 0.2))), j = uint64_t(int64_t(std::floor(p.y / 0.2))),
                   l = uint64_t(int64_t(std::floor(p.z / 0.2)));
    // Each index is shifted by 2^20 to make it non-negative and given its own 21 bits, starting at
    // bits 0, 21 and 42. Keys are distinct for indices from −2^20 to 2^20 − 1, roughly 200 km
    // either way. The cell (0, 0, 0) sets bits 20, 41 and 62.
    return int64_t((i + (uint64_t(1) << 20)) | (j * (uint64_t(1) << 21) + (uint64_t(1) << 41)) |
                   (l * (uint64_t(1) << 42) + (uint64_t(1) << 62)));
}

// Rates how well a 4 × 4 system (yaw first, then x, y, z) pins down its unknowns, from 0 for a
// free direction upwards. It is the smaller of two figures: weakest over strongest translation
// direction, and the part of the yaw information that no translation can imitate.
double conditionOf(const M4& H) {
    Mat3 M;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) M(r, c) = H[size_t((r + 1) * 4 + c + 1)];
    const Eigen3 e = eigenSymmetric3(M);
    const double lmin = std::min({e.values.x, e.values.y, e.values.z});
    const double lmax = std::max({e.values.x, e.values.y, e.values.z});
    // Matches on parallel walls and a floor alone say nothing about sliding along the walls: the
    // smallest eigenvalue is then near zero, and so is the ratio.
    const double ratio = lmin / std::max(lmax, 1e-9);
    Matrix m(9);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m[size_t(r * 3 + c)] = M(r, c);
    const std::vector<double> s = {H[1], H[2], H[3]};
    const auto x = solveSPDn(m, s, 3);
    // A translation block that cannot be solved has an unconstrained direction, so it gets the
    // worst rating instead of an error.
    if (!x) return 0;
    // What remains of the yaw term once the best translation has absorbed what it can, relative to
    // the whole. With H[0] = 10 and 9.9 absorbed the share is 0.01, under the 0.012 that fit()
    // asks for.
    const double share = std::max(0.0, (H[0] - (s[0] * (*x)[0] + s[1] * (*x)[1] + s[2] * (*x)[2])) / std::max(H[0], 1e-9));
    return std::min(ratio, share);
}

// Moves the surfels of a by the transform and measures their agreement with b. The result is
// one-sided: surfaces of b without a counterpart in a do not lower it, which is why judgeFit()
// calls it both ways.
Score score(const StSurfaceMap& a, const StSurfaceMap& b, const StRigid4& transform, const Vec3& pivot, bool holdout) {
    const auto& surf = a.surfaces();
    const size_t n = surf.size();
    // Thins large maps: 12000 surfels give a step of 2. With holdout the stride doubles and starts
    // at 1, so the visited indices stay odd whatever the step.
    const size_t step = n < 5000 ? 1 : n / 5000;
    std::vector<double> distances;
    int64_t tried = 0;
    for (size_t i = holdout ? 1 : 0; i < n; i += holdout ? 2 * step : step) {
        ++tried;
        const Vec3 q = transformPoint(surf[i].p, transform, pivot);
        const Vec3 nn = turnNormal(surf[i].normal, transform.yaw);
        const auto m = b.nearest(q, 0.28);
        if (!m) continue;
        // The distance is taken to the plane of b's surfel, not to its point, since two stations
        // do not sample a wall at the same spots.
        const double d = std::abs(dot(m->normal, q - m->p));
        // Normals must agree within about 26° (cosine 0.9) and the planes within 10 cm. A surfel
        // that fails still counts as tried, and so lowers the overlap.
        if (std::abs(dot(nn, m->normal)) > 0.9 && d < 0.1) distances.push_back(d);
    }
    std::sort(distances.begin(), distances.end());
    Score s;
    s.count = int64_t(distances.size());
    // With no match the residual is set to 1 m, far above each limit in decide(), so an empty
    // score cannot pass as a precise one. For 20 distances the entry taken is index 18.
    s.p90 = distances.empty() ? 1.0 : distances[std::min(distances.size() * 9 / 10, distances.size() - 1)];
    s.overlap = double(s.count) / double(std::max<int64_t>(tried, 1));
    return s;
}

// Accepts a correction if it does not worsen the agreement that existed without it and if its
// overlap, residual and match count pass one of two sets of limits.
Decision decide(const Score& fwd, const Score& rev, const Score& base, bool weak, double condC) {
    Decision d;
    // The worse of the two directions counts, so a small map lying wholly inside a large one is
    // judged on the large one's lower overlap.
    const double overlap = std::min(fwd.overlap, rev.overlap), residual = std::max(fwd.p90, rev.p90);
    // A loss of 0.025 in overlap is tolerated, and up to 0.08 if the residual drops by more than a
    // quarter. From a base of 0.50 and 4 cm, 0.48 passes outright, while 0.44 passes only with a
    // residual under 3 cm.
    d.improved = fwd.overlap >= base.overlap - 0.025 || (fwd.overlap >= base.overlap - 0.08 && 0.75 * base.p90 > fwd.p90);
    d.standard = overlap > 0.24 && residual < 0.055;
    // Less overlap is accepted in exchange for a residual under 2.5 cm. Above 0.16 suffices when
    // the weak directions were left out of the solve; otherwise it takes above 0.18 and a
    // condition over 0.1.
    d.partial = residual < 0.025 && ((weak && overlap > 0.16) || (overlap > 0.18 && condC > 0.1));
    const bool enough60 = fwd.count >= 60 && rev.count >= 60, enough100 = fwd.count >= 100 && rev.count >= 100;
    // A looser residual must be backed by more evidence: 100 matches each way instead of 60.
    const bool standardHolds = d.standard && (residual < 0.025 ? enough60 : enough100);
    const bool partialHolds = d.partial && enough60;
    d.accepted = d.improved && (standardHolds || partialHolds);
    // The order of the tests matters: a weak fit is announced as such even when it also meets the
    // standard limits, so that the reason shows the free directions.
    if (d.accepted && weak) d.reason = "directions contraintes recalées, direction faible tenue par la trajectoire";
    else if (d.accepted && standardHolds) d.reason = "raccord réciproque vérifié";
    else if (d.accepted) d.reason = "recouvrement partiel, forte précision réciproque";
    else if (d.improved) d.reason = "recouvrement ou résidu hors tolérance";
    else d.reason = "gain géométrique insuffisant sur les points de contrôle";
    return d;
}

namespace {

// The Gauss-Newton system of one iteration: H and b from every matched surfel
// (Huber-weighted), C from the first match in each 20 cm cell, unweighted.
struct NormalEquations {
    // Both matrices are 4 × 4, row after row, with the unknowns in the order yaw, x, y, z. H gives
    // the step; C decides which directions can be trusted, since a densely matched wall counts
    // there only by the cells it covers.
    M4 H{}, C{};
    // Holds the negative gradient, so that solving H·x = b gives the step to add, not to subtract.
    std::array<double, 4> b{};
    int64_t matches = 0;
    size_t cells = 0;
};

// Moves every stride-th surfel by the current estimate, pairs it with the nearest target surfel
// within r, and adds each accepted pair to the point-to-plane equations.
NormalEquations gatherMatches(const std::vector<StSurfel>& surf, const StSurfaceMap& target, const Vec3& pivot,
                              double yaw, const Vec3& t, double r, int64_t stride) {
    NormalEquations e;
    std::unordered_set<int64_t> keys;
    const int64_t n = int64_t(surf.size());
    const double c = std::cos(yaw), s = std::sin(yaw);
    for (int64_t i = 0; i < n; i += stride) {
        const StSurfel& sf = surf[size_t(i)];
        const Vec3 rel = sf.p - pivot;
        // The turned offset from the pivot is kept apart from q because the yaw derivative below
        // needs it without the pivot and the translation.
        const double rx = c * rel.x - s * rel.y, ry = s * rel.x + c * rel.y;
        const Vec3 q = Vec3{rx, ry, rel.z} + pivot + t;
        const Vec3 nn = turnNormal(sf.normal, yaw);
        const auto m = target.nearest(q, r);
        if (!m) continue;
        // Both this test and the next are negated comparisons, so a NaN leads to rejection instead
        // of entering the sums.
        if (!(std::abs(dot(nn, m->normal)) > 0.85)) continue;
        const double d = dot(m->normal, q - m->p);
        // The plane distance allowed shrinks with the search radius: about 36 cm at 0.65, 22 cm at
        // 0.4 and 14 cm at 0.25.
        if (!(std::abs(d) < 0.55 * r)) continue;
        const double w = huberWeight(d);
        // How the plane distance changes with each unknown. A small turn moves (rx, ry) along
        // (−ry, rx), whose product with the normal is the first entry; a translation changes the
        // distance by the normal itself. Flipping the normal flips J and d together, which leaves
        // H and b unchanged.
        const double J[4] = {m->normal.y * rx - m->normal.x * ry, m->normal.x, m->normal.y, m->normal.z};
        for (int u = 0; u < 4; ++u) {
            for (int v = 0; v < 4; ++v) e.H[size_t(u * 4 + v)] += w * J[u] * J[v];
            e.b[size_t(u)] -= w * J[u] * d;
        }
        ++e.matches;
        // The key comes from the target's point, so several surfels landing on the same target
        // cell add to C once, the first in index order.
        if (keys.insert(cellKey(m->p)).second)
            for (int u = 0; u < 4; ++u)
                for (int v = 0; v < 4; ++v) e.C[size_t(u * 4 + v)] += J[u] * J[v];
    }
    e.cells = keys.size();
    return e;
}

// The fit's state carried from one iteration to the next.
struct FitState {
    double yaw = 0;
    Vec3 t;
    // Once an iteration has used the constrained step this stays true for the rest of the fit,
    // unlike the free yaw and directions, which are cleared at each iteration.
    bool weak = false;
    double condC = 0;
    bool freeYaw = false;
    std::vector<Vec3> freeDirections;
};

// The last two are handled differently by fit(): singular abandons the current radius and goes on
// to the next, ambiguous ends the whole fit.
enum class StepOutcome { solved, singular, ambiguous };

// A well-conditioned system: the full step, lightly damped.
StepOutcome fullStep(const NormalEquations& e, std::array<double, 4>& x) {
    Matrix Hs(e.H.begin(), e.H.end());
    // Index u·5 runs down the diagonal of the 4 × 4 matrix. The small addition keeps the solve
    // stable and is negligible beside 80 or more matches.
    for (int u = 0; u < 4; ++u) Hs[size_t(u * 5)] += 1e-5;
    const auto sol = solveSPDn(Hs, std::vector<double>(e.b.begin(), e.b.end()), 4);
    if (!sol) return StepOutcome::singular;
    for (int u = 0; u < 4; ++u) x[size_t(u)] = (*sol)[size_t(u)];
    return StepOutcome::solved;
}

// A weak geometry: the step restricted to the directions the cell-counted
// system constrains, the others recorded as free.
StepOutcome constrainedStep(const NormalEquations& e, FitState& st, std::array<double, 4>& x) {
    // C chooses the directions and H gives the size of the step within them, so cell coverage
    // decides what is measurable while all the matches decide how far to go.
    const M4& C = e.C;
    const M4& H = e.H;
    std::vector<std::array<double, 4>> dirs;
    Matrix M(9);
    for (int u = 0; u < 3; ++u)
        for (int v = 0; v < 3; ++v) M[size_t(u * 3 + v)] = C[size_t((u + 1) * 4 + v + 1)];
    const std::vector<double> sC = {C[1], C[2], C[3]};
    // If the translation block cannot be solved, the yaw share cannot be computed either, and the
    // yaw is treated as free.
    if (const auto y = solveSPDn(M, sC, 3)) {
        const double share = (C[0] - (sC[0] * (*y)[0] + sC[1] * (*y)[1] + sC[2] * (*y)[2])) / std::max(C[0], 1e-9);
        // Same share and same threshold as the overall test in fit(), applied here to the yaw
        // alone.
        if (share > 0.012) dirs.push_back({1, 0, 0, 0});
    }
    st.freeYaw = dirs.empty();
    Mat3 M3;
    for (int u = 0; u < 3; ++u)
        for (int v = 0; v < 3; ++v) M3(u, v) = M[size_t(u * 3 + v)];
    const Eigen3 eig = eigenSymmetric3(M3);
    const double lmax = std::max({eig.values.x, eig.values.y, eig.values.z});
    for (int j = 0; j < 3; ++j) {
        const Vec3 uj = eig.vectors.col(j);
        // Each eigenvector is kept or freed by its strength against the strongest. Eigenvalues of
        // 200, 150 and 1 keep the first two and free the third, whose ratio is 0.005.
        if (eig.values[j] / std::max(lmax, 1e-9) > 0.012) dirs.push_back({0, uj.x, uj.y, uj.z});
        else st.freeDirections.push_back(uj);
    }
    // The strongest translation has a ratio of 1 unless its eigenvalue is below 1e-9, so this is
    // reached only when the cells say practically nothing about any translation.
    if (dirs.empty()) return StepOutcome::ambiguous;
    const size_t m = dirs.size();
    // Projects the system onto the kept directions, one unknown for each: Ar is DᵀHD and g is Dᵀb,
    // with the kept directions as the columns of D.
    Matrix Ar(m * m, 0.0);
    std::vector<double> g(m, 0.0);
    for (size_t i = 0; i < m; ++i) {
        for (size_t j = 0; j < m; ++j) {
            double v = 0;
            for (int u = 0; u < 4; ++u)
                for (int w2 = 0; w2 < 4; ++w2) v += dirs[i][size_t(u)] * H[size_t(u * 4 + w2)] * dirs[j][size_t(w2)];
            Ar[i * m + j] = v;
        }
        for (int u = 0; u < 4; ++u) g[i] += dirs[i][size_t(u)] * e.b[size_t(u)];
        Ar[i * m + i] += 1e-5;
    }
    st.weak = true;
    const auto y = solveSPDn(Ar, g, int(m));
    if (!y) return StepOutcome::singular;
    // Turns the reduced solution back into yaw and translation by adding to x, which the caller
    // must pass in as zeros. Free directions receive no step and keep their current value.
    for (size_t i = 0; i < m; ++i)
        for (int u = 0; u < 4; ++u) x[size_t(u)] += (*y)[i] * dirs[i][size_t(u)];
    return StepOutcome::solved;
}

// The held-out scores both ways and against no correction, and the verdict.
Fit judgeFit(const StSurfaceMap& a, const StSurfaceMap& b, const Vec3& pivot, const FitState& st, bool debug) {
    // Scores the held-out surfels three times: a onto b, b onto a with the inverse about the same
    // pivot, and a onto b with no correction at all.
    const StRigid4 correction{st.yaw, st.t};
    const Score fwd = score(a, b, correction, pivot, true);
    const Score rev = score(b, a, inverse(correction), pivot, true);
    // The comparison is with the identity, not with the seed, so a fit started from a wide search
    // must still beat leaving the station where it was.
    const Score base = score(a, b, StRigid4{}, pivot, true);
    const Decision d = decide(fwd, rev, base, st.weak, st.condC);
    Fit f;
    f.correction = correction;
    f.overlap = std::min(fwd.overlap, rev.overlap);
    f.residual = std::max(fwd.p90, rev.p90);
    f.condition = st.condC;
    f.accepted = d.accepted;
    f.reason = d.reason;
    f.freeYaw = st.freeYaw;
    f.freeDirections = st.freeDirections;
    if (debug)
        debugLine("fit-debug: ovl=" + formatFixed(f.overlap, 3) + " p90=" + formatFixed(f.residual, 3) + " cond=" +
                  formatFixed(st.condC, 4) + " faible=" + (st.weak ? "true" : "false") + " avant=" +
                  formatInt(fwd.count) + " arriere=" + formatInt(rev.count) + " ameliore=" +
                  (d.improved ? "true" : "false") + " standard=" + (d.standard ? "true" : "false") +
                  " partiel=" + (d.partial ? "true" : "false"));
    return f;
}

}  // namespace

// Gauss-Newton from the seed with three shrinking search radii: the wide one finds the surfaces,
// the narrow ones discard the wrong pairs. The result carries a onto b.
Fit fit(const StSurfaceMap& a, const StSurfaceMap& b, const Vec3& pivot, const StRigid4& seed, bool lockZ) {
    FitState st;
    st.yaw = seed.yaw;
    st.t = seed.t;
    const auto& surf = a.surfaces();
    const int64_t n = int64_t(surf.size());
    const int64_t stride = fitStride(n);
    const bool debug = condDebug();
    // A refusal still reports the correction reached so far, for information; the overlap and
    // residual keep the defaults of Fit.
    auto failure = [&](const char* reason, double condition) {
        Fit f;
        f.correction = {st.yaw, st.t};
        f.condition = condition;
        f.reason = reason;
        return f;
    };
    for (double r : {0.65, 0.4, 0.25}) {
        for (int iteration = 0; iteration < 10; ++iteration) {
            if (n == 0) return failure(kNoOverlap, 0);
            const NormalEquations e = gatherMatches(surf, b, pivot, st.yaw, st.t, r, stride);
            // Checked at every iteration, so a fit that drifts away from its matches, or loses
            // them as the radius shrinks, is refused even if it began well.
            if (e.matches < 80) return failure(kNoOverlap, 0);
            // The condition of H serves the debug line alone; decisions use the one of C.
            const double condH = conditionOf(e.H);
            st.condC = conditionOf(e.C);
            if (debug)
                debugLine("cond-debug: cases=" + formatInt((long long)e.cells) + " ancien=" + formatFixed(condH, 4) +
                          " nouveau=" + formatFixed(st.condC, 4));
            std::array<double, 4> x{};
            // Cleared before each step so that the fit ends up describing the geometry of its last
            // iteration, not a union of all of them.
            st.freeYaw = false;
            st.freeDirections.clear();
            const StepOutcome step = st.condC > 0.012 ? fullStep(e, x) : constrainedStep(e, st, x);
            if (step == StepOutcome::ambiguous) return failure(kAmbiguous, st.condC);
            if (step == StepOutcome::singular) break;
            // A single step is limited to about 1.4° and 12 cm (10 cm in height), so that pairs
            // matched wrongly at the start cannot throw the estimate out of reach of the right
            // ones.
            st.yaw += std::clamp(x[0], -0.025, 0.025);
            st.t.x += std::clamp(x[1], -0.12, 0.12);
            st.t.y += std::clamp(x[2], -0.12, 0.12);
            // With lockZ the height is still solved for but not applied; its step also still
            // counts in the stopping test below.
            if (!lockZ) st.t.z += std::clamp(x[3], -0.1, 0.1);
            // The limits are 8° and 0.8 m from the seed, not from zero: a wide search may
            // therefore start the fit at 20° and have it accepted near there.
            if (std::abs(st.yaw - seed.yaw) > 0.13962634015954636 || norm(st.t - seed.t) > 0.8)
                return failure(kTooLarge, st.condC);
            // Ends only the current radius; the next one pairs the surfels again with tighter
            // limits.
            if (std::abs(x[0]) < 5e-5 && std::sqrt(x[1] * x[1] + x[2] * x[2] + x[3] * x[3]) < 5e-4) break;
        }
    }
    return judgeFit(a, b, pivot, st, debug);
}

// Share of the surfels that, once moved, agree with at least one surfel of the grid. The radius
// must not exceed the grid's cell size, or neighbours beyond the 27 cells would be missed.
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
                // One agreeing neighbour is enough; without this exit a surfel could be counted
                // several times and the share could pass 1.
                break;
            }
        }
    }
    return double(agreeing) / double(surfels.size());
}

// Moves the centre and the samples, and updates the recorded pivot, shift and yaw so that they
// describe the same total motion.
void apply(StCloud& cloud, const StRigid4& r, const Vec3& pivot) {
    cloud.center = transformPoint(cloud.center, r, pivot);
    for (StSample& s : cloud.samples) s.p = transformPoint(s.p, r, pivot);
    // The cloud's own pivot stays fixed, so the new shift is where its shifted pivot lands, minus
    // that pivot. With cloud pivot and shift at zero and a 90° turn about (1, 0, 0), the origin
    // lands on (1, −1, 0), which becomes the shift; the yaws simply add up.
    const Vec3 carried = transformPoint(cloud.pivot + cloud.shift, r, pivot);
    cloud.shift = carried - cloud.pivot;
    cloud.yaw += r.yaw;
}

namespace {

// Reference points for "is any of them strictly within `near` of p": filed
// under cells of size `near` (the 27 around p's cell hold every candidate),
// and within a cell by boxes an eighth of that size, so that a box wholly
// inside or wholly outside the sphere settles all its points at once and only
// boxes crossing the sphere's surface have their points measured. The answer
// is the one a test of every point in the 27 cells gives.
class NearTest {
public:
    // Files the points in two levels, then lays them out in one array so that each box is a plain
    // range of it. The hash order changes the order of the boxes but not the answer.
    NearTest(const std::vector<StSample>& reference, double near) : near_(near), fine_(near / 8) {
        std::unordered_map<StCell, std::unordered_map<StCell, std::vector<Vec3>, StCellHash>, StCellHash> filed;
        // One reference sample in seven is enough to tell nearness in a dense cloud; the test is
        // exact with respect to those retained, not to the whole list.
        for (size_t i = 0; i < reference.size(); i += 7) {
            const Vec3& p = reference[i].p;
            const auto c = finite(p) ? cellOf(p, near_) : std::nullopt;
            if (!c) continue;
            // A point whose small box cannot be named is measured on its own.
            const auto f = cellOf(p, fine_);
            filed[*c][f ? *f : kLoose].push_back(p);
        }
        for (auto& [cell, boxes] : filed) {
            std::vector<Box>& list = cells_[cell];
            for (auto& [key, members] : boxes) {
                Box b;
                const double inf = std::numeric_limits<double>::infinity();
                if (key == kLoose) {
                    // An infinite box is at distance zero and has infinite reach, so neither
                    // shortcut below applies and its points are measured one by one.
                    b.lo = {-inf, -inf, -inf};
                    b.hi = {inf, inf, inf};
                } else {
                    // Widened a little so that rounding never leaves a point outside.
                    const double m = 1e-6 * (1 + std::abs(double(key.x)) * fine_ + std::abs(double(key.y)) * fine_ +
                                             std::abs(double(key.z)) * fine_);
                    // The corners are the key times the box side, then one side further: with near
                    // at 0.8 the side is 0.1, and key 3 covers 0.3 to 0.4 before widening.
                    b.lo = Vec3{double(key.x), double(key.y), double(key.z)} * fine_ - Vec3{m, m, m};
                    b.hi = Vec3{double(key.x + 1), double(key.y + 1), double(key.z + 1)} * fine_ + Vec3{m, m, m};
                }
                b.begin = points_.size();
                points_.insert(points_.end(), members.begin(), members.end());
                b.end = points_.size();
                list.push_back(b);
            }
        }
    }

    bool operator()(const Vec3& p) const {
        const auto c = finite(p) ? cellOf(p, near_) : std::nullopt;
        if (!c) return false;
        const double r2 = near_ * near_;
        for (int64_t dx = -1; dx <= 1; ++dx)
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dz = -1; dz <= 1; ++dz) {
                    const auto it = cells_.find(StCell(c->x + dx, c->y + dy, c->z + dz));
                    if (it == cells_.end()) continue;
                    for (const Box& b : it->second) {
                        // lo2 and hi2 are the squared distances from p to the nearest and to the
                        // farthest point of the box. For p at the origin and a box from 0.1 to 0.2
                        // on each axis they are 0.03 and 0.12.
                        double lo2 = 0, hi2 = 0;
                        for (int k = 0; k < 3; ++k) {
                            const double below = b.lo[k] - p[k], above = p[k] - b.hi[k];
                            const double gap = std::max({below, above, 0.0});
                            const double reach = std::max(std::abs(p[k] - b.lo[k]), std::abs(b.hi[k] - p[k]));
                            lo2 += gap * gap;
                            hi2 += reach * reach;
                        }
                        // The slack of 1e-9 in both shortcuts leaves boxes that barely touch the
                        // sphere to the exact measure, so rounding cannot change the answer.
                        if (lo2 >= r2 * (1 + 1e-9)) continue;
                        // Valid because a box exists only if a point was filed in it: when the
                        // whole box is inside the sphere, so is that point.
                        if (hi2 < r2 * (1 - 1e-9)) return true;
                        for (size_t i = b.begin; i < b.end; ++i) {
                            const Vec3 d = points_[i] - p;
                            if (dot(d, d) < r2) return true;
                        }
                    }
                }
        return false;
    }

private:
    struct Box {
        Vec3 lo, hi;
        // Half-open range of the box's points in points_, stored as indices because that array is
        // still growing while the boxes are built.
        size_t begin = 0, end = 0;
    };
    // Key for points that have no small cell of their own; they share one box within their large
    // cell.
    inline static const StCell kLoose{std::numeric_limits<int64_t>::min(), 0, 0};
    double near_, fine_;
    std::unordered_map<StCell, std::vector<Box>, StCellHash> cells_;
    std::vector<Vec3> points_;
};

}  // namespace

// Keeps the zone's samples lying close to the reference, fits surfels to them, and separates walls
// from floors and ceilings.
Zone zoneSurfels(const std::vector<StSample>& zone, const std::vector<StSample>& reference, double size, double near) {
    // The samples are shared out between workers and kept in their order.
    const NearTest close(reference, near);
    // One byte per sample, so that workers can write neighbouring entries at the same time;
    // vector<bool> packs several into one byte and would make those writes collide.
    std::vector<char> kept(zone.size(), 0);
    parallelFor(int64_t(zone.size()), [&](int64_t begin, int64_t end) {
        for (int64_t k = begin; k < end; ++k) kept[size_t(k)] = close(zone[size_t(k)].p);
    });
    std::vector<StSample> retained;
    for (size_t k = 0; k < zone.size(); ++k)
        if (kept[k]) retained.push_back(zone[k]);
    const StSurfaceMap map(retained, size);
    Zone out;
    // 0.5 is the cosine of 60°: a normal more than 60° from the vertical makes a vertical surface,
    // and everything else, slopes included, goes with the horizontal ones.
    for (const StSurfel& s : map.surfaces()) (std::abs(s.normal.z) < 0.5 ? out.vertical : out.horizontal).push_back(s);
    return out;
}

}  // namespace talvex::StRegistration

// ---- Wide search, link graph and optimisation --------------------------------

namespace talvex::StRegistration {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The agreement of sampled surfels with a grid under a candidate transform.
// Each grid cell's 27-cell neighbourhood is gathered once, so a surfel test
// is one lookup instead of 27 over the tens of thousands of candidates; a
// surfel agrees with some neighbour or none whatever the order they are
// tried in, so the agreement is the same.
class Agreement {
public:
    // The sampled list is held by reference, so it must outlive this object; the grid's surfels
    // are copied, so the grid is needed only during construction.
    Agreement(const std::vector<const StSurfel*>& sampled, const StSurfelGrid& grid, const Vec3& c)
        : sampled_(sampled), size_(grid.size()), c_(c) {
        const auto& cells = grid.cells();
        std::unordered_map<StCell, std::vector<int32_t>, StCellHash> around;
        around.reserve(cells.size() * 4);
        for (const auto& [cell, members] : cells)
            for (int64_t dx = -1; dx <= 1; ++dx)
                for (int64_t dy = -1; dy <= 1; ++dy)
                    for (int64_t dz = -1; dz <= 1; ++dz) {
                        // Each occupied cell hands its surfels to the 27 cells around it, itself
                        // included. Empty cells beside a surface therefore get an entry too, and a
                        // point falling there still finds its neighbours.
                        auto& list = around[StCell(cell.x + dx, cell.y + dy, cell.z + dz)];
                        for (int64_t k : members) list.push_back(int32_t(k));
                    }
        neighbours_.reserve(around.size());
        for (auto& [cell, list] : around) {
            std::sort(list.begin(), list.end());
            // Stores where the cell's run starts in flat_ and its length, before the run is
            // appended.
            neighbours_.emplace(cell, std::pair<size_t, size_t>{flat_.size(), list.size()});
            for (int32_t k : list) flat_.push_back(grid.surfels()[size_t(k)]);
        }
    }
    // Returns the share of sampled surfels that agree, turning about c and not about the common
    // pivot. The radius must stay within the grid's cell size; the constructor gathers nothing
    // farther away.
    double operator()(double yaw, const Vec3& t, double radius, double ndot, double dmax) const {
        const double cs = std::cos(yaw), sn = std::sin(yaw);
        int64_t agreeing = 0;
        for (const StSurfel* s : sampled_) {
            const Vec3 d = s->p - c_;
            const Vec3 q = Vec3{cs * d.x - sn * d.y, sn * d.x + cs * d.y, d.z} + c_ + t;
            const Vec3 nn{cs * s->normal.x - sn * s->normal.y, sn * s->normal.x + cs * s->normal.y, s->normal.z};
            const auto cell = cellOf(q, size_);
            // A surfel moved to where there is nothing to meet is skipped here but still counts in
            // the divisor, so it lowers the share.
            if (!cell) continue;
            const auto it = neighbours_.find(*cell);
            if (it == neighbours_.end()) continue;
            const StSurfel* g = flat_.data() + it->second.first;
            for (const StSurfel* e = g + it->second.second; g != e; ++g) {
                const Vec3 v = q - g->p;
                if (dot(v, v) < radius * radius && std::abs(dot(nn, g->normal)) > ndot &&
                    std::abs(dot(g->normal, v)) < dmax) {
                    ++agreeing;
                    break;
                }
            }
        }
        return double(agreeing) / double(std::max<size_t>(sampled_.size(), 1));
    }

private:
    const std::vector<const StSurfel*>& sampled_;
    double size_;
    Vec3 c_;
    // Per cell, the grid surfels of the 27 cells around it, copied in a row.
    std::unordered_map<StCell, std::pair<size_t, size_t>, StCellHash> neighbours_;
    std::vector<StSurfel> flat_;
};

}  // namespace

// Tries a whole lattice of yaws and offsets about c for pairs too far apart for the local fit,
// then refines around the best one. It returns a seed, not a verdict: the caller must still run
// fit() from it.
std::optional<WideResult> wideSearch(const StSurfaceMap& a, const StSurfaceMap& b, const Vec3& c) {
    const auto& sa = a.surfaces();
    if (sa.size() < 100 || b.surfaces().size() < 100) return std::nullopt;
    // Keeps between 400 and 799 surfels of larger maps, since each one is tested for every
    // candidate: 1000 surfels give a step of 2 and 500 samples.
    const size_t step = sa.size() < 400 ? 1 : sa.size() / 400;
    std::vector<const StSurfel*> sampled;
    for (size_t i = 0; i < sa.size(); i += step) sampled.push_back(&sa[i]);
    // The cell size equals the widest radius used below, 0.35, which is the largest the 27-cell
    // neighbourhood can serve.
    const StSurfelGrid grid(b.surfaces(), 0.35);
    const Agreement agree(sampled, grid, c);
    const double identity = agree(0, {}, 0.35, 0.85, 0.12);
    // The candidate loops run one outer value per worker; each keeps its first
    // strictly better candidate and the outer values are then met in loop
    // order: the same winner as one pass through the loops.
    struct Best {
        double value = -1, yaw = 0;
        Vec3 t;
    };
    auto searchOver = [&](const std::vector<double>& outer, const auto& inner) {
        std::vector<Best> local(outer.size());
        parallelFor(int64_t(outer.size()), [&](int64_t begin, int64_t end) {
            for (int64_t k = begin; k < end; ++k) local[size_t(k)] = inner(outer[size_t(k)]);
        });
        // Starts at −1, below any share, so the first candidate replaces it even when nothing
        // agrees. Strict comparison then favours the earliest of equal candidates.
        Best overall;
        for (const Best& b : local)
            if (b.value > overall.value) overall = b;
        return overall;
    };
    std::vector<double> yaws;
    // 21 yaws, each with 21 × 21 × 3 offsets, make 27783 candidates. The small excess in the upper
    // bounds keeps rounding in the additions from dropping the last value.
    for (double psi = -30; psi <= 30.0001; psi += 3) yaws.push_back(psi);
    const Best coarse = searchOver(yaws, [&](double psi) {
        Best b;
        for (double tx = -2.5; tx <= 2.5001; tx += 0.25)
            for (double ty = -2.5; ty <= 2.5001; ty += 0.25)
                for (double tz : {-0.3, 0.0, 0.3}) {
                    const double v = agree(psi * kPi / 180, {tx, ty, tz}, 0.35, 0.85, 0.12);
                    if (v > b.value) b = {v, psi, {tx, ty, tz}};
                }
        return b;
    });
    // The coarse yaw is in degrees; the refinement stores its own in radians, which is the one
    // returned.
    const double best = coarse.value, bestYaw = coarse.yaw;
    const Vec3 bestT = coarse.t;
    // The winner must clearly stand out from doing nothing: an identity agreement of 0.04 asks for
    // more than 0.15, one of 0.10 for more than 0.30.
    if (!(best > std::max(0.15, 3 * identity))) return std::nullopt;
    std::vector<double> offsets;
    for (double dy = -3; dy <= 3.0001; dy += 0.5) offsets.push_back(dy);
    const Best fine = searchOver(offsets, [&](double dy) {
        Best b;
        for (double ox = -0.3; ox <= 0.3001; ox += 0.05)
            for (double oy = -0.3; oy <= 0.3001; oy += 0.05)
                for (double oz = -0.45; oz <= 0.4501; oz += 0.05) {
                    // The refinement moves around the coarse winner in 5 cm and half-degree steps,
                    // with a tighter radius, normal and plane distance, so the coarse grid's
                    // tolerance does not remain in the seed.
                    const Vec3 cand = bestT + Vec3{ox, oy, oz};
                    const double yawRad = (bestYaw + dy) * kPi / 180;
                    const double v = agree(yawRad, cand, 0.2, 0.9, 0.05);
                    if (v > b.value) b = {v, yawRad, cand};
                }
        return b;
    });
    const double yaw = fine.yaw;
    const Vec3 t = fine.t;
    // Reports the coarse agreement, not the fine one, because the identity was measured with the
    // same coarse tolerances and the two can be compared.
    return WideResult{{yaw, t}, best, identity};
}

namespace {

// A link's disagreement (yaw, then translation) without what its fit left
// unconstrained: there the correction only repeats the trajectory, and
// counting it would pull a station away from the links that did measure it.
std::array<double, 4> heldOnly(const Fit& f, std::array<double, 4> r) {
    // A free yaw is dropped whole; each free translation is removed by projection. With (1, 0, 0)
    // free, a disagreement of (0.30, 0.02, 0) becomes (0, 0.02, 0). The directions come from one
    // symmetric matrix and are perpendicular, so their order does not matter.
    if (f.freeYaw) r[0] = 0;
    for (const Vec3& u : f.freeDirections) {
        const double along = u.x * r[1] + u.y * r[2] + u.z * r[3];
        r[1] -= along * u.x;
        r[2] -= along * u.y;
        r[3] -= along * u.z;
    }
    return r;
}

}  // namespace

// Numbers the groups of stations joined by accepted links, giving one label per station. Edge
// indices must lie within count.
std::vector<int64_t> components(int64_t count, const std::vector<Edge>& edges) {
    std::vector<int64_t> label(size_t(std::max<int64_t>(count, 0)));
    for (size_t k = 0; k < label.size(); ++k) label[k] = int64_t(k);
    for (const Edge& e : edges) {
        if (!e.fit.accepted) continue;
        const int64_t from = label[size_t(e.j)], to = label[size_t(e.i)];
        // Relabels the whole group of one end, not just that station, so links may come in any
        // order.
        for (int64_t& l : label)
            if (l == from) l = to;
    }
    std::vector<int64_t> distinct = label;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<int64_t> out;
    // Compresses the surviving labels to 0, 1, 2 and so on: four stations linked 0–1 and 2–3 carry
    // 0, 0, 2, 2 and come out as 0, 0, 1, 1.
    for (int64_t l : label) out.push_back(int64_t(std::lower_bound(distinct.begin(), distinct.end(), l) - distinct.begin()));
    return out;
}

// Finds one pose per station that best satisfies all the accepted links at once, by Gauss-Newton
// from zero. A station without an accepted link forms its own group and stays at zero.
std::vector<StRigid4> optimize(int64_t count, const std::vector<Edge>& edges) {
    std::vector<Edge> kept;
    for (const Edge& e : edges)
        if (e.fit.accepted) kept.push_back(e);
    const std::vector<int64_t> groups = components(count, kept);
    const size_t n = size_t(4 * count);
    std::vector<double> x(n, 0.0);
    // Compares the pose of j seen from i with the link's correction. The difference of
    // translations is turned back by i's yaw because the correction was measured in i's frame.
    auto residual = [&](const std::vector<double>& v, const Edge& e) {
        const double* pi = &v[size_t(4 * e.i)];
        const double* pj = &v[size_t(4 * e.j)];
        const StRigid4& C = e.fit.correction;
        const double dx = pj[1] - pi[1], dy = pj[2] - pi[2];
        const double c = std::cos(pi[0]), s = std::sin(pi[0]);
        // The factor 3 weighs radians against metres: a disagreement of 0.01 rad counts like one
        // of 3 cm.
        return heldOnly(e.fit, std::array<double, 4>{3 * (pj[0] - pi[0] - C.yaw), c * dx + s * dy - C.t.x,
                                                     -s * dx + c * dy - C.t.y, (pj[3] - pi[3]) - C.t.z});
    };
    for (int iteration = 0; iteration < 8; ++iteration) {
        Matrix H(n * n, 0.0);
        std::vector<double> g(n, 0.0);
        for (const Edge& e : kept) {
            const auto r = residual(x, e);
            const double len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3]);
            // Links with more overlap pull harder, and a disagreement beyond 0.08 loses weight: at
            // 0.16 it counts half, which limits the harm one wrong link does to the others.
            const double w = e.fit.overlap * (len < 1e-9 ? 1.0 : std::min(1.0, 0.08 / len));
            size_t vars[8];
            std::array<std::array<double, 4>, 8> J;
            for (int k = 0; k < 8; ++k) {
                // Entries 0 to 3 are the unknowns of station i and 4 to 7 those of station j: for
                // j = 3, k = 5 gives unknown 13, its x.
                vars[k] = size_t(4 * (k < 4 ? e.i : e.j) + k % 4);
                std::vector<double> bumped = x;
                bumped[vars[k]] += 1e-5;
                const auto rb = residual(bumped, e);
                // The derivative is taken by a small forward step, which lets the removal of free
                // directions in heldOnly() act on the derivatives too without a formula of its
                // own.
                for (int m = 0; m < 4; ++m) J[size_t(k)][size_t(m)] = (rb[size_t(m)] - r[size_t(m)]) / 1e-5;
            }
            for (int a = 0; a < 8; ++a) {
                for (int b = 0; b < 8; ++b) {
                    double d = 0;
                    for (int m = 0; m < 4; ++m) d += J[size_t(a)][size_t(m)] * J[size_t(b)][size_t(m)];
                    H[vars[a] * n + vars[b]] += w * d;
                }
                double d = 0;
                for (int m = 0; m < 4; ++m) d += J[size_t(a)][size_t(m)] * r[size_t(m)];
                g[vars[a]] -= w * d;
            }
        }
        // Keeps the system solvable where links leave a direction free; such an unknown then
        // receives next to no step.
        for (size_t k = 0; k < n; ++k) H[k * n + k] += 1e-8;
        std::vector<bool> anchored(size_t(count) + 1, false);
        for (int64_t k = 0; k < count; ++k) {
            const size_t grp = size_t(groups[size_t(k)]);
            // Links fix relative poses only, so a whole group could move without changing any
            // residual. The first station of each group is therefore held at zero by a stiff term,
            // and the others are placed relative to it.
            if (anchored[grp]) continue;
            anchored[grp] = true;
            for (int m = 0; m < 4; ++m) {
                const size_t v = size_t(4 * k + m);
                H[v * n + v] += 1e6;
                g[v] -= 1e6 * x[v];
            }
        }
        const auto dx = solveSPDn(H, g, int(n));
        // A failed solve is not reported: the poses reached so far are returned.
        if (!dx) break;
        double largest = 0;
        for (size_t k = 0; k < n; ++k) {
            x[k] += (*dx)[k];
            largest = std::max(largest, std::abs((*dx)[k]));
        }
        if (largest < 1e-5) break;
    }
    std::vector<StRigid4> out;
    for (int64_t k = 0; k < count; ++k)
        out.push_back({x[size_t(4 * k)], {x[size_t(4 * k + 1)], x[size_t(4 * k + 2)], x[size_t(4 * k + 3)]}});
    return out;
}

// Carries out the whole registration in place: pairwise links, common poses, loop check, move,
// then the wider linking steps. The returned links include the refused ones with their reasons.
std::vector<StLink> run(std::vector<StCloud>& clouds, double candidateReach, const std::vector<StTransit>& transits,
                        const std::function<void(double)>& progress) {
    auto report = [&](double p) {
        if (progress) progress(p);
    };
    const size_t n = clouds.size();
    Vec3 pivot;
    for (const StCloud& c : clouds) pivot += c.center;
    if (n > 0) pivot = pivot / double(n);
    std::vector<StSurfaceMap> maps;
    maps.reserve(n);
    for (const StCloud& c : clouds) maps.emplace_back(c.samples, 0.3);
    // A caller's reach of 3 m becomes 8 and one of 50 becomes 30; the same clamped value is handed
    // on to linkGroups below.
    const double reach = std::clamp(candidateReach, 8.0, 30.0);
    auto percent = [](double v) { return formatFixed(v * 100, 0); };

    std::vector<Edge> edges;
    for (size_t w = 1; w < n; ++w) {
        std::vector<std::pair<double, size_t>> candidates;
        for (size_t j = 0; j < w; ++j) {
            // A station is compared with the earlier ones of its level, and with the one just
            // before it even across a change of level.
            if (!(j == w - 1 || clouds[j].level == clouds[w].level)) continue;
            const double d = norm(clouds[j].center - clouds[w].center);
            if (d < reach) candidates.emplace_back(d, j);
        }
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // The six nearest are kept to bound the cost. The previous station has no reserved place:
        // it drops out if six others are nearer.
        if (candidates.size() > 6) candidates.resize(6);
        for (const auto& [distance, j] : candidates) {
            // The later station w is fitted onto the earlier j, hence an edge with i = j and j =
            // w. The pose optimisation depends on this direction.
            Fit f = fit(maps[w], maps[j], pivot, StRigid4{}, false);
            const bool trusted = clouds[j].trusted && clouds[w].trusted;
            // The fit is computed even when a station is not trusted, so that the link still shows
            // its measurements, but it cannot be accepted.
            if (!trusted) {
                f.accepted = false;
                f.reason = "une station n'a pas validé son tour";
            } else if (j == w - 1 && !f.accepted && (f.overlap < 0.05 || clouds[j].level != clouds[w].level)) {
                if (const auto wide = wideSearch(maps[w], maps[j], clouds[w].center)) {
                    // The seed about the station's centre, re-expressed about the common pivot.
                    const Vec3 pc = pivot - clouds[w].center;
                    const Vec3 turned = turnNormal(pc, wide->seed.yaw);
                    const StRigid4 seed{wide->seed.yaw, wide->seed.t + Vec3{turned.x - pc.x, turned.y - pc.y, 0}};
                    const Fit second = fit(maps[w], maps[j], pivot, seed, false);
                    if (second.accepted && clouds[j].level == clouds[w].level) {
                        f = second;
                        f.reason = "raccord par recherche large (identité " + percent(wide->identity) + " % → " +
                                   percent(wide->best) + " %)";
                    } else {
                        f.reason += " · recherche large " + percent(wide->identity) + " % → " + percent(wide->best) + " %";
                    }
                }
            }
            edges.push_back({int64_t(j), int64_t(w), f});
        }
        report(0.5 * double(w) / double(n));
    }

    std::vector<StRigid4> poses = optimize(int64_t(n), edges);
    bool rejected = false;
    for (Edge& e : edges) {
        if (!e.fit.accepted) continue;
        const StRigid4 &pi = poses[size_t(e.i)], &pj = poses[size_t(e.j)];
        const StRigid4& C = e.fit.correction;
        const Vec3 d = pj.t - pi.t;
        const double c = std::cos(-pi.yaw), s = std::sin(-pi.yaw);
        const Vec3 moved = Vec3{c * d.x - s * d.y, s * d.x + c * d.y, d.z} - C.t;
        const auto held = heldOnly(e.fit, {pj.yaw - pi.yaw - C.yaw, moved.x, moved.y, moved.z});
        if (std::sqrt(held[1] * held[1] + held[2] * held[2] + held[3] * held[3]) > 0.08 ||
            std::abs(held[0]) > 0.013962634015954637) {
            e.fit.accepted = false;
            e.fit.reason = "boucle incohérente avec les autres raccords";
            rejected = true;
        }
    }
    if (rejected) poses = optimize(int64_t(n), edges);
    const std::vector<int64_t> groups = components(int64_t(n), edges);
    for (size_t k = 0; k < n; ++k) {
        apply(clouds[k], poses[k], pivot);
        clouds[k].component = groups[k];
    }
    std::vector<StLink> links;
    for (const Edge& e : edges) {
        const Fit& f = e.fit;
        links.push_back({e.i + 1, e.j + 1, f.accepted, f.overlap, f.residual * 100, f.condition,
                         {f.correction.yaw, f.correction.t.x, f.correction.t.y, f.correction.t.z}, f.reason});
    }
    report(0.55);
    linkLevels(clouds, links, progress);
    linkGroups(clouds, links, reach, progress);
    if (getEnv("DODUZ_STATIONS_RACCORD_TRAJ").value_or("") != "0") linkByTrajectory(clouds, links, transits);
    return links;
}

}  // namespace talvex::StRegistration

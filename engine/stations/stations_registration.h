#pragma once
// Station registration: surfel maps of the station clouds (small planar
// patches, one per occupied cell) on which the stations are fitted to each
// other.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/stations/stations_types.h"

namespace talvex {

// One surfel per cell with a thin planar patch of at least 8 points; surfels
// in ascending cell order (x, then y, then z). Immutable once built.
class StSurfaceMap {
public:
    StSurfaceMap(const std::vector<StSample>& samples, double size);
    // A map holding exactly these surfels in order, each filed under the cell
    // of its position (a later surfel takes the cell of an earlier one).
    static StSurfaceMap fromSurfels(std::vector<StSurfel> surfels, double size);

    double size() const { return size_; }
    const std::vector<StSurfel>& surfaces() const { return surfaces_; }
    const std::unordered_map<StCell, int64_t, StCellHash>& cells() const { return cells_; }

    // The surfel whose centre is nearest to p and strictly closer than
    // `radius`; of two at the same distance the first in the scan of the
    // neighbouring cells (x outermost, z innermost).
    std::optional<StSurfel> nearest(const Vec3& p, double radius) const;

private:
    explicit StSurfaceMap(double size) : size_(size) {}
    double size_;
    std::vector<StSurfel> surfaces_;
    std::unordered_map<StCell, int64_t, StCellHash> cells_;
};

// Surfels filed under the cell of their centre, nothing fitted or dropped.
class StSurfelGrid {
public:
    StSurfelGrid(std::vector<StSurfel> surfels, double size);

    double size() const { return size_; }
    const std::vector<StSurfel>& surfels() const { return surfels_; }
    const std::unordered_map<StCell, std::vector<int64_t>, StCellHash>& cells() const { return cells_; }
    // Indices of the surfels in the 27 cells around the cell of p, cell by
    // cell (dx, then dy, then dz from −1 to +1), ascending within a cell.
    std::vector<int64_t> around(const Vec3& p) const;

private:
    std::vector<StSurfel> surfels_;
    std::unordered_map<StCell, std::vector<int64_t>, StCellHash> cells_;
    double size_;
};

namespace StRegistration {

// The result of a pairwise fit: `correction` maps the source onto the target
// about the pivot given to `fit`.
struct Fit {
    StRigid4 correction;
    double overlap = 0;
    double residual = 1.0;  // m
    double condition = 0;
    bool accepted = false;
    std::string reason;
    // What the last iteration left unconstrained (a constrained step): the
    // yaw, and unit translation directions. Along them the correction is the
    // trajectory's, not a measurement, and the pose graph does not hold it.
    bool freeYaw = false;
    std::vector<Vec3> freeDirections;
};

struct Score {
    int64_t count = 0;
    double overlap = 0;
    double p90 = 1.0;  // m
};

// x → R(yaw)·(x − pivot) + pivot + t; normals turn by R(yaw) only.
Vec3 transformPoint(const Vec3& x, const StRigid4& r, const Vec3& pivot);
Vec3 turnNormal(const Vec3& n, double yaw);
// The inverse about the same pivot.
StRigid4 inverse(const StRigid4& r);

Fit fit(const StSurfaceMap& source, const StSurfaceMap& target, const Vec3& pivot, const StRigid4& seed, bool lockZ);
Score score(const StSurfaceMap& a, const StSurfaceMap& b, const StRigid4& transform, const Vec3& pivot,
            bool holdout);
double fraction(const std::vector<StSurfel>& surfels, const StSurfelGrid& grid, double yaw, const Vec3& t,
                const Vec3& pivot, double radius, double dmax);
void apply(StCloud& cloud, const StRigid4& correction, const Vec3& pivot);
struct Zone {
    std::vector<StSurfel> vertical, horizontal;
};
Zone zoneSurfels(const std::vector<StSample>& zone, const std::vector<StSample>& reference, double size, double near);

// A starting correction found by brute force over yaws and translations about
// `center`, when it clearly beats leaving the stations as they are.
struct WideResult {
    StRigid4 seed;
    double best = 0;      // coarse grid's best agreement
    double identity = 0;  // the identity's agreement
};
std::optional<WideResult> wideSearch(const StSurfaceMap& a, const StSurfaceMap& b, const Vec3& center);

// One tried station pair: the fit of station j's cloud onto station i's (i < j).
struct Edge {
    int64_t i = 0, j = 0;
    Fit fit;
};
// One correction per station from the accepted edges (Gauss–Newton, the first
// station of each group anchored).
std::vector<StRigid4> optimize(int64_t count, const std::vector<Edge>& edges);
// The group number of each station from the accepted edges.
std::vector<int64_t> components(int64_t count, const std::vector<Edge>& edges);
// Registers the stations to each other: moves the clouds, sets their
// `component` and returns one row per tried link.
std::vector<StLink> run(std::vector<StCloud>& clouds, double candidateReach, const std::vector<StTransit>& transits,
                        const std::function<void(double)>& progress);

// Pieces of the fit, for their tests.
double conditionOf(const std::array<double, 16>& H);
int64_t fitStride(int64_t surfels);           // 2 below 2000, else ⌊n/1000⌋ made even
double huberWeight(double d);                  // 3.5 cm knee
int64_t cellKey(const Vec3& p);                // the target's 0.2 m cell, packed
struct Decision {
    bool improved = false, standard = false, partial = false, accepted = false;
    std::string reason;
};
Decision decide(const Score& fwd, const Score& rev, const Score& base, bool weak, double condC);

}  // namespace StRegistration

}  // namespace talvex

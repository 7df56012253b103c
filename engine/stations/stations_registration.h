#pragma once
// Station registration: surfel maps of the station clouds (small planar
// patches, one per occupied cell) on which the stations are fitted to each
// other.
#include <cstdint>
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

    double size() const { return size_; }
    const std::vector<StSurfel>& surfaces() const { return surfaces_; }
    const std::unordered_map<StCell, int64_t, StCellHash>& cells() const { return cells_; }

    // The surfel whose centre is nearest to p and strictly closer than
    // `radius`; of two at the same distance the first in the scan of the
    // neighbouring cells (x outermost, z innermost).
    std::optional<StSurfel> nearest(const Vec3& p, double radius) const;

private:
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

}  // namespace talvex

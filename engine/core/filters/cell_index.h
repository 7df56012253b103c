#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/core/geometry/point_cloud.h"

// The one spatial index of the cloud filters: points hashed by cubic cell, and
// the radius neighbourhood read from the 27 cells around a point's cell. With
// the cell size equal to the search radius no neighbour can be missed.
namespace talvex::CloudFilters {

// Key of the cell holding (x, y, z) for cells of size 1 / invCell: the low 21
// bits of each floored index in two's complement, x in bits 0-20, y in 21-41,
// z in 42-62. Indices that differ by a multiple of 2^21 share a key.
int64_t cellKey(float x, float y, float z, double invCell);

// The 27 keys around a key (each field -1, 0, +1, wrapping within 21 bits).
std::array<int64_t, 27> neighbourKeys(int64_t key);

// Points grouped by cell. Each cell's points keep increasing index order; the
// cells themselves are laid out by increasing key, and the index keeps a copy
// of the positions in that grouped order so a neighbourhood is read from a few
// contiguous runs. Points with a non-finite coordinate belong to no cell.
class PointCellIndex {
public:
    struct Cell {
        int64_t key;
        int32_t begin, end;  // positions in the grouped order
    };

    PointCellIndex(const PointCloud& cloud, double cellSize);

    double cellSize() const { return cell_; }
    int64_t pointCount() const { return int64_t(order_.size()); }  // indexed points
    const std::vector<Cell>& cells() const { return cells_; }
    // Cell of a key, or null.
    const Cell* find(int64_t key) const;
    // Point index at a grouped position, and its position (x, y, z).
    int32_t pointAt(int32_t pos) const { return order_[size_t(pos)]; }
    const float* positionAt(int32_t pos) const { return &xyz_[3 * size_t(pos)]; }

    // The grouped runs of the 27 cells around a cell: (begin, end) pairs, at
    // most 27, the cell's own among them.
    int gatherNeighbourRuns(const Cell& cell, std::array<std::pair<int32_t, int32_t>, 27>& runs) const;

    // Runs body(firstCell, endCell) over the cells as the filters' data-parallel
    // loop: filterChunkCount() contiguous chunks holding near-equal point counts.
    void parallelOverCells(const std::function<void(size_t firstCell, size_t endCell)>& body) const;

private:
    double cell_;
    std::vector<Cell> cells_;
    std::vector<int32_t> order_;
    std::vector<float> xyz_;
    // Open addressing from key to cell number; -1 marks a free slot.
    std::vector<int64_t> slotKey_;
    std::vector<int32_t> slotCell_;
    uint64_t mask_ = 0;
};

// Sums of one radius neighbourhood, offsets taken from the centre point so the
// covariance keeps its precision far from the origin.
struct Neighbourhood {
    int64_t k = 0;
    double s[3] = {0, 0, 0};                  // sum of offsets
    double sxx = 0, syy = 0, szz = 0, sxy = 0, sxz = 0, syz = 0;  // sums of products

    // Mean offset from the centre, and the covariance (1/k) sum (q-m)(q-m)^T.
    void meanOffset(double out[3]) const;
    void covariance(double& cxx, double& cyy, double& czz, double& cxy, double& cxz,
                    double& cyz) const;
};

// Every indexed point within `radius` of p (p included when indexed): squared
// distances of the float coordinates' differences summed in double precision.
Neighbourhood gatherNeighbourhood(const PointCellIndex& index,
                                  const std::array<std::pair<int32_t, int32_t>, 27>& runs, int nRuns,
                                  const float* p, double radius2);

// Smallest eigenpair of a symmetric 3x3 covariance, closed form.
struct Eigenpair {
    bool degenerate = false;
    bool axisAligned = false;  // no off-diagonal term: lambdaMax is not formed
    double lambdaMin = 0, lambdaMax = 0;
    double u[3] = {0, 0, 0};  // unit eigenvector of lambdaMin
};
Eigenpair smallestEigenpair(double cxx, double cyy, double czz, double cxy, double cxz, double cyz);

}  // namespace talvex::CloudFilters

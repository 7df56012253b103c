#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "engine/core/geometry/point_cloud.h"

// The one spatial index of the cloud filters: points grouped by cubic cell,
// and the radius neighbourhood read from the 27 cells around a point's cell.
// With the cell size equal to the search radius no neighbour can be missed.
namespace talvex::CloudFilters {

// Up to nine runs of grouped positions (begin, end) covering the 27 cells
// around a cell: the three cells along x of each neighbouring row are
// consecutive in the grouped order.
using NeighbourRuns = std::array<std::pair<int32_t, int32_t>, 9>;

// Points grouped by cell. A cell is identified by its floored indices
// floor(x / size), floor(y / size), floor(z / size); the index packs them,
// offset from the cloud's smallest and with a spare value at each end, into
// one 64-bit key ordered z, then y, then x. So neighbouring cells never alias,
// the cells sorted by key put each row of cells along x side by side, and the
// 27 neighbours of a cell are nine key ranges found by walking the sorted
// cells, without hashing. Each cell's points keep increasing index order; the
// index keeps a copy of the positions in the grouped order so that a
// neighbourhood is read from a few contiguous runs. Points with a non-finite
// coordinate belong to no cell. Throws std::length_error when the cloud's
// extent in cells does not fit the 63 bits of a key, or it has 2^31 points.
class PointCellIndex {
public:
    struct Cell {
        uint64_t key;
        int32_t begin, end;  // positions in the grouped order
    };

    // With `around` empty every finite point is indexed; otherwise only the
    // points of the 27 cells around each listed point (their neighbourhoods
    // are complete, the rest of the cloud is left out).
    PointCellIndex(const PointCloud& cloud, double cellSize, const std::vector<int64_t>& around = {});

    double cellSize() const { return cell_; }
    int64_t pointCount() const { return int64_t(order_.size()); }  // indexed points
    const std::vector<Cell>& cells() const { return cells_; }
    // Point index at a grouped position, and its position (x, y, z).
    int32_t pointAt(int32_t pos) const { return order_[size_t(pos)]; }
    const float* positionAt(int32_t pos) const { return &xyz_[3 * size_t(pos)]; }

    // The cell holding a position, or cells().size() when none holds it.
    size_t findCell(float x, float y, float z) const;

    // The runs around one cell, found by binary search; returns their count.
    int neighbourRuns(size_t cell, NeighbourRuns& runs) const;

    // The same for cells visited in increasing order, walking nine cursors
    // forward instead of searching.
    class Walker {
    public:
        Walker(const PointCellIndex& index, size_t firstCell);
        int runs(size_t cell, NeighbourRuns& runs);

    private:
        const PointCellIndex& index_;
        std::array<size_t, 9> cursor_;
    };

    // Runs body(firstCell, endCell) over the cells as the filters' data-parallel
    // loop: filterChunkCount() contiguous chunks holding near-equal point counts.
    void parallelOverCells(const std::function<void(size_t firstCell, size_t endCell)>& body) const;

private:
    bool keyOf(float x, float y, float z, uint64_t& key) const;
    int collectRuns(uint64_t key, const std::array<size_t, 9>& first, NeighbourRuns& runs) const;

    double cell_;
    double inv_;
    int64_t origin_[3] = {0, 0, 0};  // smallest floored index minus one, per axis
    uint64_t limit_[3] = {0, 0, 0};  // packed fields hold values below these
    int shift_[3] = {0, 0, 0};       // bit offsets of the x, y, z fields
    std::array<int64_t, 9> rowOffset_{};  // key offsets of the nine neighbouring rows
    std::vector<Cell> cells_;
    std::vector<int32_t> order_;
    std::vector<float> xyz_;
};

// Sums of one radius neighbourhood, offsets taken from the centre point so the
// covariance keeps its precision far from the origin.
struct Neighbourhood {
    int64_t k = 0;
    double s[3] = {0, 0, 0};                                       // sum of offsets
    double sxx = 0, syy = 0, szz = 0, sxy = 0, sxz = 0, syz = 0;  // sums of products

    // Mean offset from the centre, and the covariance (1/k) sum (q-m)(q-m)^T.
    void meanOffset(double out[3]) const;
    void covariance(double& cxx, double& cyy, double& czz, double& cxy, double& cxz,
                    double& cyz) const;
};

// Every indexed point within sqrt(radius2) of p, p itself included when it is
// indexed: differences of the float coordinates, squared and summed in double.
// `scratch` is working room reused from call to call by one thread.
Neighbourhood gatherNeighbourhood(const PointCellIndex& index, const NeighbourRuns& runs, int nRuns,
                                  const float* p, double radius2, std::vector<double>& scratch);

// visit(pos, p, neighbourhood) for every indexed point, by cells split over
// the workers: each worker walks its own run of cells.
template <class Visit>
void forEachNeighbourhood(const PointCellIndex& index, double radius2, Visit&& visit) {
    index.parallelOverCells([&](size_t first, size_t end) {
        PointCellIndex::Walker walker(index, first);
        NeighbourRuns runs;
        std::vector<double> scratch(768);
        for (size_t c = first; c < end; ++c) {
            const PointCellIndex::Cell& cell = index.cells()[c];
            const int nRuns = walker.runs(c, runs);
            for (int32_t pos = cell.begin; pos < cell.end; ++pos) {
                const float* p = index.positionAt(pos);
                visit(pos, p, gatherNeighbourhood(index, runs, nRuns, p, radius2, scratch));
            }
        }
    });
}

// Smallest eigenpair of a symmetric 3x3 covariance, closed form.
struct Eigenpair {
    bool degenerate = false;
    bool axisAligned = false;  // no off-diagonal term: lambdaMax is not formed
    double lambdaMin = 0, lambdaMax = 0;
    double u[3] = {0, 0, 0};  // unit eigenvector of lambdaMin
};
Eigenpair smallestEigenpair(double cxx, double cyy, double czz, double cxy, double cxz, double cyz);

}  // namespace talvex::CloudFilters

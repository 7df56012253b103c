/*
 * Groups a cloud's points by cubic cell and reads radius neighbourhoods back from that grouping.
 * The constructor measures the extent in cells, packs each cell's three indices into one key,
 * collects and radix-sorts the keys, then cuts the sorted list into cells_ with order_ and xyz_ in
 * the same order. Lookups turn a cell into at most nine key ranges, found by binary search or by a
 * Walker's advancing cursors, and return runs of grouped positions. gatherNeighbourhood reduces
 * those runs to sums, whose covariance smallestEigenpair can take. The key layout must be set
 * before any key is formed.
 */
#include "engine/core/filters/cell_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "engine/core/common/parallel.h"

namespace talvex::CloudFilters {

namespace {

// Floor of v as a 64-bit integer, saturating far beyond any usable extent.
inline int64_t floorIndex(double v) {
    const double f = std::floor(v);
    // The comparison is negated so that NaN also takes this branch; converting NaN or an
    // out-of-range double to int64_t is undefined. Two saturated values differ by at most 8e18,
    // which still fits in int64_t when packFields subtracts them.
    if (!(f > -4.0e18)) return int64_t(-4'000'000'000'000'000'000);
    if (!(f < 4.0e18)) return int64_t(4'000'000'000'000'000'000);
    return int64_t(f);
}

inline bool finite3(float x, float y, float z) {
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
}

// Stable LSD radix sort of (key, index) pairs on the low `bits` bits, each
// pass split over the filters' chunks.
void radixSortPairs(std::vector<uint64_t>& keys, std::vector<int32_t>& idx, int bits) {
    constexpr int kDigit = 11;
    constexpr size_t kBuckets = size_t(1) << kDigit;
    const int64_t m = int64_t(keys.size());
    const int chunks = m < 65536 ? 1 : filterChunkCount();
    std::vector<uint64_t> keys2(keys.size());
    std::vector<int32_t> idx2(idx.size());
    std::vector<int64_t> hist(size_t(chunks) * kBuckets);
    // Takes 11 bits a pass, lowest first: 25 bits need three passes, at shifts 0, 11 and 22. With
    // bits at 0 no pass runs and the pairs stay as they came.
    for (int shift = 0; shift < bits; shift += kDigit) {
        std::fill(hist.begin(), hist.end(), 0);
        parallelChunks(m, chunks, [&](int c, int64_t b, int64_t e) {
            int64_t* h = &hist[size_t(c) * kBuckets];
            for (int64_t i = b; i < e; ++i) ++h[(keys[size_t(i)] >> shift) & (kBuckets - 1)];
        });
        // Turns the counts into write positions, by digit and then by chunk, so each chunk owns a
        // separate slice per digit and equal digits keep their chunk order. With two chunks
        // counting 3 and 2 of digit 0, then 1 and 4 of digit 1, the starts are 0 and 3, then 5 and
        // 6.
        int64_t sum = 0;
        for (size_t d = 0; d < kBuckets; ++d)
            for (int c = 0; c < chunks; ++c) {
                const int64_t t = hist[size_t(c) * kBuckets + d];
                hist[size_t(c) * kBuckets + d] = sum;
                sum += t;
            }
        // Chunk c must cover the same range here as in the counting pass, since its write
        // positions were reserved from that range's counts.
        parallelChunks(m, chunks, [&](int c, int64_t b, int64_t e) {
            int64_t* h = &hist[size_t(c) * kBuckets];
            for (int64_t i = b; i < e; ++i) {
                const size_t p = size_t(h[(keys[size_t(i)] >> shift) & (kBuckets - 1)]++);
                keys2[p] = keys[size_t(i)];
                idx2[p] = idx[size_t(i)];
            }
        });
        // Swapping after each pass leaves the latest order in the caller's vectors, whether the
        // number of passes is odd or even.
        keys.swap(keys2);
        idx.swap(idx2);
    }
}

}  // namespace

namespace {

// The extent in floored cell indices (min x, y, z then max x, y, z) of the
// finite points, and their count per chunk.
struct CellExtent {
    // Inverted bounds, so the first finite point replaces both ends. They stay inverted when there
    // is no finite point, and must not reach packFields then; the constructor checks the total
    // first.
    std::array<int64_t, 6> all = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN, INT64_MIN};
    std::vector<int64_t> perChunk;
    int64_t total = 0;
};

// Per chunk then merged.
CellExtent cellExtent(const float* X, const float* Y, const float* Z, int64_t n, double inv, int chunks) {
    std::vector<std::array<int64_t, 6>> extent(size_t(chunks), {INT64_MAX, INT64_MAX, INT64_MAX,
                                                                 INT64_MIN, INT64_MIN, INT64_MIN});
    CellExtent out;
    out.perChunk.assign(size_t(chunks), 0);
    // Each chunk writes only its own extent and count, so the loop needs no lock; the merge below
    // runs after it.
    parallelChunks(n, chunks, [&](int c, int64_t b, int64_t e) {
        auto& ext = extent[size_t(c)];
        for (int64_t i = b; i < e; ++i) {
            if (!finite3(X[i], Y[i], Z[i])) continue;
            ++out.perChunk[size_t(c)];
            const int64_t f[3] = {floorIndex(double(X[i]) * inv), floorIndex(double(Y[i]) * inv),
                                  floorIndex(double(Z[i]) * inv)};
            for (int a = 0; a < 3; ++a) {
                ext[size_t(a)] = std::min(ext[size_t(a)], f[a]);
                ext[size_t(3 + a)] = std::max(ext[size_t(3 + a)], f[a]);
            }
        }
    });
    for (int c = 0; c < chunks; ++c) {
        out.total += out.perChunk[size_t(c)];
        for (int a = 0; a < 3; ++a) {
            out.all[size_t(a)] = std::min(out.all[size_t(a)], extent[size_t(c)][size_t(a)]);
            out.all[size_t(3 + a)] = std::max(out.all[size_t(3 + a)], extent[size_t(c)][size_t(3 + a)]);
        }
    }
    return out;
}

// The bit fields of the packed keys; returns the bits they take together.
int packFields(const std::array<int64_t, 6>& all, int64_t origin[3], uint64_t limit[3], int shift[3]) {
    int totalBits = 0;
    for (int a = 0; a < 3; ++a) {
        // Field values run from 1 to range + 1, with 0 and range + 2 for the
        // neighbours of the outermost cells.
        const uint64_t range = uint64_t(all[size_t(3 + a)] - all[size_t(a)]);
        // For indices 5 to 9 the range is 4 and the origin 4, so occupied cells get fields 1 to 5,
        // the limit is 7 and the field takes bit_width(6) = 3 bits. Stepping one cell either way
        // gives 0 to 6, which never carries into the next field.
        origin[a] = all[size_t(a)] - 1;
        limit[a] = range + 3;
        shift[a] = totalBits;
        totalBits += int(std::bit_width(range + 2));
        // Checked after each axis, so the next shift is at most 63 and stays valid for a 64-bit
        // key.
        if (totalBits > 63) throw std::length_error("étendue trop grande pour l'index");
    }
    return totalBits;
}

// The sorted keys of the 27 cells around each listed point.
template <class KeyOf>
std::vector<uint64_t> cellsAround(const std::vector<int64_t>& around, const float* X, const float* Y, const float* Z,
                                  int64_t n, const std::array<int64_t, 9>& rowOffset, const KeyOf& keyOf) {
    std::vector<uint64_t> wanted;
    for (int64_t i : around) {
        uint64_t key;
        // Indices outside the cloud and points without a key are skipped, so the result can be
        // empty even when the list is not.
        if (i < 0 || i >= n || !keyOf(X[i], Y[i], Z[i], key)) continue;
        for (int64_t row : rowOffset)
            for (int64_t dx = -1; dx <= 1; ++dx) wanted.push_back(key + uint64_t(row + dx));
    }
    // Sorted for the binary searches that follow; duplicates come from listed points whose
    // surrounding cells overlap.
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    return wanted;
}

// The count per chunk of the points in those cells; returns their total.
template <class KeyOf>
int64_t countAround(const std::vector<uint64_t>& wanted, const float* X, const float* Y, const float* Z, int64_t n,
                    int chunks, const KeyOf& keyOf, std::vector<int64_t>& perChunk) {
    parallelChunks(n, chunks, [&](int c, int64_t b, int64_t e) {
        int64_t kept = 0;
        for (int64_t i = b; i < e; ++i) {
            uint64_t key;
            // The && matters: key is left unset when keyOf fails on a non-finite point, and must
            // not be searched for.
            kept += keyOf(X[i], Y[i], Z[i], key) && std::binary_search(wanted.begin(), wanted.end(), key);
        }
        // Replaces the chunk's count of finite points, so that collectKeys reserves room for the
        // kept points only.
        perChunk[size_t(c)] = kept;
    });
    int64_t m = 0;
    for (int c = 0; c < chunks; ++c) m += perChunk[size_t(c)];
    return m;
}

// Keys of the indexed points, in index order within each chunk.
template <class KeyOf>
void collectKeys(const float* X, const float* Y, const float* Z, int64_t n, int chunks,
                 const std::vector<int64_t>& perChunk, int64_t m, bool restricted,
                 const std::vector<uint64_t>& wanted, const KeyOf& keyOf, std::vector<uint64_t>& keys,
                 std::vector<int32_t>& idx) {
    std::vector<int64_t> start(size_t(chunks) + 1, 0);
    // Running sum of the counts: 3, 0 and 2 give starts 0, 3, 3 and 5. Each chunk then fills its
    // own slice without locking, provided the chunk split and the tests below match those used for
    // counting.
    for (int c = 0; c < chunks; ++c) start[size_t(c) + 1] = start[size_t(c)] + perChunk[size_t(c)];
    keys.assign(static_cast<size_t>(m), 0);
    idx.assign(static_cast<size_t>(m), 0);
    parallelChunks(n, chunks, [&](int c, int64_t b, int64_t e) {
        size_t o = size_t(start[size_t(c)]);
        for (int64_t i = b; i < e; ++i) {
            uint64_t key;
            if (!keyOf(X[i], Y[i], Z[i], key)) continue;
            if (restricted && !std::binary_search(wanted.begin(), wanted.end(), key)) continue;
            keys[o] = key;
            idx[o++] = int32_t(i);
        }
    });
}

}  // namespace

PointCellIndex::PointCellIndex(const PointCloud& cloud, double cellSize,
                               const std::vector<int64_t>& around)
    : cell_(cellSize), inv_(1.0 / cellSize) {
    const int64_t n = cloud.count();
    // Point indices and grouped positions are stored as int32_t, so the count has to stay below
    // INT32_MAX.
    if (n >= int64_t(INT32_MAX)) throw std::length_error("nuage trop grand pour l'index");
    const float* X = cloud.x.data();
    const float* Y = cloud.y.data();
    const float* Z = cloud.z.data();
    const auto keyOf = [this](float x, float y, float z, uint64_t& key) { return this->keyOf(x, y, z, key); };

    const int chunks = filterChunkCount();
    CellExtent extent = cellExtent(X, Y, Z, n, inv_, chunks);
    int64_t m = extent.total;
    // Sets origin_, limit_ and shift_, which keyOf reads, so it has to precede cellsAround,
    // countAround and collectKeys. With no finite point the limits stay 0 and keyOf rejects
    // everything.
    const int totalBits = m > 0 ? packFields(extent.all, origin_, limit_, shift_) : 0;
    int r = 0;
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            rowOffset_[size_t(r++)] = int64_t(dy) * (int64_t(1) << shift_[1]) +
                                      int64_t(dz) * (int64_t(1) << shift_[2]);

    // Only the cells around the given points, when some are given.
    const std::vector<uint64_t> wanted = cellsAround(around, X, Y, Z, n, rowOffset_, keyOf);
    // Decided by the list given and not by the cells found: if none of the listed points has a
    // key, the index comes out empty instead of covering the whole cloud.
    const bool restricted = !around.empty();
    if (restricted) m = countAround(wanted, X, Y, Z, n, chunks, keyOf, extent.perChunk);

    std::vector<uint64_t> keys;
    std::vector<int32_t> idx;
    collectKeys(X, Y, Z, n, chunks, extent.perChunk, m, restricted, wanted, keyOf, keys, idx);
    radixSortPairs(keys, idx, totalBits);

    // Cuts the sorted keys into cells: keys 9, 9, 12 give one cell over positions 0 to 2 and
    // another over 2 to 3. Cells are therefore sorted by key and each begins where the previous
    // one ends.
    for (int64_t p = 0; p < m;) {
        int64_t q = p + 1;
        while (q < m && keys[size_t(q)] == keys[size_t(p)]) ++q;
        cells_.push_back({keys[size_t(p)], int32_t(p), int32_t(q)});
        p = q;
    }
    order_ = std::move(idx);
    xyz_.resize(3 * size_t(m));
    parallelFor(m, [&](int64_t b, int64_t e) {
        for (int64_t p = b; p < e; ++p) {
            const size_t i = size_t(order_[size_t(p)]);
            xyz_[3 * size_t(p)] = X[i];
            xyz_[3 * size_t(p) + 1] = Y[i];
            xyz_[3 * size_t(p) + 2] = Z[i];
        }
    });
}

// Returns false for a non-finite position or one beyond the spare layer around the extent. A
// position inside that layer gets a valid key that no indexed point has.
bool PointCellIndex::keyOf(float x, float y, float z, uint64_t& key) const {
    if (!finite3(x, y, z)) return false;
    const float v[3] = {x, y, z};
    key = 0;
    for (int a = 0; a < 3; ++a) {
        const int64_t f = floorIndex(double(v[a]) * inv_) - origin_[a];
        // The sign is tested before the cast, which would turn a negative index into a huge
        // unsigned value.
        if (f < 0 || uint64_t(f) >= limit_[a]) return false;
        key |= uint64_t(f) << shift_[a];
    }
    return true;
}

size_t PointCellIndex::findCell(float x, float y, float z) const {
    uint64_t key;
    if (!keyOf(x, y, z, key)) return cells_.size();
    const auto it = std::lower_bound(cells_.begin(), cells_.end(), key,
                                     [](const Cell& c, uint64_t k) { return c.key < k; });
    return it != cells_.end() && it->key == key ? size_t(it - cells_.begin()) : cells_.size();
}

// Expects first[r] to be the first cell whose key is at least the row's lowest wanted key. A row
// spans three consecutive keys, so the scan passes at most three cells.
int PointCellIndex::collectRuns(uint64_t key, const std::array<size_t, 9>& first,
                                NeighbourRuns& runs) const {
    int nRuns = 0;
    for (size_t r = 0; r < 9; ++r) {
        const uint64_t hi = key + uint64_t(rowOffset_[r]) + 1;
        size_t e = first[r];
        while (e < cells_.size() && cells_[e].key <= hi) ++e;
        if (e == first[r]) continue;
        const int32_t b = cells_[first[r]].begin, end = cells_[e - 1].end;
        // Rows come in increasing key order, so a run starting where the last one ended extends
        // it: 10 to 14 followed by 14 to 20 becomes 10 to 20.
        if (nRuns > 0 && runs[size_t(nRuns - 1)].second == b) runs[size_t(nRuns - 1)].second = end;
        else runs[size_t(nRuns++)] = {b, end};
    }
    return nRuns;
}

// Does nine independent binary searches, so cells may be asked for in any order; cell must be a
// valid index into cells_.
int PointCellIndex::neighbourRuns(size_t cell, NeighbourRuns& runs) const {
    const uint64_t key = cells_[cell].key;
    std::array<size_t, 9> first;
    for (size_t r = 0; r < 9; ++r) {
        const uint64_t lo = key + uint64_t(rowOffset_[r]) - 1;
        first[r] = size_t(std::lower_bound(cells_.begin(), cells_.end(), lo,
                                           [](const Cell& c, uint64_t k) { return c.key < k; }) -
                          cells_.begin());
    }
    return collectRuns(key, first, runs);
}

// Searches once to place the nine cursors for the first cell; runs() then only advances them. The
// walker keeps a reference, so the index must outlive it.
PointCellIndex::Walker::Walker(const PointCellIndex& index, size_t firstCell) : index_(index) {
    cursor_.fill(0);
    if (firstCell >= index.cells_.size()) return;
    const uint64_t key = index.cells_[firstCell].key;
    for (size_t r = 0; r < 9; ++r) {
        const uint64_t lo = key + uint64_t(index.rowOffset_[r]) - 1;
        cursor_[r] = size_t(std::lower_bound(index.cells_.begin(), index.cells_.end(), lo,
                                             [](const Cell& c, uint64_t k) { return c.key < k; }) -
                            index.cells_.begin());
    }
}

// Cursors never move back, so cells must be visited in non-decreasing order from firstCell on; an
// earlier cell would lose neighbours already passed.
int PointCellIndex::Walker::runs(size_t cell, NeighbourRuns& runs) {
    const auto& cells = index_.cells_;
    const uint64_t key = cells[cell].key;
    for (size_t r = 0; r < 9; ++r) {
        const uint64_t lo = key + uint64_t(index_.rowOffset_[r]) - 1;
        size_t c = cursor_[r];
        while (c < cells.size() && cells[c].key < lo) ++c;
        cursor_[r] = c;
    }
    return index_.collectRuns(key, cursor_, runs);
}

void PointCellIndex::parallelOverCells(
    const std::function<void(size_t firstCell, size_t endCell)>& body) const {
    if (cells_.empty()) return;
    const int chunks = filterChunkCount();
    const int64_t m = pointCount();
    // Rounds an even share of points up to the next cell start, so no cell is split, and adjacent
    // chunks compute the same boundary. With 10 points, 4 chunks and cells starting at 0, 6 and 8,
    // the boundaries are cells 0, 1, 1, 2 and 3.
    auto firstCellAt = [&](int64_t a) -> size_t {
        if (a >= chunks) return cells_.size();
        const int64_t target = a * m / chunks;
        return size_t(std::lower_bound(cells_.begin(), cells_.end(), target,
                                       [](const Cell& c, int64_t t) { return c.begin < t; }) -
                      cells_.begin());
    };
    parallelChunks(chunks, chunks, [&](int, int64_t b, int64_t e) {
        for (int64_t a = b; a < e; ++a) {
            const size_t first = firstCellAt(a), end = firstCellAt(a + 1);
            // A cell larger than one share leaves some chunks without cells, like the second one
            // in that example; body is not called for them.
            if (first < end) body(first, end);
        }
    });
}

// Relative to the centre point, which must be added back for an absolute position. k must be above
// zero.
void Neighbourhood::meanOffset(double out[3]) const {
    for (int a = 0; a < 3; ++a) out[a] = s[a] / double(k);
}

// Mean of products minus product of means, also needing k above zero. Offsets 0 and 2 along x give
// sxx = 4 and a mean of 1, so cxx = 4 / 2 - 1 = 1.
void Neighbourhood::covariance(double& cxx, double& cyy, double& czz, double& cxy, double& cxz,
                               double& cyz) const {
    const double inv = 1.0 / double(k);
    const double mx = s[0] * inv, my = s[1] * inv, mz = s[2] * inv;
    cxx = sxx * inv - mx * mx;
    cyy = syy * inv - my * my;
    czz = szz * inv - mz * mz;
    cxy = sxy * inv - mx * my;
    cxz = sxz * inv - mx * mz;
    cyz = syz * inv - my * mz;
}

Neighbourhood gatherNeighbourhood(const PointCellIndex& index, const NeighbourRuns& runs, int nRuns,
                                  const float* p, double radius2, std::vector<double>& scratch) {
    size_t candidates = 0;
    for (int r = 0; r < nRuns; ++r) candidates += size_t(runs[size_t(r)].second - runs[size_t(r)].first);
    // The buffer only grows, so repeated calls soon stop allocating. Old contents do no harm,
    // since slots are written before they are read.
    if (scratch.size() < 3 * candidates + 3) scratch.resize(3 * candidates + 3);
    // Offsets of every candidate are written, and the slot kept only when the
    // candidate is within the radius: no branch to mispredict.
    double* kept = scratch.data();
    size_t k = 0;
    const double px = p[0], py = p[1], pz = p[2];
    for (int r = 0; r < nRuns; ++r) {
        const float* q = index.positionAt(runs[size_t(r)].first);
        const float* qEnd = q + 3 * size_t(runs[size_t(r)].second - runs[size_t(r)].first);
        for (; q != qEnd; q += 3) {
            const double dx = double(q[0]) - px, dy = double(q[1]) - py, dz = double(q[2]) - pz;
            kept[3 * k] = dx;
            kept[3 * k + 1] = dy;
            kept[3 * k + 2] = dz;
            // Advancing k is what keeps a slot. With radius2 = 1 and x offsets 0.5, 2 and 0.3, the
            // 2 is written to slot 1 and then overwritten by 0.3, leaving k = 2. A point exactly
            // on the radius counts.
            k += (dx * dx + dy * dy + dz * dz <= radius2) ? 1 : 0;
        }
    }
    Neighbourhood nb;
    double s0 = 0, s1 = 0, s2 = 0, xx = 0, yy = 0, zz = 0, xy = 0, xz = 0, yz = 0;
    for (size_t j = 0; j < k; ++j) {
        const double dx = kept[3 * j], dy = kept[3 * j + 1], dz = kept[3 * j + 2];
        s0 += dx;
        s1 += dy;
        s2 += dz;
        xx += dx * dx;
        yy += dy * dy;
        zz += dz * dz;
        xy += dx * dy;
        xz += dx * dz;
        yz += dy * dz;
    }
    nb.k = int64_t(k);
    nb.s[0] = s0;
    nb.s[1] = s1;
    nb.s[2] = s2;
    nb.sxx = xx;
    nb.syy = yy;
    nb.szz = zz;
    nb.sxy = xy;
    nb.sxz = xz;
    nb.syz = yz;
    return nb;
}

// Uses the trigonometric solution of the cubic, then takes the eigenvector from cross products.
// Callers must check degenerate before using u, which stays zero in that case.
Eigenpair smallestEigenpair(double cxx, double cyy, double czz, double cxy, double cxz, double cyz) {
    Eigenpair e;
    const double p1 = cxy * cxy + cxz * cxz + cyz * cyz;
    if (p1 < 1e-20) {
        e.axisAligned = true;
        e.lambdaMin = std::min({cxx, cyy, czz});
        // With a diagonal matrix the eigenvalues are the diagonal terms and the eigenvectors the
        // axes; ties go to x, then y.
        if (cxx == e.lambdaMin) e.u[0] = 1;
        else if (cyy == e.lambdaMin) e.u[1] = 1;
        else e.u[2] = 1;
        return e;
    }
    const double q = (cxx + cyy + czz) / 3;
    const double p = std::sqrt(((cxx - q) * (cxx - q) + (cyy - q) * (cyy - q) +
                                (czz - q) * (czz - q) + 2 * p1) / 6);
    // Negated so that NaN input also ends here instead of spreading through the divisions by p.
    if (!(p >= 1e-12)) {
        e.degenerate = true;
        return e;
    }
    const double bxx = (cxx - q) / p, byy = (cyy - q) / p, bzz = (czz - q) / p;
    const double bxy = cxy / p, bxz = cxz / p, byz = cyz / p;
    const double det = bxx * (byy * bzz - byz * byz) - bxy * (bxy * bzz - byz * bxz) +
                       bxz * (bxy * byz - byy * bxz);
    // Rounding can push the half determinant slightly past 1 or -1, where acos would return NaN.
    const double r = std::clamp(det / 2, -1.0, 1.0);
    const double phi = std::acos(r) / 3;
    // phi lies between 0 and pi/3, so its cosine gives the largest root, and adding 2 pi/3 gives
    // the smallest. At r = 1 they are q + 2p and q - p.
    e.lambdaMax = q + 2 * p * std::cos(phi);
    e.lambdaMin = q + 2 * p * std::cos(phi + 2.0943951023931953);

    const double l = e.lambdaMin;
    // Rows of the matrix less lambdaMin on its diagonal. The eigenvector is perpendicular to all
    // three, so the cross product of two independent rows points along it.
    const double a[3] = {cxx - l, cxy, cxz};
    const double b[3] = {cxy, cyy - l, cyz};
    const double c[3] = {cxz, cyz, czz - l};
    auto cross = [](const double* u, const double* v, double* w) {
        w[0] = u[1] * v[2] - u[2] * v[1];
        w[1] = u[2] * v[0] - u[0] * v[2];
        w[2] = u[0] * v[1] - u[1] * v[0];
    };
    double best[3], cand[3];
    cross(a, b, best);
    double bestLen = best[0] * best[0] + best[1] * best[1] + best[2] * best[2];
    // Two of the rows may be nearly parallel, so the longest of the three cross products is kept
    // as the most accurate direction.
    for (int pair = 0; pair < 2; ++pair) {
        cross(pair == 0 ? a : b, c, cand);
        const double len = cand[0] * cand[0] + cand[1] * cand[1] + cand[2] * cand[2];
        if (len > bestLen) {
            bestLen = len;
            std::copy(cand, cand + 3, best);
        }
    }
    // All three products vanish when the smallest eigenvalue is repeated. A matrix filled with
    // ones has eigenvalues 0, 0 and 3 and parallel rows, so no single direction exists; the
    // lambdas are already set by then.
    if (!(bestLen >= 1e-24)) {
        e.degenerate = true;
        return e;
    }
    const double inv = 1.0 / std::sqrt(bestLen);
    for (int i = 0; i < 3; ++i) e.u[i] = best[i] * inv;
    return e;
}

}  // namespace talvex::CloudFilters

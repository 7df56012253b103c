#include "engine/core/filters/cell_index.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "engine/core/common/parallel.h"

namespace talvex::CloudFilters {

namespace {

constexpr int64_t kFieldMask = (int64_t(1) << 21) - 1;

// Floor of v as a 64-bit integer; values beyond the range saturate instead of
// overflowing (only the low 21 bits reach the key).
inline int64_t floorIndex(double v) {
    const double f = std::floor(v);
    if (!(f > -9.0e18)) return INT64_MIN / 2;
    if (!(f < 9.0e18)) return INT64_MAX / 2;
    return int64_t(f);
}

inline bool finite3(float x, float y, float z) {
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
}

inline uint64_t slotOf(int64_t key, uint64_t mask) {
    uint64_t h = uint64_t(key);
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    return (h ^ (h >> 31)) & mask;
}

}  // namespace

int64_t cellKey(float x, float y, float z, double invCell) {
    const int64_t ix = floorIndex(double(x) * invCell) & kFieldMask;
    const int64_t iy = floorIndex(double(y) * invCell) & kFieldMask;
    const int64_t iz = floorIndex(double(z) * invCell) & kFieldMask;
    return ix | (iy << 21) | (iz << 42);
}

std::array<int64_t, 27> neighbourKeys(int64_t key) {
    const int64_t f[3] = {key & kFieldMask, (key >> 21) & kFieldMask, (key >> 42) & kFieldMask};
    std::array<int64_t, 27> out{};
    int k = 0;
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int64_t ix = (f[0] + dx) & kFieldMask;
                const int64_t iy = (f[1] + dy) & kFieldMask;
                const int64_t iz = (f[2] + dz) & kFieldMask;
                out[size_t(k++)] = ix | (iy << 21) | (iz << 42);
            }
    return out;
}

PointCellIndex::PointCellIndex(const PointCloud& cloud, double cellSize) : cell_(cellSize) {
    const int64_t n = cloud.count();
    if (n >= int64_t(INT32_MAX)) throw std::length_error("nuage trop grand pour l'index");
    const double inv = 1.0 / cellSize;
    const float* X = cloud.x.data();
    const float* Y = cloud.y.data();
    const float* Z = cloud.z.data();

    std::vector<int64_t> keys(static_cast<size_t>(n));
    parallelFor(n, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i)
            keys[size_t(i)] = finite3(X[i], Y[i], Z[i]) ? cellKey(X[i], Y[i], Z[i], inv) : -1;
    });

    // Cells numbered in order of first appearance; keys[] becomes that number.
    std::vector<int64_t> cellKeys;
    std::vector<int32_t> counts;
    uint64_t capacity = 1024;
    slotKey_.assign(capacity, -1);
    slotCell_.assign(capacity, 0);
    mask_ = capacity - 1;
    auto grow = [&] {
        capacity *= 2;
        mask_ = capacity - 1;
        slotKey_.assign(capacity, -1);
        slotCell_.assign(capacity, 0);
        for (size_t c = 0; c < cellKeys.size(); ++c) {
            uint64_t s = slotOf(cellKeys[c], mask_);
            while (slotKey_[s] != -1) s = (s + 1) & mask_;
            slotKey_[s] = cellKeys[c];
            slotCell_[s] = int32_t(c);
        }
    };
    int64_t lastKey = -2, lastCell = -1, indexed = 0;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t key = keys[size_t(i)];
        if (key < 0) continue;
        ++indexed;
        if (key != lastKey) {
            uint64_t s = slotOf(key, mask_);
            while (slotKey_[s] != -1 && slotKey_[s] != key) s = (s + 1) & mask_;
            if (slotKey_[s] == key) {
                lastCell = slotCell_[s];
            } else {
                lastCell = int64_t(cellKeys.size());
                cellKeys.push_back(key);
                counts.push_back(0);
                slotKey_[s] = key;
                slotCell_[s] = int32_t(lastCell);
                if (cellKeys.size() * 2 > capacity) grow();
            }
            lastKey = key;
        }
        ++counts[size_t(lastCell)];
        keys[size_t(i)] = lastCell;
    }

    // Lay the cells out by key.
    const size_t nc = cellKeys.size();
    std::vector<int32_t> byKey(nc);
    std::iota(byKey.begin(), byKey.end(), 0);
    std::sort(byKey.begin(), byKey.end(),
              [&](int32_t a, int32_t b) { return cellKeys[size_t(a)] < cellKeys[size_t(b)]; });
    std::vector<int32_t> rank(nc), cursor(nc);
    cells_.resize(nc);
    int32_t pos = 0;
    for (size_t r = 0; r < nc; ++r) {
        const int32_t c = byKey[r];
        rank[size_t(c)] = int32_t(r);
        cells_[r] = {cellKeys[size_t(c)], pos, pos + counts[size_t(c)]};
        cursor[r] = pos;
        pos += counts[size_t(c)];
    }
    for (uint64_t s = 0; s < capacity; ++s)
        if (slotKey_[s] != -1) slotCell_[s] = rank[size_t(slotCell_[s])];

    order_.resize(size_t(indexed));
    xyz_.resize(3 * size_t(indexed));
    for (int64_t i = 0; i < n; ++i) {
        const int64_t c = keys[size_t(i)];
        if (c < 0) continue;
        const int32_t p = cursor[size_t(rank[size_t(c)])]++;
        order_[size_t(p)] = int32_t(i);
        xyz_[3 * size_t(p)] = X[i];
        xyz_[3 * size_t(p) + 1] = Y[i];
        xyz_[3 * size_t(p) + 2] = Z[i];
    }
}

const PointCellIndex::Cell* PointCellIndex::find(int64_t key) const {
    if (key < 0) return nullptr;
    uint64_t s = slotOf(key, mask_);
    while (true) {
        const int64_t k = slotKey_[s];
        if (k == key) return &cells_[size_t(slotCell_[s])];
        if (k == -1) return nullptr;
        s = (s + 1) & mask_;
    }
}

int PointCellIndex::gatherNeighbourRuns(const Cell& cell,
                                        std::array<std::pair<int32_t, int32_t>, 27>& runs) const {
    int nRuns = 0;
    for (int64_t key : neighbourKeys(cell.key))
        if (const Cell* c = find(key)) runs[size_t(nRuns++)] = {c->begin, c->end};
    // Adjacent cells along x are often adjacent in the grouped order: merge them.
    std::sort(runs.begin(), runs.begin() + nRuns);
    int merged = 0;
    for (int r = 0; r < nRuns; ++r) {
        if (merged > 0 && runs[size_t(merged - 1)].second == runs[size_t(r)].first)
            runs[size_t(merged - 1)].second = runs[size_t(r)].second;
        else
            runs[size_t(merged++)] = runs[size_t(r)];
    }
    return merged;
}

void PointCellIndex::parallelOverCells(
    const std::function<void(size_t firstCell, size_t endCell)>& body) const {
    if (cells_.empty()) return;
    const int chunks = filterChunkCount();
    const int64_t m = pointCount();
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
            if (first < end) body(first, end);
        }
    });
}

void Neighbourhood::meanOffset(double out[3]) const {
    for (int a = 0; a < 3; ++a) out[a] = s[a] / double(k);
}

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

Neighbourhood gatherNeighbourhood(const PointCellIndex& index,
                                  const std::array<std::pair<int32_t, int32_t>, 27>& runs, int nRuns,
                                  const float* p, double radius2) {
    Neighbourhood nb;
    const double px = p[0], py = p[1], pz = p[2];
    int64_t k = 0;
    double s0 = 0, s1 = 0, s2 = 0, xx = 0, yy = 0, zz = 0, xy = 0, xz = 0, yz = 0;
    for (int r = 0; r < nRuns; ++r) {
        const float* q = index.positionAt(runs[size_t(r)].first);
        const float* qEnd = q + 3 * size_t(runs[size_t(r)].second - runs[size_t(r)].first);
        for (; q != qEnd; q += 3) {
            const double dx = double(q[0]) - px, dy = double(q[1]) - py, dz = double(q[2]) - pz;
            if (dx * dx + dy * dy + dz * dz > radius2) continue;
            ++k;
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
    }
    nb.k = k;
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

Eigenpair smallestEigenpair(double cxx, double cyy, double czz, double cxy, double cxz, double cyz) {
    Eigenpair e;
    const double p1 = cxy * cxy + cxz * cxz + cyz * cyz;
    if (p1 < 1e-20) {
        e.axisAligned = true;
        e.lambdaMin = std::min({cxx, cyy, czz});
        if (cxx == e.lambdaMin) e.u[0] = 1;
        else if (cyy == e.lambdaMin) e.u[1] = 1;
        else e.u[2] = 1;
        return e;
    }
    const double q = (cxx + cyy + czz) / 3;
    const double p = std::sqrt(((cxx - q) * (cxx - q) + (cyy - q) * (cyy - q) +
                                (czz - q) * (czz - q) + 2 * p1) / 6);
    if (!(p >= 1e-12)) {
        e.degenerate = true;
        return e;
    }
    const double bxx = (cxx - q) / p, byy = (cyy - q) / p, bzz = (czz - q) / p;
    const double bxy = cxy / p, bxz = cxz / p, byz = cyz / p;
    const double det = bxx * (byy * bzz - byz * byz) - bxy * (bxy * bzz - byz * bxz) +
                       bxz * (bxy * byz - byy * bxz);
    const double r = std::clamp(det / 2, -1.0, 1.0);
    const double phi = std::acos(r) / 3;
    e.lambdaMax = q + 2 * p * std::cos(phi);
    e.lambdaMin = q + 2 * p * std::cos(phi + 2.0943951023931953);

    const double l = e.lambdaMin;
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
    for (int pair = 0; pair < 2; ++pair) {
        cross(pair == 0 ? a : b, c, cand);
        const double len = cand[0] * cand[0] + cand[1] * cand[1] + cand[2] * cand[2];
        if (len > bestLen) {
            bestLen = len;
            std::copy(cand, cand + 3, best);
        }
    }
    if (!(bestLen >= 1e-24)) {
        e.degenerate = true;
        return e;
    }
    const double inv = 1.0 / std::sqrt(bestLen);
    for (int i = 0; i < 3; ++i) e.u[i] = best[i] * inv;
    return e;
}

}  // namespace talvex::CloudFilters

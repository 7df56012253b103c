/*
 * Stores points in a sparse voxel grid and answers nearest-point and plane-normal queries from the
 * 27 voxels around a position. A point turns into voxel indices, then a block key and a cell; the
 * cell holds a voxel id, which indexes the voxel records, normals, tags and change marks, so those
 * arrays must stay equally long. Inserting appends to a shared point pool and clears the normal
 * tags around changed voxels; purging drops far voxels, renumbers the rest and clears the whole
 * cache. Hits point into the pool, so use them before the next insert or purge.
 */
#include "engine/odometry/icp/voxel_hash_map.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "engine/core/common/parallel.h"
#include "engine/core/geometry/dense.h"

namespace talvex {

namespace {

// Masking wraps negative indices instead of losing them: -1 becomes 2097151. Indices 2^21 apart on
// an axis therefore share a key.
constexpr int64_t kMask21 = (int64_t(1) << 21) - 1;
constexpr double kTwo31 = 2147483648.0;
constexpr double kTwo63 = 9223372036854775808.0;

// Multiplicative hash: the high bits of the product depend on all key bits, so callers take the
// slot from the top with a right shift, not from the bottom with a mask.
inline uint64_t mix(int64_t key) { return uint64_t(key) * 0x9E3779B97F4A7C15ULL; }

// The 27 neighbour offsets with their rank in the fixed visit order
// (z outermost, then y, then x). The search visits the centre first, then
// faces, edges and corners, so that most voxels can be skipped once a close
// point is known; ties are still decided by rank, which gives the same answer
// as visiting in rank order.
struct Offset {
    int8_t dx, dy, dz;
    int8_t rank;
};

// The ring is the number of nonzero offsets: 0 is the centre, 1 the faces, 2 the edges, 3 the
// corners. The rank keeps the plain z, y, x position: the centre gets 1*9 + 1*3 + 1 = 13, and
// offset (0, 0, -1), though visited second, gets rank 4.
constexpr std::array<Offset, 27> makeSearchOrder() {
    std::array<Offset, 27> out{};
    int n = 0;
    for (int ring = 0; ring <= 3; ++ring)
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nonzero = (dx != 0) + (dy != 0) + (dz != 0);
                    if (nonzero != ring) continue;
                    out[size_t(n++)] = {int8_t(dx), int8_t(dy), int8_t(dz),
                                        int8_t((dz + 1) * 9 + (dy + 1) * 3 + (dx + 1))};
                }
    return out;
}
constexpr std::array<Offset, 27> kSearchOrder = makeSearchOrder();

// The power of two lets probes wrap with a mask, and the minimum of 16 keeps the hash shift below
// 64.
inline size_t roundUpPow2(size_t n) {
    size_t c = 16;
    while (c < n) c <<= 1;
    return c;
}

}  // namespace

VoxelHashMap::VoxelHashMap(double voxelSize, int64_t maxPointsPerVoxel)
    : voxelSize_(voxelSize), maxPointsPerVoxel_(maxPointsPerVoxel) {
    // Lookups read the table without testing for an empty one, so it must exist before the first
    // query. Capacities must be powers of two; doubling from 256 keeps them so.
    rehashBlocks(256);
}

int64_t VoxelHashMap::packKey(int64_t ix, int64_t iy, int64_t iz) {
    // The three fields fill bits 0 to 62, so a key is never negative and -1 is free to mean an
    // empty hash slot.
    return (ix & kMask21) | ((iy & kMask21) << 21) | ((iz & kMask21) << 42);
}

namespace {

// Key of the block holding masked voxel indices (mx, my, mz).
inline int64_t blockKeyOf(int64_t mx, int64_t my, int64_t mz) {
    // Dropping two bits per axis groups four voxels along each, leaving 19 bits per axis. The key
    // stays non-negative, as the -1 marker in blockKeys_ requires.
    return (mx >> 2) | ((my >> 2) << 19) | ((mz >> 2) << 38);
}
// The low two bits give the place inside the block: for (5, 2, 7) they are (1, 2, 3), hence cell
// (3*4 + 2)*4 + 1 = 57.
inline int cellOf(int64_t mx, int64_t my, int64_t mz) { return int(((mz & 3) * 4 + (my & 3)) * 4 + (mx & 3)); }

}  // namespace

bool VoxelHashMap::voxelIndex(const Vec3& p, int64_t& ix, int64_t& iy, int64_t& iz) const {
    // Floor, not truncation, so that voxels have equal width across zero: with size 1, -0.5 falls
    // in voxel -1 and 0.5 in voxel 0. The range test must precede the casts, since converting an
    // out-of-range double to an integer is undefined.
    const double fx = std::floor(p.x / voxelSize_);
    const double fy = std::floor(p.y / voxelSize_);
    const double fz = std::floor(p.z / voxelSize_);
    // Written so that NaN fails every test.
    if (!(fx >= -kTwo31 && fx < kTwo31 && fy >= -kTwo31 && fy < kTwo31 && fz >= -kTwo31 && fz < kTwo31))
        return false;
    ix = int64_t(fx);
    iy = int64_t(fy);
    iz = int64_t(fz);
    return true;
}

std::optional<int64_t> VoxelHashMap::keyOf(const Vec3& p) const {
    int64_t ix, iy, iz;
    if (!voxelIndex(p, ix, iy, iz)) return std::nullopt;
    return packKey(ix, iy, iz);
}

const VoxelHashMap::Block* VoxelHashMap::findBlock(int64_t blockKey) const {
    const size_t mask = blockKeys_.size() - 1;
    // Linear probing from the hashed slot. The loop has no other exit than a match or an empty
    // slot, and ends because blockFor keeps the table at most half full.
    for (size_t i = size_t(mix(blockKey) >> blockShift_);; i = (i + 1) & mask) {
        const int64_t k = blockKeys_[i];
        if (k == blockKey) return &blocks_[size_t(blockSlots_[i])];
        if (k == -1) return nullptr;
    }
}

void VoxelHashMap::rehashBlocks(size_t capacity) {
    blockKeys_.assign(capacity, -1);
    blockSlots_.assign(capacity, -1);
    // A capacity of 256 gives a shift of 56, leaving the top 8 bits as the slot. It must change
    // together with the table size, or lookups start at the wrong place.
    blockShift_ = 64 - int(std::countr_zero(capacity));
    const size_t mask = capacity - 1;
    // Blocks stay where they are and only the table is refilled. Their keys are distinct, so the
    // first empty slot will do without comparing keys.
    for (size_t b = 0; b < blocks_.size(); ++b) {
        size_t i = size_t(mix(blocks_[b].key) >> blockShift_);
        while (blockKeys_[i] != -1) i = (i + 1) & mask;
        blockKeys_[i] = blocks_[b].key;
        blockSlots_[i] = int32_t(b);
    }
}

// Finds the block or creates it with all cells absent. The reference points into blocks_, so a
// later call that adds a block may invalidate it.
VoxelHashMap::Block& VoxelHashMap::blockFor(int64_t blockKey) {
    const size_t mask = blockKeys_.size() - 1;
    size_t i = size_t(mix(blockKey) >> blockShift_);
    for (;; i = (i + 1) & mask) {
        if (blockKeys_[i] == blockKey) return blocks_[size_t(blockSlots_[i])];
        if (blockKeys_[i] == -1) break;
    }
    Block fresh;
    fresh.key = blockKey;
    std::fill(std::begin(fresh.cell), std::end(fresh.cell), -1);
    blocks_.push_back(fresh);
    blockKeys_[i] = blockKey;
    blockSlots_[i] = int32_t(blocks_.size() - 1);
    // At most half full keeps the probes of absent blocks short.
    if (blocks_.size() * 2 > blockKeys_.size()) rehashBlocks(blockKeys_.size() * 2);
    // Growing the table does not move blocks_, so the last element is still the new block.
    return blocks_.back();
}

int32_t VoxelHashMap::find(int64_t key) const {
    const int64_t mx = key & kMask21, my = (key >> 21) & kMask21, mz = (key >> 42) & kMask21;
    const Block* b = findBlock(blockKeyOf(mx, my, mz));
    return b ? b->cell[cellOf(mx, my, mz)] : -1;
}

// Looks up each block once however many of the 27 voxels it holds. A null wanted asks for all of
// them; otherwise the ids not asked for stay -1.
void VoxelHashMap::neighbourIds(int64_t mx, int64_t my, int64_t mz, int32_t ids[27], bool wanted[27]) const {
    const Block* cache[27];
    bool have[27] = {};
    const int64_t bx = mx >> 2, by = my >> 2, bz = mz >> 2;
    int n = 0;
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx, ++n) {
                ids[n] = -1;
                if (wanted && !wanted[n]) continue;
                const int64_t nx = (mx + dx) & kMask21, ny = (my + dy) & kMask21, nz = (mz + dz) & kMask21;
                // Per axis, 1 means the centre's own block and 0 or 2 the one below or above. From
                // mx = 3, dx = 1 gives nx = 4, which lies in block 1 rather than 0, so cx = 2.
                // Comparing masked values keeps this right across the wrap.
                const int cx = (nx >> 2) == bx ? 1 : dx + 1, cy = (ny >> 2) == by ? 1 : dy + 1,
                          cz = (nz >> 2) == bz ? 1 : dz + 1;
                const int ci = (cz * 3 + cy) * 3 + cx;
                if (!have[ci]) {
                    cache[ci] = findBlock(blockKeyOf(nx, ny, nz));
                    have[ci] = true;
                }
                if (cache[ci]) ids[n] = cache[ci]->cell[cellOf(nx, ny, nz)];
            }
}

// Small blocks first, doubling up to the cap as a voxel fills.
uint32_t VoxelHashMap::capacityFor(uint32_t count) const {
    // With a limit of 20, counts 1 to 4 get room for 4, 5 to 8 for 8, 9 to 16 for 16 and 17 to 20
    // for 20. The capacity is not stored, so every user of a pool block derives it here from the
    // count.
    const int64_t want = std::max<int64_t>(4, int64_t(std::bit_ceil(std::max<uint32_t>(count, 1))));
    return uint32_t(std::max<int64_t>(1, std::min(maxPointsPerVoxel_, want)));
}

void VoxelHashMap::compactPool() {
    std::vector<Vec3> fresh;
    fresh.reserve(pool_.size() - garbage_);
    for (Voxel& v : voxels_) {
        const uint32_t at = uint32_t(fresh.size());
        const uint32_t cap = capacityFor(v.count);
        // Copies the spare room too, because later inserts assume that capacityFor(count) entries
        // belong to the voxel. Ids do not change, only offsets.
        fresh.insert(fresh.end(), pool_.begin() + v.offset, pool_.begin() + v.offset + cap);
        v.offset = at;
    }
    pool_ = std::move(fresh);
    garbage_ = 0;
}

void VoxelHashMap::reorderSpatially() {
    // Voxels by block, blocks in key order: a neighbourhood search then reads
    // a few nearby stretches of the pool instead of voxels scattered by the
    // order in which they filled up. Points keep their order in each voxel.
    std::vector<uint32_t> order(voxels_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = uint32_t(i);
    auto sortKey = [&](uint32_t id) {
        const int64_t k = voxels_[id].key;
        const int64_t mx = k & kMask21, my = (k >> 21) & kMask21, mz = (k >> 42) & kMask21;
        return std::pair<int64_t, int>(blockKeyOf(mx, my, mz), cellOf(mx, my, mz));
    };
    // No two voxels share both block key and cell, so the order is total and the layout does not
    // depend on how the sort treats ties.
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return sortKey(a) < sortKey(b); });
    std::vector<int32_t> newId(voxels_.size());
    std::vector<Voxel> voxels;
    std::vector<Vec3> pool, normals;
    std::vector<uint32_t> tags, changed;
    voxels.reserve(voxels_.size());
    pool.reserve(pool_.size() >= garbage_ ? pool_.size() - garbage_ : 0);
    normals.reserve(voxels_.size());
    tags.reserve(voxels_.size());
    changed.reserve(voxels_.size());
    // Every array indexed by voxel id is permuted in the same step, and newId records old to new
    // for the block cells. Slots held from before this call no longer name the same voxel.
    for (uint32_t id : order) {
        newId[id] = int32_t(voxels.size());
        Voxel v = voxels_[id];
        const uint32_t at = uint32_t(pool.size());
        pool.insert(pool.end(), pool_.begin() + v.offset, pool_.begin() + v.offset + capacityFor(v.count));
        v.offset = at;
        voxels.push_back(v);
        normals.push_back(normals_[id]);
        tags.push_back(normalTags_[id]);
        changed.push_back(changedIn_[id]);
    }
    for (Block& b : blocks_)
        for (int32_t& c : b.cell)
            if (c >= 0) c = newId[size_t(c)];
    voxels_ = std::move(voxels);
    pool_ = std::move(pool);
    normals_ = std::move(normals);
    normalTags_ = std::move(tags);
    changedIn_ = std::move(changed);
    garbage_ = 0;
}

void VoxelHashMap::clearNormalCache() {
    // Advancing the generation outdates every tag at once without touching the array. Zero is
    // skipped because it marks an entry as having no computed normal.
    if (++generation_ == 0) {
        // After 2^32 clears the tags could collide: reset them all.
        std::fill(normalTags_.begin(), normalTags_.end(), 0);
        generation_ = 1;
    }
}

// The neighbourhood is symmetric: the voxels whose normals read this one are exactly the 27 around
// it. Tag 0 never equals generation_, so each is recomputed on next use.
void VoxelHashMap::forgetNeighbourNormals(int64_t key) {
    int32_t ids[27];
    neighbourIds(key & kMask21, (key >> 21) & kMask21, (key >> 42) & kMask21, ids, nullptr);
    for (int32_t id : ids)
        if (id >= 0) normalTags_[size_t(id)] = 0;
}

void VoxelHashMap::insert(const std::vector<Vec3>& points) {
    // Numbers the calls so that a voxel is listed as changed once per call, however many points it
    // gains. Zero means never changed, hence the reset when the counter wraps.
    if (++insertCalls_ == 0) {
        std::fill(changedIn_.begin(), changedIn_.end(), 0);
        insertCalls_ = 1;
    }
    std::vector<int64_t> changed;
    for (const Vec3& p : points) {
        int64_t ix, iy, iz;
        if (!voxelIndex(p, ix, iy, iz)) continue;
        const int64_t mx = ix & kMask21, my = iy & kMask21, mz = iz & kMask21;
        const int64_t key = packKey(ix, iy, iz);
        Block& block = blockFor(blockKeyOf(mx, my, mz));
        // This reference into blocks_ holds until the next blockFor call, which comes only with
        // the next point.
        int32_t& cell = block.cell[cellOf(mx, my, mz)];
        if (cell < 0) {
            // The new id is the current voxel count, so the record, normal, tag and change mark
            // must all be appended together.
            cell = int32_t(voxels_.size());
            voxels_.push_back({key, uint32_t(pool_.size()), 0});
            pool_.resize(pool_.size() + capacityFor(1));
            normals_.push_back(Vec3{});
            normalTags_.push_back(0);
            changedIn_.push_back(0);
        } else if (int64_t(voxels_[size_t(cell)].count) >= maxPointsPerVoxel_) {
            // A full voxel keeps its older points and is not listed as changed, so a rejected
            // point costs no cached normals.
            continue;
        }
        const size_t id = size_t(cell);
        Voxel& v = voxels_[id];
        const uint32_t cap = capacityFor(v.count);
        // A full pool block moves to the pool's end with more room. Under a limit of 20, the fifth
        // point copies four entries into a block of eight and leaves four as garbage. The
        // iterators are taken after the resize, which may reallocate.
        if (v.count == cap) {
            const uint32_t at = uint32_t(pool_.size());
            pool_.resize(pool_.size() + capacityFor(v.count + 1));
            std::copy(pool_.begin() + v.offset, pool_.begin() + v.offset + v.count, pool_.begin() + at);
            garbage_ += cap;
            v.offset = at;
        }
        pool_[v.offset + v.count] = p;
        ++v.count;
        ++points_;
        if (changedIn_[id] != insertCalls_) {
            changedIn_[id] = insertCalls_;
            changed.push_back(key);
        }
    }
    // Done after the loop, so each changed voxel clears its surroundings once. Voxels created in
    // this call already carry tag 0.
    for (int64_t key : changed) forgetNeighbourNormals(key);
    // Waiting until garbage exceeds both 4096 entries and half the pool spreads the cost of
    // copying over many inserts.
    if (garbage_ > 4096 && garbage_ * 2 > pool_.size()) compactPool();
}

namespace {

// Squared lower bounds of the distance from a coordinate to the slabs of the
// neighbouring voxels below and above, shrunk a little so that rounding of
// the voxel index can never make a search skip a voxel.
inline void slabGaps(double v, int64_t i, double s, double& lo, double& hi) {
    // For v = 2.3, i = 2 and s = 1 the gaps are 0.3 and 0.7, stored squared as 0.09 and 0.49. The
    // tolerance grows with the coordinate, as its rounding error does.
    const double tol = 1e-9 * (std::fabs(v) + s);
    const double base = double(i) * s;
    lo = std::max(0.0, v - base - tol);
    hi = std::max(0.0, base + s - v - tol);
    lo *= lo;
    hi *= hi;
}

}  // namespace

// Visits the neighbour voxels of a query in the search order, skipping those
// that skip(lower bound of the squared distance) rejects.
template <typename Visit>
void VoxelHashMap::searchNeighbourhood(const Vec3& q, int64_t ix, int64_t iy, int64_t iz, Visit&& visit) const {
    double gx[3], gy[3], gz[3];
    slabGaps(q.x, ix, voxelSize_, gx[0], gx[2]);
    slabGaps(q.y, iy, voxelSize_, gy[0], gy[2]);
    slabGaps(q.z, iz, voxelSize_, gz[0], gz[2]);
    gx[1] = gy[1] = gz[1] = 0;
    const int64_t mx = ix & kMask21, my = iy & kMask21, mz = iz & kMask21;
    const int64_t bx = mx >> 2, by = my >> 2, bz = mz >> 2;
    const Block* cache[27];
    bool have[27] = {};
    for (const Offset& o : kSearchOrder) {
        // Squared gaps add up over the axes to a lower bound for any point in that voxel. The
        // middle entries are zero because the query lies within its own slab.
        const double bound = gx[o.dx + 1] + gy[o.dy + 1] + gz[o.dz + 1];
        // Both visitors skip only when the bound is strictly greater than their limit, so a voxel
        // that could hold an equally distant point of lower rank is still read.
        if (visit.skip(bound)) continue;
        const int64_t nx = (mx + o.dx) & kMask21, ny = (my + o.dy) & kMask21, nz = (mz + o.dz) & kMask21;
        const int cx = (nx >> 2) == bx ? 1 : o.dx + 1, cy = (ny >> 2) == by ? 1 : o.dy + 1,
                  cz = (nz >> 2) == bz ? 1 : o.dz + 1;
        const int ci = (cz * 3 + cy) * 3 + cx;
        if (!have[ci]) {
            cache[ci] = findBlock(blockKeyOf(nx, ny, nz));
            have[ci] = true;
        }
        if (!cache[ci]) continue;
        const int32_t id = cache[ci]->cell[cellOf(nx, ny, nz)];
        if (id < 0) continue;
        const Voxel& v = voxels_[size_t(id)];
        visit(pool_.data() + v.offset, v.count, id, o.rank);
    }
}

bool VoxelHashMap::findNearest(const Vec3& q, double best2, Hit& hit) const {
    int64_t ix, iy, iz;
    if (!voxelIndex(q, ix, iy, iz)) return false;
    struct Best {
        double best2;
        int rank = -1;  // no point yet: equality never replaces
        const Vec3* point = nullptr;
        int32_t id = -1;
        const Vec3& q;
        bool skip(double bound) const { return bound > best2; }
        void operator()(const Vec3* pts, uint32_t count, int32_t vid, int r) {
            for (uint32_t k = 0; k < count; ++k) {
                const double dx = pts[k].x - q.x, dy = pts[k].y - q.y, dz = pts[k].z - q.z;
                const double d2 = dx * dx + dy * dy + dz * dz;
                // Within one voxel the ranks are equal, so the earlier point stays. While nothing
                // is found the rank is -1, so a point exactly at the start distance is refused and
                // the limit stays exclusive.
                if (d2 < best2 || (d2 == best2 && r < rank)) {
                    best2 = d2;
                    rank = r;
                    point = pts + k;
                    id = vid;
                }
            }
        }
    } best{best2, -1, nullptr, -1, q};
    // The visitor is passed as an lvalue, so the search updates this very object and each closer
    // point tightens the skip test for the remaining voxels.
    searchNeighbourhood(q, ix, iy, iz, best);
    if (!best.point) return false;
    hit.slot = best.id;
    hit.point = best.point;
    return true;
}

int VoxelHashMap::findNearestK(const Vec3& q, int k, Candidate* out) const {
    int64_t ix, iy, iz;
    if (k <= 0 || !voxelIndex(q, ix, iy, iz)) return 0;
    struct Nearest {
        int k;
        Candidate* out;
        const Vec3& q;
        int n = 0;
        bool skip(double bound) const { return n == k && bound > out[k - 1].d2; }
        void operator()(const Vec3* pts, uint32_t count, int32_t vid, int r) {
            for (uint32_t j = 0; j < count; ++j) {
                const double dx = pts[j].x - q.x, dy = pts[j].y - q.y, dz = pts[j].z - q.z;
                const double d2 = dx * dx + dy * dy + dz * dz;
                // The rank in the upper 32 bits and the index in the lower make one comparison
                // settle ties by voxel first, then by insertion.
                const uint64_t order = (uint64_t(r) << 32) | j;
                if (n == k && (d2 > out[k - 1].d2 || (d2 == out[k - 1].d2 && order > out[k - 1].order))) continue;
                // Insertion into a sorted list: a new point extends it until k are held, then
                // overwrites the last. With k = 2, squared distances 9, 4, 1 give (9), then (4,
                // 9), then (1, 4). The caller's array must have room for k entries.
                int at = n < k ? n++ : k - 1;
                while (at > 0 && (d2 < out[at - 1].d2 || (d2 == out[at - 1].d2 && order < out[at - 1].order))) {
                    out[at] = out[at - 1];
                    --at;
                }
                out[at] = Candidate{pts[j], pts + j, vid, order, d2};
            }
        }
    } nearest{k, out, q};
    searchNeighbourhood(q, ix, iy, iz, nearest);
    return nearest.n;
}

std::optional<Vec3> VoxelHashMap::nearest(const Vec3& query, double maxDist) const {
    Hit h;
    if (!findNearest(query, maxDist * maxDist, h)) return std::nullopt;
    return *h.point;
}

std::optional<VoxelHashMap::PointWithNormal> VoxelHashMap::nearestWithNormal(const Vec3& query,
                                                                             double maxDist) {
    Hit h;
    if (!findNearest(query, maxDist * maxDist, h)) return std::nullopt;
    PointWithNormal r{*h.point, std::nullopt};
    if (const Vec3* n = slotNormal(h.slot)) r.normal = *n;
    return r;
}

std::optional<Vec3> VoxelHashMap::computeNormal(int64_t key) const {
    int32_t ids[27];
    neighbourIds(key & kMask21, (key >> 21) & kMask21, (key >> 42) & kMask21, ids, nullptr);
    int64_t count = 0;
    double sx = 0, sy = 0, sz = 0;
    for (int32_t id : ids) {
        if (id < 0) continue;
        const Voxel& v = voxels_[size_t(id)];
        const Vec3* pts = pool_.data() + v.offset;
        for (uint32_t k = 0; k < v.count; ++k) {
            sx += pts[k].x;
            sy += pts[k].y;
            sz += pts[k].z;
        }
        count += v.count;
    }
    // Too few points to trust a plane; the count covers the whole neighbourhood, not just the
    // centre voxel.
    if (count < 6) return std::nullopt;
    const double mx = sx / double(count), my = sy / double(count), mz = sz / double(count);
    double xx = 0, xy = 0, xz = 0, yy = 0, yz = 0, zz = 0;
    for (int32_t id : ids) {
        if (id < 0) continue;
        const Voxel& v = voxels_[size_t(id)];
        const Vec3* pts = pool_.data() + v.offset;
        for (uint32_t k = 0; k < v.count; ++k) {
            // A second pass around the mean keeps large map coordinates from swamping the small
            // spread. The sums are not divided by the count, since only the ratio of eigenvalues
            // matters below.
            const double dx = pts[k].x - mx, dy = pts[k].y - my, dz = pts[k].z - mz;
            xx += dx * dx;
            xy += dx * dy;
            xz += dx * dz;
            yy += dy * dy;
            yz += dy * dz;
            zz += dz * dz;
        }
    }
    const Eigen3 e = eigenSymmetric3(Mat3({xx, xy, xz}, {xy, yy, yz}, {xz, yz, zz}));
    int imin = 0;
    double lmax = e.values[0];
    for (int i = 1; i < 3; ++i) {
        if (e.values[i] < e.values[imin]) imin = i;
        lmax = std::max(lmax, e.values[i]);
    }
    // The first test rejects points that nearly coincide and avoids a division by zero.
    // Eigenvalues 0.5, 40 and 60 pass with a ratio of about 0.008, while 10, 40 and 60 fail with
    // 0.17.
    if (lmax <= 1e-12 || e.values[imin] / lmax > 0.1) return std::nullopt;
    const Vec3 n = e.vectors.col(imin);
    return n / norm(n);
}

const Vec3* VoxelHashMap::slotNormal(int32_t slot) {
    Vec3& n = normals_[size_t(slot)];
    if (normalTags_[size_t(slot)] != generation_) {
        n = computeNormal(voxels_[size_t(slot)].key).value_or(Vec3{});
        normalTags_[size_t(slot)] = generation_;
    }
    // The cache holds either a unit vector or zero, so any threshold between 0 and 1 tells them
    // apart despite rounding.
    return dot(n, n) > 0.5 ? &n : nullptr;
}

void VoxelHashMap::fillNormals(const std::vector<int32_t>& slots) {
    pendingNormals_.clear();
    for (const int32_t slot : slots) {
        if (normalTags_[size_t(slot)] == generation_) continue;
        // Tagging early also removes repeated slots, so no two threads write the same normal.
        // computeNormal does not read the tags, and the entries are filled before this method
        // returns.
        normalTags_[size_t(slot)] = generation_;  // taken once; filled below
        pendingNormals_.push_back(slot);
    }
    // Each normal reads only the points and writes only its own entry. A
    // normal costs a few hundred point reads: chunks of at least 64.
    const size_t n = pendingNormals_.size();
    // 1000 pending normals give at most 15 chunks, fewer with fewer workers; under 128 the work
    // stays in one chunk.
    const int chunks = int(std::clamp<int64_t>(int64_t(n) / 64, 1, projectorWorkerCount()));
    parallelChunks(int64_t(n), chunks, [&](int, int64_t b, int64_t e) {
        for (size_t j = size_t(b); j < size_t(e); ++j) {
            const int32_t slot = pendingNormals_[j];
            normals_[size_t(slot)] = computeNormal(voxels_[size_t(slot)].key).value_or(Vec3{});
        }
    });
}

std::optional<Vec3> VoxelHashMap::voxelNormal(int64_t key) {
    const int32_t id = find(key);
    // A key without a voxel has nowhere to cache; its answer is recomputed.
    if (id < 0) return computeNormal(key);
    if (const Vec3* n = slotNormal(id)) return *n;
    return std::nullopt;
}

std::pair<int64_t, int64_t> VoxelHashMap::normalStats() {
    int64_t valid = 0;
    for (size_t i = 0; i < voxels_.size(); ++i)
        if (slotNormal(int32_t(i))) ++valid;
    return {valid, voxelCount()};
}

// Samples the segment and counts the free voxels since the last occupied one. Voxels with fewer
// than minBlockPoints points count as free.
bool VoxelHashMap::rayCrossesMappedSurface(const Vec3& from, const Vec3& to, double margin,
                                           int64_t gapVoxels, int64_t minBlockPoints) const {
    const Vec3 diff = to - from;
    const double L = norm(diff);
    const double end = L - margin;
    // Leaves short segments undecided as false, and the negated form also rejects a length that is
    // not a number.
    if (!(end > 3 * voxelSize_)) return false;
    const Vec3 d = diff / L;
    const double step = 0.7 * voxelSize_;
    bool havePrev = false, prevValid = false, seen = false;
    int64_t prevKey = 0, gap = 0;
    // Starting two voxels out ignores whatever is mapped right around the origin.
    for (double s = 2 * voxelSize_; s < end; s += step) {
        const Vec3 pos = from + d * s;
        int64_t ix, iy, iz;
        const bool valid = voxelIndex(pos, ix, iy, iz);
        const int64_t key = valid ? packKey(ix, iy, iz) : 0;
        // Steps shorter than a voxel can land in the same one twice; counting it again would
        // inflate the gap. Consecutive unrepresentable positions likewise count as one free voxel.
        if (havePrev && valid == prevValid && key == prevKey) continue;
        havePrev = true;
        prevValid = valid;
        prevKey = key;
        bool occupied = false;
        if (valid) {
            const int32_t id = find(key);
            occupied = id >= 0 && int64_t(voxels_[size_t(id)].count) >= minBlockPoints;
        }
        if (occupied) {
            seen = true;
            // Each occupied voxel restarts the count, so the result depends on the last stretch
            // alone: occupied, free, occupied, free, free ends with a gap of 2.
            gap = 0;
        } else if (seen) {
            ++gap;
        }
    }
    return seen && gap >= gapVoxels;
}

void VoxelHashMap::removeFar(const Vec3& center, double maxRange) {
    const double r2 = maxRange * maxRange;
    std::vector<Voxel> kept;
    std::vector<uint32_t> keptChanged;
    for (size_t i = 0; i < voxels_.size(); ++i) {
        const Voxel& v = voxels_[i];
        bool keep = false;
        if (v.count > 0) {
            // One stored point decides for the whole voxel, so some points beyond maxRange may
            // stay and some within it may go.
            const Vec3 d = pool_[v.offset] - center;
            keep = d.x * d.x + d.y * d.y + d.z * d.z <= r2;
        }
        if (keep) {
            kept.push_back(v);
            keptChanged.push_back(changedIn_[i]);
        } else {
            garbage_ += capacityFor(v.count);
            points_ -= v.count;
        }
    }
    // Removing voxels shifts the ids of those behind them, so the block index is rebuilt from the
    // keys. If none went, the index is still right.
    if (kept.size() != voxels_.size()) {
        voxels_ = std::move(kept);
        changedIn_ = std::move(keptChanged);
        normals_.assign(voxels_.size(), Vec3{});
        normalTags_.assign(voxels_.size(), 0);
        blocks_.clear();
        rehashBlocks(256);
        for (size_t id = 0; id < voxels_.size(); ++id) {
            const int64_t k = voxels_[id].key;
            const int64_t mx = k & kMask21, my = (k >> 21) & kMask21, mz = (k >> 42) & kMask21;
            blockFor(blockKeyOf(mx, my, mz)).cell[cellOf(mx, my, mz)] = int32_t(id);
        }
    }
    // Runs even when nothing was removed, for the sake of the layout; it also rebuilds the pool
    // without the dropped points and resets the garbage count.
    reorderSpatially();
    // Surviving voxels may have lost neighbours that their normals were computed from.
    clearNormalCache();
}

std::vector<Vec3> VoxelHashMap::voxelPoints(int64_t key) const {
    const int32_t id = find(key);
    if (id < 0) return {};
    const Voxel& v = voxels_[size_t(id)];
    return std::vector<Vec3>(pool_.begin() + v.offset, pool_.begin() + v.offset + v.count);
}

std::vector<size_t> voxelDownsampleIndices(const std::vector<Vec3>& points, double voxelSize) {
    std::vector<size_t> out;
    out.reserve(points.size() / 2);
    const double r = 1.0 / voxelSize;
    // At least twice as many slots as points, so probing always meets an empty one: 100 points ask
    // for 201 and get 256.
    const size_t cap = roundUpPow2(points.size() * 2 + 1);
    const size_t mask = cap - 1;
    const int shift = 64 - int(std::countr_zero(cap));
    std::vector<int64_t> seen(cap, -1);
    auto index = [r](double v, int64_t& i) {
        // Multiplying by the reciprocal can round differently from the division in voxelIndex, so
        // a point on a voxel border may get another index there.
        const double f = std::floor(v * r);
        if (!(f >= -kTwo63 && f < kTwo63)) return false;
        i = int64_t(f);
        return true;
    };
    for (size_t j = 0; j < points.size(); ++j) {
        const Vec3& p = points[j];
        int64_t ix, iy, iz;
        if (!index(p.x, ix) || !index(p.y, iy) || !index(p.z, iz)) continue;
        const int64_t key = VoxelHashMap::packKey(ix, iy, iz);
        size_t i = size_t(mix(key) >> shift);
        bool dup = false;
        for (;; i = (i + 1) & mask) {
            if (seen[i] == key) {
                dup = true;
                break;
            }
            if (seen[i] == -1) break;
        }
        if (dup) continue;
        // The probe stopped at the first empty slot, which is where a later lookup of this key
        // will arrive. Only the first point of a voxel gets here, so the output keeps input order.
        seen[i] = key;
        out.push_back(j);
    }
    return out;
}

std::vector<Vec3> voxelDownsample(const std::vector<Vec3>& points, double voxelSize) {
    const std::vector<size_t> idx = voxelDownsampleIndices(points, voxelSize);
    std::vector<Vec3> out;
    out.reserve(std::max(points.size() / 2, idx.size()));
    for (size_t i : idx) out.push_back(points[i]);
    return out;
}

}  // namespace talvex

#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/core/geometry/rigid.h"

namespace talvex {

// Sparse voxel map of the odometries: points kept as inserted (never
// averaged), at most maxPointsPerVoxel per voxel, neighbour searches over the
// 27 voxels around a query. Voxel key: the low 21 bits of floor(p / voxelSize)
// per axis, x in bits 0-20, y in 21-41, z in 42-62. Points whose index does not
// fit a signed 32-bit integer (or is not finite) are not representable: insert
// skips them and a query at such a position finds nothing.
//
// Layout: an open-addressing hash of blocks of 4 x 4 x 4 voxels (on the
// masked indices, so the 21-bit wrap is kept), each holding the ids of its
// voxels, so that a 27-voxel neighbourhood costs one to eight hash probes;
// the points of all voxels share one pool. Searches visit and break ties
// exactly as described on nearest(). No lock: normal queries fill the normal
// cache, so even queries must not run concurrently on one map, except the
// const searches.
class VoxelHashMap {
public:
    VoxelHashMap(double voxelSize, int64_t maxPointsPerVoxel);

    double voxelSize() const { return voxelSize_; }
    int64_t maxPointsPerVoxel() const { return maxPointsPerVoxel_; }

    // Appends each point to its voxel unless the voxel is full; always empties
    // the normal cache, also for an empty call.
    void insert(const std::vector<Vec3>& points);

    // Nearest stored point strictly closer than maxDist within the 3x3x3
    // neighbourhood; on equal distances the point met first in the visit order
    // (z offset -1, 0, +1 outermost, then y, then x; insertion order inside a
    // voxel) wins.
    std::optional<Vec3> nearest(const Vec3& query, double maxDist) const;

    struct PointWithNormal {
        Vec3 point;
        std::optional<Vec3> normal;  // unit, sign unspecified
    };
    std::optional<PointWithNormal> nearestWithNormal(const Vec3& query, double maxDist);

    // (voxels with a normal, voxels); fills the normal cache.
    std::pair<int64_t, int64_t> normalStats();

    // True when the segment meets occupied voxels (at least minBlockPoints
    // points) and then runs on through at least gapVoxels free voxels before
    // stopping `margin` short of `to`.
    bool rayCrossesMappedSurface(const Vec3& from, const Vec3& to, double margin, int64_t gapVoxels,
                                 int64_t minBlockPoints) const;

    // Keeps only voxels whose first (oldest) point lies within maxRange of the
    // centre (inclusive). Also lays the voxels out again by place, which
    // keeps searches fast as the map grows (the odometry purges every 50
    // sweeps).
    void removeFar(const Vec3& center, double maxRange);

    int64_t voxelCount() const { return int64_t(voxels_.size()); }
    int64_t pointCount() const { return points_; }

    // The cached plane normal of one voxel's neighbourhood, computed on first
    // use: none with fewer than 6 points or when the smallest scatter
    // eigenvalue exceeds a tenth of the largest.
    std::optional<Vec3> voxelNormal(int64_t key);

    // Key of a point's voxel; nothing when the point is not representable.
    std::optional<int64_t> keyOf(const Vec3& p) const;
    static int64_t packKey(int64_t ix, int64_t iy, int64_t iz);
    // The points of one voxel in insertion order (empty when none).
    std::vector<Vec3> voxelPoints(int64_t key) const;

    // The registration's inner loop: nearest as above, given the squared
    // start distance; reports the voxel slot and the point without copying.
    struct Hit {
        int32_t slot = -1;
        const Vec3* point = nullptr;
    };
    bool findNearest(const Vec3& query, double maxDist2, Hit& hit) const;

    // The k nearest points of the neighbourhood whatever their distance,
    // ascending by (squared distance, visit order): the first is the point
    // `nearest` would return when within range. Returns how many were found
    // (at most k). Any point left out is at least as far as the last one.
    struct Candidate {
        Vec3 point;
        const Vec3* stored = nullptr;
        int32_t slot = -1;
        uint64_t order = 0;  // visit rank and insertion index, for ties
        double d2 = 0;
    };
    int findNearestK(const Vec3& query, int k, Candidate* out) const;

    // Normal of the voxel in a slot returned by the searches (null when none);
    // valid until the map changes.
    const Vec3* slotNormal(int32_t slot);
    // Computes the missing normals of these slots on all processors (the
    // same values slotNormal would compute), so that slotNormal finds them.
    void fillNormals(const std::vector<int32_t>& slots);

private:
    struct Voxel {
        int64_t key = 0;
        uint32_t offset = 0;  // first point in pool_
        uint32_t count = 0;   // its pool block holds capacityFor(count) points
    };
    struct Block {
        int64_t key = -1;
        int32_t cell[64];  // voxel ids, -1 when absent; index (z * 4 + y) * 4 + x
    };
    // The voxel ids of the 27 neighbours of a masked index, -1 when absent,
    // in visit-rank order (z, then y, then x from -1 to +1).
    void neighbourIds(int64_t mx, int64_t my, int64_t mz, int32_t ids[27], bool wanted[27]) const;
    const Block* findBlock(int64_t blockKey) const;
    Block& blockFor(int64_t blockKey);
    void rehashBlocks(size_t capacity);
    int32_t find(int64_t key) const;
    uint32_t capacityFor(uint32_t count) const;
    void compactPool();
    void reorderSpatially();
    void clearNormalCache();
    void forgetNeighbourNormals(int64_t key);
    bool voxelIndex(const Vec3& p, int64_t& ix, int64_t& iy, int64_t& iz) const;
    std::optional<Vec3> computeNormal(int64_t key) const;
    template <typename Visit>
    void searchNeighbourhood(const Vec3& q, int64_t ix, int64_t iy, int64_t iz, Visit&& visit) const;

    double voxelSize_;
    int64_t maxPointsPerVoxel_;
    std::vector<Voxel> voxels_;  // by id
    std::vector<Block> blocks_;
    std::vector<int64_t> blockKeys_;  // open addressing, -1 empty
    std::vector<int32_t> blockSlots_;  // index into blocks_
    int blockShift_ = 0;               // 64 - log2(blockKeys_.size())
    // Normal cache by voxel id: a zero vector records "no normal"; an entry
    // counts only while its tag equals generation_. A normal depends on the
    // points of its 27 voxels alone, so an insert forgets exactly the normals
    // around the voxels it changed, which is the same as forgetting all.
    std::vector<Vec3> normals_;
    std::vector<uint32_t> normalTags_;
    std::vector<int32_t> pendingNormals_;  // fillNormals' work list, kept across calls
    std::vector<uint32_t> changedIn_;  // insert call that last changed the voxel
    std::vector<Vec3> pool_;
    size_t garbage_ = 0;  // pool entries no voxel uses any more
    uint32_t generation_ = 1;
    uint32_t insertCalls_ = 0;
    int64_t points_ = 0;
};

// Grid filter: the first point of each voxel (indices by multiplication with
// 1 / voxelSize), input order kept. Points whose index does not fit are dropped.
std::vector<Vec3> voxelDownsample(const std::vector<Vec3>& points, double voxelSize);
// The indices of the points voxelDownsample keeps, in order.
std::vector<size_t> voxelDownsampleIndices(const std::vector<Vec3>& points, double voxelSize);

}  // namespace talvex

/*
 * Checks the voxel map and the voxel downsampling from two sides: against a slow reference model
 * and with small tables of hand-worked cases. The model receives the same seeded random points and
 * purges as the real map, after which counts, winners and distances must match exactly. The
 * remaining tests build fresh maps and pin down tie order, the point cap, key wrap, cached
 * normals, the ray check and removal by distance. Table rows run under SCOPED_TRACE, so a failure
 * names its row.
 */
#include "engine/odometry/icp/voxel_hash_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

namespace talvex {
namespace {

// The map as the rules state it, with no speed-ups: an ordered dictionary,
// the 27 voxels visited z, y, x from -1 to +1, strictly smaller replaces.
struct ReferenceMap {
    double size;
    int64_t cap;
    std::map<int64_t, std::vector<Vec3>> grid;

    // Uses the map's own packKey, so both sides agree on which indices share a key; the wrapping
    // itself is checked in KeysWrapAt21BitsConsistently.
    static int64_t key(int64_t x, int64_t y, int64_t z) { return VoxelHashMap::packKey(x, y, z); }
    // Floor, not a plain cast, which would round towards zero: with size 0.3, x = -0.1 gives -0.33
    // and index -1, where a cast would give 0. Coordinates must be finite and small enough for the
    // integer conversion.
    void index(const Vec3& p, int64_t& x, int64_t& y, int64_t& z) const {
        x = int64_t(std::floor(p.x / size));
        y = int64_t(std::floor(p.y / size));
        z = int64_t(std::floor(p.z / size));
    }
    void insert(const std::vector<Vec3>& pts) {
        for (const Vec3& p : pts) {
            int64_t x, y, z;
            index(p, x, y, z);
            auto& v = grid[key(x, y, z)];
            if (int64_t(v.size()) < cap) v.push_back(p);
        }
    }
    // Because best starts at maxDist squared and gives way only to a strictly smaller value, a
    // point exactly maxDist away is not returned, and among equal distances the first visited
    // stays. The loop order is therefore part of the result: lower z offset, then y, then x, then
    // earlier insertion.
    std::optional<Vec3> nearest(const Vec3& q, double maxDist) const {
        int64_t x, y, z;
        index(q, x, y, z);
        double best = maxDist * maxDist;
        std::optional<Vec3> out;
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    auto it = grid.find(key(x + dx, y + dy, z + dz));
                    if (it == grid.end()) continue;
                    for (const Vec3& p : it->second) {
                        const Vec3 d = p - q;
                        const double d2 = d.x * d.x + d.y * d.y + d.z * d.z;
                        if (d2 < best) {
                            best = d2;
                            out = p;
                        }
                    }
                }
        return out;
    }
    // All squared distances of the neighbourhood, ascending.
    std::vector<double> distances(const Vec3& q) const {
        int64_t x, y, z;
        index(q, x, y, z);
        std::vector<double> out;
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    auto it = grid.find(key(x + dx, y + dy, z + dz));
                    if (it == grid.end()) continue;
                    for (const Vec3& p : it->second) {
                        const Vec3 d = p - q;
                        out.push_back(d.x * d.x + d.y * d.y + d.z * d.z);
                    }
                }
        std::sort(out.begin(), out.end());
        return out;
    }
    void removeFar(const Vec3& c, double r) {
        for (auto it = grid.begin(); it != grid.end();) {
            const Vec3 d = it->second.front() - c;
            if (!it->second.empty() && d.x * d.x + d.y * d.y + d.z * d.z <= r * r)
                ++it;
            else
                it = grid.erase(it);
        }
    }
};

// Coordinates on a 5 cm lattice so that equal distances (ties) are common.
Vec3 latticePoint(std::mt19937& rng, double extent) {
    // An extent of 4 gives integers from -80 to 80, so coordinates from -4 to 4 m. The braces
    // below draw x, y and z in that order.
    std::uniform_int_distribution<int> u(-int(extent * 20), int(extent * 20));
    return {u(rng) * 0.05, u(rng) * 0.05, u(rng) * 0.05};
}

TEST(VoxelHashMap, SearchAgreesWithTheLiteralRulesThroughGrowthAndPurges) {
    std::mt19937 rng(7);
    VoxelHashMap map(0.3, 5);
    ReferenceMap ref{0.3, 5, {}};
    for (int round = 0; round < 12; ++round) {
        std::vector<Vec3> pts;
        for (int i = 0; i < 3000; ++i) pts.push_back(latticePoint(rng, 4));
        map.insert(pts);
        ref.insert(pts);
        if (round % 4 == 3) {
            const Vec3 c = latticePoint(rng, 2);
            map.removeFar(c, 3.5);
            ref.removeFar(c, 3.5);
        }
        int64_t refPoints = 0;
        for (auto& [k, v] : ref.grid) refPoints += int64_t(v.size());
        ASSERT_EQ(map.voxelCount(), int64_t(ref.grid.size()));
        ASSERT_EQ(map.pointCount(), refPoints);
        for (int q = 0; q < 3000; ++q) {
            const Vec3 query = latticePoint(rng, 4.5);
            // 0.1 is shorter than a voxel edge, 0.35 a little longer, and 5.0 is beyond reach: the
            // 27 voxels allow at most 0.6 m per axis, about 1.04 m diagonally, so there only the
            // neighbourhood limits the search.
            for (double maxDist : {0.1, 0.35, 5.0}) {
                const auto a = map.nearest(query, maxDist);
                const auto b = ref.nearest(query, maxDist);
                ASSERT_EQ(a.has_value(), b.has_value()) << round << " " << q;
                if (a) {
                    ASSERT_TRUE(*a == *b) << round << " " << q;
                }
            }
            // The k nearest: same winner, the exact k smallest distances.
            VoxelHashMap::Candidate cands[4];
            const int found = map.findNearestK(query, 4, cands);
            const std::vector<double> all = ref.distances(query);
            ASSERT_EQ(found, int(std::min<size_t>(4, all.size())));
            if (found > 0) {
                ASSERT_TRUE(cands[0].point == *ref.nearest(query, 1e9));
            }
            // Past the winner only distances are compared, which leaves open which of several
            // equally distant points takes a later place. The candidates must still come in
            // ascending order.
            for (int i = 0; i < found; ++i) ASSERT_EQ(cands[i].d2, all[size_t(i)]);
        }
    }
}

TEST(VoxelHashMap, NearestEdgeCases) {
    struct Case {
        const char* name;
        std::vector<Vec3> inserted;  // in insertion order
        Vec3 query;
        double maxDist;
        std::optional<Vec3> expected;
    };
    const Vec3 q(0.5, 0.5, 0.5);  // centre of voxel (0, 0, 0) with 1 m voxels
    // Points at 1.3 and -0.3 both lie 0.8 from the query, so x offset -1 wins by being visited
    // first; z offset -1 precedes y offset -1 because z varies slowest. 0.25 is exact in binary,
    // so at the limit 0.0625 < 0.0625 fails. Coordinate 2.5 is in voxel 2 and -1.2 in voxel -2,
    // outside the offsets -1 to 1 however large maxDist is.
    const Case cases[] = {
        {"equal distance: lower x offset wins whatever the insertion order",
         {{1.3, 0.5, 0.5}, {-0.3, 0.5, 0.5}}, q, 5, Vec3(-0.3, 0.5, 0.5)},
        {"equal distance: lower z offset beats lower y offset",
         {{0.5, -0.3, 0.5}, {0.5, 0.5, -0.3}}, q, 5, Vec3(0.5, 0.5, -0.3)},
        {"equal distance in one voxel: first inserted wins",
         {{0.75, 0.5, 0.5}, {0.25, 0.5, 0.5}}, q, 5, Vec3(0.75, 0.5, 0.5)},
        {"distance exactly maxDist is not found", {{0.75, 0.5, 0.5}}, q, 0.25, std::nullopt},
        {"just inside maxDist is found", {{0.75, 0.5, 0.5}}, q, 0.2500001, Vec3(0.75, 0.5, 0.5)},
        {"two voxels away is never found", {{2.5, 0.5, 0.5}}, q, 100, std::nullopt},
        {"two voxels away diagonally is never found", {{0.5, 0.5, -1.2}}, q, 100, std::nullopt},
        {"closer point in a later voxel replaces", {{-0.3, 0.5, 0.5}, {1.2, 0.5, 0.5}}, q, 5,
         Vec3(1.2, 0.5, 0.5)},
        {"query that is not a number finds nothing", {{0.5, 0.5, 0.5}}, {NAN, 0.5, 0.5}, 5, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoxelHashMap map(1.0, 20);
        map.insert(c.inserted);
        const auto got = map.nearest(c.query, c.maxDist);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_TRUE(*got == *c.expected);
        }
        // The variant with normals must pick the same point under the same limit. The normal is
        // not checked, since one or two points are too few for one.
        const auto withNormal = map.nearestWithNormal(c.query, c.maxDist);
        ASSERT_EQ(withNormal.has_value(), c.expected.has_value());
        if (withNormal) {
            EXPECT_TRUE(withNormal->point == *c.expected);
        }
    }
}

TEST(VoxelHashMap, FullVoxelKeepsItsFirstPointsAndUnrepresentablePointsAreSkipped) {
    VoxelHashMap map(0.15, 20);
    std::vector<Vec3> pts;
    // x runs from 0.01 to 0.106, inside a single 0.15 m voxel, so only the cap removes points
    // here: the last one kept has x = 0.086.
    for (int i = 0; i < 25; ++i) pts.push_back({0.01 + 0.004 * i, 0.02, 0.03});
    pts.push_back({NAN, 0, 0});
    pts.push_back({1e300, 0, 0});
    pts.push_back({0, -std::numeric_limits<double>::infinity(), 0});
    map.insert(pts);
    EXPECT_EQ(map.voxelCount(), 1);
    EXPECT_EQ(map.pointCount(), 20);
    EXPECT_EQ(map.voxelPoints(*map.keyOf(pts[0])), std::vector<Vec3>(pts.begin(), pts.begin() + 20));
    EXPECT_FALSE(map.keyOf({1e300, 0, 0}).has_value());
}

TEST(VoxelHashMap, KeysWrapAt21BitsConsistently) {
    // Indices differing by 2^21 share a key; neighbours across the wrap
    // (index 2^21 masks to 0, its lower neighbour is 2^21 - 1) are found.
    VoxelHashMap map(1.0, 20);
    const double wrap = double(1 << 21);
    EXPECT_EQ(*map.keyOf({0.5, 0.5, 0.5}), *map.keyOf({wrap + 0.5, 0.5, 0.5}));
    EXPECT_EQ(*map.keyOf({-0.5, 0.5, 0.5}), *map.keyOf({wrap - 0.5, 0.5, 0.5}));
    map.insert({{wrap - 0.5, 0.5, 0.5}});
    // The query has index 2097152 and the stored point 2097151: adjacent voxels whose masked
    // values, 0 and 2097151, lie at opposite ends of the key range. The points are 0.75 apart,
    // inside the limit of 2.
    const auto n = map.nearest({wrap + 0.25, 0.5, 0.5}, 2);
    ASSERT_TRUE(n.has_value());
    EXPECT_TRUE(*n == Vec3(wrap - 0.5, 0.5, 0.5));
}

TEST(VoxelHashMap, VoxelNormals) {
    struct Case {
        const char* name;
        std::vector<Vec3> pts;
        std::optional<Vec3> normal;  // up to sign
    };
    // With 0.2 m voxels the coplanar patch covers four voxels, and the one asked about holds just
    // (0, 0) and (.15, .05). A normal is still expected, so the six points must be gathered across
    // neighbouring voxels.
    const Case cases[] = {
        {"five points have no normal", {{0, 0, 0}, {.1, 0, 0}, {0, .1, 0}, {.1, .1, 0}, {.05, .05, 0}}, std::nullopt},
        {"six coplanar points spread in two directions",
         {{0, 0, .5}, {.3, 0, .5}, {0, .3, .5}, {.3, .3, .5}, {.15, .05, .5}, {.05, .25, .5}},
         Vec3(0, 0, 1)},
        {"six points spread in three directions",
         {{0, 0, 0}, {.3, 0, 0}, {0, .3, 0}, {0, 0, .3}, {.3, .3, .3}, {.15, .15, .15}},
         std::nullopt},
        {"six points on a line get a perpendicular normal",
         {{0, 0, 0}, {.05, .05, 0}, {.1, .1, 0}, {.15, .15, 0}, {.2, .2, 0}, {.25, .25, 0}},
         Vec3(0, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoxelHashMap map(0.2, 20);
        map.insert(c.pts);
        const auto n = map.voxelNormal(*map.keyOf(c.pts[0]));
        const std::string name = c.name;
        // A normal to a line may point anywhere around it, so unit length and a right angle to the
        // line are checked instead of one vector. The branch depends on the word in the case name;
        // without it the row would be compared with its zero vector and fail.
        if (name.find("line") != std::string::npos) {
            ASSERT_TRUE(n.has_value());
            EXPECT_NEAR(norm(*n), 1.0, 1e-12);
            EXPECT_NEAR(dot(*n, Vec3(1, 1, 0) / std::sqrt(2.0)), 0.0, 1e-9);
            continue;
        }
        ASSERT_EQ(n.has_value(), c.normal.has_value());
        if (n) {
            EXPECT_NEAR(std::fabs(dot(*n, *c.normal)), 1.0, 1e-9);
        }
    }
}

TEST(VoxelHashMap, InsertForgetsCachedNormalsAndStatsCountThem) {
    VoxelHashMap map(0.2, 20);
    std::vector<Vec3> pts = {{0, 0, .5}, {.3, 0, .5}, {0, .3, .5}, {.3, .3, .5}, {.15, .05, .5}};
    map.insert(pts);
    const int64_t key = *map.keyOf(pts[0]);
    EXPECT_FALSE(map.voxelNormal(key).has_value());  // cached as "none"
    EXPECT_EQ(map.normalStats(), std::make_pair(int64_t(0), map.voxelCount()));
    // The sixth point lands in voxel (0, 1, 2), while key names voxel (0, 0, 2). The cached "none"
    // must therefore be dropped in the neighbours too, not just in the voxel that receives the
    // point, or the next lookup would still come back empty.
    map.insert({{.05, .25, .5}});
    ASSERT_TRUE(map.voxelNormal(key).has_value());
    EXPECT_NEAR(std::fabs(map.voxelNormal(key)->z), 1.0, 1e-9);
    // Every voxel of this tight patch sees the same six points.
    EXPECT_EQ(map.normalStats().first, map.voxelCount());
    const auto hit = map.nearestWithNormal({.01, .01, .52}, 0.1);
    ASSERT_TRUE(hit && hit->normal);
    EXPECT_NEAR(std::fabs(hit->normal->z), 1.0, 1e-9);
}

TEST(VoxelHashMap, RayThroughMappedSurface) {
    // 1 m voxels; the ray runs along +x at y = z = 0.5 from x = 0.45. Samples
    // fall at x = 2.45, 3.15, 3.85, 4.55, 5.25, 5.95, 6.65, ...: voxels 2, 3,
    // 3, 4, 5, 5, 6, ...
    auto block = [](int ix, int count) {
        std::vector<Vec3> v;
        for (int i = 0; i < count; ++i) v.push_back({ix + 0.1 + 0.1 * i, 0.5, 0.5});
        return v;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<Vec3>> blocks;
        double length;  // ray length; margin 0.5
        int64_t gap;
        int64_t minBlock;
        bool expected;
    };
    // At length 5.5 the ray ends at x = 5.95 and the margin cuts it to 5.45. Past the surface in
    // voxel 2 lie four samples, 3.15 to 5.25, but only three voxels, so a gap of 3 passes and 4
    // fails. A surface in voxel 5 sets the count back to zero; at length 9.5 voxels 6, 7 and 8
    // then supply the three.
    const Case cases[] = {
        {"ray of 3 voxels plus the margin is too short", {block(2, 5)}, 3.5, 0, 5, false},
        {"surface then three free voxels", {block(2, 5)}, 5.5, 3, 5, true},
        {"surface then three free voxels, four needed", {block(2, 5)}, 5.5, 4, 5, false},
        {"a second surface near the end restarts the count", {block(2, 5), block(5, 5)}, 5.5, 3, 5, false},
        {"a second surface then enough free voxels", {block(2, 5), block(5, 5)}, 9.5, 3, 5, true},
        {"no surface at all", {}, 9.5, 0, 5, false},
        {"a voxel below the block threshold is free", {block(2, 4)}, 5.5, 3, 5, false},
        {"free voxels before the surface count nothing", {block(4, 5)}, 5.5, 1, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoxelHashMap map(1.0, 20);
        for (const auto& b : c.blocks) map.insert(b);
        EXPECT_EQ(map.rayCrossesMappedSurface({0.45, 0.5, 0.5}, {0.45 + c.length, 0.5, 0.5}, 0.5, c.gap, c.minBlock),
                  c.expected);
    }
}

TEST(VoxelHashMap, RemoveFarKeepsVoxelsByTheirFirstPoint) {
    VoxelHashMap map(1.0, 20);
    // Voxel A's first point is the centre; voxel B's first point (1.0) is 0.5
    // away, its later points farther.
    map.insert({{0.5, 0.5, 0.5}, {1.0, 0.5, 0.5}, {1.5, 0.5, 0.5}, {1.2, 0.5, 0.5}});
    ASSERT_EQ(map.voxelCount(), 2);
    VoxelHashMap copy = map;
    // The limit is inclusive, so even radius 0 keeps voxel A, whose first point is at distance 0.
    // Voxel B goes with its three points.
    map.removeFar({0.5, 0.5, 0.5}, 0.0);
    EXPECT_EQ(map.voxelCount(), 1);
    EXPECT_EQ(map.pointCount(), 1);
    EXPECT_TRUE(map.nearest({0.5, 0.5, 0.5}, 1).has_value());
    copy.removeFar({0.5, 0.5, 0.5}, 0.5);  // B's first point (1.0) is exactly 0.5 away
    EXPECT_EQ(copy.voxelCount(), 2);
    copy.removeFar({10, 10, 10}, 1.0);
    EXPECT_EQ(copy.voxelCount(), 0);
    EXPECT_EQ(copy.pointCount(), 0);
    EXPECT_FALSE(copy.nearest({0.5, 0.5, 0.5}, 1).has_value());
}

TEST(VoxelHashMap, DownsampleKeepsTheFirstPointOfEachVoxelInOrder) {
    const std::vector<Vec3> same = {{0.01, 0.01, 0.01}, {0.02, 0.02, 0.02}, {0.12, 0.1, 0.1}};
    EXPECT_EQ(voxelDownsample(same, 0.15), std::vector<Vec3>{same[0]});
    const std::vector<Vec3> mixed = {{1, 1, 1}, {-0.1, 0, 0}, {1.01, 1.01, 1.01}, {-0.05, 0, 0}, {NAN, 0, 0}, {5, 5, 5}};
    // At 0.5 m, 1 and 1.01 share index 2, and -0.1 and -0.05 share index -1, so the later of each
    // pair is dropped. The extra parentheses stop the macro from splitting its arguments at the
    // commas inside the braces.
    EXPECT_EQ(voxelDownsample(mixed, 0.5), (std::vector<Vec3>{mixed[0], mixed[1], mixed[5]}));
    EXPECT_TRUE(voxelDownsample({}, 0.5).empty());
}

}  // namespace
}  // namespace talvex

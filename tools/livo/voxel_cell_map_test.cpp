/*
 * Runs FlatCellMap and std::unordered_map through the same operations and compares them after each
 * round, the standard map giving the expected answers. The values are unique_ptrs, so the table
 * must move them rather than copy, and an address can be followed through growth. Copying each map
 * into an ordered std::map makes their different iteration orders comparable.
 */
#include "tools/livo/voxel_cell_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "tools/livo/voxel_map.h"

namespace trelk {
namespace {

using Map = FlatCellMap<VOXEL_LOCATION, std::unique_ptr<int>, VoxelLocationHash>;
using Reference = std::unordered_map<VOXEL_LOCATION, int, VoxelLocationHash>;

std::tuple<int64_t, int64_t, int64_t> tie(const VOXEL_LOCATION& k) { return {k.x, k.y, k.z}; }

// Every entry once, whatever the order of iteration.
std::map<std::tuple<int64_t, int64_t, int64_t>, int> contents(const Map& m) {
    std::map<std::tuple<int64_t, int64_t, int64_t>, int> out;
    // A repeated key would collapse into one element of out, so visits are counted apart from it.
    std::size_t visited = 0;
    for (const auto& [k, v] : m) {
        out[tie(k)] = *v;
        ++visited;
    }
    EXPECT_EQ(visited, out.size()) << "an entry visited twice";
    return out;
}

std::map<std::tuple<int64_t, int64_t, int64_t>, int> contents(const Reference& m) {
    std::map<std::tuple<int64_t, int64_t, int64_t>, int> out;
    for (const auto& [k, v] : m) out[tie(k)] = v;
    return out;
}

void expectSame(const Map& m, const Reference& ref) {
    ASSERT_EQ(m.size(), ref.size());
    EXPECT_EQ(contents(m), contents(ref));
    // Iteration does not exercise probing: find must also step over the markers left by erasures
    // to reach keys placed beyond them.
    for (const auto& [k, v] : ref) {
        const auto it = m.find(k);
        ASSERT_NE(it, m.end());
        EXPECT_EQ(*it->second, v);
    }
}

// Random inserts, look-ups and erasures while iterating, against the standard
// map, over key ranges from crowded (long probe runs, markers everywhere) to
// sparse, negative and far-off cells included.
TEST(FlatCellMap, MatchesTheStandardMap) {
    struct Case {
        const char* name;
        int64_t spread;  // keys drawn from [-spread, spread]^3 around the origin
        int64_t offset;  // added to x
        int rounds;
    };
    // The crowded case has only 7 x 7 x 7 = 343 possible keys, so draws repeat. The last case has
    // one key, (-7, 0, 0), and a cut of 0, so it never erases.
    const Case cases[] = {
        {"crowded", 3, 0, 40},
        {"a map's worth", 40, 0, 30},
        {"far off", 50, int64_t(9000000000000000000), 20},
        {"one column", 0, -7, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(42);
        std::uniform_int_distribution<int64_t> coord(-c.spread, c.spread);
        auto key = [&] { return VOXEL_LOCATION{coord(rng) + c.offset, coord(rng), coord(rng)}; };
        Map m;
        Reference ref;
        for (int round = 0; round < c.rounds; ++round) {
            for (int i = 0; i < 200; ++i) {
                const VOXEL_LOCATION k = key();
                const int v = round * 1000 + i;
                const auto [it, inserted] = m.emplace(k, std::make_unique<int>(v));
                const bool refInserted = ref.emplace(k, v).second;
                ASSERT_EQ(inserted, refInserted);
                ASSERT_EQ(*it->second, ref.at(k));
                EXPECT_EQ(it->first, k);
            }
            for (int i = 0; i < 100; ++i) {
                const VOXEL_LOCATION k = key();
                EXPECT_EQ(m.count(k), ref.count(k));
                EXPECT_EQ(m.find(k) == m.end(), ref.find(k) == ref.end());
            }
            // Erase while iterating, as the map's sliding does.
            const int64_t cut = coord(rng);
            // The cut shares the range of y: at -spread only the lowest layer survives, at +spread
            // nothing is erased. erase moves no other entry, so the iterator it returns stays
            // usable.
            for (auto it = m.begin(); it != m.end();) it = it->first.y > cut ? m.erase(it) : std::next(it);
            std::erase_if(ref, [&](const auto& e) { return e.first.y > cut; });
            expectSame(m, ref);
        }
        m.clear();
        EXPECT_TRUE(m.empty());
        EXPECT_EQ(m.begin(), m.end());
        // clear keeps the slots but resets their markers, so this probe must stop at the first
        // slot.
        EXPECT_EQ(m.find(VOXEL_LOCATION{c.offset, 0, 0}), m.end());
        m.emplace(VOXEL_LOCATION{c.offset, 0, 0}, std::make_unique<int>(5));
        EXPECT_EQ(*m.at(VOXEL_LOCATION{c.offset, 0, 0}), 5);
    }
}

TEST(FlatCellMap, ValuesStayPutAsTheTableGrows) {
    Map m;
    const auto [first, inserted] = m.emplace(VOXEL_LOCATION{1, 2, 3}, std::make_unique<int>(7));
    ASSERT_TRUE(inserted);
    // Growth replaces the slots and invalidates first, so the int's own address is kept. The 5001
    // entries take the table from 16 slots to 16384.
    const int* held = first->second.get();
    for (int64_t i = 0; i < 5000; ++i) m.emplace(VOXEL_LOCATION{i, -i, i % 13}, std::make_unique<int>(int(i)));
    EXPECT_EQ(m.at(VOXEL_LOCATION{1, 2, 3}).get(), held);
    EXPECT_THROW(m.at(VOXEL_LOCATION{1, 2, 4}), std::out_of_range);
    // Inserting a present key keeps the first value.
    const auto [again, insertedAgain] = m.emplace(VOXEL_LOCATION{1, 2, 3}, std::make_unique<int>(8));
    EXPECT_FALSE(insertedAgain);
    EXPECT_EQ(*again->second, 7);
}

}  // namespace
}  // namespace trelk

#include "engine/extraction/cell_tables.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

namespace talvex::LivoBridge {
namespace {

// The block set against a plain set of keys: dense clusters share blocks,
// negative and far cells wrap into the same packed fields.
TEST(CellSetTest, AgreesWithAPlainSet) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int64_t> near(-40, 40), far(-(int64_t(1) << 40), int64_t(1) << 40);
    std::vector<uint64_t> keys;
    for (int i = 0; i < 200000; ++i) keys.push_back(pack(near(rng), near(rng), near(rng) / 8));
    for (int i = 0; i < 20000; ++i) keys.push_back(pack(far(rng), far(rng), far(rng)));
    for (int64_t d : {0, 1, 7, 8, -1, -8, -9}) {
        keys.push_back(pack(d, d, d));
        keys.push_back(pack(d + (int64_t(1) << 21), d, d - (int64_t(1) << 21)));  // the same packed cell
    }
    std::shuffle(keys.begin(), keys.end(), rng);

    CellSet set(16);
    std::unordered_set<uint64_t> plain;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i % 3 == 0) set.prefetch(keys[i]);
        ASSERT_EQ(set.insert(keys[i]), plain.insert(keys[i]).second) << "key " << i;
    }
    for (int i = 0; i < 100000; ++i) {
        const uint64_t k = pack(near(rng) * 2, near(rng), near(rng));
        EXPECT_EQ(set.contains(k), plain.count(k) == 1);
    }
    for (uint64_t k : keys) EXPECT_TRUE(set.contains(k));
}

}  // namespace
}  // namespace talvex::LivoBridge

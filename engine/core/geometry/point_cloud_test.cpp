/*
 * Tests cloud bounds and the project folder model. The bounds tests go from small clouds to one of
 * several million points and then to short columns, since values take different paths through
 * blocks, tails and parallel ranges yet must give the result of one ordered pass. Signs of zero
 * are checked with signbit because == cannot tell them apart. The project test works on real files
 * in a temporary directory that it creates and removes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "engine/core/geometry/point_cloud.h"

using namespace talvex;

TEST(PointCloud, DerivedProperties) {
    PointCloud empty;
    EXPECT_TRUE(empty.isEmpty());
    // Time and normals are judged by matching lengths, and 0 equals 0 for an empty cloud; colour
    // and intensity need actual entries.
    EXPECT_TRUE(empty.hasTime());
    EXPECT_TRUE(empty.hasNormals());
    EXPECT_FALSE(empty.hasColor());
    EXPECT_FALSE(empty.hasIntensity());
    EXPECT_FALSE(empty.bounds());

    const float nan = std::nanf("");
    // The lists are whole axes, not points: x is 1, NaN, 0.5. A NaN drops only that coordinate, so
    // the second point still contributes its y of 0.
    PointCloud c({1, nan, 0.5f}, {2, 0, 7}, {3, 5, nan});
    auto b = c.bounds();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->min[0], 0.5f);
    EXPECT_EQ(b->min[1], 0);
    EXPECT_EQ(b->min[2], 3);
    EXPECT_EQ(b->max[0], 1);
    EXPECT_EQ(b->max[1], 7);
    EXPECT_EQ(b->max[2], 5);
    EXPECT_FALSE(c.hasTime());
}

TEST(PointCloud, BoundsIgnoreANonFiniteFirstPoint) {
    const float nan = std::nanf(""), inf = INFINITY;
    PointCloud c({nan, 1, 2}, {inf, 3, 4}, {0, 5, -1});
    auto b = c.bounds();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->min[0], 1);
    EXPECT_EQ(b->max[0], 2);
    EXPECT_EQ(b->min[1], 3);
    EXPECT_EQ(b->max[1], 4);
    EXPECT_EQ(b->min[2], -1);
    EXPECT_EQ(b->max[2], 5);
}

// A cloud long enough to be scanned in ranges side by side: a range wholly
// non-finite, the extremes in the last range, and of two equal extremes of
// opposite zero signs the first kept, as one pass keeps it.
TEST(PointCloud, BoundsOfALargeCloudAsOnePassFindsThem) {
    const size_t n = 5u << 20;
    PointCloud c(std::vector<float>(n, 1.0f), std::vector<float>(n, 0.5f), std::vector<float>(n, 2.0f));
    // The NaN run is 7 longer than 2^20 values, so an even split into five ranges leaves the first
    // with nothing finite in x.
    for (size_t i = 0; i < (1u << 20) + 7; ++i) c.x[i] = std::nanf("");
    c.x[n - 3] = -4;
    c.x[n - 2] = 9;
    // The first zero in y is negative and the last is positive. The minimum must keep the negative
    // sign although the ranges are scanned separately.
    c.y[1] = -0.0f;
    c.y[n - 1] = 0.0f;
    c.y[n / 2] = -0.0f;
    c.z[(2u << 20) + 5] = INFINITY;
    auto b = c.bounds();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->min[0], -4);
    EXPECT_EQ(b->max[0], 9);
    EXPECT_EQ(b->min[1], 0.0f);
    EXPECT_TRUE(std::signbit(b->min[1]));
    EXPECT_EQ(b->max[1], 0.5f);
    EXPECT_EQ(b->min[2], 2);
    EXPECT_EQ(b->max[2], 2);
    // x and y keep their finite values, but z has none, so there are no bounds at all.
    c.z.assign(n, std::nanf(""));
    EXPECT_FALSE(c.bounds());
}

// Short columns, where the extremes fall in different lanes of a vectorised
// scan or in its tail: the bounds are those of one pass in order, a zero
// extreme keeping the sign of its first appearance.
TEST(PointCloud, BoundsAsOnePassWhateverTheLanes) {
    const float nan = std::nanf(""), inf = INFINITY;
    struct Case {
        std::vector<float> v;
        float lo, hi;
    };
    // In the first two cases the zeros at indices 2 and 4 fall in lanes 2 and 0, so merging lanes
    // alone would meet the later one first. In the seven-value case the minimum, -7, lies in the
    // tail after one block of four.
    const std::vector<Case> cases = {
        {{1, 1, -0.0f, 1, 0.0f, 1, 1, 1}, -0.0f, 1},
        {{1, 1, 0.0f, 1, -0.0f, 1, 1, 1}, 0.0f, 1},
        {{-1, -1, -1, -0.0f, 0.0f, -1, -1, -1, -1}, -1, -0.0f},
        {{-1, -1, -1, 0.0f, -0.0f, -1, -1, -1, -1}, -1, 0.0f},
        {{inf, -inf, nan, 2, -3, nan, nan, nan, 5}, -3, 5},
        {{4, 4, 4, 4, 4, 4, -7}, -7, 4},
        {{nan, nan, nan, nan, nan, 8}, 8, 8},
        {{-0.0f}, -0.0f, -0.0f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::PrintToString(k.v));
        // Each axis needs a finite value for bounds to exist, so y and z are filled with zeros and
        // only x is under test.
        const std::vector<float> zeros(k.v.size(), 0);
        const auto b = PointCloud(k.v, zeros, zeros).bounds();
        ASSERT_TRUE(b);
        EXPECT_EQ(b->min[0], k.lo);
        EXPECT_EQ(std::signbit(b->min[0]), std::signbit(k.lo));
        EXPECT_EQ(b->max[0], k.hi);
        EXPECT_EQ(std::signbit(b->max[0]), std::signbit(k.hi));
    }
    // Sizes 1, 4 and 9 cover a tail alone, one full block, and two blocks with a tail.
    for (size_t n : {1, 4, 9}) EXPECT_FALSE(PointCloud(std::vector<float>(n, nan), std::vector<float>(n, 0),
                                                       std::vector<float>(n, 0)).bounds());
}

TEST(DoduzProject, ListsSourcesByPriority) {
    auto dir = std::filesystem::temp_directory_path() / "quarlis-project-test";
    // Clears what an interrupted earlier run may have left, which would change the source count.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Three of the five names must be found: the upper-case extension still matches, while a bag
    // without "lidar" in its name and the text file are left out.
    for (auto n : {"LIDAR_a.bag", "IMAGE_a.bag", "map.amap", "map_filtered.AMAP", "notes.txt"})
        std::ofstream(dir / n) << "x";
    DoduzProject p(dir.string());
    ASSERT_EQ(p.sources.size(), 3u);
    EXPECT_EQ(p.sources[0].kind, PointCloudSource::Kind::filteredAmap);
    EXPECT_EQ(p.sources[1].kind, PointCloudSource::Kind::rawAmap);
    EXPECT_EQ(p.sources[2].kind, PointCloudSource::Kind::lidarBag);
    EXPECT_EQ(p.bestSource()->displayName(), "map_filtered.AMAP");
    EXPECT_EQ(PointCloudSource::displayText(PointCloudSource::Kind::rawAmap), "AMAP brut");
    EXPECT_TRUE(DoduzProject::isAmapFile("x/Y.AMAP"));
    // On an optional, EXPECT_FALSE tests for a missing value, not for a stored false. Here the
    // parameter file does not exist yet.
    EXPECT_FALSE(projectIsOutdoor(dir.string()));
    // The temporary stream closes at the end of the statement, so the content is on file before
    // the next line reads it.
    std::ofstream(dir / "project_parameters.json") << R"({"is_outdoor": true})";
    EXPECT_EQ(projectIsOutdoor(dir.string()), true);
    std::ofstream(dir / "project_parameters.json") << R"({"is_outdoor": "yes"})";
    EXPECT_FALSE(projectIsOutdoor(dir.string()));
    EXPECT_TRUE(DoduzProject((dir / "none").string()).sources.empty());
    std::filesystem::remove_all(dir);
}

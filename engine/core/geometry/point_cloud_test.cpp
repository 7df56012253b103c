#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "engine/core/geometry/point_cloud.h"

using namespace talvex;

TEST(PointCloud, DerivedProperties) {
    PointCloud empty;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_TRUE(empty.hasTime());
    EXPECT_TRUE(empty.hasNormals());
    EXPECT_FALSE(empty.hasColor());
    EXPECT_FALSE(empty.hasIntensity());
    EXPECT_FALSE(empty.bounds());

    const float nan = std::nanf("");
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

TEST(DoduzProject, ListsSourcesByPriority) {
    auto dir = std::filesystem::temp_directory_path() / "quarlis-project-test";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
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
    EXPECT_FALSE(projectIsOutdoor(dir.string()));
    std::ofstream(dir / "project_parameters.json") << R"({"is_outdoor": true})";
    EXPECT_EQ(projectIsOutdoor(dir.string()), true);
    std::ofstream(dir / "project_parameters.json") << R"({"is_outdoor": "yes"})";
    EXPECT_FALSE(projectIsOutdoor(dir.string()));
    EXPECT_TRUE(DoduzProject((dir / "none").string()).sources.empty());
    std::filesystem::remove_all(dir);
}

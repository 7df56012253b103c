#include "tools/livo/voxel_map.h"

#include <gtest/gtest.h>

#include <string>

namespace trelk {
namespace {

pcl::PointXYZINormal cloudPoint(const Vec3& p) {
    pcl::PointXYZINormal q;
    q.x = float(p.x());
    q.y = float(p.y());
    q.z = float(p.z());
    return q;
}

// Points of the plane z = height spread over the voxel whose low corner is
// `corner` (0.5 m voxels), in a fixed order.
Vec3 onPlane(const Vec3& corner, int i, double height = 0.2) {
    return corner + Vec3(0.05 + 0.037 * (i % 11), 0.05 + 0.041 * ((i * 7) % 10), height);
}

pointWithVar worldPoint(const Vec3& p) {
    pointWithVar pv;
    pv.world_point = p;
    pv.body_point = p;
    pv.world_cov = Mat3::Identity() * 1e-4;
    return pv;
}

TEST(VoxelMap, CellOfACoordinate) {
    struct Case {
        double coordinate, size;
        int64_t cell;
    };
    const Case cases[] = {
        {0.0, 0.5, 0},   {0.49, 0.5, 0},  {0.5, 0.5, 1},    {1.2, 0.5, 2},
        {-0.2, 0.5, -1}, {-0.7, 0.5, -2},
        // A negative exact multiple of the voxel lands one cell lower.
        {-0.5, 0.5, -2}, {-1.0, 0.5, -3}, {-3.0, 1.0, -4},
        // Just under a boundary, the single-precision size that inserts and
        // the double-precision one that looks up disagree by one cell.
        {0.099999998, double(0.1f), 0}, {0.099999998, 0.1, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(voxelCell(c.coordinate, c.size), c.cell) << c.coordinate << " / " << c.size;

    // A root made for a negative cell covers the cube of that cell.
    VoxelMapManager m(VoxelMapConfig{}, {});
    m.UpdateVoxelMap({worldPoint(Vec3(-0.5, 0.2, -0.2))});
    ASSERT_EQ(m.map.size(), 1u);
    const auto& [key, root] = *m.map.begin();
    EXPECT_EQ(key, (VOXEL_LOCATION{-2, 0, -1}));
    EXPECT_EQ(root->center, Vec3(-0.75, 0.25, -0.25));
    EXPECT_EQ(root->quarter_size, 0.125f);
    EXPECT_EQ(root->points.size(), 1u);
}

TEST(VoxelMap, BuildFromTheFirstScan) {
    VoxelMapManager m(VoxelMapConfig{}, {});
    // Five points in one voxel (exactly layer_init_num[0], the last one with
    // z = 0 in the LiDAR frame), six in another.
    std::vector<Vec3> pts;
    for (int i = 0; i < 4; ++i) pts.push_back(onPlane(Vec3(0, 0, 0), i));
    for (int i = 0; i < 6; ++i) pts.push_back(onPlane(Vec3(1, 0, 0), i));
    pts.push_back(Vec3(0.3, 0.2, 0));
    for (const Vec3& p : pts) {
        m.scan_down_body->points.push_back(cloudPoint(p));
        m.scan_down_world->points.push_back(cloudPoint(p + Vec3(0, 0, 5)));
    }
    m.down_size = int(pts.size());
    m.state.rotation = Exp(Vec3(0, 0, 0.3));
    m.state.covariance(0, 0) = 0.02;
    m.state.covariance(4, 4) = 0.03;
    m.ext_rotation = Exp(Vec3(0.1, 0, 0));
    m.BuildVoxelMap();

    const auto low = m.map.find(VOXEL_LOCATION{0, 0, 10});
    const auto high = m.map.find(VOXEL_LOCATION{2, 0, 10});
    ASSERT_NE(low, m.map.end());
    ASSERT_NE(high, m.map.end());
    EXPECT_EQ(m.map.size(), 2u);
    EXPECT_FALSE(low->second->initialised);
    EXPECT_EQ(low->second->points.size(), 5u);
    EXPECT_EQ(low->second->added_since_fit, 5);
    EXPECT_TRUE(high->second->initialised);
    EXPECT_TRUE(high->second->plane.planar);
    EXPECT_EQ(high->second->added_since_fit, 0);
    // The covariance of the zero-z point is that of z = 0.0001.
    const pointWithVar& zero = low->second->points.back();
    Vec3 lifted(0.3f, 0.2f, 0.0001);
    const Mat3 body = calcBodyCov(lifted, 0.02f, 0.15f);
    const Mat3 RE = m.state.rotation * m.ext_rotation;
    const Mat3 expected = RE * body * RE.transpose() +
                          skew(lifted) * m.state.covariance.block<3, 3>(0, 0) *
                              skew(lifted).transpose() +
                          m.state.covariance.block<3, 3>(3, 3);
    EXPECT_LT((zero.world_cov - expected).cwiseAbs().maxCoeff(), 1e-15);
}

TEST(VoxelMap, RootWithExactlyInitPointsFitsOnTheNextInsertion) {
    VoxelMapManager m(VoxelMapConfig{}, {});
    for (int i = 0; i < 5; ++i) {
        const Vec3 p = onPlane(Vec3(0, 0, 0), i);
        m.scan_down_body->points.push_back(cloudPoint(p));
        m.scan_down_world->points.push_back(cloudPoint(p));
    }
    m.down_size = 5;
    m.BuildVoxelMap();
    ASSERT_EQ(m.map.size(), 1u);
    VoxelOctoTree& root = *m.map.begin()->second;
    EXPECT_FALSE(root.initialised);
    EXPECT_EQ(root.added_since_fit, 5);
    m.UpdateVoxelMap({worldPoint(onPlane(Vec3(0, 0, 0), 5))});
    EXPECT_TRUE(root.initialised);
    EXPECT_TRUE(root.plane.planar);
    EXPECT_NEAR(root.plane.center.z(), 0.2, 1e-6);
}

// A map holding one root in each of the given cells.
VoxelMapManager mapWithRoots(const std::vector<VOXEL_LOCATION>& cells, int halfMapSize) {
    VoxelMapConfig config;
    config.half_map_size = halfMapSize;
    config.map_sliding_en = true;
    VoxelMapManager m(config, {});
    for (const auto& k : cells)
        m.UpdateVoxelMap({worldPoint(Vec3((double(k.x) + 0.5) * 0.5, (double(k.y) + 0.5) * 0.5,
                                          (double(k.z) + 0.5) * 0.5))});
    EXPECT_EQ(m.map.size(), cells.size());
    return m;
}

TEST(VoxelMap, SlidingThresholdAndBox) {
    // At (8, 0, 0) with 0.5 m voxels the centre cell is x = 16; with a half
    // size of 2 the cells 14 to 18 stay on each axis around it.
    const std::vector<VOXEL_LOCATION> kept = {{14, 0, 0}, {18, 0, 0}, {16, 2, -2}, {16, -2, 2}};
    const std::vector<VOXEL_LOCATION> gone = {{13, 0, 0}, {19, 0, 0}, {16, 3, 0}, {16, 0, -3}};
    struct Case {
        double distance;
        bool slides;
    };
    g_verbose = 1;
    for (const Case c : {Case{7.9, false}, Case{8.0, true}}) {
        SCOPED_TRACE(c.distance);
        std::vector<VOXEL_LOCATION> all = kept;
        all.insert(all.end(), gone.begin(), gone.end());
        VoxelMapManager m = mapWithRoots(all, 2);
        m.last_position = Vec3(c.distance, 0, 0);
        testing::internal::CaptureStderr();
        m.mapSliding();
        const std::string err = testing::internal::GetCapturedStderr();
        if (!c.slides) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(m.map.size(), all.size());
            EXPECT_EQ(m.last_slide_position, Vec3::Zero());
            continue;
        }
        EXPECT_EQ(m.last_slide_position, m.last_position);
        EXPECT_EQ(err.find("[DEBUG]: Delete 4 root voxels\n[DEBUG]: Map sliding using "), 0u) << err;
        EXPECT_EQ(err.substr(err.size() - 6), " secs\n");
        for (const auto& k : kept) EXPECT_TRUE(m.map.count(k)) << k.x << " " << k.y << " " << k.z;
        for (const auto& k : gone) EXPECT_FALSE(m.map.count(k)) << k.x << " " << k.y << " " << k.z;
        // Not again until the position has moved the threshold from here.
        testing::internal::CaptureStderr();
        m.last_position = Vec3(8.0, 7.9, 0);
        m.mapSliding();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    g_verbose = 0;
    // Quiet unless verbose.
    VoxelMapManager m = mapWithRoots({{0, 0, 0}, {40, 0, 0}}, 2);
    m.last_position = Vec3(9, 0, 0);
    testing::internal::CaptureStderr();
    m.mapSliding();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(m.map.size(), 0u);
}

TEST(VoxelMap, CellColour) {
    const VoxelMapManager m(VoxelMapConfig{}, {});
    EXPECT_EQ(m.RGBFromVoxel(Vec3(0.1, 0.1, 0.1)), Eigen::Vector3f(0, 255, 0));  // 100000 % 3 = 1
    EXPECT_EQ(m.RGBFromVoxel(Vec3(0.6, 0.1, 0.1)), Eigen::Vector3f(0, 0, 255));
    EXPECT_EQ(m.RGBFromVoxel(Vec3(-0.1, 0.1, 0.1)), Eigen::Vector3f(255, 0, 0));
    // Far below the offset the truncating remainder is negative: black.
    EXPECT_EQ(m.RGBFromVoxel(Vec3(-50001, 0, 0)), Eigen::Vector3f(0, 0, 0));
}

TEST(VoxelMap, PlaneSearchInTheVoxelAndItsNeighbour) {
    VoxelMapManager m(VoxelMapConfig{}, {});
    std::vector<pointWithVar> floor;
    for (int i = 0; i < 12; ++i) floor.push_back(worldPoint(onPlane(Vec3(0, 0, 0), i)));
    m.UpdateVoxelMap(floor);
    const VoxelOctoTree& root = *m.map.at(VOXEL_LOCATION{0, 0, 0});
    ASSERT_TRUE(root.plane.planar);
    // An empty root in the next voxel along x.
    m.UpdateVoxelMap({worldPoint(Vec3(0.75, 0.25, 0.25))});

    struct Case {
        const char* name;
        Vec3 p;
        bool found;
    };
    const Case cases[] = {
        {"on the plane", Vec3(0.2, 0.2, 0.201), true},
        {"too far off the plane", Vec3(0.2, 0.2, 0.3), false},
        // In the next voxel's outer quarter toward this one: tried here.
        {"from the neighbour voxel", Vec3(0.52, 0.2, 0.2005), true},
        {"neighbour voxel, inner half", Vec3(0.75, 0.2, 0.2005), false},
        {"a voxel without root", Vec3(-0.02, 0.2, 0.2), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PointToPlane> residuals;
        m.BuildResidualListOMP({worldPoint(c.p)}, residuals);
        ASSERT_EQ(residuals.size(), c.found ? 1u : 0u);
        if (c.found) {
            EXPECT_NEAR(std::abs(residuals[0].distance), std::abs(c.p.z() - root.plane.center.z()), 1e-6);
            EXPECT_EQ(residuals[0].center, root.plane.center);
        }
    }
}

}  // namespace
}  // namespace trelk

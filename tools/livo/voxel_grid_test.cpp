/*
 * Compares pcl::VoxelGrid point by point with the real PCL, run as a separate program, then checks
 * the limits of its size test, degenerate inputs and 64-bit voxel indices on small clouds worked
 * out by hand. Inputs go through cloudOf and the local filter helper, which returns the output
 * cloud together with what was written to standard error, since a refused grid shows itself only
 * by that message and an unchanged copy.
 */
#include "tools/livo/voxel_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "testing/peers.h"
#include "testing/scansim/sweep_points.h"
#include "testing/build_paths.h"

namespace {

using Point = pcl::PointXYZINormal;
using Cloud = pcl::PointCloud<Point>;
using quarlis::testing::TempDir;

// Compared with the whole captured text, so it must equal the header's message byte for byte,
// newline included.
const char kRefusal[] = "[VoxelGrid] taille de voxel trop petite pour l'emprise : nuage non filtré\n";

Cloud::Ptr cloudOf(std::vector<Point> points) {
    auto c = std::make_shared<Cloud>();
    c->points = std::move(points);
    c->width = uint32_t(c->points.size());
    return c;
}

struct Filtered {
    Cloud cloud;
    std::string err;
};

// Each call builds a new grid, so no slot table carries over from one case to the next.
Filtered filter(const Cloud::Ptr& in, float leaf) {
    pcl::VoxelGrid<Point> grid;
    grid.setLeafSize(leaf, leaf, leaf);
    grid.setInputCloud(in);
    Filtered f;
    testing::internal::CaptureStderr();
    grid.filter(f.cloud);
    f.err = testing::internal::GetCapturedStderr();
    return f;
}

// x starts at -2 and y at -7, so negative coordinates occur, where floor and truncation give
// different cells.
std::vector<Point> randomPoints(std::size_t n, uint32_t seed, float sx, float sy, float sz) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0, 1);
    std::vector<Point> pts(n);
    for (std::size_t i = 0; i < n; ++i) {
        Point& p = pts[i];
        p.x = sx * u(rng) - 2;
        p.y = sy * u(rng) - 7;
        p.z = sz * u(rng);
        p.intensity = 100 * u(rng);
        p.curvature = 100 * u(rng);
        // A third of the points carry a unit normal, as after a first pass.
        if (i % 3 == 0) {
            const float a = 6.2831853f * u(rng);
            p.normal_x = std::cos(a);
            p.normal_y = std::sin(a);
        }
    }
    return pts;
}

// Debian's PCL VoxelGrid on the same points, through the peer program.
std::vector<Point> pclFilter(const std::vector<Point>& pts, float leaf, std::string* err) {
    TempDir dir;
    // Points travel as raw memory both ways, so the peer program must use the same layout for
    // Point.
    std::string bytes(pts.size() * sizeof(Point), '\0');
    std::memcpy(bytes.data(), pts.data(), bytes.size());
    quarlis::testing::writeFile(dir.file("in.bin"), bytes);
    const std::string l = std::to_string(leaf);
    const auto run = quarlis::testing::runPeer(
        {quarlis::testing::pclVoxelPeer(), dir.file("in.bin"), l, l, l, dir.file("out.bin")}, "libpcl-dev");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    if (err) *err = run.err;
    const std::string out = quarlis::testing::readFile(dir.file("out.bin"));
    std::vector<Point> result(out.size() / sizeof(Point));
    std::memcpy(result.data(), out.data(), result.size() * sizeof(Point));
    return result;
}

// The tolerance is absolute up to magnitude 1 and relative above it: 2e-5 at 0.5, but 0.002 at
// 100. A NaN on either side compares false and so counts as a mismatch.
bool near(float a, float b) { return std::abs(a - b) <= 2e-5f * std::max(1.0f, std::abs(a)); }

TEST(VoxelGrid, SameOutputAsPcl) {
    std::vector<Point> sweep;
    {
        const auto scene = quarlis::scansim::makeBuilding(1, 3);
        quarlis::scansim::ScanSimOptions options;
        options.durationSeconds = 10;
        const auto walk = quarlis::scansim::makeWalk(options);
        const auto sweeps = quarlis::scansim::castSweeps(scene, walk, 1, 20000);
        for (const auto& p : sweeps[0].points) {
            Point q;
            q.x = p.x;
            q.y = p.y;
            q.z = p.z;
            q.intensity = p.intensity;
            q.curvature = p.timeMs;
            sweep.push_back(q);
        }
    }
    std::vector<Point> withNaN = randomPoints(5000, 2, 10, 10, 3);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Every seventh point gets one NaN, in z for even i and in x for odd. Points 5 and 12 are not
    // multiples of 7, so their infinities stand alone; counted in the extent, they would make it
    // infinite and the grid refused.
    for (std::size_t i = 0; i < withNaN.size(); i += 7) (i % 2 ? withNaN[i].x : withNaN[i].z) = nan;
    withNaN[5].y = inf;
    withNaN[12].x = -inf;

    struct Case {
        const char* name;
        std::vector<Point> points;
        float leaf;
        bool refused;
    };
    // The last case needs about 2,000,000 x 2,000,000 x 600,000 cells, far beyond 2^31.
    const std::vector<Case> cases = {
        {"random, 0.5 m over 10 x 10 x 3 m", randomPoints(20000, 1, 10, 10, 3), 0.5f, false},
        {"random, leaf of 0.3 m", randomPoints(20000, 4, 25, 18, 6), 0.3f, false},
        {"scansim sweep", sweep, 0.5f, false},
        {"scansim sweep, fine leaf", sweep, 0.1f, false},
        {"NaN and infinite points", withNaN, 0.4f, false},
        {"leaf too small", randomPoints(300, 3, 2000, 2000, 600), 0.001f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Filtered ours = filter(cloudOf(c.points), c.leaf);
        std::string peerErr;
        const std::vector<Point> theirs = pclFilter(c.points, c.leaf, &peerErr);
        EXPECT_EQ(ours.err, c.refused ? kRefusal : "");
        EXPECT_EQ(peerErr.find("Leaf size is too small") != std::string::npos, c.refused) << peerErr;
        // Must stop the test on failure, because the loop below indexes both clouds by the size of
        // theirs.
        ASSERT_EQ(ours.cloud.size(), theirs.size());
        if (c.leaf == 0.5f && std::string(c.name).starts_with("random")) {
            // Ten metres at 0.5 m span 20 cells, 21 if rounding reaches the next one; likewise 7
            // for 3 m. With 20000 points over some 2400 cells, well over half must be occupied.
            EXPECT_LE(ours.cloud.size(), 21u * 21u * 7u);
            EXPECT_GT(ours.cloud.size(), 21u * 21u * 7u / 2);
        }
        if (c.refused) {
            ASSERT_EQ(ours.cloud.size(), c.points.size());
        }
        // Both walk the voxels in ascending index order.
        int mismatches = 0;
        for (std::size_t i = 0; i < theirs.size(); ++i) {
            const Point& a = ours.cloud.points[i];
            const Point& b = theirs[i];
            const bool same = near(a.x, b.x) && near(a.y, b.y) && near(a.z, b.z) &&
                              near(a.intensity, b.intensity) && near(a.curvature, b.curvature) &&
                              near(a.normal_x, b.normal_x) && near(a.normal_y, b.normal_y) &&
                              near(a.normal_z, b.normal_z);
            // Only the first three mismatches are printed, but all are counted for the check after
            // the loop.
            if (!same && ++mismatches <= 3)
                ADD_FAILURE() << "point " << i << ": ours " << a.x << " " << a.y << " " << a.z
                              << " pcl " << b.x << " " << b.y << " " << b.z;
        }
        EXPECT_EQ(mismatches, 0);
        EXPECT_EQ(ours.cloud.width, ours.cloud.size());
        EXPECT_EQ(ours.cloud.height, 1u);
    }
}

TEST(VoxelGrid, SizeCheckAtTheLimit) {
    // Truncated extents of 2048 x 1024 x 1024 cells make exactly 2^31: refused.
    // One cell less along z is filtered.
    struct Case {
        float zTop;
        bool refused;
    };
    // 1023.5 truncates to 1023, plus one gives 1024 cells, and 2048 x 1024 x 1024 = 2^31. With
    // 1022.5 the product is 2145386496, just below the limit.
    for (const Case c : {Case{1023.5f, true}, Case{1022.5f, false}}) {
        SCOPED_TRACE(c.zTop);
        const auto in = cloudOf({Point{0, 0, 0, 1}, Point{2047.5f, 1023.5f, c.zTop, 2},
                                 Point{0.2f, 0.1f, 0.3f, 3}});
        in->is_dense = false;
        const Filtered f = filter(in, 1.0f);
        EXPECT_EQ(f.err, c.refused ? kRefusal : "");
        // The first and third points share the cell at the origin, so filtering leaves two of the
        // three.
        EXPECT_EQ(f.cloud.size(), c.refused ? 3u : 2u);
        if (c.refused) {
            EXPECT_FALSE(f.cloud.is_dense);
            EXPECT_EQ(f.cloud.width, 3u);
        }
    }
}

TEST(VoxelGrid, EdgeCases) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Nothing to filter.
    EXPECT_TRUE(filter(cloudOf({}), 0.5f).cloud.empty());
    // One non-finite coordinate discards the whole point, so no extent is found and filter returns
    // early.
    EXPECT_TRUE(filter(cloudOf({Point{nan, 0, 0}, Point{0, nan, 0}}), 0.5f).cloud.empty());
    pcl::VoxelGrid<Point> unset;
    Cloud out;
    // Stale points must vanish even without an input cloud, as filter clears the output before
    // checking for one.
    out.points.resize(4);
    unset.filter(out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(out.height, 1u);

    // A leaf that is not a positive size is refused like a too small one.
    for (const float leaf : {0.0f, -0.5f}) {
        // A zero leaf has an infinite inverse, which fails the extent test; -0.5 has the inverse
        // -2, which fails the test for a positive one.
        const Filtered bad = filter(cloudOf({Point{0, 0, 0}, Point{1, 1, 1}}), leaf);
        EXPECT_EQ(bad.err, kRefusal);
        EXPECT_EQ(bad.cloud.size(), 2u);
    }

    // Two points of one voxel with zero normals: zero normal, averaged time.
    Point a{0.1f, 0.1f, 0.1f, 10, 0, 0, 0, 20};
    Point b{0.3f, 0.2f, 0.1f, 30, 0, 0, 0, 40};
    const Filtered f = filter(cloudOf({a, b, Point{nan, 0.2f, 0.2f}}), 0.5f);
    ASSERT_EQ(f.cloud.size(), 1u);
    EXPECT_FLOAT_EQ(f.cloud.points[0].x, 0.2f);
    EXPECT_FLOAT_EQ(f.cloud.points[0].curvature, 30);
    EXPECT_FLOAT_EQ(f.cloud.points[0].intensity, 20);
    // A zero sum skips the division by its length, which would otherwise give NaN.
    EXPECT_EQ(f.cloud.points[0].normal_x, 0);
    EXPECT_EQ(f.cloud.points[0].normal_z, 0);

    // Normals of one voxel are summed and scaled to unit length.
    Point c = a, d = b;
    c.normal_x = 1;
    d.normal_y = 1;
    const Filtered n = filter(cloudOf({c, d}), 0.5f);
    ASSERT_EQ(n.cloud.size(), 1u);
    // The sum (1, 1, 0) has length sqrt(2), giving 0.7071 each; dividing by the point count would
    // give 0.5.
    EXPECT_FLOAT_EQ(n.cloud.points[0].normal_x, std::sqrt(0.5f));
    EXPECT_FLOAT_EQ(n.cloud.points[0].normal_y, std::sqrt(0.5f));
}

TEST(VoxelGrid, IndexJustUnderTheCheckDoesNotWrap) {
    // One cell across x and y by the truncated extent, two by the floors, and
    // 1.5e9 cells along z: under 2^31 by the check, but the top voxel's index
    // exceeds 2^32. In 32 bits it would wrap onto the voxel of the middle point
    // and the two would be merged.
    const auto in = cloudOf({Point{0.5f, 0.5f, 0.5f, 1}, Point{1.4f, 1.4f, 1.5e9f, 2},
                             Point{1.4f, 1.4f, 426258176.0f, 3}});
    // The top index is 1 + (1 + 1500000000 * 2) * 2 = 6000000003, which less 2^32 is 1705032707,
    // exactly the middle point's index.
    const Filtered f = filter(in, 1.0f);
    EXPECT_EQ(f.err, "");
    ASSERT_EQ(f.cloud.size(), 3u);
    // Output follows ascending index, so the middle point, given last, comes out second.
    EXPECT_EQ(f.cloud.points[0].intensity, 1);
    EXPECT_EQ(f.cloud.points[1].intensity, 3);
    EXPECT_EQ(f.cloud.points[2].intensity, 2);
    EXPECT_EQ(f.cloud.points[2].z, 1.5e9f);
}

}  // namespace

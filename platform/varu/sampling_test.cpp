/*
 * Checks the sampling routines at three levels: exact agreement with a peer program built on
 * libc++, the number of generator outputs consumed, and the geometry of the resulting clouds. The
 * peer test writes commands and its own expected answers side by side, then compares the two texts
 * line by line. Generator state matters as much as the chosen points, because one extra draw would
 * change everything sampled afterwards.
 */
#include "platform/varu/sampling.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

#include "testing/peers.h"
#include "testing/build_paths.h"

using namespace gtsam_points;

namespace {

// MT19937 that counts the outputs consumed.
struct CountingGen {
    // It offers just the call operator, which is enough for qs_random::uniforme; a standard
    // distribution would also need result_type, min and max.
    std::mt19937 g;
    int used = 0;
    explicit CountingGen(uint32_t seed = 5489) : g(seed) {}
    uint32_t operator()() {
        ++used;
        return uint32_t(g());
    }
};

template <typename T>
std::string joined(const std::vector<T>& v) {
    // Each value is followed by a space, the last one too, and an empty list gives an empty line.
    // The comparison is textual, so the peer has to print the same way.
    std::ostringstream s;
    for (const auto& x : v) s << x << " ";
    return s.str();
}

PointCloud::Ptr cloudOf(const std::vector<Eigen::Vector3d>& pts) {
    auto c = std::make_shared<PointCloud>();
    for (const auto& p : pts) {
        c->points.emplace_back(p.x(), p.y(), p.z(), 1.0);
        // Only x has variance, so a rotation of the cloud shows up as variance moving to another
        // axis.
        Eigen::Matrix4d cov = Eigen::Matrix4d::Zero();
        cov(0, 0) = 1e-2;
        c->covs.push_back(cov);
        // The size is read before the push, so each intensity equals its point's index.
        c->intensities.push_back(double(c->intensities.size()));
    }
    return c;
}

}  // namespace

// libc++ 19's std::shuffle and std::sample with std::mt19937, and an
// independent merge built from std::sort, std::uniform_int_distribution and
// std::sample, must give the very same indices and leave the generator in
// the same state.
TEST(Sampling, AgreesWithLibcxx) {
    // A missing peer fails the test instead of skipping it.
    ASSERT_FALSE(quarlis::testing::libcxxOracle().empty()) << "clang++-19 and libc++-19-dev are needed (scripts/install-deps)";
    std::ostringstream cmds, ours;
    // Sizes 0 and 1 need no draw and size 2 needs one. The output printed after "next" differs if
    // the shuffle consumed more or fewer outputs than the peer's.
    for (auto [seed, n] : std::vector<std::pair<uint32_t, size_t>>{{5489, 0}, {1, 1}, {2, 2}, {3, 17}, {4, 5000}}) {
        cmds << "shuffle " << seed << " " << n << "\n";
        std::mt19937 g(seed);
        ours << joined(shuffle_indices(n, g)) << "\nnext " << uint32_t(g()) << "\nend\n";
    }
    struct Sel {
        uint32_t seed;
        size_t m, k;
    };
    // With k = 0 the list is emptied without a draw, so "next" is then the seed's first output.
    // With k = 9 of 10 a single entry is dropped.
    for (auto [seed, m, k] : std::vector<Sel>{{5, 10, 0}, {6, 10, 1}, {7, 10, 9}, {8, 1000, 37}, {9, 70000, 12000}}) {
        cmds << "sample " << seed << " " << m << " " << k << "\n";
        std::mt19937 g(seed);
        std::vector<int32_t> v(m);
        for (size_t i = 0; i < m; ++i) v[i] = int32_t(i);
        selection_sample(v, k, g);
        ours << joined(v) << "\nnext " << uint32_t(g()) << "\nend\n";
    }
    // Voxel keys with runs of every length, in shuffled order.
    std::mt19937 keys(99);
    for (auto [n, maxPoints] : std::vector<std::pair<size_t, size_t>>{{0, 5}, {1, 5}, {300, 1000}, {3000, 40}, {3000, 2}}) {
        std::vector<std::pair<uint64_t, uint64_t>> pairs;
        cmds << "merge " << maxPoints << " " << n << "\n";
        for (size_t i = 0; i < n; ++i) {
            // There are at most 97 * 3 = 291 distinct keys, so 3000 points give runs of about ten
            // and more choices than the caps of 40 and 2. The two draws may be evaluated in either
            // order; the peer receives the finished key, so both sides still merge the same data.
            const uint64_t key = (uint64_t(keys() % 97) << 40) | (keys() % 3);
            pairs.emplace_back(key, i);
            cmds << key << "\n";
        }
        // A fresh default-seeded generator for each merge, as merge_frames uses.
        std::mt19937 g;
        ours << joined(merge_choice(pairs, maxPoints, g)) << "\nend\n";
    }
    const auto run = quarlis::testing::runPeer({quarlis::testing::libcxxOracle()}, "clang-19 libc++-19-dev", cmds.str());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::istringstream a(run.out), b(ours.str());
    std::string la, lb;
    int line = 0;
    while (std::getline(a, la)) {
        ASSERT_TRUE(std::getline(b, lb)) << "ours ends at line " << line;
        ASSERT_EQ(la, lb) << "line " << line;
        ++line;
    }
    // The loop ends with the peer's output, so surplus lines on our side have to be looked for
    // separately.
    EXPECT_FALSE(std::getline(b, lb)) << "ours has more lines than libc++";
}

// How many generator outputs each call site consumes at its edges.
TEST(Sampling, DrawCounts) {
    struct Case {
        const char* name;
        std::function<void(CountingGen&)> run;
        int draws;  // outputs consumed (each draw below 2^32 takes one, maybe repeated)
        bool exact;
    };
    // The shuffle has only a lower bound because a draw that falls outside the usable range is
    // repeated. The others make no draw at all, so their count is exact.
    std::vector<Case> cases = {
        {"one point at half rate: nothing drawn, nothing kept",
         [](CountingGen& g) { EXPECT_TRUE(random_sampling_indices(1, 0.5, g).empty()); }, 0, true},
        {"rate 0.99 is a copy",
         [](CountingGen& g) { EXPECT_EQ(random_sampling_indices(50, 0.99, g).size(), 50u); }, 0, true},
        {"a list of exactly its limit is left alone",
         [](CountingGen& g) {
             std::vector<int> v{4, 5, 6};
             selection_sample(v, 3, g);
             EXPECT_EQ(v, (std::vector<int>{4, 5, 6}));
         },
         0, true},
        {"every point in its own voxel: no draw before the cap",
         [](CountingGen& g) { EXPECT_EQ(merge_choice({{3, 0}, {1, 1}, {2, 2}}, 5, g).size(), 3u); }, 0, true},
        {"shuffle of n entries: n - 1 draws at least",
         [](CountingGen& g) { EXPECT_EQ(random_sampling_indices(100, 0.5, g).size(), 50u); }, 99, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingGen g;
        c.run(g);
        if (c.exact)
            EXPECT_EQ(g.used, c.draws);
        else
            EXPECT_GE(g.used, c.draws);
    }
    // Three points in one voxel: uniforme(g, 0, 1) then uniforme(g, 0, 2).
    std::mt19937 ref;
    // The order of these two draws is part of the expectation. Id 10 stands until a draw of 0
    // replaces it, and the second draw can override the first, which gives each id a chance of
    // 1/3: for id 11, 1/2 * 2/3.
    const uint64_t r1 = qs_random::uniforme(ref, 0, 1), r2 = qs_random::uniforme(ref, 0, 2);
    uint64_t expect = 10;
    if (r1 == 0) expect = 11;
    if (r2 == 0) expect = 12;
    std::mt19937 g;
    // This also relies on the key sort leaving the three equal keys in list order.
    EXPECT_EQ(merge_choice({{7, 10}, {7, 11}, {7, 12}}, 5, g), std::vector<uint64_t>{expect});
    std::mt19937 after;
    qs_random::uniforme(after, 0, 1);
    qs_random::uniforme(after, 0, 2);
    // Equal next outputs show that the merge made those two draws and no more; one choice under a
    // cap of 5 needs none.
    EXPECT_EQ(g(), after());
}

TEST(Sampling, CloudRoutines) {
    std::vector<Eigen::Vector3d> pts;
    std::mt19937 rng(3);
    for (int i = 0; i < 4000; ++i)
        pts.emplace_back(double(rng() % 1000) * 0.01, double(rng() % 1000) * 0.01, double(rng() % 300) * 0.01);
    const auto cloud = cloudOf(pts);

    // The grid sampling keeps at most 1.2 rho N points, spread over the voxels, the same ones each time.
    std::mt19937 g1(1), g2(1);
    // The points span 10 x 10 x 3 m, so 300 voxels of 1 m. The quota is ceil(400 / 300) = 2 per
    // voxel, and the overall limit is 480. One point from each occupied voxel gives the lower
    // bound of 300.
    const auto a = randomgrid_sampling(cloud, 1.0, 0.1, g1, 1);
    const auto b = randomgrid_sampling(cloud, 1.0, 0.1, g2, 8);
    EXPECT_LE(a->size(), size_t(1.2 * 0.1 * 4000));
    EXPECT_GE(a->size(), 300u);
    ASSERT_EQ(a->size(), b->size());
    for (size_t i = 0; i < a->size(); ++i) EXPECT_EQ(a->points[i], b->points[i]);
    EXPECT_EQ(a->covs.size(), a->size());

    // Merging: the frames' points moved by their poses, one per 0.5 m voxel, covariances rotated.
    Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
    T.linear() = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    // The rotated copy lands between x = 90 and x = 100 while the original stays below 10, so x >
    // 50 tells them apart.
    T.translation() = Eigen::Vector3d(100, 0, 0);
    std::vector<Eigen::Isometry3d, Eigen::aligned_allocator<Eigen::Isometry3d>> poses{Eigen::Isometry3d::Identity(), T};
    const auto merged = merge_frames(poses, {cloud, cloud}, 0.5);
    std::set<uint64_t> voxels;
    size_t moved = 0;
    for (size_t i = 0; i < merged->size(); ++i) {
        // voxel_key takes the inverse of the resolution: 2.0 for voxels of 0.5 m.
        EXPECT_TRUE(voxels.insert(voxel_key(merged->points[i].head<3>(), 2.0)).second) << "two points in one voxel";
        if (merged->points[i].x() > 50) {
            ++moved;
            EXPECT_NEAR(merged->covs[i](1, 1), 1e-2, 1e-12);  // x variance turned onto y
        }
    }
    // The rotated copy may straddle voxel borders differently (rounding), hence not exactly half.
    EXPECT_NEAR(double(moved) / double(merged->size()), 0.5, 0.01);
    // The merge yields far more than 100 occupied voxels, so the cap is reached exactly.
    EXPECT_EQ(merge_frames(poses, {cloud, cloud}, 0.5, 100)->size(), 100u);
}

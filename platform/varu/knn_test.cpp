/*
 * Checks the k-d tree search against an exhaustive scan that orders neighbours by the same rule,
 * distance first and then lower index. The cloud builders supply thin walls, exact ties and points
 * that are not finite. One test asks for the neighbours of the cloud's own points through
 * knn_neighbors, the other sends free queries through KdTree::knn, so both ways into the tree are
 * covered. Random generators have fixed seeds, and mismatches are counted so that a broken search
 * gives one failure per cloud rather than thousands.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "platform/varu/knn.h"

namespace {

using varu::Points4d;

// Every point's distance to q, nearest first and the lower index first among
// equals, up to k within max2.
std::vector<std::pair<double, size_t>> bruteForce(const Points4d& points, const Eigen::Vector3d& q, size_t k,
                                                  double max2 = std::numeric_limits<double>::infinity()) {
    std::vector<std::pair<double, size_t>> all;
    for (size_t i = 0; i < points.size(); ++i) {
        // Skipped as the tree skips them, but i still counts them, so indices refer to the input.
        if (!points[i].head<3>().allFinite()) continue;
        const double d = (points[i].head<3>() - q).squaredNorm();
        if (d <= max2) all.emplace_back(d, i);
    }
    const size_t kept = std::min(all.size(), k);
    // Pairs compare by distance, then index, which gives the tie rule without a comparator.
    std::partial_sort(all.begin(), all.begin() + long(kept), all.end());
    all.resize(kept);
    return all;
}

Points4d randomCloud(size_t n, uint32_t seed) {
    std::mt19937 mt(seed);
    std::uniform_real_distribution<double> u(-20, 20), wall(-0.01, 0.01);
    Points4d points;
    for (size_t i = 0; i < n; ++i) {
        // Thin walls and two far clusters, as a sweep sees a building.
        const int kind = int(i % 3);
        // Scaling u's range of -20 to 20 by 0.05 leaves the third group within 1 m of (0, -30, 0).
        const Eigen::Vector3d p = kind == 0 ? Eigen::Vector3d(u(mt), 3 + wall(mt), u(mt) * 0.1)
                                  : kind == 1 ? Eigen::Vector3d(40 + wall(mt), u(mt), u(mt) * 0.1)
                                              : Eigen::Vector3d(u(mt) * 0.05, u(mt) * 0.05 - 30, u(mt) * 0.05);
        points.emplace_back(p.x(), p.y(), p.z(), 1.0);
    }
    return points;
}

// An integer lattice, with each point twice: distances tie everywhere.
Points4d latticeCloud() {
    Points4d points;
    for (int x = 0; x < 7; ++x)
        for (int y = 0; y < 6; ++y)
            for (int z = 0; z < 3; ++z) points.emplace_back(x, y, z, 1.0);
    // A copy, because a vector may not insert a range of its own elements. Point i and point i +
    // 126 then coincide.
    const Points4d once = points;
    points.insert(points.end(), once.begin(), once.end());
    return points;
}

Points4d withNonFinite() {
    Points4d points = randomCloud(300, 3);
    points[5].x() = std::nan("");
    points[77].z() = std::numeric_limits<double>::infinity();
    return points;
}

// The neighbours of every point, in the tree's order of preference, against
// the brute force; k beyond the point count repeats the farthest one.
TEST(VaruKnn, NeighboursAreTheBruteForceOnes) {
    struct Case {
        const char* name;
        std::function<Points4d()> cloud;
        int k;
    };
    const Case cases[] = {
        {"walls and clusters, k 10", [] { return randomCloud(5000, 1); }, 10},
        {"walls and clusters, k 1", [] { return randomCloud(700, 2); }, 1},
        {"more neighbours than a leaf holds, k 20", [] { return randomCloud(3000, 9); }, 20},
        {"lattice with doubles, ties everywhere", latticeCloud, 10},
        {"fewer points than k", [] { return randomCloud(6, 4); }, 10},
        {"one point", [] { return randomCloud(1, 5); }, 3},
        {"points that are not finite", withNonFinite, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Points4d points = c.cloud();
        const size_t k = size_t(c.k);
        const std::vector<int> one = varu::knn_neighbors(points, c.k, 1);
        ASSERT_EQ(one.size(), points.size() * k);
        // Only clouds of 512 points or more split into several chunks; the smaller ones run on the
        // caller whatever the count.
        EXPECT_EQ(varu::knn_neighbors(points, c.k, 8), one) << "the worker count changed the neighbours";
        size_t wrong = 0;
        for (size_t i = 0; i < points.size(); ++i) {
            // A point that is not finite keeps this row, its own index k times.
            std::vector<int> expected(k, int(i));
            if (points[i].head<3>().allFinite()) {
                const auto best = bruteForce(points, points[i].head<3>(), k);
                // best holds at least the point itself, so size() - 1 cannot wrap. With 6 points
                // and k = 10, places 6 to 9 repeat best[5].
                for (size_t j = 0; j < k; ++j) expected[j] = int(best[std::min(j, best.size() - 1)].second);
            }
            if (!std::equal(expected.begin(), expected.end(), one.begin() + long(i * k))) ++wrong;
        }
        EXPECT_EQ(wrong, 0u);
    }
    EXPECT_TRUE(varu::knn_neighbors({}, 10, 2).empty());
    EXPECT_TRUE(varu::knn_neighbors(randomCloud(10, 6), 0, 2).empty());
}

// Queries off the cloud, with and without a largest distance.
TEST(VaruKnn, TreeQueriesWithinADistance) {
    const Points4d points = randomCloud(3000, 7);
    const varu::KdTree tree(points);
    std::mt19937 mt(8);
    std::uniform_real_distribution<double> u(-45, 45);
    size_t wrong = 0, none = 0;
    for (int n = 0; n < 2000; ++n) {
        const Eigen::Vector3d q(u(mt), u(mt), u(mt) * 0.1);
        for (const double max2 : {std::numeric_limits<double>::infinity(), 0.25, 4.0}) {
            for (const size_t k : {size_t(1), size_t(5)}) {
                size_t idx[5];
                double d2[5];
                const size_t found = tree.knn(q, k, idx, d2, max2);
                const auto best = bruteForce(points, q, k, max2);
                if (best.empty()) ++none;
                bool same = found == best.size();
                // Distances are compared without tolerance, so a change in how either side rounds
                // its sum can count as wrong.
                for (size_t j = 0; same && j < found; ++j) same = idx[j] == best[j].second && d2[j] == best[j].first;
                if (!same) ++wrong;
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
    // Only the finite limits can leave a query without neighbours; this proves that case was
    // really exercised.
    EXPECT_GT(none, 100u) << "no query far from the cloud";
    size_t idx = 0;
    double d2 = 0;
    EXPECT_EQ(varu::KdTree(Points4d{}).knn(Eigen::Vector3d::Zero(), 1, &idx, &d2), 0u);
}

}  // namespace

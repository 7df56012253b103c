#include "engine/core/geometry/weak_axes.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using quarlis::weak_axes::facingPart;
using quarlis::weak_axes::weakTranslations;

// The translation information of unit point-to-plane rows with these normals.
Eigen::Matrix3d information(const std::vector<std::pair<Eigen::Vector3d, int>>& normals) {
    Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
    for (const auto& [n, count] : normals) H += double(count) * n.normalized() * n.normalized().transpose();
    return H;
}

TEST(WeakAxes, CorridorAxisIsWeakUnlessEnoughSurfacesFaceIt) {
    const Eigen::Vector3d wall(0, 1, 0), floor(0, 0, 1), endWall(1, 0, 0);
    // Walls tilted by 3 degrees of noise: a little pull along x each.
    const Eigen::Vector3d tilted(0.05, 1, 0);
    struct Case {
        const char* name;
        std::vector<std::pair<Eigen::Vector3d, int>> normals;
        int weak;
    };
    const Case cases[] = {
        {"a room: every axis faced", {{wall, 1000}, {floor, 1000}, {endWall, 300}}, 0},
        {"a corridor: a handful of end-wall points", {{wall, 5000}, {tilted, 5000}, {floor, 3000}, {endWall, 50}}, 1},
        {"an open floor: only the ground", {{floor, 3000}}, 2},
        {"nothing matched", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Eigen::Matrix3d axes;
        EXPECT_EQ(weakTranslations(information(c.normals), axes), c.weak);
        if (c.weak == 1) {
            EXPECT_GT(std::abs(axes.col(0).x()), 0.99);
        }
    }
}

TEST(WeakAxes, OnlyFacingSurfacesKeepTheirPullAlongAWeakAxis) {
    Eigen::Matrix3d axes = Eigen::Matrix3d::Zero();
    axes.col(0) = Eigen::Vector3d::UnitX();
    // A wall tilted towards the axis loses its share along it, and only that.
    const Eigen::Vector3d tilted = Eigen::Vector3d(0.2, 1, 0).normalized();
    const Eigen::Vector3d kept = facingPart(tilted, axes, 1);
    EXPECT_NEAR(kept.x(), 0, 1e-12);
    EXPECT_NEAR(kept.y(), tilted.y(), 1e-12);
    // An end wall, or a recess side seen within 60 degrees, keeps it all.
    for (const Eigen::Vector3d n : {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(-0.6, 0.8, 0)})
        EXPECT_EQ(facingPart(n, axes, 1), n);
    // No weak axis: nothing changes.
    EXPECT_EQ(facingPart(tilted, axes, 0), tilted);
}

}  // namespace

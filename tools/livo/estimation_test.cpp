// The iterated update: its measurement rows, its convergence on a known room,
// and what it leaves alone.
#include <gtest/gtest.h>

#include <random>

#include "tools/livo/voxel_map.h"

namespace trelk {
namespace {

TEST(StateEstimation, MeasurementRowsAgainstNumericalDifferences) {
    const Mat3 R = Exp(Vec3(0.4, -0.3, 1.1));
    const Mat3 extR = Exp(Vec3(0.02, 0.1, -0.05));
    const Vec3 extT(0.05, -0.02, 0.1), p(3, -1, 0.5), body(4, 2, -1);
    const Vec3 n = Vec3(0.3, -0.5, 0.8).normalized();
    // Signed distance of the point to a plane through the origin, the state
    // moved by the error vector d (rotation on the right, position added).
    auto distance = [&](const Eigen::Matrix<double, 6, 1>& d) {
        return n.dot(R * Exp(d.head<3>()) * (extR * body + extT) + p + d.tail<3>());
    };
    const auto h = measurementRow(R, extR, extT, body, n);
    const double eps = 1e-4;
    for (int j = 0; j < 6; ++j) {
        Eigen::Matrix<double, 6, 1> d = Eigen::Matrix<double, 6, 1>::Zero();
        d(j) = eps;
        const double numeric = (distance(d) - distance(-d)) / (2 * eps);
        EXPECT_NEAR(h(j), numeric, 1e-6) << j;
    }
}

// A room of 10 x 8 x 3 m with a pillar, as points on its faces seen from
// `pose` (LiDAR frame), about 5 cm apart.
CloudXYZINormal::Ptr room(const Mat3& R, const Vec3& t, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    auto cloud = std::make_shared<CloudXYZINormal>();
    // Faces away from the voxel boundaries, as real walls are.
    const Vec3 shift(0.13, 0.21, 0.17);
    auto add = [&](const Vec3& w) {
        const Vec3 b = R.transpose() * (w + shift - t);
        pcl::PointXYZINormal p;
        p.x = float(b.x());
        p.y = float(b.y());
        p.z = float(b.z());
        cloud->points.push_back(p);
    };
    for (int i = 0; i < 6000; ++i) {
        const double a = u(rng), b = u(rng);
        add({-5 + 10 * a, -4 + 8 * b, 0});    // floor
        add({-5 + 10 * a, -4 + 8 * b, 3});    // ceiling
        add({-5, -4 + 8 * a, 3 * b});         // walls
        add({5, -4 + 8 * a, 3 * b});
        add({-5 + 10 * a, -4, 3 * b});
        add({-5 + 10 * a, 4, 3 * b});
    }
    cloud->width = uint32_t(cloud->size());
    return cloud;
}

struct Room {
    Room() : vm(config(), VoxelMap{}) {
        truth.position = Vec3(0.5, -0.3, 1.4);
        truth.rotation = Exp(Vec3(0.05, -0.03, 0.6));
        // The map from a first view at the true pose, well known.
        vm.state = truth;
        vm.state.covariance = Mat19::Identity() * 1e-6;
        setScan(room(truth.rotation, truth.position, 1));
        vm.BuildVoxelMap();
        std::vector<pointWithVar> pts;
        for (const auto& p : vm.scan_down_world->points) {
            pointWithVar pv;
            pv.world_point = Vec3(p.x, p.y, p.z);
            pv.world_cov = Mat3::Identity() * 1e-4;
            pts.push_back(pv);
        }
        vm.UpdateVoxelMap(pts);
        // A second view, fresh points, for the update.
        setScan(room(truth.rotation, truth.position, 2));
    }
    static VoxelMapConfig config() {
        VoxelMapConfig c;
        c.voxel_size = 0.5;
        return c;
    }
    void setScan(const CloudXYZINormal::Ptr& body) {
        vm.scan_down_body = body;
        vm.scan_undistorted = body;
        vm.down_size = int(body->size());
        auto world = std::make_shared<CloudXYZINormal>();
        for (const auto& p : body->points) {
            const Vec3 w = vm.state.rotation * Vec3(p.x, p.y, p.z) + vm.state.position;
            pcl::PointXYZINormal q;
            q.x = float(w.x());
            q.y = float(w.y());
            q.z = float(w.z());
            world->points.push_back(q);
        }
        vm.scan_down_world = world;
    }
    VoxelMapManager vm;
    StatesGroup truth;
};

TEST(StateEstimation, ConvergesToTheTruePoseInAKnownRoom) {
    Room r;
    ASSERT_GT(r.vm.map.size(), 100u);
    StatesGroup prior = r.truth;
    prior.covariance = StatesGroup().covariance;
    Vec19 off = Vec19::Zero();
    off.head<3>() = Vec3(0.01, -0.008, 0.015);  // about 1 degree
    off.segment<3>(3) = Vec3(0.06, -0.04, 0.03);
    prior += off;
    r.vm.state = prior;
    r.vm.StateEstimation(prior);
    const Vec19 err = r.vm.state - r.truth;
    // From 1 degree and 8 cm off to the truth, up to the few planes fitted
    // across the room's edges.
    EXPECT_LT(err.head<3>().norm(), 1.5e-3);
    EXPECT_LT(err.segment<3>(3).norm(), 5e-3);
    EXPECT_GT(r.vm.effective_count, int(r.vm.down_size * 9 / 10));
    EXPECT_EQ(r.vm.last_position, r.vm.state.position);
    // The update made the pose more certain.
    const auto posVar = [](const StatesGroup& s) { return s.covariance.block<3, 3>(3, 3).trace(); };
    EXPECT_LT(posVar(r.vm.state), posVar(prior) / 10);
    EXPECT_EQ(r.vm.point_list.size(), std::size_t(r.vm.down_size));
}

TEST(StateEstimation, NoResidualLeavesThePrior) {
    VoxelMapManager vm(Room::config(), VoxelMap{});
    StatesGroup prior;
    prior.position = Vec3(1, 2, 3);
    prior.velocity = Vec3(0.5, 0, 0);
    vm.state = prior;
    auto body = room(Mat3::Identity(), Vec3::Zero(), 3);
    vm.scan_down_body = body;
    vm.scan_undistorted = body;
    vm.down_size = int(body->size());
    for (int iterations : {5, 1}) {
        vm.config.max_iterations = iterations;
        vm.state = prior;
        vm.StateEstimation(prior);
        EXPECT_EQ(vm.effective_count, 0);
        EXPECT_LT((vm.state - prior).norm(), 1e-12);
        EXPECT_LT((vm.state.covariance - prior.covariance).norm(), 1e-12);
    }
    // No iteration at all: only the per-point lists are prepared.
    vm.config.max_iterations = 0;
    vm.StateEstimation(prior);
    EXPECT_EQ(vm.cross_list.size(), std::size_t(vm.down_size));
    EXPECT_EQ(vm.point_list[0].world_point, Vec3::Zero());
}

TEST(StateEstimation, OneIterationUpdatesTheCovariance) {
    Room r;
    r.vm.config.max_iterations = 1;
    const StatesGroup prior = r.vm.state;
    r.vm.StateEstimation(prior);
    EXPECT_GT(r.vm.effective_count, 0);
    const auto posVar = [](const StatesGroup& s) { return s.covariance.block<3, 3>(3, 3).trace(); };
    EXPECT_LT(posVar(r.vm.state), posVar(prior));
}

TEST(StateEstimation, WorkersGiveTheSameState) {
    StatesGroup after[2];
    int matched[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        Room r;
        r.vm.workers = k == 0 ? 1 : 4;
        Vec19 off = Vec19::Zero();
        off.head<3>() = Vec3(0.01, -0.008, 0.015);
        off.segment<3>(3) = Vec3(0.06, -0.04, 0.03);
        StatesGroup prior = r.truth;
        prior += off;
        r.vm.state = prior;
        r.vm.StateEstimation(prior);
        after[k] = r.vm.state;
        matched[k] = r.vm.effective_count;
    }
    ASSERT_GT(matched[0], 1000);
    EXPECT_EQ(matched[0], matched[1]);
    // Bit for bit: the split among workers must not reach the sums.
    EXPECT_EQ(after[0].rotation, after[1].rotation);
    EXPECT_EQ(after[0].position, after[1].position);
    EXPECT_EQ(after[0].covariance, after[1].covariance);
}

TEST(StateEstimation, WorkersGiveTheSameResiduals) {
    Room r;
    r.vm.state += Vec19::Constant(0.001);
    r.vm.config.max_iterations = 1;
    r.vm.StateEstimation(r.vm.state);
    std::vector<PointToPlane> one, three;
    r.vm.workers = 1;
    r.vm.BuildResidualListOMP(r.vm.point_list, one);
    r.vm.workers = 3;
    r.vm.BuildResidualListOMP(r.vm.point_list, three);
    ASSERT_GT(one.size(), 1000u);
    ASSERT_EQ(one.size(), three.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(one[i].body_point, three[i].body_point);
        EXPECT_EQ(one[i].normal, three[i].normal);
        EXPECT_EQ(one[i].distance, three[i].distance);
    }
}

}  // namespace
}  // namespace trelk

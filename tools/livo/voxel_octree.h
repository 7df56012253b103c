#pragma once
// One node of the plane-fitting octree that each root voxel of the map
// holds, and the LiDAR noise model that gives every point its covariance.
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <memory>
#include <vector>

#include "tools/livo/state.h"

namespace trelk {

using Mat6 = Eigen::Matrix<double, 6, 6>;

// One scan point; every field starts at zero.
struct pointWithVar {
    Vec3 body_point = Vec3::Zero();   // LiDAR frame
    Vec3 world_point = Vec3::Zero();  // world frame
    Mat3 body_cov = Mat3::Zero();     // of the LiDAR-frame point
    Mat3 world_cov = Mat3::Zero();    // of the world point, pose uncertainty included
};

// The fields a plane match reads first come first, within one cache line.
struct VoxelPlane {
    float radius = 0;  // square root of the largest eigenvalue, metres
    float offset = 0;  // normal . p + offset is the signed distance of p
    bool planar = false;
    Vec3 center = Vec3::Zero();  // mean of the fitted points, metres
    Vec3 normal = Vec3::Zero();  // eigenvector of the smallest eigenvalue
    Mat6 uncertainty = Mat6::Zero();  // covariance of (normal, centre)
};

// Covariance of a LiDAR-frame point from range noise (metres) and bearing
// noise (degrees). A zero z is replaced by 0.0001 in the caller's point.
Mat3 calcBodyCov(Vec3& p, float range_inc, float degree_inc);

// Aligned so that the children and the plane's first fields share the
// node's first two cache lines.
class alignas(64) VoxelOctoTree {
public:
    VoxelOctoTree(int max_layer, int layer, int init_threshold, int max_points,
                  float plane_threshold);

    // Fits `plane` to `points` with this node's planarity threshold.
    void init_plane(const std::vector<pointWithVar>& pts, VoxelPlane* plane) const;
    // First fit, once the node holds more than init_threshold points.
    void init_octo_tree();
    // Hands the kept points to the eight children (below max_layer).
    void cut_octo_tree();
    void UpdateOctoTree(const pointWithVar& pv);
    // The deepest existing node that would hold the position.
    VoxelOctoTree* find_correspond(const Vec3& position);
    // Appends the point at the deepest node for it, creating children, no fit.
    VoxelOctoTree* Insert(const pointWithVar& pv);

    // Child o covers the octant o = 4(x > cx) + 2(y > cy) + (z > cz).
    std::array<std::unique_ptr<VoxelOctoTree>, 8> leaves;
    VoxelPlane plane;
    std::vector<pointWithVar> points;
    int layer;
    Vec3 center = Vec3::Zero();
    std::vector<int> layer_init_num;
    float quarter_size = 0;
    float plane_threshold;
    int init_threshold;
    int refit_threshold = 5;
    int max_points;
    int max_layer;
    int added_since_fit = 0;
    bool initialised = false;
    bool updating = true;

private:
    int octant(const Vec3& p) const;
    VoxelOctoTree& child(int octant);
    // Adds the point to a planar or deepest-layer node, refitting every sixth
    // point; it stops updating at max_points, or only above it.
    void accumulate(const pointWithVar& pv, bool stopAbove);
    void release();
};

}  // namespace trelk

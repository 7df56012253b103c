#pragma once
// The map of small planes the back-end registers each scan against: a flat
// hash map from integer voxel cells to plane-fitting octrees.
#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <vector>

#include "tools/livo/point_types.h"
#include "tools/livo/settings.h"
#include "tools/livo/state.h"
#include "tools/livo/voxel_cell_map.h"
#include "tools/livo/voxel_octree.h"

namespace trelk {

struct VoxelMapConfig {
    double voxel_size = 0.5;  // edge of a root voxel, metres
    int max_layer = 2;
    int max_iterations = 5;
    std::vector<int> layer_init_num{5, 5, 5, 5, 5};
    int max_points_num = 50;
    double min_eigen_value = 0.0025;  // m^2
    double beam_err = 0.15;           // degrees
    double dept_err = 0.02;           // metres
    double sigma_num = 3.0;
    double sliding_thresh = 8.0;  // metres
    bool map_sliding_en = false;
    int half_map_size = 100;  // cells
};

VoxelMapConfig voxelMapConfig(const LioParams& params);

struct VOXEL_LOCATION {
    int64_t x = 0, y = 0, z = 0;
    bool operator==(const VOXEL_LOCATION&) const = default;
};

struct VoxelLocationHash {
    std::size_t operator()(const VOXEL_LOCATION& k) const;
};

// The cell of one coordinate: floor(coordinate / s), except that a negative
// exact multiple of s lands in the cell below. The quotient is rounded to
// single precision whatever the precision of s.
int64_t voxelCell(double coordinate, double s);
VOXEL_LOCATION voxelLocation(const Vec3& p, double s);

// One point-to-plane residual.
struct PointToPlane {
    Vec3 body_point = Vec3::Zero();
    Vec3 normal = Vec3::Zero();
    Vec3 center = Vec3::Zero();
    Mat6 plane_cov = Mat6::Zero();
    Mat3 body_cov = Mat3::Zero();
    float distance = 0;  // signed, at the pose used for matching
};

using CloudXYZINormal = pcl::PointCloud<pcl::PointXYZINormal>;

// The derivative of a plane distance by the error state's rotation and
// position: the point `body` (LiDAR frame) seen at rotation R, matched to a
// plane of unit normal `normal`.
Eigen::Matrix<double, 6, 1> measurementRow(const Mat3& R, const Mat3& extR, const Vec3& extT, const Vec3& body,
                                           const Vec3& normal);

using VoxelMap = FlatCellMap<VOXEL_LOCATION, std::unique_ptr<VoxelOctoTree>, VoxelLocationHash>;

class VoxelMapManager {
public:
    // The driver passes an empty map.
    VoxelMapManager(const VoxelMapConfig& config, VoxelMap map);

    // Builds the map from the current scan (first scan only).
    void BuildVoxelMap();
    void UpdateVoxelMap(const std::vector<pointWithVar>& input_points);
    // Slides the map once the position has moved sliding_thresh or more.
    void mapSliding();
    // Removes the roots whose cell lies outside the box (bounds kept).
    void clearMemOutOfMap(int32_t x_max, int32_t x_min, int32_t y_max, int32_t y_min,
                          int32_t z_max, int32_t z_min);
    Eigen::Vector3f RGBFromVoxel(const Vec3& position) const;

    // Searches one octree for the point's most probable plane; the flag, the
    // probability and the residual carry the best so far.
    void build_single_residual(const pointWithVar& pv, const VoxelOctoTree* node, int layer,
                               bool& found, double& prob, PointToPlane& single_ptpl) const;
    // The residual of every point that matches a plane, in point order,
    // whatever the number of workers.
    void BuildResidualListOMP(const std::vector<pointWithVar>& pv_list,
                              std::vector<PointToPlane>& ptpl_list) const;

    // Corrects `state` (equal to `prior` on entry) by point-to-plane
    // registration of scan_down_body against the map, in an iterated
    // error-state Kalman update in information form.
    void StateEstimation(const StatesGroup& prior);
    // R * (ext_rotation * p + ext_translation) + t for every point.
    void TransformLidar(const Mat3& R, const Vec3& t, const CloudXYZINormal& in,
                        pcl::PointCloud<pcl::PointXYZI>& out) const;

    VoxelMapConfig config;
    VoxelMap map;
    CloudXYZINormal::Ptr scan_undistorted;
    CloudXYZINormal::Ptr scan_down_body;   // LiDAR frame
    CloudXYZINormal::Ptr scan_down_world;  // world frame at the propagated pose
    Mat3 ext_rotation = Mat3::Identity();  // LiDAR to IMU
    Vec3 ext_translation = Vec3::Zero();
    StatesGroup state;
    Vec3 last_position = Vec3::Zero();
    Vec3 last_slide_position = Vec3::Zero();
    int down_size = 0;
    int effective_count = 0;
    std::vector<Mat3> cross_list;
    std::vector<Mat3> body_cov_list;
    std::vector<pointWithVar> point_list;
    int workers = 1;  // threads of the residual search

private:
    // The roots found for a point's cell and its neighbour in an earlier
    // iteration (null: none in the map).
    struct RootLookup {
        struct Cell {
            VOXEL_LOCATION cell;
            const VoxelOctoTree* root = nullptr;
            bool known = false;
        };
        Cell own, near;
    };
    // A point's most probable plane. A match found without a plane (its
    // likelihood underflowed) stands for the all-zero residual.
    struct Match {
        std::size_t point = 0;
        const VoxelPlane* plane = nullptr;
        float distance = 0;
    };
    void bestPlane(const pointWithVar& pv, const VoxelOctoTree* node, int layer, bool& found, double& prob,
                   Match& best) const;
    // The match of every point that has one, in point order, whatever the
    // number of workers.
    void searchMatches(const std::vector<pointWithVar>& pv_list, std::vector<Match>& matches,
                       std::vector<RootLookup>* lookups) const;
    std::unique_ptr<VoxelOctoTree> newRoot(const VOXEL_LOCATION& cell) const;
};

}  // namespace trelk

#pragma once
// The back-end's own point and cloud types. They sit in namespace pcl for the
// names the odometry code uses, but no point-cloud library is involved: they
// hold only these members.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pcl {

// `curvature` carries the point's own time in milliseconds after the scan
// time; the normal is zero except after voxel-grid downsampling.
struct PointXYZINormal {
    float x = 0, y = 0, z = 0;
    float intensity = 0;
    float normal_x = 0, normal_y = 0, normal_z = 0;
    float curvature = 0;
};

struct PointXYZI {
    float x = 0, y = 0, z = 0;
    float intensity = 0;
};

// Shared between the mapper, the IMU processor and the map through Ptr.
template <typename T>
struct PointCloud {
    using Ptr = std::shared_ptr<PointCloud>;
    using ConstPtr = std::shared_ptr<const PointCloud>;

    std::vector<T> points;
    uint32_t width = 0;
    uint32_t height = 1;
    bool is_dense = true;

    std::size_t size() const { return points.size(); }
    bool empty() const { return points.empty(); }
    // No point, width 0, height 1; is_dense is kept.
    void clear() {
        points.clear();
        width = 0;
        height = 1;
    }
};

}  // namespace pcl

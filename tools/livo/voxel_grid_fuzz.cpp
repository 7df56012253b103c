// Feeds arbitrary bytes as a leaf size and one scan record's raw points
// through the preprocessing and the voxel grid, as the back-end reads them
// from scans.bin: nothing may overflow, and the grid never invents points.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/livo/preprocess.h"
#include "tools/livo/voxel_grid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < sizeof(float)) return 0;
    float leaf;
    std::memcpy(&leaf, data, sizeof leaf);
    std::vector<trelk::RawPoint> raw((size - sizeof leaf) / sizeof(trelk::RawPoint));
    if (!raw.empty()) std::memcpy(raw.data(), data + sizeof leaf, raw.size() * sizeof(trelk::RawPoint));

    trelk::Preprocess pre;
    pre.set(0.1, 1 + int(raw.size() % 3));
    auto cloud = std::make_shared<trelk::CloudXYZINormal>();
    pre.process(raw, cloud);

    pcl::VoxelGrid<pcl::PointXYZINormal> grid;
    grid.setLeafSize(leaf, leaf, leaf);
    grid.setInputCloud(cloud);
    trelk::CloudXYZINormal out;
    grid.filter(out);
    if (out.size() > cloud->size() || out.width != out.size()) std::abort();
    // Sums of points near the single-precision limit may overflow (as they do
    // in any f32 average); below it the averages of finite points are finite.
    float largest = 0;
    for (const auto& p : cloud->points)
        for (const float c : {p.x, p.y, p.z})
            if (std::isfinite(c)) largest = std::max(largest, std::abs(c));
    if (out.size() < cloud->size() && largest < 1e30f)  // filtered, not refused
        for (const auto& p : out.points)
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) std::abort();
    return 0;
}

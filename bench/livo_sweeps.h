#pragma once
// The sweeps the trelk benchmarks run on: 20000-point sweeps ray-cast from the
// scansim building along a walk, 10 per second, with their LiDAR poses.
#include <memory>
#include <vector>

#include "testing/scansim/scansim.h"
#include "testing/scansim/sweep_points.h"

namespace quarlis::bench {

inline const std::vector<quarlis::scansim::Sweep>& livoSweeps(int count) {
    static const std::vector<quarlis::scansim::Sweep> sweeps = [count] {
        quarlis::scansim::ScanSimOptions options;
        options.durationSeconds = 3 + 0.1 * count + 2;
        const auto scene = quarlis::scansim::makeBuilding(1, options.seed);
        const auto walk = quarlis::scansim::makeWalk(options);
        return quarlis::scansim::castSweeps(scene, walk, count, 20000);
    }();
    return sweeps;
}

// A sweep as the back-end's cloud of PointXYZINormal: the point time in
// milliseconds in `curvature`, zero normals. A template over the cloud type:
// the voxel-grid benchmark compiles the back-end's types under another name.
template <typename Cloud>
std::shared_ptr<Cloud> sweepCloud(const quarlis::scansim::Sweep& sweep) {
    auto c = std::make_shared<Cloud>();
    c->points.reserve(sweep.points.size());
    for (const auto& p : sweep.points) {
        typename decltype(c->points)::value_type q;
        q.x = p.x;
        q.y = p.y;
        q.z = p.z;
        q.intensity = p.intensity;
        q.curvature = p.timeMs;
        c->points.push_back(q);
    }
    c->width = uint32_t(c->points.size());
    return c;
}

}  // namespace quarlis::bench

#pragma once
// A scan's sweeps placed as a perfect odometry would place them: each point by
// the true pose at its own time.
#include <cstdint>
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "engine/core/geometry/rigid.h"
#include "engine/odometry/bag/sensor_types.h"
#include "testing/scansim/scansim.h"

namespace quarlis::scansim {

// Every `step`-th point of each sweep, those within 0.3 m of the sensor (the
// operator) left out, appended to `cloud`'s coordinates.
inline void appendOnTruth(talvex::PointCloud& cloud, const std::vector<talvex::LidarScan>& scans,
                          const std::vector<TimedPose>& truth, int64_t step) {
    for (const talvex::LidarScan& s : scans)
        for (int64_t i = 0; i < s.count(); i += step) {
            const talvex::Vec3 p{s.x[size_t(i)], s.y[size_t(i)], s.z[size_t(i)]};
            if (talvex::norm(p) < 0.3) continue;
            const double pt = s.pointTime[size_t(i)];
            const talvex::Vec3 w = poseAt(truth, pt > 1e6 ? pt : s.headerTime + pt).apply(p);
            cloud.x.push_back(float(w.x));
            cloud.y.push_back(float(w.y));
            cloud.z.push_back(float(w.z));
        }
}

}  // namespace quarlis::scansim

#pragma once
// A scan's sweeps placed as a perfect odometry would place them: each point by
// the true pose at its own time.
#include <algorithm>
#include <cstdint>
#include <string>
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

// Every point of every sweep placed on the truth with its label from
// truth/labels.bin (`labels`, one byte per generated point, in order); points
// without a return and noise left out. The decoder may drop the points
// without a return itself: the labels then pair with the points left. False
// when they do not pair one to one either way.
inline bool appendLabelledOnTruth(talvex::PointCloud& cloud, std::vector<uint8_t>& kept,
                                  const std::vector<talvex::LidarScan>& scans, const std::vector<TimedPose>& truth,
                                  const std::string& labels) {
    const char empty = char(PointLabel::Empty);
    size_t decoded = 0;
    for (const talvex::LidarScan& s : scans) decoded += s.x.size();
    const size_t returns = labels.size() - size_t(std::count(labels.begin(), labels.end(), empty));
    const bool emptiesDropped = decoded != labels.size();
    if (emptiesDropped && decoded != returns) return false;
    size_t k = 0;
    for (const talvex::LidarScan& s : scans)
        for (size_t j = 0; j < s.x.size(); ++j, ++k) {
            while (emptiesDropped && labels[k] == empty) ++k;
            const uint8_t label = uint8_t(labels[k]);
            if (label == uint8_t(PointLabel::Empty) || label == uint8_t(PointLabel::Noise)) continue;
            const double t = s.pointTime[j] > 1e6 ? s.pointTime[j] : s.headerTime + s.pointTime[j];
            const talvex::Vec3 w = poseAt(truth, t).apply(talvex::Vec3{s.x[j], s.y[j], s.z[j]});
            cloud.x.push_back(float(w.x));
            cloud.y.push_back(float(w.y));
            cloud.z.push_back(float(w.z));
            kept.push_back(label);
        }
    return true;
}

}  // namespace quarlis::scansim

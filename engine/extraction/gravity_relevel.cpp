// Gravity levelling of a cloud that lies in its trajectory's world frame.
#include <algorithm>

#include "engine/extraction/tum.h"
#include "engine/odometry/bag/bag_relevel.h"
#include "talvex.h"

using namespace talvex;

extern "C" {

int64_t doduz_relevel_from_bag_trajectory(int64_t handle, const char* bagPath, const char* trajectoryPath) {
    try {
        if (trajectoryPath == nullptr) return relevelFromBag(handle, bagPath, {});
        auto poses = VaruBridge::loadTUM(trajectoryPath);
        if (!poses || poses->empty()) return -5;
        std::stable_sort(poses->begin(), poses->end(),
                         [](const VaruBridge::TumPose& a, const VaruBridge::TumPose& b) { return a.t < b.t; });
        const double front = poses->front().t, back = poses->back().t;
        std::optional<double> shift;
        // The nearest pose's orientation: the scanner stands still while the
        // first sweep's gravity is measured. A trajectory on another clock than
        // the bag's is taken to start with the bag's first sample.
        const FrameAt toCloud = [&](double t) {
            if (!shift) shift = (t < front - 60 || t > back) ? front - t : 0.0;
            const double at = t + *shift;
            auto it = std::lower_bound(poses->begin(), poses->end(), at,
                                       [](const VaruBridge::TumPose& p, double v) { return p.t < v; });
            if (it == poses->end()) it = poses->end() - 1;
            if (it != poses->begin() && at - (it - 1)->t < it->t - at) --it;
            return Mat3::fromQuaternion(it->q);
        };
        return relevelFromBag(handle, bagPath, toCloud);
    } catch (...) {
        return -1;
    }
}

}  // extern "C"

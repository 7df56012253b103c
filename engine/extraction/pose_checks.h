#pragma once
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/extraction/tum.h"
#include "engine/odometry/bag/sensor_types.h"

namespace talvex::VaruBridge {

// Shortest-path interpolation of two rotations; t is not clamped.
Quaternion slerp(const Quaternion& a, const Quaternion& b, double t);

// The rotation between two poses for any fraction: what slerp computes, with
// the parts that depend on the two poses alone worked out once per segment.
struct SegmentRotation {
    Quaternion a, b;
    bool linear = true;
    double theta = 0, s = 1;

    void set(const Quaternion& qa, const Quaternion& qb) {
        a = qa;
        b = qb;
        double d = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
        if (d < 0) {
            b = {-b.x, -b.y, -b.z, -b.w};
            d = -d;
        }
        linear = d > 0.9995;
        if (!linear) {
            theta = std::acos(d);
            s = std::sin(theta);
        }
    }
    Quaternion at(double t) const {
        if (linear) {
            const Quaternion r{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), a.z + t * (b.z - a.z),
                               a.w + t * (b.w - a.w)};
            const double n = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w);
            return {r.x / n, r.y / n, r.z / n, r.w / n};
        }
        const double fa = std::sin((1 - t) * theta) / s, fb = std::sin(t * theta) / s;
        return {a.x * fa + b.x * fb, a.y * fa + b.y * fb, a.z * fa + b.z * fb, a.w * fa + b.w * fb};
    }
};

// The scan folder of the current extraction (set when the extraction reads
// the scan's station presses); empty before.
void setLastScanDir(const std::string& dir);
std::string lastScanDir();

// Pause intervals of pauses.txt in `scanDir`, shifted by `clockOffset` seconds
// onto the clock of the decoded samples. Logs one summary line when any.
std::vector<std::pair<double, double>> readPauses(const std::string& scanDir, double clockOffset);
// The same for the current extraction: its scan folder and the device-clock
// offset of the last bag read.
std::vector<std::pair<double, double>> readPauses();

// The largest heading departure from the gyroscope over any 5-second span, in
// degrees; none when the data are too thin.
std::optional<double> ecartCapGyro(const std::vector<TumPose>& traj, const std::vector<ImuSample>& imu);

// The total yaw turned within [w0, w1], in degrees; none with fewer than 3 poses.
std::optional<double> lacetRobusteDeg(const std::vector<TumPose>& traj, double w0, double w1);

}  // namespace talvex::VaruBridge

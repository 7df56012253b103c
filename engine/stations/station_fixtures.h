#pragma once
// Small synthetic inputs of the station tests: turning poses, IMU samples of a
// climb, scans of known world points seen from a tripod turn.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "engine/odometry/bag/sensor_types.h"
#include "engine/stations/stations_types.h"

namespace talvex::stfix {

struct Turn {
    double start, end, total;  // seconds, radians turned (linearly)
};

inline Quaternion yawPitch(double yaw, double pitch = 0) {
    // Rz(yaw)·Ry(pitch)
    const double cy = std::cos(yaw / 2), sy = std::sin(yaw / 2), cp = std::cos(pitch / 2), sp = std::sin(pitch / 2);
    return {-sy * sp, cy * sp, sy * cp, cy * cp};
}

// Poses at the origin every dt from t0 to t1, the heading turned by `turns`.
inline std::vector<StPose> turningPoses(double t0, double t1, double dt, const std::vector<Turn>& turns, double heading0) {
    std::vector<StPose> out;
    for (int i = 0;; ++i) {
        const double t = t0 + i * dt;
        if (t > t1 + 1e-9) break;
        double h = heading0;
        for (const Turn& turn : turns) h += turn.total * std::clamp((t - turn.start) / (turn.end - turn.start), 0.0, 1.0);
        out.push_back({t, {}, yawPitch(h)});
    }
    return out;
}

inline double smoothstep(double u) {
    u = std::clamp(u, 0.0, 1.0);
    return u * u * u * (10 - 15 * u + 6 * u * u);
}
inline double smoothstep2(double u) {  // second derivative
    if (u <= 0 || u >= 1) return 0;
    return 60 * u - 180 * u * u + 120 * u * u * u;
}

// IMU samples at `rate` over [t0, t1], still and level but for a climb of
// `height` over [a, b]; a constant gyro bias.
inline std::vector<ImuSample> climbingImu(double t0, double t1, double rate, double a, double b, double height,
                                          const Vec3& bias) {
    std::vector<ImuSample> out;
    const double g = 9.80665;
    for (int i = 0;; ++i) {
        const double t = t0 + i / rate;
        if (t > t1) break;
        const double zdd = height / ((b - a) * (b - a)) * smoothstep2((t - a) / (b - a));
        out.push_back({t, bias, {0, 0, g + zdd}});
    }
    return out;
}

struct Move {
    double start, end;
    Vec3 delta;
};
// Poses every dt with the position moved smoothly by each move; heading 0.
inline std::vector<StPose> walkPoses(double t0, double t1, double dt, const std::vector<Move>& moves) {
    std::vector<StPose> out;
    for (int i = 0;; ++i) {
        const double t = t0 + i * dt;
        if (t > t1 + 1e-9) break;
        Vec3 p;
        for (const Move& m : moves) p += m.delta * smoothstep((t - m.start) / (m.end - m.start));
        out.push_back({t, p, {0, 0, 0, 1}});
    }
    return out;
}

// n points 5 cm apart on a vertical wall from `origin`, each inside its own
// 1 cm cell (away from the cell borders).
inline std::vector<Vec3> gridPoints(int n, const Vec3& origin) {
    std::vector<Vec3> out;
    for (int i = 0; i < n; ++i)
        out.push_back(origin + Vec3{0.0051, 0.0051 + 0.05 * (i % 40), 0.0051 + 0.05 * (i / 40)});
    return out;
}

struct Station {
    std::vector<StPose> poses;
    std::vector<LidarScan> scans;
};

// A tripod turn over [t0, t1]: the scanner, pitched by 20°, turns once about
// the vertical axis through `pivot` with its optical centre at `lever` from
// it, at height z; one scan of all the world points at every pose.
inline Station stationScans(double t0, double t1, double dt, const Vec3& pivot, const Vec3& lever, double z,
                            const std::vector<Vec3>& world) {
    Station s;
    for (int i = 0;; ++i) {
        const double t = t0 + i * dt;
        if (t > t1 + 1e-9) break;
        const double h = 0.3 + 2 * std::numbers::pi * (t - t0) / (t1 - t0);
        const Quaternion q = yawPitch(h, 0.35);
        const Vec3 p = pivot + Vec3{std::cos(h) * lever.x - std::sin(h) * lever.y,
                                    std::sin(h) * lever.x + std::cos(h) * lever.y, 0} + Vec3{0, 0, z};
        s.poses.push_back({t, p, q});
        const Mat3 R = Mat3::fromQuaternion(q);
        LidarScan scan;
        scan.headerTime = t;
        for (const Vec3& w : world) {
            const Vec3 local = R.transpose().apply(w - p);
            scan.x.push_back(float(local.x));
            scan.y.push_back(float(local.y));
            scan.z.push_back(float(local.z));
            scan.intensity.push_back(100);
            scan.pointTime.push_back(0);
        }
        s.scans.push_back(std::move(scan));
    }
    return s;
}

// The stations one after the other, with a walk between consecutive ones:
// still for 3 s, a smooth move to the next station's first pose ending 4 s
// before it, still again; poses every 0.1 s.
inline Station joined(const std::vector<Station>& parts) {
    Station all;
    for (size_t k = 0; k < parts.size(); ++k) {
        const Station& s = parts[k];
        if (k > 0 && !all.poses.empty() && !s.poses.empty()) {
            const StPose from = all.poses.back(), to = s.poses.front();
            const double a = from.t + 3, b = to.t - 4;
            for (int i = 1;; ++i) {
                const double t = from.t + 0.1 * i;
                if (t > to.t - 0.05) break;
                const double u = smoothstep((t - a) / (b - a));
                all.poses.push_back({t, from.p + (to.p - from.p) * u, u < 0.5 ? from.q : to.q});
            }
        }
        all.poses.insert(all.poses.end(), s.poses.begin(), s.poses.end());
        all.scans.insert(all.scans.end(), s.scans.begin(), s.scans.end());
    }
    return all;
}

}  // namespace talvex::stfix

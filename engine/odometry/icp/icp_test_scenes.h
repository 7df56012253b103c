// Small analytic scenes for the odometry tests: solid boxes, a ray caster and
// a spinning-LiDAR sweep pattern, plus the matching IMU samples of a walk.
#pragma once
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "engine/core/geometry/rigid.h"
#include "engine/odometry/bag/sensor_types.h"

namespace talvex::icptest {

struct Box {
    Vec3 lo, hi;
};

// A rectangle on a wall (normal along one axis) that reflects most rays.
struct Mirror {
    int axis = 1;       // normal axis
    double plane = 0;   // coordinate of the reflecting face on that axis
    Vec3 lo, hi;        // extent (the normal axis ignored)
};

struct Scene {
    std::vector<Box> boxes;
    std::vector<Mirror> mirrors;
};

// Entry distance of the ray into the box, +inf when missed.
inline double hitBox(const Box& b, const Vec3& o, const Vec3& d) {
    double t0 = 0, t1 = std::numeric_limits<double>::infinity();
    for (int a = 0; a < 3; ++a) {
        if (std::fabs(d[a]) < 1e-15) {
            if (o[a] < b.lo[a] || o[a] > b.hi[a]) return std::numeric_limits<double>::infinity();
            continue;
        }
        double ta = (b.lo[a] - o[a]) / d[a], tb = (b.hi[a] - o[a]) / d[a];
        if (ta > tb) std::swap(ta, tb);
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
        if (t0 > t1) return std::numeric_limits<double>::infinity();
    }
    return t0 > 1e-9 ? t0 : std::numeric_limits<double>::infinity();
}

inline double castBoxes(const Scene& s, const Vec3& o, const Vec3& d) {
    double best = std::numeric_limits<double>::infinity();
    for (const Box& b : s.boxes) best = std::min(best, hitBox(b, o, d));
    return best;
}

// Apparent range along d: a ray that meets a mirror (and is not one of the
// `surfaceEvery`-th rays that return from the glass) travels on reflected, and
// the sensor places the point at the full path length along the first ray.
inline double castRange(const Scene& s, const Vec3& o, const Vec3& d, bool glassReturn) {
    const double t = castBoxes(s, o, d);
    for (const Mirror& m : s.mirrors) {
        const int a = m.axis;
        if (std::fabs(d[a]) < 1e-12) continue;
        const double tm = (m.plane - o[a]) / d[a];
        if (!(tm > 0 && tm <= t + 1e-9)) continue;
        const Vec3 p = o + d * tm;
        bool inside = true;
        for (int k = 0; k < 3; ++k)
            if (k != a && (p[k] < m.lo[k] || p[k] > m.hi[k])) inside = false;
        if (!inside) continue;
        if (glassReturn) return tm;
        Vec3 r = d;
        r[a] = -r[a];
        return tm + castBoxes(s, p + r * 1e-6, r);
    }
    return t;
}

struct Pattern {
    int rings = 16;
    double elevMinDeg = -30;
    double elevMaxDeg = 60;
    int azimuths = 360;
    double period = 0.1;  // s, point times spread over the sweep
    // Each beam is shifted by a random fraction of the ring and azimuth
    // spacing, as non-repetitive scanners spread their points, so that
    // surfaces are covered in two directions instead of along lines.
    bool jitter = true;
};

using PoseFn = std::function<SE3(double)>;

// One sweep seen from `pose` (sensor to world), or, with `motion`, from
// motion(walkTime + point time) for each point (a sensor moving during the
// sweep): points in the sensor frame of their own time, relative point times,
// intensity from the range. Rays without a return within maxRange give no point.
inline LidarScan sweepAt(const Scene& s, const SE3& pose, double headerTime, const Pattern& pat, double noise,
                         std::mt19937& rng, double maxRange = 80, int glassEvery = 3,
                         const PoseFn* motion = nullptr, double walkTime = 0) {
    LidarScan scan;
    scan.headerTime = headerTime;
    std::normal_distribution<double> gauss(0.0, 1.0);
    const int total = pat.rings * pat.azimuths;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int k = 0; k < pat.azimuths; ++k) {
        for (int ring = 0; ring < pat.rings; ++ring) {
            const double az = 2 * M_PI * (k + (pat.jitter ? unit(rng) : 0)) / pat.azimuths;
            const double el = (pat.elevMinDeg + (pat.elevMaxDeg - pat.elevMinDeg) *
                                                    (ring + (pat.jitter ? unit(rng) : 0)) / pat.rings) *
                              M_PI / 180;
            const Vec3 dl(std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el));
            const double rel = pat.period * double(k * pat.rings + ring) / total;
            const SE3 at = motion ? (*motion)(walkTime + rel) : pose;
            const Vec3 dw = at.R.apply(dl);
            double r = castRange(s, at.t, dw, (k + ring) % glassEvery == 0);
            if (!(r <= maxRange)) continue;
            if (noise > 0) r += noise * gauss(rng);
            const Vec3 p = dl * r;
            scan.x.push_back(float(p.x));
            scan.y.push_back(float(p.y));
            scan.z.push_back(float(p.z));
            scan.intensity.push_back(float(std::min(255.0, 20 * r)));
            scan.ring.push_back(uint16_t(ring));
            scan.pointTime.push_back(rel);
        }
    }
    return scan;
}

// Two rooms joined by an open door (x = 8 .. 8.2, door y = 2.4 .. 3.6,
// z < 2.1), floors at z = 0, ceilings at z = 3, some furniture.
// A sweep of fixed points, all stamped with its header time: one intensity for
// every point, or one per point.
inline LidarScan scanOf(const std::vector<Vec3>& points, double headerTime, std::vector<float> intensity) {
    LidarScan s;
    s.headerTime = headerTime;
    for (const Vec3& p : points) {
        s.x.push_back(float(p.x));
        s.y.push_back(float(p.y));
        s.z.push_back(float(p.z));
        s.ring.push_back(0);
        s.pointTime.push_back(0);
    }
    s.intensity = std::move(intensity);
    s.intensity.resize(points.size(), 10.0f);
    return s;
}

inline LidarScan scanOf(const std::vector<Vec3>& points, double headerTime, float intensity = 10) {
    return scanOf(points, headerTime, std::vector<float>(points.size(), intensity));
}

inline Scene twoRooms() {
    Scene s;
    auto add = [&](Vec3 lo, Vec3 hi) { s.boxes.push_back({lo, hi}); };
    add({-0.2, -0.2, -0.2}, {14.2, 6.2, 0});     // floor
    add({-0.2, -0.2, 3}, {14.2, 6.2, 3.2});      // ceiling
    add({-0.2, -0.2, 0}, {0, 6.2, 3});           // west wall
    add({14, -0.2, 0}, {14.2, 6.2, 3});          // east wall
    add({-0.2, -0.2, 0}, {14.2, 0, 3});          // south wall
    add({-0.2, 6, 0}, {14.2, 6.2, 3});           // north wall
    add({8, 0, 0}, {8.2, 2.4, 3});               // partition, south of the door
    add({8, 3.6, 0}, {8.2, 6, 3});               // partition, north of the door
    add({8, 2.4, 2.1}, {8.2, 3.6, 3});           // lintel
    add({1.0, 4.6, 0}, {2.6, 6, 0.9});           // cabinet
    add({5.5, 0.5, 0}, {6.3, 1.3, 2.0});         // shelf
    add({3.4, 2.6, 0}, {3.7, 2.9, 3});           // pillar
    add({10.5, 4.0, 0}, {12.5, 5.0, 0.75});      // table
    add({12.8, 0.8, 0}, {13.6, 1.6, 1.8});       // cupboard
    return s;
}

// A straight corridor along x, 2.4 m wide and 2.6 m high, far longer than the
// sensor range.
inline Scene corridor() {
    Scene s;
    s.boxes.push_back({{-200, -1.4, -0.2}, {200, 1.4, 0}});
    s.boxes.push_back({{-200, -1.4, 2.6}, {200, 1.4, 2.8}});
    s.boxes.push_back({{-200, -1.4, 0}, {200, -1.2, 2.6}});
    s.boxes.push_back({{-200, 1.2, 0}, {200, 1.4, 2.6}});
    return s;
}

// IMU samples at `rate` Hz of a walk given by its pose function, by finite
// differences (specific force and angular rate in the sensor frame).
inline std::vector<ImuSample> imuFor(const PoseFn& f, double t0, double t1, double rate, double gravity = 9.81) {
    std::vector<ImuSample> out;
    const double h = 1e-3;
    for (double t = t0; t <= t1 + 1e-9; t += 1.0 / rate) {
        const SE3 a = f(t - h), b = f(t), c = f(t + h);
        const Vec3 acc = (c.t - b.t * 2 + a.t) / (h * h);
        ImuSample s;
        s.time = t;
        s.accel = b.R.transpose().apply(acc + Vec3(0, 0, gravity));
        s.gyro = logSO3(b.R.transpose().mul(c.R)) / h;
        out.push_back(s);
    }
    return out;
}

}  // namespace talvex::icptest

#pragma once
// Sweeps ray-cast straight from a scansim scene along a walk, without writing
// a bag: the points in the LiDAR frame with the pose they were taken from.
// For tests and benchmarks of point-cloud code that needs realistic clouds.
#include <cmath>
#include <cstdint>
#include <vector>

#include "testing/scansim/random.h"
#include "testing/scansim/scene.h"
#include "testing/scansim/walk.h"

namespace quarlis::scansim {

struct SweepPoint {
    float x, y, z;     // LiDAR frame, metres
    float intensity;   // the surface's reflectivity
    float timeMs;      // after the sweep's start
};

struct Sweep {
    double time = 0;   // seconds after the walk's start, at the sweep's start
    talvex::SE3 pose;  // LiDAR to world, held for the whole sweep
    std::vector<SweepPoint> points;
};

// `count` sweeps of about `pointsPerSweep` returns each, 0.1 s apart from
// `start` seconds: the wide pattern (all around, -7 to 52 degrees of
// elevation), 2 cm range noise, no motion inside a sweep. A glass hit returns
// with probability glassReturn (1: glass is opaque); otherwise the ray goes on
// through the pane, as the scanner's rays do.
inline std::vector<Sweep> castSweeps(const Scene& scene, const Walk& walk, int count,
                                     int pointsPerSweep, double start = 3, uint64_t seed = 1,
                                     double glassReturn = 1) {
    std::vector<Sweep> sweeps;
    const double pi = 3.14159265358979323846;
    for (int s = 0; s < count; ++s) {
        Sweep sweep;
        sweep.time = start + 0.1 * s;
        sweep.pose = walk.pose(sweep.time);
        const talvex::SE3 toLidar = sweep.pose.inverse();
        Rng rng(seed, 0x5eed, uint64_t(s));
        // Its own stream, so that the other rays are the same whatever glass does.
        Rng glassRng(seed, 0x91a55, uint64_t(s));
        sweep.points.reserve(std::size_t(pointsPerSweep));
        for (int i = 0; i < pointsPerSweep; ++i) {
            const double az = 2 * pi * rng.uniform();
            const double el = (-7 + 59 * rng.uniform()) * pi / 180;
            const talvex::Vec3 dir(std::cos(el) * std::cos(az), std::cos(el) * std::sin(az),
                                   std::sin(el));
            const talvex::Vec3 worldDir = sweep.pose.R.apply(dir);
            auto hit = scene.intersect(sweep.pose.t, worldDir, 0.1, 40);
            double travelled = 0;
            for (int pane = 0; pane < 4 && hit && glassReturn < 1 && scene.boxes()[std::size_t(hit->box)].surface == Surface::Glass &&
                   glassRng.uniform() >= glassReturn; ++pane) {
                travelled += hit->t;
                hit = scene.intersect(sweep.pose.t + worldDir * travelled, worldDir, 1e-4, 40 - travelled);
            }
            if (!hit) continue;
            const double range = travelled + hit->t + 0.02 * rng.normal();
            const talvex::Vec3 p = toLidar.apply(sweep.pose.t + worldDir * range);
            sweep.points.push_back({float(p.x), float(p.y), float(p.z),
                                    float(scene.boxes()[std::size_t(hit->box)].reflectivity),
                                    float(100.0 * i / pointsPerSweep)});
        }
        sweeps.push_back(std::move(sweep));
    }
    return sweeps;
}

}  // namespace quarlis::scansim

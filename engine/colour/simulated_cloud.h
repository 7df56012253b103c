#pragma once
// For the colour tests: a world-frame cloud ray-cast from the simulator's
// true walk, with the laser intensity the simulator gives (the surface's
// albedo brightness, dimmed at grazing incidence) and the albedo as colour.
#include <algorithm>
#include <cmath>
#include <random>

#include "engine/core/geometry/point_cloud.h"
#include "testing/scansim/albedo.h"
#include "testing/scansim/scene.h"
#include "testing/scansim/walk.h"

namespace talvex::testcloud {

// Sweeps every `step` seconds over the walk, `rays` rays each over the wide
// pattern (all around, -7 to 52 degrees of elevation), 1 cm range noise.
inline PointCloud castCloud(const quarlis::scansim::Scene& scene, const quarlis::scansim::Walk& walk, double step,
                            int rays, uint32_t seed = 3) {
    PointCloud cloud;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uni(0, 1);
    std::normal_distribution<double> noise(0, 0.01);
    const double pi = 3.14159265358979323846;
    for (double t = 0; t <= walk.duration(); t += step) {
        const SE3 pose = walk.pose(t);
        for (int i = 0; i < rays; ++i) {
            const double az = 2 * pi * uni(rng), el = (-7 + 59 * uni(rng)) * pi / 180;
            const Vec3 dir = pose.R.apply(Vec3(std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)));
            const auto hit = scene.intersect(pose.t, dir, 0.1, 40);
            if (!hit || scene.boxes()[size_t(hit->box)].surface != quarlis::scansim::Surface::Diffuse) continue;
            const Vec3 at = pose.t + dir * hit->t;
            const auto albedo = quarlis::scansim::hitAlbedo(scene, *hit, at);
            const double cosInc = std::abs(dot(hit->normal, dir));
            const double refl = quarlis::scansim::reflectivityOf(albedo) * (0.45 + 0.55 * cosInc);
            const Vec3 p = pose.t + dir * (hit->t + noise(rng));
            cloud.x.push_back(float(p.x));
            cloud.y.push_back(float(p.y));
            cloud.z.push_back(float(p.z));
            cloud.intensity.push_back(uint8_t(std::clamp(std::lround(refl), 0L, 150L)));
            cloud.red.push_back(albedo[0]);
            cloud.green.push_back(albedo[1]);
            cloud.blue.push_back(albedo[2]);
        }
    }
    return cloud;
}

}  // namespace talvex::testcloud

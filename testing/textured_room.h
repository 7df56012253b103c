#pragma once
// A room for 360-camera tests and benchmarks: walls, floor, ceiling and round
// pillars with a smooth grey texture, ray-cast exactly into equirectangular
// panoramas (camera +y the top row, +z the middle column), and a cloud of
// points sampled on its surfaces.
#include <algorithm>
#include <cmath>
#include <random>

#include "engine/colour/test_pictures.h"
#include "engine/core/geometry/point_cloud.h"
#include "engine/core/geometry/rigid.h"

namespace quarlis::testing {

using talvex::Mat3;
using talvex::PointCloud;
using talvex::SE3;
using talvex::Vec3;
namespace testpics = talvex::testpics;

// A textured room ray-cast exactly: walls, floor, ceiling and round pillars.
struct TexturedRoom {
    static constexpr double kX = 6, kY = 4.5, kZ = 3;
    static constexpr double pillars[3][2] = {{2.5, 1.0}, {-1.5, 2.2}, {-3.5, -1.2}};
    static constexpr double kRadius = 0.35;

    static double albedo(const Vec3& q) {
        return 120 + 80 * std::sin(2.3 * q.x + 1.1 * q.z) * std::sin(2.9 * q.y - 1.7 * q.z + 0.5 * q.x);
    }
    // Distance along a unit ray to the first surface.
    static double hit(const Vec3& o, const Vec3& d) {
        double best = 1e9;
        auto plane = [&](double oc, double dc, double bound) {
            if (std::abs(dc) < 1e-12) return;
            const double s = (bound - oc) / dc;
            if (s > 1e-6) best = std::min(best, s);
        };
        plane(o.x, d.x, kX);
        plane(o.x, d.x, -kX);
        plane(o.y, d.y, kY);
        plane(o.y, d.y, -kY);
        plane(o.z, d.z, kZ);
        plane(o.z, d.z, 0);
        for (const auto& p : pillars) {
            const double ox = o.x - p[0], oy = o.y - p[1];
            const double a = d.x * d.x + d.y * d.y, b = 2 * (ox * d.x + oy * d.y), c = ox * ox + oy * oy - kRadius * kRadius;
            const double disc = b * b - 4 * a * c;
            if (a < 1e-12 || disc < 0) continue;
            const double s = (-b - std::sqrt(disc)) / (2 * a);
            if (s > 1e-6) best = std::min(best, s);
        }
        return best;
    }
    // The panorama W x H seen from `pose` by a camera mounted at (rcl, tl).
    static testpics::Picture photo(const SE3& pose, const Mat3& rcl, const Vec3& tl, int W, int H) {
        testpics::Picture p = testpics::solid(W, H, 0, 0, 0);
        const Vec3 c = pose.R.apply(tl) + pose.t;
        const Mat3 M = pose.R.mul(rcl);
        for (int v = 0; v < H; ++v)
            for (int u = 0; u < W; ++u) {
                const double lon = (u + 0.5) / W * 2 * M_PI - M_PI, lat = (0.5 - (v + 0.5) / H) * M_PI;
                const Vec3 d = M.apply({std::cos(lat) * std::sin(lon), std::sin(lat), std::cos(lat) * std::cos(lon)});
                const double g = albedo(c + d * hit(c, d));
                uint8_t* px = p.at(u, v);
                px[0] = px[1] = px[2] = uint8_t(std::clamp(g, 0.0, 255.0));
            }
        return p;
    }
    // 120 000 points on the surfaces.
    static PointCloud cloud(uint32_t seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(0, 1);
        PointCloud c;
        auto add = [&](const Vec3& q) {
            c.x.push_back(float(q.x));
            c.y.push_back(float(q.y));
            c.z.push_back(float(q.z));
        };
        for (int i = 0; i < 120000; ++i) {
            const double a = u(rng), b = u(rng);
            switch (i % 6) {
                case 0: add({-kX + 2 * kX * a, -kY, kZ * b}); break;
                case 1: add({-kX + 2 * kX * a, kY, kZ * b}); break;
                case 2: add({-kX, -kY + 2 * kY * a, kZ * b}); break;
                case 3: add({kX, -kY + 2 * kY * a, kZ * b}); break;
                case 4: add({-kX + 2 * kX * a, -kY + 2 * kY * b, 0}); break;
                default: {
                    const auto& p = pillars[i % 3];
                    add({p[0] + kRadius * std::cos(2 * M_PI * a), p[1] + kRadius * std::sin(2 * M_PI * a), kZ * b});
                }
            }
        }
        return c;
    }
};

}  // namespace quarlis::testing

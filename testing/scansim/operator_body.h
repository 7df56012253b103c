#pragma once
#include <iterator>
#include <optional>

#include "testing/scansim/scene.h"

namespace quarlis::scansim {

// The body of the operator in the operator's frame (Walk::operatorFrame);
// the sensor is about 0.45 m ahead of the body at 1.4 m.
inline const Box kOperatorBody[] = {
    {{-0.10, -0.18, 0.00}, {0.10, 0.18, 0.85}, Surface::Diffuse, 20},   // legs
    {{-0.12, -0.22, 0.85}, {0.12, 0.22, 1.45}, Surface::Diffuse, 25},   // torso
    {{-0.05, -0.05, 1.45}, {0.05, 0.05, 1.52}, Surface::Diffuse, 50},   // neck
    {{-0.10, -0.09, 1.52}, {0.10, 0.09, 1.76}, Surface::Diffuse, 45},   // head
    {{0.00, 0.12, 1.15}, {0.22, 0.20, 1.35}, Surface::Diffuse, 25},     // upper arms
    {{0.00, -0.20, 1.15}, {0.22, -0.12, 1.35}, Surface::Diffuse, 25},
    {{0.20, 0.05, 1.12}, {0.38, 0.14, 1.24}, Surface::Diffuse, 25},     // forearms
    {{0.20, -0.14, 1.12}, {0.38, -0.05, 1.24}, Surface::Diffuse, 25},
    {{0.36, -0.06, 1.10}, {0.44, 0.06, 1.22}, Surface::Diffuse, 55},    // hands
};

// The nearest hit of a world ray on the operator's body, whose frame's
// inverse is opInv; its box is the body part, its normal in the world frame.
inline std::optional<Hit> hitOperatorBody(const talvex::SE3& opInv, const Vec3& origin, const Vec3& dir, double tMin,
                                          double tMax) {
    const Vec3 lo = opInv.apply(origin), ld = opInv.R.apply(dir);
    std::optional<Hit> best;
    for (int i = 0; i < int(std::size(kOperatorBody)); ++i) {
        auto h = intersectBox(kOperatorBody[i], lo, ld, tMin, best ? best->t : tMax);
        if (h) {
            h->box = i;
            h->normal = opInv.R.transpose().apply(h->normal);
            best = h;
        }
    }
    return best;
}

}  // namespace quarlis::scansim

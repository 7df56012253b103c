#pragma once
// Painted targets for tests that check where pictures and poses put known points.
#include <cmath>
#include <vector>

#include "testing/scansim/scene.h"

namespace quarlis::scansim {

// Painted squares 20 cm wide, 1.3 m above the floor, every metre along both
// faces of every wall of the ground floor.
inline std::vector<PaintedMarker> wallMarkers(const Scene& scene) {
    std::vector<PaintedMarker> out;
    for (const auto& b : scene.boxes()) {
        if (b.surface != Surface::Diffuse || b.lo.z > 1.1 || b.hi.z < 1.5 || b.hi.z - b.lo.z < 2) continue;
        for (int axis : {0, 1}) {
            const int along = 1 - axis;
            if (std::fabs(b.hi[axis] - b.lo[axis] - 0.2) > 1e-6 || b.hi[along] - b.lo[along] < 0.8) continue;
            for (double u = b.lo[along] + 0.4; u <= b.hi[along] - 0.4; u += 1.0)
                for (double face : {b.lo[axis], b.hi[axis]}) {
                    Vec3 c;
                    c[axis] = face;
                    c[along] = u;
                    c.z = 1.3;
                    out.push_back({c, axis, 0.1});
                }
        }
    }
    return out;
}

}  // namespace quarlis::scansim

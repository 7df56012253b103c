/*
 * Puts the outdoors around the building scene: a slatted fence on a rectangle 3 m outside the
 * footprint, and eight trees beyond it. Everything is added as plain boxes to the caller's scene,
 * whose hierarchy is rebuilt once at the end.
 */
#include "testing/scansim/surroundings.h"

namespace quarlis::scansim {

void addSurroundings(Scene& s) {
    // Fence: 1.2 m slats 0.08 m wide every 0.2 m, on two rails, 3 m out.
    const double lo[2] = {-3, -3}, hi[2] = {21, 13};
    for (double x = lo[0]; x < hi[0]; x += 0.2) {
        s.add({x, lo[1] - 0.02, 0}, {x + 0.08, lo[1] + 0.02, 1.2}, 65);
        s.add({x, hi[1] - 0.02, 0}, {x + 0.08, hi[1] + 0.02, 1.2}, 65);
    }
    // Starts one step in because the loop along x has already put a slat at the corner.
    for (double y = lo[1] + 0.2; y < hi[1]; y += 0.2) {
        s.add({lo[0] - 0.02, y, 0}, {lo[0] + 0.02, y + 0.08, 1.2}, 65);
        s.add({hi[0] - 0.02, y, 0}, {hi[0] + 0.02, y + 0.08, 1.2}, 65);
    }
    for (double z : {0.25, 0.95}) {
        s.add({lo[0], lo[1] - 0.06, z}, {hi[0], lo[1] - 0.02, z + 0.1}, 50);
        s.add({lo[0], hi[1] + 0.02, z}, {hi[0], hi[1] + 0.06, z + 0.1}, 50);
        s.add({lo[0] - 0.06, lo[1], z}, {lo[0] - 0.02, hi[1], z + 0.1}, 50);
        s.add({hi[0] + 0.02, lo[1], z}, {hi[0] + 0.06, hi[1], z + 0.1}, 50);
    }
    // Trees: a trunk and a crown of three stacked boxes, narrower upwards.
    const double trees[][2] = {{-7, -7.5}, {23.5, -6.5}, {5, -6.5}, {13, -7}, {-6.5, 5}, {24.5, 4}, {6, 16}, {15, 16.5}};
    for (const auto& t : trees) {
        s.add({t[0] - 0.2, t[1] - 0.2, 0}, {t[0] + 0.2, t[1] + 0.2, 2.5}, 25);
        for (int k = 0; k < 3; ++k) {
            // The half-widths are 1.8, 1.3 and 0.8 m with bases at 2.5, 3.7 and 4.9 m, so the
            // crown begins where the trunk ends.
            const double r = 1.8 - 0.5 * k, z = 2.5 + 1.2 * k;
            s.add({t[0] - r, t[1] - r, z}, {t[0] + r, t[1] + r, z + 1.2}, 40);
        }
    }
    // Each add marks the hierarchy as unbuilt, so this has to come last.
    s.build();
}

}  // namespace quarlis::scansim

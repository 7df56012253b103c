#pragma once
// The known colours of the simulated scene: every face of every box has an
// albedo, so camera pictures and LiDAR reflectivity have an exact truth.
//
// Walls (the thin boxes of the building and the corridor): warm white paint
// with a coloured panel every 1.5 m (1.0 to 1.8 m above the storey's floor)
// and a band of fine black and white stripes (4 cm period, 0.15 to 0.45 m).
// Floors at storey heights: 0.5 m tiles of two woods. Ceilings: white. Other
// boxes: one colour each. Rays that meet nothing see the sky. A dappled scene
// (Scene::setDappled) has blots on its walls and floors, under the markers:
// discs of 3 to 10 cm radius in eight colours, nearly one in two 20 cm cells
// holding one, overlapping at random. Their edges are not among the albedo
// edges that albedoAt reports.
#include <array>
#include <cstdint>
#include <optional>

#include "testing/scansim/scene.h"

namespace quarlis::scansim {

using Rgb8 = std::array<uint8_t, 3>;

inline constexpr Rgb8 kSkyAlbedo{140, 185, 235};
// The colour of painted markers (Scene::addMarker): no other surface has it.
inline constexpr Rgb8 kMarkerAlbedo{255, 0, 255};
// Each marker sits on a white sheet this much wider on every side, so that
// its edges read the same whatever the wall behind it shows.
inline constexpr double kMarkerMargin = 0.05;
inline constexpr Rgb8 kMarkerSheet{240, 240, 240};

// The albedo of a point on face `axis` (the axis of the face's normal) of box
// `index`; positive: the face on the box's high side.
Rgb8 faceAlbedo(const Scene& scene, int index, int axis, bool positive, const Vec3& p);

// The albedo where a ray met the scene.
Rgb8 hitAlbedo(const Scene& scene, const Hit& hit, const Vec3& point);

// The albedo of the operator's body boxes (legs, torso, neck, head, arms, hands).
Rgb8 operatorAlbedo(int bodyBox);

// Brightness 0..255 (Rec. 601 weights).
inline double luma(const Rgb8& c) { return 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2]; }

// The LiDAR reflectivity (0..150 scale) of a diffuse surface of this albedo.
inline double reflectivityOf(const Rgb8& c) { return 5 + 140 * luma(c) / 255; }

struct AlbedoSample {
    Rgb8 rgb{};
    int box = -1;
    Surface surface = Surface::Diffuse;
    double edgeDistance = 0;  // metres along the face to the nearest albedo edge
    Vec3 nearestEdge;         // that edge's nearest point
    Vec3 across;              // unit, in the face, from the edge toward the point
    bool patternEdge = false; // a painted edge inside the face, not the face's border
};

// The true albedo at a world point lying on a face of the scene (within
// `tolerance` metres), or none off every surface.
std::optional<AlbedoSample> albedoAt(const Scene& scene, const Vec3& p, double tolerance = 1e-6);

}  // namespace quarlis::scansim

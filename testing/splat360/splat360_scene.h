#pragma once
// 360-camera videos of a textured room for the splat dataset tests: the rig
// stands still, turns (and walks) for a while, then stands still again,
// with the operator as a dark cap below it and markers on the walls at
// known directions: black discs in white rings twice as wide. Each lens is
// ray-cast in the equidistant 193-degree model that ffmpeg's v360 reads (its
// own equirectangular-to-fisheye round trip is off by pixels), and the two
// lens streams are written by the .dido writer (testing/dido_trailer).
#include <string>
#include <vector>

namespace quarlis::testing::splat360 {

// A marker's direction from the rig at the start, in the panorama's frame:
// degrees of longitude (0 the middle column, growing with the columns) and
// latitude (up).
struct Marker {
    double lon = 0, lat = 0;
};
// The markers' black discs have this angular radius, seen from the start.
inline constexpr double kMarkerRadiusDeg = 1.2;
// The operator: every direction of the rig's frame below this latitude.
inline constexpr double kOperatorLat = -50;

// One marker near the middle of each of the twelve flat views, both lenses.
std::vector<Marker> markers();

struct SceneVideo {
    int width = 2048;       // as a panorama's width: each lens is width / 2 square
    double fps = 1;
    double seconds = 26;
    double stillUntil = 9;   // the rig moves from here...
    double moveUntil = 13;   // ...to here, evenly
    double turnDegrees = 90;  // about the vertical, over the motion
    double walkMetres = 0;    // along the middle column's direction
    bool operatorShape = true;
};

// Writes the video; answers an error text, empty on success. Needs ffmpeg.
std::string writeSceneVideo(const std::string& path, const SceneVideo& video);

}  // namespace quarlis::testing::splat360

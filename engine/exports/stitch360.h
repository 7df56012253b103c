#pragma once
// A dual-fisheye 360 photo turned into an equirectangular panorama: the
// camera maker's stitcher when the caller names one, else ffmpeg's v360 after
// balancing the two lenses on the ring where their fields overlap.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace talvex::Stitch360 {

// Red, green and blue multipliers of lens A (left half) and lens B (right half).
struct LensGains {
    std::array<double, 3> a{1, 1, 1};
    std::array<double, 3> b{1, 1, 1};
};

// The gains that bring both lenses to the geometric mean of their overlap
// ring, each within 0.67..1.5; all 1 when the photo cannot be read or the ring
// holds 500 usable samples or fewer.
LensGains gains(const std::string& insp);

// ffmpeg's colour filter for one lens: "lutrgb=r='clip(val*R,0,255)':...".
std::string lut(const std::array<double, 3>& g);

// The v360 filter graph for a panorama `width` wide.
std::string filterGraph(const LensGains& g, int32_t width);

struct Tools {
    std::optional<std::string> ffmpeg;  // none: ffmpeg is missing
    double stitcherTimeout = 600;       // seconds
    double ffmpegTimeout = 300;
};

// 0 when the panorama is at `out`, -1 when the stitcher did not serve and
// ffmpeg is missing, -2 when ffmpeg failed or wrote nothing. Each program
// writes to a fresh name beside `out`, moved into place only on success, so a
// file left by an earlier run never passes for this run's.
int32_t stitch(const std::string& insp, const std::string& out, int32_t width,
               const std::optional<std::string>& mediaSdk, const Tools& tools);

}  // namespace talvex::Stitch360

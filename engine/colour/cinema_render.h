#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/core/geometry/point_cloud.h"

namespace talvex {

// The orbit video of a cloud as raw RGB frames (rows top to bottom, 3 bytes a
// pixel, no header): a camera circles the cloud once looking at its centre,
// every point adds light to its pixel, the light is tone-mapped with one
// exposure fixed on the first frame, a small blur adds a glow; style 1 tints
// it blue, any other style leaves it grey. Fewer than 25 frames give 24.
// `progress` gets (L + 1) / frames after each frame, then 1.
// Returns 0 when every frame was written; -2 when the file cannot be
// written whole (no file is left then, and a file that was there stays) or
// a size is below 1. The cloud must have points.
// The light one point adds to its pixel at `depth` metres along the view
// axis (times its weight): none nearer than 0.5 m or behind.
inline float cinemaLight(float depth) {
    if (!(depth >= 0.5f) || !std::isfinite(depth)) return 0;
    return std::clamp(10.0f / depth, 0.1f, 1.8f);
}

// A pixel's colour from its value v in [0, 1].
inline std::array<uint8_t, 3> cinemaPixel(float v, int32_t style) {
    v = std::clamp(v, 0.0f, 1.0f);
    if (style != 1) return {uint8_t(v * 255), uint8_t(v * 255), uint8_t(v * 255)};
    return {uint8_t(std::clamp(v * v * v, 0.0f, 1.0f) * 255), uint8_t(std::clamp(std::pow(v, 1.6f), 0.0f, 1.0f) * 255),
            uint8_t(std::clamp(std::pow(v, 0.65f), 0.0f, 1.0f) * 255)};
}

int64_t cinemaRender(const PointCloud& cloud, const std::string& outPath, int32_t style, int32_t frames, int32_t width,
                     int32_t height, const std::function<void(double)>& progress);

}  // namespace talvex

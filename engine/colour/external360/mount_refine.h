#pragma once
// Photometric refinement of the 360 camera's mount: one correction for the
// whole recording, then a small rotation per panorama.
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/colour/external360/heading.h"

namespace talvex::External360 {

// Coordinate descent on the mean per-point brightness variance over about ten
// panoramas: a rotation applied on the body side (|w| <= maxRot rad) and the
// lever arm (|t - tl0| <= maxTrans m). Fewer than 5 decodable frames: the
// inputs back, without a line.
std::pair<Mat3, Vec3> refine(const Mat3& rcl0, const Vec3& tl0, std::span<const Panorama> frames,
                             const PointCloud& cloud, std::span<const TrajPose> trajectory, double maxTrans,
                             double maxRot);

// One rotation per frame (at most 0.1 rad from rcl) bringing each panorama
// closest to the points' mean appearance; none when a frame does not decode.
std::optional<std::vector<Mat3>> polishPerFrame(const Mat3& rcl, const Vec3& tl, std::span<const Panorama> frames,
                                                const PointCloud& cloud, std::span<const TrajPose> trajectory);

}  // namespace talvex::External360

#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/geometry/rigid.h"

namespace talvex {

namespace VaruBridge {

// One pose of a trajectory: time (s), body position (m) in the map frame and
// the body-to-map rotation, taken as written.
struct TumPose {
    double t = 0;
    Vec3 p;
    Quaternion q;
};

// Poses of a TUM text file in file order; none when the file cannot be read as
// UTF-8 text. Malformed lines are skipped silently.
std::optional<std::vector<TumPose>> loadTUM(const std::string& path);

// The fields of a line split at U+0020 only (runs of spaces make no empty
// field), keeping those that read entirely as numbers, in order.
std::vector<double> spaceSeparatedNumbers(std::string_view line);

// The same rules over text already in memory.
std::vector<TumPose> parseTUM(const std::string& text);

}  // namespace VaruBridge

}  // namespace talvex

#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/clipsift/input.h"

namespace clipsift {

using Vector3 = std::array<double, 3>;

// One IMU sample in fixed units: milliseconds, degrees per second, metres per
// second squared (the magnetometer in its reader's unit).
struct NormalizedImuSample {
    double timestamp_ms = 0;
    std::optional<Vector3> gyro;
    std::optional<Vector3> accl;
    std::optional<Vector3> magn;
};

// Output component i takes the input component named by letter i of a
// three-letter text over X, Y, Z, negated for a lower-case letter. Throws
// std::invalid_argument ("Invalid orientation" and the letter) for another letter.
Vector3 orient(const Vector3& v, std::string_view orientation);

// The reader's IMU groups merged by position into one list, in the reader's
// order. `orientation` replaces every group's own axis order when given.
std::vector<NormalizedImuSample> normalized_imu(const Input& input, const std::optional<std::string>& orientation);

}  // namespace clipsift

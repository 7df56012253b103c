#pragma once
// Clock offset and axis rotation between the 360 camera's gyroscope and the
// scanner's IMU.
#include <cstdint>
#include <optional>
#include <span>

#include "engine/core/geometry/rigid.h"

namespace talvex::External360 {

// One angular-rate reading: milliseconds on its stream's own clock, rate about
// x, y, z in the stream's own unit.
struct GyroSample {
    double tMs = 0;
    Vec3 g;
};

struct Sync {
    double offsetMs = 0;  // b-stream time of an event = its a-stream time + offsetMs
    double corr = 0;      // peak of the fine correlation of the rate magnitudes
    Mat3 R;               // a-stream vectors ~ R * b-stream vectors, scales equalised
};

// Fixed change from IMU axes to camera axes: (x, y, z) -> (-z, x, -y).
inline constexpr Mat3 camFromImu{{0, 1, 0}, {0, 0, -1}, {-1, 0, 0}};

// Both lists in increasing time. None when either stream has fewer than 501
// samples, the shorter spans 20 s or less (or more than a day, which no
// recording reaches: a damaged time stamp), or the camera barely moves.
std::optional<Sync> gyroSync(std::span<const GyroSample> a, std::span<const GyroSample> b);

struct LagScore {
    int64_t lag = 0;  // x[i] pairs with y[i + lag]
    double score = 0;
};

// Mean-removed normalised cross-correlation over lags -maxLag, -maxLag + step,
// ... <= maxLag; the first strictly best lag wins. maxLag < 0: (0, -inf).
LagScore bestLag(std::span<const double> x, std::span<const double> y, int64_t maxLag, int64_t step);

// Component-wise linear interpolation at tMs, the end samples beyond the ends.
// The list must not be empty.
Vec3 interpVec(std::span<const GyroSample> s, double tMs);

// The rotation R minimising sum |a_i - R b_i|^2 over the pairs (a_i, b_i),
// i < a.size() (b holds at least as many); the identity for all-zero input.
Mat3 wahba(std::span<const Vec3> a, std::span<const Vec3> b);

}  // namespace talvex::External360

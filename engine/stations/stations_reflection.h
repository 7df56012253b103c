#pragma once
// Ghost points of glass, mirrors and glossy floors: once the stations share
// one frame, a point through which two other stations of the same level and
// group looked, from directions more than 15° apart, at a smooth surface
// clearly farther away is removed from its station's cloud.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/stations/stations_types.h"

namespace talvex::StReflection {

// Range image of one station seen from its centre: 1024 azimuth columns
// (column 0 at −π, the −x direction) by 512 elevation rows (row 0 straight
// down), row after row.
struct Depth {
    int64_t width = 1024;
    int64_t height = 512;
    std::vector<float> range;      // nearest sample of the bin (m); +inf when empty
    std::vector<uint16_t> counts;  // samples of the bin, saturating at 65535
    Vec3 center;

    Depth() = default;
    explicit Depth(const StCloud& cloud);
    // Bin index of offset d from the centre at distance r.
    int64_t bin(const Vec3& d, double r) const;
    int64_t row(const Vec3& d, double r) const;
    int64_t column(const Vec3& d) const;
};

struct Result {
    int64_t suspects = 0;
    std::vector<int64_t> counts;  // per station, in list order
    std::vector<std::string> warnings;
};

// Removes suspects from each station's samples in place; a station that would
// lose more than a tenth keeps all and gets a warning. Never throws.
Result run(std::vector<StCloud>& clouds, const std::function<void(double)>& progress = {});

}  // namespace talvex::StReflection

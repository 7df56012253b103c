// The XYZ reader takes any bytes: it never fails on content and every cloud it
// returns keeps its attribute arrays empty or as long as the positions.
#include <cstdint>
#include <span>

#include "engine/core/io/xyz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const talvex::PointCloud c = talvex::CloudReader::parseXYZ(std::span<const uint8_t>(data, size));
    const size_t n = c.x.size();
    if (c.y.size() != n || c.z.size() != n) __builtin_trap();
    if (!c.red.empty() && (c.red.size() != n || c.green.size() != n || c.blue.size() != n))
        __builtin_trap();
    if (!c.intensity.empty() && c.intensity.size() != n) __builtin_trap();
    return 0;
}

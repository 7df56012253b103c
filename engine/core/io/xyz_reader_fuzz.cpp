// The XYZ reader takes any bytes: it never fails on content and every cloud it
// returns keeps its attribute arrays empty or as long as the positions.
#include <cstdint>
#include <span>

#include "engine/core/io/fuzz_cloud_checks.h"
#include "engine/core/io/xyz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const talvex::PointCloud c = talvex::CloudReader::parseXYZ(std::span<const uint8_t>(data, size));
    talvex::fuzzing::checkReadCloud(c);
    return 0;
}

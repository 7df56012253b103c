// Any bytes given to the LAS reader end in a cloud or in its own error, never
// in an out-of-bounds read or an allocation the input cannot back.
#include <cstdint>
#include <span>

#include "engine/core/io/fuzz_cloud_checks.h"
#include "engine/core/io/las_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const talvex::PointCloud c = talvex::CloudReader::readLAS(std::span<const uint8_t>(data, size));
        talvex::fuzzing::checkReadCloud(c, size);  // every point comes from bytes of the input
    } catch (const talvex::ReadError&) {
    }
    return 0;
}

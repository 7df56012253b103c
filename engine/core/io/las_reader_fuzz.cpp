// Any bytes given to the LAS reader end in a cloud or in its own error, never
// in an out-of-bounds read or an allocation the input cannot back.
#include <cstdint>
#include <span>

#include "engine/core/io/las_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const talvex::PointCloud c = talvex::CloudReader::readLAS(std::span<const uint8_t>(data, size));
        const size_t n = c.x.size();
        if (c.y.size() != n || c.z.size() != n) __builtin_trap();
        if (!c.red.empty() && (c.red.size() != n || c.green.size() != n || c.blue.size() != n))
            __builtin_trap();
        if (!c.intensity.empty() && c.intensity.size() != n) __builtin_trap();
        // Every point comes from bytes of the file.
        if (n > size) __builtin_trap();
    } catch (const talvex::ReadError&) {
    }
    return 0;
}

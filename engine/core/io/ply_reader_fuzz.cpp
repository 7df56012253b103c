// Any bytes given to the PLY reader end in a cloud or in its own error, never
// in an out-of-bounds read or an allocation the input cannot back.
#include <cstdint>
#include <span>

#include "engine/core/io/ply_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const talvex::PointCloud c = talvex::CloudReader::parsePLY(std::span<const uint8_t>(data, size));
        // Invariants of every cloud a reader returns.
        const size_t n = c.x.size();
        if (c.y.size() != n || c.z.size() != n) __builtin_trap();
        if (!c.red.empty() && (c.red.size() != n || c.green.size() != n || c.blue.size() != n))
            __builtin_trap();
        if (!c.intensity.empty() && c.intensity.size() != n) __builtin_trap();
        if (n > size) __builtin_trap();
    } catch (const talvex::ReadError&) {
    }
    return 0;
}

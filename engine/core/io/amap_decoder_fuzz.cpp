// Any bytes given to the device-map decoder end in a cloud or in its own
// error, never in an out-of-bounds read or an allocation the input cannot back.
#include <cstdint>
#include <span>

#include "engine/core/io/amap_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (bool pose : {true, false}) {
        try {
            double last = 0;
            const talvex::PointCloud c = talvex::AmapDecoder::decode(
                std::span<const uint8_t>(data, size), talvex::AmapDecoder::Options(pose, true), [&](double v) {
                    if (!(v >= 0 && v <= 1)) __builtin_trap();
                    last = v;
                });
            if (last != 1.0) __builtin_trap();
            const size_t n = c.x.size();
            if (c.y.size() != n || c.z.size() != n || c.intensity.size() != n) __builtin_trap();
            if (n * 13 > size) __builtin_trap();
        } catch (const talvex::AmapError&) {
        }
    }
    return 0;
}

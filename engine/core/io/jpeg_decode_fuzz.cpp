// cjpeg_decode takes bytes from bags and uploads: whatever they hold, the
// decoder answers 0 or a whole w×h×3 buffer, and never reads or writes outside.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/core/io/jpeg_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The production cap is a 16384 × 8192 panorama; a lower one here keeps
    // each run short without changing any code path.
    constexpr int64_t kMaxPixels = int64_t(1) << 22;
    talvex::RgbImage img;
    if (!talvex::decodeJpeg(data, int64_t(size), img, kMaxPixels)) return 0;
    if (img.w <= 0 || img.h <= 0 || !img.rgb) std::abort();
    unsigned sum = 0;
    const size_t bytes = size_t(img.w) * size_t(img.h) * 3;
    for (size_t k = 0; k < bytes; ++k) sum += img.rgb[k];
    std::free(img.rgb);
    return int(sum & 0);
}

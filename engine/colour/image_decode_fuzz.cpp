// Camera pictures come from image bags, outside input: decoding and the views
// must refuse or read any bytes without touching memory they do not own.
#include <turbojpeg.h>

#include <cstdint>
#include <span>

#include "engine/colour/image_colorizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    // Headers claiming huge pictures are legal up to 16384 px a side; decoding
    // them here would only measure memory bandwidth.
    if (tjhandle tj = tjInitDecompress()) {
        int w = 0, h = 0, sub = 0, cs = 0;
        const bool big = tjDecompressHeader3(tj, const_cast<uint8_t*>(data), static_cast<unsigned long>(size), &w,
                                             &h, &sub, &cs) == 0 &&
                         int64_t(w) * int64_t(h) > (int64_t(1) << 22);
        tjDestroy(tj);
        if (big) return 0;
    }
    using talvex::ImageColorizer;
    if (const auto d = ImageColorizer::decode(bytes)) {
        if (d->rgb.size() != size_t(d->w * d->h * 3)) __builtin_trap();
        const auto g = ImageColorizer::neutralGains(*d);
        ImageColorizer::applyGains(*d, g);
        ImageColorizer::decodeRGBPortrait(bytes, false, (size & 1) != 0);
        ImageColorizer::decodeGrayPortrait(bytes, 37, 53);
        ImageColorizer::decodeGrayRaw(bytes, 3);
        ImageColorizer::frameQualityScore(bytes);
    }
    return 0;
}

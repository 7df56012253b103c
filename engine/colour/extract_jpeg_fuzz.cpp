// Image-bag messages are outside input: any bytes give the picture bytes
// inside the message, or none.
#include <cstdint>
#include <span>

#include "engine/colour/image_colorizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto jpeg = talvex::ImageColorizer::extractJPEG(std::span<const uint8_t>(data, size));
    if (jpeg && (size < 24 || jpeg->size() > size - 24)) __builtin_trap();
    return 0;
}

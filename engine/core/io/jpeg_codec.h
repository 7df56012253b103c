#pragma once
// JPEG in memory to 8-bit RGB (3 bytes per pixel, rows top to bottom, no
// padding) and RGB to a JPEG file, behind the cjpeg_* exports.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talvex {

// The largest image decoded: a 16384 × 8192 panorama. A header that claims
// more is refused before any pixel buffer is allocated, so a few bytes of
// outside input cannot make the decoder allocate and fill gigabytes.
inline constexpr int64_t kJpegMaxPixels = int64_t(16384) * 8192;

struct RgbImage {
    int32_t w = 0, h = 0;
    uint8_t* rgb = nullptr;  // malloc'ed, w·h·3 bytes; free() it
};

// False for anything that is not a whole, supported JPEG of at most maxPixels.
bool decodeJpeg(const uint8_t* data, int64_t len, RgbImage& out, int64_t maxPixels = kJpegMaxPixels);

// False when the decoder would meet a Huffman table of more than 256 codes or
// a scan using a table never defined; decodeJpeg refuses such bytes.
bool jpegTablesSound(const uint8_t* data, size_t size);

// The JPEG bytes of a w×h RGB image, quality 1..100 (0 means 90, others are
// clamped); empty when the image cannot be encoded (no pixels, a side above
// 65535, more than 2 GiB of pixels).
std::string encodeJpeg(int32_t w, int32_t h, const uint8_t* rgb, int32_t quality);

// Writes encodeJpeg's bytes through a temporary file renamed into place.
bool writeJpeg(const std::string& path, int32_t w, int32_t h, const uint8_t* rgb, int32_t quality);

}  // namespace talvex

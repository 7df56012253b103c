#include "engine/core/io/jpeg_codec.h"

#include <climits>
#include <cstdlib>

#include "engine/core/common/atomic_file.h"
#include "talvex.h"

// The one home of the stb implementations: JPEG decoding only, from memory,
// without the process-wide failure text; every symbol stays private to here.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_FAILURE_STRINGS
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace talvex {

bool decodeJpeg(const uint8_t* data, int64_t len, RgbImage& out, int64_t maxPixels) {
    if (!data || len <= 0 || len > INT_MAX) return false;
    int w = 0, h = 0, comp = 0;
    // The header alone first: the size it claims decides whether to decode.
    if (!stbi_info_from_memory(data, int(len), &w, &h, &comp)) return false;
    if (w <= 0 || h <= 0 || int64_t(w) * int64_t(h) > maxPixels) return false;
    uint8_t* rgb = stbi_load_from_memory(data, int(len), &w, &h, &comp, 3);
    if (!rgb) return false;
    out.w = w;
    out.h = h;
    out.rgb = rgb;
    return true;
}

std::string encodeJpeg(int32_t w, int32_t h, const uint8_t* rgb, int32_t quality) {
    // JPEG stores each side in 16 bits, and the writer indexes pixels with int.
    if (!rgb || w <= 0 || h <= 0 || w > 65535 || h > 65535) return {};
    if (int64_t(w) * int64_t(h) * 3 > INT_MAX) return {};
    std::string bytes;
    auto sink = [](void* ctx, void* data, int size) {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size_t(size));
    };
    if (!stbi_write_jpg_to_func(sink, &bytes, w, h, 3, rgb, quality)) return {};
    return bytes;
}

bool writeJpeg(const std::string& path, int32_t w, int32_t h, const uint8_t* rgb, int32_t quality) {
    const std::string bytes = encodeJpeg(w, h, rgb, quality);
    if (bytes.empty()) return false;
    return writeFileAtomically(path, bytes);
}

}  // namespace talvex

extern "C" {

int32_t cjpeg_decode(const uint8_t* data, int32_t len, int32_t* w, int32_t* h, uint8_t** out) {
    try {
        talvex::RgbImage img;
        if (!talvex::decodeJpeg(data, len, img)) return 0;
        *w = img.w;
        *h = img.h;
        *out = img.rgb;
        return 1;
    } catch (...) {
        return 0;
    }
}

void cjpeg_free(uint8_t* rgb) { std::free(rgb); }

int32_t cjpeg_encode(const char* path, int32_t w, int32_t h, const uint8_t* rgb, int32_t quality) {
    try {
        if (!path) return 0;
        return talvex::writeJpeg(path, w, h, rgb, quality) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

}  // extern "C"

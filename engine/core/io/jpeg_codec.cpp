#include "engine/core/io/jpeg_codec.h"

#include <climits>
#include <cstdlib>

#include "engine/core/common/atomic_file.h"
#include "talvex.h"

// The one home of the stb implementations: JPEG decoding only, from memory,
// without the process-wide failure text; every symbol stays private to here.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
// Zeroed allocations: no decoder state ever comes from an earlier call's memory.
#define STBI_MALLOC(size) std::calloc(1, size)
#define STBI_REALLOC(p, size) std::realloc(p, size)
#define STBI_FREE(p) std::free(p)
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

namespace {

// Reads bytes as the stb decoder does: past the end, every byte reads as 0.
struct MarkerCursor {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    int get8() { return pos < size ? data[pos++] : 0; }
    int get16() {
        const int hi = get8();
        return (hi << 8) | get8();
    }
    bool atEnd() const { return pos >= size; }
    // A marker: 0xFF, fill bytes, then the code; 0xFF ("none") when the next
    // byte is not 0xFF.
    int marker() {
        int x = get8();
        if (x != 0xFF) return 0xFF;
        while (x == 0xFF) x = get8();
        return x;
    }
};

enum class Check { fine, decoderStops, unsafe };

// A Huffman table segment. The decoder keeps at most 256 codes per table and
// writes past its arrays when a table declares more.
Check huffmanSegment(MarkerCursor& c, bool dc[4], bool ac[4]) {
    int length = c.get16() - 2;
    while (length > 0) {
        const int q = c.get8();
        const int cls = q >> 4, id = q & 15;
        if (cls > 1 || id > 3) return Check::decoderStops;
        int codes = 0;
        for (int k = 0; k < 16; ++k) codes += c.get8();
        if (codes > 256) return Check::unsafe;
        for (int k = 0; k < codes; ++k) c.get8();
        (cls == 0 ? dc : ac)[id] = true;
        length -= 17 + codes;
    }
    return length == 0 ? Check::fine : Check::decoderStops;
}

// Any marker segment the decoder handles besides frames and scans.
Check otherSegment(MarkerCursor& c, int m, bool dc[4], bool ac[4]) {
    if (m == 0xC4) return huffmanSegment(c, dc, ac);
    if (m == 0xDD) {
        if (c.get16() != 4) return Check::decoderStops;
        c.get16();
        return Check::fine;
    }
    if (m == 0xDB) {
        int length = c.get16() - 2;
        while (length > 0) {
            const int q = c.get8();
            const int precision = q >> 4, id = q & 15;
            if (precision > 1 || id > 3) return Check::decoderStops;
            for (int k = 0; k < (precision ? 128 : 64); ++k) c.get8();
            length -= precision ? 129 : 65;
        }
        return length == 0 ? Check::fine : Check::decoderStops;
    }
    if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) {
        const int length = c.get16();
        if (length < 2) return Check::decoderStops;
        c.pos += size_t(length - 2);
        return Check::fine;
    }
    return Check::decoderStops;
}

}  // namespace

// Walks the markers exactly as the stb decoder will meet them and refuses what
// would make it write outside its tables or decode with a Huffman table that
// was never defined: its own checks miss both. Where the decoder would stop
// with an error anyway the walk may stop too.
bool jpegTablesSound(const uint8_t* data, size_t size) {
    MarkerCursor c{data, size};
    bool dc[4] = {}, ac[4] = {};
    if (c.marker() != 0xD8) return true;
    int m = c.marker();
    while (m != 0xC0 && m != 0xC1 && m != 0xC2) {
        const Check r = otherSegment(c, m, dc, ac);
        if (r != Check::fine) return r != Check::unsafe;
        m = c.marker();
        while (m == 0xFF) {  // padding between segments is skipped
            if (c.atEnd()) return true;
            m = c.marker();
        }
    }
    const bool progressive = m == 0xC2;
    c.get16();
    c.get8();
    c.get16();
    c.get16();
    const int components = c.get8();
    if (components != 1 && components != 3 && components != 4) return true;
    int ids[4] = {};
    for (int k = 0; k < components; ++k) {
        ids[k] = c.get8();
        c.get8();
        c.get8();
    }
    m = c.marker();
    while (m != 0xD9) {
        if (m == 0xDA) {
            c.get16();
            const int n = c.get8();
            if (n < 1 || n > 4 || n > components) return true;
            int dcTable[4], acTable[4];
            for (int k = 0; k < n; ++k) {
                const int id = c.get8(), q = c.get8();
                bool known = false;
                for (int j = 0; j < components; ++j) known = known || ids[j] == id;
                if (!known || (q >> 4) > 3 || (q & 15) > 3) return true;
                dcTable[k] = q >> 4;
                acTable[k] = q & 15;
            }
            const int start = c.get8();
            c.get8();
            const int approxHigh = c.get8() >> 4;
            for (int k = 0; k < n; ++k) {
                const bool needDc = progressive ? (start == 0 && approxHigh == 0) : true;
                const bool needAc = progressive ? start != 0 : true;
                if ((needDc && !dc[dcTable[k]]) || (needAc && !ac[acTable[k]])) return false;
            }
            // The decoder reads entropy-coded bytes up to the first 0xFF that
            // is not stuffing or a restart; only there can it take a marker.
            for (;;) {
                while (c.pos < size && data[c.pos] != 0xFF) ++c.pos;
                size_t q = c.pos;
                while (q < size && data[q] == 0xFF) ++q;
                if (q >= size) return true;
                const int code = data[q];
                c.pos = q + 1;
                if (code == 0x00 || (code >= 0xD0 && code <= 0xD7)) continue;
                m = code;
                break;
            }
            continue;
        }
        if (m == 0xDC) {
            c.get16();
            c.get16();
        } else {
            const Check r = otherSegment(c, m, dc, ac);
            if (r != Check::fine) return r != Check::unsafe;
        }
        m = c.marker();
    }
    return true;
}

bool decodeJpeg(const uint8_t* data, int64_t len, RgbImage& out, int64_t maxPixels) {
    if (!data || len <= 0 || len > INT_MAX) return false;
    // Even reading the header runs the decoder over the tables before the frame.
    if (!jpegTablesSound(data, size_t(len))) return false;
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

#include "engine/exports/png_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define QUARLIS_PNG_X86 1
#endif
#include <functional>

#include "engine/core/common/atomic_file.h"

namespace talvex::PngWriter {
namespace {

constexpr int64_t kChunkLimit = 2147483647;  // a PNG chunk length is 31 bits
constexpr int64_t kStoredBlock = 65535;

// Slicing by 8: table 0 is the byte table of the polynomial, the others
// carry it over 1 to 7 further bytes.
struct CrcTables {
    uint32_t t[8][256];
    CrcTables() {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][n] = c;
        }
        for (uint32_t n = 0; n < 256; ++n)
            for (int s = 1; s < 8; ++s) t[s][n] = (t[s - 1][n] >> 8) ^ t[0][t[s - 1][n] & 0xFF];
    }
};

const CrcTables& tables() {
    static const CrcTables tables;
    return tables;
}

// Running state, without the initial value and the final complement.
uint32_t crcTable(uint32_t c, const uint8_t* p, size_t n) {
    const auto& t = tables().t;
    while (n >= 8) {
        uint32_t lo;
        uint32_t hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        if constexpr (std::endian::native == std::endian::big) {
            lo = __builtin_bswap32(lo);
            hi = __builtin_bswap32(hi);
        }
        lo ^= c;
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c;
}

#ifdef QUARLIS_PNG_X86
// Four 128-bit lanes folded forward with carry-less products, then one lane,
// then a Barrett reduction to 32 bits (the reflected-polynomial constants of
// the published folding method). n at least 64 and a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const uint8_t* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i a, __m128i k, __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(a, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(a, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse4.1"))) uint32_t crcFold(uint32_t crc, const uint8_t* p, size_t n) {
    const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
    const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(crc)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; p += 64, n -= 64) {
        x1 = fold(x1, k1k2, load(p));
        x2 = fold(x2, k1k2, load(p + 16));
        x3 = fold(x3, k1k2, load(p + 32));
        x4 = fold(x4, k1k2, load(p + 48));
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    for (; n >= 16; p += 16, n -= 16) x1 = fold(x1, k3k4, load(p));
    // 128 bits to 64, then to 32.
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x10), _mm_srli_si128(x1, 8));
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00));
    // Barrett reduction.
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
    return uint32_t(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

bool hasFold() {
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return has;
}
#endif

uint32_t crcUpdate(uint32_t c, const uint8_t* p, size_t n) {
#ifdef QUARLIS_PNG_X86
    if (n >= 64 && hasFold()) {
        const size_t body = n & ~size_t(15);
        c = crcFold(c, p, body);
        p += body;
        n -= body;
    }
#endif
    return crcTable(c, p, n);
}

#ifdef QUARLIS_PNG_X86
// Runs of 32 bytes, side by side: s1 gains the bytes' sum (sum of absolute
// differences with zero), s2 the bytes weighted 32 down to 1 plus 32 times
// s1 before the run. n is a multiple of 32, at most 5536 (173 runs).
__attribute__((target("ssse3"))) void adlerRuns(uint32_t& a, uint32_t& b, const uint8_t* p, size_t n) {
    const __m128i tap1 = _mm_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17);
    const __m128i tap2 = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi16(1);
    const size_t runs = n / 32;
    __m128i ps = _mm_set_epi32(0, 0, 0, int(a * runs));
    __m128i s2 = _mm_set_epi32(0, 0, 0, int(b));
    __m128i s1 = zero;
    for (size_t k = 0; k < runs; ++k, p += 32) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        ps = _mm_add_epi32(ps, s1);
        s1 = _mm_add_epi32(s1, _mm_add_epi32(_mm_sad_epu8(lo, zero), _mm_sad_epu8(hi, zero)));
        s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_maddubs_epi16(lo, tap1), ones));
        s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_maddubs_epi16(hi, tap2), ones));
    }
    s2 = _mm_add_epi32(s2, _mm_slli_epi32(ps, 5));
    auto sum = [](__m128i v) {
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
        return uint32_t(_mm_cvtsi128_si32(v));
    };
    a += sum(s1);
    b = sum(s2);
}

bool hasSsse3() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

struct Adler {
    uint32_t a = 1, b = 0;
    void update(const uint8_t* p, size_t n) {
        // 5552 bytes is the longest run whose sums cannot overflow 32 bits.
        while (n > 0) {
            size_t run = n < 5552 ? n : 5552;
            n -= run;
#ifdef QUARLIS_PNG_X86
            if (run >= 32 && hasSsse3()) {
                const size_t body = std::min<size_t>(run & ~size_t(31), 5536);
                adlerRuns(a, b, p, body);
                p += body;
                run -= body;
            }
#endif
            // Sixteen bytes at a time: b gains 16 a plus the bytes weighted
            // 16 down to 1, which the compiler computes side by side.
            for (; run >= 16; run -= 16, p += 16) {
                uint32_t sum = 0, weighted = 0;
                for (int i = 0; i < 16; ++i) {
                    sum += p[i];
                    weighted += uint32_t(16 - i) * p[i];
                }
                b += 16 * a + weighted;
                a += sum;
            }
            for (; run > 0; --run) {
                a += *p++;
                b += a;
            }
            a %= 65521;
            b %= 65521;
        }
    }
};

void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace

uint32_t crc32(std::span<const uint8_t> data) {
    return crcUpdate(0xFFFFFFFFu, data.data(), data.size()) ^ 0xFFFFFFFFu;
}

uint32_t adler32(std::span<const uint8_t> data) {
    Adler s;
    s.update(data.data(), data.size());
    return (s.b << 16) | s.a;
}

std::array<uint8_t, 4> be32(uint32_t v) {
    std::array<uint8_t, 4> out;
    put32(out.data(), v);
    return out;
}

std::vector<uint8_t> chunk(std::string_view type, std::span<const uint8_t> data) {
    std::vector<uint8_t> out(12 + data.size());
    put32(out.data(), uint32_t(data.size()));
    std::memcpy(out.data() + 4, type.data(), 4);
    if (!data.empty()) std::memcpy(out.data() + 8, data.data(), data.size());
    put32(out.data() + 8 + data.size(), crc32({out.data() + 4, 4 + data.size()}));
    return out;
}

namespace {

// The zlib stream's length, or none when the raster is refused: a size of 0
// or less, a short raster, or image data past a chunk's limit.
std::optional<int64_t> zlibSizeOf(std::span<const uint8_t> rgb, int64_t width, int64_t height) {
    if (width <= 0 || height <= 0) return std::nullopt;
    // Sizes in 64 bits, each bounded before the next product.
    if (width > kChunkLimit / 3 || height > kChunkLimit) return std::nullopt;
    const int64_t rowBytes = 3 * width;
    if (height > kChunkLimit / (rowBytes + 1)) return std::nullopt;
    const int64_t filtered = height * (rowBytes + 1);
    const int64_t blocks = (filtered + kStoredBlock - 1) / kStoredBlock;
    const int64_t zlibSize = 2 + filtered + 5 * blocks + 4;
    if (zlibSize > kChunkLimit) return std::nullopt;
    if (int64_t(rgb.size()) / rowBytes < height) return std::nullopt;
    return zlibSize;
}

// Lays the file down piece by piece through `sink`: the filtered rows cut
// into stored blocks in a scratch buffer of about 1 MiB, their checksums taken
// while they are in the cache. False when the raster is refused or the sink fails.
bool stream(std::span<const uint8_t> rgb, int64_t width, int64_t height,
            const std::function<bool(const uint8_t*, size_t)>& sink) {
    const auto zlibSize = zlibSizeOf(rgb, width, height);
    if (!zlibSize) return false;
    const int64_t rowBytes = 3 * width, filtered = height * (rowBytes + 1);

    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    uint8_t ihdr[13];
    put32(ihdr, uint32_t(width));
    put32(ihdr + 4, uint32_t(height));
    ihdr[8] = 8;   // bit depth
    ihdr[9] = 2;   // truecolour
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering (each row says None)
    ihdr[12] = 0;  // no interlace
    std::vector<uint8_t> head(kSignature, kSignature + 8);
    const std::vector<uint8_t> ihdrChunk = chunk("IHDR", ihdr);
    head.insert(head.end(), ihdrChunk.begin(), ihdrChunk.end());
    const size_t idatType = head.size() + 4;
    head.resize(head.size() + 10);
    put32(head.data() + idatType - 4, uint32_t(*zlibSize));
    std::memcpy(head.data() + idatType, "IDAT", 4);
    head[idatType + 4] = 0x78;  // deflate, 32 KiB window
    head[idatType + 5] = 0x01;  // fastest level, no dictionary; 0x7801 is a multiple of 31
    uint32_t crc = crcUpdate(0xFFFFFFFFu, head.data() + idatType, 6);
    if (!sink(head.data(), head.size())) return false;

    constexpr int kBlocksAtOnce = 16;
    std::vector<uint8_t> scratch(size_t(kBlocksAtOnce) * (5 + kStoredBlock));
    Adler adler;
    int64_t left = filtered;    // filtered bytes still to lay down
    int64_t row = 0, col = -1;  // next byte: -1 is the row's filter byte
    while (left > 0) {
        uint8_t* p = scratch.data();
        for (int k = 0; k < kBlocksAtOnce && left > 0; ++k) {
            const int64_t len = left < kStoredBlock ? left : kStoredBlock;
            *p++ = len == left ? 1 : 0;
            p[0] = uint8_t(len);
            p[1] = uint8_t(len >> 8);
            p[2] = uint8_t(~len);
            p[3] = uint8_t(~len >> 8);
            p += 4;
            uint8_t* const data = p;
            for (int64_t room = len; room > 0;) {
                if (col < 0) {
                    *p++ = 0;
                    col = 0;
                    --room;
                    continue;
                }
                int64_t n = rowBytes - col;
                if (n > room) n = room;
                std::memcpy(p, rgb.data() + row * rowBytes + col, size_t(n));
                p += n;
                room -= n;
                col += n;
                if (col == rowBytes) {
                    col = -1;
                    ++row;
                }
            }
            adler.update(data, size_t(len));
            left -= len;
        }
        const size_t n = size_t(p - scratch.data());
        crc = crcUpdate(crc, scratch.data(), n);
        if (!sink(scratch.data(), n)) return false;
    }
    uint8_t tail[8 + 12];
    put32(tail, (adler.b << 16) | adler.a);
    crc = crcUpdate(crc, tail, 4);
    put32(tail + 4, crc ^ 0xFFFFFFFFu);
    const std::vector<uint8_t> end = chunk("IEND", {});
    std::memcpy(tail + 8, end.data(), end.size());
    return sink(tail, sizeof tail);
}

}  // namespace

std::optional<std::vector<uint8_t>> encode(std::span<const uint8_t> rgb, int64_t width, int64_t height) {
    std::vector<uint8_t> out;
    if (const auto z = zlibSizeOf(rgb, width, height)) out.reserve(size_t(*z) + 8 + 25 + 12 + 12);
    if (!stream(rgb, width, height, [&out](const uint8_t* p, size_t n) {
            out.insert(out.end(), p, p + n);
            return true;
        }))
        return std::nullopt;
    return out;
}

bool write(std::span<const uint8_t> rgb, int64_t width, int64_t height, const std::string& path) {
    // Refused rasters leave the file untouched: checked before the temporary exists.
    if (!zlibSizeOf(rgb, width, height)) return false;
    // Through a temporary renamed into place: a failed write never leaves half a picture.
    AtomicFile file(path);
    return file.ok() &&
           stream(rgb, width, height, [&file](const uint8_t* p, size_t n) { return file.write(p, n); }) &&
           file.commit();
}

}  // namespace talvex::PngWriter

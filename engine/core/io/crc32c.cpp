/*
 * Computes CRC-32C checksums, with the SSE4.2 instruction where the processor has it and with
 * lookup tables elsewhere. crc32c picks the implementation on its first call and keeps it, while
 * crc32c3 handles three buffers of equal size at once. Both routes start from all ones and invert
 * the result, so they agree, and empty input gives 0.
 */
#include "engine/core/io/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define TALVEX_CRC32C_X86 1
#endif

namespace talvex {

namespace {

// The CRC-32C polynomial with its bits reversed, which is why the loops shift right and test the
// lowest bit.
constexpr uint32_t kPoly = 0x82F63B78u;

// Slicing-by-8 tables: table[k][b] is the CRC of byte b followed by k zero bytes.
struct Tables {
    std::array<std::array<uint32_t, 256>, 8> t{};
    Tables() {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t c = b;
            // 0u - (c & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial
            // is applied without a branch.
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (kPoly & (0u - (c & 1u)));
            t[0][b] = c;
        }
        // Each table extends the one before by a zero byte, so t[0] must be complete first.
        for (uint32_t b = 0; b < 256; ++b)
            for (int k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    }
};

// Built on first use; initialisation of a local static is thread-safe.
const Tables& tables() {
    static const Tables tab;
    return tab;
}

}  // namespace

const std::array<uint32_t, 256>& crc32cTable() { return tables().t[0]; }

namespace {

#ifdef TALVEX_CRC32C_X86
// The target attribute allows the instruction in this function alone. Run it only after
// crc32cHasHardware() has returned true.
__attribute__((target("sse4.2"))) uint32_t hardwareLoop(const uint8_t* p, size_t n) {
    uint64_t c = 0xFFFFFFFFu;
    // Single bytes until p is a multiple of 8, so the main loop loads aligned words.
    while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        c = _mm_crc32_u8(uint32_t(c), *p++);
        --n;
    }
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        c = _mm_crc32_u64(c, v);
        p += 8;
        n -= 8;
    }
    while (n > 0) {
        c = _mm_crc32_u8(uint32_t(c), *p++);
        --n;
    }
    return uint32_t(c) ^ 0xFFFFFFFFu;
}

// The three sums do not depend on each other, so the processor can overlap their CRC instructions.
__attribute__((target("sse4.2"))) void hardwareLoop3(const uint8_t* a, const uint8_t* b, const uint8_t* c, size_t n,
                                                     uint32_t out[3]) {
    uint64_t x = 0xFFFFFFFFu, y = 0xFFFFFFFFu, z = 0xFFFFFFFFu;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t u, v, w;
        std::memcpy(&u, a + i, 8);
        std::memcpy(&v, b + i, 8);
        std::memcpy(&w, c + i, 8);
        x = _mm_crc32_u64(x, u);
        y = _mm_crc32_u64(y, v);
        z = _mm_crc32_u64(z, w);
    }
    for (; i < n; ++i) {
        x = _mm_crc32_u8(uint32_t(x), a[i]);
        y = _mm_crc32_u8(uint32_t(y), b[i]);
        z = _mm_crc32_u8(uint32_t(z), c[i]);
    }
    out[0] = uint32_t(x) ^ 0xFFFFFFFFu;
    out[1] = uint32_t(y) ^ 0xFFFFFFFFu;
    out[2] = uint32_t(z) ^ 0xFFFFFFFFu;
}
#endif

using CrcFn = uint32_t (*)(const void*, size_t);

CrcFn chooseCrc() { return crc32cHasHardware() ? crc32cHardware : crc32cPortable; }

}  // namespace

uint32_t crc32cPortable(const void* data, size_t size) {
    const auto& t = tables().t;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t c = 0xFFFFFFFFu;
    while (size >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        // The running CRC is folded into the first four bytes. Byte 0 has seven bytes after it and
        // so uses t[7]; byte 7 uses t[0].
        lo ^= c;
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        size -= 8;
    }
    while (size-- > 0) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
    return c ^ 0xFFFFFFFFu;
}

bool crc32cHasHardware() {
#ifdef TALVEX_CRC32C_X86
    static const bool has = __builtin_cpu_supports("sse4.2");
    return has;
#else
    return false;
#endif
}

// On x86 the caller must have checked crc32cHasHardware(); other builds use the tables.
uint32_t crc32cHardware(const void* data, size_t size) {
#ifdef TALVEX_CRC32C_X86
    return hardwareLoop(static_cast<const uint8_t*>(data), size);
#else
    return crc32cPortable(data, size);
#endif
}

uint32_t crc32c(const void* data, size_t size) {
    static const CrcFn fn = chooseCrc();
    return fn(data, size);
}

void crc32c3(const void* a, const void* b, const void* c, size_t size, uint32_t out[3]) {
#ifdef TALVEX_CRC32C_X86
    if (crc32cHasHardware()) {
        hardwareLoop3(static_cast<const uint8_t*>(a), static_cast<const uint8_t*>(b), static_cast<const uint8_t*>(c),
                      size, out);
        return;
    }
#endif
    out[0] = crc32cPortable(a, size);
    out[1] = crc32cPortable(b, size);
    out[2] = crc32cPortable(c, size);
}

}  // namespace talvex

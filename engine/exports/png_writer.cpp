#include "engine/exports/png_writer.h"

#include <bit>
#include <cstring>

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
uint32_t crcUpdate(uint32_t c, const uint8_t* p, size_t n) {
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

struct Adler {
    uint32_t a = 1, b = 0;
    void update(const uint8_t* p, size_t n) {
        // 5552 bytes is the longest run whose sums cannot overflow 32 bits.
        while (n > 0) {
            size_t run = n < 5552 ? n : 5552;
            n -= run;
            while (run--) {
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

std::optional<std::vector<uint8_t>> encode(std::span<const uint8_t> rgb, int64_t width, int64_t height) {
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

    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    uint8_t ihdr[13];
    put32(ihdr, uint32_t(width));
    put32(ihdr + 4, uint32_t(height));
    ihdr[8] = 8;   // bit depth
    ihdr[9] = 2;   // truecolour
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering (each row says None)
    ihdr[12] = 0;  // no interlace
    const std::vector<uint8_t> head = chunk("IHDR", ihdr);

    std::vector<uint8_t> out(8 + head.size() + 12 + size_t(zlibSize) + 12);
    uint8_t* p = out.data();
    std::memcpy(p, kSignature, 8);
    p += 8;
    std::memcpy(p, head.data(), head.size());
    p += head.size();
    put32(p, uint32_t(zlibSize));
    uint8_t* const idatType = p + 4;
    std::memcpy(idatType, "IDAT", 4);
    p += 8;
    *p++ = 0x78;  // deflate, 32 KiB window
    *p++ = 0x01;  // fastest level, no dictionary; 0x7801 is a multiple of 31

    // The filtered stream (a 0 before each row) is cut into stored blocks as it
    // is laid down, and its Adler-32 taken from the places it was copied to.
    Adler adler;
    int64_t left = filtered;     // filtered bytes still to lay down
    int64_t inBlock = 0;         // room left in the current block
    int64_t row = 0, col = -1;   // next byte: -1 is the row's filter byte
    while (left > 0) {
        if (inBlock == 0) {
            inBlock = left < kStoredBlock ? left : kStoredBlock;
            *p++ = inBlock == left ? 1 : 0;
            p[0] = uint8_t(inBlock);
            p[1] = uint8_t(inBlock >> 8);
            p[2] = uint8_t(~inBlock);
            p[3] = uint8_t(~inBlock >> 8);
            p += 4;
        }
        uint8_t* const start = p;
        int64_t room = inBlock;
        while (room > 0) {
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
        adler.update(start, size_t(p - start));
        left -= inBlock;
        inBlock = 0;
    }
    put32(p, (adler.b << 16) | adler.a);
    p += 4;
    put32(p, crcUpdate(0xFFFFFFFFu, idatType, size_t(p - idatType)) ^ 0xFFFFFFFFu);
    p += 4;
    const std::vector<uint8_t> end = chunk("IEND", {});
    std::memcpy(p, end.data(), end.size());
    return out;
}

bool write(std::span<const uint8_t> rgb, int64_t width, int64_t height, const std::string& path) {
    const auto bytes = encode(rgb, width, height);
    if (!bytes) return false;
    // Through a temporary renamed into place: a failed write never leaves half a picture.
    AtomicFile file(path);
    return file.ok() && file.write(bytes->data(), bytes->size()) && file.commit();
}

}  // namespace talvex::PngWriter

#include "engine/odometry/bag/lz4_frame.h"

#include <algorithm>
#include <cstring>

namespace talvex::LZ4 {

namespace {

constexpr uint32_t kMagic = 0x184D2204;
// Room past the logical end so that short copies may move whole 16-byte words.
constexpr size_t kSlack = 64;

uint32_t loadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The output buffer; bytes past the write position are scratch for wide copies.
// Decoding works on raw pointers copied out of it: writes through uint8_t*
// could alias the buffer's own fields, which would force a reload per copy.
struct Output {
    ByteBuffer buf;
    size_t used = 0;
};

struct Cursor {
    Output& out;
    uint8_t* base;
    uint8_t* op;
    uint8_t* limit;  // writes may run up to kSlack bytes past it

    explicit Cursor(Output& o)
        : out(o), base(o.buf.data()), op(base + o.used), limit(base + o.buf.size() - kSlack) {}
    ~Cursor() { out.used = size_t(op - base); }
    size_t produced() const { return size_t(op - base); }
    // Makes room for `extra` bytes at op.
    void reserve(size_t extra) {
        if (limit - op >= ptrdiff_t(extra)) return;
        const size_t at = produced();
        out.buf.resize(std::max(at + extra + kSlack, out.buf.size() + out.buf.size() / 2));
        base = out.buf.data();
        op = base + at;
        limit = base + out.buf.size() - kSlack;
    }
};

// Reads a length extension: bytes are added until one is not 255; never past `end`.
inline size_t extendLength(size_t len, const uint8_t*& ip, const uint8_t* end) {
    while (ip < end) {
        const uint8_t b = *ip++;
        len += b;
        if (b != 255) break;
    }
    return len;
}

// Appends `len` bytes that start `offset` bytes back, with the meaning of a
// byte-by-byte copy (a short offset repeats its pattern). The source lies
// inside the output and the slack absorbs the over-writes.
inline void copyMatch(uint8_t* dst, size_t offset, size_t len) {
    const uint8_t* src = dst - offset;
    if (offset >= 16) {
        for (size_t i = 0; i < len; i += 16) std::memcpy(dst + i, src + i, 16);
        return;
    }
    if (offset >= 8) {
        for (size_t i = 0; i < len; i += 8) std::memcpy(dst + i, src + i, 8);
        return;
    }
    // The match is periodic with period `offset`, so any multiple of it is a
    // valid distance too: seed a few bytes one at a time, then copy 8-byte
    // words from a distance of at least 8.
    const size_t dist = offset * ((8 + offset - 1) / offset);
    size_t i = 0;
    const size_t seed = std::min(len, dist - offset);
    // Indexed from src: dst[i - offset] would wrap the unsigned index below dst.
    for (; i < seed; ++i) dst[i] = src[i];
    for (; i < len; i += 8) std::memcpy(dst + i, dst + i - dist, 8);
}

[[noreturn]] void badOffset(size_t offset) {
    throw LZ4Error::corrupt("offset invalide " + std::to_string(offset));
}

void decodeBlock(const uint8_t* ip, const uint8_t* bend, const uint8_t* iend, Output& out) {
    Cursor c(out);
    while (ip < bend) {
        const unsigned token = *ip++;
        size_t lit = token >> 4;
        // Most sequences are short: up to 14 literals and a match of up to 18
        // bytes, copied as whole words when input and output have room.
        if (lit < 15 && (token & 15) < 15 && lit + 2 <= size_t(bend - ip) && iend - ip >= 16 &&
            c.op <= c.limit) {
            std::memcpy(c.op, ip, 16);
            c.op += lit;
            ip += lit;
            const size_t offset = size_t(ip[0]) | size_t(ip[1]) << 8;
            ip += 2;
            if (offset == 0 || offset > c.produced()) badOffset(offset);
            const size_t len = (token & 15) + 4;
            if (offset >= 8) {
                const uint8_t* m = c.op - offset;
                std::memcpy(c.op, m, 8);
                std::memcpy(c.op + 8, m + 8, 8);
                std::memcpy(c.op + 16, m + 16, 8);
            } else {
                copyMatch(c.op, offset, len);
            }
            c.op += len;
            continue;
        }
        if (lit == 15) lit = extendLength(lit, ip, bend);
        if (lit > 0) {
            if (lit > size_t(bend - ip)) throw LZ4Error::corrupt("littéraux hors bornes");
            c.reserve(lit);
            if (lit <= 16 && iend - ip >= 16)
                std::memcpy(c.op, ip, 16);
            else
                std::memcpy(c.op, ip, lit);
            ip += lit;
            c.op += lit;
        }
        if (ip >= bend) break;
        if (bend - ip < 2) throw LZ4Error::corrupt("offset hors bornes");
        const size_t offset = size_t(ip[0]) | size_t(ip[1]) << 8;
        ip += 2;
        if (offset == 0 || offset > c.produced()) badOffset(offset);
        size_t len = token & 15;
        if (len == 15) len = extendLength(len, ip, bend);
        len += 4;
        c.reserve(len);
        copyMatch(c.op, offset, len);
        c.op += len;
    }
}

void appendStored(const uint8_t* block, size_t len, Output& out) {
    Cursor c(out);
    c.reserve(len);
    std::memcpy(c.op, block, len);
    c.op += len;
}

}  // namespace

uint64_t maxDecodedSize(uint64_t compressedLength) {
    // Each input byte yields at most 255 output bytes; a three-byte sequence
    // (token, offset) yields 19, well below that.
    constexpr uint64_t kLimit = UINT64_MAX / 255;
    return compressedLength > kLimit ? UINT64_MAX : compressedLength * 255;
}

ByteBuffer decompressFrame(std::span<const uint8_t> frame, int64_t expectedSize) {
    ByteBuffer out;
    decompressFrameInto(frame, expectedSize, out);
    return out;
}

void decompressFrameInto(std::span<const uint8_t> frame, int64_t expectedSize, ByteBuffer& result) {
    const size_t size = frame.size();
    if (frame.data() == nullptr || size < 7) throw LZ4Error::truncated();
    const uint8_t* in = frame.data();
    if (loadU32(in) != kMagic) throw LZ4Error::badMagic();
    const uint8_t flags = in[4];

    uint64_t reserve = expectedSize > 0 ? uint64_t(expectedSize) : uint64_t(size) * 3;
    reserve = std::min(reserve, maxDecodedSize(size));
    Output out;
    out.buf = std::move(result);
    out.buf.resize(size_t(reserve) + kSlack);

    size_t pos = 7;
    if (flags & 0x08) pos += 8;  // content size, unread
    if (flags & 0x01) pos += 4;  // dictionary id, unread
    const uint8_t* iend = in + size;
    while (pos <= size && size - pos >= 4) {
        const uint32_t word = loadU32(in + pos);
        pos += 4;
        if (word == 0) break;
        const size_t len = word & 0x7FFFFFFFu;
        if (len > size - pos) throw LZ4Error::truncated();
        const uint8_t* block = in + pos;
        if (word & 0x80000000u) {
            appendStored(block, len, out);
        } else {
            decodeBlock(block, block + len, iend, out);
        }
        pos += len;
        if (flags & 0x10) pos += 4;  // block checksum, unverified
    }
    out.buf.resize(out.used);
    result = std::move(out.buf);
}

}  // namespace talvex::LZ4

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

// The output: a buffer whose bytes past `n` are scratch for wide copies.
class Output {
public:
    explicit Output(size_t reserve) { buf_.resize(reserve + kSlack); }
    size_t size() const { return n_; }
    uint8_t* end() { return buf_.data() + n_; }
    // Makes room for `extra` more bytes plus the slack.
    void ensure(size_t extra) {
        const size_t need = n_ + extra + kSlack;
        if (need > buf_.size()) buf_.resize(std::max(need, buf_.size() + buf_.size() / 2));
    }
    void advance(size_t k) { n_ += k; }
    ByteBuffer take() {
        buf_.resize(n_);
        return std::move(buf_);
    }

private:
    ByteBuffer buf_;
    size_t n_ = 0;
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
    for (; i < seed; ++i) dst[i] = dst[i - offset];
    for (; i < len; i += 8) std::memcpy(dst + i, dst + i - dist, 8);
}

void decodeBlock(const uint8_t* ip, const uint8_t* bend, const uint8_t* iend, Output& out) {
    while (ip < bend) {
        const unsigned token = *ip++;
        size_t lit = token >> 4;
        if (lit == 15) lit = extendLength(lit, ip, bend);
        if (lit > 0) {
            if (lit > size_t(bend - ip)) throw LZ4Error::corrupt("littéraux hors bornes");
            out.ensure(lit);
            uint8_t* dst = out.end();
            if (lit <= 16 && size_t(iend - ip) >= 16)
                std::memcpy(dst, ip, 16);
            else
                std::memcpy(dst, ip, lit);
            ip += lit;
            out.advance(lit);
        }
        if (ip >= bend) break;
        if (bend - ip < 2) throw LZ4Error::corrupt("offset hors bornes");
        const size_t offset = size_t(ip[0]) | size_t(ip[1]) << 8;
        ip += 2;
        if (offset == 0 || offset > out.size())
            throw LZ4Error::corrupt("offset invalide " + std::to_string(offset));
        size_t len = token & 15;
        if (len == 15) len = extendLength(len, ip, bend);
        len += 4;
        out.ensure(len);
        copyMatch(out.end(), offset, len);
        out.advance(len);
    }
}

}  // namespace

uint64_t maxDecodedSize(uint64_t compressedLength) {
    // Each input byte yields at most 255 output bytes; a three-byte sequence
    // (token, offset) yields 19, well below that.
    constexpr uint64_t kLimit = UINT64_MAX / 255;
    return compressedLength > kLimit ? UINT64_MAX : compressedLength * 255;
}

ByteBuffer decompressFrame(std::span<const uint8_t> frame, int64_t expectedSize) {
    const size_t size = frame.size();
    if (frame.data() == nullptr || size < 7) throw LZ4Error::truncated();
    const uint8_t* in = frame.data();
    if (loadU32(in) != kMagic) throw LZ4Error::badMagic();
    const uint8_t flags = in[4];

    uint64_t reserve = expectedSize > 0 ? uint64_t(expectedSize) : uint64_t(size) * 3;
    reserve = std::min(reserve, maxDecodedSize(size));
    Output out{size_t(reserve)};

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
            out.ensure(len);
            std::memcpy(out.end(), block, len);
            out.advance(len);
        } else {
            decodeBlock(block, block + len, iend, out);
        }
        pos += len;
        if (flags & 0x10) pos += 4;  // block checksum, unverified
    }
    return out.take();
}

}  // namespace talvex::LZ4

/*
 * Builds the bytes of a camera file's trailer for tests, with every number written lowest byte
 * first. The data functions turn samples into record contents; buildTrailer lays the records one
 * after another, then an optional index and a footer. The layout can make the sizes in the index
 * and footer differ from the real ones, for tests of odd input. The last function writes bytes as
 * a quoted text literal.
 */
#include "testing/dido_trailer/dido_trailer.h"

#include <cstring>
#include <optional>

namespace quarlis::testing::dido {

void putU8(std::vector<uint8_t>& b, uint8_t v) { b.push_back(v); }
void putU16(std::vector<uint8_t>& b, uint16_t v) {
    // Lowest byte first: 0x1234 is written as 34 12.
    for (int i = 0; i < 2; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void putU32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void putU64(std::vector<uint8_t>& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void putF32(std::vector<uint8_t>& b, float v) {
    uint32_t u;
    // Copies the bit pattern, so the value is not converted to an integer.
    std::memcpy(&u, &v, 4);
    putU32(b, u);
}
void putF64(std::vector<uint8_t>& b, double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    putU64(b, u);
}

std::vector<uint8_t> buildTrailer(const std::vector<Record>& records, const TrailerLayout& layout) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> index;
    for (const Record& r : records) {
        const uint32_t offset = uint32_t(out.size());
        out.insert(out.end(), r.data.begin(), r.data.end());
        // The six bytes that describe a record follow its data, format before id; the index entry
        // below has the id first.
        putU8(out, r.format);
        putU8(out, r.id);
        putU32(out, uint32_t(r.data.size()));
        // Index entry: id, format, size, offset of the data from the trailer's start.
        putU8(index, r.id);
        putU8(index, r.format);
        // An override changes the size in the index only; the one behind the data stays true.
        auto over = layout.indexSizeOverride.find(r.id);
        putU32(index, over != layout.indexSizeOverride.end() ? over->second : uint32_t(r.data.size()));
        putU32(index, offset);
    }
    // An entry is 1 + 1 + 4 + 4 = 10 bytes. Three records with 25 entries asked for get 22 zero
    // entries, 250 bytes in all; with more records than that nothing is padded or cut.
    for (size_t e = index.size() / 10; e < layout.indexEntries; ++e)
        for (int i = 0; i < 10; ++i) putU8(index, 0);
    if (layout.withIndex) {
        // The index is closed like a record, with format and id 0 and its size.
        out.insert(out.end(), index.begin(), index.end());
        putU8(out, 0);
        putU8(out, 0);
        putU32(out, uint32_t(index.size()));
    }
    // Footer: 32 unread bytes, trailer size, version, signature.
    for (int i = 0; i < 32; ++i) out.push_back(uint8_t(0xa0 + i));
    // The size is taken after the 32 filler bytes are in; the 40 still to come are 4 for the size,
    // 4 for the version and 32 for the signature, so it covers the whole trailer.
    putU32(out, layout.trailerSizeOverride.value_or(uint32_t(out.size() + 40)));
    putU32(out, layout.version);
    const char* sig = "8db42d694ccc418790edff439fe026bf";
    out.insert(out.end(), sig, sig + 32);
    return out;
}

std::vector<uint8_t> imuData(const std::vector<Imu56>& samples) {
    std::vector<uint8_t> b;
    for (const auto& s : samples) {
        putU64(b, s.timestamp);
        for (double v : s.acc) putF64(b, v);
        for (double v : s.gyro) putF64(b, v);
    }
    return b;
}

std::vector<uint8_t> rawImuData(const std::vector<Imu20>& samples) {
    std::vector<uint8_t> b;
    for (const auto& s : samples) {
        putU64(b, s.timestamp);
        // Shifts signed readings into the unsigned range: -32768 becomes 0, 0 becomes 32768 and
        // 32767 becomes 65535. With the 8-byte time a sample takes 20 bytes.
        for (int v : s.acc) putU16(b, uint16_t(v + 32768));
        for (int v : s.gyro) putU16(b, uint16_t(v + 32768));
    }
    return b;
}

std::vector<uint8_t> exposureData(const std::vector<Exposure>& entries) {
    std::vector<uint8_t> b;
    for (const auto& e : entries) {
        putU64(b, e.timestamp);
        putF64(b, e.shutter);
    }
    return b;
}

// One fix takes 53 bytes with no padding between fields, so their order and widths are the format.
std::vector<uint8_t> gpsData(const std::vector<Gps>& fixes) {
    std::vector<uint8_t> b;
    for (const auto& g : fixes) {
        putU64(b, g.seconds);
        putU16(b, g.millis);
        putU8(b, uint8_t(g.status));
        putF64(b, g.lat);
        putU8(b, uint8_t(g.ns));
        putF64(b, g.lon);
        putU8(b, uint8_t(g.ew));
        putF64(b, g.speed);
        putF64(b, g.track);
        putF64(b, g.altitude);
    }
    return b;
}

std::vector<uint8_t> rawGyroMetadata(std::optional<std::pair<uint32_t, uint32_t>> ranges) {
    std::vector<uint8_t> b = {0xf0, 0x03, 0x01};  // key 62 << 3 | 0, true
    if (ranges) {
        std::vector<uint8_t> cfg = {0x08};
        // Seven bits a byte, lowest first, the top bit set while more follow: 300 gives ac 02. The
        // test comes after the push, so 0 still gives one byte.
        for (uint32_t v = ranges->first; ; v >>= 7) {  // varint
            cfg.push_back(uint8_t((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
            if (v < 0x80) break;
        }
        cfg.push_back(0x10);
        for (uint32_t v = ranges->second; ; v >>= 7) {
            cfg.push_back(uint8_t((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
            if (v < 0x80) break;
        }
        // The length fits one byte: two keys and two numbers of at most five bytes make 12.
        b.insert(b.end(), {0x8a, 0x04, uint8_t(cfg.size())});  // key 65 << 3 | 2
        b.insert(b.end(), cfg.begin(), cfg.end());
    }
    return b;
}


std::vector<uint8_t> gyroTrailer(int64_t t0Us, const std::vector<Imu20>& samples) {
    TrailerLayout layout;
    layout.withIndex = true;
    layout.indexEntries = 25;
    return buildTrailer({{1, rawGyroMetadata()}, {3, rawImuData(samples)}, {4, exposureData({{uint64_t(t0Us), 0.01}})}},
                        layout);
}

std::string protoBytesLiteral(const std::vector<uint8_t>& bytes) {
    static constexpr char kOct[] = "01234567";
    std::string s = "\"";
    // Always three octal digits, so a digit that follows can't be read as part of the escape: 10
    // becomes \012 and 200 becomes \310.
    for (uint8_t c : bytes) {
        s += '\\';
        s += kOct[c >> 6];
        s += kOct[(c >> 3) & 7];
        s += kOct[c & 7];
    }
    return s + "\"";
}

}  // namespace quarlis::testing::dido

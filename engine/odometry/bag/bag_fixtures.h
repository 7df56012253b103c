/*
 * Builds bag bytes from the inside out. A message builder makes a payload, messageRecord wraps it,
 * concat joins records for chunkRecord to enclose, and bag puts the magic line before the
 * top-level records. Length prefixes are computed from the content, so changing a fixture keeps
 * its framing consistent. The functions share no state and return new buffers, apart from
 * stdHeader, which appends to the caller's writer.
 */
#pragma once
// Hand-made ROS bags and sensor messages for tests and seed corpora: every
// byte is laid out here, so a test shows exactly what its fixture holds.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/common/binio.h"

namespace talvex::bagfixtures {

using Bytes = std::vector<uint8_t>;

// Lowest byte first, as ROS bags store integers: 0x01020304 becomes 04 03 02 01.
inline Bytes u32le(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// One header field "name=value".
struct Field {
    std::string name;
    Bytes value;
    Field(std::string n, Bytes v) : name(std::move(n)), value(std::move(v)) {}
    // Copies the characters alone, with no terminator, since the field length already delimits the
    // value.
    Field(std::string n, const std::string& v) : name(std::move(n)), value(v.begin(), v.end()) {}
};

inline Bytes fieldList(const std::vector<Field>& fields) {
    ByteWriter w;
    for (const Field& f : fields) {
        // The length covers the name, the equals sign and the value but not its own four bytes:
        // "op" with a one-byte value gives 2 + 1 + 1 = 4.
        w.u32(uint32_t(f.name.size() + 1 + f.value.size()));
        w.text(f.name);
        w.u8('=');
        w.bytes(f.value.data(), f.value.size());
    }
    return w.buffer();
}

// Header and data each follow their own length, so empty data still writes a zero length.
inline Bytes record(const std::vector<Field>& header, const Bytes& data) {
    ByteWriter w;
    const Bytes h = fieldList(header);
    w.u32(uint32_t(h.size()));
    w.bytes(h.data(), h.size());
    w.u32(uint32_t(data.size()));
    w.bytes(data.data(), data.size());
    return w.buffer();
}

inline Bytes op(uint8_t code) { return {code}; }

// The data part is itself a field list, and the topic appears in both header and data. The md5sum
// has the length of a real digest but is not computed from the type.
inline Bytes connectionRecord(uint32_t id, const std::string& topic, const std::string& type) {
    return record({{"op", op(0x07)}, {"conn", u32le(id)}, {"topic", topic}},
                  fieldList({{"topic", topic}, {"type", type}, {"md5sum", std::string(32, '0')}}));
}

// The time value is eight bytes, seconds then nanoseconds. The id should match that of a
// connectionRecord, which gives the topic and type.
inline Bytes messageRecord(uint32_t id, uint32_t sec, uint32_t nsec, const Bytes& message) {
    Bytes time = u32le(sec);
    const Bytes n = u32le(nsec);
    time.insert(time.end(), n.begin(), n.end());
    return record({{"op", op(0x02)}, {"conn", u32le(id)}, {"time", time}}, message);
}

inline Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A valid LZ4 frame made of stored (uncompressed) blocks of at most `block` bytes.
inline Bytes storedLz4Frame(const Bytes& content, size_t block = 4096) {
    ByteWriter w;
    w.u32(0x184D2204);
    w.u8(0x60);  // version 01, independent blocks
    w.u8(0x70);  // 4 MB blocks
    w.u8(0x00);  // header checksum, never verified
    // 5000 bytes with the default block give blocks of 4096 and 904; empty content gives none.
    // block must be above zero or the loop never advances, and within the 4 MB declared above.
    for (size_t at = 0; at < content.size(); at += block) {
        const size_t n = std::min(block, content.size() - at);
        // The high bit marks the block as stored; the remaining bits hold its byte count.
        w.u32(uint32_t(n) | 0x80000000u);
        w.bytes(content.data() + at, n);
    }
    // A zero block size is the end mark of the frame.
    w.u32(0);
    return w.buffer();
}

// A chunk record holding `records`, stored as `compression` says ("none",
// "lz4" through stored blocks, or any other name with the bytes as they are).
inline Bytes chunkRecord(const Bytes& records, const std::string& compression = "none",
                         bool withSize = true) {
    std::vector<Field> header{{"op", op(0x05)}, {"compression", compression}};
    // This is the size before compression, so for "lz4" it differs from the length of the data
    // part, which also counts the frame bytes.
    if (withSize) header.emplace_back("size", u32le(uint32_t(records.size())));
    return record(header, compression == "lz4" ? storedLz4Frame(records) : records);
}

// Adds no bag header or index records of its own; a test that needs them passes them in, in file
// order.
inline Bytes bag(const std::vector<Bytes>& records) {
    const std::string magic = "#ROSBAG V2.0\n";
    Bytes out(magic.begin(), magic.end());
    const Bytes body = concat(records);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Layout of a ROS message header: sequence number, stamp, then the frame name after its length.
inline void stdHeader(ByteWriter& w, uint32_t sec, uint32_t nsec, const std::string& frame = "f") {
    w.u32(0);
    w.u32(sec);
    w.u32(nsec);
    w.u32(uint32_t(frame.size()));
    w.text(frame);
}

// Both arrays must hold three values. The orientation is the identity quaternion with w last, and
// each block of nine zeros is a covariance matrix.
inline Bytes imuMessage(uint32_t sec, uint32_t nsec, const double gyro[3], const double accel[3]) {
    ByteWriter w;
    stdHeader(w, sec, nsec, "imu");
    for (double q : {0.0, 0.0, 0.0, 1.0}) w.f64(q);
    for (int i = 0; i < 9; ++i) w.f64(0);
    for (int i = 0; i < 3; ++i) w.f64(gyro[i]);
    for (int i = 0; i < 9; ++i) w.f64(0);
    for (int i = 0; i < 3; ++i) w.f64(accel[i]);
    for (int i = 0; i < 9; ++i) w.f64(0);
    return w.buffer();
}

struct LivoxPoint {
    uint32_t offsetTime;  // ns after the time base
    float x, y, z;
    uint8_t reflectivity, tag, line;
};

// The point count is written twice, first as a message field and then as the length prefix of the
// array. Points are written member by member, 19 bytes each, so struct padding never reaches the
// message.
inline Bytes livoxMessage(uint32_t sec, uint32_t nsec, uint64_t timebaseNs,
                          const std::vector<LivoxPoint>& points) {
    ByteWriter w;
    stdHeader(w, sec, nsec, "livox_frame");
    w.u64(timebaseNs);
    w.u32(uint32_t(points.size()));
    w.u8(0);
    for (int i = 0; i < 3; ++i) w.u8(0);
    w.u32(uint32_t(points.size()));
    for (const LivoxPoint& p : points) {
        w.u32(p.offsetTime);
        w.f32(p.x);
        w.f32(p.y);
        w.f32(p.z);
        w.u8(p.reflectivity);
        w.u8(p.tag);
        w.u8(p.line);
    }
    return w.buffer();
}

struct Pc2Point {
    float x, y, z, intensity;
    uint16_t ring;
    double timestamp;
};

// A PointCloud2 with fields x, y, z, intensity, ring and (optionally)
// timestamp, 32 bytes per point.
inline Bytes pointCloud2Message(uint32_t sec, uint32_t nsec, const std::vector<Pc2Point>& points,
                                bool withTimestamp = true) {
    ByteWriter w;
    stdHeader(w, sec, nsec, "vanjee");
    // Height 1 and width equal to the count describe an unorganised cloud in a single row.
    w.u32(1);
    w.u32(uint32_t(points.size()));
    struct F {
        const char* name;
        uint32_t offset;
        uint8_t type;
    };
    // Type 7 is a 32-bit float, 8 a 64-bit float and 4 an unsigned 16-bit integer. The offsets
    // must match the order in which the points are written below.
    std::vector<F> fields{{"x", 0, 7}, {"y", 4, 7}, {"z", 8, 7}, {"intensity", 12, 7}, {"ring", 16, 4}};
    if (withTimestamp) fields.push_back({"timestamp", 24, 8});
    w.u32(uint32_t(fields.size()));
    for (const F& f : fields) {
        w.u32(uint32_t(std::string(f.name).size()));
        w.text(f.name);
        w.u32(f.offset);
        w.u8(f.type);
        w.u32(1);
    }
    w.u8(0);
    w.u32(32);
    // Row size, then the length of the data array; they agree because there is one row. Three
    // points give 96 for both.
    w.u32(uint32_t(32 * points.size()));
    w.u32(uint32_t(32 * points.size()));
    for (const Pc2Point& p : points) {
        w.f32(p.x);
        w.f32(p.y);
        w.f32(p.z);
        w.f32(p.intensity);
        w.u16(p.ring);
        // Six bytes of padding carry the position from 18, after ring, to 24, where timestamp
        // starts.
        w.u16(0);
        w.u32(0);
        // Written even when the field is not declared, so each point still fills its 32 bytes.
        w.f64(withTimestamp ? p.timestamp : 0.0);
    }
    w.u8(1);  // is_dense
    return w.buffer();
}

}  // namespace talvex::bagfixtures

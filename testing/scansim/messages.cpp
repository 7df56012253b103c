/*
 * Builds the bodies of three ROS messages by appending their fields one after another to a byte
 * string. Each serializer starts with putHeader and goes on with put, which writes nothing but the
 * value's own bytes, so the order and width of the calls are the format. No state is kept between
 * calls.
 */
#include "testing/scansim/messages.h"

#include <cstring>

namespace quarlis::scansim {

namespace {

// T sets how many bytes go out, so callers name it: put<uint8_t>(b, 1) writes one byte although 1
// is an int.
template <typename T>
void put(std::string& b, T v) {
    char raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));  // the host is little-endian (x86-64, arm64)
    b.append(raw, sizeof(T));
}

void putString(std::string& b, const std::string& s) {
    put<uint32_t>(b, uint32_t(s.size()));
    b += s;
}

void putHeader(std::string& b, uint32_t seq, Stamp stamp, const std::string& frame) {
    put<uint32_t>(b, seq);
    put<uint32_t>(b, stamp.sec);
    put<uint32_t>(b, stamp.nsec);
    putString(b, frame);
}

void putField(std::string& b, const char* name, uint32_t offset, uint8_t datatype) {
    putString(b, name);
    put<uint32_t>(b, offset);
    put<uint8_t>(b, datatype);
    put<uint32_t>(b, 1);
}

}  // namespace

std::string serializeImu(uint32_t seq, Stamp stamp, const std::string& frame,
                         const talvex::Vec3& gyro, const talvex::Vec3& accel) {
    std::string b;
    b.reserve(320 + frame.size());
    putHeader(b, seq, stamp, frame);
    // The driver sets no orientation: the quaternion and covariances stay 0.
    for (int i = 0; i < 4 + 9; ++i) put<double>(b, 0.0);
    put<double>(b, gyro.x);
    put<double>(b, gyro.y);
    put<double>(b, gyro.z);
    for (int i = 0; i < 9; ++i) put<double>(b, 0.0);
    put<double>(b, accel.x);
    put<double>(b, accel.y);
    put<double>(b, accel.z);
    for (int i = 0; i < 9; ++i) put<double>(b, 0.0);
    return b;
}

std::string serializeLivox(uint32_t seq, Stamp stamp, const std::string& frame,
                           uint64_t timebaseNs, uint8_t lidarId,
                           const std::vector<LivoxPoint>& points) {
    std::string b;
    // 19 is the size of one point: 4 bytes for the offset, 12 for three floats and 3 single bytes.
    b.reserve(40 + frame.size() + 19 * points.size());
    putHeader(b, seq, stamp, frame);
    put<uint64_t>(b, timebaseNs);
    put<uint32_t>(b, uint32_t(points.size()));  // point_num
    put<uint8_t>(b, lidarId);
    b.append(3, '\0');                           // rsvd
    put<uint32_t>(b, uint32_t(points.size()));  // array length
    for (const LivoxPoint& p : points) {
        put<uint32_t>(b, p.offsetTime);
        put<float>(b, p.x);
        put<float>(b, p.y);
        put<float>(b, p.z);
        put<uint8_t>(b, p.reflectivity);
        put<uint8_t>(b, p.tag);
        put<uint8_t>(b, p.line);
    }
    return b;
}

std::string serializeCloud(uint32_t seq, Stamp stamp, const std::string& frame,
                           const std::vector<CloudPoint>& points) {
    constexpr uint32_t kStep = 32;
    std::string b;
    b.reserve(200 + frame.size() + kStep * points.size());
    putHeader(b, seq, stamp, frame);
    put<uint32_t>(b, 1);                        // height
    put<uint32_t>(b, uint32_t(points.size()));  // width
    // The number of field descriptions that follow. It changes with the putField calls, whose
    // offsets and types have to match the loop that writes the points.
    put<uint32_t>(b, 6);
    putField(b, "x", 0, 7);
    putField(b, "y", 4, 7);
    putField(b, "z", 8, 7);
    putField(b, "intensity", 12, 7);
    putField(b, "ring", 16, 4);
    putField(b, "timestamp", 24, 8);
    put<uint8_t>(b, 0);  // is_bigendian
    put<uint32_t>(b, kStep);
    // Bytes in a row, then the length of the data array: the same number twice, since the height
    // is 1. Ten points give 320.
    put<uint32_t>(b, kStep * uint32_t(points.size()));
    put<uint32_t>(b, kStep * uint32_t(points.size()));
    for (const CloudPoint& p : points) {
        put<float>(b, p.x);
        put<float>(b, p.y);
        put<float>(b, p.z);
        put<float>(b, p.intensity);
        put<uint16_t>(b, p.ring);
        // The ring ends at byte 18; six zero bytes bring the timestamp to its declared offset 24
        // and the point to kStep bytes.
        b.append(6, '\0');
        put<double>(b, p.timestamp);
    }
    put<uint8_t>(b, 1);  // is_dense
    return b;
}

}  // namespace quarlis::scansim

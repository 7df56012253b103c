#pragma once
// Builds 360-camera trailers for tests, byte by byte from the record tables,
// independently of the reader.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarlis::testing::dido {

struct Record {
    uint8_t id = 0;
    std::vector<uint8_t> data;
    uint8_t format = 0;
};

struct TrailerLayout {
    // Adds an index record (id 0) listing every record, placed last.
    bool withIndex = false;
    // Pads the index with empty entries (id 0, size 0, offset 0) up to this
    // many; the camera writes 25.
    size_t indexEntries = 0;
    uint32_t version = 3;
    // Changes applied after layout, for damaged trailers: footer size field,
    // and per index entry (by record id) a size reported differently.
    std::optional<uint32_t> trailerSizeOverride;
    std::map<uint8_t, uint32_t> indexSizeOverride;
};

// [data][format id size] for each record in order, then the 72-byte footer.
std::vector<uint8_t> buildTrailer(const std::vector<Record>& records, const TrailerLayout& layout = {});

struct Imu56 {
    uint64_t timestamp;
    std::array<double, 3> acc, gyro;
};
struct Imu20 {
    uint64_t timestamp;
    std::array<int, 3> acc, gyro;  // stored as value + 32768
};
std::vector<uint8_t> imuData(const std::vector<Imu56>& samples);
std::vector<uint8_t> rawImuData(const std::vector<Imu20>& samples);

struct Exposure {
    uint64_t timestamp;
    double shutter;
};
std::vector<uint8_t> exposureData(const std::vector<Exposure>& entries);

struct Gps {
    uint64_t seconds;
    uint16_t millis;
    char status;
    double lat;
    char ns;
    double lon;
    char ew;
    double speed, track, altitude;
};
std::vector<uint8_t> gpsData(const std::vector<Gps>& fixes);

// The extra-metadata message, encoded by hand: is_raw_gyro (62), the IMU
// samples being raw 20-byte words, and, when given, gyro_cfg_info (65) with
// acc_range (1) and gyro_range (2).
std::vector<uint8_t> rawGyroMetadata(std::optional<std::pair<uint32_t, uint32_t>> ranges = {});

// A camera trailer as the 360 camera writes it: metadata (raw gyro words), the
// IMU record (id 3), a time-base record (id 4: t0 in microseconds, then a
// shutter value) and a 25-entry index.
std::vector<uint8_t> gyroTrailer(int64_t t0Us, const std::vector<Imu20>& samples);

// Little-endian appends.
void putU8(std::vector<uint8_t>& b, uint8_t v);
void putU16(std::vector<uint8_t>& b, uint16_t v);
void putU32(std::vector<uint8_t>& b, uint32_t v);
void putU64(std::vector<uint8_t>& b, uint64_t v);
void putF32(std::vector<uint8_t>& b, float v);
void putF64(std::vector<uint8_t>& b, double v);

// A text-format protocol-buffer string literal holding these bytes.
std::string protoBytesLiteral(const std::vector<uint8_t>& bytes);

}  // namespace quarlis::testing::dido

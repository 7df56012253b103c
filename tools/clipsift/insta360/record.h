#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/clipsift/insta360/tags.h"

namespace clipsift {

// Record ids of the trailer.
namespace record_id {
inline constexpr uint8_t kIndex = 0;
inline constexpr uint8_t kMetadata = 1;
inline constexpr uint8_t kThumbnail = 2;
inline constexpr uint8_t kImu = 3;
inline constexpr uint8_t kExposure = 4;
inline constexpr uint8_t kThumbnailExt = 5;
inline constexpr uint8_t kTimelapse = 6;
inline constexpr uint8_t kGps = 7;
inline constexpr uint8_t kCameraAnalysis = 9;
inline constexpr uint8_t kAnchors = 10;
inline constexpr uint8_t kExposure2 = 12;
inline constexpr uint8_t kTimeMap = 128;
}  // namespace record_id

// Bytes of an IMU sample: float64 values, or raw 16-bit words offset by 32768.
inline constexpr size_t kImuSampleSize = 56;
inline constexpr size_t kRawImuSampleSize = 20;

// Decoders of the records whose values are decoded on first use. Each throws
// TelemetryError (UnexpectedEof) for an entry cut short by the end of the data.
std::vector<TimeScalar> decodeExposure(std::span<const uint8_t> data);
std::vector<double> decodeTimelapse(std::span<const uint8_t> data);
std::vector<GpsData> decodeGps(std::span<const uint8_t> data);
std::vector<TimedJson> decodeCameraAnalysis(std::span<const uint8_t> data);
std::vector<Json> decodeAnchors(std::span<const uint8_t> data);
std::vector<TimeScalar> decodeTimeMap(std::span<const uint8_t> data);

// Offset and hex dump of at most the first 256 bytes, 16 bytes a line.
std::string hexDump(std::span<const uint8_t> data);

}  // namespace clipsift

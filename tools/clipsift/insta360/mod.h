#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/clipsift/insta360/byte_source.h"
#include "tools/clipsift/insta360/tags.h"

namespace clipsift {

// Layout of the trailer that the 360 camera appends after the media data.
// All integers are little-endian; distances count back from the file's end.
namespace trailer {
inline constexpr std::string_view kSignature = "8db42d694ccc418790edff439fe026bf";
inline constexpr uint64_t kFooterSize = 72;
inline constexpr uint64_t kSizeOffset = 32;       // uint32 trailer size T, footer included
inline constexpr uint64_t kVersionOffset = 36;    // uint32 version
inline constexpr uint64_t kSignatureOffset = 40;  // 32 ASCII bytes
inline constexpr uint64_t kHeaderSize = 6;        // format u8, id u8, data size u32, after the data
inline constexpr uint64_t kLastHeaderDistance = kFooterSize + kHeaderSize;  // 78
inline constexpr uint64_t kIndexEntrySize = 10;   // id u8, format u8, size u32, offset u32
}  // namespace trailer

// Record id → (data offset from the trailer's start, data size).
using IndexMap = std::map<uint8_t, std::pair<uint32_t, uint32_t>>;

// Reader state for one 360-camera video, filled while its records decode.
struct Insta360 {
    std::optional<double> acc_range;
    std::optional<double> gyro_range;
    std::optional<double> rolling_shutter_time;
    std::optional<double> first_frame_timestamp;
    std::optional<double> gyro_timestamp;
    std::optional<std::string> model;
    // Set by the metadata record: the IMU record then holds 20-byte raw samples.
    bool is_raw_gyro = false;

    static std::span<const std::string_view> possible_extensions();

    // Walks the trailer of a stream of `size` bytes and returns one SampleInfo
    // with the finished tag map. Throws TelemetryError: NotFound without the
    // signature, Io / UnexpectedEof / InvalidData for a damaged trailer.
    std::vector<SampleInfo> parse(ByteSource& stream, uint64_t size, const ProgressFn& progress,
                                  const CancelFlag& cancel, const InputOptions& options);

    // Decodes one record into its own tags; fills `index` from an index record.
    TagMap parse_record(uint8_t id, uint8_t format, uint32_t version, std::span<const uint8_t> data,
                        IndexMap* index, const InputOptions& options);

    // Finishes the collected map: model, IMU axis order, lens profile, time base.
    void process_map(TagMap& map, const InputOptions& options);

    void insert_lens_profile(TagMap& map, uint32_t w, uint32_t h, uint32_t dw, uint32_t dh,
                             const std::vector<double>& offsets, const InputOptions& options);
};

// The IMU axis order declared for a camera model (see process_map).
std::string_view imuOrientationFor(const std::optional<std::string>& model, bool hasOffsetV3);

}  // namespace clipsift

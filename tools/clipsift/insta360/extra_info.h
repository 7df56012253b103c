#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/clipsift/insta360/tags.h"

namespace clipsift {

// A decoded protocol-buffer message: for each field of its schema, in schema
// order, the raw scalars (varint or fixed bits), the strings, or the messages.
struct PbMessage {
    struct Field {
        bool present = false;
        std::vector<uint64_t> numbers;
        std::vector<std::string> texts;
        std::vector<PbMessage> messages;
    };
    std::vector<Field> fields;
};

// The camera's metadata message, carried by record id 1 of the trailer.
class ExtraMetadata {
public:
    // Standard wire rules: unknown fields skipped, last scalar wins, messages
    // merged, repeated fields appended (packed or not). Throws TelemetryError
    // (InvalidData) for truncated data, a wrong wire type or bad UTF-8.
    static ExtraMetadata decode(std::span<const uint8_t> bytes);

    // Every field in field-number order, enums by name, bytes as hex text.
    Json toJson() const;

    bool is_raw_gyro() const;
    // Present only when the gyro_cfg_info message was sent.
    std::optional<double> acc_range() const;
    std::optional<double> gyro_range() const;
    double rolling_shutter_time() const;
    int64_t first_frame_timestamp() const;
    double gyro_timestamp() const;
    bool is_has_gyro_timestamp() const;
    // The last value of a string or bytes field ("" when not sent).
    std::string bytesField(std::string_view name) const;

private:
    PbMessage message_;
};

// Two lower-case hex digits per byte.
std::string bytes_serializer(std::span<const uint8_t> bytes);
inline std::string bytes_serializer(std::string_view bytes) {
    return bytes_serializer({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// {"numbers": [six doubles], "timestamp": uint64}; the timestamp comes first in the bytes.
Json parse_gyro(std::span<const uint8_t> bytes);
// {"numbers": [six doubles], "unix_timestamp": uint64}; the timestamp comes last.
Json parse_gyro_calib(std::span<const uint8_t> bytes);
// "a_b_c" → [a, b, c]; throws TelemetryError (InvalidData) on an empty text or
// a piece that is not a number.
Json parse_offset(std::string_view text);

// A whole text read as a decimal floating-point number: optional sign, digits
// with an optional point, optional exponent, or the words inf, infinity and
// nan; no blanks, and the point is the separator whatever the locale.
std::optional<double> parseDecimal(std::string_view text);

}  // namespace clipsift

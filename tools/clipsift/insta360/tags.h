#pragma once
#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace clipsift {

using Json = nlohmann::ordered_json;

// Kinds of failure a telemetry reader reports; the caller only prints the text.
enum class ErrorKind { Io, NotFound, InvalidData, UnexpectedEof, Other };

struct TelemetryError : std::runtime_error {
    TelemetryError(ErrorKind k, const std::string& what) : std::runtime_error(what), kind(k) {}
    ErrorKind kind;
    static TelemetryError endOfData() {
        return {ErrorKind::UnexpectedEof, "failed to fill whole buffer"};
    }
};

// Declaration order is the map order: normalisation relies on Gyroscope
// coming before Accelerometer and Magnetometer.
enum class GroupId { Default, Gyroscope, Accelerometer, Magnetometer, Exposure, GPS, Lens };

struct TagId {
    enum class Kind { Data, Scale, Unit, Orientation, Metadata, File, Custom };
    Kind kind = Kind::Data;
    std::string name;  // only for File and Custom

    static TagId data() { return {Kind::Data, {}}; }
    static TagId scale() { return {Kind::Scale, {}}; }
    static TagId unit() { return {Kind::Unit, {}}; }
    static TagId orientation() { return {Kind::Orientation, {}}; }
    static TagId metadata() { return {Kind::Metadata, {}}; }
    static TagId file(std::string n) { return {Kind::File, std::move(n)}; }
    static TagId custom(std::string n) { return {Kind::Custom, std::move(n)}; }
    auto operator<=>(const TagId&) const = default;
};

// Time in seconds (before the time base, in the record's own unit).
struct TimeVector3 {
    double t = 0, x = 0, y = 0, z = 0;
    bool operator==(const TimeVector3&) const = default;
};
struct TimeScalar {
    double t = 0, v = 0;
    bool operator==(const TimeScalar&) const = default;
};
struct TimedJson {
    double t = 0;
    Json v;
};
struct GpsData {
    double unix_timestamp = 0;
    double lat = 0, lon = 0, speed = 0, track = 0, altitude = 0;
    bool is_acquired = false;
};

// A value kept as the record's bytes and decoded the first time it is used;
// a malformed record therefore fails only its user, not the trailer walk.
template <typename T>
class Deferred {
public:
    using Decoder = T (*)(std::span<const uint8_t>);
    Deferred(std::vector<uint8_t> raw, Decoder decode) : raw_(std::move(raw)), decode_(decode) {}
    const std::vector<uint8_t>& raw() const { return raw_; }
    // Throws TelemetryError when the bytes do not decode.
    T& get() const {
        if (!value_) value_ = decode_(raw_);
        return *value_;
    }

private:
    std::vector<uint8_t> raw_;
    Decoder decode_;
    mutable std::optional<T> value_;
};

using TagValue = std::variant<std::string, int16_t, float, double, Json, std::vector<uint8_t>,
                              std::vector<TimeVector3>, Deferred<std::vector<TimeScalar>>,
                              Deferred<std::vector<double>>, Deferred<std::vector<GpsData>>,
                              Deferred<std::vector<TimedJson>>, Deferred<std::vector<Json>>>;

struct TagDescription {
    GroupId group = GroupId::Default;
    TagId id;
    std::string description;
    TagValue value;
};

using GroupMap = std::map<TagId, TagDescription>;
using TagMap = std::map<GroupId, GroupMap>;

struct SampleInfo {
    uint64_t sample_index = 0;
    double timestamp_ms = 0;
    double duration_ms = 0;
    std::optional<TagMap> tag_map;
};

// Options handed unchanged to the selected reader.
struct InputOptions {
    // When not empty, every other tag is dropped as the reader stores it.
    std::vector<std::pair<GroupId, TagId>> tags_to_keep;
    // When not empty, these tags are dropped.
    std::vector<std::pair<GroupId, TagId>> tags_to_drop;
    // Receives reader warnings (unknown records); none when empty.
    std::function<void(const std::string&)> warn;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// Receives the fraction of the stream read so far.
using ProgressFn = std::function<void(double)>;

// The common tag insertion: honours the keep and drop sets, replaces a tag of
// the same id in its group.
void insertTag(TagMap& map, TagDescription tag, const InputOptions& options);

// A JSON number, or null for a value that is not finite.
Json jsonNumber(double v);

// Finds a tag, or null.
const TagDescription* findTag(const TagMap& map, GroupId group, const TagId& id);
TagDescription* findTag(TagMap& map, GroupId group, const TagId& id);

}  // namespace clipsift

/*
 * Decodes the Protobuf metadata message of a trailer from constant layout tables and renders it as
 * JSON. decodeInto looks up each key in a MessageLayout, and decodeField stores raw numbers, texts
 * or nested messages in the slot with the same index as the table entry. Interpretation waits
 * until later: render turns the slots into JSON by declared type, while the ExtraMetadata getters
 * find a slot by name and convert its last value. The free functions at the end parse the fixed
 * binary gyro layouts and the underscore-separated offset text. Malformed input ends in a
 * TelemetryError.
 */
#include "tools/clipsift/insta360/extra_info.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "engine/core/common/binio.h"
#include "engine/core/common/cstring.h"
#include "engine/core/common/numfmt.h"

namespace clipsift {

namespace {

// The declared type of a field. It decides which wire type is accepted, which list of the slot is
// filled (numbers, texts or messages) and how the value appears in JSON, so a new member needs a
// look at wireTypeOf, decodeField, scalarJson and fieldJson.
enum class Pb { String, Bytes, UInt64, Int64, UInt32, Int32, Bool, Double, Float, Enum, Message };

struct EnumName {
    int32_t number;
    const char* name;
};
// Wraps a name table so that a FieldSpec can point to tables of different lengths through one
// pointer type.
struct EnumSpec {
    std::span<const EnumName> names;
};
struct MessageLayout;
// One row of a layout. An Enum row must set enumSpec and a Message row must set message, because
// decoding and rendering dereference them without a check. The name serves both as the JSON key
// and as the key for fieldNamed.
struct FieldSpec {
    uint32_t number;
    const char* name;
    Pb type;
    bool repeated = false;
    const EnumSpec* enumSpec = nullptr;
    const MessageLayout* message = nullptr;
};
// The position of a row in fields is also the index of its slot in PbMessage::fields, so a message
// must be read with the same layout it was decoded with.
struct MessageLayout {
    std::span<const FieldSpec> fields;
};

// Enumeration names shown in the JSON (several numbers may share a name).
constexpr EnumName kHdrState[] = {{0, "NotHdr"}, {1, "WaitingProcess"}, {2, "Processed"}};
constexpr EnumName kTriggerSource[] = {
    {0, "Unknown"}, {1, "CameraButton"}, {2, "RemoteControl"}, {3, "Usb"}, {4, "BtRemote"}};
constexpr EnumName kEvoStatusMode[] = {{0, "UnknownStatusMode"}, {1, "Degree180"}, {2, "Degree360"}};
constexpr EnumName kGpsSource[] = {{0, "Gsv"}, {1, "Dashboard"}, {2, "Remote"}};
constexpr EnumName kBatteryType[] = {{0, "Thick"}, {1, "Thin"}, {2, "Vertical"}};
constexpr EnumName kCameraPosture[] = {
    {0, "CameraRotate0"}, {1, "CameraRotate90"}, {2, "CameraRotate180"}, {3, "CameraRotate270"}};
constexpr EnumName kImageFovType[] = {
    {0, "FovTypeUnknown"},        {1, "FovTypeWide"},          {2, "FovTypeLinear"},
    {3, "FovTypeUltrawide"},      {4, "FovTypeNarrow"},        {5, "FovTypePov"},
    {6, "FovTypeLinearPlus"},     {7, "FovTypeLinearHorizon"}, {8, "FovTypeFpv"},
    {9, "FovTypeSuper"},          {10, "FovTypeTinyPlanet"},   {11, "FovTypeInfinityWide"},
    {12, "FovType360LinearHorizon"}, {13, "FovTypeMaxView"},   {14, "FovTypeDewarp"},
    {15, "FovTypeMega"},          {16, "FovTypeBulletTime"},   {17, "FovTypeNum"}};
constexpr EnumName kGyroFilterType[] = {{0, "Unknown"}, {1, "Brute"}, {2, "Akf"}};
constexpr EnumName kGyroType[] = {{0, "InsdevImuType20948"}, {1, "InsdevImuType40609"}};
constexpr EnumName kRotateAngle[] = {
    {0, "MediaDataRotateUnknown"}, {1, "MediaDataRotateAngle0"},   {2, "MediaDataRotateAngle0"},
    {3, "MediaDataRotateAngle180"}, {4, "MediaDataRotateAngle270"}, {5, "MediaDataRotateAngle270"},
    {6, "MediaDataRotateAngle90"},  {7, "MediaDataRotateAngle270"}};
constexpr EnumName kSensorDevice[] = {{0, "Unknown"}, {1, "Front"}, {2, "Rear"}, {3, "All"}};
constexpr EnumName kExpectOutputType[] = {{0, "Default"}, {1, "InstaPano"}, {2, "MultiCamera"}, {3, "OneTake"}};
constexpr EnumName kAudioModeType[] = {
    {0, "AudioModeUnknown"}, {1, "AudioModeFocus"}, {2, "AudioModeStereo"}, {3, "AudioMode360"},
    {4, "RsStereo"},         {5, "Reserve1"},       {6, "Reserve2"}};
constexpr EnumName kSubMediaType[] = {
    {0, "VideoNormal"},    {1, "VideoBullettime"},        {2, "VideoTimelapse"},
    {3, "PhotoNormal"},    {4, "PhotoHdr"},               {5, "PhotoIntervalshooting"},
    {6, "VideoHdr"},       {7, "PhotoBurst"},             {8, "VideoStaticTimelapse"},
    {9, "VideoTimeshift"}, {10, "PhotoAebNightMode"},     {11, "VideoSuperNormal"},
    {12, "VideoLooprecording"}, {13, "PhotoStarlapse"},   {14, "PhotoPanoMode"},
    {15, "VideoFpv"},      {16, "VideoMovie"},            {17, "VideoSlowmotion"}};
constexpr EnumName kLogoType[] = {{0, "UnknownLogoType"}, {1, "NoLogo"}, {2, "InstaLogo"}};
constexpr EnumName kOffsetConvertState[] = {
    {0, "WaterProof"}, {1, "DivingWater"},   {2, "DivingAir"},   {3, "StitchOptimization"},
    {4, "Protect"},    {5, "SphereProtect"}, {6, "FpvProtect"}};

constexpr EnumSpec eHdrState{kHdrState}, eTriggerSource{kTriggerSource}, eEvoStatusMode{kEvoStatusMode},
    eGpsSource{kGpsSource}, eBatteryType{kBatteryType}, eCameraPosture{kCameraPosture},
    eImageFovType{kImageFovType}, eGyroFilterType{kGyroFilterType}, eGyroType{kGyroType},
    eRotateAngle{kRotateAngle}, eSensorDevice{kSensorDevice}, eExpectOutputType{kExpectOutputType},
    eAudioModeType{kAudioModeType}, eSubMediaType{kSubMediaType}, eLogoType{kLogoType},
    eOffsetConvertState{kOffsetConvertState};

constexpr FieldSpec kVector2Fields[] = {{1, "x", Pb::Int32}, {2, "y", Pb::Int32}};
constexpr FieldSpec kGyroIndexFields[] = {{1, "index", Pb::Int32}, {2, "timestamp", Pb::Int64}};
constexpr FieldSpec kFileGroupInfoFields[] = {{1, "type", Pb::Enum, false, &eSubMediaType},
                                              {2, "index", Pb::UInt32},
                                              {3, "identify", Pb::String},
                                              {4, "total", Pb::UInt32}};
constexpr FieldSpec kGyroConfigInfoFields[] = {{1, "acc_range", Pb::UInt32}, {2, "gyro_range", Pb::UInt32}};
constexpr FieldSpec kWindowCropInfoFields[] = {{1, "src_width", Pb::UInt32},
                                               {2, "src_height", Pb::UInt32},
                                               {3, "dst_width", Pb::UInt32},
                                               {4, "dst_height", Pb::UInt32}};
constexpr FieldSpec kExtraUserOptionsFields[] = {
    {1, "filter", Pb::String},
    {2, "befilter", Pb::String},
    {3, "euler", Pb::Bytes},
    {4, "rm_purple", Pb::Bool},
    {5, "gyro_calibrate_mode", Pb::UInt32},
    {6, "euler_enable", Pb::Bool},
    {7, "logo_type", Pb::Enum, false, &eLogoType},
    {8, "adjust_filters", Pb::String},
    {9, "lut_filter", Pb::String},
    {10, "offset_convert_states", Pb::Enum, true, &eOffsetConvertState}};

// These layouts have to be defined before the main table, which takes their addresses.
constexpr MessageLayout mVector2{kVector2Fields}, mGyroIndex{kGyroIndexFields},
    mFileGroupInfo{kFileGroupInfoFields}, mGyroConfigInfo{kGyroConfigInfoFields},
    mWindowCropInfo{kWindowCropInfoFields}, mExtraUserOptions{kExtraUserOptionsFields};

// Changing a name here changes the JSON key, and also detaches any getter that asks for the old
// name: the getter would not fail but quietly return its zero or empty default. Field numbers are
// what the decoder matches against the input.
constexpr FieldSpec kExtraMetadataFields[] = {
    {1, "serial_number", Pb::String},
    {2, "camera_type", Pb::String},
    {3, "fw_version", Pb::String},
    {4, "file_type", Pb::String},
    {5, "offset", Pb::String},
    {6, "ip", Pb::String},
    {7, "creation_time", Pb::UInt64},
    {8, "export_time", Pb::UInt64},
    {9, "file_size", Pb::UInt64},
    {10, "total_time", Pb::UInt32},
    {11, "gps", Pb::Bytes},
    {12, "orientation", Pb::Bytes},
    {13, "user_options", Pb::Message, false, nullptr, &mExtraUserOptions},
    {14, "gyro", Pb::Bytes},
    {15, "hdr_state", Pb::Enum, false, &eHdrState},
    {16, "hdr_identifier", Pb::String},
    {17, "original_offset", Pb::String},
    {18, "trigger_source", Pb::Enum, false, &eTriggerSource},
    {19, "dimension", Pb::Message, false, nullptr, &mVector2},
    {20, "frame_rate", Pb::Int32},
    {21, "image_translate", Pb::Message, false, nullptr, &mVector2},
    {22, "gamma_mode", Pb::String},
    {23, "thumbnail_gyro_index", Pb::Message, true, nullptr, &mGyroIndex},
    {24, "first_frame_timestamp", Pb::Int64},
    {25, "rolling_shutter_time", Pb::Double},
    {26, "file_group_info", Pb::Message, false, nullptr, &mFileGroupInfo},
    {27, "window_crop_info", Pb::Message, false, nullptr, &mWindowCropInfo},
    {28, "gyro_timestamp", Pb::Double},
    {29, "is_has_gyro_timestamp", Pb::Bool},
    {30, "timelapse_interval", Pb::UInt32},
    {31, "gyro_calib", Pb::Bytes},
    {32, "evo_status_mode", Pb::Enum, false, &eEvoStatusMode},
    {33, "evo_status_id", Pb::String},
    {34, "original_offset_3d", Pb::String},
    {35, "gps_sources", Pb::Enum, true, &eGpsSource},
    {36, "first_gps_timestamp", Pb::Int64},
    {37, "orientation_calib", Pb::Bytes},
    {38, "is_collected", Pb::Bool},
    {39, "recycle_time", Pb::UInt64},
    {40, "total_frames", Pb::UInt32},
    {41, "is_selfie", Pb::Bool},
    {42, "is_flowstate_online", Pb::Bool},
    {43, "is_dewarp", Pb::Bool},
    {44, "resolution_size", Pb::Message, false, nullptr, &mVector2},
    {45, "battery_type", Pb::Enum, false, &eBatteryType},
    {46, "cam_posture", Pb::Enum, false, &eCameraPosture},
    {47, "fov_type", Pb::Enum, false, &eImageFovType},
    {48, "distance", Pb::Double},
    {49, "fov", Pb::Double},
    {50, "gyro_filter_type", Pb::Enum, false, &eGyroFilterType},
    {51, "gyro_type", Pb::Enum, false, &eGyroType},
    {52, "media_data_rotate_angel", Pb::Enum, false, &eRotateAngle},
    {53, "offset_v2", Pb::String},
    {54, "offset_v3", Pb::String},
    {55, "original_offset_v2", Pb::String},
    {56, "original_offset_v3", Pb::String},
    {57, "focus_sensor", Pb::Enum, false, &eSensorDevice},
    {58, "expect_output_type", Pb::Enum, false, &eExpectOutputType},
    {59, "timelapse_interval_in_millisecond", Pb::Bool},
    {60, "photo_rot", Pb::Float, true},
    {61, "audio_mode", Pb::Enum, false, &eAudioModeType},
    {62, "is_raw_gyro", Pb::Bool},
    {63, "raw_capture_type", Pb::Int32},
    {64, "pts_type", Pb::Int32},
    {65, "gyro_cfg_info", Pb::Message, false, nullptr, &mGyroConfigInfo},
};
constexpr MessageLayout mExtraMetadata{kExtraMetadataFields};

TelemetryError pbError(const std::string& what) {
    return {ErrorKind::InvalidData, "failed to decode Protobuf message: " + what};
}

// Wire types: 0 varint, 1 fixed 64 bits, 2 length-delimited, 3/4 group start/end, 5 fixed 32 bits.
int wireTypeOf(Pb t) {
    switch (t) {
    case Pb::Double: return 1;
    case Pb::Float: return 5;
    case Pb::String:
    case Pb::Bytes:
    case Pb::Message: return 2;
    default: return 0;
    }
}

// A cursor over borrowed bytes, which must outlive it and the spans it hands out. The reading
// methods check the space left before they advance, so pos_ never passes the end and remaining()
// cannot wrap.
class WireReader {
public:
    explicit WireReader(std::span<const uint8_t> b) : b_(b) {}
    bool atEnd() const { return pos_ >= b_.size(); }
    size_t remaining() const { return b_.size() - pos_; }

    // Collects seven bits per byte, lowest group first, until a byte has its top bit clear. The
    // bytes 0xac 0x02 give 0x2c + (2 << 7) = 44 + 256 = 300.
    uint64_t varint() {
        uint64_t v = 0;
        for (int i = 0; i < 10; ++i) {
            if (atEnd()) throw pbError("buffer underflow");
            const uint8_t byte = b_[pos_++];
            // The tenth byte is shifted by 63, so only its lowest bit fits into 64 bits; a larger
            // value would lose bits.
            if (i == 9 && byte > 1) throw pbError("invalid varint");
            v |= uint64_t(byte & 0x7f) << (7 * i);
            if (!(byte & 0x80)) return v;
        }
        throw pbError("invalid varint");
    }
    // Returns n raw bytes as a number; n must not exceed 8. Copying into the start of a zeroed v
    // gives the right value on a little-endian host: 00 00 80 3f becomes 0x3f800000, the bits of
    // the float 1.0.
    uint64_t fixed(size_t n) {
        if (remaining() < n) throw pbError("buffer underflow");
        uint64_t v = 0;
        std::memcpy(&v, b_.data() + pos_, n);
        pos_ += n;
        return v;
    }
    std::span<const uint8_t> delimited() {
        const uint64_t len = varint();
        // Compared as 64-bit values before the length is narrowed to size_t, so a huge length
        // cannot be cut down to a plausible one.
        if (len > remaining()) throw pbError("buffer underflow");
        auto s = b_.subspan(pos_, size_t(len));
        pos_ += size_t(len);
        return s;
    }
    // Reads the key; returns (field number, wire type).
    std::pair<uint32_t, int> key() {
        // The low three bits hold the wire type and the rest the field number: key 0x12 = 18 gives
        // wire type 2 and number 2.
        const uint64_t k = varint();
        if (k > 0xffffffffull) throw pbError("invalid key value: " + std::to_string(k));
        const int wire = int(k & 7);
        const uint32_t number = uint32_t(k) >> 3;
        if (number == 0) throw pbError("invalid tag value: 0");
        return {number, wire};
    }
    // Steps over one value of a field that the layout does not know, so that newer or foreign
    // fields do not stop the decoding. The bytes still have to be well formed, since the reading
    // methods throw as usual.
    void skip(uint32_t number, int wire, int depth = 0) {
        switch (wire) {
        case 0: varint(); return;
        case 1: fixed(8); return;
        case 2: delimited(); return;
        case 5: fixed(4); return;
        case 3: {
            // Nested groups recurse, so the depth is capped to protect the stack. The outermost
            // group has depth 0, which admits 101 levels before the error.
            if (depth > 100) throw pbError("recursion limit reached");
            for (;;) {
                if (atEnd()) throw pbError("buffer underflow");
                auto [n, w] = key();
                if (w == 4) {
                    // A group is closed only by an end key with its own field number; inner groups
                    // have consumed their end keys in the recursive call.
                    if (n != number) throw pbError("unexpected end group tag");
                    return;
                }
                skip(n, w, depth + 1);
            }
        }
        case 4: throw pbError("unexpected end group tag");
        default: throw pbError("invalid wire type value: " + std::to_string(wire));
        }
    }

private:
    std::span<const uint8_t> b_;
    size_t pos_ = 0;
};

// Declared ahead because decodeField and decodeInto call each other for nested messages.
void decodeInto(const MessageLayout& layout, std::span<const uint8_t> bytes, PbMessage& into);

// Stores the raw bits whatever the numeric type; scalarJson and the getters give them their
// meaning. For a field that is not repeated the earlier value is dropped, so the last one sent
// wins.
void readScalar(const FieldSpec& f, WireReader& r, PbMessage::Field& slot) {
    uint64_t v;
    switch (wireTypeOf(f.type)) {
    case 1: v = r.fixed(8); break;
    case 5: v = r.fixed(4); break;
    default: v = r.varint(); break;
    }
    if (!f.repeated) slot.numbers.clear();
    slot.numbers.push_back(v);
}

void decodeField(const FieldSpec& f, int wire, WireReader& r, PbMessage::Field& slot) {
    const int expected = wireTypeOf(f.type);
    const bool packable = expected != 2;
    // A repeated number may come packed, as one length-delimited run, or as separate values, and
    // both forms append to the same list. A photo_rot block of 8 bytes yields two floats; an empty
    // block adds none but still marks the field present.
    if (f.repeated && packable && wire == 2) {
        WireReader packed(r.delimited());
        while (!packed.atEnd()) readScalar(f, packed, slot);
        slot.present = true;
        return;
    }
    // A known field with the wrong wire type fails the whole decode, unlike an unknown field,
    // which is skipped.
    if (wire != expected)
        throw pbError(std::string(f.name) + ": invalid wire type: " + std::to_string(wire) + " (expected " +
                      std::to_string(expected) + ")");
    slot.present = true;
    switch (f.type) {
    case Pb::String:
    case Pb::Bytes: {
        auto s = r.delimited();
        // Only String is checked for UTF-8; Bytes may hold arbitrary data and is turned into hex
        // when rendered.
        if (f.type == Pb::String && !talvex::isValidUtf8({reinterpret_cast<const char*>(s.data()), s.size()}))
            throw pbError(std::string(f.name) + ": invalid string value: data is not UTF-8 encoded");
        if (!f.repeated) slot.texts.clear();
        slot.texts.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
        return;
    }
    case Pb::Message: {
        auto s = r.delimited();
        // A message sent twice merges into the first; a repeated one appends.
        if (f.repeated || slot.messages.empty()) slot.messages.emplace_back();
        // This recursion needs no depth limit, because it follows the layout tables and the nested
        // layouts contain no messages themselves.
        decodeInto(*f.message, s, slot.messages.back());
        return;
    }
    default: readScalar(f, r, slot); return;
    }
}

void decodeInto(const MessageLayout& layout, std::span<const uint8_t> bytes, PbMessage& into) {
    // Gives each table row a slot. When a second copy of a message is merged, the size is already
    // right and the earlier values stay.
    into.fields.resize(layout.fields.size());
    WireReader r(bytes);
    while (!r.atEnd()) {
        auto [number, wire] = r.key();
        const FieldSpec* f = nullptr;
        size_t at = 0;
        for (; at < layout.fields.size(); ++at)
            if (layout.fields[at].number == number) {
                f = &layout.fields[at];
                break;
            }
        if (!f) {
            r.skip(number, wire);
            continue;
        }
        decodeField(*f, wire, r, into.fields[at]);
    }
}

// A number without a name comes out as a number: for hdr_state, 2 gives "Processed" and 9 gives 9.
// fieldJson depends on this difference to drop unnamed list entries.
Json enumJson(const EnumSpec& e, int32_t v) {
    for (const EnumName& n : e.names)
        if (n.number == v) return n.name;
    return v;
}

Json scalarJson(const FieldSpec& f, uint64_t raw) {
    switch (f.type) {
    case Pb::UInt64: return raw;
    case Pb::Int64: return int64_t(raw);
    case Pb::UInt32: return uint32_t(raw);
    // A negative int32 arrives sign-extended to 64 bits, so keeping the low 32 bits restores it: a
    // raw value of all ones becomes -1.
    case Pb::Int32: return int32_t(uint32_t(raw));
    case Pb::Bool: return raw != 0;
    case Pb::Double: return jsonNumber(std::bit_cast<double>(raw));
    case Pb::Float: return jsonNumber(double(std::bit_cast<float>(uint32_t(raw))));
    case Pb::Enum: return enumJson(*f.enumSpec, int32_t(uint32_t(raw)));
    default: return nullptr;
    }
}

Json render(const MessageLayout& layout, const PbMessage& m);

// Gives an absent field its default: an empty array when repeated, null for a message, empty text,
// and otherwise the value for raw 0, which for an enumeration is the name listed under 0. The
// present flag plays no part, so an absent field and one sent as zero look alike.
Json fieldJson(const FieldSpec& f, const PbMessage::Field& slot) {
    const bool text = f.type == Pb::String || f.type == Pb::Bytes;
    auto textJson = [&](const std::string& s) -> Json {
        return f.type == Pb::Bytes ? Json(bytes_serializer(s)) : Json(s);
    };
    if (f.repeated) {
        Json list = Json::array();
        if (f.type == Pb::Message) {
            for (const PbMessage& m : slot.messages) list.push_back(render(*f.message, m));
        } else if (text) {
            for (const std::string& s : slot.texts) list.push_back(textJson(s));
        } else {
            for (uint64_t raw : slot.numbers) {
                Json v = scalarJson(f, raw);
                // Unnamed values are left out of a list of enumeration values.
                if (f.type == Pb::Enum && !v.is_string()) continue;
                list.push_back(std::move(v));
            }
        }
        return list;
    }
    if (f.type == Pb::Message) return slot.messages.empty() ? Json(nullptr) : render(*f.message, slot.messages.back());
    if (text) return textJson(slot.texts.empty() ? std::string() : slot.texts.back());
    return scalarJson(f, slot.numbers.empty() ? 0 : slot.numbers.back());
}

// Writes a key for each row of the layout, whether or not the field was sent, so the set of keys
// does not depend on the input. A message with fewer slots than rows is read as if the missing
// ones were empty.
Json render(const MessageLayout& layout, const PbMessage& m) {
    Json out = Json::object();
    for (size_t i = 0; i < layout.fields.size(); ++i) {
        static const PbMessage::Field kAbsent;
        const PbMessage::Field& slot = i < m.fields.size() ? m.fields[i] : kAbsent;
        out[layout.fields[i].name] = fieldJson(layout.fields[i], slot);
    }
    return out;
}

// Returns a pointer into m, valid only while m lives unchanged, or null for an unknown name or a
// missing slot. lastNumber accepts that null and turns it into 0.
const PbMessage::Field* fieldNamed(const MessageLayout& layout, const PbMessage& m, std::string_view name) {
    for (size_t i = 0; i < layout.fields.size() && i < m.fields.size(); ++i)
        if (name == layout.fields[i].name) return &m.fields[i];
    return nullptr;
}

uint64_t lastNumber(const PbMessage::Field* f) {
    return f && !f->numbers.empty() ? f->numbers.back() : 0;
}

}  // namespace

// A decoding error leaves by exception, so a caller never gets a partly filled object.
ExtraMetadata ExtraMetadata::decode(std::span<const uint8_t> bytes) {
    ExtraMetadata out;
    decodeInto(mExtraMetadata, bytes, out.message_);
    return out;
}

Json ExtraMetadata::toJson() const { return render(mExtraMetadata, message_); }

bool ExtraMetadata::is_raw_gyro() const { return lastNumber(fieldNamed(mExtraMetadata, message_, "is_raw_gyro")) != 0; }

// Absent only when gyro_cfg_info was not sent. If that message came without acc_range, the result
// is 0.0, so callers must be ready for a zero range.
std::optional<double> ExtraMetadata::acc_range() const {
    const auto* cfg = fieldNamed(mExtraMetadata, message_, "gyro_cfg_info");
    if (!cfg || cfg->messages.empty()) return std::nullopt;
    return double(uint32_t(lastNumber(fieldNamed(mGyroConfigInfo, cfg->messages.back(), "acc_range"))));
}

// Follows the same rule as acc_range: a configuration without this field gives 0.0, not an absent
// value.
std::optional<double> ExtraMetadata::gyro_range() const {
    const auto* cfg = fieldNamed(mExtraMetadata, message_, "gyro_cfg_info");
    if (!cfg || cfg->messages.empty()) return std::nullopt;
    return double(uint32_t(lastNumber(fieldNamed(mGyroConfigInfo, cfg->messages.back(), "gyro_range"))));
}

double ExtraMetadata::rolling_shutter_time() const {
    // The slot holds the eight bytes of the double as an integer, so the bits are reinterpreted
    // rather than converted. An absent field has raw value 0, which is 0.0.
    return std::bit_cast<double>(lastNumber(fieldNamed(mExtraMetadata, message_, "rolling_shutter_time")));
}

int64_t ExtraMetadata::first_frame_timestamp() const {
    // Returns 0 both for an absent field and for a timestamp sent as 0.
    return int64_t(lastNumber(fieldNamed(mExtraMetadata, message_, "first_frame_timestamp")));
}

double ExtraMetadata::gyro_timestamp() const {
    return std::bit_cast<double>(lastNumber(fieldNamed(mExtraMetadata, message_, "gyro_timestamp")));
}

bool ExtraMetadata::is_has_gyro_timestamp() const {
    return lastNumber(fieldNamed(mExtraMetadata, message_, "is_has_gyro_timestamp")) != 0;
}

// Works for String fields as well, since both kinds are kept in texts. An unknown name, an absent
// field and an empty value all return an empty string.
std::string ExtraMetadata::bytesField(std::string_view name) const {
    const auto* f = fieldNamed(mExtraMetadata, message_, name);
    return f && !f->texts.empty() ? f->texts.back() : std::string();
}

std::string bytes_serializer(std::span<const uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // The high half of the byte goes first, so 0x3f becomes "3f".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// Needs 56 bytes: a 64-bit timestamp, then six doubles. Shorter input becomes an end-of-data
// TelemetryError, and bytes after the 56th are not looked at.
Json parse_gyro(std::span<const uint8_t> bytes) {
    talvex::ByteReader r(bytes);
    try {
        const uint64_t timestamp = r.u64();
        Json numbers = Json::array();
        for (int i = 0; i < 6; ++i) numbers.push_back(jsonNumber(r.f64()));
        Json out;
        out["numbers"] = std::move(numbers);
        out["timestamp"] = timestamp;
        return out;
    } catch (const talvex::TruncatedInput&) {
        throw TelemetryError::endOfData();
    }
}

// Takes the same 56 bytes as parse_gyro but in another order: the six doubles come first and the
// timestamp last. The reads advance the reader, so their order is the format.
Json parse_gyro_calib(std::span<const uint8_t> bytes) {
    talvex::ByteReader r(bytes);
    try {
        Json numbers = Json::array();
        for (int i = 0; i < 6; ++i) numbers.push_back(jsonNumber(r.f64()));
        Json out;
        out["numbers"] = std::move(numbers);
        out["unix_timestamp"] = r.u64();
        return out;
    } catch (const talvex::TruncatedInput&) {
        throw TelemetryError::endOfData();
    }
}

// Refuses whitespace and an opening parenthesis anywhere before talvex::parseDouble sees the text,
// so "1.5 " is absent rather than 1.5.
std::optional<double> parseDecimal(std::string_view text) {
    for (char c : text)
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '(') return std::nullopt;
    return talvex::parseDouble(text);
}

// Splits at underscores and parses each piece: "2_1.5_3" gives the numbers 2, 1.5 and 3. One bad
// piece fails the whole text, so no partial list is returned.
Json parse_offset(std::string_view text) {
    if (text.empty()) throw TelemetryError(ErrorKind::InvalidData, "empty offset");
    Json out = Json::array();
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('_', start);
        // Without a further underscore the length is npos, which takes the rest of the text. After
        // a trailing underscore that rest is empty, and parseDecimal still has to judge it.
        const std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
        auto v = parseDecimal(piece);
        if (!v) throw TelemetryError(ErrorKind::InvalidData, "invalid float literal");
        out.push_back(jsonNumber(*v));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace clipsift

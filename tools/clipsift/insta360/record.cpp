/*
 * Turns the bytes of one trailer record into tags, choosing the decoder by record id. Metadata and
 * IMU records are decoded at once, since the first leaves sample format, ranges and time origins
 * in the reader and the second needs the format and ranges. Metadata therefore has to be decoded
 * before raw IMU data. Exposure, GPS, timelapse, analysis, anchor and time-map records are only
 * copied, together with a pointer to their decoder, and cost nothing until their value is asked
 * for. The decoders read until the data is used up, so a partial sample at the end raises an error
 * instead of being dropped.
 */
#include "tools/clipsift/insta360/record.h"

#include <cmath>

#include "engine/core/common/binio.h"
#include "tools/clipsift/insta360/extra_info.h"
#include "tools/clipsift/insta360/mod.h"

namespace clipsift {

namespace {

using talvex::ByteReader;

// Runs a decoder body, turning a read past the data's end into the reader's error.
template <typename F>
auto guarded(F&& body) -> decltype(body()) {
    // Only TruncatedInput is translated, so callers can handle a short record as a TelemetryError;
    // other exceptions pass through unchanged.
    try {
        return body();
    } catch (const talvex::TruncatedInput&) {
        throw TelemetryError::endOfData();
    }
}

// A sample is a u64 time, three accelerometer values and three gyroscope values: 8 + 6 × 2 = 20
// bytes raw, or 8 + 6 × 8 = 56 bytes as doubles. The format comes from the reader's state, not
// from the data, so bytes read under the wrong flag give wrong samples or an error.
TagMap imuRecord(const Insta360& state, std::span<const uint8_t> data, const InputOptions& options) {
    const bool raw = state.is_raw_gyro;
    const size_t sampleSize = raw ? kRawImuSampleSize : kImuSampleSize;
    std::vector<TimeVector3> acc, gyro;
    // The division rounds down. A stray byte at the end, as in 113 bytes, still starts a third
    // pass of the loop, whose first read throws.
    acc.reserve(data.size() / sampleSize);
    gyro.reserve(data.size() / sampleSize);
    guarded([&] {
        ByteReader r(data);
        while (!r.atEnd()) {
            // Gives seconds for 56-byte samples, which count milliseconds. Raw samples count
            // microseconds, so theirs are still milliseconds here, and process_map has to finish
            // the conversion.
            const double t = double(r.u64()) / 1000.0;
            double a[3], g[3];
            if (raw) {
                // Raw words are unsigned with zero at 32768: 0 gives -32768, 32768 gives 0 and
                // 65535 gives 32767.
                for (double& v : a) v = double(r.u16()) - 32768.0;
                for (double& v : g) v = double(r.u16()) - 32768.0;
            } else {
                for (double& v : a) v = r.f64();
                for (double& v : g) v = r.f64();
            }
            acc.push_back({t, a[0], a[1], a[2]});
            gyro.push_back({t, g[0], g[1], g[2]});
        }
        return 0;
    });
    TagMap map;
    insertTag(map, {GroupId::Accelerometer, TagId::data(), "Accelerometer data", std::move(acc)}, options);
    insertTag(map, {GroupId::Gyroscope, TagId::data(), "Gyroscope data", std::move(gyro)}, options);
    insertTag(map, {GroupId::Accelerometer, TagId::unit(), "Accelerometer unit", std::string("g")}, options);
    insertTag(map, {GroupId::Gyroscope, TagId::unit(), "Gyroscope unit", std::string(raw ? "deg/s" : "rad/s")},
              options);
    // Raw samples stay in sensor counts, and the scale tag tells how many counts make one unit. A
    // range of 8 g gives 32768 / 8 = 4096; without ranges the defaults match 2000 deg/s and 16 g.
    if (raw) {
        const double gyroScale = state.gyro_range ? 32768.0 / *state.gyro_range : 16.384;
        const double accScale = state.acc_range ? 32768.0 / *state.acc_range : 2048.0;
        insertTag(map, {GroupId::Gyroscope, TagId::scale(), "Gyroscope scale", gyroScale}, options);
        insertTag(map, {GroupId::Accelerometer, TagId::scale(), "Accelerometer scale", accScale}, options);
    }
    return map;
}

// Fills the reader fields that imuRecord and process_map use later, then returns the whole
// metadata as a single JSON tag.
TagMap metadataRecord(Insta360& state, std::span<const uint8_t> data, const InputOptions& options) {
    const ExtraMetadata meta = ExtraMetadata::decode(data);
    state.is_raw_gyro = meta.is_raw_gyro();
    // Both ranges hang on the gyroscope's: without it, the two fields keep what they held before.
    if (auto gyroRange = meta.gyro_range()) {
        state.gyro_range = gyroRange;
        state.acc_range = meta.acc_range();
    }
    Json json = meta.toJson();

    // The span only views the string, which must live until the parser returns; a temporary passed
    // in the same expression does.
    auto asBytes = [](const std::string& s) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    // Readable forms replace the raw renderings where their parsers succeed.
    try {
        // The right side of an assignment is evaluated first, so when the parser throws, the key
        // keeps the form toJson gave it and none is added.
        json["gyro_calib"] = parse_gyro_calib(asBytes(meta.bytesField("gyro_calib")));
    } catch (const TelemetryError&) {
    }
    try {
        json["gyro"] = parse_gyro(asBytes(meta.bytesField("gyro")));
    } catch (const TelemetryError&) {
    }
    // Each key has its own try block, so one unreadable offset does not keep the others from being
    // replaced.
    for (const char* key :
         {"offset", "offset_v2", "offset_v3", "original_offset", "original_offset_v2", "original_offset_v3"}) {
        try {
            json[key] = parse_offset(meta.bytesField(key));
        } catch (const TelemetryError&) {
        }
    }
    state.rolling_shutter_time = meta.rolling_shutter_time();
    // Set for every metadata record, whereas the gyro timestamp below counts only if its flag is
    // on and is cleared otherwise.
    state.first_frame_timestamp = double(meta.first_frame_timestamp());
    state.gyro_timestamp = meta.is_has_gyro_timestamp() ? std::optional<double>(meta.gyro_timestamp()) : std::nullopt;

    TagMap map;
    insertTag(map, {GroupId::Default, TagId::metadata(), "Extra metadata", std::move(json)}, options);
    return map;
}

// Copies the bytes into the tag, because decoding may happen after the buffer behind data is gone.
// Malformed content therefore surfaces at the first get(), not here.
template <typename T>
TagMap deferredTag(GroupId group, TagId id, const char* description, std::span<const uint8_t> data,
                   T (*decode)(std::span<const uint8_t>), const InputOptions& options) {
    TagMap map;
    insertTag(map,
              {group, std::move(id), description,
               Deferred<T>(std::vector<uint8_t>(data.begin(), data.end()), decode)},
              options);
    return map;
}

TagMap fileTag(const char* name, const char* description, std::span<const uint8_t> data,
               const InputOptions& options) {
    TagMap map;
    insertTag(map, {GroupId::Default, TagId::file(name), description, std::vector<uint8_t>(data.begin(), data.end())},
              options);
    return map;
}

}  // namespace

// Samples are 16 bytes: a u64 time, divided by 1000, and the exposure as a double.
std::vector<TimeScalar> decodeExposure(std::span<const uint8_t> data) {
    return guarded([&] {
        std::vector<TimeScalar> out;
        out.reserve(data.size() / 16);
        ByteReader r(data);
        while (!r.atEnd()) {
            const double t = double(r.u64()) / 1000.0;
            out.push_back({t, r.f64()});
        }
        return out;
    });
}

std::vector<double> decodeTimelapse(std::span<const uint8_t> data) {
    return guarded([&] {
        std::vector<double> out;
        out.reserve(data.size() / 8);
        ByteReader r(data);
        while (!r.atEnd()) out.push_back(double(r.u64()) / 1000.0);
        return out;
    });
}

// Samples are packed without padding, 53 bytes each: 8 + 2 + 1 for time and status, 8 + 1 twice
// for the coordinates with their letters, and three doubles.
std::vector<GpsData> decodeGps(std::span<const uint8_t> data) {
    return guarded([&] {
        std::vector<GpsData> out;
        out.reserve(data.size() / 53);
        ByteReader r(data);
        while (!r.atEnd()) {
            GpsData g;
            const uint64_t seconds = r.u64();
            const uint16_t millis = r.u16();
            g.unix_timestamp = double(seconds) + double(millis) / 1000.0;
            g.is_acquired = r.u8() == 'A';
            g.lat = r.f64();
            // Takes the magnitude before negating, so a latitude already stored as negative with
            // 'S' does not flip to the north.
            if (r.u8() == 'S') g.lat = -std::fabs(g.lat);
            g.lon = r.f64();
            if (r.u8() == 'W') g.lon = -std::fabs(g.lon);
            // Converts metres per second to kilometres per hour: 10 becomes 36.
            g.speed = r.f64() * 3.6;
            g.track = r.f64();
            g.altitude = r.f64();
            out.push_back(g);
        }
        return out;
    });
}

std::vector<TimedJson> decodeCameraAnalysis(std::span<const uint8_t> data) {
    return guarded([&] {
        std::vector<TimedJson> out;
        out.reserve(data.size() / 48);
        ByteReader r(data);
        while (!r.atEnd()) {
            const double t = double(r.u32());
            Json o;
            o["ev_target"] = jsonNumber(double(r.f32()));
            o["exp_time"] = jsonNumber(double(r.f32()));
            o["data_stat"] = r.u32();
            const uint32_t v = r.u32();
            o["luma_wg_grid"] = v & 0x7f;
            o["luma_wg_y"] = (v >> 7) & 0x7f;
            o["sum_wg_y"] = (v >> 14) & 0x1f;
            // The 13 bits left reach at most 8191, so the product fits in 32 bits. The shift
            // divides by 64 and rounds down: 128 gives 12800 / 64 = 200.
            o["iso_value"] = ((v >> 19) * 100) >> 6;
            // Brings the reader to the full 48 bytes; without it the next sample would start
            // inside this one.
            r.skip(28);
            out.push_back({t, std::move(o)});
        }
        return out;
    });
}

std::vector<Json> decodeAnchors(std::span<const uint8_t> data) {
    return guarded([&] {
        std::vector<Json> out;
        ByteReader r(data);
        while (!r.atEnd()) {
            const uint8_t type = r.u8();
            const uint32_t count = r.u32();
            // These two types store two integers per entry, the others one. A wrong choice here
            // would shift every block that follows.
            const bool pairs = type == 2 || type == 18;
            Json list = Json::array();
            // The list grows entry by entry, so a count larger than the data holds ends in a read
            // error, not in one huge allocation.
            for (uint32_t i = 0; i < count; ++i) {
                Json item = Json::array();
                item.push_back(r.u64());
                if (pairs) item.push_back(r.u64());
                list.push_back(std::move(item));
            }
            // The block's header is already consumed, so an empty block can be dropped without
            // losing the place of the next.
            if (count == 0) continue;
            Json block;
            block["type"] = type;
            block["timestampType"] = 0;
            block["timestampList"] = std::move(list);
            out.push_back(std::move(block));
        }
        return out;
    });
}

std::vector<TimeScalar> decodeTimeMap(std::span<const uint8_t> data) {
    return guarded([&] {
        ByteReader r(data);
        r.u32();
        // Held in 64 bits so that the multiplication below is done at that width.
        const uint64_t n = r.u32();
        r.u32();
        r.u32();
        r.skip(n * 32);  // at most 2^37: never wraps
        r.skip(8);
        std::vector<TimeScalar> out;
        out.reserve(r.remaining() / 16);
        while (!r.atEnd()) {
            const double t = r.f64();
            out.push_back({t, r.f64()});
        }
        return out;
    });
}

std::string hexDump(std::span<const uint8_t> data) {
    static constexpr char kHex[] = "0123456789abcdef";
    // At most 256 bytes are shown, which keeps the warning short for large records. Bytes 01 02 03
    // give the line "0000: 01 02 03", and empty data gives an empty string.
    const size_t n = std::min<size_t>(data.size(), 256);
    std::string out;
    for (size_t line = 0; line < n; line += 16) {
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(line >> shift) & 15]);
        out += ':';
        for (size_t i = line; i < std::min(n, line + 16); ++i) {
            out += ' ';
            out.push_back(kHex[data[i] >> 4]);
            out.push_back(kHex[data[i] & 15]);
        }
        out += '\n';
    }
    return out;
}

TagMap Insta360::parse_record(uint8_t id, uint8_t format, uint32_t version, std::span<const uint8_t> data,
                              IndexMap* index, const InputOptions& options) {
    using namespace record_id;
    switch (id) {
    case kIndex:
        guarded([&] {
            ByteReader r(data);
            while (!r.atEnd()) {
                const uint8_t entryId = r.u8();
                r.u8();
                const uint32_t size = r.u32();
                const uint32_t offset = r.u32();
                // Id 0 is the index itself and is left out. A repeated id keeps its last entry,
                // and a null index still has the data read to its end, so a length that is no
                // multiple of ten throws either way.
                if (index && entryId != 0) (*index)[entryId] = {offset, size};
            }
            return 0;
        });
        return {};
    case kMetadata: return metadataRecord(*this, data, options);
    case kThumbnail: return fileTag("thumbnail.h264", "Thumbnail", data, options);
    case kImu: return imuRecord(*this, data, options);
    case kExposure:
    case kExposure2:
        // Both exposure ids lead to the same group and tag id.
        return deferredTag(GroupId::Exposure, TagId::data(), "Shutter speed", data, &decodeExposure, options);
    case kThumbnailExt: return fileTag("thumbnail-ext.h264", "ThumbnailExt", data, options);
    case kTimelapse:
        return deferredTag(GroupId::Default, TagId::custom("Timestamps"), "Timelapse timestamps", data,
                           &decodeTimelapse, options);
    case kGps: return deferredTag(GroupId::GPS, TagId::data(), "GPS data", data, &decodeGps, options);
    case kCameraAnalysis:
        return deferredTag(GroupId::Default, TagId::custom("AAAData"), "AAA data", data, &decodeCameraAnalysis,
                           options);
    case kAnchors:
        return deferredTag(GroupId::Default, TagId::custom("Anchors"), "Anchors (highlight) data", data,
                           &decodeAnchors, options);
    case kTimeMap:
        return deferredTag(GroupId::Default, TagId::custom("TimeMap"), "TimeMap", data, &decodeTimeMap, options);
    default:
        // An unknown id is no failure: it adds no tags and the walk can go on. The message and its
        // dump are built only if someone listens.
        if (options.warn)
            options.warn("Unknown Insta360 record: " + std::to_string(id) + ", size: " + std::to_string(data.size()) +
                         ", format: " + std::to_string(format) + ", " + hexDump(data));
        return {};
    }
}

}  // namespace clipsift

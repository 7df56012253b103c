/*
 * Finds the trailer at the end of a file, reads its records and turns them into one SampleInfo.
 * parse checks the footer, then takes the records either from the index record or, without a
 * usable index, by walking backwards from the last one. Each record goes through parse_record, and
 * its tags are merged into one map. process_map must run after that, because it combines the
 * metadata tag and reader members such as is_raw_gyro with the samples of other records: it sets
 * the axis order, builds the lens profile and shifts the times.
 */
#include "tools/clipsift/insta360/mod.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/core/common/binio.h"

namespace clipsift {

namespace {

using talvex::checkedAdd;

// Static storage, so the span that possible_extensions returns stays valid after the call.
constexpr std::string_view kExtensions[] = {"mp4", "mov", "dido"};

// Copies instead of casting the pointer, because the size field at header + 2 need not be aligned.
// The caller provides four readable bytes, and the host is taken to be little-endian.
uint32_t le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

TelemetryError damaged(const std::string& what) { return {ErrorKind::InvalidData, what}; }

// Moves the tags of one record into the map. When two records carry the same group and id, the one
// merged later wins, so the order of the calls in parse matters.
void mergeInto(TagMap& collected, TagMap&& record) {
    for (auto& [group, tags] : record) {
        GroupMap& into = collected[group];
        for (auto& [id, tag] : tags) into.insert_or_assign(id, std::move(tag));
    }
}

// Reports the stream position as a share of the file. An empty callback is allowed, and the size
// test avoids dividing by zero.
void reportProgress(const ProgressFn& progress, const ByteSource& stream, uint64_t size) {
    if (progress && size > 0) progress(double(stream.position()) / double(size));
}

// A null flag means that the caller cannot cancel.
bool cancelled(const CancelFlag& cancel) { return cancel && cancel->load(); }

// A JSON integer that fits an unsigned 64-bit value.
std::optional<uint64_t> unsignedOf(const Json& j) {
    // Comes first because is_number_integer is also true for unsigned values; one above the
    // int64_t maximum would otherwise turn negative and be refused.
    if (j.is_number_unsigned()) return j.get<uint64_t>();
    if (j.is_number_integer()) {
        const int64_t v = j.get<int64_t>();
        if (v >= 0) return uint64_t(v);
    }
    return std::nullopt;
}

// Float to unsigned as a saturating cast: NaN gives 0, out-of-range values the bound.
uint64_t saturatingUnsigned(double v) {
    // Written as a negation so that NaN, which fails every comparison, ends up here along with
    // zero and negative values.
    if (!(v > 0)) return 0;
    // As a double this literal is 2 to the power 64, the first value the cast below cannot
    // represent; casting it would be undefined.
    if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return uint64_t(v);
}

}  // namespace

std::span<const std::string_view> Insta360::possible_extensions() { return kExtensions; }

// The size is the length of the whole file. A missing signature throws NotFound, while a trailer
// with impossible sizes throws InvalidData, so a caller can tell a foreign file from a damaged
// one. Cancelling does not throw: the records read so far are still processed and returned.
std::vector<SampleInfo> Insta360::parse(ByteSource& stream, uint64_t size, const ProgressFn& progress,
                                        const CancelFlag& cancel, const InputOptions& options) {
    using namespace trailer;
    uint8_t footer[kFooterSize];
    seekFromEnd(stream, size, kFooterSize);
    stream.read(footer, sizeof footer);
    if (std::memcmp(footer + kSignatureOffset, kSignature.data(), kSignature.size()) != 0)
        throw TelemetryError(ErrorKind::NotFound, "");

    // Widened to 64 bits so that the sums of distances and record sizes below cannot wrap around.
    const uint64_t trailerSize = le32(footer + kSizeOffset);
    const uint32_t version = le32(footer + kVersionOffset);
    // Every size below is checked against the trailer, and the trailer against
    // the file, so nothing is read or allocated beyond the bytes that exist.
    if (trailerSize > size) throw damaged("trailer larger than the file");

    TagMap collected;
    std::vector<uint8_t> data;
    // A trailer of 78 bytes or less has no room for a record header.
    if (trailerSize > kLastHeaderDistance) {
        // Stays true unless an index with at least one entry is found.
        bool walkBack = true;
        uint8_t lastId = 0;
        // A header holds the format byte, the id byte and a four-byte size. Starting one byte into
        // the last header skips the format, so the next reads give the id and then the size.
        seekFromEnd(stream, size, kLastHeaderDistance - 1);
        stream.read(&lastId, 1);
        if (lastId == 0) {
            uint8_t sizeBytes[4];
            stream.read(sizeBytes, 4);
            const uint64_t indexSize = le32(sizeBytes);
            if (kLastHeaderDistance + indexSize > trailerSize) throw damaged("index record outside the trailer");
            // A record's data lies directly before its header. With an index of 100 bytes the data
            // starts 78 + 100 = 178 bytes from the end of the file.
            seekFromEnd(stream, size, kLastHeaderDistance + indexSize);
            data.resize(size_t(indexSize));
            stream.read(data.data(), data.size());
            IndexMap index;
            parse_record(0, 0, version, data, &index, options);  // its tags are not kept
            if (!index.empty()) {
                walkBack = false;
                // Offsets in the index count from the start of the trailer, not of the file.
                const uint64_t base = size - trailerSize;
                for (const auto& [id, where] : index) {
                    if (cancelled(cancel)) break;
                    const auto [offset, dataSize] = where;
                    // The entry covers the data and the header behind it. The bound is tested
                    // before the resize, so a false size cannot cause a huge allocation.
                    const auto end = checkedAdd(uint64_t(offset), uint64_t(dataSize) + kHeaderSize);
                    if (!end || *end > trailerSize) throw damaged("indexed record outside the trailer");
                    stream.seek(base + offset);
                    reportProgress(progress, stream, size);
                    data.resize(dataSize);
                    stream.read(data.data(), data.size());
                    uint8_t header[kHeaderSize];
                    stream.read(header, sizeof header);
                    const uint8_t format = header[0];
                    const uint8_t readId = header[1];
                    // The header has to confirm what the index says about size and id. An entry
                    // that disagrees is skipped without an error, and the remaining entries are
                    // still read.
                    if (le32(header + 2) != dataSize || readId == 0 || readId != id) continue;
                    mergeInto(collected, parse_record(readId, format, version, data, nullptr, options));
                }
            }
        }
        if (walkBack) {
            // Distance from the end of the file to the start of the current record's header.
            uint64_t p = kLastHeaderDistance;
            while (p < trailerSize) {
                seekFromEnd(stream, size, p);
                if (cancelled(cancel)) break;
                reportProgress(progress, stream, size);
                uint8_t header[kHeaderSize];
                stream.read(header, sizeof header);
                const uint8_t format = header[0];
                const uint8_t id = header[1];
                const uint64_t dataSize = le32(header + 2);
                if (p + dataSize > trailerSize) throw damaged("record outside the trailer");
                seekFromEnd(stream, size, p + dataSize);
                data.resize(size_t(dataSize));
                stream.read(data.data(), data.size());
                mergeInto(collected, parse_record(id, format, version, data, nullptr, options));
                // The next header ends where this record's data begins. Adding the header size
                // also moves p forward for a record without data, so the loop ends.
                p += dataSize + kHeaderSize;
            }
        }
    }

    process_map(collected, options);
    SampleInfo info;
    info.tag_map = std::move(collected);
    std::vector<SampleInfo> out;
    out.push_back(std::move(info));
    return out;
}

// Picks the axis order by the exact model name, so "Insta360 GO 3S" does not fall under "Insta360
// GO 3". An unlisted name gets the same answer as the final line, and a missing model differs only
// in being tested first. The results are literals and need no owner.
std::string_view imuOrientationFor(const std::optional<std::string>& model, bool hasOffsetV3) {
    if (!model) return hasOffsetV3 ? "Xyz" : "yXZ";
    const std::string& m = *model;
    if (m == "Insta360 X4" || m == "Insta360 X5") return hasOffsetV3 ? "yzX" : "yXZ";
    if (m == "Insta360 GO 2" || m == "Insta360 GO 3") return hasOffsetV3 ? "XYZ" : "yXZ";
    if (m == "Insta360 GO 3S") return "yXZ";
    if (m == "Insta360 GO Ultra") return hasOffsetV3 ? "YxZ" : "yXZ";
    if (m == "Insta360 Go") return hasOffsetV3 ? "Xyz" : "xyZ";
    if (m == "Insta360 OneRS") return hasOffsetV3 ? "Xyz" : "yxz";
    if (m == "Insta360 ONE X2") return hasOffsetV3 ? "Xyz" : "xZy";
    return hasOffsetV3 ? "Xyz" : "yXZ";
}

// Changes the map in place. It must run once per set of records, since a second run would subtract
// the time offsets again.
void Insta360::process_map(TagMap& map, const InputOptions& options) {
    const Json* meta = nullptr;
    if (const TagDescription* t = findTag(map, GroupId::Default, TagId::metadata()))
        if (const Json* j = std::get_if<Json>(&t->value); j && j->is_object()) meta = j;

    // Cleared first so that a reader used for a second file does not keep the model of the first.
    model.reset();
    if (meta) {
        auto it = meta->find("camera_type");
        if (it != meta->end() && it->is_string()) model = it->get<std::string>();
    }

    bool hasV3 = false;
    if (meta) {
        auto it = meta->find("offset_v3");
        // The field is an array only if its text could be parsed; otherwise it is still a string.
        // A list of 20 numbers is enough here, but the lens profile below asks for 21.
        hasV3 = it != meta->end() && it->is_array() && it->size() > 19;
    }

    const std::string orientation(imuOrientationFor(model, hasV3));
    for (GroupId g : {GroupId::Gyroscope, GroupId::Accelerometer}) {
        auto group = map.find(g);
        if (group == map.end()) continue;
        // Set directly: the keep and drop sets do not apply to the axis order.
        group->second.insert_or_assign(TagId::orientation(),
                                       TagDescription{g, TagId::orientation(), "IMU orientation", orientation});
    }

    if (meta) {
        auto dim = meta->find("dimension");
        auto crop = meta->find("window_crop_info");
        auto v3 = meta->find("offset_v3");
        if (dim != meta->end() && dim->is_object() && crop != meta->end() && crop->is_object() &&
            v3 != meta->end() && v3->is_array()) {
            // Gives nothing for a key that is absent, negative or not an integer, and then no
            // profile is built.
            auto field = [](const Json& obj, const char* key) -> std::optional<uint64_t> {
                auto f = obj.find(key);
                return f == obj.end() ? std::nullopt : unsignedOf(*f);
            };
            auto w = field(*dim, "x"), h = field(*dim, "y");
            auto sw = field(*crop, "src_width"), sh = field(*crop, "src_height");
            auto dw = field(*crop, "dst_width"), dh = field(*crop, "dst_height");
            std::vector<double> offsets;
            for (const Json& e : *v3)
                if (e.is_number()) offsets.push_back(e.get<double>());
            // insert_lens_profile indexes the list up to 18 without checking, so this test is what
            // keeps it in range.
            if (w && h && sw && sh && dw && dh && offsets.size() >= 21) {
                insert_lens_profile(map, uint32_t(*w), uint32_t(*h), uint32_t(*dw), uint32_t(*dh), offsets,
                                    options);
            }
        }
    }

    const double first = first_frame_timestamp ? *first_frame_timestamp / 1000.0 : 0.0;
    const double gyro = gyro_timestamp ? *gyro_timestamp / 1000.0 : 0.0;
    for (GroupId g : {GroupId::Gyroscope, GroupId::Accelerometer, GroupId::Exposure}) {
        TagDescription* tag = findTag(map, g, TagId::data());
        if (!tag) continue;
        if (auto* triples = std::get_if<std::vector<TimeVector3>>(&tag->value)) {
            for (TimeVector3& s : *triples) {
                // The order of the steps matters. For raw data with a first frame of 2000000 and a
                // gyro timestamp of 12.5, a time of 5000 becomes 5000 - 2000 = 3000, then 3.0,
                // then 3.0 - 0.0125 = 2.9875.
                s.t -= first;
                if (is_raw_gyro) s.t /= 1000.0;
                s.t -= gyro;
            }
        } else if (auto* deferred = std::get_if<Deferred<std::vector<TimeScalar>>>(&tag->value)) {
            try {
                // get() is evaluated once, before the first element changes, so a failure cannot
                // leave the list half shifted. Exposure times do not have the gyro offset
                // subtracted.
                for (TimeScalar& s : deferred->get()) {
                    s.t -= first;
                    if (is_raw_gyro) s.t /= 1000.0;
                }
            } catch (const TelemetryError&) {
                // An exposure list that does not decode keeps its times; the IMU matters more.
            }
        }
    }
}

// Builds the lens tag from the offset_v3 numbers and then rotates the IMU samples by the angles in
// the same list. Needs the model member, which process_map sets beforehand.
void Insta360::insert_lens_profile(TagMap& map, uint32_t w, uint32_t h, uint32_t dw, uint32_t dh,
                                   const std::vector<double>& o, const InputOptions& options) {
    std::string cameraModel = model.value_or("");
    for (size_t at; (at = cameraModel.find("Insta360 ")) != std::string::npos;) cameraModel.erase(at, 9);
    const double k = (cameraModel == "X4" || cameraModel == "X5") ? 2.0 : 1.0;

    const double W = w, H = h;
    const uint64_t ratio = saturatingUnsigned(W / H * 100.0);
    // The ratio is cut to whole hundredths, so 4000 x 3000 gives 133 and an output height of 4000
    // / 1.7777… = 2250. A 3840 x 2160 frame gives 177 and keeps its height.
    const uint64_t outputHeight =
        (ratio == 100 || ratio == 133) ? saturatingUnsigned(std::round(W / 1.7777777777777)) : uint64_t(h);

    // Scales from the cropped size to the full one: with w 5760 and dw 2880 the divisor is 0.5, so
    // 1520.5 becomes 3041.
    const double fx = o[2] / (double(dw) / W);
    const double fy = o[3] / (double(dh) / H);
    // The factor k applies to x alone. For an X4 with W 5760 and o[17] 11520 it is 5760 / 11520 *
    // 2 = 1, which leaves o[4] unchanged.
    const double cx = o[4] * (W / o[17] * k);
    const double cy = o[5] * (H / o[18]);

    Json profile;
    profile["calibrated_by"] = "Insta360";
    profile["camera_brand"] = "Insta360";
    profile["camera_model"] = cameraModel;
    profile["calib_dimension"] = Json{{"w", w}, {"h", h}};
    profile["orig_dimension"] = Json{{"w", w}, {"h", h}};
    profile["output_dimension"] = Json{{"w", w}, {"h", outputHeight}};
    profile["frame_readout_time"] = rolling_shutter_time ? jsonNumber(*rolling_shutter_time) : Json(nullptr);
    profile["official"] = true;
    profile["asymmetrical"] = true;
    Json fisheye;
    fisheye["camera_matrix"] = Json::array({Json::array({jsonNumber(fx), 0.0, jsonNumber(cx)}),
                                            Json::array({0.0, jsonNumber(fy), jsonNumber(cy)}),
                                            Json::array({0.0, 0.0, 1.0})});
    // The order is not that of the list: o[1] goes last, after o[12] to o[16].
    fisheye["distortion_coeffs"] = Json::array(
        {jsonNumber(o[12]), jsonNumber(o[13]), jsonNumber(o[14]), jsonNumber(o[15]), jsonNumber(o[16]), jsonNumber(o[1])});
    profile["fisheye_params"] = std::move(fisheye);
    profile["distortion_model"] = "insta360";
    Json sync;
    sync["initial_offset"] = 0;
    sync["initial_offset_inv"] = false;
    sync["search_size"] = 0.3;
    sync["max_sync_points"] = 5;
    sync["every_nth_frame"] = 1;
    sync["time_per_syncpoint"] = 0.5;
    sync["do_autosync"] = false;
    profile["sync_settings"] = std::move(sync);
    profile["calibrator_version"] = "---";
    // Goes through insertTag with the options, unlike the orientation tag. The rotation below
    // happens whatever the options say.
    insertTag(map, TagDescription{GroupId::Lens, TagId::data(), "Lens profile", std::move(profile)}, options);

    auto nonZero = [](double v) { return !std::isnan(v) && v != 0.0; };
    // Three zero angles would give the identity matrix, so the samples are left alone. NaN counts
    // as zero in this test.
    if (!nonZero(o[6]) && !nonZero(o[7]) && !nonZero(o[8])) return;
    constexpr double kDegToRad = 0.017453292519943295;
    const double a = o[6] * kDegToRad, b = o[7] * kDegToRad, g = o[8] * kDegToRad;
    const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
    const double cg = std::cos(g), sg = std::sin(g);
    // Rz(g) * Ry(b) * Rx(a): about x first, then y, then z.
    const double r[3][3] = {
        {cb * cg, sa * sb * cg - ca * sg, sa * sg + ca * sb * cg},
        {cb * sg, ca * cg + sa * sb * sg, ca * sb * sg - sa * cg},
        {-sb, sa * cb, ca * cb},
    };
    // Turns each vector by the matrix and leaves its time as it is. With o[6] at 90 and the other
    // angles 0, (0, 1, 0) becomes (0, 0, 1), up to rounding.
    for (GroupId group : {GroupId::Gyroscope, GroupId::Accelerometer}) {
        TagDescription* tag = findTag(map, group, TagId::data());
        if (!tag) continue;
        auto* triples = std::get_if<std::vector<TimeVector3>>(&tag->value);
        if (!triples) continue;
        for (TimeVector3& s : *triples) {
            // Copied first, because the second and third rows still need the old x and y after s.x
            // and s.y are overwritten.
            const double x = s.x, y = s.y, z = s.z;
            s.x = r[0][0] * x + r[0][1] * y + r[0][2] * z;
            s.y = r[1][0] * x + r[1][1] * y + r[1][2] * z;
            s.z = r[2][0] * x + r[2][1] * y + r[2][2] * z;
        }
    }
}

}  // namespace clipsift

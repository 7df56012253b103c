/*
 * Builds small trailers in memory, reads them through the reader and checks the tag map, error
 * kind or warnings that come out. The trailer tests go through parseTrailer, which joins a full
 * walk to the finishing step, and the small accessors then pick values out of the resulting map.
 * The finishing tests bypass the byte stream: they hand process_map a metadata object with one IMU
 * sample per group and look at axis order, lens profile and rotation. Each check uses a fresh
 * reader, since decoding and finishing leave state in it that changes how later records are read.
 * The order of records in a built trailer matters too, because a walk without an index begins at
 * the record nearest the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

#include "tools/clipsift/insta360/byte_source.h"
#include "tools/clipsift/insta360/mod.h"
#include "tools/clipsift/insta360/record.h"
#include "testing/dido_trailer/dido_trailer.h"

using namespace clipsift;
using namespace quarlis::testing::dido;

namespace clipsift {
// gtest finds this overload by argument-dependent lookup, so it has to stand in a namespace
// associated with TimeVector3. It makes a failed comparison of sample lists show readable numbers.
void PrintTo(const TimeVector3& v, std::ostream* os) {
    *os << "(" << v.t << "; " << v.x << ", " << v.y << ", " << v.z << ")";
}
}  // namespace clipsift

namespace {

// After parseTrailer, an error means that map was left empty; warnings may hold entries in either
// case.
struct Parsed {
    std::optional<TagMap> map;
    std::optional<ErrorKind> error;
    std::vector<std::string> warnings;
};

// Each call makes its own reader and options, so no raw-sample flag or range carries over from one
// trailer to the next. The warn callback writes straight into the result, which keeps warnings
// given before an exception.
Parsed parseTrailer(const std::vector<uint8_t>& file, bool cancelled = false) {
    MemorySource src(file);
    Insta360 reader;
    InputOptions options;
    Parsed out;
    options.warn = [&](const std::string& w) { out.warnings.push_back(w); };
    auto cancel = std::make_shared<std::atomic<bool>>(cancelled);
    // Only TelemetryError becomes a result. Another exception type leaves the function and fails
    // the running test.
    try {
        auto samples = reader.parse(src, file.size(), nullptr, cancel, options);
        EXPECT_EQ(samples.size(), 1u);
        // The count check above is not fatal, so at() is what stops an empty list here: it throws
        // instead of reading past the end.
        out.map = samples.at(0).tag_map;
    } catch (const TelemetryError& e) {
        out.error = e.kind;
    }
    return out;
}

// Gives null both when the tag is absent and when it holds another type. The pointer leads into
// the map, which must outlive it.
const std::vector<TimeVector3>* triples(const TagMap& map, GroupId g) {
    const TagDescription* t = findTag(map, g, TagId::data());
    return t ? std::get_if<std::vector<TimeVector3>>(&t->value) : nullptr;
}

// The two placeholder texts let a failed comparison tell a missing tag from one that holds a
// different type.
std::string text(const TagMap& map, GroupId g, const TagId& id) {
    const TagDescription* t = findTag(map, g, id);
    if (!t) return "(none)";
    const auto* s = std::get_if<std::string>(&t->value);
    return s ? *s : "(not text)";
}

// An absent tag and a value that is not a double both give an empty optional, so a case can state
// "no scale tag" by leaving its expected scale unset.
std::optional<double> number(const TagMap& map, GroupId g, const TagId& id) {
    const TagDescription* t = findTag(map, g, id);
    if (!t) return std::nullopt;
    const auto* d = std::get_if<double>(&t->value);
    return d ? std::optional<double>(*d) : std::nullopt;
}

// Filler that varies from byte to byte: 1, 8, 15 and so on, wrapping at 256, so index 37 gives
// 260, stored as 4.
std::vector<uint8_t> media(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 1);
    return b;
}

// Asks the builder for an index record, which makes the reader look records up instead of stepping
// back from one header to the next.
TrailerLayout indexed() {
    TrailerLayout l;
    l.withIndex = true;
    return l;
}

// Lets a case state a trailer size T that disagrees with the bytes really present.
TrailerLayout sizedAs(uint32_t trailerSize) {
    TrailerLayout l;
    l.trailerSizeOverride = trailerSize;
    return l;
}

// Takes the first vector by value, so shared data such as imu2 stays unchanged when a case appends
// to it. It serves both to put media before a trailer and to lengthen a record by a stray byte.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// The walk over the record chain, by index or backwards, and what a damaged
// trailer gives.
TEST(Insta360Trailer, WalksRecordsAndRejectsDamage) {
    const auto imu2 = imuData({{1500, {0, 0, 1}, {0.5, 0, 0}}, {2500, {0, 1, 0}, {0, 0.5, 0}}});  // 112 bytes
    const auto raw2 = rawImuData({{1000, {0, 1, -1}, {3, 2, 1}}, {2000, {5, 5, 5}, {-4, 0, 4}}});  // 40 bytes
    const auto exposure = exposureData({{1000, 0.01}});

    // The last two members have defaults, so that most rows can end at the sample count. With an
    // error set, nothing after it is compared.
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        std::optional<ErrorKind> error;
        std::string gyroUnit;  // "(none)" when the group is absent
        // Zero stands for an absent group as well as for an empty list.
        size_t gyroSamples;
        bool cancelled = false;
        size_t warnings = 0;
    };
    // Not const, because the damaged files below are patched byte by byte and then appended. In
    // these lists the last record lies nearest the footer and is therefore the first one met by a
    // backward walk.
    std::vector<Case> cases = {
        // Read backwards: the metadata (nearest the end) switches the IMU to raw words.
        {"metadata decoded before IMU", concat(media(100), buildTrailer({{3, raw2}, {1, rawGyroMetadata()}})), {},
         "deg/s", 2},
        // The IMU is decoded first, in the 56-byte format (112 bytes is no multiple of 20).
        {"IMU decoded before metadata", concat(media(100), buildTrailer({{1, rawGyroMetadata()}, {3, imu2}})), {},
         "rad/s", 2},
        // With an index, records are read in ascending id order: metadata (1) before IMU (3).
        {"index read in id order",
         concat(media(100), buildTrailer({{3, raw2}, {4, exposure}, {1, rawGyroMetadata()}}, indexed())),
         {}, "deg/s", 2},
        {"index entry with another size is skipped",
         concat(media(100), buildTrailer({{3, imu2}, {4, exposure}},
                                         [] {
                                             TrailerLayout l = indexed();
                                             // The index claims 56 bytes for record 3, whose own
                                             // data is 112 bytes long. The expected result is a
                                             // map without gyroscope data, not an error.
                                             l.indexSizeOverride = {{3, 56}};
                                             return l;
                                         }())),
         {}, "(none)", 0},
        {"empty index falls back to the walk", concat(media(10), buildTrailer({{3, imu2}, {0, {}}})), {}, "rad/s", 2},
        {"index not a multiple of ten", concat(media(10), buildTrailer({{3, imu2}, {0, std::vector<uint8_t>(15)}})),
         ErrorKind::UnexpectedEof, "", 0},
        {"partial IMU sample", concat(media(10), buildTrailer({{3, concat(imu2, {1})}})), ErrorKind::UnexpectedEof, "",
         0},
        {"no room for records", concat(media(100), buildTrailer({{3, imu2}}, sizedAs(78))), {},
         "(none)", 0},
        {"cancelled before the call", concat(media(10), buildTrailer({{3, imu2}})), {}, "(none)", 0, true},
        {"unknown record id", concat(media(10), buildTrailer({{8, {1, 2, 3}}, {3, imu2}})), {}, "rad/s", 2, false, 1},
        {"footer only", buildTrailer({}), {}, "(none)", 0},
        {"shorter than a footer", std::vector<uint8_t>(71, 0), ErrorKind::Io, "", 0},
    };
    {
        // Wrong signature.
        auto f = concat(media(10), buildTrailer({{3, imu2}}));
        // The signature fills the file's last 32 bytes, so flipping the lowest bit of the final
        // byte turns its closing 'f' into 'g'.
        f.back() ^= 1;
        cases.push_back({"wrong signature", f, ErrorKind::NotFound, "", 0});
    }
    {
        // A data size reaching before the start of the file.
        auto f = buildTrailer({{3, imu2}});
        // A record's header follows its data and ends with the size field, so the last record's
        // size is the four bytes just before the 72-byte footer.
        const size_t sizeAt = f.size() - 72 - 4;
        // All four bytes are set, giving 4,294,967,295 in place of 112. Stepping back by that much
        // from the header would land far before offset zero.
        f[sizeAt] = 0xff, f[sizeAt + 1] = 0xff, f[sizeAt + 2] = 0xff, f[sizeAt + 3] = 0xff;
        cases.push_back({"record size of 4 GiB", f, ErrorKind::InvalidData, "", 0});
    }
    {
        // A trailer size beyond the file and an index offset beyond the trailer.
        auto f = concat(media(10), buildTrailer({{3, imu2}}, sizedAs(0xfffffff0u)));
        // T is 0xfffffff0 here, while the file holds only a few hundred bytes.
        cases.push_back({"trailer larger than the file", f, ErrorKind::InvalidData, "", 0});
        auto g = concat(media(10), buildTrailer({{3, imu2}}, indexed()));
        // Counting back from the end: 72 bytes of footer, 6 of the index record's header, then the
        // 4-byte offset that closes the ten-byte entry.
        const size_t offsetAt = g.size() - 72 - 6 - 4;  // the only entry's offset
        // Offsets are little-endian, so the byte at +3 is the highest one, and the offset becomes
        // at least 0x7f000000, over two billion.
        g[offsetAt + 3] = 0x7f;
        cases.push_back({"indexed offset beyond the trailer", g, ErrorKind::InvalidData, "", 0});
    }

    // The trace names the row in any failure. Rows that expect an error stop after comparing its
    // kind, because no map exists for them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parseTrailer(c.file, c.cancelled);
        EXPECT_EQ(p.error, c.error);
        if (c.error) continue;
        ASSERT_TRUE(p.map);
        EXPECT_EQ(text(*p.map, GroupId::Gyroscope, TagId::unit()), c.gyroUnit);
        const auto* gyro = triples(*p.map, GroupId::Gyroscope);
        EXPECT_EQ(gyro ? gyro->size() : 0u, c.gyroSamples);
        EXPECT_EQ(p.warnings.size(), c.warnings);
    }
}

// IMU samples of both formats, their scales, and the time base.
TEST(Insta360Trailer, ImuRecordsAndTimeBase) {
    // first_frame_timestamp (24, varint) and, optionally, gyro_timestamp (28, double) with its flag (29).
    auto timestamps = [](uint64_t first, std::optional<double> gyro) {
        // Protobuf key of field 24 with wire type 0: 24 × 8 = 192, which as a varint takes the two
        // bytes c0 01.
        std::vector<uint8_t> b = {0xc0, 0x01};
        // Writes seven bits per byte, lowest first, with the top bit set while more follow: 1000
        // becomes e8 07. The test for the end comes after the push, so that zero still yields one
        // byte.
        for (uint64_t v = first;; v >>= 7) {
            b.push_back(uint8_t((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
            if (v < 0x80) break;
        }
        // Key e1 01 is field 28 with wire type 1, an eight-byte double; e8 01 is field 29, set to
        // 1. The flag has to be there, since the metadata decoder ignores the timestamp without
        // it.
        if (gyro) {
            b.insert(b.end(), {0xe1, 0x01});
            putF64(b, *gyro);
            b.insert(b.end(), {0xe8, 0x01, 0x01});
        }
        return b;
    };

    // The scales stay unset for 56-byte samples, where the decoder adds no scale tag.
    struct Case {
        const char* name;
        std::vector<Record> records;
        std::vector<TimeVector3> acc, gyro;
        std::optional<double> accScale, gyroScale;
    };
    // Metadata is listed after the IMU record so that the backward walk reaches it first and the
    // raw flag is set in time. The expected scales are 32768 divided by the range: 16 gives 2048
    // and 2000 gives 16.384, which are also the defaults without ranges, while 8 gives 4096 and
    // 1000 gives 32.768. The gyro timestamp is taken off as well as the first frame's: 1500 - 1000
    // - 250 = 250 ms, or 0.25 s.
    const Case cases[] = {
        {"56-byte samples without metadata",
         {{3, imuData({{1500, {0.1, 0.2, 0.3}, {1, 2, 3}}, {2500, {4, 5, 6}, {7, 8, 9}}})}},
         {{1.5, 0.1, 0.2, 0.3}, {2.5, 4, 5, 6}},
         {{1.5, 1, 2, 3}, {2.5, 7, 8, 9}},
         {},
         {}},
        // Raw samples count microseconds.
        {"raw words without ranges",
         {{3, rawImuData({{5000000, {0, 1, -1}, {100, -100, 32767}}})}, {1, rawGyroMetadata()}},
         {{5.0, 0, 1, -1}},
         {{5.0, 100, -100, 32767}},
         2048.0,
         16.384},
        {"raw words with ranges 16 and 2000",
         {{3, rawImuData({{5000000, {0, 0, 0}, {0, 0, 0}}})}, {1, rawGyroMetadata(std::pair{16u, 2000u})}},
         {{5.0, 0, 0, 0}},
         {{5.0, 0, 0, 0}},
         2048.0,
         16.384},
        {"raw words with ranges 8 and 1000",
         {{3, rawImuData({{5000000, {0, 0, 0}, {0, 0, 0}}})}, {1, rawGyroMetadata(std::pair{8u, 1000u})}},
         {{5.0, 0, 0, 0}},
         {{5.0, 0, 0, 0}},
         4096.0,
         32.768},
        // Milliseconds: a first frame at 1000 ms moves every time back by 1 s.
        {"first-frame timestamp",
         {{3, imuData({{1500, {0, 0, 0}, {0, 0, 0}}})}, {1, timestamps(1000, std::nullopt)}},
         {{0.5, 0, 0, 0}},
         {{0.5, 0, 0, 0}},
         {},
         {}},
        {"gyro timestamp",
         {{3, imuData({{1500, {0, 0, 0}, {0, 0, 0}}})}, {1, timestamps(1000, 250.0)}},
         {{0.25, 0, 0, 0}},
         {{0.25, 0, 0, 0}},
         {},
         {}},
        // Microseconds with raw words: (5,000,000 - 2,000,000) / 1000 / 1000 = 3 s.
        {"raw first-frame timestamp",
         {{3, rawImuData({{5000000, {0, 0, 0}, {0, 0, 0}}})}, {1, concat(rawGyroMetadata(), timestamps(2000000, {}))}},
         {{3.0, 0, 0, 0}},
         {{3.0, 0, 0, 0}},
         2048.0,
         16.384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parseTrailer(concat(media(8), buildTrailer(c.records)));
        ASSERT_FALSE(p.error);
        const auto* acc = triples(*p.map, GroupId::Accelerometer);
        const auto* gyro = triples(*p.map, GroupId::Gyroscope);
        // Fatal, because both pointers are dereferenced next.
        ASSERT_TRUE(acc && gyro);
        // Exact comparison works here: doubles are stored and read back bit for bit, raw words are
        // whole numbers, and the chosen times divide without a remainder that shows.
        EXPECT_EQ(*acc, c.acc);
        EXPECT_EQ(*gyro, c.gyro);
        EXPECT_EQ(number(*p.map, GroupId::Accelerometer, TagId::scale()), c.accScale);
        EXPECT_EQ(number(*p.map, GroupId::Gyroscope, TagId::scale()), c.gyroScale);
        EXPECT_EQ(text(*p.map, GroupId::Accelerometer, TagId::unit()), "g");
    }
}

// Records whose values decode on first use.
TEST(Insta360Trailer, DeferredRecords) {
    // One camera-analysis sample of 48 bytes: a time, two floats and two words make 20 bytes, and
    // the decoder skips the other 28.
    std::vector<uint8_t> aaa;
    putU32(aaa, 77);
    putF32(aaa, 1.5f);
    putF32(aaa, 0.25f);
    putU32(aaa, 9);
    // Four values share one word, from bits 0, 7, 14 and 19 up. The topmost, 128, is expected as
    // ISO 128 × 100 / 64 = 200.
    putU32(aaa, 5u | (6u << 7) | (3u << 14) | (128u << 19));
    // The filler is not zero, so a decoder that read these bytes as a further sample would show
    // it.
    aaa.resize(48, 0xee);

    std::vector<uint8_t> anchors;
    // Type 18 stores two timestamps per entry, so a count of 2 takes four integers.
    putU8(anchors, 18);
    putU32(anchors, 2);
    for (uint64_t v : {1, 2, 3, 4}) putU64(anchors, v);
    // A block with a count of zero: its five header bytes must be consumed, yet it should leave
    // nothing in the output.
    putU8(anchors, 1);
    putU32(anchors, 0);
    // Type 1 stores single timestamps, so the same count of 2 takes only two integers.
    putU8(anchors, 1);
    putU32(anchors, 2);
    for (uint64_t v : {7, 8}) putU64(anchors, v);

    std::vector<uint8_t> timeMap;
    // The second word counts the 32-byte entries that lie between the header and the time pairs.
    for (uint32_t v : {0u, 2u, 0u, 0u}) putU32(timeMap, v);
    // Two entries of 32 bytes and 8 further bytes, 72 in all, which the decoder has to step over
    // to reach the first pair.
    timeMap.resize(timeMap.size() + 2 * 32 + 8, 0x55);
    for (double v : {0.5, 10.0, 1.5, 20.0}) putF64(timeMap, v);

    std::vector<uint8_t> timelapse;
    putU64(timelapse, 2500);

    // The second GPS sample pairs a negative latitude with 'N', to show that the letter does not
    // turn it positive, and 'V' marks it as not acquired. Metadata comes last, so the first-frame
    // time is known before the other records are met.
    const auto file = concat(
        media(4),
        buildTrailer({{4, exposureData({{3000, 0.002}})},
                      {7, gpsData({{1700000000, 250, 'A', 12.5, 'S', 3.25, 'E', 10, 90, 100},
                                   {1700000001, 0, 'V', -12.5, 'N', 3.25, 'W', 0, 0, 0}})},
                      {9, aaa},
                      {10, anchors},
                      {128, timeMap},
                      {6, timelapse},
                      {2, {9, 9}},
                      {1, {0xc0, 0x01, 0xe8, 0x07}}}));  // first_frame_timestamp = 1000
    Parsed p = parseTrailer(file);
    ASSERT_FALSE(p.error);
    const TagMap& m = *p.map;

    // get() runs the decoder now, long after the walk, and the result must still carry the time
    // shift that finishing chose.
    auto exposure = std::get<Deferred<std::vector<TimeScalar>>>(findTag(m, GroupId::Exposure, TagId::data())->value);
    EXPECT_EQ(exposure.get(), (std::vector<TimeScalar>{{2.0, 0.002}}));  // 3 s less the first frame's 1 s

    const auto& gps = std::get<Deferred<std::vector<GpsData>>>(findTag(m, GroupId::GPS, TagId::data())->value).get();
    ASSERT_EQ(gps.size(), 2u);
    // 250 milliseconds are added to the whole seconds. At this size a double cannot hold every
    // decimal fraction, hence the comparison with a small tolerance.
    EXPECT_DOUBLE_EQ(gps[0].unix_timestamp, 1700000000.25);
    EXPECT_EQ(gps[0].lat, -12.5);
    EXPECT_EQ(gps[0].lon, 3.25);
    // The stored speed of 10 is multiplied by 3.6.
    EXPECT_EQ(gps[0].speed, 36.0);
    EXPECT_TRUE(gps[0].is_acquired);
    // Only 'S' and 'W' force a sign: -12.5 with 'N' is kept, whereas 3.25 with 'W' becomes -3.25.
    EXPECT_EQ(gps[1].lat, -12.5);
    EXPECT_EQ(gps[1].lon, -3.25);
    EXPECT_FALSE(gps[1].is_acquired);

    const auto& analysis =
        std::get<Deferred<std::vector<TimedJson>>>(findTag(m, GroupId::Default, TagId::custom("AAAData"))->value).get();
    ASSERT_EQ(analysis.size(), 1u);
    // This time is the stored integer itself; neither the division by 1000 nor the first-frame
    // shift applies to it.
    EXPECT_EQ(analysis[0].t, 77.0);
    // Comparing the dumped text pins the order of the keys along with their values.
    EXPECT_EQ(analysis[0].v.dump(),
              R"({"ev_target":1.5,"exp_time":0.25,"data_stat":9,"luma_wg_grid":5,"luma_wg_y":6,"sum_wg_y":3,"iso_value":200})");

    const auto& blocks =
        std::get<Deferred<std::vector<Json>>>(findTag(m, GroupId::Default, TagId::custom("Anchors"))->value).get();
    // Three blocks went in; the one with no timestamps is gone.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].dump(), R"({"type":18,"timestampType":0,"timestampList":[[1,2],[3,4]]})");
    EXPECT_EQ(blocks[1].dump(), R"({"type":1,"timestampType":0,"timestampList":[[7],[8]]})");

    const auto& tm =
        std::get<Deferred<std::vector<TimeScalar>>>(findTag(m, GroupId::Default, TagId::custom("TimeMap"))->value).get();
    EXPECT_EQ(tm, (std::vector<TimeScalar>{{0.5, 10.0}, {1.5, 20.0}}));

    const auto& tl =
        std::get<Deferred<std::vector<double>>>(findTag(m, GroupId::Default, TagId::custom("Timestamps"))->value).get();
    // 2500 / 1000 = 2.5, with no shift by the first frame's 1 s, unlike the exposure times.
    EXPECT_EQ(tl, std::vector<double>{2.5});
    // A thumbnail is kept as plain bytes and needs no get().
    EXPECT_EQ(std::get<std::vector<uint8_t>>(findTag(m, GroupId::Default, TagId::file("thumbnail.h264"))->value),
              (std::vector<uint8_t>{9, 9}));

    // Malformed deferred records fail only when used, never the walk or the finishing.
    Parsed bad = parseTrailer(concat(media(4), buildTrailer({{4, std::vector<uint8_t>(17)},
                                                             {7, std::vector<uint8_t>(52)},
                                                             {1, {0xc0, 0x01, 0xe8, 0x07}}})));
    // The exposure record is one byte longer than a 16-byte sample and the GPS record one byte
    // shorter than a 53-byte one, yet parsing must succeed.
    ASSERT_FALSE(bad.error);
    const auto& badGps = std::get<Deferred<std::vector<GpsData>>>(findTag(*bad.map, GroupId::GPS, TagId::data())->value);
    EXPECT_THROW(badGps.get(), TelemetryError);
}

namespace {

// A finished map from a metadata object and one IMU sample of each group.
TagMap finish(Insta360& reader, Json meta) {
    TagMap map;
    InputOptions none;
    insertTag(map, {GroupId::Default, TagId::metadata(), "Extra metadata", std::move(meta)}, none);
    insertTag(map, {GroupId::Gyroscope, TagId::data(), "Gyroscope data", std::vector<TimeVector3>{{0, 1, 0, 0}}}, none);
    insertTag(map, {GroupId::Accelerometer, TagId::data(), "Accelerometer data", std::vector<TimeVector3>{{0, 1, 0, 0}}},
              none);
    reader.process_map(map, none);
    return map;
}

// A list of n ones with chosen positions replaced: offsets(21, {{8, 90}}) has 90 at index 8 and 1
// elsewhere. The subscript on the map runs only for keys it already holds, so it adds no entries.
Json offsets(size_t n, std::map<size_t, double> values = {}) {
    Json list = Json::array();
    for (size_t i = 0; i < n; ++i) list.push_back(values.count(i) ? values[i] : 1.0);
    return list;
}

}  // namespace

// The IMU axis order declared for each camera model.
TEST(Insta360Finish, OrientationPerModel) {
    struct Case {
        std::optional<std::string> model;
        Json offsetV3;
        std::string orientation;
    };
    // Twenty numbers are enough for a version-3 offset to count here; nineteen, a string or null
    // give the same order as having none. Model names must match in case, so "insta360 x4" gets
    // the order of an unknown model with that offset. The rows for "Insta360 Go" show one model
    // whose order depends on the offset: Xyz with it, xyZ without.
    const Case cases[] = {
        {std::nullopt, nullptr, "yXZ"},
        {std::nullopt, offsets(20), "Xyz"},
        {"Insta360 X4", offsets(20), "yzX"},
        {"Insta360 X4", offsets(19), "yXZ"},
        {"Insta360 X4", "1_2_x", "yXZ"},
        {"Insta360 X5", offsets(25), "yzX"},
        {"Insta360 GO 2", offsets(20), "XYZ"},
        {"Insta360 GO 3", nullptr, "yXZ"},
        {"Insta360 GO 3S", offsets(20), "yXZ"},
        {"Insta360 GO Ultra", offsets(20), "YxZ"},
        {"Insta360 Go", offsets(20), "Xyz"},
        {"Insta360 Go", nullptr, "xyZ"},
        {"Insta360 OneRS", nullptr, "yxz"},
        {"Insta360 ONE X2", nullptr, "xZy"},
        {"Insta360 ONE X2", offsets(20), "Xyz"},
        {"insta360 x4", offsets(20), "Xyz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model.value_or("(none)") + " " + c.offsetV3.dump());
        Json meta = Json::object();
        // The key is left out when there is no model, which should leave reader.model empty.
        if (c.model) meta["camera_type"] = *c.model;
        meta["offset_v3"] = c.offsetV3;
        Insta360 reader;
        TagMap map = finish(reader, meta);
        EXPECT_EQ(reader.model, c.model);
        EXPECT_EQ(text(map, GroupId::Gyroscope, TagId::orientation()), c.orientation);
        // Both sensors must get the same order, as they share one set of axes.
        EXPECT_EQ(text(map, GroupId::Accelerometer, TagId::orientation()), c.orientation);
    }
    // No IMU groups: no orientation tag is added.
    Insta360 reader;
    TagMap empty;
    reader.process_map(empty, {});
    EXPECT_TRUE(empty.empty());
}

// The lens profile and the IMU mount rotation built from the version-3 offset.
TEST(Insta360Finish, LensProfileAndMountRotation) {
    // A null expectMatrixRow0 means the row is not checked. For rows without a profile only
    // turnedUnitX counts, and it must equal the untouched sample.
    struct Case {
        const char* name;
        std::optional<std::string> model;
        Json dimension;  // {"x", "y"}
        Json offsetV3;
        bool profile;
        Json expectMatrixRow0;  // [fx, 0, cx], when a profile is expected
        uint64_t outputHeight;
        std::string cameraModel;
        TimeVector3 turnedUnitX;  // R · (1, 0, 0)
    };
    const TimeVector3 unturned{0, 1, 0, 0};
    // Element 2 of the offset is expected back as fx. Square and 4:3 frames get a 16:9 output
    // height, 3840 × 9 / 16 = 2160 and 4000 × 9 / 16 = 2250, while the 2:1 frame keeps its 2880.
    // The last three rows carry a 90 at index 8 but must yield neither profile nor rotation: a
    // profile takes 21 real numbers, so a null among them does not count, and a whole-number
    // width.
    const Case cases[] = {
        {"X4 square", "Insta360 X4", {{"x", 3840}, {"y", 3840}}, offsets(21, {{2, 1000}, {4, 960}, {17, 3840}, {6, 0}, {7, 0}, {8, 0}}),
         true, Json::array({1000.0, 0.0, 1920.0}), 2160, "X4", unturned},
        {"wide frame", "Insta360 ONE X2", {{"x", 5760}, {"y", 2880}},
         offsets(21, {{2, 1000}, {4, 960}, {17, 5760}, {6, 0}, {7, 0}, {8, 0}}), true, Json::array({1000.0, 0.0, 960.0}),
         2880, "ONE X2", unturned},
        {"four by three", std::nullopt, {{"x", 4000}, {"y", 3000}},
         offsets(21, {{2, 1000}, {4, 10}, {17, 4000}, {6, 0}, {7, 0}, {8, 0}}), true, Json::array({1000.0, 0.0, 10.0}),
         2250, "", unturned},
        {"mount turned 90 degrees about z", "Insta360 X4", {{"x", 3840}, {"y", 3840}},
         offsets(21, {{6, 0}, {7, 0}, {8, 90}}), true, nullptr, 2160, "X4", {0, std::cos(std::numbers::pi / 2), 1, 0}},
        {"twenty numbers", "Insta360 X4", {{"x", 3840}, {"y", 3840}}, offsets(20, {{8, 90}}), false, nullptr, 0, "",
         unturned},
        {"twenty-one elements, one null", "Insta360 X4", {{"x", 3840}, {"y", 3840}},
         [] { Json o = offsets(21, {{8, 90}}); o[20] = nullptr; return o; }(), false, nullptr, 0, "", unturned},
        {"fractional width", "Insta360 X4", {{"x", 3840.5}, {"y", 3840}}, offsets(21, {{8, 90}}), false, nullptr, 0, "",
         unturned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json meta = Json::object();
        if (c.model) meta["camera_type"] = *c.model;
        meta["dimension"] = c.dimension;
        // The destination size repeats the dimension, so the two agree in every row, the
        // fractional one included.
        meta["window_crop_info"] = {{"src_width", 3840}, {"src_height", 3840},
                                    {"dst_width", c.dimension["x"]}, {"dst_height", c.dimension["y"]}};
        meta["offset_v3"] = c.offsetV3;
        Insta360 reader;
        // Set by hand because finish() skips the metadata record that would fill it; it has to
        // reappear as frame_readout_time.
        reader.rolling_shutter_time = 0.025;
        TagMap map = finish(reader, meta);
        const TagDescription* lens = findTag(map, GroupId::Lens, TagId::data());
        ASSERT_EQ(lens != nullptr, c.profile);
        const auto* gyro = triples(map, GroupId::Gyroscope);
        const auto* acc = triples(map, GroupId::Accelerometer);
        // Runs for rows without a profile as well, and covers both groups, so a rotation applied
        // to one sensor alone would fail.
        for (const auto* list : {gyro, acc}) {
            EXPECT_NEAR(list->at(0).x, c.turnedUnitX.x, 1e-12);
            EXPECT_NEAR(list->at(0).y, c.turnedUnitX.y, 1e-12);
            EXPECT_NEAR(list->at(0).z, c.turnedUnitX.z, 1e-12);
        }
        if (!lens) continue;
        const Json& p = std::get<Json>(lens->value);
        std::vector<std::string> keys;
        for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
        // The list is compared in order, so moving a key in the profile fails here even if its
        // value stays right.
        EXPECT_EQ(keys, (std::vector<std::string>{"calibrated_by", "camera_brand", "camera_model", "calib_dimension",
                                                  "orig_dimension", "output_dimension", "frame_readout_time",
                                                  "official", "asymmetrical", "fisheye_params", "distortion_model",
                                                  "sync_settings", "calibrator_version"}));
        // The expected name lacks the leading brand word, and is empty when the metadata names no
        // model.
        EXPECT_EQ(p["camera_model"], c.cameraModel);
        EXPECT_EQ(p["output_dimension"]["h"], c.outputHeight);
        EXPECT_EQ(p["output_dimension"]["w"], c.dimension["x"]);
        EXPECT_EQ(p["frame_readout_time"], 0.025);
        if (!c.expectMatrixRow0.is_null()) {
            EXPECT_EQ(p["fisheye_params"]["camera_matrix"][0], c.expectMatrixRow0);
        }
        // As text, 0.0 and 0 differ, so this also holds the row to floating-point entries.
        EXPECT_EQ(p["fisheye_params"]["camera_matrix"][2].dump(), "[0.0,0.0,1.0]");
        EXPECT_EQ(p["sync_settings"].dump(),
                  R"({"initial_offset":0,"initial_offset_inv":false,"search_size":0.3,"max_sync_points":5,)"
                  R"("every_nth_frame":1,"time_per_syncpoint":0.5,"do_autosync":false})");
    }
}

/*
 * Checks the metadata decoder against bytes from an independent encoder: messages are written in
 * protobuf text format, protoc turns them into wire bytes, and the decoded result is compared as
 * JSON text. A few inputs are joined or typed in by hand, because protoc would not produce them
 * from one message. The same kind of bytes then goes through Insta360::parse_record, which shows
 * how decoded fields reach the reader's members and the metadata tag. The last test calls the
 * small parsers for offsets, gyro blocks and hex text directly.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "testing/peers.h"
#include "tools/clipsift/insta360/extra_info.h"
#include "tools/clipsift/insta360/mod.h"
#include "testing/dido_trailer/dido_trailer.h"

using namespace clipsift;
namespace fixtures = quarlis::testing::dido;
using quarlis::testing::runPeer;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

namespace {

// The camera's metadata message as the test reads the field table. Enums are
// declared int32 (same wire form) so that the test sends plain numbers and
// the decoder alone turns them into names.
constexpr const char* kProto = R"proto(
syntax = "proto3";
package t;
message Vector2 { int32 x = 1; int32 y = 2; }
message GyroIndex { int32 index = 1; int64 timestamp = 2; }
message FileGroupInfo { int32 type = 1; uint32 index = 2; string identify = 3; uint32 total = 4; }
message GyroConfigInfo { uint32 acc_range = 1; uint32 gyro_range = 2; }
message WindowCropInfo { uint32 src_width = 1; uint32 src_height = 2; uint32 dst_width = 3; uint32 dst_height = 4; }
message ExtraUserOptions {
  string filter = 1; string befilter = 2; bytes euler = 3; bool rm_purple = 4; uint32 gyro_calibrate_mode = 5;
  bool euler_enable = 6; int32 logo_type = 7; string adjust_filters = 8; string lut_filter = 9;
  repeated int32 offset_convert_states = 10;
}
message ExtraMetadata {
  string serial_number = 1; string camera_type = 2; string fw_version = 3; string file_type = 4;
  string offset = 5; string ip = 6; uint64 creation_time = 7; uint64 export_time = 8; uint64 file_size = 9;
  uint32 total_time = 10; bytes gps = 11; bytes orientation = 12; ExtraUserOptions user_options = 13;
  bytes gyro = 14; int32 hdr_state = 15; string hdr_identifier = 16; string original_offset = 17;
  int32 trigger_source = 18; Vector2 dimension = 19; int32 frame_rate = 20; Vector2 image_translate = 21;
  string gamma_mode = 22; repeated GyroIndex thumbnail_gyro_index = 23; int64 first_frame_timestamp = 24;
  double rolling_shutter_time = 25; FileGroupInfo file_group_info = 26; WindowCropInfo window_crop_info = 27;
  double gyro_timestamp = 28; bool is_has_gyro_timestamp = 29; uint32 timelapse_interval = 30;
  bytes gyro_calib = 31; int32 evo_status_mode = 32; string evo_status_id = 33; string original_offset_3d = 34;
  repeated int32 gps_sources = 35; int64 first_gps_timestamp = 36; bytes orientation_calib = 37;
  bool is_collected = 38; uint64 recycle_time = 39; uint32 total_frames = 40; bool is_selfie = 41;
  bool is_flowstate_online = 42; bool is_dewarp = 43; Vector2 resolution_size = 44; int32 battery_type = 45;
  int32 cam_posture = 46; int32 fov_type = 47; double distance = 48; double fov = 49;
  int32 gyro_filter_type = 50; int32 gyro_type = 51; int32 media_data_rotate_angel = 52; string offset_v2 = 53;
  string offset_v3 = 54; string original_offset_v2 = 55; string original_offset_v3 = 56; int32 focus_sensor = 57;
  int32 expect_output_type = 58; bool timelapse_interval_in_millisecond = 59; repeated float photo_rot = 60;
  int32 audio_mode = 61; bool is_raw_gyro = 62; int32 raw_capture_type = 63; int32 pts_type = 64;
  GyroConfigInfo gyro_cfg_info = 65;
  string future_field = 70;
}
message Unpacked {
  ExtraUserOptions user_options = 13;
  repeated int32 gps_sources = 35 [packed = false];
  repeated float photo_rot = 60 [packed = false];
}
message UnpackedOptions { repeated int32 offset_convert_states = 10 [packed = false]; }
message WrongWireType { int32 camera_type = 2; }
message RawCameraType { bytes camera_type = 2; }
)proto";

// Runs protoc over kProto. The schema file lives in this object's temporary directory, so a test
// keeps one Encoder alive for as long as it encodes; the file is written once and later calls
// reuse it.
class Encoder {
public:
    Encoder() { writeFile(dir_.file("meta.proto"), kProto); }
    // Takes the name of a message in package t, such as Unpacked, with its fields in text format,
    // which protoc reads from standard input, and returns the wire bytes protoc prints. Naming
    // another message sends the same field text in another wire form.
    std::vector<uint8_t> encode(const std::string& message, const std::string& text) {
        auto r = runPeer({"protoc", "--encode=t." + message, "-I", dir_.path(), dir_.file("meta.proto")},
                         "protobuf-compiler", text);
        // A failed run is recorded with protoc's own error text but does not stop the test, so a
        // typo in the field text is reported here before any decode mismatch that follows from it.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return {r.out.begin(), r.out.end()};
    }

private:
    // Constructed before the constructor's body runs, which already needs its path.
    TempDir dir_;
};

// Builds a gyro block: an eight-byte timestamp, then six doubles, so 8 + 6 * 8 = 56 bytes. The
// final resize forces the exact length: 55 cuts the last byte off the sixth double, 7 leaves less
// than a whole timestamp, and 64 appends eight zero bytes.
std::vector<uint8_t> gyroSample(uint64_t timestamp, size_t size) {
    std::vector<uint8_t> b;
    fixtures::putU64(b, timestamp);
    for (double v : {0.5, -1.0, 2.25, 0.0, 1e-3, 7.0}) fixtures::putF64(b, v);
    b.resize(size);
    return b;
}

}  // namespace

// Every field appears, in field-number order, with defaults where nothing was sent.
TEST(ExtraMetadata, RendersEveryFieldInOrder) {
    Encoder enc;
    std::vector<uint8_t> calib;
    // The calibrated block has the opposite layout to gyroSample: the six doubles come first and
    // the timestamp fills the last eight of its 56 bytes.
    for (double v : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}) fixtures::putF64(calib, v);
    fixtures::putU64(calib, 1700000000);
    // The values are picked for their edges: creation_time is the largest uint64, frame_rate and
    // one timestamp are negative, distance is infinite, offset_v3 has an empty piece, and 99 and 7
    // are enum numbers without a name. Fields left out, such as file_type, must still show up with
    // defaults.
    const std::string text =
        "serial_number: \"IXSE42\" camera_type: \"Insta360 X4\" fw_version: \"v1.2\" offset: \"2_1520.5_1521.0\" "
        "creation_time: 18446744073709551615 total_time: 42 gps: \"\\001\\002\" "
        "user_options { filter: \"vivid\" euler: \"\\377\" logo_type: 2 offset_convert_states: [0, 3, 9] } "
        "gyro: " + fixtures::protoBytesLiteral(gyroSample(123, 56)) +
        " hdr_state: 2 trigger_source: 4 dimension { x: 5760 y: 2880 } frame_rate: -30 "
        "thumbnail_gyro_index { index: 1 timestamp: -5 } thumbnail_gyro_index { index: 2 } "
        "first_frame_timestamp: 2000000 rolling_shutter_time: 0.0125 "
        "file_group_info { type: 17 identify: \"g\" } window_crop_info { src_width: 3840 dst_height: 2880 } "
        "gyro_timestamp: 12.5 is_has_gyro_timestamp: true gyro_calib: " + fixtures::protoBytesLiteral(calib) +
        " gps_sources: [0, 2, 7] fov_type: 99 distance: inf fov: -1.5 media_data_rotate_angel: 5 "
        "offset_v3: \"1__2\" photo_rot: [1.5, -2] is_raw_gyro: true gyro_cfg_info { acc_range: 16 gyro_range: 2000 }";
    const ExtraMetadata m = ExtraMetadata::decode(enc.encode("ExtraMetadata", text));
    // An unsent string is "", a number 0, a message null, and an unsent enum takes the name of its
    // number 0, so battery_type reads "Thick". A number without a name stays a number in a single
    // field (fov_type 99) but is left out of a list (7 in gps_sources). The infinite distance
    // becomes null. Bytes are hex in stored order, so timestamp 123 begins with 7b.
    const Json expected = Json::parse(R"json({
      "serial_number": "IXSE42", "camera_type": "Insta360 X4", "fw_version": "v1.2", "file_type": "",
      "offset": "2_1520.5_1521.0", "ip": "", "creation_time": 18446744073709551615, "export_time": 0,
      "file_size": 0, "total_time": 42, "gps": "0102", "orientation": "",
      "user_options": {"filter": "vivid", "befilter": "", "euler": "ff", "rm_purple": false,
        "gyro_calibrate_mode": 0, "euler_enable": false, "logo_type": "InstaLogo", "adjust_filters": "",
        "lut_filter": "", "offset_convert_states": ["WaterProof", "StitchOptimization"]},
      "gyro": "7b00000000000000000000000000e03f000000000000f0bf00000000000002400000000000000000fca9f1d24d62503f0000000000001c40",
      "hdr_state": "Processed", "hdr_identifier": "", "original_offset": "", "trigger_source": "BtRemote",
      "dimension": {"x": 5760, "y": 2880}, "frame_rate": -30, "image_translate": null, "gamma_mode": "",
      "thumbnail_gyro_index": [{"index": 1, "timestamp": -5}, {"index": 2, "timestamp": 0}],
      "first_frame_timestamp": 2000000, "rolling_shutter_time": 0.0125,
      "file_group_info": {"type": "VideoSlowmotion", "index": 0, "identify": "g", "total": 0},
      "window_crop_info": {"src_width": 3840, "src_height": 0, "dst_width": 0, "dst_height": 2880},
      "gyro_timestamp": 12.5, "is_has_gyro_timestamp": true, "timelapse_interval": 0,
      "gyro_calib": "000000000000f03f0000000000000040000000000000084000000000000010400000000000001440000000000000184000f1536500000000",
      "evo_status_mode": "UnknownStatusMode", "evo_status_id": "", "original_offset_3d": "",
      "gps_sources": ["Gsv", "Remote"], "first_gps_timestamp": 0, "orientation_calib": "", "is_collected": false,
      "recycle_time": 0, "total_frames": 0, "is_selfie": false, "is_flowstate_online": false, "is_dewarp": false,
      "resolution_size": null, "battery_type": "Thick", "cam_posture": "CameraRotate0", "fov_type": 99,
      "distance": null, "fov": -1.5, "gyro_filter_type": "Unknown", "gyro_type": "InsdevImuType20948",
      "media_data_rotate_angel": "MediaDataRotateAngle270", "offset_v2": "", "offset_v3": "1__2",
      "original_offset_v2": "", "original_offset_v3": "", "focus_sensor": "Unknown",
      "expect_output_type": "Default", "timelapse_interval_in_millisecond": false, "photo_rot": [1.5, -2.0],
      "audio_mode": "AudioModeUnknown", "is_raw_gyro": true, "raw_capture_type": 0, "pts_type": 0,
      "gyro_cfg_info": {"acc_range": 16, "gyro_range": 2000}
    })json");
    // Comparing the dumped text is stricter than comparing values, since an integer 2 and a double
    // 2.0 print differently. The indent puts each value on its own line, which keeps a failure
    // message readable.
    EXPECT_EQ(m.toJson().dump(1), expected.dump(1));
    EXPECT_TRUE(m.is_raw_gyro());
    EXPECT_EQ(m.acc_range(), 16.0);
    EXPECT_EQ(m.gyro_range(), 2000.0);
    EXPECT_EQ(m.first_frame_timestamp(), 2000000);

    // The metadata record rewrites the binary and offset fields it can read.
    Insta360 reader;
    // The arguments are record id 1, format 0 and trailer version 3, with no index map to fill and
    // default options. The call returns the tags and also sets the reader's members checked below.
    TagMap tags = reader.parse_record(1, 0, 3, enc.encode("ExtraMetadata", text), nullptr, {});
    const Json& j = std::get<Json>(findTag(tags, GroupId::Default, TagId::metadata())->value);
    EXPECT_EQ(j["offset"].dump(), "[2.0,1520.5,1521.0]");
    // The empty piece in "1__2" makes parse_offset fail, and the field then keeps its text instead
    // of failing the record. Code that reads an offset must therefore test for an array first.
    EXPECT_EQ(j["offset_v3"], "1__2");
    EXPECT_EQ(j["gyro"].dump(), R"({"numbers":[0.5,-1.0,2.25,0.0,0.001,7.0],"timestamp":123})");
    EXPECT_EQ(j["gyro_calib"].dump(), R"({"numbers":[1.0,2.0,3.0,4.0,5.0,6.0],"unix_timestamp":1700000000})");
    // An offset that was not sent stays an empty string, although parse_offset rejects empty text.
    EXPECT_EQ(j["original_offset"], "");
    EXPECT_TRUE(reader.is_raw_gyro);
    EXPECT_EQ(reader.gyro_range, 2000.0);
    EXPECT_EQ(reader.acc_range, 16.0);
    // The reader holds this as a double in the unit the camera sent; process_map divides it by
    // 1000 later.
    EXPECT_EQ(reader.first_frame_timestamp, 2000000.0);
    EXPECT_EQ(reader.rolling_shutter_time, 0.0125);
    EXPECT_EQ(reader.gyro_timestamp, 12.5);
}

// Wire forms: packed and unpacked lists, merged duplicates, unknown fields,
// and what fails the record.
TEST(ExtraMetadata, WireForms) {
    Encoder enc;
    // Protobuf defines the concatenation of two encoded messages as their merge, so joining bytes
    // is enough to produce duplicate fields. It also serves to put a hand-written field header
    // before a nested message.
    auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // Lists just the keys the case is about; the other keys are covered by the size check in
        // the loop.
        std::vector<std::pair<std::string, std::string>> expect;  // key, JSON text
    };
    // In the nested case 0x6a is the tag of field 13 with wire type 2 (13 * 8 + 2 = 106) and 0x04
    // is the length: two list entries of one tag byte and one value byte each. The header is
    // written by hand because Unpacked uses ExtraUserOptions, whose list proto3 packs. In the
    // merge case the later camera_type wins, dimension gets x from one half and y from the other,
    // and the lists grow in order.
    const Case cases[] = {
        {"packed lists", enc.encode("ExtraMetadata", "gps_sources: [1, 0, 5] photo_rot: [0.25, 3]"),
         {{"gps_sources", R"(["Dashboard","Gsv"])"}, {"photo_rot", "[0.25,3.0]"}}},
        {"unpacked lists",
         enc.encode("Unpacked",
                    "gps_sources: [1, 0, 5] photo_rot: [0.25, 3] user_options { offset_convert_states: [6] }"),
         {{"gps_sources", R"(["Dashboard","Gsv"])"}, {"photo_rot", "[0.25,3.0]"}}},
        {"unpacked nested list",
         join({0x6a, 0x04}, enc.encode("UnpackedOptions", "offset_convert_states: [6, 1]")),
         {{"user_options",
           R"({"filter":"","befilter":"","euler":"","rm_purple":false,"gyro_calibrate_mode":0,"euler_enable":false,)"
           R"("logo_type":"UnknownLogoType","adjust_filters":"","lut_filter":"","offset_convert_states":["FpvProtect","DivingWater"]})"}}},
        {"duplicates merge",
         join(enc.encode("ExtraMetadata",
                         "camera_type: \"A\" dimension { x: 5760 } gps_sources: [0] thumbnail_gyro_index { index: 1 }"),
              enc.encode("ExtraMetadata",
                         "camera_type: \"B\" dimension { y: 2880 } gps_sources: [2] thumbnail_gyro_index { index: 2 }")),
         {{"camera_type", "\"B\""},
          {"dimension", R"({"x":5760,"y":2880})"},
          {"gps_sources", R"(["Gsv","Remote"])"},
          {"thumbnail_gyro_index", R"([{"index":1,"timestamp":0},{"index":2,"timestamp":0}])"}}},
        {"unknown field skipped", enc.encode("ExtraMetadata", "future_field: \"x\" fw_version: \"9\""),
         {{"fw_version", "\"9\""}}},
        {"absent messages", enc.encode("ExtraMetadata", "ip: \"1.2.3.4\""),
         {{"dimension", "null"}, {"gyro_cfg_info", "null"}, {"user_options", "null"}, {"gyro", "\"\""}}},
        {"shared enum names", enc.encode("ExtraMetadata", "media_data_rotate_angel: 2 cam_posture: 3 audio_mode: 7"),
         {{"media_data_rotate_angel", "\"MediaDataRotateAngle0\""},
          {"cam_posture", "\"CameraRotate270\""},
          {"audio_mode", "7"}}},
        {"negative enum number", enc.encode("ExtraMetadata", "battery_type: -1"), {{"battery_type", "-1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json j = ExtraMetadata::decode(c.bytes).toJson();
        // The message has 65 known fields, and each has a key whether it was sent or not. The
        // skipped future_field must not add one.
        EXPECT_EQ(j.size(), 65u);
        for (const auto& [key, value] : c.expect) EXPECT_EQ(j[key].dump(), value) << key;
    }

    // The one-letter fw_version is written last, so dropping the final byte leaves a field that
    // announces one byte of text and has none.
    const auto whole = enc.encode("ExtraMetadata", "camera_type: \"Insta360 X4\" fw_version: \"v\"");
    struct Bad {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // WrongWireType and RawCameraType reuse field number 2 with another type: the first sends a
    // varint where a string is due, the second gets the bytes ff fe past protoc, which checks
    // string fields for UTF-8. The byte 0x0c is field 1 with wire type 4, an end of group that
    // nothing opened.
    const Bad bad[] = {
        {"truncated", {whole.begin(), whole.end() - 1}},
        {"wrong wire type", enc.encode("WrongWireType", "camera_type: 7")},
        {"string not UTF-8", enc.encode("RawCameraType", "camera_type: \"\\377\\376\"")},
        {"overlong varint", {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
        {"field number 0", {0x00, 0x01}},
        {"end group without start", {0x0c}},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        // A try block is used instead of EXPECT_THROW because the kind of the error matters too;
        // reaching the line after decode means that nothing was thrown.
        try {
            ExtraMetadata::decode(b.bytes);
            ADD_FAILURE() << "decoded";
        } catch (const TelemetryError& e) {
            EXPECT_EQ(e.kind, ErrorKind::InvalidData);
        }
        // The record fails with it, and so would the whole trailer.
        Insta360 reader;
        EXPECT_THROW(reader.parse_record(1, 0, 3, b.bytes, nullptr, {}), TelemetryError);
    }

    // is_raw_gyro alone: the switch turns on, the other state takes defaults.
    Insta360 reader;
    // With no gyro_cfg_info message both ranges stay empty, which differs from a range of 0. The
    // first-frame and rolling-shutter values become 0.0, while gyro_timestamp stays empty; the
    // earlier test got 12.5 after sending is_has_gyro_timestamp as true.
    TagMap tags = reader.parse_record(1, 0, 3, enc.encode("ExtraMetadata", "is_raw_gyro: true"), nullptr, {});
    EXPECT_TRUE(reader.is_raw_gyro);
    EXPECT_FALSE(reader.gyro_range);
    EXPECT_FALSE(reader.acc_range);
    EXPECT_EQ(reader.first_frame_timestamp, 0.0);
    EXPECT_EQ(reader.rolling_shutter_time, 0.0);
    EXPECT_FALSE(reader.gyro_timestamp);
    EXPECT_EQ(std::get<Json>(findTag(tags, GroupId::Default, TagId::metadata())->value).size(), 65u);
}

TEST(ExtraMetadata, ReadableForms) {
    struct OffsetCase {
        std::string text;
        std::string json;  // "error" when it does not parse
    };
    // A sign, a bare leading or trailing point and an exponent are accepted, so "-1e3_+.5_7."
    // gives -1000, 0.5 and 7. The words inf and nan parse as numbers but become null, since JSON
    // cannot hold them. Empty pieces, blanks, a decimal comma and hex digits fail the whole text,
    // not just their piece.
    const OffsetCase offsets[] = {
        {"2_1520.5_1521.0", "[2.0,1520.5,1521.0]"},
        {"-1e3_+.5_7.", "[-1000.0,0.5,7.0]"},
        {"inf_nan_1", "[null,null,1.0]"},
        {"42", "[42.0]"},
        {"", "error"},
        {"1__2", "error"},
        {"_1", "error"},
        {"1_", "error"},
        {"1_ 2", "error"},
        {"1,5_2", "error"},
        {"0x10", "error"},
    };
    for (const auto& c : offsets) {
        SCOPED_TRACE(c.text);
        try {
            // Both directions are checked: a text that should fail but parses is compared with
            // "error" and mismatches, and one that should parse but throws mismatches in the
            // handler.
            EXPECT_EQ(parse_offset(c.text).dump(), c.json);
        } catch (const TelemetryError& e) {
            EXPECT_EQ(c.json, "error");
            EXPECT_EQ(e.kind, ErrorKind::InvalidData);
        }
    }

    EXPECT_EQ(parse_gyro(gyroSample(123, 56)).dump(), R"({"numbers":[0.5,-1.0,2.25,0.0,0.001,7.0],"timestamp":123})");
    EXPECT_EQ(parse_gyro(gyroSample(9, 64))["timestamp"], 9);  // bytes after 56 are ignored
    // One byte short of the 56 is already an error; the sixth double is not filled up or left out.
    EXPECT_THROW(parse_gyro(gyroSample(123, 55)), TelemetryError);
    // Seven bytes end inside the timestamp, so the very first read has to be checked as well.
    EXPECT_THROW(parse_gyro(gyroSample(123, 7)), TelemetryError);
    EXPECT_THROW(parse_gyro_calib({}), TelemetryError);
    EXPECT_EQ(bytes_serializer(std::vector<uint8_t>{}), "");
    EXPECT_EQ(bytes_serializer(std::vector<uint8_t>{0x00, 0x7f, 0xab, 0xff}), "007fabff");
    // Two digits for each of the 55 bytes; the hex form accepts a length that parse_gyro rejects.
    EXPECT_EQ(bytes_serializer(gyroSample(1, 55)).size(), 110u);
}

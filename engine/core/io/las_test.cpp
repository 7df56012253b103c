// LAS writing is checked by a reader written here in Python from the public
// format; LAS reading by files that Python builds for every LAS version and
// point format, with their own expectations.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/core/common/progress.h"
#include "engine/core/geometry/cloud_store.h"
#include "engine/core/io/las_reader.h"
#include "engine/core/io/las_writer.h"
#include "talvex.h"
#include "testing/peers.h"

using namespace talvex;
using quarlis::testing::TempDir;
using nlohmann::json;

namespace {

// Parses an LAS 1.2 file: public header, VLRs with GeoKeys, format-2 records.
const char* kLasDump = R"PY(
import json, struct, sys
b = open(sys.argv[1], 'rb').read()
h = {}
h['size'] = len(b)
h['sig'] = b[0:4].decode()
h['version'] = [b[24], b[25]]
h['system'] = b[26:58].decode('ascii')
h['software'] = b[58:90].decode('ascii')
h['doy'], h['year'], h['header_size'] = struct.unpack_from('<HHH', b, 90)
h['offset_to_points'], h['nvlr'] = struct.unpack_from('<II', b, 96)
h['format'] = b[104]
h['record_length'], h['count'] = struct.unpack_from('<HI', b, 105)
h['by_return'] = list(struct.unpack_from('<5I', b, 111))
h['scale'] = list(struct.unpack_from('<3d', b, 131))
h['offset'] = list(struct.unpack_from('<3d', b, 155))
mx, mnx, my, mny, mz, mnz = struct.unpack_from('<6d', b, 179)
h['min'] = [mnx, mny, mnz]
h['max'] = [mx, my, mz]
vlrs = []
p = h['header_size']
for _ in range(h['nvlr']):
    reserved, uid, rid, rlen, desc = struct.unpack_from('<H16sHH32s', b, p)
    data = b[p + 54:p + 54 + rlen]
    v = {'user': uid.rstrip(b'\0').decode(), 'id': rid, 'length': rlen,
         'desc': desc.rstrip(b'\0').decode()}
    if rid == 34735:
        v['keys'] = list(struct.unpack_from('<%dH' % (rlen // 2), data))
    vlrs.append(v)
    p += 54 + rlen
h['vlrs'] = vlrs
h['points_start'] = p
pts = []
for i in range(h['count']):
    o = h['offset_to_points'] + i * h['record_length']
    x, y, z, inten, flags, cls, angle, user, src, r, g, bl = struct.unpack_from('<3iHBBbBH3H', b, o)
    pts.append([x, y, z, inten, flags, cls, angle, user, src, r, g, bl])
h['points'] = pts
h['trailing'] = len(b) - (h['offset_to_points'] + h['count'] * h['record_length'])
print(json.dumps(h))
)PY";

// Runs the Python dump on a file and returns its header, records and points as JSON. EXPECT is
// used since ASSERT cannot return from a function with a value; if the script fails with no
// output, the parse throws and ends the test.
json dumpLas(const std::string& path) {
    auto r = quarlis::testing::runPython(kLasDump, {path}, "python3");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return json::parse(r.out);
}

// Builds an LAS file of the given version and point format the way other
// programs lay them out (real offsets of every field, non-zero filler in the
// fields the reader must skip), and prints what a reader must return.
const char* kLasFixture = R"PY(
import json, struct, sys
path, minor, fmt = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
wide = sys.argv[4] == 'wide'         # intensity and colour as 16-bit values
count64 = sys.argv[5] == 'count64'   # 1.4 header whose legacy count is 0
extra = int(sys.argv[6])             # extra bytes per record
keys = sys.argv[7]                   # none | projected | geographic | both | two
base = {0: 20, 1: 28, 2: 26, 3: 34, 4: 57, 5: 63, 6: 30, 7: 36, 8: 38, 9: 59, 10: 67}[fmt]
rgb_at = {2: 20, 3: 28, 5: 28, 7: 30, 8: 30, 10: 30}.get(fmt)
read_rgb = fmt in (2, 3, 7, 8)
reclen = base + extra
hsize = {0: 227, 1: 227, 2: 227, 3: 235, 4: 375}[minor]
scale = [0.01, 0.001, 0.0025]
offset = [1000.5, -2000.25, 10.0]
n = 7
raw = [[i * 1234 - 3000, 77 - i * 5000, i * i * 321] for i in range(n)]
inten = [(i * 9000 + 17) if wide else (i * 30 + 3) for i in range(n)]
cols = [[(i * 9000 + c * 1111) % 65536 if wide else (i * 20 + c * 7) % 256 for c in range(3)] for i in range(n)]
def vlr(rid, data, uid=b'LASF_Projection'):
    return struct.pack('<H16sHH32s', 0, uid, rid, len(data), b'keys') + data
def directory(entries):
    out = struct.pack('<4H', 1, 1, 0, len(entries))
    for k in entries:
        out += struct.pack('<4H', *k)
    return out
vlrs = b''
nv = 0
code = 0
if keys in ('projected', 'both', 'two'):
    entries = [(1024, 0, 1, 1), (3072, 0, 1, 32631), (3076, 0, 1, 9001)]
    if keys == 'both':
        entries.append((2048, 0, 1, 4326))
    vlrs += vlr(34735, directory(entries)); nv += 1; code = 32631
if keys == 'geographic':
    vlrs += vlr(34735, directory([(1024, 0, 1, 2), (2048, 0, 1, 4326), (3072, 34737, 1, 5)])); nv += 1; code = 4326
if keys == 'two':
    vlrs += vlr(99, b'\1' * 10, b'other'); nv += 1
    vlrs += vlr(34735, directory([(3072, 0, 1, 2154)])); nv += 1; code = 2154
pts = b''
for i in range(n):
    rec = bytearray(b'\xAB' * reclen)
    struct.pack_into('<3iH', rec, 0, raw[i][0], raw[i][1], raw[i][2], inten[i])
    if rgb_at is not None:
        struct.pack_into('<3H', rec, rgb_at, *cols[i])
    pts += bytes(rec)
start = hsize + len(vlrs)
h = bytearray(hsize)
h[0:4] = b'LASF'
h[24] = 1; h[25] = minor
h[26:26 + 5] = b'fixt\0'
struct.pack_into('<HHH', h, 90, 100, 2020, hsize)
struct.pack_into('<IIBH', h, 96, start, nv, fmt, reclen)
struct.pack_into('<I', h, 107, 0 if count64 else n)
struct.pack_into('<3d3d', h, 131, *(scale + offset))
if minor == 4:
    struct.pack_into('<Q', h, 247, n)
open(path, 'wb').write(bytes(h) + vlrs + pts)
world = [[raw[i][a] * scale[a] + offset[a] for a in range(3)] for i in range(n)]
mins = [min(w[a] for w in world) for a in range(3)]
shift_i = 8 if max(inten) >= 256 else 0
shift_c = 8 if max(max(c) for c in cols) >= 256 else 0
f32 = lambda v: struct.unpack('<f', struct.pack('<f', v))[0]
out = {'x': [f32(w[0] - mins[0]) for w in world], 'y': [f32(w[1] - mins[1]) for w in world],
       'z': [f32(w[2] - mins[2]) for w in world], 'intensity': [(v >> shift_i) & 255 for v in inten],
       'rgb': [[(v >> shift_c) & 255 for v in c] for c in cols] if read_rgb else [],
       'min': mins, 'epsg': code}
print(json.dumps(out))
)PY";

// Eight points whose x values cover the writer's edge cases: ordinary values, both ends of the
// 32-bit range, NaN, and two values on either side of the rounding step. As NaN appears in x
// alone, the bounds of y and z stay plain numbers.
PointCloud sampleCloud() {
    // As a float 2147483.648 becomes 2147483.75, which at a scale of 0.001 is 2147483750 and
    // exceeds the largest 32-bit integer, so the writer has to clamp it.
    PointCloud c({0.0f, 1.25f, -3.5f, 2147483.648f, -2147483.648f, std::numeric_limits<float>::quiet_NaN(), 0.0004f,
                  -0.0005f},
                 {10.0f, 0.001f, 5.0f, 0, 0, 0, 0, 0}, {-1.0f, 2.0f, 3.0f, 0, 0, 0, 0, 0},
                 {0, 1, 128, 255, 7, 8, 9, 10});
    return c;
}

}  // namespace

// Writes the same eight points under several codes, units and colour sources, then compares the
// header, the key directory and the records with what the Python dump reads back. No reader from
// the library takes part, so an error shared by writer and reader would still show.
TEST(LasWriter, HeaderKeysAndRecordsReadByIndependentReader) {
    TempDir dir;
    struct Case {
        const char* name;
        int64_t epsg;
        double unit;
        bool colour;
        std::optional<RGB8> fixed;
        int unitCode;  // 0: no projection record
    };
    // The two near cases fix how units are told apart. 0.3048002 lies about 4.1e-7 below the
    // survey foot and expects 9001, while 0.3048011096 lies 5e-7 above it and expects 9003, so one
    // symmetric tolerance around the survey foot cannot satisfy both.
    const Case cases[] = {
        {"no crs, default colour", 0, 1.0, false, RGB8::doduzDefault(), 0},
        {"metres", 2154, 1.0, true, std::nullopt, 9001},
        {"us survey foot", 2249, 0.3048006096, false, std::nullopt, 9003},
        {"near us survey foot", 2249, 0.3048006096 + 5e-7, false, std::nullopt, 9003},
        {"international foot", 2249, 0.3048, false, std::nullopt, 9001},
        {"near international foot", 2249, 0.3048 + 2e-7, false, std::nullopt, 9001},
        {"code above 16 bits", 65536 + 2154, 1.0, false, std::nullopt, 9001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointCloud cloud = sampleCloud();
        // Without these vectors the cloud has no colour, and its records are expected to carry the
        // fixed colour, or RGB8{} when that is absent too.
        if (c.colour) {
            cloud.red = {255, 0, 1, 2, 3, 4, 5, 6};
            cloud.green = {0, 255, 1, 2, 3, 4, 5, 6};
            cloud.blue = {128, 0, 255, 2, 3, 4, 5, 6};
        }
        const std::string path = dir.file("out.las");
        std::vector<double> reports;
        PointCloudExporter::writeLAS(cloud, path, 500000.0, 6700000.0, 12.5, c.epsg, c.unit, c.fixed, 2026, 1,
                                     [&](double v) { reports.push_back(v); });
        // For a cloud this small the writer reports progress exactly once, at completion.
        EXPECT_EQ(reports, std::vector<double>{1.0});
        json h = dumpLas(path);
        // A 54-byte record header plus 48 bytes of keys: four words of directory header and five
        // keys of four words, 24 words of 2 bytes.
        const int vlrBytes = c.unitCode ? 102 : 0;
        EXPECT_EQ(h["sig"], "LASF");
        EXPECT_EQ(h["version"], json({1, 2}));
        // Text fields are 32 bytes padded with zeros, here 7 + 25. The padding is built as a
        // std::string because a plain literal would end at the first zero when compared.
        EXPECT_EQ(h["system"], std::string("quarlis") + std::string(25, '\0'));
        EXPECT_EQ(h["software"], std::string("Talvex LAS 1.0") + std::string(18, '\0'));
        EXPECT_EQ(h["doy"], 1);
        EXPECT_EQ(h["year"], 2026);
        EXPECT_EQ(h["header_size"], 227);
        EXPECT_EQ(h["offset_to_points"], 227 + vlrBytes);
        EXPECT_EQ(h["points_start"], 227 + vlrBytes);
        EXPECT_EQ(h["nvlr"], c.unitCode ? 1 : 0);
        EXPECT_EQ(h["format"], 2);
        EXPECT_EQ(h["record_length"], 26);
        EXPECT_EQ(h["count"], 8);
        EXPECT_EQ(h["by_return"], json({0, 0, 0, 0, 0}));
        EXPECT_EQ(h["scale"], json({0.001, 0.001, 0.001}));
        EXPECT_EQ(h["offset"], json({500000.0, 6700000.0, 12.5}));
        EXPECT_EQ(h["trailing"], 0);
        // With a projection record this comes to 227 + 102 + 208 = 537 bytes, without one to 435.
        EXPECT_EQ(h["size"], 227 + vlrBytes + 8 * 26);
        // Bounds: the widened floats plus the offsets, NaN left out.
        EXPECT_EQ(h["min"][0].get<double>(), double(-2147483.648f) + 500000.0);
        // The bound uses the float itself, 2147483.75, and not the clamped integer of the record,
        // so the header can reach slightly beyond what the records decode to.
        EXPECT_EQ(h["max"][0].get<double>(), double(2147483.648f) + 500000.0);
        EXPECT_EQ(h["min"][1].get<double>(), 0.0 + 6700000.0);
        EXPECT_EQ(h["max"][1].get<double>(), 10.0 + 6700000.0);
        EXPECT_EQ(h["min"][2].get<double>(), -1.0 + 12.5);
        EXPECT_EQ(h["max"][2].get<double>(), 3.0 + 12.5);
        if (c.unitCode) {
            const json& v = h["vlrs"][0];
            EXPECT_EQ(v["user"], "LASF_Projection");
            EXPECT_EQ(v["id"], 34735);
            EXPECT_EQ(v["length"], 48);
            EXPECT_EQ(v["desc"], "GeoKeyDirectory");
            // The code is cut to the 16 bits a key value can hold: 65536 + 2154 is written as
            // 2154.
            EXPECT_EQ(v["keys"], json({1, 1, 0, 5, 1024, 0, 1, 1, 1025, 0, 1, 1, 3072, 0, 1, c.epsg & 0xFFFF, 3076,
                                       0, 1, c.unitCode, 4099, 0, 1, c.unitCode}));
        }
        const json& p = h["points"];
        // Coordinates in thousandths, before the header offset. NaN and the upper overflow both
        // give 2147483647; the lower overflow gives -2147483647, so the range is symmetric and the
        // lowest 32-bit integer is not used.
        const std::vector<std::array<int64_t, 3>> coords = {
            {0, 10000, -1000},           {1250, 1, 2000}, {-3500, 5000, 3000}, {2147483647, 0, 0},
            {-2147483647, 0, 0},          {2147483647, 0, 0}, {0, 0, 0},       {-1, 0, 0}};
        for (size_t i = 0; i < 8; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(p[i][0], coords[i][0]);
            EXPECT_EQ(p[i][1], coords[i][1]);
            EXPECT_EQ(p[i][2], coords[i][2]);
            // Intensity goes into the high byte, which is what lets the reader recover it with a
            // shift of 8.
            EXPECT_EQ(p[i][3], cloud.intensity[i] * 256);
            // The flag byte packs return number 1 in its low three bits and a return total of 1 in
            // the next three: 1 + 8.
            EXPECT_EQ(p[i][4], 9);
            // Classification, scan angle, user data and point source, in the order of the dump.
            for (int k = 5; k <= 8; ++k) EXPECT_EQ(p[i][k], 0);
            const RGB8 want = c.colour ? RGB8{cloud.red[i], cloud.green[i], cloud.blue[i]} : c.fixed.value_or(RGB8{});
            // Multiplying by 257 spreads 8 bits over the full 16-bit range: 255 becomes 65535, and
            // 128 becomes 32896, which a shift of 8 turns back into 128.
            EXPECT_EQ(p[i][9], want.r * 257);
            EXPECT_EQ(p[i][10], want.g * 257);
            EXPECT_EQ(p[i][11], want.b * 257);
        }
    }
}

// Pins the conversion of one float to its stored integer: rounding near halves, clamping at both
// ends, infinities and NaN. The table states each result, and a second formula confirms it where
// clamping plays no part.
TEST(LasWriter, CoordinateIntegers) {
    struct Case {
        float v;
        int32_t want;
    };
    const Case cases[] = {{0.0f, 0},
                          {0.0015f, 2},  // 1.4999999 widened: rounds half away after the division
                          {-0.0015f, -2},
                          {1.0f, 1000},
                          {2147483.5f, 2147483500},
                          {2147483.648f, 2147483647},
                          {1e10f, 2147483647},
                          {-2147483.648f, -2147483647},
                          {-1e10f, -2147483647},
                          {std::numeric_limits<float>::infinity(), 2147483647},
                          {-std::numeric_limits<float>::infinity(), -2147483647},
                          {std::numeric_limits<float>::quiet_NaN(), 2147483647}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        const double d = double(c.v) / 0.001;
        // llround has no dependable result for NaN, infinities or values too large for its type,
        // and near the 32-bit limit the clamp takes over, so the formula is compared below 2e9
        // only. That leaves out 2147483.5, which the table still checks.
        if (std::isfinite(d) && std::fabs(d) < 2e9) {
            EXPECT_EQ(lasCoordinate(c.v), int32_t(std::llround(d)));
        }
        EXPECT_EQ(lasCoordinate(c.v), c.want);
    }
}

// Reads files built by Python, which also computes the expected cloud by itself. The loop covers
// formats 0 to 10, and the cases added after it vary the width of values, the count field, the
// record length and the key directory.
TEST(LasReader, EveryVersionAndPointFormat) {
    TempDir dir;
    struct Case {
        int minor;
        int format;
        const char* wide;
        const char* count;
        int extra;
        const char* keys;
    };
    std::vector<Case> cases;
    for (int format = 0; format <= 10; ++format) {
        // Pairs formats with a version that defines them: 0 and 1 with 1.0, 2 and 3 with 1.2, 4
        // and 5 with 1.3, the rest with 1.4.
        const int minor = format <= 1 ? 0 : (format <= 3 ? 2 : (format <= 5 ? 3 : 4));
        // Odd formats get 16-bit values and even ones 8-bit values, so both shifts are exercised
        // along the way.
        cases.push_back({minor, format, format % 2 ? "wide" : "narrow", "count32", 0, "projected"});
    }
    cases.push_back({1, 1, "narrow", "count32", 0, "none"});
    // Five extra bytes make the records 31 bytes long instead of 26; a reader stepping by the
    // format's base size would drift from the second point on.
    cases.push_back({2, 2, "wide", "count32", 5, "geographic"});
    cases.push_back({2, 3, "narrow", "count32", 0, "both"});
    // The 32-bit count is 0, so the reader has to take it from byte 247. The file also holds two
    // directories with an unrelated record between them, and the second one, 2154, must win over
    // 32631.
    cases.push_back({4, 7, "wide", "count64", 0, "two"});
    cases.push_back({4, 8, "narrow", "count64", 3, "none"});
    // Format 6 has no colour, so this case checks the intensity shift without any colour values
    // around.
    cases.push_back({4, 6, "wide", "count64", 0, "geographic"});
    for (const Case& c : cases) {
        const std::string label = "1." + std::to_string(c.minor) + " format " + std::to_string(c.format) + " " +
                                  c.wide + " " + c.count + " extra " + std::to_string(c.extra) + " keys " + c.keys;
        SCOPED_TRACE(label);
        const std::string path = dir.file("in.las");
        auto r = quarlis::testing::runPython(kLasFixture,
                                             {path, std::to_string(c.minor), std::to_string(c.format), c.wide,
                                              c.count, std::to_string(c.extra), c.keys},
                                             "python3");
        // Stop here on failure: the path is shared by all cases, and the file of the case before
        // would be read instead.
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const json want = json::parse(r.out);
        const PointCloud got = CloudReader::readLAS(path);
        // Checked with ASSERT because the loops below index seven elements.
        ASSERT_EQ(got.count(), 7);
        for (size_t i = 0; i < 7; ++i) {
            // Exact equality holds because the script scales, offsets and subtracts the minimum in
            // double, in the reader's order, and only then rounds to a 32-bit float.
            EXPECT_EQ(got.x[i], want["x"][i].get<float>());
            EXPECT_EQ(got.y[i], want["y"][i].get<float>());
            EXPECT_EQ(got.z[i], want["z"][i].get<float>());
            EXPECT_EQ(got.intensity[i], want["intensity"][i].get<int>());
        }
        // Formats 5 and 10 have colour written into their records by the script, yet the reader
        // does not take it, so they expect empty vectors just like the formats without colour.
        if (want["rgb"].empty()) {
            EXPECT_TRUE(got.red.empty() && got.green.empty() && got.blue.empty());
        } else {
            ASSERT_EQ(got.red.size(), 7u);
            for (size_t i = 0; i < 7; ++i) {
                EXPECT_EQ(got.red[i], want["rgb"][i][0].get<int>());
                EXPECT_EQ(got.green[i], want["rgb"][i][1].get<int>());
                EXPECT_EQ(got.blue[i], want["rgb"][i][2].get<int>());
            }
        }
        // The corner mixes points: x is lowest in the first record, -3000 × 0.01 + 1000.5 = 970.5,
        // and y in the last, -29923 × 0.001 - 2000.25 = -2030.173.
        EXPECT_EQ(got.geoOffsetX, want["min"][0].get<double>());
        EXPECT_EQ(got.geoOffsetY, want["min"][1].get<double>());
        EXPECT_EQ(got.geoOffsetZ, want["min"][2].get<double>());
        EXPECT_EQ(got.epsg, want["epsg"].get<int>());
        // The reader fills neither normals nor time, even for formats whose records have room for
        // a time.
        EXPECT_TRUE(got.normals.empty() && got.time.empty());
        EXPECT_EQ(got.timeBase, 0);
    }
}

// Sends a small cloud through the library's own writer and reader. Intensity and colour must
// return unchanged, while the coordinates return shifted, because the reader moves the origin to
// the minimum corner.
TEST(LasReader, ReadsBackWhatTheWriterWrote) {
    TempDir dir;
    // The coordinates are whole multiples of 0.001, so storing them as integers loses nothing. The
    // largest intensity and colours exceed 255 once widened by the writer, which makes the reader
    // shift them back.
    PointCloud cloud({1.5f, -2.0f, 100.25f}, {0.5f, 7.0f, -8.0f}, {3.0f, 2.0f, 1.0f}, {0, 200, 255}, {255, 1, 0},
                     {0, 128, 2}, {9, 254, 3});
    const std::string path = dir.file("rt.las");
    PointCloudExporter::writeLAS(cloud, path, 1000.0, 2000.0, 0.0, 2154, 1.0, std::nullopt, 2026, 1);
    const PointCloud got = CloudReader::readLAS(path);
    ASSERT_EQ(got.count(), 3);
    EXPECT_EQ(got.intensity, cloud.intensity);
    EXPECT_EQ(got.red, cloud.red);
    EXPECT_EQ(got.green, cloud.green);
    EXPECT_EQ(got.blue, cloud.blue);
    EXPECT_EQ(got.epsg, 2154);
    // The smallest x is -2, so the writer's offset of 1000 comes back as 998 and, further down,
    // each x comes back 2 higher. Offset plus coordinate still names the same place.
    EXPECT_DOUBLE_EQ(got.geoOffsetX, 1000.0 - 2.0);
    EXPECT_DOUBLE_EQ(got.geoOffsetY, 2000.0 - 8.0);
    EXPECT_DOUBLE_EQ(got.geoOffsetZ, 1.0);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(got.x[i], cloud.x[i] + 2.0, 1e-6);
        EXPECT_NEAR(got.y[i], cloud.y[i] + 8.0, 1e-6);
        EXPECT_NEAR(got.z[i], cloud.z[i] - 1.0, 1e-6);
    }
}

// Damages a small header in one way per case and checks both the kind of error and its full text,
// which shows which guard refused the file. Cases with an empty text sit just inside the limits
// and must read.
TEST(LasReader, RefusesMalformedFiles) {
    // A valid 1.2 header of format 2 with `n` records, to be damaged per case.
    auto header = [](uint32_t n, uint16_t recordLength, uint8_t format, size_t points) {
        std::string b(227, '\0');
        std::memcpy(b.data(), "LASF", 4);
        b[24] = 1;
        b[25] = 2;
        const uint16_t hs = 227;
        std::memcpy(&b[94], &hs, 2);
        const uint32_t off = 227;
        std::memcpy(&b[96], &off, 4);
        b[104] = char(format);
        std::memcpy(&b[105], &recordLength, 2);
        std::memcpy(&b[107], &n, 4);
        const double one = 1.0;
        // Scales of 1 with offsets left at 0, so the filler integers become coordinates unchanged.
        for (int a = 0; a < 3; ++a) std::memcpy(&b[131 + 8 * a], &one, 8);
        // The bytes present depend on points and not on the count n in the header, which lets a
        // case promise more records than it holds.
        b += std::string(points * recordLength, '\x01');
        return b;
    };
    struct Case {
        const char* name;
        std::string bytes;
        const char* text;  // empty: reads
    };
    std::string notLas = header(1, 26, 2, 1);
    notLas[0] = 'l';
    std::string tooShort14 = header(0, 26, 2, 0);  // 227 bytes, count 0, shorter than 251
    // Brings the file to 237 bytes: past the first check, which needs 228, but still short of the
    // 251 that a 64-bit count requires.
    tooShort14 += std::string(10, '\0');
    // Colour ends six bytes after it starts, so the shortest records are 26 bytes for format 2, 34
    // for format 3 and 36 for format 7; the refused cases for 3 and 7 are one byte below. The
    // format byte 0x82 reads as 2 once its top two bits are masked. The huge count multiplies to
    // about 2.8e14 bytes, which fits in 64 bits and is refused because the file is far smaller.
    const Case cases[] = {
        {"empty", "", "Fichier illisible : en-tête LASF absent"},
        {"227 bytes", header(1, 26, 2, 0), "Fichier illisible : en-tête LASF absent"},
        {"signature", notLas, "Fichier illisible : en-tête LASF absent"},
        {"no points", header(0, 26, 2, 1) + std::string(30, '\0'), "Fichier illisible : dimensions LAS invalides"},
        {"short 1.4 count", tooShort14, "Fichier illisible : en-tête LAS 1.4 tronqué"},
        {"record below 14", header(2, 13, 0, 2), "Fichier illisible : dimensions LAS invalides"},
        {"records missing", header(3, 26, 2, 2), "Fichier illisible : dimensions LAS invalides"},
        {"huge count", header(0xFFFFFFFFu, 0xFFFF, 1, 1), "Fichier illisible : dimensions LAS invalides"},
        {"compressed format bits", header(2, 26, 0x82, 2), ""},
        {"record too short for colour", header(2, 20, 2, 2),
         "Fichier illisible : enregistrements LAS trop courts pour leur format"},
        {"format 3 needs 34", header(2, 33, 3, 2),
         "Fichier illisible : enregistrements LAS trop courts pour leur format"},
        {"format 7 needs 36", header(2, 35, 7, 2),
         "Fichier illisible : enregistrements LAS trop courts pour leur format"},
        {"format 0 at 14 bytes", header(2, 14, 0, 2), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        if (*c.text == '\0') {
            EXPECT_NO_THROW(CloudReader::readLAS(bytes));
            continue;
        }
        try {
            CloudReader::readLAS(bytes);
            // Reached when the reader accepts the bytes; without it a missing error would pass
            // unnoticed.
            ADD_FAILURE() << "read";
        } catch (const ReadError& e) {
            EXPECT_EQ(e.kind(), ReadError::Kind::malformed);
            // The reader supplies just the part after the colon; the common prefix is added by
            // ReadError.
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

// Drives the search for the EPSG code through hand-built records, including ones whose lengths or
// counts promise more than the file holds. The single point is valid in each case, so the read
// succeeds and the code alone tells how far the walk went.
TEST(LasReader, KeyDirectoryWalkStaysInsideTheFile) {
    // Header with one point and `records` VLRs built by hand.
    auto file = [](const std::string& vlrs, uint32_t records) {
        std::string b(227, '\0');
        std::memcpy(b.data(), "LASF", 4);
        const uint16_t hs = 227;
        std::memcpy(&b[94], &hs, 2);
        std::memcpy(&b[100], &records, 4);
        b[104] = 0;
        const uint16_t len = 20;
        std::memcpy(&b[105], &len, 2);
        const uint32_t n = 1;
        std::memcpy(&b[107], &n, 4);
        b += vlrs;
        // The offset to the points can be written only after the records are appended, since it
        // depends on their total length.
        const uint32_t off = uint32_t(b.size());
        std::memcpy(&b[96], &off, 4);
        return b + std::string(20, '\0');
    };
    // Builds one record: a 54-byte header with the id at 18 and the length at 20, then the words.
    // A declared length of zero or more replaces the true one, so the header can lie about its
    // data.
    auto vlr = [](uint16_t id, const std::vector<uint16_t>& words, int declared = -1) {
        std::string r(54, '\0');
        std::memcpy(&r[18], &id, 2);
        const uint16_t len = declared >= 0 ? uint16_t(declared) : uint16_t(words.size() * 2);
        std::memcpy(&r[20], &len, 2);
        for (uint16_t w : words) r.append(reinterpret_cast<const char*>(&w), 2);
        return r;
    };
    // Builds the words of a directory, four for its header and four per key. The declared number
    // of keys can likewise differ from those present.
    auto keys = [](std::vector<std::array<uint16_t, 4>> k, int declaredKeys = -1) {
        std::vector<uint16_t> w = {1, 1, 0, uint16_t(declaredKeys >= 0 ? declaredKeys : int(k.size()))};
        for (auto& e : k) w.insert(w.end(), e.begin(), e.end());
        return w;
    };
    struct Case {
        const char* name;
        std::string bytes;
        int32_t epsg;
    };
    // Sixty-four unrelated records push the directory to place 65, one beyond what the reader
    // visits, so its 2154 must not be found.
    std::string sixtyFive;
    for (int i = 0; i < 64; ++i) sixtyFive += vlr(7, {1, 2});
    sixtyFive += vlr(34735, keys({{3072, 0, 1, 2154}}));
    // With five records declared and one present, the next header would start at 297 and need 54
    // bytes of a 317-byte file, so the walk stops and keeps 2154. With 60000 keys declared, the
    // walk goes on through the zero bytes of the point, which match no key, and stops at the end
    // of the file. In the fallback case the projected key has a non-zero location, so its 9 is
    // ignored.
    const Case cases[] = {
        {"projected wins", file(vlr(34735, keys({{2048, 0, 1, 4326}, {3072, 0, 1, 2154}})), 1), 2154},
        {"geographic fallback", file(vlr(34735, keys({{2048, 0, 1, 4326}, {3072, 34736, 1, 9}})), 1), 4326},
        {"no keys", file(vlr(34735, keys({})), 1), 0},
        {"last directory decides", file(vlr(34735, keys({{3072, 0, 1, 2154}})) + vlr(34735, keys({})), 2), 0},
        {"declared count too high", file(vlr(34735, keys({{3072, 0, 1, 2154}})), 5), 2154},
        {"only 64 records visited", file(sixtyFive, 65), 0},
        {"record length past the end", file(vlr(34735, keys({{3072, 0, 1, 2154}}), 4000), 1), 0},
        {"key count past the end", file(vlr(34735, keys({{3072, 0, 1, 2154}}, 60000)), 1), 2154},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(CloudReader::readLAS(bytes).epsg, c.epsg);
    }
}

// Checks which source supplies the offsets, unit and code when a stored cloud is saved: the cloud
// itself, the code passed by the caller, or the stored projection. The file is read back with the
// Python dump, and the notice tells whether a requested code was left out.
TEST(SaveLas, OffsetsUnitAndCodeFromTheRightSource) {
    TempDir dir;
    struct Case {
        const char* name;
        double geoX, geoY;
        int32_t cloudEpsg, argEpsg;
        std::optional<CRSOrigin> store;
        bool bind;                // the projection named this cloud's handle
        bool storeChangedAfter;   // another projection replaced the store later
        std::array<double, 3> offsets;
        int unitCode;             // 0: no projection record
        int32_t code;
        bool notice;
    };
    // Its z of 0 differs from the 7 given to each cloud, so the third offset reveals whether the
    // projection or the cloud was used.
    const CRSOrigin origin{512000, 6712000, 0, 0.3048006096};
    // A code passed by the caller is written when the cloud has offsets of its own or is bound to
    // the current projection. For a cloud at 0, 0 without such a binding the record is left out
    // and a notice raised, as coordinates near zero would be placed wrongly under that code. A
    // code of -5 counts as no request, so it raises no notice.
    const Case cases[] = {
        {"georeferenced cloud, empty store", 100.5, 200.5, 0, 2154, std::nullopt, false, false, {100.5, 200.5, 7}, 9001,
         2154, false},
        {"local cloud asks a code", 0, 0, 0, 2154, std::nullopt, false, false, {0, 0, 7}, 0, 0, true},
        {"cloud's own code", 3, 0, 32631, 0, std::nullopt, false, false, {3, 0, 7}, 9001, 32631, false},
        {"no code at all", 0, 0, 0, -5, std::nullopt, false, false, {0, 0, 7}, 0, 0, false},
        {"projected cloud", 0, 0, 0, 2249, origin, true, false, {512000, 6712000, 0}, 9003, 2249, false},
        {"another cloud while a projection is stored", 0, 0, 0, 2249, origin, false, false, {0, 0, 7}, 0, 0, true},
        {"georeferenced file while a projection is stored", 300, 400, 0, 2154, origin, false, false, {300, 400, 7},
         9001, 2154, false},
        {"projection replaced since", 0, 0, 0, 2249, origin, true, true, {0, 0, 7}, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointCloud cloud({1.0f, 2.0f}, {3.0f, 4.0f}, {5.0f, 6.0f});
        cloud.geoOffsetX = c.geoX;
        cloud.geoOffsetY = c.geoY;
        cloud.geoOffsetZ = 7;
        cloud.epsg = c.cloudEpsg;
        const int64_t h = CloudStore::add(cloud);
        // Clears what the case before may have left, since a stale notice would be taken for this
        // one's.
        Notice::reset();
        CRSStore::set(c.store);
        // The binding comes after the projection is stored and before it may be replaced.
        // Replacing it must cancel the binding: that case expects the same result as a cloud never
        // bound.
        if (c.bind) bindProjectedCloud(h);
        if (c.storeChangedAfter) CRSStore::set(CRSOrigin{1000, 2000, 0, 1});
        const std::string path = dir.file("s.las");
        // The return value is the number of points written.
        EXPECT_EQ(doduz_save_las(h, path.c_str(), c.argEpsg), 2);
        const json f = dumpLas(path);
        EXPECT_EQ(f["offset"], json(c.offsets));
        EXPECT_EQ(f["nvlr"], c.unitCode ? 1 : 0);
        if (c.unitCode) {
            // Word 15 is the value of the fourth group, key 3072, and word 19 that of the fifth,
            // key 3076, which holds the unit.
            EXPECT_EQ(f["vlrs"][0]["keys"][15], c.code);
            EXPECT_EQ(f["vlrs"][0]["keys"][19], c.unitCode);
        }
        EXPECT_EQ(Notice::get(), c.notice ? "las_local_no_crs" : "");
        // No colour in the cloud: every point carries the default colour.
        EXPECT_EQ(f["points"][1][9], 0);
        // Channels are stored times 257, so 42662 stands for 166 and the 64764 below for 252.
        EXPECT_EQ(f["points"][1][10], 42662);
        EXPECT_EQ(f["points"][1][11], 64764);
        doduz_close_cloud(h);
    }
    // The store is shared by the whole process, so a projection left here could reach the saves of
    // later tests.
    CRSStore::set(std::nullopt);
}

// Covers saves with nothing to write and saves that must fail. An empty cloud still gives a valid
// file, while a failure returns -1 and must leave the folder as it was.
TEST(SaveLas, EmptyCloudUnknownHandleAndFailedWrites) {
    TempDir dir;
    const int64_t empty = CloudStore::add(PointCloud());
    const std::string path = dir.file("e.las");
    EXPECT_EQ(doduz_save_las(empty, path.c_str(), 0), 0);
    // Just the header: no code, so no projection record, and no points.
    EXPECT_EQ(std::filesystem::file_size(path), 227u);
    const json f = dumpLas(path);
    // With no point to measure, the bounds must be 0 and not the starting values of a minimum
    // search.
    EXPECT_EQ(f["min"], json({0.0, 0.0, 0.0}));
    EXPECT_EQ(f["max"], json({0.0, 0.0, 0.0}));
    PointCloud withCode;
    withCode.geoOffsetX = 1;
    withCode.epsg = 2154;
    const int64_t coded = CloudStore::add(withCode);
    EXPECT_EQ(doduz_save_las(coded, path.c_str(), 0), 0);
    // The projection record does not depend on points: 227 + 102 bytes.
    EXPECT_EQ(std::filesystem::file_size(path), 329u);

    EXPECT_EQ(doduz_save_las(987654321, path.c_str(), 0), -1);
    // The size is unchanged, so an unknown handle is refused before the existing file is touched.
    EXPECT_EQ(std::filesystem::file_size(path), 329u);
    const std::string missing = dir.file("no/such/folder/x.las");
    EXPECT_EQ(doduz_save_las(empty, missing.c_str(), 0), -1);
    // Called directly, the writer throws with a message naming the path; through the C function
    // the same situation shows only as -1.
    try {
        PointCloudExporter::writeLAS(PointCloud(), missing, 0, 0, 0, 0, 1, std::nullopt, 2026, 1);
        ADD_FAILURE();
    } catch (const ExportError& e) {
        EXPECT_EQ(std::string(e.what()), "Impossible de créer le fichier " + missing);
    }
    // A target that cannot be replaced: the failure is reported and nothing is left behind.
    std::filesystem::create_directory(dir.file("taken.las"));
    EXPECT_EQ(doduz_save_las(coded, dir.file("taken.las").c_str(), 0), -1);
    size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.path().filename() != "";
    // Two entries also prove that the missing folders were not created and that no partial file
    // remains.
    EXPECT_EQ(entries, 2u);  // e.las and the folder
    doduz_close_cloud(empty);
    doduz_close_cloud(coded);
}

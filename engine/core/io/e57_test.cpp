// E57 files written here are checked page by page, section by section and
// packet by packet by a checker written in Python from the public format
// (crcmod for the page checksums, lxml for the XML); the reader is checked on
// files that Python builds with prototypes our writer never produces.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/core/common/atomic_file.h"
#include "engine/core/io/cloud_errors.h"
#include "engine/core/io/crc32c.h"
#include "engine/core/io/e57_reader.h"
#include "engine/core/io/e57_writer.h"
#include "testing/e57_check.h"
#include "testing/peers.h"

using namespace talvex;
using quarlis::testing::TempDir;
using nlohmann::json;

namespace {

// Runs the Python checker and parses the JSON it prints. A failed run is recorded here but does
// not stop the caller, which gets an empty object; callers therefore assert that the key they need
// is there before they index the result.
json checkE57(const std::string& path) {
    auto r = quarlis::testing::runPython(quarlis::testing::kE57Check, {path}, "python3-crcmod python3-lxml");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (r.exitCode != 0) return json::object();
    return json::parse(r.out);
}

// Values depend only on the index, so a cloud can be rebuilt identically. x moves in exact quarter
// steps, y takes sines scaled to 1e5 that use many digits, z repeats every 17 points, and the byte
// columns wrap modulo 256. A column that is not asked for stays empty. The digests in
// ManyPagesKeepTheirBytes depend on these formulas, so a change here changes them too.
PointCloud cloudOf(size_t n, bool intensity, bool colour) {
    PointCloud c;
    for (size_t i = 0; i < n; ++i) {
        c.x.push_back(float(i) * 0.25f - 3.0f);
        c.y.push_back(std::sin(float(i)) * 1e5f);
        c.z.push_back(float(i % 17) * -1.5f + 1e-7f);
        if (intensity) c.intensity.push_back(uint8_t(i * 7));
        if (colour) {
            c.red.push_back(uint8_t(i));
            c.green.push_back(uint8_t(255 - i));
            c.blue.push_back(uint8_t(i * 3));
        }
    }
    return c;
}

}  // namespace

// Writes clouds whose sizes sit on and just past the point where a packet is full, then compares
// the checker's findings with lengths worked out by hand. It also follows the progress reports,
// which come once for each packet and once at the end.
TEST(E57Writer, PacketsSectionsAndPagesPassTheIndependentChecker) {
    TempDir dir;
    struct Case {
        const char* name;
        size_t n;
        // `intensity` and `colour` say which columns the cloud has, while `include` is what the
        // writer is told about intensity. Having the column and asking for it are separate, and
        // the "intensity not asked" case sets them apart.
        bool intensity, include, colour;
        // A single colour for all points, used when the cloud has no colours of its own. The
        // "intensity and colour" case gives both, and the cloud's own colours are expected to win.
        std::optional<RGB8> fixed;
        // Expected byte length of each packet in order, header and padding included; empty when
        // the cloud has no point.
        std::vector<int> packetLengths;
        std::vector<std::string> fields;
    };
    const std::vector<std::string> xyz = {"cartesianX", "cartesianY", "cartesianZ"};
    auto with = [&](std::vector<std::string> extra) {
        auto f = xyz;
        f.insert(f.end(), extra.begin(), extra.end());
        return f;
    };
    const std::vector<std::string> rgb = {"colorRed", "colorGreen", "colorBlue"};
    std::vector<std::string> irgb = {"intensity"};
    irgb.insert(irgb.end(), rgb.begin(), rgb.end());
    // A packet takes 6 bytes, 2 per stream, then its records, rounded up to a multiple of 4. With
    // x, y and z alone the header is 12 bytes and a record 12, so one record takes 24. Adding
    // colour gives 18 and 15, so one record takes 33 bytes, padded to 36, and 4332 records take
    // 64998, padded to 65000. With intensity as well a record has 19 bytes and 3420 of them fill
    // 65000, so 10000 points make two full packets and one of 3160 records. No expected packet is
    // longer than 65000 bytes.
    const Case cases[] = {
        {"empty", 0, false, true, false, std::nullopt, {}, xyz},
        {"one full packet", 5415, false, true, false, std::nullopt, {5415 * 12 + 12}, xyz},
        {"a second packet of one record", 5416, false, true, false, std::nullopt, {5415 * 12 + 12, 24}, xyz},
        {"intensity", 4062, true, true, false, std::nullopt, {4061 * 16 + 16, 32}, with({"intensity"})},
        {"intensity not asked", 10, true, false, false, std::nullopt, {132}, xyz},
        {"colour", 4333, false, true, true, std::nullopt, {4332 * 15 + 20, 36}, with(rgb)},
        {"fixed colour", 3, false, true, false, RGB8{1, 2, 3}, {64}, with(rgb)},
        {"intensity and colour", 3420, true, true, true, RGB8{9, 9, 9}, {65000}, with(irgb)},
        {"several packets", 10000, true, true, true, std::nullopt, {65000, 65000, 3160 * 19 + 20}, with(irgb)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PointCloud cloud = cloudOf(c.n, c.intensity, c.colour);
        const std::string path = dir.file("c.e57");
        std::vector<double> reports;
        PointCloudExporter::writeE57(cloud, path, c.include, c.fixed, [&](double v) { reports.push_back(v); });
        const json out = checkE57(path);
        // An assertion rather than an expectation, because everything below indexes `values`. It
        // leaves the whole test, not just this case.
        ASSERT_TRUE(out.contains("values"));
        std::vector<int> lengths;
        for (auto& p : out["packets"]) lengths.push_back(p[0].get<int>());
        EXPECT_EQ(lengths, c.packetLengths);
        std::vector<std::string> names;
        for (auto& [k, v] : out["values"].items()) names.push_back(k);
        // Both lists are sorted, so this checks which fields exist and not their order in the
        // prototype.
        std::sort(names.begin(), names.end());
        auto want = c.fields;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names, want);
        const json& v = out["values"];
        // Comparing one record in 97 keeps large cases quick and still reaches all the packets: of
        // 10000 points it looks at 104. Coordinates are stored in single precision, so they must
        // come back exactly equal.
        for (size_t i = 0; i < c.n; i += 97) {
            EXPECT_EQ(v["cartesianX"][i].get<float>(), cloud.x[i]);
            EXPECT_EQ(v["cartesianY"][i].get<float>(), cloud.y[i]);
            EXPECT_EQ(v["cartesianZ"][i].get<float>(), cloud.z[i]);
            // The presence of the field was settled by the comparison of names above; this test
            // only avoids indexing a field the case does not have.
            if (v.contains("intensity")) {
                EXPECT_EQ(v["intensity"][i].get<float>(), float(cloud.intensity[i]));
            }
            if (v.contains("colorRed")) {
                const RGB8 col = c.colour ? RGB8{cloud.red[i], cloud.green[i], cloud.blue[i]} : *c.fixed;
                EXPECT_EQ(v["colorRed"][i], col.r);
                EXPECT_EQ(v["colorGreen"][i], col.g);
                EXPECT_EQ(v["colorBlue"][i], col.b);
            }
        }
        // The section follows the 48-byte file header directly.
        EXPECT_EQ(out["section"][0], 48);
        int64_t p = 0;
        for (int l : lengths) p += l;
        // The section's length is its own 32-byte header plus its packets: ten points without
        // intensity make 32 + 132 = 164.
        EXPECT_EQ(out["section"][1], 32 + p);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), 1.0);
        // Reports made while packets are written stay in the first half of the range, and only the
        // last one reaches 1.0. An empty cloud has no packet and so gives that last report alone.
        for (size_t k = 0; k + 1 < reports.size(); ++k) EXPECT_LE(reports[k], 0.5);
        EXPECT_EQ(reports.size(), lengths.size() + 1);
        // Without points there is no minimum or maximum to find, and the bounds must still be
        // written as plain zeros.
        if (c.n == 0) {
            EXPECT_NE(out["xml"].get<std::string>().find("recordCount=\"0\""), std::string::npos);
            EXPECT_NE(out["xml"].get<std::string>().find("<xMinimum type=\"Float\">0.0</xMinimum>"), std::string::npos);
        }
    }
}

// Compares the whole XML as text, so element order, indentation and number formats are all fixed
// by this test. The same file then goes through the reader, which must give back the cloud
// unchanged.
TEST(E57Writer, XmlTextMetadataAndImages) {
    TempDir dir;
    PointCloud cloud({1.0f, -3.25f}, {12.5f, 0.0f}, {0.0f, 2.0f}, {4, 250}, {1, 2}, {3, 4}, {5, 6});
    E57Meta meta;
    // The characters ]]> would close a CDATA section early. The expected text splits them over two
    // sections, the first ending after the two brackets and the second starting with the angle
    // bracket.
    meta.name = "scan ]]> bis";
    meta.description = "relevé";
    meta.model = "DIZ7";
    // An empty serial leaves no element in the expected XML, and neither does the end time of 0
    // below.
    meta.serial = "";
    // Unix time, which E57 stores as GPS time: 315964800 seconds fewer for the 1980 epoch, plus 18
    // leap seconds. 1700000000 therefore appears as 1384035218.000, and the first image's
    // 1700000001.5 as 1384035219.500.
    meta.acquisitionStart = 1700000000;
    meta.acquisitionEnd = 0;
    E57Image pin;
    pin.name = "front";
    pin.time = 1700000001.5;
    pin.jpeg = {0xFF, 0xD8, 0x01, 0x02, 0xFF, 0xD9};
    pin.width = 640;
    pin.height = 480;
    pin.c2w.t = {1.5, -2, 0.125};
    // The focal length is given in pixels and written in metres with a pixel size of 1e-06, so 500
    // becomes 0.0005. The principal point stays in pixels.
    pin.representation = E57Image::Representation::pinhole(500, 320.5, 240);
    E57Image pano;
    pano.name = "pano";
    // Longer than two pages of data, so this blob crosses page boundaries. Each blob takes 16
    // bytes before its content: the first starts at 140 and holds 6 bytes, which puts this one at
    // 162. The XML then starts at logical 162 + 16 + 3000 = 3178, which is physical 3190.
    pano.jpeg = std::vector<uint8_t>(3000, 0x5A);
    pano.width = 8192;
    // The panorama's pixel size is an angle: 2π / 8192 across, and π over the height down. A
    // height of 0 must not divide by zero; the expected pixelHeight is π itself, as for a height
    // of 1.
    pano.height = 0;
    pano.description = "360";
    pano.representation = E57Image::Representation::spherical();
    const std::string path = dir.file("m.e57");
    // The cloud has colours, so the fixed colour passed here must leave no trace; the comparison
    // of red, green and blue at the end would show it.
    PointCloudExporter::writeE57(cloud, path, true, RGB8::doduzDefault(), {pin, pano}, meta);
    const json out = checkE57(path);
    ASSERT_TRUE(out.contains("xml"));
    // The GUIDs are literal, so the writer must give the same ones on each run; image GUIDs count
    // up from 1000. Bounds keep a decimal, as in 1.0, while poses and sizes use the shorter form,
    // as in 1 or -2. The first blob's offset of 140 is the 48-byte header, the 32-byte section
    // header and one packet: 20 bytes of header and 2 records of 19 bytes make 58, padded to 60.
    const std::string want = R"XML(<?xml version="1.0" encoding="UTF-8"?>
<e57Root type="Structure" xmlns="http://www.astm.org/COMMIT/E57/2010-e57-v1.0">
  <formatName type="String"><![CDATA[ASTM E57 3D Imaging Data File]]></formatName>
  <guid type="String"><![CDATA[{00000000-0000-4000-8000-000000000001}]]></guid>
  <versionMajor type="Integer">1</versionMajor>
  <versionMinor type="Integer">0</versionMinor>
  <e57LibraryVersion type="String"><![CDATA[quarlis]]></e57LibraryVersion>
  <coordinateMetadata type="String"/>
  <data3D type="Vector" allowHeterogeneousChildren="1">
    <vectorChild type="Structure">
      <guid type="String"><![CDATA[{00000000-0000-4000-8000-000000000002}]]></guid>
      <name type="String"><![CDATA[scan ]]]]><![CDATA[> bis]]></name>
      <description type="String"><![CDATA[relevé]]></description>
      <sensorVendor type="String"><![CDATA[3ZUviverav]]></sensorVendor>
      <sensorModel type="String"><![CDATA[DIZ7]]></sensorModel>
      <sensorSoftwareVersion type="String"><![CDATA[Quarlis]]></sensorSoftwareVersion>
      <acquisitionStart type="Structure">
        <dateTimeValue type="Float">1384035218.000</dateTimeValue>
        <isAtomicClockReferenced type="Integer">0</isAtomicClockReferenced>
      </acquisitionStart>
      <pose type="Structure">
        <rotation type="Structure">
          <w type="Float">1</w>
          <x type="Float">0</x>
          <y type="Float">0</y>
          <z type="Float">0</z>
        </rotation>
        <translation type="Structure">
          <x type="Float">0</x>
          <y type="Float">0</y>
          <z type="Float">0</z>
        </translation>
      </pose>
  <intensityLimits type="Structure">
    <intensityMinimum type="Float">0</intensityMinimum>
    <intensityMaximum type="Float">255</intensityMaximum>
  </intensityLimits>
  <colorLimits type="Structure">
    <colorRedMinimum type="Integer">0</colorRedMinimum>
    <colorRedMaximum type="Integer">255</colorRedMaximum>
    <colorGreenMinimum type="Integer">0</colorGreenMinimum>
    <colorGreenMaximum type="Integer">255</colorGreenMaximum>
    <colorBlueMinimum type="Integer">0</colorBlueMinimum>
    <colorBlueMaximum type="Integer">255</colorBlueMaximum>
  </colorLimits>
      <cartesianBounds type="Structure">
        <xMinimum type="Float">-3.25</xMinimum>
        <xMaximum type="Float">1.0</xMaximum>
        <yMinimum type="Float">0.0</yMinimum>
        <yMaximum type="Float">12.5</yMaximum>
        <zMinimum type="Float">0.0</zMinimum>
        <zMaximum type="Float">2.0</zMaximum>
      </cartesianBounds>
      <points type="CompressedVector" fileOffset="48" recordCount="2">
        <prototype type="Structure">
          <cartesianX type="Float" precision="single" minimum="-3.25" maximum="1.0"/>
          <cartesianY type="Float" precision="single" minimum="0.0" maximum="12.5"/>
          <cartesianZ type="Float" precision="single" minimum="0.0" maximum="2.0"/>
          <intensity type="Float" precision="single" minimum="0" maximum="255"/>
          <colorRed type="Integer" minimum="0" maximum="255"/>
          <colorGreen type="Integer" minimum="0" maximum="255"/>
          <colorBlue type="Integer" minimum="0" maximum="255"/>
        </prototype>
        <codecs type="Vector" allowHeterogeneousChildren="1"/>
      </points>
    </vectorChild>
  </data3D>
  <images2D type="Vector" allowHeterogeneousChildren="1">
    <vectorChild type="Structure">
      <guid type="String"><![CDATA[{00000000-0000-4000-8000-000000001000}]]></guid>
      <name type="String"><![CDATA[front]]></name>
      <sensorVendor type="String"><![CDATA[3ZUviverav]]></sensorVendor>
      <sensorModel type="String"><![CDATA[DIZ7]]></sensorModel>
      <acquisitionDateTime type="Structure">
        <dateTimeValue type="Float">1384035219.500</dateTimeValue>
        <isAtomicClockReferenced type="Integer">0</isAtomicClockReferenced>
      </acquisitionDateTime>
      <associatedData3DGuid type="String"><![CDATA[{00000000-0000-4000-8000-000000000002}]]></associatedData3DGuid>
      <pose type="Structure">
        <rotation type="Structure">
          <w type="Float">1</w>
          <x type="Float">0</x>
          <y type="Float">0</y>
          <z type="Float">0</z>
        </rotation>
        <translation type="Structure">
          <x type="Float">1.5</x>
          <y type="Float">-2</y>
          <z type="Float">0.125</z>
        </translation>
      </pose>
      <pinholeRepresentation type="Structure">
        <jpegImage type="Blob" fileOffset="140" length="6"/>
        <imageWidth type="Integer">640</imageWidth>
        <imageHeight type="Integer">480</imageHeight>
        <focalLength type="Float">0.0005</focalLength>
        <pixelWidth type="Float">1e-06</pixelWidth>
        <pixelHeight type="Float">1e-06</pixelHeight>
        <principalPointX type="Float">320.5</principalPointX>
        <principalPointY type="Float">240</principalPointY>
      </pinholeRepresentation>
    </vectorChild>
    <vectorChild type="Structure">
      <guid type="String"><![CDATA[{00000000-0000-4000-8000-000000001001}]]></guid>
      <name type="String"><![CDATA[pano]]></name>
      <description type="String"><![CDATA[360]]></description>
      <sensorVendor type="String"><![CDATA[3ZUviverav]]></sensorVendor>
      <sensorModel type="String"><![CDATA[DIZ7]]></sensorModel>
      <associatedData3DGuid type="String"><![CDATA[{00000000-0000-4000-8000-000000000002}]]></associatedData3DGuid>
      <pose type="Structure">
        <rotation type="Structure">
          <w type="Float">1</w>
          <x type="Float">0</x>
          <y type="Float">0</y>
          <z type="Float">0</z>
        </rotation>
        <translation type="Structure">
          <x type="Float">0</x>
          <y type="Float">0</y>
          <z type="Float">0</z>
        </translation>
      </pose>
      <sphericalRepresentation type="Structure">
        <jpegImage type="Blob" fileOffset="162" length="3000"/>
        <imageWidth type="Integer">8192</imageWidth>
        <imageHeight type="Integer">0</imageHeight>
        <pixelWidth type="Float">0.000766990394</pixelWidth>
        <pixelHeight type="Float">3.14159265</pixelHeight>
      </sphericalRepresentation>
    </vectorChild>
  </images2D>
</e57Root>)XML";
    EXPECT_EQ(out["xml"].get<std::string>(), want);
    // Blobs are compared as lowercase hexadecimal text, two characters for each byte.
    EXPECT_EQ(out["blobs"][0], "ffd80102ffd9");
    std::string hex;
    for (int i = 0; i < 3000; ++i) hex += "5a";
    EXPECT_EQ(out["blobs"][1], hex);
    EXPECT_EQ(out["name"], "scan ]]> bis");
    // The XML starts after the second blob, past a page boundary.
    EXPECT_EQ(out["xmlOffset"], e57Physical(162 + 16 + 3000));
    // The reader searches for the first fileOffset in the text. The images carry that attribute
    // too, so this also relies on the points element coming before them.
    const PointCloud back = CloudReader::readE57(path);
    EXPECT_EQ(back.x, cloud.x);
    EXPECT_EQ(back.y, cloud.y);
    EXPECT_EQ(back.z, cloud.z);
    EXPECT_EQ(back.intensity, cloud.intensity);
    EXPECT_EQ(back.red, cloud.red);
    EXPECT_EQ(back.green, cloud.green);
    EXPECT_EQ(back.blue, cloud.blue);
}

// A cloud written in several pieces of pages: every page's checksum holds by
// the table path, and the bytes are those the writer has always produced (a
// digest of a file written before its pages went out in pieces side by side).
TEST(E57Writer, ManyPagesKeepTheirBytes) {
    TempDir dir;
    struct Case {
        const char* name;
        bool intensity;
        std::optional<RGB8> fixed;
        bool colour;
        uint64_t digest;
    };
    const Case cases[] = {
        {"intensity and colour", true, std::nullopt, true, 8402019798220439004ull},
        {"fixed colour", false, RGB8{4, 5, 6}, false, 13023738781412102072ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 600,000 points make about 11.4 million bytes of records at 19 bytes each, and 9 million
        // at 15 bytes for the fixed colour, enough for the size asserted below.
        const PointCloud cloud = cloudOf(600'000, c.intensity, c.colour);
        const std::string path = dir.file("many.e57");
        PointCloudExporter::writeE57(cloud, path, c.intensity, c.fixed, {});
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The file must end on a whole page, which the loop over pages also relies on.
        ASSERT_EQ(bytes.size() % 1024, 0u);
        // More than 8192 pages, so that both cases really take the path that writes in pieces.
        ASSERT_GT(bytes.size(), 2u * 4096 * 1024);
        for (size_t p = 0; p < bytes.size(); p += 1024) {
            // The table path is called directly, so a mistake in the faster paths cannot hide by
            // appearing on both sides of the comparison. The checksum is stored with its highest
            // byte first, after the 1020 bytes it covers.
            const uint32_t crc = crc32cPortable(bytes.data() + p, 1020);
            const auto* b = reinterpret_cast<const uint8_t*>(bytes.data() + p + 1020);
            ASSERT_EQ(crc, uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]) << "page " << p / 1024;
        }
        // An FNV-1a style hash: exclusive or with the byte, then a multiplication that wraps
        // modulo 2^64. The digests in the cases belong to this starting value and multiplier, so
        // neither can change alone.
        uint64_t digest = 1469598103934665603ull;
        for (unsigned char ch : bytes) digest = (digest ^ ch) * 1099511628211ull;
        // Any change in the written bytes fails here, including a deliberate one to the XML text,
        // which then needs new digests.
        EXPECT_EQ(digest, c.digest);
    }
}

// A disk that fills up at the first, a middle or the last piece of pages: the
// export fails without waiting forever on its writing thread, and the file
// that was there stays whole, alone in its folder.
TEST(E57Writer, AFailedWriteLeavesTheFormerFile) {
    TempDir dir;
    const PointCloud cloud = cloudOf(600'000, true, true);
    const std::string path = dir.file("full.e57");
    {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before any export starts.
        std::ofstream(path) << "former";
    }
    // Static, so that the lambdas below can use it without capturing. It first counts writes, then
    // serves as the number still allowed.
    static int before;
    // The number of system writes the whole file takes.
    before = 0;
    // Counts each call and passes it on unchanged, so this first export is a normal one.
    setSystemWriteForTesting([](int fd, const void* p, size_t n) -> ssize_t {
        ++before;
        return ::write(fd, p, n);
    });
    PointCloudExporter::writeE57(cloud, dir.file("whole.e57"), true, std::nullopt, {});
    setSystemWriteForTesting(nullptr);
    // Removed because the loop below expects a single entry in the folder.
    std::filesystem::remove(dir.file("whole.e57"));
    const int writes = before;
    // With three writes or more, the first, middle and last are different ones: for 3 they are 0,
    // 1 and 2.
    ASSERT_GE(writes, 3);
    for (int k : {0, writes / 2, writes - 1}) {
        SCOPED_TRACE(k);
        // The first k writes succeed and the next one fails. The counter keeps falling below zero,
        // so later writes fail as well, as on a disk that stays full.
        before = k;
        setSystemWriteForTesting([](int fd, const void* p, size_t n) -> ssize_t {
            if (before-- > 0) return ::write(fd, p, n);
            errno = ENOSPC;
            return -1;
        });
        EXPECT_THROW(PointCloudExporter::writeE57(cloud, path, true, std::nullopt, {}), FileSystemError);
        // The normal write is put back before the checks, so nothing after this point runs with
        // the failing one.
        setSystemWriteForTesting(nullptr);
        std::ifstream in(path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "former");
        // One entry means that the failed export left no partial or temporary file beside the
        // former one.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }
}

TEST(E57Writer, NumbersAndOffsets) {
    struct Case {
        double v;
        const char* text;
    };
    // Nine significant digits, without trailing zeros and with an exponent for very small or large
    // values: 123456789012 loses its last three digits and becomes 1.23456789e+11.
    const Case cases[] = {{2 * M_PI / 8192, "0.000766990394"}, {2 * M_PI, "6.28318531"}, {1.0, "1"},
                          {-0.5, "-0.5"}, {1e-7, "1e-07"}, {123456789012.0, "1.23456789e+11"}};
    for (const Case& c : cases) EXPECT_EQ(e57Number(c.v), c.text);
    // Logical to physical, the reverse of the reader's logicalOf: each full 1020 bytes before the
    // offset adds the 4 bytes of a checksum. 1019 is the last data byte of the first page and
    // stays; 1020 moves to the start of the second page, 1024.
    EXPECT_EQ(e57Physical(48), 48u);
    EXPECT_EQ(e57Physical(1019), 1019u);
    EXPECT_EQ(e57Physical(1020), 1024u);
    EXPECT_EQ(e57Physical(2040), 2048u);
    // Known CRC-32C values, both paths.
    const std::string check = "123456789";
    EXPECT_EQ(crc32cPortable(check.data(), check.size()), 0xE3069283u);
    EXPECT_EQ(crc32c(check.data(), check.size()), 0xE3069283u);
    std::vector<uint8_t> page(1020);
    // The multiplier is odd, so 256 consecutive bytes are all different and a block read from the
    // wrong place gives other bytes.
    for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(i * 31 + 7);
    // crc32cHardware may not be called without the instruction, so on such a processor this
    // comparison is skipped.
    if (crc32cHasHardware()) {
        // Lengths around 8 exercise whole words and the bytes left over, and the start at page + 1
        // an odd address. Only 1019 bytes remain from there, so the entry 1020 is reduced by one
        // to stay inside the page.
        for (size_t len : {0, 1, 7, 8, 9, 1019, 1020})
            EXPECT_EQ(crc32cHardware(page.data() + 1, len - (len == 1020)), crc32cPortable(page.data() + 1, len - (len == 1020)));
    }
    // Three blocks at once, each with its own bytes, as one at a time.
    for (size_t len : {0, 1, 7, 8, 9, 339, 340}) {
        uint32_t crc[3];
        // The three blocks start at different alignments. The last one ends at 679 + 340 = 1019 at
        // most, inside the 1020 bytes. At full length the second and third share two bytes, which
        // does no harm as they are only read.
        crc32c3(page.data(), page.data() + 341, page.data() + 679, len, crc);
        EXPECT_EQ(crc[0], crc32cPortable(page.data(), len)) << len;
        EXPECT_EQ(crc[1], crc32cPortable(page.data() + 341, len)) << len;
        EXPECT_EQ(crc[2], crc32cPortable(page.data() + 679, len)) << len;
    }
}

namespace {

// Builds an E57 file from a description: prototype fields, the values of each
// packet per field (bit-packed Integer fields, Float in single or double
// precision), an optional trailing packet of another type, then one page per
// 1020 bytes with its CRC-32C (or a damaged one).
const char* kE57Build = R"PY(
import json, struct, sys
import crcmod.predefined
crc = crcmod.predefined.mkCrcFun('crc-32c')
layout = json.loads(sys.argv[2])
fields = layout['fields']
def bits(f):
    return max(1, (f['max'] - f['min']).bit_length()) if f['type'] == 'Integer' else 0
def proto(f):
    a = ' type="%s"' % f['type']
    if f['type'] == 'Float' and f.get('single'):
        a += ' precision="single"'
    if f['type'] == 'Integer':
        a += ' minimum="%d" maximum="%d"' % (f['min'], f['max'])
    if f['type'] == 'ScaledInteger':
        a += ' minimum="0" maximum="10" scale="0.5"'
    return '<%s%s/>' % (f['name'], a)
body = bytearray()
for pk in layout['packets']:
    bufs = []
    for f, vals in zip(fields, pk):
        if f['type'] == 'Float':
            bufs.append(struct.pack('<%d%s' % (len(vals), 'f' if f.get('single') else 'd'), *vals))
        else:
            b = bits(f); acc = 0
            for k, v in enumerate(vals):
                acc |= (v - f['min']) << (k * b)
            bufs.append(acc.to_bytes((len(vals) * b + 7) // 8, 'little'))
    n = 6 + 2 * len(bufs) + sum(len(b) for b in bufs)
    n = (n + 3) // 4 * 4
    pkt = struct.pack('<BBHH', 1, 0, n - 1, len(bufs)) + b''.join(struct.pack('<H', len(b)) for b in bufs) + b''.join(bufs)
    body += pkt + b'\0' * (n - len(pkt))
if layout.get('trailer') is not None:
    # A packet of another type, then a data packet the reader must not reach.
    body += struct.pack('<BBHH', layout['trailer'], 0, 7, 0) + b'\0\0'
    body += body[:len(body) - 8]
proto_xml = ''.join(proto(f) for f in fields)
xml = ('<?xml version="1.0" encoding="UTF-8"?><e57Root type="Structure" xmlns="http://www.astm.org/COMMIT/E57/2010-e57-v1.0">'
       '<data3D type="Vector"><vectorChild type="Structure"><points type="CompressedVector" fileOffset="48" recordCount="%d">'
       '<prototype type="Structure">%s</prototype><codecs type="Vector"/></points></vectorChild></data3D></e57Root>'
       % (layout['recordCount'], proto_xml)).encode()
sec = struct.pack('<B7xQQQ', 1, 32 + len(body), 80, 0)
logical = bytearray(48) + sec + body
xml_logical = len(logical)
logical += xml
pages = (len(logical) + 1019) // 1020
logical += b'\0' * (pages * 1020 - len(logical))
phys = lambda o: o // 1020 * 1024 + o % 1020
struct.pack_into('<8sIIQQQQ', logical, 0, b'ASTM-E57', 1, 0, pages * 1024, phys(xml_logical), len(xml), 1024)
out = bytearray()
for p in range(pages):
    page = bytes(logical[p * 1020:(p + 1) * 1020])
    c = crc(page) ^ (1 if layout.get('badCrc') else 0)
    out += page + struct.pack('>I', c)
open(sys.argv[1], 'wb').write(out)
)PY";

}  // namespace

// Each case is turned into a file by the Python script, so the layouts do not depend on our
// writer, and is then read through the path overload. The cases fix what the reader does with
// layouts it accepts: narrowing, clamping, absent fields, and the ways a reading can end before
// the declared count.
TEST(E57Reader, PrototypesOfOtherTools) {
    TempDir dir;
    // With `single` false the script writes no precision attribute, so this also checks that a
    // Float without one is read as a double.
    auto F = [](const char* name, bool single) { return json{{"name", name}, {"type", "Float"}, {"single", single}}; };
    auto I = [](const char* name, long long lo, long long hi) {
        return json{{"name", name}, {"type", "Integer"}, {"min", lo}, {"max", hi}};
    };
    struct Case {
        const char* name;
        // "fields" gives the prototype in stream order, and "packets" holds, for each packet, one
        // list of values per field. "trailer" adds a packet of the given type followed by data the
        // reader must not reach, and "badCrc" flips one bit in each checksum.
        json layout;
        std::vector<float> x, y, z;
        std::vector<int> intensity;               // empty: none
        std::vector<std::array<int, 3>> colour;  // empty: none
    };
    // Not exact in either precision, so the expected value has to be the double rounded to a
    // float.
    const double third = 1.0 / 3.0;
    // In the odd-width case intensity runs from -100 to 923 and takes 10 bits: -100, 0 and 923 are
    // stored as 0, 100 and 1023, then clamp to 0, 0 and 255. With spherical coordinates only, the
    // intensity stream sets the number of points and the axes stay at 0. A lone red channel gives
    // no colour at all. The count of 2^60 would be impossible to reserve, so that case passes only
    // because the reservation is limited by the file's size. Trailers of type 0 and 2 both end the
    // reading, and the points already read are kept.
    const Case cases[] = {
        {"doubles narrowed to floats",
         {{"fields", {F("cartesianX", false), F("cartesianY", false), F("cartesianZ", false)}},
          {"packets", {{{third, 1e10}, {-2.5, 0.1}, {0, 7}}}},
          {"recordCount", 2}},
         {float(third), 1e10f}, {-2.5f, 0.1f}, {0, 7}, {}, {}},
        {"16-bit colour clamps, 8-bit colour reads one byte a value",
         {{"fields", {F("cartesianX", true), F("cartesianY", true), F("cartesianZ", true), I("colorRed", 0, 65535),
                      I("colorGreen", 0, 255), I("colorBlue", 0, 255)}},
          {"packets", {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {0, 255, 65535}, {1, 2, 255}, {9, 8, 7}}}},
          {"recordCount", 3}},
         {1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {}, {{0, 1, 9}, {255, 2, 8}, {255, 255, 7}}},
        {"intensity as a float between 0 and 1 reads as 0",
         {{"fields", {F("cartesianX", true), F("cartesianY", true), F("cartesianZ", true), F("intensity", true)}},
          {"packets", {{{1, 2}, {3, 4}, {5, 6}, {0.25, 0.999}}}},
          {"recordCount", 2}},
         {1, 2}, {3, 4}, {5, 6}, {0, 0}, {}},
        {"spherical coordinates only: points at the origin",
         {{"fields", {F("sphericalRange", true), F("sphericalAzimuth", true), F("sphericalElevation", true),
                      I("intensity", 0, 4095)}},
          {"packets", {{{1, 2}, {3, 4}, {5, 6}, {100, 4095}}}},
          {"recordCount", 2}},
         {0, 0}, {0, 0}, {0, 0}, {100, 255}, {}},
        {"only a red channel: no colour",
         {{"fields", {F("cartesianX", true), F("cartesianY", true), F("cartesianZ", true), I("colorRed", 0, 255)}},
          {"packets", {{{1}, {2}, {3}, {200}}}},
          {"recordCount", 1}},
         {1}, {2}, {3}, {}, {}},
        {"odd bit widths, negative minimum, other integer fields, several packets",
         {{"fields", {I("rowIndex", 0, 1), F("cartesianX", true), F("cartesianY", true), F("cartesianZ", true),
                      I("intensity", -100, 923)}},
          {"packets",
           {{{0, 1, 1}, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {-100, 0, 923}},
            {{1, 0}, {10, 11}, {12, 13}, {14, 15}, {355, 155}}}},
          {"recordCount", 5}},
         {1, 2, 3, 10, 11}, {4, 5, 6, 12, 13}, {7, 8, 9, 14, 15}, {0, 0, 255, 255, 155}, {}},
        {"record count stops the reading",
         {{"fields", {F("cartesianX", true), F("cartesianY", true), F("cartesianZ", true)}},
          {"packets", {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {{1}, {1}, {1}}}},
          {"recordCount", 2}},
         {1, 2}, {4, 5}, {7, 8}, {}, {}},
        {"fewer records than declared, index packet after them, damaged checksums",
         {{"fields", {F("cartesianX", true), F("cartesianY", true), F("cartesianZ", true)}},
          {"packets", {{{1, 2}, {4, 5}, {7, 8}}}},
          {"trailer", 0},
          {"badCrc", true},
          {"recordCount", 1000000}},
         {1, 2}, {4, 5}, {7, 8}, {}, {}},
        {"a huge record count is only a bound",
         {{"fields", {F("cartesianX", true), F("cartesianY", true), F("cartesianZ", true)}},
          {"packets", {{{1}, {4}, {7}}}},
          {"recordCount", 1152921504606846976LL}},
         {1}, {4}, {7}, {}, {}},
        {"an empty packet ends the reading",
         {{"fields", {F("cartesianX", true), F("cartesianY", true), F("cartesianZ", true)}},
          {"packets", {{{1}, {4}, {7}}}},
          {"trailer", 2},
          {"recordCount", 3}},
         {1}, {4}, {7}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("b.e57");
        auto r = quarlis::testing::runPython(kE57Build, {path, c.layout.dump()}, "python3-crcmod");
        // Without the file there is nothing to read, so a failed script stops the test and shows
        // its error output.
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const PointCloud got = CloudReader::readE57(path);
        EXPECT_EQ(got.x, c.x);
        EXPECT_EQ(got.y, c.y);
        EXPECT_EQ(got.z, c.z);
        // Widened from bytes to match the type of the expected list. Absent intensity gives an
        // empty list, which a case without intensity expects.
        std::vector<int> intensity(got.intensity.begin(), got.intensity.end());
        EXPECT_EQ(intensity, c.intensity);
        std::vector<std::array<int, 3>> colour;
        // Red drives the loop, so a cloud without colour gives an empty list. Green and blue are
        // indexed alongside, which relies on the reader filling the three together.
        for (size_t i = 0; i < got.red.size(); ++i) colour.push_back({got.red[i], got.green[i], got.blue[i]});
        EXPECT_EQ(colour, c.colour);
        // The reader sets no georeference, so these must still hold zero.
        EXPECT_EQ(got.epsg, 0);
        EXPECT_EQ(got.geoOffsetX, 0);
    }
}

namespace {

// A file from logical bytes: 48-byte header (XML at `xmlAt` of `xmlLength`),
// then `body`, then `xml`; cut into checksummed pages.
std::string e57File(const std::string& body, const std::string& xml, std::optional<uint64_t> xmlAt = {},
                    std::optional<uint64_t> xmlLength = {}) {
    // Only the signature and the XML's offset and length are filled in; the reader looks at
    // nothing else in the header, and the rest stays zero. The body therefore starts at logical
    // offset 48, which the XML in these tests names as fileOffset.
    std::string logical(48, '\0');
    std::memcpy(logical.data(), "ASTM-E57", 8);
    logical += body;
    const uint64_t at = e57Physical(logical.size());
    logical += xml;
    // The overrides change only what the header says. The XML itself stays in its real place, so a
    // case can give a false offset or length while the rest of the file is sound.
    const uint64_t xa = xmlAt.value_or(at), xl = xmlLength.value_or(xml.size());
    std::memcpy(&logical[24], &xa, 8);
    std::memcpy(&logical[32], &xl, 8);
    std::string out;
    for (size_t p = 0; p < logical.size(); p += 1020) {
        std::string page = logical.substr(p, 1020);
        // The last page is filled with zeros before its checksum is taken, because the checksum
        // covers all 1020 bytes.
        page.resize(1020, '\0');
        const uint32_t c = crc32c(page.data(), page.size());
        out += page;
        // Highest byte first, the order in which ManyPagesKeepTheirBytes reads it back.
        for (int s = 24; s >= 0; s -= 8) out += char(c >> s);
    }
    return out;
}

// A 32-byte section header with the first packet's physical offset at byte 16, where readE57 looks
// for it. With the section at 48, the packet right after it is at 80.
std::string section(uint64_t dataPhysical) {
    std::string s(32, '\0');
    s[0] = 1;
    std::memcpy(&s[16], &dataPhysical, 8);
    return s;
}

// The declared length, the stream lengths and the real payload are given separately, so that a
// case can make them contradict each other. The payload is zeros, hence a point at the origin, and
// no padding is added.
std::string packet(uint16_t lengthMinusOne, std::vector<uint16_t> lengths, size_t payload) {
    std::string p(6, '\0');
    p[0] = 1;
    std::memcpy(&p[2], &lengthMinusOne, 2);
    const uint16_t n = uint16_t(lengths.size());
    std::memcpy(&p[4], &n, 2);
    for (uint16_t l : lengths) p.append(reinterpret_cast<const char*>(&l), 2);
    return p + std::string(payload, '\0');
}

// The smallest text the reader accepts: it searches for attributes and tags, so the namespace and
// outer structure can be left out. An empty `proto` gives a prototype element without fields.
std::string xmlWith(const std::string& points, const std::string& proto) {
    return "<e57Root><points " + points + "><prototype type=\"Structure\">" + proto + "</prototype></points></e57Root>";
}

}  // namespace

// Each case spoils one thing in a file that otherwise reads, and expects the exact message. The
// checks run in a fixed order in readE57, so the message also shows how far the reading went.
TEST(E57Reader, RefusesMalformedFiles) {
    const std::string xyz = "<cartesianX type=\"Float\" precision=\"single\"/><cartesianY type=\"Float\" "
                            "precision=\"single\"/><cartesianZ type=\"Float\" precision=\"single\"/>";
    const std::string points = "fileOffset=\"48\" recordCount=\"1\"";
    // 6 bytes of header, three stream lengths of 2 bytes and 12 bytes of floats make 24, stored as
    // 23: one record of x, y and z.
    const std::string good = packet(23, {4, 4, 4}, 12) + std::string(0, '\0');
    struct Case {
        const char* name;
        std::string bytes;
        const char* text;  // empty: reads without error
    };
    // Damaged after the file is built, so the page's checksum no longer matches either. The reader
    // does not check it, and the complaint is about the signature.
    std::string badSignature = e57File(section(80) + good, xmlWith(points, xyz));
    badSignature[0] = 'B';
    // Two offsets next to each other fail at different stages: 2^63 exceeds a signed integer, so
    // intAttr finds no value, while 2^63 - 1 parses but falls in a checksum and is refused as a
    // section. The two packet cases reach both halves of one test: streams of 4, 4 and 400 bytes
    // end at 420, past the declared 24, while 60000, 4 and 4 end at 60020, within the declared
    // 65536 but past the bytes present. With no packet, the XML's first byte stands where a packet
    // type should be, and the result is an empty cloud.
    const Case cases[] = {
        {"empty file", "", "Fichier illisible : signature E57"},
        {"fewer than 48 logical bytes", "ASTM-E57" + std::string(30, '\0'), "Fichier illisible : signature E57"},
        {"signature", badSignature, "Fichier illisible : signature E57"},
        {"well formed", e57File(section(80) + good, xmlWith(points, xyz)), ""},
        {"xml past the end", e57File(section(80) + good, xmlWith(points, xyz), {}, 5000),
         "Fichier illisible : XML E57"},
        {"xml length of 2^63", e57File(section(80) + good, xmlWith(points, xyz), {}, uint64_t(1) << 63),
         "Fichier illisible : XML E57"},
        {"xml offset in a checksum", e57File(section(80) + good, xmlWith(points, xyz), 1021),
         "Fichier illisible : XML E57"},
        {"xml offset of 2^64 - 1", e57File(section(80) + good, xmlWith(points, xyz), UINT64_MAX),
         "Fichier illisible : XML E57"},
        {"no fileOffset", e57File(section(80) + good, xmlWith("recordCount=\"1\"", xyz)),
         "Fichier illisible : points E57 absents"},
        {"no recordCount", e57File(section(80) + good, xmlWith("fileOffset=\"48\"", xyz)),
         "Fichier illisible : points E57 absents"},
        {"record count beyond 64 bits",
         e57File(section(80) + good, xmlWith("fileOffset=\"48\" recordCount=\"99999999999999999999\"", xyz)),
         "Fichier illisible : points E57 absents"},
        {"no prototype", e57File(section(80) + good, "<points " + points + "/>"), "Fichier illisible : prototype E57"},
        {"scaled integer field",
         e57File(section(80) + good,
                 xmlWith(points, xyz + "<intensity type=\"ScaledInteger\" minimum=\"0\" maximum=\"9\" scale=\"1\"/>")),
         "Fichier illisible : prototype E57 : type de champ non pris en charge"},
        {"integer maximum below minimum",
         e57File(section(80) + good, xmlWith(points, xyz + "<intensity type=\"Integer\" minimum=\"9\" maximum=\"2\"/>")),
         "Fichier illisible : prototype E57 : bornes entières inversées"},
        {"section past the end", e57File(section(80) + good, xmlWith("fileOffset=\"900000\" recordCount=\"1\"", xyz)),
         "Fichier illisible : section E57 hors limites"},
        {"section offset of 2^63",
         e57File(section(80) + good, xmlWith("fileOffset=\"9223372036854775808\" recordCount=\"1\"", xyz)),
         "Fichier illisible : points E57 absents"},
        {"section offset of 2^63 - 1",
         e57File(section(80) + good, xmlWith("fileOffset=\"9223372036854775807\" recordCount=\"1\"", xyz)),
         "Fichier illisible : section E57 hors limites"},
        {"data offset of 2^63", e57File(section(uint64_t(1) << 63) + good, xmlWith(points, xyz)),
         "Fichier illisible : section E57 hors limites"},
        {"data offset past the end", e57File(section(1u << 30) + good, xmlWith(points, xyz)),
         "Fichier illisible : section E57 hors limites"},
        {"stream count differs from the prototype", e57File(section(80) + packet(23, {4, 4}, 14), xmlWith(points, xyz)),
         "Fichier illisible : paquet E57 : nombre de flux différent du prototype"},
        {"buffers longer than the packet", e57File(section(80) + packet(23, {4, 4, 400}, 12), xmlWith(points, xyz)),
         "Fichier illisible : paquet E57 hors limites"},
        {"packet running past the data", e57File(section(80) + packet(65535, {60000, 4, 4}, 0), xmlWith(points, "")),
         "Fichier illisible : prototype E57"},
        {"buffers past the end of the file",
         e57File(section(80) + packet(65535, {60000, 4, 4}, 0), xmlWith(points, xyz)),
         "Fichier illisible : paquet E57 hors limites"},
        {"no packet at all", e57File(section(80), xmlWith(points, xyz)), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Uses the overload for bytes in memory, so no file is written. The span refers to the
        // case's own string, which outlives the call.
        std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        if (*c.text == '\0') {
            EXPECT_NO_THROW(CloudReader::readE57(bytes));
            continue;
        }
        try {
            CloudReader::readE57(bytes);
            // Reached only when nothing was thrown, that is when a spoiled file was accepted.
            ADD_FAILURE() << "read";
        } catch (const ReadError& e) {
            // Compares the characters, not the pointers. Only ReadError is caught, so an exception
            // of another kind fails the test too.
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

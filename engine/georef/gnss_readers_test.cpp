// The GNSS fix readers: edge cases as tables, and what gpsbabel and
// python3-rosbag read from the same files.
#include "engine/georef/gnss_readers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>

#include "engine/core/common/binio.h"
#include "engine/core/common/numfmt.h"
#include "testing/peers.h"
#include "testing/scansim/gnss.h"

namespace talvex::Georeference {
namespace {

using quarlis::testing::readFile;
using quarlis::testing::runPeer;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

// Each case is written as a whole file holding that one line, so a skipped line shows as an empty
// result and a kept one as exactly one fix. The file is rewritten for each case, so nothing
// carries over.
TEST(PpkReader, LinesAndTheirEdgeCases) {
    struct Case {
        const char* line;
        // When false, the numbers after it stay at zero and are not compared.
        bool kept;
        double time = 0, lat = 0, lon = 0, alt = 0;
        int qual = 0;
    };
    // Times are seconds of the day and the date does not enter: 10:20:30.500 is 10 * 3600 + 20 *
    // 60 + 30.5 = 37230.5. Both dashes and slashes are accepted in the date, and a plus sign
    // before the quality.
    const Case cases[] = {
        {"2024-05-01T10:20:30.500Z,48.1,2.2,95.3,4", true, 37230.5, 48.1, 2.2, 95.3, 4},
        {"2024/05/01T23:59:59.999Z,-33.123456789,-70.987654321,12.3456,5", true, 86399.999, -33.123456789,
         -70.987654321, 12.3456, 5},
        {"2024/05/01T00:00:00.000Z,1,2,3,+2", true, 0, 1, 2, 3, 2},
        // An empty field is not counted: the later columns move up by one.
        {"2024/05/01T00:00:01.000Z,,48.1,2.2,95.3,4", true, 1, 48.1, 2.2, 95.3, 4},
        {"#2024/05/01T00:00:01.000Z,48.1,2.2,95.3,4", false},
        {"2024/05/01T00:00:01.000Z,48.1,2.2,95.3", false},
        {"2024/05/01 00:00:01.000,48.1,2.2,95.3,4", false},   // no T
        {"2024/05/01T00:00,48.1,2.2,95.3,4", false},           // two parts of the time
        {"2024/05/01T00:00:01.000Z,48.1x,2.2,95.3,4", false},
        {"2024/05/01T00:00:01.000Z,48.1,2.2,95.3,4.0", false},  // quality not an integer
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The CRLF leaves a carriage return behind the last field, which must still parse as an
        // integer although "4.0" does not.
        writeFile(dir.file("ppk.csv"), std::string(c.line) + "\r\n");
        const auto f = readPPKFixes(dir.file("ppk.csv"));
        ASSERT_EQ(f.size(), c.kept ? 1u : 0u);
        if (!c.kept) continue;
        // The time is put together from hours, minutes and seconds and so gets a tolerance; the
        // coordinates must be the very doubles the same digits give as literals.
        EXPECT_NEAR(f[0].time, c.time, 1e-9);
        EXPECT_EQ(f[0].lat, c.lat);
        EXPECT_EQ(f[0].lon, c.lon);
        EXPECT_EQ(f[0].alt, c.alt);
        EXPECT_EQ(f[0].qual, c.qual);
        // The lines have no columns for satellites or HDOP: 99 and 1.0 are filled in by the
        // reader, as decodeNavSatFix does further down.
        EXPECT_EQ(f[0].sats, 99);
        EXPECT_EQ(f[0].hdop, 1.0);
    }
    // File order is kept across midnight; a missing file gives nothing.
    writeFile(dir.file("ppk.csv"), "2024/05/01T23:59:59.800Z,1,2,3,4\r2024/05/02T00:00:00.000Z,1,2,3,4\n\n");
    // A lone carriage return separates the two records and a blank line follows them, so CR by
    // itself must break a line and an empty line must give no fix.
    const auto f = readPPKFixes(dir.file("ppk.csv"));
    ASSERT_EQ(f.size(), 2u);
    // The first record is at 86399.8 and the second at 0, so a reader that sorted by time would
    // swap them and fail here.
    EXPECT_NEAR(f[0].time, 86399.8, 1e-9);
    EXPECT_EQ(f[1].time, 0);
    EXPECT_TRUE(readPPKFixes(dir.file("none.csv")).empty());
}

// The sentences carry only a time of day, so each case gives a nearTime from which the reader has
// to find the day. Expected times are ascending, which is not always the order of the lines.
TEST(GgaText, SentencesClocksAndRepeats) {
    // 19676 days of 86400 seconds, so adding a time of day to it gives the full time directly.
    const double midnight = 1700006400;  // a whole day since 1970
    struct Case {
        const char* name;
        std::string text;
        double nearTime;
        std::vector<double> times;
        std::vector<std::pair<double, double>> latLon;
    };
    // 10:10:10 is 36610 seconds. The angles are degrees and minutes run together: 4851.396 is 48 +
    // 51.396 / 60 = 48.8566, and 00221.132 is 2 + 21.132 / 60 = 2.3522.
    const std::string a = "$GNGGA,101010.00,4851.396,N,00221.132,E,4,18,0.7,35.1,M,0,M,,*00";
    // One second after the other sentence and in the opposite hemispheres, so both the time and
    // the signs tell the two apart.
    const std::string b = "$GPGGA,101011.00,4851.396,S,00221.132,W,1,07,1.6,35.1,M,0,M,,*00";
    // With nearTime 5 s after midnight, 23:59:59 on the same day would be 86394 s away and on the
    // day before only 6 s, so the day before wins. A repeat is dropped only when it directly
    // follows its twin: a, b, a keeps both copies of a, which then sort ahead of b. The line break
    // case has four of a and three of b, never two alike in a row, so all seven count.
    const Case cases[] = {
        {"after midnight, the last second of the day before", "$GNGGA,235959.00,4851.396,N,00221.132,E,4,18,0.7,35,M",
         midnight + 5, {midnight - 1}, {{48.8566, 2.3522}}},
        {"late in the evening, the first second of the next day", "$GNGGA,000001.00,4851.396,N,00221.132,E,4,18,0.7,35,M",
         midnight - 60, {midnight + 1}, {{48.8566, 2.3522}}},
        {"a sentence repeated on the next line counts once", a + "\n" + a + "\n", midnight, {midnight + 36610},
         {{48.8566, 2.3522}}},
        {"repeated after another one, twice", a + "\n" + b + "\n" + a + "\n", midnight,
         {midnight + 36610, midnight + 36610, midnight + 36611},
         {{48.8566, 2.3522}, {48.8566, 2.3522}, {-48.8566, -2.3522}}},
        {"hemispheres only as exactly S and W", "$GNGGA,101010.00,4851.396,s,00221.132,w,4,18,0.7,35,M", midnight,
         {midnight + 36610}, {{48.8566, 2.3522}}},
        {"fewer than ten fields", "$GNGGA,101010.00,4851.396,N,00221.132,E,4,18,0.7", midnight, {}, {}},
        {"not a GGA sentence", "$GNRMC,101010.00,A,4851.396,N,00221.132,E,0,0,141123,,", midnight, {}, {}},
        {"no dollar", "GNGGA,101010.00,4851.396,N,00221.132,E,4,18,0.7,35,M", midnight, {}, {}},
        {"empty quality", "$GNGGA,101010.00,4851.396,N,00221.132,E,,18,0.7,35,M", midnight, {}, {}},
        {"every line break", a + "\v" + b + "\f" + a + "\xC2\x85" + b + "\xE2\x80\xA8" + a + "\xE2\x80\xA9" + b + "\r" + a,
         midnight, {midnight + 36610, midnight + 36610, midnight + 36610, midnight + 36610, midnight + 36611,
                    midnight + 36611, midnight + 36611},
         {}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("gga.txt"), c.text);
        const auto f = readGGAText(dir.path(), c.nearTime);
        // Stops the case on a wrong count, since the loop indexes the expected times by the fixes
        // found.
        ASSERT_EQ(f.size(), c.times.size());
        for (size_t i = 0; i < f.size(); ++i) {
            EXPECT_NEAR(f[i].time, c.times[i], 1e-6);
            // A case may list fewer positions than times; the line break case lists none and
            // checks times only.
            if (i < c.latLon.size()) {
                EXPECT_NEAR(f[i].lat, c.latLon[i].first, 1e-9);
                EXPECT_NEAR(f[i].lon, c.latLon[i].second, 1e-9);
            }
        }
    }
    // The folder still exists here, only the file in it is gone.
    std::filesystem::remove(dir.file("gga.txt"));
    EXPECT_TRUE(readGGAText(dir.path(), midnight).empty());
}

// gga.txt as the scanner writes it, read here and by gpsbabel.
TEST(GgaText, ReadsAsGpsbabelReadsIt) {
    TempDir dir;
    // Midnight UTC of 2023-11-15, the same date that gpsbabel is given below, because GGA
    // sentences hold none.
    const double day = 1700006400;
    std::string text;
    struct P {
        double lat, lon, alt;
    };
    // The four places cover the four pairs of hemispheres, a longitude of three digits and an
    // altitude below zero.
    const P places[] = {{48.85661234, 2.35221234, 35.125}, {-33.4489, -70.6693, 520.5}, {64.1466, -21.9426, -3.25},
                        {-6.2088, 106.8456, 8.0}};
    for (int i = 0; i < 40; ++i) {
        const P& p = places[i / 10];
        // A track of one place at a time, moving a few metres a second.
        text += quarlis::scansim::ggaSentence(36000.0 + i, p.lat + 1e-5 * (i % 10), p.lon - 2e-5 * (i % 10),
                                              i % 3 == 0 ? 4 : 1, 12, 0.9, p.alt + 0.5 * (i % 10)) +
                "\r\n";
    }
    writeFile(dir.file("gga.txt"), text);
    // The time of the first sentence serves as nearTime, so the 40 seconds of track land on that
    // day.
    const auto ours = readGGAText(dir.path(), day + 36000);
    ASSERT_EQ(ours.size(), 40u);
    const auto babel = runPeer({"gpsbabel", "-t", "-i", "nmea,date=20231115", "-f", dir.file("gga.txt"), "-o", "gpx",
                                "-F", "-"},
                               "gpsbabel");
    ASSERT_EQ(babel.exitCode, 0) << babel.err;
    // Groups 1 to 3 are latitude, longitude and elevation, 4 to 6 the hours, minutes and seconds.
    // A point lacking its elevation or time does not match and then shows up in the count after
    // the loop.
    const std::regex point(R"re(<trkpt lat="([-0-9.]+)" lon="([-0-9.]+)">\s*<ele>([-0-9.]+)</ele>\s*<time>)re"
                           R"re(\d{4}-\d\d-\d\dT(\d\d):(\d\d):(\d\d(?:\.\d+)?)Z</time>)re");
    size_t i = 0;
    for (auto it = std::sregex_iterator(babel.out.begin(), babel.out.end(), point); it != std::sregex_iterator();
         ++it, ++i) {
        // More points from gpsbabel than from the reader must end the test here, before the index
        // runs past the end.
        ASSERT_LT(i, ours.size());
        const auto& m = *it;
        const double tod = std::stod(m[4]) * 3600 + std::stod(m[5]) * 60 + std::stod(m[6]);
        // Unix time has days of exactly 86400 s, so the remainder is the time of day and the date
        // drops out of the comparison.
        EXPECT_NEAR(std::fmod(ours[i].time, 86400), tod, 1e-6) << i;
        EXPECT_NEAR(ours[i].lat, std::stod(m[1]), 1e-9) << i;
        EXPECT_NEAR(ours[i].lon, std::stod(m[2]), 1e-9) << i;
        EXPECT_NEAR(ours[i].alt, std::stod(m[3]), 1e-3) << i;
    }
    // Catches the opposite case, fewer points matched than fixes read, which the loop alone would
    // pass.
    EXPECT_EQ(i, ours.size()) << babel.out;
}

// Builds the body that decodeGGA reads: each string is a 32-bit length followed by its bytes, and
// the numbers follow with no padding. Offsets therefore shift with the string lengths, which the
// cut cases below count on.
std::vector<uint8_t> ggaMessage(const std::string& s1, const std::string& s2, double lat, const std::string& latDir,
                                double lon, const std::string& lonDir, uint32_t qual, uint32_t sats, double hdop,
                                double alt) {
    ByteWriter w;
    for (const std::string* s : {&s1, &s2}) {
        w.u32(uint32_t(s->size()));
        w.text(*s);
    }
    w.f64(lat);
    w.u32(uint32_t(latDir.size()));
    w.text(latDir);
    w.f64(lon);
    w.u32(uint32_t(lonDir.size()));
    w.text(lonDir);
    w.u32(qual);
    w.u32(sats);
    w.f64(hdop);
    w.f64(alt);
    return w.buffer();
}

// Builds a serialized NavSatFix: sequence, seconds and nanoseconds (12 bytes), the frame with its
// length, status, service, position, nine covariances and their type. The stamp inside is fixed,
// so it cannot be mistaken for the record time handed to the decoder.
std::vector<uint8_t> navSatFix(int8_t status, double lat, double lon, double alt, const std::string& frame = "gnss") {
    ByteWriter w;
    w.u32(7);
    w.u32(1700000000);
    w.u32(5);
    w.u32(uint32_t(frame.size()));
    w.text(frame);
    w.put<int8_t>(status);
    w.u16(1);
    w.f64(lat);
    w.f64(lon);
    w.f64(alt);
    for (int i = 0; i < 9; ++i) w.f64(0);
    w.u8(0);
    return w.buffer();
}

TEST(BagMessages, GgaAndNavSatFixDecoding) {
    struct Gga {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ok;
        double lat = 0, lon = 0;
    };
    auto cut = [](std::vector<uint8_t> b, size_t n) {
        b.resize(n);
        return b;
    };
    // Overwrites four bytes at the given offset, which must lie at least four before the end. It
    // works on a copy, so one good message serves several cases.
    auto patchLength = [](std::vector<uint8_t> b, size_t at, uint32_t v) {
        std::memcpy(b.data() + at, &v, 4);
        return b;
    };
    // 4807.038 is 48 + 7.038 / 60 = 48.1173 and 1131.0 is 11 + 31 / 60 = 11.516667. The lower-case
    // "s" counts as south here, unlike in the text sentences above.
    const auto good = ggaMessage("GNGGA", "101010.00", 4807.038, "s", 1131.0, "E", 4, 12, 0.8, 545.4);
    // Values below 100 are taken as plain degrees, and a negative longitude marked "West" stays at
    // -2.5 instead of being turned positive. The cut at 22 bytes is 4 + 5 + 4 + 9, exactly the two
    // strings with their lengths and nothing after them.
    const Gga ggas[] = {
        {"NMEA latitude, lower-case south", good, true, -48.1173, 11.516667},
        {"plain degrees", ggaMessage("", "", 48.1173, "N", -2.5, "West", 1, 5, 2, 10), true, 48.1173, -2.5},
        {"the last byte missing", cut(good, good.size() - 1), false},
        {"strings only", cut(good, 22), false},
        {"empty", {}, false},
        // A first length that makes 8 + length1 + length2 wrap to a small
        // offset in 32 bits.
        {"wrapping lengths", patchLength(patchLength(good, 0, 0xFFFFFFF8u), 4, 8), false},
        {"a length past the end", patchLength(good, 0, 1000), false},
    };
    for (const Gga& c : ggas) {
        SCOPED_TRACE(c.name);
        const auto f = decodeGGA(c.bytes, 12.5);
        ASSERT_EQ(f.has_value(), c.ok);
        if (!f) continue;
        EXPECT_NEAR(f->lat, c.lat, 5e-5);
        EXPECT_NEAR(f->lon, c.lon, 5e-5);
        // The time is the argument; the "101010.00" inside the message does not set it.
        EXPECT_EQ(f->time, 12.5);
    }
    const auto d = decodeGGA(good, 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->qual, 4);
    EXPECT_EQ(d->sats, 12);
    EXPECT_EQ(d->hdop, 0.8);
    EXPECT_EQ(d->alt, 545.4);

    struct Nav {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ok;
        int qual = 0;
    };
    const auto fix = navSatFix(2, 48.1, 2.2, 95);
    // Three integers, the frame length, the status, the service and three doubles make 43 bytes,
    // plus 4 for "gnss". So 47 bytes reach through the altitude and are enough without the
    // covariances, while 46 are not. Zero latitude and longitude together mean no fix, one of them
    // alone does not. The last length, 0xFFFFFFF0, added to the 16 bytes before the frame gives 0
    // in 32 bits.
    const Nav navs[] = {
        {"no fix", navSatFix(-1, 48.1, 2.2, 95), false},
        {"status 0: autonomous", navSatFix(0, 48.1, 2.2, 95), true, 1},
        {"status 1: differential", navSatFix(1, 48.1, 2.2, 95), true, 2},
        {"status 2: RTK", fix, true, 4},
        {"status 3", navSatFix(3, 48.1, 2.2, 95), true, 4},
        {"latitude and longitude 0", navSatFix(2, 0, 0, 95), false},
        {"latitude 0 and longitude 2", navSatFix(2, 0, 2, 95), true, 4},
        {"15 bytes", cut(fix, 15), false},
        {"the altitude cut", cut(fix, 4 + 42), false},
        {"exactly through the altitude", cut(fix, 4 + 43), true, 4},
        {"a frame length that wraps", patchLength(fix, 12, 0xFFFFFFF0u), false},
    };
    for (const Nav& c : navs) {
        SCOPED_TRACE(c.name);
        const auto f = decodeNavSatFix(c.bytes, 3);
        ASSERT_EQ(f.has_value(), c.ok);
        if (!f) continue;
        EXPECT_EQ(f->qual, c.qual);
        EXPECT_EQ(f->sats, 99);
        EXPECT_EQ(f->hdop, 1.0);
        EXPECT_EQ(f->alt, 95);
    }
}

// Bags written by python3-rosbag, read here and by rosbag itself.
TEST(BagMessages, ReadAsRosbagReadsThem) {
    TempDir dir;
    std::vector<quarlis::scansim::GgaMessage> gga;
    std::vector<quarlis::scansim::NavSatFixMessage> nav;
    // The first three messages get offsets of 0.4, 0.2 and 0 s, the rest rise by 0.2 s.
    for (int i = 0; i < 30; ++i) {
        // Record times out of order at the start: the readers sort.
        const double t = 1700000000.0 + (i < 3 ? 2 - i : i) * 0.2;
        gga.push_back({t, (i % 2 ? -1 : 1) * (48.85 + 1e-5 * i), (i % 3 ? -1 : 1) * (2.35 + 2e-5 * i), 35 + 0.1 * i,
                       i % 5, 4 + i % 9, 0.5 + 0.1 * i, i != 7});
        // The status runs through -1, 0, 1 and 2, so 8 of the 30 have no fix and 22 remain.
        // Message 5 has longitude 0 with a real latitude and has to be kept.
        nav.push_back({t, i % 4 - 1, 48.85 + 1e-5 * i, i == 5 ? 0 : 2.35 - 3e-5 * i, 40 + 0.2 * i});
    }
    ASSERT_EQ(quarlis::scansim::writeGgaBag(dir.file("gps_x.bag"), "/gps/gga", gga), "");
    // NavSatFix beside another topic, as in a LiDAR bag.
    ASSERT_EQ(quarlis::scansim::writeGgaBag(dir.file("lidar.bag"), "/gps/other", gga), "");
    ASSERT_EQ(quarlis::scansim::appendNavSatFix(dir.file("lidar.bag"), "/gps/fix", nav), "");

    // Prints the rows of each bag sorted by record time and closes each bag with "end". Floats go
    // through repr, which reads back to the same double and so allows exact comparison below.
    // Messages on /gps/other are of neither kind and print nothing.
    const auto peer = runPython(R"(
import sys, rosbag
for path in sys.argv[1:]:
    rows = []
    with rosbag.Bag(path) as bag:
        for topic, msg, t in bag.read_messages():
            if 'gga' in topic:
                rows.append((t.to_sec(), 'gga', msg.lat, msg.lat_dir, msg.lon, msg.lon_dir, msg.gps_qual,
                             msg.num_sats, msg.hdop, msg.alt))
            elif msg._type == 'sensor_msgs/NavSatFix':
                rows.append((t.to_sec(), 'nav', msg.status.status, msg.latitude, msg.longitude, msg.altitude))
    rows.sort(key=lambda r: r[0])
    for r in rows:
        print(' '.join(repr(x) if isinstance(x, float) else str(x) for x in r))
    print('end')
)",
                                {dir.file("gps_x.bag"), dir.file("lidar.bag")}, "python3-rosbag python3-sensor-msgs");
    ASSERT_EQ(peer.exitCode, 0) << peer.err;
    std::istringstream in(peer.out);
    // Works out the reader's rule separately from the raw fields: 4851.396 gives floor(48.51396) =
    // 48 and 51.396 / 60, together 48.8566. The sign comes from the hemisphere alone.
    auto nmea = [](double raw, const std::string& dir) {
        const double v = std::fabs(raw);
        double deg = v < 100 ? v : std::floor(v / 100) + (v - 100 * std::floor(v / 100)) / 60;
        return (dir == "S" || dir == "W") ? -deg : deg;
    };
    const auto ours = readGPSBag(dir.file("gps_x.bag"));
    ASSERT_EQ(ours.size(), 30u);
    for (const Fix& f : ours) {
        double t, lat, lon, hdop, alt;
        std::string kind, latDir, lonDir;
        int q, sats;
        ASSERT_TRUE(in >> t >> kind >> lat >> latDir >> lon >> lonDir >> q >> sats >> hdop >> alt);
        EXPECT_NEAR(f.time, t, 1e-6);
        EXPECT_NEAR(f.lat, nmea(lat, latDir), 1e-12);
        EXPECT_NEAR(f.lon, nmea(lon, lonDir), 1e-12);
        EXPECT_EQ(f.qual, q);
        EXPECT_EQ(f.sats, sats);
        EXPECT_EQ(f.hdop, hdop);
        EXPECT_EQ(f.alt, alt);
    }
    // Takes the marker off the stream so that the rows of the second bag come next; any other word
    // means that the peer listed more GGA rows than the 30 compared.
    std::string end;
    in >> end;
    EXPECT_EQ(end, "end");
    // rosbag lists every NavSatFix; ours drops those without a fix.
    const auto navOurs = readNavSatFixBag(dir.file("lidar.bag"));
    // Counts our fixes while i counts the peer's rows; k stands still on rows without a fix, which
    // keeps the two lists in step.
    size_t k = 0;
    for (int i = 0; i < 30; ++i) {
        double t, lat, lon, alt;
        std::string kind;
        int status;
        ASSERT_TRUE(in >> t >> kind >> status >> lat >> lon >> alt);
        if (status < 0) continue;
        ASSERT_LT(k, navOurs.size());
        EXPECT_NEAR(navOurs[k].time, t, 1e-6);
        EXPECT_EQ(navOurs[k].lat, lat);
        EXPECT_EQ(navOurs[k].lon, lon);
        EXPECT_EQ(navOurs[k].alt, alt);
        EXPECT_EQ(navOurs[k].qual, status == 0 ? 1 : status == 1 ? 2 : 4);
        ++k;
    }
    // No fix may be left over once the peer's rows are used up.
    EXPECT_EQ(k, navOurs.size());
    EXPECT_TRUE(readGPSBag(dir.file("lidar.bag")).empty());  // no GGA topic
    EXPECT_TRUE(readNavSatFixBag(dir.file("gps_x.bag")).empty());
    EXPECT_TRUE(readGPSBag(dir.file("missing.bag")).empty());
}

// Whatever is read from a damaged bag must be a leading part of what the whole bag gives, neither
// empty nor complete.
TEST(BagMessages, ADamagedBagKeepsTheFixesBeforeTheDamage) {
    TempDir dir;
    std::vector<quarlis::scansim::GgaMessage> gga;
    for (int i = 0; i < 4000; ++i)
        gga.push_back({1700000000.0 + 0.2 * i, 48.85 + 1e-6 * i, 2.35, 35, 4, 18, 0.7, true});
    ASSERT_EQ(quarlis::scansim::writeGgaBag(dir.file("gps.bag"), "/gps/gga", gga), "");
    const std::string whole = readFile(dir.file("gps.bag"));
    const auto all = readGPSBag(dir.file("gps.bag"));
    ASSERT_EQ(all.size(), gga.size());
    for (const double fraction : {0.3, 0.7}) {
        SCOPED_TRACE(fraction);
        // Cut part-way, and the same length with garbage after the cut.
        const size_t at = size_t(double(whole.size()) * fraction);
        writeFile(dir.file("cut.bag"), whole.substr(0, at));
        std::string garbage = whole;
        // The bytes depend only on their position, so each run sees the same garbage.
        for (size_t i = at; i < garbage.size(); ++i) garbage[i] = char(0xA5 ^ (i * 131));
        writeFile(dir.file("garbage.bag"), garbage);
        for (const char* name : {"cut.bag", "garbage.bag"}) {
            const auto got = readGPSBag(dir.file(name));
            // Half the share that survived is enough, as the part of the bag around the damage may
            // be lost too: at 0.3 more than 600 of the 4000 fixes, at 0.7 more than 1400.
            EXPECT_GT(got.size(), size_t(0.5 * fraction * double(gga.size()))) << name;
            EXPECT_LT(got.size(), gga.size()) << name;
            for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].time, all[i].time);
        }
    }
}

}  // namespace
}  // namespace talvex::Georeference

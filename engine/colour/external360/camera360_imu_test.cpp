/*
 * Checks the gyroscope readers on files built byte by byte in a temporary folder. The helpers put
 * filler media in front of a generated trailer, and the damage cases then alter one size, offset
 * or byte of a trailer that reads well. Sample counts sit right at the limits, 1001 for the
 * trailer and 101 for the CSV, so one sample wrongly kept or dropped turns a result into none or
 * the reverse. Further tests cover the choice of the video among folders and the C entry point,
 * which must leave its output alone on failure.
 */
#include "engine/colour/external360/camera360_imu.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "talvex.h"
#include "testing/dido_trailer/dido_trailer.h"
#include "testing/peers.h"

using namespace talvex;
using namespace talvex::External360;
using namespace quarlis::testing::dido;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;
namespace fs = std::filesystem;

namespace {

std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Media bytes standing in for the video before its trailer.
std::vector<uint8_t> media(size_t n) {
    // The filler varies from byte to byte, and its length is known, so a test can get the
    // trailer's size by subtracting it from the file's.
    std::vector<uint8_t> m(n);
    for (size_t i = 0; i < n; ++i) m[i] = uint8_t(i * 31 + 7);
    return m;
}

// Stamps rise by 1000 per sample, which the reader turns into 1 ms; the rates cycle through small
// values.
std::vector<Imu20> rampSamples(size_t n, uint64_t t0 = 5000000) {
    std::vector<Imu20> s;
    for (size_t i = 0; i < n; ++i) s.push_back({t0 + i * 1000, {0, 0, 0}, {int(i % 50), -int(i % 7), 3}});
    return s;
}

// Forces the 25-entry index that the reader expects, whatever layout is passed in, so callers need
// to set just the field they want to damage.
std::vector<uint8_t> video(const std::vector<Record>& records, TrailerLayout layout = {}) {
    layout.withIndex = true;
    layout.indexEntries = 25;
    auto v = media(500);
    const auto t = buildTrailer(records, layout);
    v.insert(v.end(), t.begin(), t.end());
    return v;
}

// Cuts or zero-pads the record to `size`, which lets a case fall one byte short of the 16 that the
// reader requires.
std::vector<uint8_t> timeBase(int64_t t0, size_t size = 16) {
    auto b = exposureData({{uint64_t(t0), 0.01}});
    b.resize(size, 0);
    return b;
}

}  // namespace

TEST(DidoTrailer, ReadsTheGyroRecord) {
    TempDir dir;
    // The byte cases: rates to the camera's unit in the order A, C, B with the
    // sign turned, times from the time base less 168.4 ms.
    std::vector<Imu20> samples = rampSamples(1001);
    // The first stamp equals the time base, so what remains is the fixed delay alone, -168.4 ms;
    // the next one is 1000000 units later and lands at 831.6.
    samples[0] = {2000000, {0, 0, 0}, {0, 0, 0}};
    samples[1] = {3000000, {0, 0, 0}, {1, 2, 3}};
    writeFile(dir.file("a.dido"), bytes(video({{3, rawImuData(samples)}, {4, timeBase(2000000)}})));
    auto got = loadImuFromDidoTrailer(dir.file("a.dido"));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1001u);
    EXPECT_DOUBLE_EQ((*got)[0].tMs, -168.4);
    EXPECT_EQ((*got)[0].g, (Vec3{0, 0, 0}));
    EXPECT_DOUBLE_EQ((*got)[1].tMs, 831.6);
    // Exact comparison holds because 2000 / 32768 is 125 / 2048, which a double represents without
    // rounding. Counts 1, 2, 3 appear as 1, 3, 2 times that value, negated.
    EXPECT_EQ((*got)[1].g, (Vec3{-0.06103515625, -0.18310546875, -0.1220703125}));

    // The trailer writer of the camera (metadata, 25 entries) reads the same.
    auto real = media(64);
    // A different media length, 64 bytes instead of 500, must change nothing, since the reader
    // finds its way from the end of the file.
    const auto t = gyroTrailer(2000000, samples);
    real.insert(real.end(), t.begin(), t.end());
    writeFile(dir.file("b.dido"), bytes(real));
    auto again = loadImuFromDidoTrailer(dir.file("b.dido"));
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), got->size());
    for (size_t i = 0; i < got->size(); ++i) {
        EXPECT_EQ((*again)[i].tMs, (*got)[i].tMs);
        EXPECT_EQ((*again)[i].g, (*got)[i].g);
    }
}

TEST(DidoTrailer, RefusesDamagedOrShortTrailers) {
    TempDir dir;
    const auto imu1001 = rawImuData(rampSamples(1001));
    // Builds at least one sample more than needed and cuts to n bytes, so a record can end in the
    // middle of a sample.
    auto imuBytes = [](size_t n) {
        auto b = rawImuData(rampSamples(n / 20 + 1));
        b.resize(n);
        return b;
    };
    const auto good = video({{3, imu1001}, {4, timeBase(0)}});
    auto withSize = [&](uint32_t size) {
        TrailerLayout l;
        l.trailerSizeOverride = size;
        return video({{3, imu1001}, {4, timeBase(0)}}, l);
    };
    auto withIndexSize = [&](uint8_t id, uint32_t size) {
        TrailerLayout l;
        l.indexSizeOverride[id] = size;
        return video({{3, imu1001}, {4, timeBase(0)}}, l);
    };
    auto withOffset = [&](size_t entry, uint32_t offset) {
        auto v = good;
        // Points at the offset field of an index entry: the index begins 328 bytes before the end,
        // entries take 10 bytes, and the offset sits at byte 6, lowest byte first.
        const size_t at = v.size() - 328 + entry * 10 + 6;
        for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(offset >> (8 * i));
        return v;
    };
    const uint32_t goodSize = uint32_t(good.size() - 500);
    auto noMagic = good;
    // The file's last byte is also the magic's last, so one flipped bit there is enough for a
    // refusal.
    noMagic.back() ^= 1;
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        std::optional<size_t> samples;
    };
    // The 20019-byte record passes the 20000-byte minimum but holds 1000 whole samples, so the
    // count test refuses it. The offset 0xfffffff0 plus 20020 bytes would wrap to 20004 in 32 bits
    // and seem to fit, which is why the reader adds in 64. A time base at goodSize - 15 needs 16
    // bytes and ends one past the trailer. The 328-byte file has its footer and index whole and
    // fails on length alone.
    const Case cases[] = {
        {"good", good, 1001},
        {"20 019-byte record: 1000 samples", video({{3, imuBytes(20019)}, {4, timeBase(0)}}), std::nullopt},
        {"20 020-byte record", video({{3, imuBytes(20020)}, {4, timeBase(0)}}), 1001},
        {"a later IMU entry counts", video({{3, imuBytes(20020)}, {4, timeBase(0)}, {3, imuBytes(20040)}}), 1002},
        {"a later small IMU entry counts", video({{3, imuBytes(20020)}, {4, timeBase(0)}, {3, imuBytes(20)}}),
         std::nullopt},
        {"no time base", video({{3, imu1001}}), std::nullopt},
        {"time base of 15 bytes", video({{3, imu1001}, {4, timeBase(0, 15)}}), std::nullopt},
        {"time base of 16 bytes", video({{3, imu1001}, {4, timeBase(0, 16)}}), 1001},
        {"no IMU record", video({{4, timeBase(0)}}), std::nullopt},
        {"no magic", noMagic, std::nullopt},
        {"trailer size 0", withSize(0), std::nullopt},
        {"trailer size beyond the file", withSize(uint32_t(good.size() + 1)), std::nullopt},
        // Offsets now land in the media: bytes that exist, read as samples.
        {"trailer size the whole file", withSize(uint32_t(good.size())), 1001},
        {"trailer size as written", withSize(goodSize), 1001},
        {"328 bytes", std::vector<uint8_t>(good.end() - 328, good.end()), std::nullopt},
        {"IMU size 4 GiB - 1", withIndexSize(3, 0xffffffffu), std::nullopt},
        {"IMU past the trailer by one", withIndexSize(3, uint32_t(imu1001.size() + goodSize)), std::nullopt},
        {"IMU offset 4 GiB - 16", withOffset(0, 0xfffffff0u), std::nullopt},
        {"time base offset past the trailer", withOffset(1, goodSize - 15), std::nullopt},
        {"empty file", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("v.dido"), bytes(c.file));
        const auto got = loadImuFromDidoTrailer(dir.file("v.dido"));
        // ASSERT leaves the test on a mismatch, so c.samples is known to hold a value wherever
        // `got` does.
        ASSERT_EQ(got.has_value(), c.samples.has_value());
        if (got) {
            EXPECT_EQ(got->size(), *c.samples);
        }
    }
    EXPECT_FALSE(loadImuFromDidoTrailer(dir.file("absent.dido")));
    // Opening a folder for reading can succeed on Linux, but reading bytes from it fails, so the
    // result must still be none.
    EXPECT_FALSE(loadImuFromDidoTrailer(dir.path()));
}

TEST(DidoTrailer, FindsTheScanVideo) {
    TempDir dir;
    const std::string d = dir.path();
    struct Case {
        const char* name;
        std::vector<std::string> files;  // created empty; a trailing '/' makes a folder
        std::string expected;            // relative to the scan folder; empty: none
    };
    // A dot sorts before letters, so .x.dido wins over a.dido. Among the names refused, "dido" and
    // ".dido" have no extension at all, and a.dido.bak has the extension bak.
    const Case cases[] = {
        {"360 before the folder itself", {"a.dido", "360/B.DIDO"}, "360/B.DIDO"},
        {"video360 before the folder itself", {"a.dido", "video360/c.Dido"}, "video360/c.Dido"},
        {"360 before video360", {"video360/a.dido", "360/z.dido"}, "360/z.dido"},
        {"first by name", {"b.dido", "a.dido", "c.mp4"}, "a.dido"},
        {"hidden entries count", {".x.dido", "a.dido"}, ".x.dido"},
        {"a folder with the extension counts", {"360/v.dido/"}, "360/v.dido"},
        {"other extensions only", {"a.mp4", "dido", ".dido", "a.dido.bak"}, ""},
        {"nothing", {}, ""},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a folder of its own, so files left by an earlier one cannot be found by
        // the next.
        const std::string scan = d + "/scan" + std::to_string(k++);
        fs::create_directories(scan);
        for (const std::string& f : c.files) {
            const std::string p = scan + "/" + f;
            if (f.back() == '/') {
                fs::create_directories(p);
            } else {
                // The subfolder, such as 360, must exist before the file can be written into it.
                fs::create_directories(fs::path(p).parent_path());
                writeFile(p, "");
            }
        }
        const auto found = findDido(scan);
        EXPECT_EQ(found.value_or(""), c.expected.empty() ? "" : scan + "/" + c.expected);
    }
    // With the scan folder missing, all three listings fail, and the answer is none rather than an
    // exception.
    EXPECT_FALSE(findDido(d + "/missing"));
}

TEST(ImuCsv, ReadsTheToolsColumns) {
    TempDir dir;
    auto lines = [](int n, const std::string& tail) {
        std::string s;
        // Gives 0.5,1,-2,3e-1, then 5.5,1,-2,3e-1 and so on; the exponent form checks that rates
        // are parsed as full floating-point numbers.
        for (int i = 0; i < n; ++i) s += std::to_string(i * 5) + ".5,1,-2,3e-1" + tail + "\n";
        return s;
    };
    const std::string header = "t_ms,gx,gy,gz,ax,ay,az\n";
    struct Case {
        const char* name;
        std::string text;
        std::optional<size_t> samples;
    };
    const Case cases[] = {
        {"101 lines of four fields", header + lines(101, ""), 101},
        {"100 good lines", header + lines(100, ",0,0,9.8"), std::nullopt},
        {"101 lines of seven fields, CR LF", header + [&] {
             std::string s = lines(101, ",0,0,9.8");
             std::string out;
             for (char ch : s) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
             return out;
         }(), 101},
        {"no header", lines(101, ""), 101},
        {"bad lines dropped one by one",
         header + lines(101, "") + "x,1,2,3\n1,y,2,3\n1,2\n1,2,3\n,,,\nt_ms,1,2,3\n", 101},
        {"empty fields dropped", header + lines(100, "") + "7,,1,,2,3\n", 101},
        {"blank lines and lone CR", header + lines(50, "") + "\n\r" + lines(51, ""), 101},
        {"not finite", header + lines(100, "") + "1,nan,2,3\n2,inf,0,0\n", std::nullopt},
        {"invalid UTF-8", header + lines(101, "") + "\xff\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("imu.csv"), c.text);
        const auto got = loadImuCsv(dir.file("imu.csv"));
        ASSERT_EQ(got.has_value(), c.samples.has_value());
        if (!got) continue;
        EXPECT_EQ(got->size(), *c.samples);
        // Every accepted case starts with at least two generated lines, so the second sample is
        // the same in all of them; a header taken for data or a first line lost would shift it.
        EXPECT_EQ((*got)[1].tMs, 5.5);
        EXPECT_EQ((*got)[1].g, (Vec3{1, -2, 0.3}));
    }
    writeFile(dir.file("odd.csv"), header + lines(100, "") + "7,,1,,2,3\n");
    // The odd line is the last of 101 and so must come back at the end, with its gaps closed up:
    // time 7, rates 1, 2, 3.
    EXPECT_EQ(loadImuCsv(dir.file("odd.csv"))->back().g, (Vec3{1, 2, 3}));
    EXPECT_FALSE(loadImuCsv(dir.file("absent.csv")));
}

TEST(DidoTrailer, FingerprintEntryFailsWithoutTouchingOut) {
    TempDir dir;
    double out[11];
    // 42 marks the output as untouched: after an absent bag, an unreadable one and a null for
    // either path, all eleven values must still hold it, beside the return value of 0.
    for (double& v : out) v = 42;
    EXPECT_EQ(doduz_360_empreinte(dir.file("absent.bag").c_str(), dir.path().c_str(), out), 0);
    writeFile(dir.file("bad.bag"), "not a bag");
    EXPECT_EQ(doduz_360_empreinte(dir.file("bad.bag").c_str(), dir.path().c_str(), out), 0);
    EXPECT_EQ(doduz_360_empreinte(nullptr, dir.path().c_str(), out), 0);
    EXPECT_EQ(doduz_360_empreinte(dir.file("bad.bag").c_str(), nullptr, out), 0);
    for (double v : out) EXPECT_EQ(v, 42);
}

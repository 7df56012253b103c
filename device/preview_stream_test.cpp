// The preview stream's pieces as a client outside this system reads them:
// the header line through Python's json, packets through Python's struct.
#include "device/preview_stream.h"

#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "testing/peers.h"

using namespace camcast;
using nlohmann::json;
using quarlis::testing::runPython;

namespace {

std::vector<uint8_t> octets(std::initializer_list<int> v) {
    std::vector<uint8_t> b;
    for (int x : v) b.push_back(uint8_t(x));
    return b;
}

// Bytes come out in memory order, high digit first. For a double this equals Python's '<d' packing
// on a little-endian host, which the gyro comparison relies on.
std::string hex(const void* p, size_t n) {
    static const char* chiffres = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = static_cast<const uint8_t*>(p)[i];
        s += chiffres[b >> 4];
        s += chiffres[b & 15];
    }
    return s;
}

// Reads the file of packets with struct; each packet as JSON.
const char* const kLirePaquets = R"(
import json, struct, sys
data = open(sys.argv[1], 'rb').read()
pos, out = 0, []
while pos < len(data):
    magic, kind, flags, reserved, camera, arrival, length = struct.unpack_from('<4sBBHqqI', data, pos)
    payload = data[pos + 28:pos + 28 + length]
    p = {'head16': data[pos:pos + 16].hex(), 'length_bytes': data[pos + 24:pos + 28].hex(),
         'magic': magic.decode('ascii'), 'kind': kind, 'flags': flags, 'reserved': reserved,
         'camera': camera, 'arrival': arrival, 'length': length, 'payload': payload.hex()}
    if kind == 2:
        p['samples'] = [[s[0]] + [struct.pack('<d', v).hex() for v in s[1:]]
                        for s in struct.iter_unpack('<q6d', payload)]
    out.append(p)
    pos += 28 + length
print(json.dumps(out))
)";

// The packets are joined back to back in one file, as on the stream, so a wrong length in one of
// them also spoils the reading of those after it. EXPECT stands here because ASSERT cannot be used
// in a function that returns a value.
json lirePaquets(const std::vector<Paquet>& paquets) {
    quarlis::testing::TempDir dir;
    std::string octets;
    for (const auto& p : paquets) octets.append(p->begin(), p->end());
    quarlis::testing::writeFile(dir.file("flux"), octets);
    const auto r = runPython(kLirePaquets, {dir.file("flux")}, "python3");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return json::parse(r.out);
}

}  // namespace

TEST(PreviewStream, HeaderLineAsJsonReadsIt) {
    const std::string& l = ligneEntete();
    // The first line feed is at index 130 of 131 bytes, so it is both the last byte and the only
    // one.
    EXPECT_EQ(l.size(), 131u);
    EXPECT_EQ(l.find('\n'), 130u);
    quarlis::testing::TempDir dir;
    quarlis::testing::writeFile(dir.file("entete"), l);
    // The script prints the items as a list of pairs because nlohmann's json sorts object keys:
    // comparing objects would hide a change in the order of the fields.
    const auto lu = runPython(
        "import json, sys\n"
        "line = open(sys.argv[1], 'rb').read()\n"
        "assert line.count(b'\\n') == 1 and line.endswith(b'\\n') and b'\\r' not in line and b' :' not in line\n"
        "print(json.dumps(list(json.loads(line.decode('utf-8')).items())))\n",
        {dir.file("entete")}, "python3");
    ASSERT_EQ(lu.exitCode, 0) << lu.err;
    const json attendu = json::parse(R"([["proto", "x4s1"], ["codec", "h264"],
        ["disposition", "double_fisheye_apercu"], ["camera", "Insta360 X4"],
        ["horloge_arrivee", "CLOCK_REALTIME ns"]])");
    EXPECT_EQ(json::parse(lu.out), attendu);
}

TEST(PreviewStream, PacketsAsStructReadsThem) {
    // A 5,000-byte key frame at camera time 1000.
    std::vector<uint8_t> image(5000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 1);
    // A length is given because the start code begins with zeros, where a string copy would stop.
    // The fifth byte, 0x65, makes it an IDR slice.
    std::memcpy(image.data(), "\0\0\0\x01\x65", 5);
    // Far above 2^53, so a passage through a double anywhere on the way would change the last
    // digits.
    const int64_t arrivee = 1734480000123456789;
    const Paquet cle = paquet(kVideo, kDrapeauCle, 1000, image.data(), image.size(), arrivee);

    // Ten gyro samples with reals that any rounding would change.
    std::vector<ins_camera::GyroData> echantillons;
    // The smallest subnormal, the smallest normal and a negative zero are among them. Seven values
    // spread over six fields and ten samples put different reals in each field as i grows: sample
    // 0 has 0.1 in ax and -1/3 in ay, sample 1 has -1/3 in ax.
    const double reels[] = {0.1, -1.0 / 3, 9.80665, 4.9e-324, -0.0, 1e300, 2.2250738585072014e-308};
    for (int i = 0; i < 10; ++i) {
        ins_camera::GyroData g;
        g.timestamp = 5000000000LL + i * 1000;
        g.ax = reels[i % 7], g.ay = reels[(i + 1) % 7], g.az = reels[(i + 2) % 7];
        g.gx = -reels[(i + 3) % 7], g.gy = reels[(i + 4) % 7] * 3, g.gz = reels[(i + 5) % 7];
        echantillons.push_back(g);
    }
    const auto charge = chargeGyro(echantillons);
    // No arrival time is passed, so this packet goes through the overload that reads the clock.
    const Paquet gyro = paquet(kGyro, 0, echantillons.front().timestamp, charge.data(), charge.size());
    // A negative camera time checks that the field is signed, and an odd length of 3 that no
    // padding is added.
    const Paquet inter = paquet(kVideo, 0, -33333, image.data() + 100, 3);

    const json lu = lirePaquets({cle, gyro, inter});
    ASSERT_EQ(lu.size(), 3u);
    // 58345331 is "X4S1", then kind 01, flag 01 and the two reserved bytes; e803 and six zero
    // bytes are 1000 as a little-endian 64-bit number.
    EXPECT_EQ(lu[0]["head16"], "58345331010100" "00e803000000000000");
    // 5000 is 0x1388, lowest byte first.
    EXPECT_EQ(lu[0]["length_bytes"], "88130000");
    EXPECT_EQ(lu[0]["arrival"], arrivee);
    EXPECT_EQ(lu[0]["payload"], hex(image.data(), image.size()));
    EXPECT_EQ(cle->size(), 28u + 5000u);

    EXPECT_EQ(lu[1]["magic"], "X4S1");
    EXPECT_EQ(lu[1]["kind"], 2);
    EXPECT_EQ(lu[1]["flags"], 0);
    EXPECT_EQ(lu[1]["reserved"], 0);
    // Ten samples of 56 bytes.
    EXPECT_EQ(lu[1]["length"], 560);
    EXPECT_EQ(lu[1]["camera"], 5000000000LL);
    ASSERT_EQ(lu[1]["samples"].size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
        const auto& g = echantillons[i];
        // The reals are compared as hex of their bytes, since -0.0 == 0.0 would pass as numbers.
        const json attendu = {g.timestamp, hex(&g.ax, 8), hex(&g.ay, 8), hex(&g.az, 8),
                              hex(&g.gx, 8), hex(&g.gy, 8), hex(&g.gz, 8)};
        EXPECT_EQ(lu[1]["samples"][i], attendu) << i;
    }
    const int64_t tempsGyro = lu[1]["arrival"];
    // The bound falls in November 2023. A time in microseconds, or one counted from the machine's
    // start, would stay far below it.
    EXPECT_GT(tempsGyro, 1700000000000000000LL) << "CLOCK_REALTIME in nanoseconds";

    EXPECT_EQ(lu[2]["flags"], 0);
    EXPECT_EQ(lu[2]["camera"], -33333);
    EXPECT_EQ(lu[2]["length"], 3);
}

TEST(PreviewStream, KeyFrameTest) {
    struct Case {
        const char* name;
        std::vector<uint8_t> octets;
        bool cle;
    };
    // Two neighbouring cases pin the edge of the scan, both 12 bytes long. A start code at index 8
    // is skipped because 8 + 4 is not below 12; one at index 7 is seen because 11 is. The cases on
    // reference bits check the mask: 0x61 & 0x1f is 1, a plain slice, while 0xe7 & 0x1f is 7.
    const Case cases[] = {
        {"SPS without an IDR slice", octets({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x41, 0x9a}), true},
        {"IDR slice alone, 4-byte start code", octets({0, 0, 0, 1, 0x65, 0x88, 0x84}), true},
        {"IDR slice alone, 3-byte start code", octets({0, 0, 1, 0x65, 0x88, 0x84}), true},
        {"P slice then IDR after a 3-byte code", octets({0, 0, 1, 0x41, 0x9a, 1, 2, 0, 0, 1, 0x65, 0x88}), true},
        {"SEI and P slice only", octets({0, 0, 0, 1, 0x06, 5, 1, 0, 0, 1, 0x41, 0x9a, 3}), false},
        {"reference bits set on a P slice", octets({0, 0, 0, 1, 0x61, 0x9a, 0x10}), false},
        {"reference bits set on an SPS (0xE7)", octets({0, 0, 1, 0xe7, 0x42, 0}), true},
        {"IDR with reference bits clear (0x05)", octets({0, 0, 1, 0x05, 0x88}), true},
        {"PPS (type 8) is no key", octets({0, 0, 0, 1, 0x68, 0xce, 0x3c}), false},
        {"a start code in the last four bytes is not looked at",
         octets({0, 0, 0, 1, 0x41, 0x9a, 0x22, 0x11, 0, 0, 1, 0x65}), false},
        {"an SPS start code ending exactly at the fifth byte from the end",
         octets({0, 0, 0, 1, 0x41, 0x9a, 0x22, 0, 0, 1, 0x67, 1}), true},
        {"four bytes: never a key", octets({0, 0, 1, 0x65}), false},
        {"three bytes", octets({0, 1, 0x67}), false},
        {"empty", {}, false},
        {"five bytes with an IDR header", octets({0, 0, 1, 0x65, 0x88}), true},
        {"two zeros then 2: no start code", octets({0, 0, 2, 0x65, 0x88, 0x84}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(estCle(c.octets.data(), c.octets.size()), c.cle);
    }
}

TEST(PreviewStream, StatusLine) {
    struct Case {
        double secondes;
        int64_t images, octets, gyro;
        size_t clients;
        const char* ligne;
    };
    // The second case checks the rounding: 149 / 5.004 is 29.78, shown as 29.8, and 2621440 bytes
    // give 4.19 Mbit/s, shown as 4.2. The third has byte and gyro totals too large for 32 bits.
    const Case cases[] = {
        {10, 300, 5000000, 4000, 2, "10 s | 30.0 i/s | 4.0 Mbit/s | gyro 4000 | clients 2\n"},
        {5.004, 149, 2621440, 5000, 0, "5 s | 29.8 i/s | 4.2 Mbit/s | gyro 5000 | clients 0\n"},
        {3600, 108000, 1800000000000LL, 3600000000LL, 12, "3600 s | 30.0 i/s | 4000.0 Mbit/s | gyro 3600000000 | clients 12\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ligne);
        EXPECT_EQ(ligneEtat(c.secondes, c.images, c.octets, c.gyro, c.clients), c.ligne);
    }
}

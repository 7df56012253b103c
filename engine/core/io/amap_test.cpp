/*
 * Builds device maps byte by byte in strings and checks what the decoder makes of them. Chunk and
 * Pt describe the wanted content, amap() lays it out as a file image, and bytesOf() shows that
 * image to the decoder. The tests cover poses and the ways a map may end, the errors with their
 * exact texts, the pace of progress reports, and finally real files read through readHeader and
 * the C export.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/core/common/progress.h"
#include "engine/core/io/amap_decoder.h"
#include "talvex.h"
#include "testing/peers.h"

using namespace talvex;
using quarlis::testing::TempDir;

namespace {

// Written field by field, since the compiler pads the struct beyond the 13 bytes a point takes in
// the file.
struct Pt {
    float x, y, z;
    uint8_t i;
};
// The defaults give an identity pose and a valid marker, so a test sets only what it is about.
struct Chunk {
    double t[3] = {0, 0, 0};
    double q[4] = {0, 0, 0, 1};  // x, y, z, w
    std::vector<Pt> points;
    bool marker = true;
};

// The mirror of the decoder's load: the type decides how many bytes are written, so a wrong T
// would shift the fields after it.
template <typename T>
void put(std::string& s, T v) {
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// A device map: header with `totalPoints`, then the chunks, each followed by
// its 16 trailing bytes; `cut` bytes are removed from the end.
std::string amap(const std::vector<Chunk>& chunks, uint32_t totalPoints, size_t cut = 0,
                 const char* magic = "alph") {
    std::string s(magic, 4);
    put<uint32_t>(s, uint32_t(chunks.size()));
    put<uint32_t>(s, 3);
    put<uint32_t>(s, totalPoints);
    // Eight filler bytes at offset 16 bring the timestamp to offset 24, where readHeader looks for
    // it. Nonzero filler makes a read at the wrong offset show up.
    put<uint64_t>(s, 0x1111111111111111ull);
    put<double>(s, 1700000000.25);
    s.resize(1028, '\x5A');
    for (const Chunk& c : chunks) {
        put<uint32_t>(s, c.marker ? 0xFFFFFFFFu : 0x12345678u);
        put<uint64_t>(s, 0x2222222222222222ull);
        for (double v : c.t) put(s, v);
        for (double v : c.q) put(s, v);
        // 4 marker + 8 filler + 24 translation + 32 quaternion bytes put the count at offset 68 of
        // the chunk.
        put<uint32_t>(s, uint32_t(c.points.size()));
        for (const Pt& p : c.points) {
            put(s, p.x);
            put(s, p.y);
            put(s, p.z);
            put(s, p.i);
        }
        s += std::string(16, '\x33');
    }
    s.resize(s.size() - cut);
    return s;
}

// The span only views the string, so the string must outlive it. A temporary passed within the
// decode call lasts long enough.
std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

TEST(AmapDecoder, ChunksPosesAndEnds) {
    Chunk a;
    a.t[0] = 1;
    a.t[1] = 2;
    a.t[2] = 3;
    a.points = {{0.1f, 0.2f, 0.3f, 10}, {-1, 0, 5, 255}};
    Chunk empty;
    Chunk turn;  // 90 degrees about z, then up by 10
    // Half of 90 degrees is 45, whose sine and cosine are both sqrt(0.5). The turn takes (0, 2, 0)
    // to (-2, 0, 0), and the translation lifts it to z = 10.
    turn.q[2] = std::sqrt(0.5);
    turn.q[3] = std::sqrt(0.5);
    turn.t[2] = 10;
    turn.points = {{1, 0, 0, 1}, {0, 2, 0, 2}};
    Chunk stray = a;
    stray.marker = false;
    struct Case {
        const char* name;
        std::string file;
        AmapDecoder::Options options;
        std::vector<std::array<float, 3>> xyz;
        std::vector<uint8_t> intensity;
    };
    const float e = 0.0f;
    // With 60 trailing 0xFF bytes the marker would match, but a chunk head needs 72, so the map
    // ends there. The file claiming 2^32 - 1 points has 1142 bytes, which limits the reservation
    // to (1142 - 1028) / 13 = 8 points.
    const Case cases[] = {
        {"header only", amap({}, 0), {true, true}, {}, {}},
        {"translation", amap({a}, 2), {true, true}, {{1.1f, 2.2f, 3.3f}, {0, 2, 8}}, {10, 255}},
        {"pose off keeps the floats", amap({a}, 2), {false, true}, {{0.1f, 0.2f, 0.3f}, {-1, 0, 5}}, {10, 255}},
        {"intensity dropped", amap({a}, 2), {true, false}, {{1.1f, 2.2f, 3.3f}, {0, 2, 8}}, {}},
        {"empty chunk between", amap({a, empty, turn}, 4), {true, true},
         {{1.1f, 2.2f, 3.3f}, {0, 2, 8}, {e, 1, 10}, {-2, e, 10}}, {10, 255, 1, 2}},
        {"chunk without marker ends the map", amap({a, stray, a}, 6), {true, true}, {{1.1f, 2.2f, 3.3f}, {0, 2, 8}},
         {10, 255}},
        {"last chunk 4 bytes short", amap({a, turn}, 4, 4), {true, true},
         {{1.1f, 2.2f, 3.3f}, {0, 2, 8}, {e, 1, 10}, {-2, e, 10}}, {10, 255, 1, 2}},
        {"file ends where a chunk would start", amap({a}, 2) + std::string(60, '\xFF'), {true, true},
         {{1.1f, 2.2f, 3.3f}, {0, 2, 8}}, {10, 255}},
        {"claims 2^32 - 1 points", amap({a}, 0xFFFFFFFFu), {true, true}, {{1.1f, 2.2f, 3.3f}, {0, 2, 8}}, {10, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PointCloud got = AmapDecoder::decode(bytesOf(c.file), c.options);
        // ASSERT, because the loop below indexes the decoded arrays by the expected count.
        ASSERT_EQ(got.x.size(), c.xyz.size());
        for (size_t i = 0; i < c.xyz.size(); ++i) {
            // With the pose applied the maths runs in double: compare with the
            // double result rounded once.
            EXPECT_NEAR(got.x[i], c.xyz[i][0], 1e-6);
            EXPECT_NEAR(got.y[i], c.xyz[i][1], 1e-6);
            EXPECT_NEAR(got.z[i], c.xyz[i][2], 1e-6);
        }
        if (!c.options.applyPose) {
            // Without the pose the floats must come through bit for bit, which a comparison within
            // a tolerance would not show.
            for (size_t i = 0; i < c.xyz.size(); ++i) EXPECT_EQ(std::memcmp(&got.x[i], &c.xyz[i][0], 4), 0);
        }
        EXPECT_EQ(got.intensity, c.intensity);
        EXPECT_TRUE(got.red.empty() && got.normals.empty() && got.time.empty());
        EXPECT_EQ(got.geoOffsetX, 0);
        EXPECT_EQ(got.epsg, 0);
    }
    // The exact double-precision pose: R p + t computed in double, then rounded.
    const PointCloud moved = AmapDecoder::decode(bytesOf(amap({a}, 2)), {true, true});
    // An identity quaternion makes the off-diagonal terms exactly zero, so the sum is the
    // coordinate plus the translation and can be compared for equality.
    EXPECT_EQ(moved.x[0], float(double(0.1f) + 1.0));
    EXPECT_EQ(moved.z[0], float(double(0.3f) + 3.0));
}

TEST(AmapDecoder, Errors) {
    Chunk a;
    a.points = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    Chunk huge;
    std::string claimsHuge = amap({huge}, 1);
    const uint32_t many = 0xFFFFFFF0u;
    // Overwrites the point count of the first chunk. In 32 bits the end, 1100 + 13 * 0xFFFFFFF0 +
    // 12, would wrap to 904 and seem to fit this 1116-byte file, so the case also guards the
    // 64-bit arithmetic.
    std::memcpy(&claimsHuge[1028 + 68], &many, 4);
    std::string nonAscii = amap({}, 0);
    nonAscii[1] = char(0xC3);
    struct Case {
        const char* name;
        std::string file;
        AmapError::Kind kind;
        std::string text;
    };
    // The reported offset is where the chunk's points start, not where the data ends: 1100 for the
    // first chunk and 1214 for the second. Cutting 5 bytes leaves 11 trailing ones, one fewer than
    // the decoder needs.
    const Case cases[] = {
        {"empty", "", AmapError::Kind::truncated, "Fichier .amap tronqué ou corrompu à l'offset 0"},
        {"1027 bytes", amap({}, 0, 1), AmapError::Kind::truncated, "Fichier .amap tronqué ou corrompu à l'offset 0"},
        {"upper-case magic", amap({}, 0, 0, "ALPH"), AmapError::Kind::notAmap,
         "Fichier non reconnu comme .amap (magic « ALPH », attendu « alph »)"},
        {"non-ASCII magic", nonAscii, AmapError::Kind::notAmap,
         "Fichier non reconnu comme .amap (magic «  », attendu « alph »)"},
        {"last chunk 5 bytes short", amap({a, a}, 4, 5), AmapError::Kind::truncated,
         "Fichier .amap tronqué ou corrompu à l'offset " + std::to_string(1028 + 72 + 26 + 16 + 72)},
        {"point count beyond the file", claimsHuge, AmapError::Kind::truncated,
         "Fichier .amap tronqué ou corrompu à l'offset 1100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            AmapDecoder::decode(bytesOf(c.file), {true, true});
            // Without this line a file that decodes without an error would pass unnoticed.
            ADD_FAILURE() << "decoded";
        } catch (const AmapError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.what(), c.text);
        }
    }
}

TEST(AmapDecoder, ProgressReports) {
    std::vector<Chunk> chunks(300);
    for (auto& c : chunks) c.points = {{1, 1, 1, 1}};
    struct Case {
        const char* name;
        uint32_t total;
        size_t least, most;  // reports before the final 1.0
    };
    // Each chunk holds one point and allows at most one report. With a total of 300 a step of 0.01
    // takes 3 chunks, or 4 when rounding falls short, hence 75 to 100 reports. With 300000 the
    // fraction only reaches 0.001, so just the final report comes.
    const Case cases[] = {{"no total", 0, 0, 0},
                          {"one per point", 300, 75, 100},
                          {"total too small", 100, 200, 300},
                          {"total too large", 300000, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> seen;
        AmapDecoder::decode(bytesOf(amap(chunks, c.total)), {true, true}, [&](double v) { seen.push_back(v); });
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 1.0);
        seen.pop_back();
        EXPECT_GE(seen.size(), c.least);
        EXPECT_LE(seen.size(), c.most);
        // Equal neighbours are allowed: when the total is too small, reports repeat the clamped
        // 1.0.
        for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i] - seen[i - 1], 0.0);
        for (double v : seen) EXPECT_LE(v, 1.0);
    }
}

TEST(AmapDecoder, HeaderAndExport) {
    TempDir dir;
    Chunk a;
    a.points = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    const std::string good = dir.file("map.amap");
    quarlis::testing::writeFile(good, amap({a}, 2));
    const AmapHeader h = AmapDecoder::readHeader(good);
    EXPECT_EQ(h.numChunks, 1u);
    EXPECT_EQ(h.version, 3u);
    EXPECT_EQ(h.totalPoints, 2u);
    EXPECT_EQ(h.startTimestamp, 1700000000.25);
    const std::string shortFile = dir.file("short.amap");
    // The magic is right but the file has 31 bytes, one fewer than readHeader asks for.
    quarlis::testing::writeFile(shortFile, std::string("alph", 4) + std::string(27, '\0'));
    EXPECT_THROW(AmapDecoder::readHeader(shortFile), AmapError);
    EXPECT_THROW(AmapDecoder::readHeader(dir.file("missing.amap")), FileSystemError);

    // Starting from 0.5 shows that the call itself brings progress to 1, here and in the failing
    // call below.
    Progress::set(0.5);
    const int64_t handle = doduz_decode_amap(good.c_str());
    ASSERT_GT(handle, 0);
    EXPECT_EQ(doduz_cloud_count(handle), 2);
    EXPECT_EQ(Progress::get(), 1.0);
    doduz_close_cloud(handle);
    Progress::set(0.5);
    EXPECT_EQ(doduz_decode_amap(dir.file("missing.amap").c_str()), -1);
    EXPECT_EQ(Progress::get(), 1.0);
    // The same 5-byte cut as in the error cases, now through the C export, where the exception has
    // to become -1.
    quarlis::testing::writeFile(shortFile, amap({a}, 2, 5));
    EXPECT_EQ(doduz_decode_amap(shortFile.c_str()), -1);
    EXPECT_EQ(doduz_decode_amap(nullptr), -1);
}

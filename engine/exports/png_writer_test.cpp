/*
 * Checks the encoder from three sides: its bytes against the published PNG layout, its checksums
 * against zlib through Python, and its finished files through pngcheck and Pillow. Pixels come
 * from a seeded generator, so a failing case repeats exactly. Files live in a temporary folder,
 * and the outside tools receive their paths as arguments, which ties each line of their output to
 * an input. The last test turns to rasters the encoder must refuse without leaving a file.
 */
#include "engine/exports/png_writer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "testing/peers.h"

namespace {

namespace PW = talvex::PngWriter;
using quarlis::testing::readFile;
using quarlis::testing::TempDir;

std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

// The bytes go through uint8_t first because plain char may be signed: 0x89 would otherwise widen
// to a negative number and set the upper bits of the result.
uint32_t rd32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
           uint32_t(uint8_t(s[at + 3]));
}

// The stored blocks of the file's one IDAT chunk, walked from the public format:
// (length, final flag) of each.
std::vector<std::pair<int, int>> storedBlocks(const std::string& png) {
    std::vector<std::pair<int, int>> blocks;
    const size_t idat = png.find("IDAT");
    if (idat == std::string::npos) return blocks;
    // Skips the type and the two zlib header bytes; the end leaves out the four Adler-32 bytes. In
    // the one-pixel file the type is at 37 and the length is 15, so the walk runs from 43 to 52,
    // which is one block of 5 + 4 bytes.
    size_t at = idat + 4 + 2;
    const size_t end = idat + 4 + rd32(png, idat - 4) - 4;
    while (at < end) {
        const int head = uint8_t(png[at]);
        const int len = uint8_t(png[at + 1]) | uint8_t(png[at + 2]) << 8;
        const int nlen = uint8_t(png[at + 3]) | uint8_t(png[at + 4]) << 8;
        EXPECT_EQ(len ^ 0xFFFF, nlen);
        blocks.push_back({len, head});
        at += 5 + size_t(len);
    }
    EXPECT_EQ(at, end);
    return blocks;
}

TEST(PngWriter, OnePixelFileIsLaidOutByteForByte) {
    TempDir dir;
    const std::string path = dir.file("one.png");
    const uint8_t rgb[3] = {10, 200, 30};
    ASSERT_TRUE(PW::write(rgb, 1, 1, path));
    const std::string f = readFile(path);
    // 8 signature bytes, 25 for IHDR, 27 for IDAT (12 around a 15-byte stream) and 12 for IEND;
    // the offsets below follow from these sizes.
    ASSERT_EQ(f.size(), 72u);
    EXPECT_EQ(f.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(rd32(f, 8), 13u);
    EXPECT_EQ(f.substr(12, 4), "IHDR");
    // The explicit length is needed: without it the string would end at the first zero byte.
    EXPECT_EQ(f.substr(16, 13), std::string("\0\0\0\1\0\0\0\1\x08\x02\0\0\0", 13));
    // IDAT: a 15-byte zlib stream, one final stored block of the 4 filtered bytes.
    EXPECT_EQ(rd32(f, 33), 15u);
    EXPECT_EQ(f.substr(37, 4), "IDAT");
    EXPECT_EQ(f.substr(41, 11), std::string("\x78\x01\x01\x04\x00\xfb\xff\x00\x0a\xc8\x1e", 11));
    const uint8_t filtered[4] = {0, 10, 200, 30};
    EXPECT_EQ(rd32(f, 52), PW::adler32(filtered));
    EXPECT_EQ(f.substr(60, 12), std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));
}

TEST(PngWriter, StoredBlocksCutAt65535Bytes) {
    struct Case {
        const char* name;
        int w, h;
        std::vector<std::pair<int, int>> blocks;
    };
    // Filtered data of h * (3w + 1) bytes.
    const Case cases[] = {
        {"65535 bytes: one block", 1456, 15, {{65535, 1}}},
        {"65536 bytes: a second block of one byte", 85, 256, {{65535, 0}, {1, 1}}},
        {"four blocks, the last one short", 700, 100, {{65535, 0}, {65535, 0}, {65535, 0}, {13495, 1}}},
    };
    TempDir dir;
    // The sizes work out as 15 x 4369 = 65535, 256 x 256 = 65536 and 100 x 2101 = 210100, which is
    // three full blocks and 13495 bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rgb = noise(size_t(3) * c.w * c.h, 7);
        const auto bytes = PW::encode(rgb, c.w, c.h);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(storedBlocks(std::string(bytes->begin(), bytes->end())), c.blocks);
    }
}

TEST(PngWriter, ChecksumsMatchZlib) {
    // Lengths around the steps of the CRC (8, 16 and 64 bytes) and the 5552-byte runs of Adler-32.
    std::string lengths;
    std::vector<std::vector<uint8_t>> inputs;
    std::vector<size_t> sizes{5551, 5552, 5553, 65536 * 3 + 5, 100000};
    for (size_t n = 0; n <= 200; ++n) sizes.push_back(n);  // every tail after the 64 and 16-byte steps
    // Seeding with the length gives each size its own bytes, repeatable from run to run; size 0
    // gives the empty input.
    for (size_t n : sizes) inputs.push_back(noise(n, uint32_t(n)));
    inputs.push_back(std::vector<uint8_t>(100000, 0xFF));  // largest sums
    TempDir dir;
    std::vector<std::string> args;
    for (size_t i = 0; i < inputs.size(); ++i) {
        args.push_back(dir.file("in" + std::to_string(i)));
        quarlis::testing::writeFile(args.back(), std::string(inputs[i].begin(), inputs[i].end()));
    }
    const auto run = quarlis::testing::runPython(R"(
import sys, zlib
for p in sys.argv[1:]:
    b = open(p, 'rb').read()
    print(zlib.crc32(b), zlib.adler32(b))
)",
                                                 args, "python3");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::string expected;
    for (const auto& in : inputs)
        expected += std::to_string(PW::crc32(in)) + " " + std::to_string(PW::adler32(in)) + "\n";
    // The script prints one line per argument in order, so the two texts agree only while inputs
    // and args keep the same order.
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(PW::crc32({}), 0u);
}

TEST(PngWriter, PeersReadTheRasterBack) {
    struct Case {
        int w, h;
    };
    // In the 2 x 40000 case a filtered row takes 7 bytes, so the first block ends after 9362 rows
    // plus the filter byte of the next: rows are split across blocks.
    const Case cases[] = {{1, 1}, {1456, 15}, {85, 256}, {301, 203}, {2, 40000}};
    TempDir dir;
    std::vector<std::string> args;
    for (const Case& c : cases) {
        const std::string base = dir.file(std::to_string(c.w) + "x" + std::to_string(c.h));
        const auto rgb = noise(size_t(3) * c.w * c.h + 5, uint32_t(c.w * 31 + c.h));  // extra bytes are ignored
        ASSERT_TRUE(PW::write(rgb, c.w, c.h, base + ".png"));
        quarlis::testing::writeFile(base + ".rgb", std::string(rgb.begin(), rgb.end() - 5));
        const auto check = quarlis::testing::runPeer({"pngcheck", "-v", base + ".png"}, "pngcheck");
        EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
        EXPECT_NE(check.out.find("No errors detected"), std::string::npos) << check.out;
        args.push_back(base);
    }
    const auto run = quarlis::testing::runPython(R"(
import sys
from PIL import Image
for base in sys.argv[1:]:
    im = Image.open(base + '.png')
    im.load()
    ok = im.mode == 'RGB' and im.tobytes() == open(base + '.rgb', 'rb').read()
    print(base.rsplit('/', 1)[1], im.size, im.mode, 'same' if ok else 'DIFFERENT')
)",
                                                 args, "python3-pil");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const Case& c : cases) {
        const std::string line = std::to_string(c.w) + "x" + std::to_string(c.h) + " (" + std::to_string(c.w) +
                                 ", " + std::to_string(c.h) + ") RGB same";
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    }
}

TEST(PngWriter, RefusedRastersWriteNothing) {
    // A raster as large as the chunk limit allows, without using the memory:
    // untouched anonymous pages read as zeros.
    const size_t big = size_t(2300) << 20;
    // 2300 MiB exceeds the 2147303424 bytes that 16384 x 43687 pixels need, so that case is
    // refused for its stream size and not as a short raster.
    void* map = mmap(nullptr, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    const std::span<const uint8_t> huge(static_cast<const uint8_t*>(map), big);
    // 300 bytes are exactly 10 x 10 pixels: 10 x 11 would need 330, while the unwritable-path
    // check below uses it as a valid raster.
    const std::vector<uint8_t> small(300, 9);
    struct Case {
        const char* name;
        std::span<const uint8_t> rgb;
        int64_t w, h;
    };
    // For 43687 rows the stream would take 2147347111 filtered bytes, 163835 bytes of block
    // headers and 6 of zlib framing: 2147510952, above 2147483647.
    const Case cases[] = {
        {"zero width", small, 0, 10},
        {"zero height", small, 10, 0},
        {"negative width", small, -4, 10},
        {"short raster", small, 10, 11},
        // 3 x 16384 + 1 bytes per row: 43686 rows fit in a chunk with the
        // stored-block headers; 43687 rows of filtered data alone would.
        {"image data past a chunk's 2^31 - 1 bytes", huge, 16384, 43687},
        {"a width past 32 bits", huge, int64_t(1) << 32, 1},
        {"sizes whose product passes 64 bits", huge, int64_t(1) << 40, int64_t(1) << 40},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("refused.png");
        EXPECT_FALSE(PW::write(c.rgb, c.w, c.h, path));
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // An unwritable place: false, and nothing left behind.
    EXPECT_FALSE(PW::write(small, 10, 10, dir.file("no/such/folder/x.png")));
    munmap(map, big);
}

}  // namespace

/*
 * These tests run the JPEG codec through its C exports and use the command-line tools cjpeg, djpeg
 * and ffmpeg as independent peers. A synthetic picture is written as PNM text plus raw bytes,
 * encoded by a peer or by the engine, decoded again, and the two pixel arrays are reduced to a
 * largest and a mean difference. Failures travel as empty pictures, which the comparison turns
 * into a difference no limit accepts. The remaining tests damage a good file byte by byte, or pass
 * impossible sizes and paths, and check that outputs and existing files stay untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/core/io/jpeg_codec.h"
#include "talvex.h"
#include "testing/peers.h"

namespace {

using quarlis::testing::readFile;
using quarlis::testing::runPeer;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

// Pixels are interleaved RGB, row by row, w·h·3 bytes even for grey pictures. A default Image,
// with zero sides and no pixels, stands for a failed decode.
struct Image {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
};

// Smooth gradients with some fine texture: what camera pictures look like to
// a JPEG coder, with odd sizes so that partial blocks are exercised.
Image testImage(int w, int h) {
    Image im{w, h, {}};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The divisor is kept at 1 or more so that the one-pixel case does not divide by zero.
            // With w = 67 the last column gives 66 * 255 / 66 = 255.
            im.rgb.push_back(uint8_t(x * 255 / std::max(w - 1, 1)));
            im.rgb.push_back(uint8_t(y * 255 / std::max(h - 1, 1)));
            // The wave stays within 68..188, so the cast to a byte never wraps.
            im.rgb.push_back(uint8_t(128 + 60 * std::sin(x * 0.3) * std::cos(y * 0.2)));
        }
    return im;
}

// Grey output takes the green channel alone, the vertical ramp. That is no luma conversion, and
// needs to be none: the decoders are compared with each other, not with the source.
std::string toPnm(const Image& im, bool gray) {
    std::string s = std::string(gray ? "P5" : "P6") + "\n" + std::to_string(im.w) + " " +
                    std::to_string(im.h) + "\n255\n";
    for (size_t p = 0; p < im.rgb.size(); p += 3) {
        if (gray) s.push_back(char(im.rgb[p + 1]));
        else s.append(reinterpret_cast<const char*>(&im.rgb[p]), 3);
    }
    return s;
}

// Reads djpeg's P5 or P6 output as RGB.
Image fromPnm(const std::string& s) {
    Image im;
    char kind[3] = {};
    int maxv = 0, used = 0;
    // %n stores the characters consumed but does not count as a conversion, so a full header
    // returns 4.
    if (std::sscanf(s.c_str(), "%2s %d %d %d%n", kind, &im.w, &im.h, &maxv, &used) != 4) return {};
    const bool gray = std::string(kind) == "P5";
    // Exactly one whitespace byte separates the header from the pixels. For "P6\n67 45\n255\n"
    // used is 12 and the pixels start at 13; skipping more whitespace could swallow pixel bytes
    // that look like it.
    const size_t start = size_t(used) + 1;
    const size_t n = size_t(im.w) * size_t(im.h);
    if (s.size() < start + n * (gray ? 1 : 3)) return {};
    // A grey sample is repeated into three channels, because the engine's decoder returns RGB for
    // grey files too.
    for (size_t k = 0; k < n; ++k)
        for (int c = 0; c < 3; ++c) im.rgb.push_back(uint8_t(s[start + (gray ? k : 3 * k + size_t(c))]));
    return im;
}

// The output name is fixed, so a second call with the same folder replaces the first result; the
// pixels are read into memory before returning.
Image djpeg(const std::string& jpegPath, const TempDir& dir) {
    const std::string out = dir.file("djpeg.pnm");
    auto r = runPeer({"djpeg", "-pnm", "-outfile", out, jpegPath}, "libjpeg-turbo-progs");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return fromPnm(readFile(out));
}

struct Diff {
    int max = 0;
    double mean = 0;
};

// 999 lies above any difference two bytes can have (255), so a size mismatch fails the callers'
// limits. Two empty pictures also give 999, otherwise two failed decodes would count as equal.
Diff compare(const Image& a, const Image& b) {
    Diff d;
    EXPECT_EQ(a.rgb.size(), b.rgb.size());
    if (a.rgb.size() != b.rgb.size() || a.rgb.empty()) return {999, 999};
    double sum = 0;
    for (size_t k = 0; k < a.rgb.size(); ++k) {
        const int e = std::abs(int(a.rgb[k]) - int(b.rgb[k]));
        d.max = std::max(d.max, e);
        sum += e;
    }
    d.mean = sum / double(a.rgb.size());
    return d;
}

Image decodeWithEngine(const std::string& bytes) {
    int32_t w = -1, h = -1;
    uint8_t* out = nullptr;
    if (cjpeg_decode(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()), &w, &h, &out) != 1)
        return {};
    // The pixels are copied before the decoder's buffer, which the caller owns, is freed.
    Image im{w, h, std::vector<uint8_t>(out, out + size_t(w) * size_t(h) * 3)};
    cjpeg_free(out);
    return im;
}

TEST(JpegCodec, DecodesAsDjpegDoes) {
    struct Case {
        const char* name;
        std::vector<std::string> cjpegArgs;  // empty: made by ffmpeg instead
        int w, h;
        bool gray;
        // The largest difference allowed in one channel; the mean may reach a tenth of it, so 4
        // also demands a mean of at most 0.4.
        int maxDiff;
    };
    const Case cases[] = {
        {"baseline 4:2:0", {"-quality", "75"}, 67, 45, false, 4},
        {"4:4:4 high quality", {"-quality", "95", "-sample", "1x1"}, 40, 33, false, 4},
        {"4:2:2", {"-sample", "2x1"}, 51, 20, false, 4},
        {"grayscale", {"-grayscale"}, 35, 29, true, 1},
        {"progressive", {"-progressive"}, 64, 48, false, 4},
        {"restart markers, optimised tables", {"-restart", "1", "-optimize"}, 50, 37, false, 4},
        {"one pixel", {}, 1, 1, false, 4},
        {"a wide strip", {"-quality", "90"}, 301, 7, false, 4},
        {"ffmpeg motion JPEG 4:2:2", {}, 48, 32, false, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Image src = testImage(c.w, c.h);
        const std::string jpg = dir.file("in.jpg");
        // The name's prefix picks the encoder: "one pixel" has no arguments either, yet goes
        // through cjpeg with its defaults.
        if (std::string(c.name).rfind("ffmpeg", 0) == 0) {
            writeFile(dir.file("in.ppm"), toPnm(src, false));
            auto r = runPeer({"ffmpeg", "-loglevel", "error", "-y", "-i", dir.file("in.ppm"), "-pix_fmt",
                              "yuvj422p", "-frames:v", "1", jpg},
                             "ffmpeg");
            ASSERT_EQ(r.exitCode, 0) << r.err;
        } else {
            writeFile(dir.file("in.pnm"), toPnm(src, c.gray));
            std::vector<std::string> argv{"cjpeg"};
            argv.insert(argv.end(), c.cjpegArgs.begin(), c.cjpegArgs.end());
            argv.insert(argv.end(), {"-outfile", jpg, dir.file("in.pnm")});
            auto r = runPeer(argv, "libjpeg-turbo-progs");
            ASSERT_EQ(r.exitCode, 0) << r.err;
        }
        const Image peer = djpeg(jpg, dir);
        const Image ours = decodeWithEngine(readFile(jpg));
        ASSERT_EQ(ours.w, c.w);
        ASSERT_EQ(ours.h, c.h);
        // Two decoders differ in IDCT rounding, chroma upsampling and colour
        // conversion by a few levels; ffmpeg's chroma siting adds a little.
        const Diff d = compare(ours, peer);
        EXPECT_LE(d.max, c.maxDiff);
        EXPECT_LE(d.mean, c.maxDiff / 10.0);
    }
}

TEST(JpegCodec, BadInputIsTheFailureValue) {
    TempDir dir;
    writeFile(dir.file("in.ppm"), toPnm(testImage(40, 30), false));
    ASSERT_EQ(runPeer({"cjpeg", "-outfile", dir.file("a.jpg"), dir.file("in.ppm")}, "libjpeg-turbo-progs").exitCode, 0);
    ASSERT_EQ(runPeer({"cjpeg", "-arithmetic", "-outfile", dir.file("arith.jpg"), dir.file("in.ppm")},
                      "libjpeg-turbo-progs").exitCode, 0);
    const std::string good = readFile(dir.file("a.jpg"));
    std::string huge = good;
    const size_t sof = huge.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    // After the marker (2 bytes), the length (2) and the precision (1) come height and width, 16
    // bits each. The claimed 1,073,676,289 pixels exceed kJpegMaxPixels, 134,217,728.
    huge.replace(sof + 5, 4, "\x7F\xFF\x7F\xFF");  // 32767 × 32767 claimed
    std::string tooManyCodes = good;
    const size_t dht = tooManyCodes.find("\xFF\xC4");
    ASSERT_NE(dht, std::string::npos);
    // The 16 code counts follow the marker, the length and the class/id byte, hence offset 5; 16 *
    // 17 = 272.
    for (int k = 0; k < 16; ++k) tooManyCodes[dht + 5 + size_t(k)] = 17;  // 272 codes
    std::string undefinedTable = good;
    const size_t sos = undefinedTable.find("\xFF\xDA");
    // Offset 6 skips the marker, the length, the component count and the first component's id. The
    // high four bits choose the DC table and stay 0, so only the AC table is missing.
    undefinedTable[sos + 6] = 0x03;  // first component: AC table 3, never defined
    std::string twelveBit = good;
    twelveBit[sof + 4] = 12;  // sample precision

    struct Case {
        const char* name;
        std::string bytes;
        bool nullData;
        int32_t len;  // -1: the bytes' size
    };
    // The null pointer comes with a positive length, so the length check cannot be what refuses
    // it. The negative length is -5 because -1 already means the bytes' own size. The PNG bytes
    // contain zeros, so their count is given explicitly.
    const Case cases[] = {
        {"no bytes", "", false, -1},
        {"null data", "", true, 100},
        {"negative length", good, false, -5},
        {"a PNG", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), false, -1},
        {"random bytes", std::string(2000, '\x5A'), false, -1},
        {"header only", good.substr(0, good.find("\xFF\xDA")), false, -1},
        {"cut in the scan", good.substr(0, good.size() / 2), false, -1},
        {"without the end marker", good.substr(0, good.size() - 2), false, -1},
        {"length shorter than the data", good, false, int32_t(good.size() / 3)},
        {"arithmetic coding", readFile(dir.file("arith.jpg")), false, -1},
        {"claims a picture beyond the size limit", huge, false, -1},
        {"12-bit samples", twelveBit, false, -1},
        {"a Huffman table of more than 256 codes", tooManyCodes, false, -1},
        {"a scan using an undefined Huffman table", undefinedTable, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t w = -7, h = -7;
        // A failing decode must leave its outputs alone. The pointer starts at a local byte, so
        // both a stored null and a stored buffer would show.
        uint8_t sentinel = 0;
        uint8_t* out = &sentinel;
        const int32_t len = c.len == -1 ? int32_t(c.bytes.size()) : c.len;
        const uint8_t* data = c.nullData ? nullptr : reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_EQ(cjpeg_decode(data, len, &w, &h, &out), 0);
        EXPECT_EQ(out, &sentinel);
        EXPECT_EQ(w, -7);
        EXPECT_EQ(h, -7);
    }
    // The whole file still decodes.
    EXPECT_EQ(decodeWithEngine(good).w, 40);
    // The oversized table is refused before the decoder would overrun its
    // arrays (it fails later on its own, after the damage).
    auto sound = [](const std::string& b) {
        // cjpeg_decode returns 0 whichever step refuses, so the table check is called directly to
        // show that it is the one that catches these two files.
        return talvex::jpegTablesSound(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    };
    EXPECT_TRUE(sound(good));
    EXPECT_FALSE(sound(tooManyCodes));
    EXPECT_FALSE(sound(undefinedTable));
}

TEST(JpegCodec, EncodesWhatDjpegReadsBack) {
    TempDir dir;
    const Image src = testImage(83, 61);
    // Index 0 holds quality 95 and index 1 quality 20, following the loop's order.
    Diff atQuality[2];
    int k = 0;
    for (int32_t quality : {95, 20}) {
        SCOPED_TRACE(quality);
        std::string name = "q";
        name += std::to_string(quality);
        const std::string path = dir.file(name + ".jpg");
        ASSERT_NE(cjpeg_encode(path.c_str(), src.w, src.h, src.rgb.data(), quality), 0);
        const Image back = djpeg(path, dir);
        ASSERT_EQ(back.w, src.w);
        ASSERT_EQ(back.h, src.h);
        atQuality[k++] = compare(back, src);
        // Our own decoder reads our own file as the peer does.
        const Diff self = compare(decodeWithEngine(readFile(path)), back);
        EXPECT_LE(self.max, 4);
    }
    EXPECT_LE(atQuality[0].mean, 1.5);
    EXPECT_LE(atQuality[0].max, 12);
    // The absolute limits apply to quality 95 only; this comparison shows that the quality
    // argument takes effect.
    EXPECT_LT(atQuality[0].mean, atQuality[1].mean);
    // Only the finished files are left in the folder, no temporaries.
    size_t files = 0;
    // The comparison adds 0 or 1, so djpeg.pnm, which lies in the same folder, is not counted.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.path().extension() == ".jpg";
    EXPECT_EQ(files, 2u);
}

TEST(JpegCodec, EncodeFailures) {
    TempDir dir;
    const Image src = testImage(8, 8);
    const std::string keep = dir.file("keep.jpg");
    writeFile(keep, "old contents");
    struct Case {
        const char* name;
        std::string path;
        int32_t w, h;
        bool nullPixels;
    };
    // The first two cases encode properly and fail when the file is written. The others yield no
    // bytes, so writeJpeg returns before it touches keep.
    const Case cases[] = {
        {"missing folder", dir.file("no/such/dir.jpg"), 8, 8, false},
        {"path is a folder", dir.path(), 8, 8, false},
        {"zero width", keep, 0, 8, false},
        {"negative height", keep, 8, -8, false},
        {"no pixels", keep, 8, 8, true},
        // A JPEG side has 16 bits: a wider picture cannot be written.
        {"wider than JPEG allows", keep, 70000, 1, false},
    };
    // Real pixels for the 70000 × 1 case, so that the side limit of 65535 is the only reason to
    // refuse it.
    std::vector<uint8_t> wide(70000 * 3, 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t* px = c.nullPixels ? nullptr : (c.w > 8 ? wide.data() : src.rgb.data());
        EXPECT_EQ(cjpeg_encode(c.path.c_str(), c.w, c.h, px, 90), 0);
    }
    // A null path needs its own call, since the std::string in Case cannot hold one.
    EXPECT_EQ(cjpeg_encode(nullptr, 8, 8, src.rgb.data(), 90), 0);
    EXPECT_EQ(readFile(keep), "old contents");
    // A failed write must not create the missing parent folder either.
    EXPECT_FALSE(std::filesystem::exists(dir.file("no")));
}

}  // namespace

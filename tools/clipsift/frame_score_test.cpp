/*
 * Exercises focus scoring and QR reading end to end: images are drawn or generated into a
 * temporary directory, then handed by path to sharpness, loadImage and decode_qr. The images that
 * decode are PNG files, so they take the stb_image route; .jpg names appear only in the failing
 * cases. Expected scores are worked out by hand from simple patterns, and the QR payloads are the
 * texts given to qrencode.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "testing/peers.h"
#include "tools/clipsift/frame_score.h"

using namespace clipsift;
using quarlis::testing::runPeer;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

namespace {

using Painter = uint8_t (*)(int x, int y, int c);

// The painter is a plain function pointer, so only lambdas without captures can be passed. It is
// called once per channel, with c running from 0 for red to 2 for blue.
std::string writePng(const TempDir& dir, const std::string& name, int w, int h, Painter paint) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) rgb[(size_t(y) * w + x) * 3 + c] = paint(x, y, c);
    const std::string path = dir.file(name);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns a string.
    EXPECT_TRUE(stbi_write_png(path.c_str(), w, h, 3, rgb.data(), w * 3));
    return path;
}

// A QR code image from qrencode, scaled up by `scale` pixels per module.
std::string qrPng(const TempDir& dir, const std::string& name, const std::string& text, int scale = 6,
                  bool eightBit = false) {
    // The margin of 4 modules is the quiet zone a reader needs around the code. The text is passed
    // apart from the arguments, since an argument could not carry the zero byte of the binary
    // payload.
    std::vector<std::string> argv = {"qrencode", "-o", dir.file(name), "-s", std::to_string(scale), "-m", "4"};
    if (eightBit) argv.push_back("-8");
    auto r = runPeer(argv, "qrencode", text);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return dir.file(name);
}

}  // namespace

TEST(Sharpness, ScoresFrames) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string path;
        double score;  // NAN: only compared below
    };
    // The scores can be compared exactly because Laplacians are whole numbers. The 1000 x 1 line
    // is reduced by 0.48: its height rounds to 0, is raised to 1, and being under 3 pixels gives
    // 0.
    const Case cases[] = {
        {"uniform grey", writePng(dir, "grey.png", 640, 480, [](int, int, int) -> uint8_t { return 128; }), 0.0},
        // 480 × 480 is used as it is: every interior Laplacian is ±4·255 around a zero mean.
        {"checkerboard",
         writePng(dir, "check.png", 480, 480, [](int x, int y, int) -> uint8_t { return (x + y) % 2 ? 255 : 0; }),
         1020.0 * 1020.0},
        // Pure red weighs 0.2126: grey 54 against 0.
        {"red checkerboard",
         writePng(dir, "red.png", 480, 480,
                  [](int x, int y, int c) -> uint8_t { return c == 0 && (x + y) % 2 ? 255 : 0; }),
         216.0 * 216.0},
        {"1000 x 1 reduced to 480 x 1", writePng(dir, "line.png", 1000, 1, [](int x, int, int) -> uint8_t { return x % 2 ? 255 : 0; }),
         0.0},
        {"not an image", [&] {
             // The .jpg name sends this text to libjpeg, whose fatal error on the header must come
             // back as a plain failure, not end the process.
             writeFile(dir.file("notes.jpg"), "not a picture");
             return dir.file("notes.jpg");
         }(), -1.0},
        {"missing file", dir.file("absent.jpg"), -1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sharpness(c.path), c.score);
    }

    // Single-pixel stripes score higher than the same stripes blurred.
    const std::string stripes = writePng(dir, "stripes.png", 480, 480, [](int x, int, int) -> uint8_t {
        return x % 2 ? 255 : 0;
    });
    const std::string blurred = writePng(dir, "blurred.png", 480, 480, [](int x, int, int) -> uint8_t {
        return x % 2 ? 170 : 85;  // the stripes under a three-pixel box
    });
    // Each stripe differs from its neighbours by 255, so the Laplacians are ±510 and the score is
    // 260100. The blurred columns differ by 85, which gives ±170 and 28900, a ninth of it.
    EXPECT_GT(sharpness(stripes), 4 * sharpness(blurred));
    EXPECT_GT(sharpness(blurred), 0.0);

    // A 2880 × 1440 frame is scored at 480 × 240: it scores what the same
    // pattern drawn at that size scores (6 source pixels per reduced pixel).
    const std::string big = writePng(dir, "big.png", 2880, 1440, [](int x, int y, int) -> uint8_t {
        return uint8_t(127.5 + 127.5 * std::sin(x * 2 * M_PI / 48) * std::cos(y * 2 * M_PI / 60));
    });
    const std::string small = writePng(dir, "small.png", 480, 240, [](int x, int y, int) -> uint8_t {
        // Reduced pixel x covers source pixels 6x to 6x + 5, whose middle is 6x + 2.5; sampling
        // there keeps both patterns in phase.
        return uint8_t(127.5 + 127.5 * std::sin((6 * x + 2.5) * 2 * M_PI / 48) * std::cos((6 * y + 2.5) * 2 * M_PI / 60));
    });
    // The triangle kernel reaches 6 source pixels to either side and flattens the waves by roughly
    // 8%, so the variance drops by about 16%. The tolerance of a fifth leaves room for that.
    EXPECT_NEAR(sharpness(big), sharpness(small), 0.2 * sharpness(small));
}

TEST(DecodeQr, ReadsTheFirstCodeThatDecodes) {
    TempDir dir;
    const std::string one = qrPng(dir, "one.png", "1234567");
    const std::string spaced = qrPng(dir, "spaced.png", " 12,\"34\" ");
    const std::string utf8 = qrPng(dir, "utf8.png", "étape 5 µs", 6, true);
    // The explicit length keeps the zero byte, at which a plain literal would end. 0xFF cannot
    // occur in UTF-8, so decode_qr has to pass this payload over.
    const std::string binary = qrPng(dir, "binary.png", std::string("\xff\xfe\x00\x80", 4), 6, true);

    // Two codes side by side.
    auto a = loadImage(qrPng(dir, "a.png", "1111111"));
    auto b = loadImage(qrPng(dir, "b.png", "2222222"));
    ASSERT_TRUE(a && b);
    // Both texts are seven digits, so the two symbols have the same size and a's height can serve
    // for both. The canvas starts white.
    std::vector<uint8_t> pair(size_t(a->width + b->width) * a->height * 3, 255);
    for (int y = 0; y < a->height; ++y) {
        std::copy_n(&a->rgb[size_t(y) * a->width * 3], a->width * 3, &pair[size_t(y) * (a->width + b->width) * 3]);
        std::copy_n(&b->rgb[size_t(y) * b->width * 3], b->width * 3,
                    &pair[(size_t(y) * (a->width + b->width) + a->width) * 3]);
    }
    const std::string both = dir.file("both.png");
    ASSERT_TRUE(stbi_write_png(both.c_str(), a->width + b->width, a->height, 3, pair.data(), 0));

    // One code with a third of its modules painted over.
    auto damaged = *loadImage(one);
    // The block spans half the height and 7/20 of the width. For a 21-module code in a 29-module
    // picture that is about 147 of 441 modules, more than error correction can restore.
    for (int y = damaged.height / 4; y < damaged.height * 3 / 4; ++y)
        for (int x = damaged.width / 4; x < damaged.width * 3 / 5; ++x)
            for (int c = 0; c < 3; ++c) damaged.rgb[(size_t(y) * damaged.width + x) * 3 + c] = 0;
    const std::string broken = dir.file("broken.png");
    ASSERT_TRUE(stbi_write_png(broken.c_str(), damaged.width, damaged.height, 3, damaged.rgb.data(), 0));

    struct Case {
        const char* name;
        std::string path;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"digits, as carried", one, "1234567"},
        {"blanks, comma and quotes kept", spaced, " 12,\"34\" "},
        {"UTF-8 text", utf8, "étape 5 µs"},
        {"payload that is not UTF-8", binary, std::nullopt},
        {"damaged beyond correction", broken, std::nullopt},
        {"no code", writePng(dir, "grey.png", 64, 64, [](int, int, int) -> uint8_t { return 200; }), std::nullopt},
        {"not an image", dir.file("absent.jpg"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_qr(c.path), c.text);
    }
    // Which code the reader lists first is not fixed here, so either text passes, but not a
    // mixture or nothing.
    const auto first = decode_qr(both);
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first == "1111111" || *first == "2222222") << *first;
}

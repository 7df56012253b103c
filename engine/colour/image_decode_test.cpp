/*
 * Checks decoding, the portrait and grey views and the image-bag readers against answers worked
 * out separately. The decoding test writes JPEG files with cjpeg and compares the pixels with
 * those of Pillow and djpeg, passing files through a temporary directory. The view tests encode
 * small pictures in memory and take a plain decode of the same bytes as their base, so their
 * results rest on decoding being right. The remaining tests build messages with chosen lengths and
 * race threads for one cached measure of a shared record.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "engine/colour/image_colorizer.h"
#include "engine/colour/test_pictures.h"
#include "testing/peers.h"

namespace talvex {
namespace {

using quarlis::testing::PeerRun;
using quarlis::testing::readFile;
using quarlis::testing::runPeer;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;
namespace tp = testpics;

// Only a view of the string's storage. Passing a temporary, as in bytesOf(readFile(f)), works
// because the string lives until the whole decode expression ends and the result holds its own
// pixels.
std::span<const uint8_t> bytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The header is text and the pixels follow its last newline as raw bytes, so they are appended
// with an explicit length; a zero byte among them does not end the string.
std::string ppm(const tp::Picture& p) {
    std::string s = "P6\n" + std::to_string(p.w) + " " + std::to_string(p.h) + "\n255\n";
    s.append(reinterpret_cast<const char*>(p.rgb.data()), p.rgb.size());
    return s;
}

// The pixels of a binary PPM or PGM as RGB (grey repeated).
bool readPnm(const std::string& text, int& w, int& h, Bytes& rgb) {
    if (text.size() < 2 || text[0] != 'P' || (text[1] != '6' && text[1] != '5')) return false;
    const bool grey = text[1] == '5';
    size_t at = 2;
    // Width, height and largest value, in that order. The third is read to get past it but is not
    // used: samples are taken as single bytes.
    long v[3];
    for (long& x : v) {
        while (at < text.size() && std::isspace(uint8_t(text[at]))) ++at;
        size_t used = 0;
        x = std::stol(text.substr(at, 12), &used);
        at += used;
    }
    // Exactly one whitespace byte separates the header from the pixels. Skipping a run of them, as
    // between the numbers, would swallow leading pixels whose value happens to be that of a space
    // or newline.
    ++at;
    w = int(v[0]);
    h = int(v[1]);
    const size_t n = size_t(w) * size_t(h);
    // Checked before the copy, so a file that is too short is refused rather than read past its
    // end. A grey file needs one byte a pixel, a colour one three.
    if (text.size() < at + n * (grey ? 1 : 3)) return false;
    rgb.resize(n * 3);
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < 3; ++c) rgb[i * 3 + c] = uint8_t(text[at + (grey ? i : i * 3 + c)]);
    return true;
}

// The JPEG variants the decoder must read exactly as libjpeg-turbo's djpeg
// does, made by cjpeg from one picture, at sizes that leave partial blocks.
TEST(Decode, EqualsDjpegAndPillowOnEveryJpegKind) {
    TempDir dir;
    struct Case {
        const char* name;
        int w, h;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"baseline", 67, 45, {"-quality", "85"}},
        {"progressive", 64, 80, {"-progressive", "-quality", "90"}},
        {"422", 51, 33, {"-sample", "2x1", "-quality", "90"}},
        {"444", 40, 29, {"-sample", "1x1", "-quality", "95"}},
        {"grey", 33, 47, {"-grayscale"}},
        {"restarts", 90, 60, {"-restart", "1", "-optimize"}},
    };
    std::vector<std::string> files;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.file(std::string(c.name) + ".ppm"), jpg = dir.file(std::string(c.name) + ".jpg");
        writeFile(in, ppm(tp::pattern(c.w, c.h)));
        std::vector<std::string> argv{"cjpeg"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"-outfile", jpg, in});
        // Stops here if cjpeg fails, since the comparisons further down need its output.
        ASSERT_EQ(runPeer(argv, "libjpeg-turbo-progs").exitCode, 0);
        files.push_back(jpg);
    }
    // A stream cut short: the decoder finishes it as djpeg does.
    const std::string whole = readFile(files[0]);
    // Two thirds of the baseline file keep the header and lose the later rows, which takes decode
    // through its warning branch rather than its failure branch.
    files.push_back(dir.file("truncated.jpg"));
    writeFile(files.back(), whole.substr(0, whole.size() * 2 / 3));

    // One Python run converts the whole list, leaving the raw RGB of each file beside it with
    // ".pil" added. Without LOAD_TRUNCATED_IMAGES Pillow would raise an error on the shortened
    // file.
    const PeerRun pil = runPython(R"PY(
import sys
from PIL import Image, ImageFile
ImageFile.LOAD_TRUNCATED_IMAGES = True
for f in sys.argv[1:]:
    open(f + '.pil', 'wb').write(Image.open(f).convert('RGB').tobytes())
)PY", files, "python3-pil");
    ASSERT_EQ(pil.exitCode, 0) << pil.err;

    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        const auto d = ImageColorizer::decode(bytesOf(readFile(f)));
        ASSERT_TRUE(d);
        const std::string out = f + ".pnm";
        const PeerRun dj = runPeer({"djpeg", "-pnm", "-outfile", out, f}, "libjpeg-turbo-progs");
        ASSERT_TRUE(dj.exitCode == 0 || dj.exitCode == 2) << dj.err;  // 2: warnings
        int w = 0, h = 0;
        Bytes expected;
        ASSERT_TRUE(readPnm(readFile(out), w, h, expected));
        EXPECT_EQ(d->w, w);
        EXPECT_EQ(d->h, h);
        EXPECT_EQ(d->landscape, w > h);
        // The four-iterator form also compares the lengths, so a buffer of the wrong size fails
        // instead of matching on a common beginning.
        EXPECT_TRUE(std::equal(d->rgb.begin(), d->rgb.end(), expected.begin(), expected.end()));
        // A plain decode must leave the view flags unset; the views turn or keep a picture
        // according to them.
        EXPECT_FALSE(d->upright || d->keepLandscape || d->flip180);
        const std::string viaPil = readFile(f + ".pil");
        ASSERT_EQ(viaPil.size(), d->rgb.size());
        int worst = 0;
        for (size_t i = 0; i < viaPil.size(); ++i)
            worst = std::max(worst, std::abs(int(uint8_t(viaPil[i])) - int(d->rgb[i])));
        // Pillow may come with a JPEG library of its own that rounds differently, so two levels of
        // difference pass here, whereas djpeg has to match exactly.
        EXPECT_LE(worst, 2);
        // At a half, a quarter and an eighth of each side, as djpeg -scale.
        for (const int denominator : {2, 4, 8}) {
            SCOPED_TRACE(denominator);
            const auto scaled = ImageColorizer::decode(bytesOf(readFile(f)), denominator);
            ASSERT_TRUE(scaled);
            // Writes over the full-size output, so the comparison with it has to come first. The
            // same holds for w, h and expected, which readPnm fills again below.
            const PeerRun ds = runPeer({"djpeg", "-scale", "1/" + std::to_string(denominator), "-pnm", "-outfile", out, f},
                                       "libjpeg-turbo-progs");
            ASSERT_TRUE(ds.exitCode == 0 || ds.exitCode == 2) << ds.err;
            ASSERT_TRUE(readPnm(readFile(out), w, h, expected));
            // Sides round up: the 67 by 45 picture at 8 must come out as 9 by 6.
            EXPECT_EQ(scaled->w, (d->w + denominator - 1) / denominator);
            EXPECT_EQ(scaled->h, (d->h + denominator - 1) / denominator);
            EXPECT_EQ(scaled->w, w);
            EXPECT_EQ(scaled->h, h);
            EXPECT_TRUE(std::equal(scaled->rgb.begin(), scaled->rgb.end(), expected.begin(), expected.end()));
        }
    }
    // Any other denominator decodes at full size.
    const auto full = ImageColorizer::decode(bytesOf(whole), 3);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->w, 67);
}

TEST(Decode, RefusesWhatIsNoPictureOrTooLarge) {
    // One pixel over the limit on one side only, with the other kept at 8, so the test covers the
    // limit without large buffers. The edge picture below shows that 16384 itself is accepted.
    const Bytes wide = tp::encode(tp::solid(16385, 8, 90, 90, 90), 50);
    const Bytes tall = tp::encode(tp::solid(8, 16385, 90, 90, 90), 50);
    const Bytes edge = tp::encode(tp::solid(16384, 8, 90, 90, 90), 50);
    // An empty encoding would be refused by decode as well, and the refusals below would then pass
    // without reaching the size limit.
    ASSERT_FALSE(wide.empty());
    EXPECT_FALSE(ImageColorizer::decode(wide));
    EXPECT_FALSE(ImageColorizer::decode(tall));
    const auto ok = ImageColorizer::decode(edge);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->w, 16384);
    EXPECT_TRUE(ok->landscape);
    EXPECT_FALSE(ImageColorizer::decodeGrayRaw(wide, 4));
    EXPECT_FALSE(ImageColorizer::decodeGrayPortrait(tall, 16, 16));
    EXPECT_FALSE(ImageColorizer::decodeRGBPortrait(wide, false, false));

    const std::string junk = "\xff\xd8\xff\xe0 not a picture at all";
    for (const std::string& bytes : {std::string(), std::string("GIF89a"), junk, std::string(1000, '\0')}) {
        EXPECT_FALSE(ImageColorizer::decode(bytesOf(bytes)));
        // The score has no separate failure value: bytes that do not decode give 0.
        EXPECT_EQ(ImageColorizer::frameQualityScore(bytesOf(bytes)), 0.0);
    }
    // A square picture is not landscape.
    const auto square = ImageColorizer::decode(tp::encode(tp::solid(30, 30, 1, 2, 3)));
    ASSERT_TRUE(square);
    EXPECT_FALSE(square->landscape);
}

// The stored pixel behind view pixel (x, y), written out from the rule's
// description rather than from PortraitRule.
struct Expect {
    int64_t sx, sy;
};
// The argument w is the stored width. For a picture 40 wide, view pixel (0, 0) comes from stored
// (39, 0) and view pixel (0, 39) from stored (0, 0).
Expect turnedCounterClockwise(int64_t w, int64_t x, int64_t y) { return {w - 1 - y, x}; }

// Points into the record's own buffer, so the record must outlive the pointer. Nothing checks the
// range; callers pass positions inside the picture.
const uint8_t* px(const ImageColorizer::Decoded& d, int64_t x, int64_t y) { return &d.rgb[size_t((y * d.w + x) * 3)]; }

TEST(PortraitRule, RgbViewTurnsLandscapePicturesUnlessKept) {
    const Bytes jpg = tp::encode(tp::pattern(40, 30));
    const auto d = ImageColorizer::decode(jpg);
    ASSERT_TRUE(d);
    struct Case {
        const char* name;
        bool keep, flip;
        int64_t width, height;
        std::function<std::optional<Expect>(int64_t, int64_t)> source;
    };
    const Case cases[] = {
        {"turned", false, false, 30, 40, [](int64_t x, int64_t y) { return std::optional(turnedCounterClockwise(40, x, y)); }},
        {"kept", true, false, 40, 30, [](int64_t x, int64_t y) { return std::optional(Expect{x, y}); }},
        {"kept and flipped", true, true, 40, 30, [](int64_t x, int64_t y) { return std::optional(Expect{39 - x, 29 - y}); }},
        // Turned size, but flipping never turns: only the overlap is filled.
        {"flipped, not kept", false, true, 30, 40,
         [](int64_t x, int64_t y) {
             // The view has 40 rows but the stored picture 30, so view rows 30 to 39 have no
             // source and must stay black. Columns 0 to 29 read stored columns 39 down to 10.
             return 29 - y >= 0 ? std::optional(Expect{39 - x, 29 - y}) : std::nullopt;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = ImageColorizer::decodeRGBPortrait(jpg, c.keep, c.flip);
        ASSERT_TRUE(v);
        ASSERT_EQ(v->width, c.width);
        ASSERT_EQ(v->height, c.height);
        for (int64_t y = 0; y < c.height; ++y)
            for (int64_t x = 0; x < c.width; ++x) {
                const uint8_t* got = &v->rgb[size_t((y * c.width + x) * 3)];
                const auto s = c.source(x, y);
                const uint8_t black[3] = {0, 0, 0};
                // A missing source is not skipped but expected to be black, so stray writes
                // outside the overlap fail too.
                const uint8_t* want = s ? px(*d, s->sx, s->sy) : black;
                ASSERT_EQ(std::memcmp(got, want, 3), 0) << x << "," << y;
            }
    }
    // The corners named for the scanner's pictures.
    const auto v = ImageColorizer::decodeRGBPortrait(jpg, false, false);
    EXPECT_EQ(std::memcmp(&v->rgb[0], px(*d, 39, 0), 3), 0);                         // top-left ← stored top-right
    EXPECT_EQ(std::memcmp(&v->rgb[size_t(39 * 30 * 3)], px(*d, 0, 0), 3), 0);        // bottom-left ← stored top-left
    // Portrait and square pictures are never turned.
    for (auto [w, h] : {std::pair{30, 40}, std::pair{30, 30}}) {
        const Bytes other = tp::encode(tp::pattern(w, h));
        const auto o = ImageColorizer::decodeRGBPortrait(other, false, false);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->width, w);
        const auto stored = ImageColorizer::decode(other);
        EXPECT_TRUE(std::equal(o->rgb.begin(), o->rgb.end(), stored->rgb.begin(), stored->rgb.end()));
    }
}

TEST(PortraitRule, RuleOrderOnARecord) {
    struct Case {
        const char* name;
        bool upright, keep, flip;
        int64_t viewW, viewH;
        int64_t x, y;
        bool inside;
        Expect want;
    };
    // A 40 × 30 stored picture.
    const Case cases[] = {
        {"portrait view turns", false, false, false, 30, 40, 0, 0, true, {39, 0}},
        {"square view turns", false, false, false, 30, 30, 5, 7, true, {32, 5}},
        {"landscape view keeps", false, false, false, 40, 30, 5, 7, true, {5, 7}},
        {"upright keeps", true, false, false, 30, 40, 5, 7, true, {5, 7}},
        {"keepLandscape keeps", false, true, false, 30, 40, 5, 7, true, {5, 7}},
        {"flip wins over turning", false, false, true, 30, 40, 0, 0, true, {39, 29}},
        {"last view row is the stored left column", false, false, false, 30, 40, 0, 39, true, {0, 0}},
        {"beyond the picture", false, false, false, 30, 40, 31, 0, false, {}},
    };
    // The rule deals in positions only, so blank pixels will do and no JPEG is needed. In the last
    // case, view column 31 would turn into stored row 31 of a picture with 30 rows, hence no
    // source.
    auto d = std::make_shared<ImageColorizer::Decoded>(40, 30, Bytes(40 * 30 * 3));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One record serves all the cases, so the three flags are set anew each time and the rule
        // is fetched afterwards; nothing carries over from the case before.
        d->upright = c.upright;
        d->keepLandscape = c.keep;
        d->flip180 = c.flip;
        // Starts from values no stored pixel has, so a rule that reports success without writing
        // the position is noticed.
        int64_t sx = -1, sy = -1;
        ASSERT_EQ(d->portraitRule().source(c.x, c.y, c.viewW, c.viewH, sx, sy), c.inside);
        if (c.inside) {
            EXPECT_EQ(sx, c.want.sx);
            EXPECT_EQ(sy, c.want.sy);
        }
    }
}

TEST(GreyViews, PortraitSizesAndRawSteps) {
    const Bytes jpg = tp::encode(tp::pattern(40, 30));
    const auto d = ImageColorizer::decode(jpg);
    ASSERT_TRUE(d);
    // Repeats the integer weights of decodeGrayPortrait, so the comparison can be exact and a
    // change to the weights there must be made here too.
    auto portraitGrey = [&](int64_t sx, int64_t sy) {
        const uint8_t* p = px(*d, sx, sy);
        return uint8_t((77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8);
    };
    struct Case {
        int64_t width, height;
        bool turned;
    };
    // The turn depends on the shape asked for, not on its size: 16 by 16 turns because the height
    // is not less than the width, while 64 by 48 stays as stored.
    for (const Case& c : {Case{30, 40, true}, Case{40, 30, false}, Case{16, 16, true}, Case{64, 48, false},
                          Case{7, 90, true}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto g = ImageColorizer::decodeGrayPortrait(jpg, c.width, c.height);
        ASSERT_TRUE(g);
        ASSERT_EQ(g->size(), size_t(c.width * c.height));
        const int64_t wt = c.turned ? 30 : 40, ht = c.turned ? 40 : 30;
        for (int64_t y = 0; y < c.height; ++y)
            for (int64_t x = 0; x < c.width; ++x) {
                // Multiplies before dividing, as the decoder does. For 7 by 90, the last position
                // (6, 89) becomes view (25, 39), which is stored pixel (0, 25).
                const int64_t tx = x * wt / c.width, ty = y * ht / c.height;
                const Expect s = c.turned ? turnedCounterClockwise(40, tx, ty) : Expect{tx, ty};
                ASSERT_EQ((*g)[size_t(y * c.width + x)], portraitGrey(s.sx, s.sy)) << x << "," << y;
            }
    }
    EXPECT_FALSE(ImageColorizer::decodeGrayPortrait(jpg, 0, 10));

    // The cast drops the fraction rather than rounding, as in decodeGrayRaw.
    auto rawGrey = [&](int64_t sx, int64_t sy) {
        const uint8_t* p = px(*d, sx, sy);
        return uint8_t(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]);
    };
    struct Step {
        int64_t downscale, n, gw, gh;
    };
    // Steps 0 and -3 must act like 1. Step 4 keeps 7 rows of the 30 and drops the two left over.
    // Step 41 exceeds both sides, so the result is present but empty and the loops below do
    // nothing.
    for (const Step& s : {Step{1, 1, 40, 30}, Step{0, 1, 40, 30}, Step{-3, 1, 40, 30}, Step{4, 4, 10, 7},
                          Step{41, 41, 0, 0}}) {
        SCOPED_TRACE(s.downscale);
        const auto g = ImageColorizer::decodeGrayRaw(jpg, s.downscale);
        ASSERT_TRUE(g);
        ASSERT_EQ(g->w, s.gw);
        ASSERT_EQ(g->h, s.gh);
        for (int64_t y = 0; y < s.gh; ++y)
            for (int64_t x = 0; x < s.gw; ++x) ASSERT_EQ(g->g[size_t(y * s.gw + x)], rawGrey(s.n * x, s.n * y));
    }
}

TEST(GreyViews, WhiteAndRed) {
    // JPEG keeps white exactly; pure red comes back as 254 or 255, and both
    // conversions give 76 for 255 and for 254.
    struct Case {
        uint8_t r, g, b;
        uint8_t raw, portrait;
    };
    for (const Case& c : {Case{255, 255, 255, 255, 255}, Case{255, 0, 0, 76, 76}, Case{0, 0, 0, 0, 0}}) {
        const Bytes jpg = tp::encode(tp::solid(16, 16, c.r, c.g, c.b), 100);
        const auto d = ImageColorizer::decode(jpg);
        ASSERT_TRUE(d);
        for (int k = 0; k < 3; ++k) ASSERT_LE(std::abs(int(d->rgb[size_t(k)]) - int((&c.r)[k])), 1);
        const int raw = ImageColorizer::decodeGrayRaw(jpg, 1)->g[0];
        const int portrait = (*ImageColorizer::decodeGrayPortrait(jpg, 4, 4))[0];
        // Red that comes back as 254 gives 0.299 * 254 = 75.9, cut to 75, so the raw grey may be
        // one level off. The portrait grey is 76 either way, since 77 * 254 shifted by 8 is still
        // 76, and is compared exactly.
        EXPECT_LE(std::abs(raw - c.raw), 1);
        EXPECT_EQ(portrait, c.portrait);
        // The exact raw value is demanded only where JPEG returned the colour unchanged.
        if (d->rgb[0] == c.r && d->rgb[1] == c.g && d->rgb[2] == c.b) {
            EXPECT_EQ(raw, c.raw);
        }
    }
}

TEST(ImageBagMessages, CameraNames) {
    struct Case {
        const char* topic;
        const char* name;
    };
    // Covers mixed case, topics naming two sides, where the order of the checks decides, and the
    // fallback to "front" for a topic that names none, the empty one included.
    for (const Case& c : {Case{"/camera/Left/compressed", "left"}, Case{"/RIGHT_cam", "right"},
                          Case{"/cam_back/jpeg", "back"}, Case{"/left_back", "left"}, Case{"/rightback", "right"},
                          Case{"/image/compressed", "front"}, Case{"", "front"}})
        EXPECT_EQ(ImageColorizer::cameraName(c.topic), c.name) << c.topic;
}

// A compressed-image message: seq, stamp, frame id, format, data.
Bytes message(uint32_t l1, const std::string& frame, uint32_t l2, const std::string& format, uint32_t l3,
              const std::string& data) {
    // The twelve bytes before the first length are filled with 7 rather than 0, so a reader that
    // took a length from among them would get a huge number and refuse the message.
    Bytes m(12, 7);
    // Writes the lowest byte first, the order extractJPEG reads. The lengths are passed apart from
    // the strings so that a message can claim more or less than it holds.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) m.push_back(uint8_t(v >> (8 * i)));
    };
    u32(l1);
    m.insert(m.end(), frame.begin(), frame.end());
    u32(l2);
    m.insert(m.end(), format.begin(), format.end());
    u32(l3);
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

TEST(ImageBagMessages, ExtractJpeg) {
    struct Case {
        const char* name;
        Bytes msg;
        std::optional<std::string> data;
    };
    // The whole message is 36 bytes, with its data at 31, so a claim of 6 is one too many. In 32
    // bits, a frame id length of 0xFFFFFFFC plus its 4 length bytes would add nothing to the
    // offset, and a data length of 0xFFFFFFFF would put the end at 30. Sixteen zero bytes pass the
    // first length and run out at the second.
    const Case cases[] = {
        {"whole", message(3, "cam", 4, "jpeg", 5, "ABCDE"), "ABCDE"},
        {"trailing bytes", message(3, "cam", 4, "jpeg", 2, "ABCDE"), "AB"},
        {"empty data", message(0, "", 0, "", 0, ""), ""},
        {"data past the end", message(3, "cam", 4, "jpeg", 6, "ABCDE"), std::nullopt},
        {"frame id past the end", message(50, "cam", 4, "jpeg", 5, "ABCDE"), std::nullopt},
        // Lengths near 2^32 that would wrap a 32-bit offset back inside.
        {"frame id wraps", message(0xFFFFFFFCu, "", 4, "jpeg", 5, "ABCDE"), std::nullopt},
        {"format wraps", message(3, "cam", 0xFFFFFFF8u, "jpeg", 5, "ABCDE"), std::nullopt},
        {"data wraps", message(3, "cam", 4, "jpeg", 0xFFFFFFFFu, "ABCDE"), std::nullopt},
        {"15 bytes", Bytes(15, 0), std::nullopt},
        {"16 bytes, no format length", Bytes(16, 0), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = ImageColorizer::extractJPEG(c.msg);
        // Tells empty data, which is a result, from a refusal, which is none. It also makes sure
        // that c.data holds a value before it is read below.
        ASSERT_EQ(got.has_value(), c.data.has_value());
        if (got) {
            EXPECT_EQ(std::string(got->begin(), got->end()), *c.data);
        }
    }
}

// The measures of a shared picture are computed by one reader however many ask.
TEST(DecodedRecord, MeasuresAreFilledOnceAcrossThreads) {
    auto d = std::make_shared<ImageColorizer::Decoded>(4, 4, Bytes(48, 9));
    std::atomic<int> computed{0};
    // Sized before the threads start, and each thread writes its own element, so the writes need
    // no lock.
    std::vector<double> seen(8);
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i)
        readers.emplace_back([&, i] {
            seen[size_t(i)] = d->sharpnessSlot.get([&] {
                ++computed;
                // Keeps the first computation running long enough for other threads to ask while
                // the slot is still unfilled. With an instant result the threads could simply run
                // one after another and the overlap would go untested.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return 42.5;
            });
        });
    // The joins must come before the checks: they guarantee that the writes to seen are finished
    // and visible here.
    for (auto& t : readers) t.join();
    EXPECT_EQ(computed.load(), 1);
    EXPECT_TRUE(d->sharpnessSlot.filled());
    // Filling one measure must leave the others of the same record unfilled.
    EXPECT_FALSE(d->meanLumaSlot.filled());
    for (double v : seen) EXPECT_EQ(v, 42.5);
}

}  // namespace
}  // namespace talvex

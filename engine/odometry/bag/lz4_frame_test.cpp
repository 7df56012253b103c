/*
 * Checks the LZ4 frame decoder in two ways: on frames assembled byte by byte, whose exact output
 * or error text is known, and on files compressed by the lz4 command under many frame options.
 * Small helpers write the header and the two kinds of block, so that a case spells out only its
 * sequences. They put arbitrary values in the fields the decoder skips, so a decoder that used
 * them would fail. A further test covers the cap on the first reservation.
 */
#include "engine/odometry/bag/lz4_frame.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/core/common/binio.h"
#include "testing/peers.h"

namespace talvex {
namespace {

using Bytes = std::vector<uint8_t>;
using quarlis::testing::readFile;
using quarlis::testing::runPeer;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string textOf(const ByteBuffer& b) { return std::string(b.begin(), b.end()); }

// magic, FLG, BD, header checksum (with FLG's optional fields), then blocks.
Bytes frame(uint8_t flags, const std::vector<Bytes>& blocks, bool endMark = true) {
    // Without optional fields the header takes 7 bytes, where the decoder expects the first block.
    // The content size moves that point by 8 and the dictionary id by 4, and both come before the
    // header checksum.
    ByteWriter w;
    w.u32(0x184D2204);
    w.u8(flags);
    w.u8(0x40);
    if (flags & 0x08) w.u64(1234);  // content size: skipped, so deliberately wrong
    if (flags & 0x01) w.u32(77);    // dictionary id
    w.u8(0xEE);                     // header checksum: never verified
    for (const Bytes& b : blocks) {
        w.bytes(b.data(), b.size());
        // The size word of a block does not count these four bytes, so the decoder has to step
        // over them because of the flag alone.
        if (flags & 0x10) w.u32(0xDEADBEEF);  // block checksum: never verified
    }
    // The zero word must precede the content checksum; otherwise the decoder would take the
    // checksum for the size word of another block.
    if (endMark) w.u32(0);
    if (flags & 0x04) w.u32(0xCAFEF00D);  // content checksum: never read
    return w.buffer();
}

// A compressed block (size word then bytes).
Bytes block(const Bytes& seq) {
    ByteWriter w;
    w.u32(uint32_t(seq.size()));
    w.bytes(seq.data(), seq.size());
    return w.buffer();
}

Bytes storedBlock(const std::string& s) {
    ByteWriter w;
    // The top bit marks a block copied as it is, and the other 31 bits hold its length: "stored
    // bytes" gives 0x8000000C.
    w.u32(uint32_t(s.size()) | 0x80000000u);
    w.text(s);
    return w.buffer();
}

TEST(LZ4Frame, HandMadeFrames) {
    struct Case {
        const char* name;
        Bytes input;
        std::string expected;  // output, or the error text when `fails`
        bool fails = false;
    };
    // The match overlaps the bytes it is writing, so the single literal repeats 14 times and the
    // output is 15 bytes long.
    const Bytes aRun = block({0x1A, 'a', 0x01, 0x00});  // "a", then offset 1, length 4 + 10
    // A token holds the literal count in its high half and the match length minus 4 in its low
    // half, where 15 in either means that extension bytes follow. In the linked case 0x0F has no
    // literals and a match of 15 + 0 + 4 = 19 bytes from 6 back, so "hello " grows to 25 bytes.
    // The final 0xF0 announces at least 15 literals with no byte left, hence the out-of-bounds
    // error.
    const Case cases[] = {
        {"six bytes", {0x04, 0x22, 0x4D, 0x18, 0x40, 0x40}, "LZ4 : données tronquées", true},
        {"seven bytes, no room for a block", {0x04, 0x22, 0x4D, 0x18, 0x00, 0x40, 0x00}, ""},
        {"bad magic", {0x04, 0x22, 0x4D, 0x19, 0x40, 0x40, 0x00, 0, 0, 0, 0}, "LZ4 : magic frame invalide", true},
        {"stored block", frame(0x60, {storedBlock("stored bytes")}), "stored bytes"},
        {"run-length match", frame(0x60, {aRun}), std::string(15, 'a')},
        {"offset equal to the output length", frame(0x60, {block({0x30, 'a', 'b', 'c', 0x03, 0x00})}), "abcabca"},
        {"offset one past the output", frame(0x60, {block({0x30, 'a', 'b', 'c', 0x04, 0x00})}),
         "LZ4 : flux corrompu (offset invalide 4)", true},
        {"offset zero", frame(0x60, {block({0x10, 'a', 0x00, 0x00})}), "LZ4 : flux corrompu (offset invalide 0)", true},
        {"checksums present, never verified", frame(0x40 | 0x10 | 0x04, {aRun, storedBlock("!")}),
         std::string(15, 'a').append("!")},
        {"content size and dictionary id skipped", frame(0x40 | 0x08 | 0x01, {aRun}), std::string(15, 'a')},
        {"linked blocks: a match reaching into the previous block",
         frame(0x40, {storedBlock("hello "), block({0x0F, 0x06, 0x00, 0x00})}), "hello hello hello hello h"},
        {"block longer than the input", [] {
             // No end mark is written, so the appended word is read as a block size: it claims 16
             // bytes and only one follows.
             Bytes f = frame(0x60, {}, false);
             const Bytes w = {0x10, 0x00, 0x00, 0x00, 'x'};
             f.insert(f.end(), w.begin(), w.end());
             return f;
         }(), "LZ4 : données tronquées", true},
        {"literal length 15 as the block's last byte", frame(0x60, {block({0x10, 'a', 0x01, 0x00, 0xF0})}),
         "LZ4 : flux corrompu (littéraux hors bornes)", true},
        {"literals past the block", frame(0x60, {block({0x50, 'a', 'b'})}),
         "LZ4 : flux corrompu (littéraux hors bornes)", true},
        {"one offset byte at the block's end", frame(0x60, {block({0x10, 'a', 0x01})}),
         "LZ4 : flux corrompu (offset hors bornes)", true},
        {"long literal and match lengths", frame(0x60, {[] {
             Bytes seq{0xFF, 0x00};  // 15 + 0 literals, then match 15 + 255 + 1 + 4
             for (int i = 0; i < 15; ++i) seq.push_back(uint8_t('A' + i));
             // The first two bytes are the offset 15, low byte first. In the length, 255 says that
             // another byte follows and 1 ends it.
             for (uint8_t b : {0x0F, 0x00, 0xFF, 0x01}) seq.push_back(b);
             return block(seq);
         }()}), [] {
             // Builds the 290 expected bytes one at a time from 15 back. The decoder copies a
             // match at this offset in 8-byte words, so an error in its overlap handling would
             // show.
             std::string s = "ABCDEFGHIJKLMNO";
             while (s.size() < 15 + 275) s += s[s.size() - 15];
             return s;
         }()},
        {"no end mark: the frame ends with the input", frame(0x60, {storedBlock("xyz")}, false), "xyz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 0 and -1 mean that the size is unknown, 1 reserves too little so that the longest output
        // forces the buffer to grow, and 100000 exceeds the cap for frames this small. None may
        // change the result.
        for (int64_t expected : {int64_t(0), int64_t(-1), int64_t(1), int64_t(100000)}) {
            try {
                const ByteBuffer out = LZ4::decompressFrame(c.input, expected);
                EXPECT_FALSE(c.fails) << "decoded to " << textOf(out);
                EXPECT_EQ(textOf(out), c.expected);
            } catch (const LZ4::LZ4Error& e) {
                EXPECT_TRUE(c.fails) << e.what();
                EXPECT_EQ(std::string(e.what()), c.expected);
            }
        }
    }
}

TEST(LZ4Frame, ReservationIsCappedByWhatTheInputCanHold) {
    EXPECT_EQ(LZ4::maxDecodedSize(0), 0u);
    EXPECT_EQ(LZ4::maxDecodedSize(100), 25500u);
    // The product would overflow here, so the result saturates instead of wrapping to a small
    // number.
    EXPECT_EQ(LZ4::maxDecodedSize(UINT64_MAX), UINT64_MAX);
    // A frame announcing far more than it can hold decodes without reserving it.
    const Bytes f = frame(0x60, {storedBlock("tiny")});
    // The frame has 7 + 8 + 4 = 19 bytes, which lowers the reservation to 19 * 255 = 4845 bytes.
    // Uncapped, the resize would throw.
    EXPECT_EQ(textOf(LZ4::decompressFrame(f, INT64_MAX)), "tiny");
}

// Inputs of every kind the lz4 command treats differently: text that
// compresses well, noise stored raw, long runs, structured binary records.
std::vector<std::pair<std::string, std::string>> corpusFiles() {
    // The fixed seed gives the same words and noise on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string text, noise, runs, records;
    const char* words[] = {"livox ", "scan ", "chunk ", "relevé ", "nuage ", "point ", "imu\n"};
    while (text.size() < 300000) text += words[rng() % 7];
    for (int i = 0; i < 200000; ++i) noise += char(rng());
    // Both zero runs are longer than 65535 bytes, the farthest a two-byte offset can reach, and
    // matches inside them need many length extension bytes.
    runs = std::string(70000, '\0') + std::string(5000, 'z') + "end" + std::string(90000, '\0');
    ByteWriter w;
    // Each record is 19 bytes long, so repeated fields sit at distances that are not multiples of
    // a machine word.
    for (int i = 0; i < 20000; ++i) {
        w.u32(uint32_t(i * 1000));
        w.f32(float(i % 97) * 0.25f);
        w.f32(float(i % 13));
        w.f32(-1.5f);
        w.u8(uint8_t(i));
        w.u8(0);
        w.u8(uint8_t(i % 6));
    }
    records.assign(w.buffer().begin(), w.buffer().end());
    return {{"text", text}, {"noise", noise}, {"runs", runs}, {"records", records}, {"empty", ""}};
}

TEST(LZ4Frame, MatchesTheLz4CommandOnEveryFrameOption) {
    TempDir dir;
    // -B4 to -B7 set the maximum block size, and -BD links blocks so that matches reach into
    // earlier ones. -BX adds block checksums, and --no-frame-crc drops the final one. Each
    // non-empty file exceeds the 64 KB of -B4 and so spans several blocks.
    const std::vector<std::vector<std::string>> optionSets = {
        {"-B4"}, {"-B5"}, {"-B6"}, {"-B7"}, {"-BD"}, {"-BD", "-B4"}, {"--content-size"},
        {"--no-frame-crc"}, {"-BX"}, {"-BX", "-BD", "--content-size", "-B4"},
        {"-BX", "--no-frame-crc", "-B5"}, {"-9", "-BD"}, {"--fast=8"}};
    for (const auto& [name, content] : corpusFiles()) {
        const std::string plain = dir.file(name);
        writeFile(plain, content);
        for (const auto& options : optionSets) {
            std::string label = name;
            for (const auto& o : options) label += " " + o;
            SCOPED_TRACE(label);
            // -f lets each option set overwrite the files left by the one before.
            std::vector<std::string> argv{"lz4", "-q", "-f"};
            argv.insert(argv.end(), options.begin(), options.end());
            argv.insert(argv.end(), {plain, plain + ".lz4"});
            ASSERT_EQ(runPeer(argv, "lz4").exitCode, 0);
            ASSERT_EQ(runPeer({"lz4", "-d", "-q", "-f", plain + ".lz4", plain + ".back"}, "lz4").exitCode, 0);
            const std::string compressed = readFile(plain + ".lz4");
            const std::string reference = readFile(plain + ".back");
            // Once lz4 has restored its own file correctly, a mismatch below can only come from
            // the decoder under test.
            ASSERT_EQ(reference, content);
            const ByteBuffer ours = LZ4::decompressFrame(bytesOf(compressed), 0);
            // A failure prints just the two sizes; EXPECT_EQ would print both contents, hundreds
            // of kilobytes long.
            EXPECT_TRUE(textOf(ours) == reference) << "decoded " << ours.size() << " bytes, lz4 -d "
                                                   << reference.size();
        }
    }
}

}  // namespace
}  // namespace talvex

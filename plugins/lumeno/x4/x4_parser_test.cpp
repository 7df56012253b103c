/*
 * Tests the x4p1 parser with streams built by a separate byte-level writer, and the writing
 * functions against that same writer. One sample stream is fed whole, in several chunk sizes and
 * split at every position, and must always give equal packets. A table then covers the limits and
 * errors, where the question is often whether the parser waits or fails. The last test reads a
 * packet, writes it back and reads it again.
 */
#include "plugins/lumeno/x4/x4_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "plugins/lumeno/lumeno_error.h"

namespace quarlis::lumeno {
namespace {

using Packet = DoduzX4Parser::Packet;

// An independent writer of the layout, byte by byte, so that the parser is
// not checked against its own writing code.
void putU32(std::string& s, uint32_t v) {
  // Lowest byte first: 0x01020304 is written as 04 03 02 01, whatever the byte order of the host.
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}
// Goes through the bit pattern in an integer, since a double cannot be shifted.
void putF64(std::string& s, double d) {
  uint64_t v;
  std::memcpy(&v, &d, 8);
  for (int i = 0; i < 8; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}
// UINT32_MAX stands for the real payload size; any other value is written as it is, so a packet
// can claim a length it does not have. That is why the test of an oversized length uses
// 0xFFFFFFFE.
std::string rawPacket(uint8_t flags, double t, const std::string& payload, uint32_t length = UINT32_MAX,
                      const char* magic = "X4P1", uint8_t reserved = 0) {
  std::string s(magic, 4);
  s.push_back(char(flags));
  s.append(3, char(reserved));
  putF64(s, t);
  // Seven different values, so that swapped or shifted fields are noticed. For t = 1 the position
  // is 1.25, 1.5, 1.75 and the quaternion 2, 2.25, 2.5, 2.75.
  for (int i = 0; i < 7; ++i) putF64(s, t + 0.25 * (i + 1));
  putU32(s, length == UINT32_MAX ? uint32_t(payload.size()) : length);
  return s + payload;
}
// The raw string cannot hold \n as an escape, so the line feed is a second literal joined to it.
const std::string headerLine = R"({"proto":"x4p1","cameraFromBody":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1],"lens":"x4"})"
                               "\n";

std::string sampleStream() {
  std::string s = headerLine;
  // The length 11 is spelled out because the payload contains zero bytes.
  s += rawPacket(0x03, 1.0, std::string("\0\0\0\1\x67\x42\0\0\1\x65\x88", 11));
  // An empty payload makes a packet of just its 76-byte header.
  s += rawPacket(0x00, 2.0, "");
  s += rawPacket(0xFE, 3.0, std::string(300, 'z'));  // bits 2-7 set: ignored
  return s;
}

void expectSame(const std::vector<Packet>& a, const std::vector<Packet>& b) {
  // ASSERT leaves only this helper, which is enough to keep b[i] within range below.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].key, b[i].key);
    EXPECT_EQ(a[i].posed, b[i].posed);
    EXPECT_EQ(a[i].time, b[i].time);
    EXPECT_EQ(a[i].position, b[i].position);
    EXPECT_EQ(a[i].quaternion, b[i].quaternion);
    EXPECT_EQ(a[i].h264, b[i].h264);
  }
}

std::vector<Packet> feedInChunks(const std::string& s, size_t chunk) {
  DoduzX4Parser parser;
  std::vector<Packet> all;
  for (size_t i = 0; i < s.size(); i += chunk) {
    auto got = parser.feed(s.substr(i, chunk));
    for (auto& p : got) all.push_back(std::move(p));
  }
  // The stream ends exactly at a packet border, so nothing may be left over.
  EXPECT_EQ(parser.buffered(), 0u);
  return all;
}

TEST(X4Parser, WholeAndChunkedFeedsGiveTheSamePackets) {
  const std::string s = sampleStream();
  DoduzX4Parser whole;
  // The result of the single feed is checked field by field and then serves as the reference for
  // all the split feeds.
  const auto ref = whole.feed(s);
  ASSERT_EQ(ref.size(), 3u);
  EXPECT_TRUE(ref[0].key && ref[0].posed);
  EXPECT_FALSE(ref[1].key || ref[1].posed);
  EXPECT_FALSE(ref[2].key);
  EXPECT_TRUE(ref[2].posed);
  EXPECT_EQ(ref[0].time, 1.0);
  EXPECT_EQ(ref[0].position[0], 1.25);
  EXPECT_EQ(ref[0].quaternion[3], 2.75);
  EXPECT_EQ(ref[0].h264.size(), 11u);
  EXPECT_TRUE(ref[1].h264.empty());
  ASSERT_TRUE(whole.header());
  EXPECT_EQ((*whole.header())["lens"], "x4");
  // 75, 76 and 77 lie around the packet header size, and 1000 exceeds the 619 bytes of the sample,
  // so it arrives in one piece.
  for (size_t chunk : {1, 2, 7, 75, 76, 77, 1000}) {
    SCOPED_TRACE(chunk);
    expectSame(feedInChunks(s, chunk), ref);
  }
  // Every single split point: header line, packet header and payload cut.
  for (size_t cut = 1; cut < s.size(); ++cut) {
    DoduzX4Parser parser;
    auto a = parser.feed(s.substr(0, cut));
    auto b = parser.feed(s.substr(cut));
    a.insert(a.end(), b.begin(), b.end());
    SCOPED_TRACE(cut);
    expectSame(a, ref);
  }
}

TEST(X4Parser, FailuresAndWaits) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> chunks;  // fed in order; only the last may fail
    const char* error;                                 // nullptr: no error
    size_t packets;                                    // returned by the last chunk
  };
  // One byte less than a packet header. The magic is not compared until all 76 bytes are there, so
  // this much garbage still waits.
  const std::string garbage75(75, 'g');
  const Case cases[] = {
      {"65536 bytes without a line feed wait", [] { return std::vector<std::string>{std::string(65536, ' ')}; },
       nullptr, 0},
      {"the 65537th byte fails",
       [] { return std::vector<std::string>{std::string(65536, ' '), " "}; }, "X4 stream header too long.", 0},
      {"a long header ended in the chunk that passes the limit",
       [] {
         // The spaces alone come to 65630, above the limit of 65536, but the line feed is in the
         // same chunk. JSON allows the leading blanks, so the header is accepted.
         return std::vector<std::string>{std::string(65530, ' '),
                                         std::string(100, ' ') + R"({"proto":"x4p1"})" + "\n" + rawPacket(1, 0, "a")};
       },
       nullptr, 1},
      {"proto only, two packets in the same chunk",
       [] { return std::vector<std::string>{R"({"proto":"x4p1"})" "\n" + rawPacket(1, 0, "a") + rawPacket(2, 1, "bc")}; },
       nullptr, 2},
      {"other proto", [] { return std::vector<std::string>{R"({"proto":"x4s1"})" "\n"}; }, "Not an x4p1 stream.", 0},
      {"proto not a string", [] { return std::vector<std::string>{R"({"proto":1})" "\n"}; }, "Not an x4p1 stream.", 0},
      {"no proto", [] { return std::vector<std::string>{R"({"x":"x4p1"})" "\n"}; }, "Not an x4p1 stream.", 0},
      {"header an array", [] { return std::vector<std::string>{R"(["x4p1"])" "\n"}; }, "Not an x4p1 stream.", 0},
      {"75 garbage bytes wait", [&] { return std::vector<std::string>{headerLine + garbage75}; }, nullptr, 0},
      {"the 76th garbage byte fails", [&] { return std::vector<std::string>{headerLine + garbage75, "g"}; },
       "X4 stream out of sync.", 0},
      {"largest payload accepted",
       [] {
         // 0xFFFFFF is the last length allowed; the next case claims 0x1000000 without sending any
         // payload.
         return std::vector<std::string>{headerLine + rawPacket(0, 0, std::string(DoduzX4Parser::maxPayload, 'p'))};
       },
       nullptr, 1},
      {"one byte more fails", [] { return std::vector<std::string>{headerLine + rawPacket(0, 0, "", 0x1000000)}; },
       "X4 packet too large.", 0},
      {"a length too large fails before its payload arrives",
       [] { return std::vector<std::string>{headerLine + rawPacket(0, 0, "", 0xFFFFFFFE)}; }, "X4 packet too large.",
       0},
      {"a packet cut short waits",
       [] { return std::vector<std::string>{headerLine + rawPacket(0, 0, "abcdef").substr(0, 80)}; }, nullptr, 0},
      {"reserved bytes are not read",
       [] { return std::vector<std::string>{headerLine + rawPacket(3, 0, "ab", UINT32_MAX, "X4P1", 0xAA)}; }, nullptr,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoduzX4Parser parser;
    const auto chunks = c.chunks();
    // All chunks but the last must be taken without an error and without giving a packet.
    for (size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_TRUE(parser.feed(chunks[i]).empty());
    if (c.error) {
      // Caught by hand, because both the text and the kind of the error are checked.
      try {
        parser.feed(chunks.back());
        ADD_FAILURE() << "no error";
      } catch (const LumenoError& e) {
        EXPECT_STREQ(e.what(), c.error);
        EXPECT_EQ(e.kind(), LumenoError::Kind::invalid);
      }
    } else {
      EXPECT_EQ(parser.feed(chunks.back()).size(), c.packets);
    }
  }
  DoduzX4Parser parser;
  // Text that is not JSON raises the library's own exception, not a LumenoError.
  EXPECT_THROW(parser.feed(std::string("{not json\n")), nlohmann::json::parse_error);
}

TEST(X4Parser, WritingRoundTrips) {
  DoduzX4Parser parser;
  // All flag bits and the reserved bytes are set, to show that reading drops what has no meaning:
  // 0xFF comes back as 0x03.
  const std::string s = headerLine + rawPacket(0xFF, 4.5, "xyz", UINT32_MAX, "X4P1", 0x55);
  const auto packets = parser.feed(s);
  ASSERT_EQ(packets.size(), 1u);
  // Written back: flags bits 2-7 and reserved bytes zero, everything else as read.
  std::string expected = rawPacket(0x03, 4.5, "xyz");
  std::string written;
  appendX4Packet(written, packets[0]);
  EXPECT_EQ(written, expected);

  const std::string line = x4HeaderLine(*parser.header());
  EXPECT_EQ(line.back(), '\n');
  // Holds because the header is dumped without indentation and none of its own strings contains a
  // space.
  EXPECT_EQ(line.find(' '), std::string::npos);
  DoduzX4Parser again;
  const auto back = again.feed(line + written);
  // Compares parsed values and not text, since the JSON library sorts object keys and the line may
  // differ from the one read.
  EXPECT_EQ(*again.header(), *parser.header());
  expectSame(back, packets);

  Packet huge;
  // One byte above the limit. The writer must refuse it, as the parser would reject such a packet.
  huge.h264.resize(size_t(DoduzX4Parser::maxPayload) + 1);
  EXPECT_THROW(x4PacketHeader(huge), LumenoError);
}

}  // namespace
}  // namespace quarlis::lumeno

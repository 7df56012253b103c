/*
 * Checks the splitting of NAL units against a table, and decoding against ffmpeg. ffmpeg encodes
 * short synthetic clips, the helpers here cut them into access units, and DoduzX4Decoder's
 * pictures are compared byte by byte with ffmpeg's own BGRA output. A last test withholds,
 * corrupts and damages parts of the stream to see what the decoder keeps between calls and how it
 * recovers. The decoding tests need an ffmpeg program with libx264.
 */
#include "plugins/lumeno/x4/x4_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "plugins/lumeno/lumeno_error.h"
#include "plugins/lumeno/x4/x4_parser.h"
#include "testing/peers.h"

namespace quarlis::lumeno {
namespace {

using Bytes = std::vector<uint8_t>;
using quarlis::testing::runPeer;
using quarlis::testing::TempDir;

Bytes bytesOf(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }

// Each case gives the input bytes and the exact units expected. The unit's header byte stays in
// the output; only start codes and anything before the first one are removed.
TEST(X4Decoder, NalUnits) {
  struct Case {
    const char* name;
    Bytes in;
    std::vector<Bytes> out;
  };
  const Case cases[] = {
      {"three units, 3- and 4-byte start codes, trailing bytes form the last",
       bytesOf({0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 4, 5}),
       {bytesOf({0x67, 1, 2}), bytesOf({0x68, 3}), bytesOf({0x65, 4, 5})}},
      {"no start code", bytesOf({1, 2, 3, 4, 5}), {}},
      {"fewer than 3 bytes", bytesOf({0, 0}), {}},
      {"empty", {}, {}},
      {"leading bytes dropped", bytesOf({9, 9, 0, 0, 1, 0x41, 7}), {bytesOf({0x41, 7})}},
      {"start code at the very end adds nothing", bytesOf({0, 0, 1, 0x41, 0, 0, 1}), {bytesOf({0x41})}},
      {"4-byte code at the very end", bytesOf({0, 0, 1, 0x41, 0, 0, 0, 1}), {bytesOf({0x41})}},
      {"back-to-back start codes give no empty unit", bytesOf({0, 0, 1, 0, 0, 1, 0x09, 0xF0}), {bytesOf({0x09, 0xF0})}},
      {"only a start code", bytesOf({0, 0, 0, 1}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DoduzX4Decoder::nalUnits(c.in), c.out);
  }
}

// Both sides are multiples of 16 (104 by 52 macroblocks), so the coded size equals the picture
// size and no cropping is involved.
constexpr int W = 1664, H = 832;

// An H.264 stream as the scanner's producer makes it: veryfast, 8 Mbit/s,
// GOP 24, no B-frames, an AUD and the parameter sets in every access unit.
std::string encode(const TempDir& dir, const std::string& name, const std::string& source, int frames,
                   const std::string& extraParams = "") {
  const std::string path = dir.file(name);
  // The source becomes a filter string such as testsrc2=size=1664x832:rate=24. extraParams is
  // glued to the end of the x264 parameters, so it must begin with its own colon, as in
  // ":cabac=0".
  const auto run = runPeer({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                            source + "=size=" + std::to_string(W) + "x" + std::to_string(H) + ":rate=24", "-frames:v",
                            std::to_string(frames), "-c:v", "libx264", "-preset", "veryfast", "-b:v", "8M", "-g", "24",
                            "-bf", "0", "-profile:v", "high", "-x264-params", "aud=1:repeat-headers=1" + extraParams,
                            "-pix_fmt", "yuv420p", "-f", "h264", path},
                           "ffmpeg");
  // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void. A failed
  // run is reported here and the path is still returned, so callers check their frame or unit
  // counts before going on.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return path;
}

// ffmpeg's own decoding of the same stream, as BGRA frames.
std::vector<std::string> ffmpegFrames(const std::string& h264) {
  const auto run = runPeer({"ffmpeg", "-v", "error", "-i", h264, "-pix_fmt", "bgra", "-f", "rawvideo", "-"}, "ffmpeg");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // One BGRA frame is 1664 * 832 * 4 = 5537792 bytes.
  const size_t frame = size_t(W) * H * 4;
  std::vector<std::string> frames;
  // A partial frame at the end of the output is left out, so a short run shows up as a wrong frame
  // count in the caller.
  for (size_t at = 0; at + frame <= run.out.size(); at += frame) frames.push_back(run.out.substr(at, frame));
  return frames;
}

// Access units cut at each access-unit delimiter, independently of the
// decoder's own splitting.
std::vector<Bytes> accessUnits(const std::string& stream) {
  std::vector<size_t> starts;
  // The explicit length 4 is needed because the pattern starts with zero bytes, which would end a
  // plain C string. Only a 4-byte start code followed by a type 9 unit counts, so the slices and
  // parameter sets after a delimiter stay in its access unit.
  for (size_t i = 0; i + 4 < stream.size(); ++i)
    if (stream.compare(i, 4, std::string("\0\0\0\1", 4)) == 0 && (uint8_t(stream[i + 4]) & 0x1F) == 9)
      starts.push_back(i);
  std::vector<Bytes> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    // The last access unit runs to the end of the stream.
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
    units.emplace_back(stream.begin() + ptrdiff_t(starts[k]), stream.begin() + ptrdiff_t(end));
  }
  return units;
}

// Returns the largest difference of any single byte. A size mismatch is reported as a failure, and
// the loop then stays within the shorter buffer.
int maxDifference(const gpu::PixelBuffer& got, const std::string& want) {
  EXPECT_EQ(got.bytes.size(), want.size());
  int worst = 0;
  // The cast to uint8_t matters where char is signed: a wanted 0xFF would otherwise count as -1
  // and differ from 255 by 256.
  for (size_t i = 0; i < std::min(got.bytes.size(), want.size()); ++i)
    worst = std::max(worst, std::abs(int(got.bytes[i]) - int(uint8_t(want[i]))));
  return worst;
}

// Access units through the x4p1 layout and back, so the decoder sees what
// the stream client hands it.
std::vector<Bytes> throughX4(const std::vector<Bytes>& units) {
  std::string s = x4HeaderLine({{"proto", "x4p1"}});
  for (size_t i = 0; i < units.size(); ++i) {
    DoduzX4Parser::Packet p;
    // Times follow the 24 frames per second of the clips, so unit 12 gets 0.5. The decoder never
    // sees them; only the payload is taken back out.
    p.time = double(i) / 24;
    p.h264 = units[i];
    appendX4Packet(s, p);
  }
  DoduzX4Parser parser;
  std::vector<Bytes> out;
  // The fixed chunk size ignores packet borders, so the parser has to join payloads across feeds.
  for (size_t i = 0; i < s.size(); i += 65536)
    for (auto& p : parser.feed(s.substr(i, 65536))) out.push_back(std::move(p.h264));
  return out;
}

TEST(X4Decoder, PicturesMatchFfmpegAndAPpsChangeRebuildsTheSession) {
  TempDir dir;
  // The second half is coded with CAVLC: its PPS differs, and reading its
  // slices with the first PPS would give garbage.
  const std::string a = encode(dir, "a.h264", "testsrc2", 12);
  const std::string b = encode(dir, "b.h264", "mandelbrot", 12, ":cabac=0");
  const std::string streamA = quarlis::testing::readFile(a), streamB = quarlis::testing::readFile(b);
  auto wantA = ffmpegFrames(a), wantB = ffmpegFrames(b);
  ASSERT_EQ(wantA.size(), 12u);
  ASSERT_EQ(wantB.size(), 12u);

  std::vector<Bytes> units = accessUnits(streamA);
  const auto unitsB = accessUnits(streamB);
  // Both streams go through one decoder in a row, so the change of parameter sets falls in the
  // middle, at unit 12.
  units.insert(units.end(), unitsB.begin(), unitsB.end());
  ASSERT_EQ(units.size(), 24u);
  units = throughX4(units);
  ASSERT_EQ(units.size(), 24u);

  DoduzX4Decoder decoder;
  for (size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE(i);
    const auto picture = decoder.decode(units[i]);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, W);
    EXPECT_EQ(picture->height, H);
    // Unit 15, for example, is compared with frame 3 of the second clip. A difference of 1 per
    // byte is allowed for rounding in the conversion from YUV to BGRA.
    EXPECT_LE(maxDifference(*picture, i < 12 ? wantA[i] : wantB[i - 12]), 1);
  }
  // Repeated identical parameter sets keep the session; the change opens one more.
  EXPECT_EQ(decoder.sessionsBuilt(), 2);
}

TEST(X4Decoder, ParameterSetsAndFailures) {
  TempDir dir;
  const auto units = accessUnits(quarlis::testing::readFile(encode(dir, "c.h264", "testsrc2", 3)));
  ASSERT_EQ(units.size(), 3u);
  // Rebuilds an access unit from the NAL units whose type passes keep, giving each a 4-byte start
  // code again.
  auto only = [&](const Bytes& au, auto keep) {
    Bytes out;
    for (const Bytes& u : DoduzX4Decoder::nalUnits(au)) {
      if (!keep(u[0] & 0x1F)) continue;
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), u.begin(), u.end());
    }
    return out;
  };
  // Everything but the parameter sets stays, including the delimiter, which the decoder skips by
  // itself.
  const Bytes slicesOnly = only(units[0], [](int t) { return t != 7 && t != 8; });
  const Bytes setsOnly = only(units[0], [](int t) { return t == 7 || t == 8 || t == 9; });
  const Bytes audOnly = only(units[0], [](int t) { return t == 9; });

  {
    SCOPED_TRACE("slices before any parameter set, then sets alone: nothing, no session");
    DoduzX4Decoder d;
    EXPECT_FALSE(d.decode(slicesOnly));
    EXPECT_FALSE(d.decode(audOnly));
    // The slices given earlier are not held back, so storing the sets now yields no picture for
    // them.
    EXPECT_FALSE(d.decode(setsOnly));
    EXPECT_FALSE(d.hasSession());
    EXPECT_TRUE(d.decode(slicesOnly));  // the stored sets serve the next slices
    EXPECT_TRUE(d.hasSession());
  }
  {
    SCOPED_TRACE("a corrupted SPS");
    // The damage goes into a copy, since setsOnly and units[0] must stay good for the other
    // checks.
    Bytes bad = setsOnly;
    for (size_t i = 0; i + 4 < bad.size(); ++i)
      if (bad[i] == 0 && bad[i + 1] == 0 && bad[i + 2] == 1 && (bad[i + 3] & 0x1F) == 7) {
        bad[i + 4] = 0xFF;  // profile
        for (size_t k = i + 7; k < i + 12; ++k) bad[k] = 0x00;  // sps id: an endless Exp-Golomb prefix
        break;
      }
    DoduzX4Decoder d;
    // No throw yet: the corrupted set is only stored, and nothing tries to build a session until
    // slices arrive.
    EXPECT_FALSE(d.decode(bad));
    try {
      d.decode(slicesOnly);
      ADD_FAILURE() << "accepted";
    } catch (const LumenoError& e) {
      EXPECT_STREQ(e.what(), "Invalid X4 H.264 parameter sets.");
      EXPECT_EQ(e.kind(), LumenoError::Kind::invalid);
    }
    EXPECT_FALSE(d.hasSession());
    // Good sets afterwards recover.
    EXPECT_TRUE(d.decode(units[0]));
  }
  {
    SCOPED_TRACE("damaged slices never crash; the decoder keeps going");
    // The fixed seed makes every run damage the same bytes.
    std::mt19937 rng(7);
    DoduzX4Decoder d;
    for (int round = 0; round < 40; ++round) {
      Bytes au = units[size_t(round) % units.size()];
      const int flips = 1 + int(rng() % 50);
      // The first 40 bytes are left intact and offsets are drawn from the rest, so this needs
      // access units longer than 40 bytes.
      for (int f = 0; f < flips; ++f) au[40 + rng() % (au.size() - 40)] = uint8_t(rng());
      // Every fifth round also cuts the access unit short, to between 40 bytes and one less than
      // its full size.
      if (round % 5 == 4) au.resize(40 + rng() % (au.size() - 40));
      try {
        // No picture is a valid outcome here. What does come back must have the full size.
        if (auto p = d.decode(au)) {
          EXPECT_EQ(p->width, W);
          EXPECT_EQ(p->bytes.size(), size_t(W) * H * 4);
        }
      } catch (const LumenoError& e) {
        EXPECT_STREQ(e.what(), "Invalid X4 H.264 parameter sets.");
      }
    }
    // units[0] was only ever copied, so a new decoder must still decode it, whatever the rounds
    // above did to the other one.
    DoduzX4Decoder fresh;
    EXPECT_TRUE(fresh.decode(units[0]));
  }
}

}  // namespace
}  // namespace quarlis::lumeno

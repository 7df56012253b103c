/*
 * Checks the decoder on hand-worked texts with their exact output, on malformed and overflowing
 * texts that have to throw, and through the command run as a separate process. A last test
 * compresses RINEX written by RTKLIB's convbin and expects decompress to restore it exactly. The
 * texts are put together with hdr and pad because column positions carry meaning. The overflow
 * cases also compare the line number in the message, so a line added to a shared header shifts the
 * numbers expected there.
 */
#include "tools/crx2rnx/crinex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/build_paths.h"
#include "testing/peers.h"

namespace quarlis::crinex {
namespace {

// A header line: text in the first 60 columns, then the label.
std::string hdr(const std::string& text, const std::string& label)
{
  std::string s = text;
  s.resize(60, ' ');
  return s + label + "\n";
}

std::string pad(std::string s, size_t n)
{
  s.resize(n, ' ');
  return s;
}

// Two types, so a data line holds two numbers and then up to four flag characters. Its three lines
// count towards the line numbers expected in the overflow test.
const std::string kV1Header = hdr("     2.11           OBSERVATION DATA    G (GPS)", "RINEX VERSION / TYPE") +
                              hdr("     2    C1    L1", "# / TYPES OF OBSERV") + hdr("", "END OF HEADER");

// Worked by hand: a first epoch with its clock, first differences, a
// satellite leaving and one arriving, a blank field, flags changing to blank,
// an event with a comment record, and the epoch after it starting afresh.
TEST(Crinex, Version1ByHand)
{
  // In the second epoch line, the 3 at column 16 makes the seconds 30 and the 3 at column 37 turns
  // G02 into G03. G03 is new there, so its numbers carry "3&", while G01 goes on with plain
  // differences.
  const std::string compact =
      hdr("1.0                 COMPACT RINEX FORMAT", "CRINEX VERS   / TYPE") +
      hdr("test", "CRINEX PROG / DATE") + kV1Header +
      "&24  3  5 12  0  0.0000000  0  2G01G02\n"
      "2&500\n"
      "3&20000000123 3&105000000456   11\n"
      "3&21000000000\n" +
      std::string(16, ' ') + "3" + std::string(20, ' ') + "3\n" +
      "1000\n"
      "30000 40000   &\n"
      "3&22000000000 3&-500\n"
      "&24  3  5 12  1  0.0000000  4  1\n" +
      hdr("a note", "COMMENT") +
      "&24  3  5 12  1  0.0000000  0  1G01\n"
      "\n"
      "3&20000060123 3&105000080456\n";
  // The clock counts in units of 1e-9: 500, then 500 + 1000 = 1500. G01's first value goes from
  // 20000000123 to 20000030123, printed with three decimals. Observation lines are padded to 32
  // columns, two fields of 14 plus two flags each, because the decoder keeps trailing blanks
  // there; epoch and event lines are trimmed.
  const std::string want =
      kV1Header + pad(" 24  3  5 12  0  0.0000000  0  2G01G02", 68) + " 0.000000500\n" +
      "  20000000.123   105000000.45611\n" +
      pad("  21000000.000", 32) + "\n" +
      pad(" 24  3  5 12  0 30.0000000  0  2G01G03", 68) + " 0.000001500\n" +
      "  20000030.123   105000040.456 1\n" +
      pad("  22000000.000          -0.500", 32) + "\n" +
      " 24  3  5 12  1  0.0000000  4  1\n" +
      pad("a note", 60) + "COMMENT\n" +
      " 24  3  5 12  1  0.0000000  0  1G01\n" +
      pad("  20000060.123   105000080.456", 32) + "\n";
  EXPECT_EQ(decompress(compact), want);
}

// Differences up to the third order, kept at the third; two systems with
// their own observation types; the clock with twelve decimals.
TEST(Crinex, Version3ByHand)
{
  const std::string header = hdr("     3.04           OBSERVATION DATA    M", "RINEX VERSION / TYPE") +
                             hdr("G    2 C1C L1C", "SYS / # / OBS TYPES") +
                             hdr("E    1 C1C", "SYS / # / OBS TYPES") + hdr("", "END OF HEADER");
  // The first number of G05 runs 1000, 1010, 1025, 1047, 1077 from the differences 10, 5, 2, 1.
  // Its second number is left empty in the third epoch, which ends the arc, so the fourth has to
  // restart it with "3&9". The clock stops the same way with an empty line.
  const std::string compact = hdr("3.0                 COMPACT RINEX FORMAT", "CRINEX VERS   / TYPE") +
                              hdr("test", "CRINEX PROG / DATE") + header +
                              "> 2024 03 05 12 00  0.0000000  0  2      G05E11\n"
                              "3&-1000\n"
                              "3&1000 3&7\n"
                              "3&5\n" +
                              std::string(20, ' ') + "1\n" +
                              "-10\n"
                              "10 1\n"
                              "1\n" +
                              std::string(20, ' ') + "2\n" +
                              "\n"
                              "5 \n"
                              "1\n" +
                              std::string(20, ' ') + "3\n" +
                              "\n"
                              "2 3&9\n"
                              "1\n" +
                              std::string(20, ' ') + "4\n" +
                              "\n"
                              "1 1    4\n"
                              "1\n";
  // Widths are three columns for the name plus 16 per type: 35 for G05 with two types, 19 for E11
  // with one. An epoch line without a clock is still filled to 56 columns, 41 plus a blank clock
  // field of 15. The closing 4 is the second flag of the second field.
  const std::string want =
      header + "> 2024 03 05 12 00  0.0000000  0  2      -0.000000001000\n" +
      pad("G05         1.000           0.007", 35) + "\n" +
      pad("E11         0.005", 19) + "\n" +
      "> 2024 03 05 12 00  1.0000000  0  2      -0.000000001010\n" +
      pad("G05         1.010           0.008", 35) + "\n" +
      pad("E11         0.006", 19) + "\n" +
      pad("> 2024 03 05 12 00  2.0000000  0  2", 56) + "\n" +
      pad("G05         1.025", 35) + "\n" +
      pad("E11         0.008", 19) + "\n" +
      pad("> 2024 03 05 12 00  3.0000000  0  2", 56) + "\n" +
      pad("G05         1.047           0.009", 35) + "\n" +
      pad("E11         0.012", 19) + "\n" +
      pad("> 2024 03 05 12 00  4.0000000  0  2", 56) + "\n" +
      pad("G05         1.077           0.010 4", 35) + "\n" +
      pad("E11         0.019", 19) + "\n";
  EXPECT_EQ(decompress(compact), want);
}

TEST(Crinex, MalformedInputFails)
{
  // Only the two lines particular to the compact format; each case adds as much of a RINEX header
  // as it needs.
  const std::string v1 = hdr("1.0                 COMPACT RINEX FORMAT", "CRINEX VERS   / TYPE") +
                         hdr("test", "CRINEX PROG / DATE");
  struct Case {
    const char* name;
    std::string text;
  };
  // Apart from the first three, each case gets past the version check, so the error comes from the
  // header, the epoch line or a number. In "data cut short" the epoch lists two satellites but one
  // data line follows; in "order too high" 99 exceeds kMaxOrder.
  const Case cases[] = {
      {"empty", ""},
      {"not compact", hdr("     2.11           OBSERVATION DATA", "RINEX VERSION / TYPE")},
      {"unknown version", hdr("2.0                 COMPACT RINEX FORMAT", "CRINEX VERS   / TYPE")},
      {"no end of header", v1 + hdr("     2    C1    L1", "# / TYPES OF OBSERV")},
      {"difference first", v1 + kV1Header + " 24\n"},
      {"data cut short", v1 + kV1Header + "&24  3  5 12  0  0.0000000  0  2G01G02\n\n3&1\n"},
      {"difference without a start", v1 + kV1Header + "&24  3  5 12  0  0.0000000  0  1G01\n\n15\n"},
      {"letters in a number", v1 + kV1Header + "&24  3  5 12  0  0.0000000  0  1G01\n\n3&1x\n"},
      {"order too high", v1 + kV1Header + "&24  3  5 12  0  0.0000000  0  1G01\n\n99&1\n"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all of them share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_THROW(decompress(c.text), CrinexError);
  }
}

// Reference-station files come from outside: values or sums of differences
// beyond 64 bits are refused with the line that carries them, while the
// largest value that fits still decodes.
TEST(Crinex, ValuesOutsideTheRangeFail)
{
  const std::string start = hdr("1.0                 COMPACT RINEX FORMAT", "CRINEX VERS   / TYPE") +
                            hdr("test", "CRINEX PROG / DATE") + kV1Header +
                            "&24  3  5 12  0  0.0000000  0  1G01\n";
  // The epoch line and clock line of an epoch that changes nothing.
  const std::string same = "\n\n";
  std::string negative = start + "\n2&-922337203685477580\n";
  for (int i = 0; i < 4; ++i)
    negative += same + "-999999999999999999\n";

  // 9223372036854775800 + 7 is exactly the largest int64_t, so this text must still decode.
  const std::string atMaximum = start + "\n1&9223372036854775800\n" + same + "7\n";
  const std::string epochLine = " 24  3  5 12  0  0.0000000  0  1G01\n";
  // The number takes 20 characters instead of 14, so the line is 20 + 2 + 14 + 2 = 38 columns
  // wide.
  EXPECT_EQ(decompress(atMaximum), kV1Header + epochLine + pad("9223372036854775.800", 38) + "\n" + epochLine +
                                       pad("9223372036854775.807", 38) + "\n");

  struct Case {
    const char* name;
    std::string text;
    const char* line;
  };
  const Case cases[] = {
      {"first value", start + "\n3&9999999999999999999\n", "line 8:"},
      {"one past the largest", atMaximum + same + "1\n", "line 14:"},
      {"clock", start + "1&9223372036854775807\n3&1\n" + same.substr(1) + "1\n1\n", "line 10:"},
      {"second order below the smallest", negative, "line 20:"},
      {"found by fuzzing", quarlis::testing::readFile(quarlis::testing::sourcePath("tools/crx2rnx/testdata/difference-overflow.crx")),
       "line 42:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decompress(c.text);
      // Reaching this line means nothing was thrown. ADD_FAILURE records that and lets the
      // remaining cases run.
      ADD_FAILURE() << "decoded";
    } catch (const CrinexError& e) {
      const std::string what = e.what();
      // rfind with position 0 matches only at the start, so the line number must open the message.
      EXPECT_EQ(what.rfind(c.line, 0), 0u) << what;
      EXPECT_NE(what.find("64-bit"), std::string::npos) << what;
    }
  }
}

TEST(Crinex, CommandForms)
{
  quarlis::testing::TempDir dir;
  const std::string compact = hdr("1.0                 COMPACT RINEX FORMAT", "CRINEX VERS   / TYPE") +
                              hdr("test", "CRINEX PROG / DATE") + kV1Header +
                              "&24  3  5 12  0  0.0000000  0  1G01\n\n3&20000000123\n";
  quarlis::testing::writeFile(dir.file("base.crx"), compact);
  // The library's own result is the reference here; whether it is correct is the business of the
  // tests above.
  const std::string want = decompress(compact);
  const auto piped = quarlis::testing::runPeer({quarlis::testing::crx2rnxProgram(), "-f", dir.file("base.crx"), "-"}, "(built here)");
  EXPECT_EQ(piped.exitCode, 0);
  EXPECT_EQ(piped.out, want);
  // Without "-" the command derives the output name from the input: base.crx gives base.rnx in the
  // same directory.
  const auto file = quarlis::testing::runPeer({quarlis::testing::crx2rnxProgram(), "-f", dir.file("base.crx")}, "(built here)");
  EXPECT_EQ(file.exitCode, 0);
  EXPECT_EQ(quarlis::testing::readFile(dir.file("base.rnx")), want);
  // Shorter than the 20 columns of the version field, so it is refused on the first line.
  quarlis::testing::writeFile(dir.file("bad.crx"), "nonsense\n");
  const auto bad = quarlis::testing::runPeer({quarlis::testing::crx2rnxProgram(), "-f", dir.file("bad.crx"), "-"}, "(built here)");
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("Compact RINEX"), std::string::npos);
  // A refused file leaves neither the RINEX file nor its partial copy.
  quarlis::testing::writeFile(dir.file("hostile.crx"), quarlis::testing::readFile(
      quarlis::testing::sourcePath("tools/crx2rnx/testdata/difference-overflow.crx")));
  const auto hostile = quarlis::testing::runPeer({quarlis::testing::crx2rnxProgram(), "-f", dir.file("hostile.crx")}, "(built here)");
  EXPECT_EQ(hostile.exitCode, 1);
  EXPECT_NE(hostile.err.find("line 42: differences leave the 64-bit range"), std::string::npos) << hostile.err;
  // A stream that cannot be opened is not good(), which serves here as the test that the file does
  // not exist.
  EXPECT_FALSE(std::ifstream(dir.file("hostile.rnx")).good());
  EXPECT_FALSE(std::ifstream(dir.file("hostile.rnx.part")).good());
}

}  // namespace
}  // namespace quarlis::crinex

#include <chrono>
#include <cmath>

#include "testing/gnss_sim/crinex_writer.h"
#include "testing/gnss_sim/gnss_sim.h"

namespace quarlis::crinex {
namespace {

// RINEX 2 and 3 written by RTKLIB's convbin from simulated logs, compressed by
// the test's own compressor, come back byte for byte.
TEST(Crinex, RoundTripOfConvbinRinex)
{
  quarlis::testing::TempDir dir;
  const double now = double(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  // An hour before now, moved from Unix time to GPS time: 315964800 is the Unix time of the GPS
  // epoch, 6 January 1980, and 18 is the lead of GPS time over UTC in leap seconds.
  const double gps = now - 3600 - 315964800.0 + 18;
  gnsssim::SimOptions o;
  // A GPS week has 604800 seconds; what remains after the whole weeks is cut to a full second.
  o.gpsWeek = int(gps / 604800);
  o.gpsSecondsOfWeek = std::floor(gps - o.gpsWeek * 604800.0);
  o.duration = 40;
  // The lambda holds o by reference and reads o.base when called, so o has to stay alive while the
  // logs are written.
  o.rover = [&](double t) { return gnsssim::Geodetic{o.base.lat + t * 1e-6, o.base.lon, o.base.h}; };
  gnsssim::writeSimulatedLogs(dir.path(), o);
  // 2.11 goes through the version 1 layout of the decoder and 3.04 through the version 3 layout.
  for (const char* version : {"2.11", "3.04"}) {
    SCOPED_TRACE(version);
    const std::string obs = dir.file(std::string("base_") + version + ".obs");
    const auto r = quarlis::testing::runPeer(
        {"convbin", "-r", "rtcm3", "-v", version, "-od", "-os", "-o", obs, dir.file("diff_data.rtcm")}, "rtklib");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string rinex = quarlis::testing::readFile(obs);
    // Guards against a nearly empty conversion, for which the comparison at the end would prove
    // little.
    ASSERT_GT(rinex.size(), 2000u);
    const std::string compact = gnsssim::compressRinex(rinex);
    // Shows that the compressor really shortened the text and did not just pass it through.
    EXPECT_LT(compact.size(), rinex.size());
    EXPECT_EQ(decompress(compact), rinex);
  }
}

}  // namespace
}  // namespace quarlis::crinex

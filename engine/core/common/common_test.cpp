/*
 * Exercises the common helpers through their public functions: text and number conversion,
 * parallel loops, environment overlay, file writing and reading, binary input and child processes.
 * Most pure functions are checked against tables of input and expected output, some also against a
 * reference over repeatable pseudo-random values. The file and process tests work on real folders
 * and real shell commands, and the folders are removed at the end of each test. Tests that change
 * process-wide state, such as the locale, the affinity or the environment, put it back or hide it
 * before they finish, since later tests run in the same process.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <clocale>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/binio.h"
#include "engine/core/common/cstring.h"
#include "engine/core/common/env.h"
#include "engine/core/common/json_writer.h"
#include "engine/core/common/lignes.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "engine/core/common/subprocess.h"

using namespace talvex;

namespace {

// mkdtemp fills in the X's in place, so the template is a writable local array; the returned
// string copies it before it goes away. Callers remove the folder themselves.
std::string tempDir() {
    char tmpl[] = "/tmp/quarlis-common-XXXXXX";
    return ::mkdtemp(tmpl);
}

}  // namespace

TEST(WriteCString, CapsAndCuts) {
    struct Case {
        const char* text;
        int32_t cap;
        int32_t result;
        std::string written;  // bytes before the NUL; "-" when nothing is written
    };
    // cap counts the terminator, so 5 leaves room for "Talv" and the result is 4. With no room for
    // a terminator the result is cap - 1: 0 gives -1 and -7 gives -8. INT32_MIN stays as it is,
    // since one less would not fit.
    const Case cases[] = {
        {"Talvex 0.2.0", 64, 12, "Talvex 0.2.0"},
        {"Talvex 0.2.0", 13, 12, "Talvex 0.2.0"},
        {"Talvex 0.2.0", 5, 4, "Talv"},
        {"Talvex 0.2.0", 1, 0, ""},
        {"Talvex 0.2.0", 0, -1, "-"},
        {"Talvex 0.2.0", -7, -8, "-"},
        {"Talvex 0.2.0", INT32_MIN, INT32_MIN, "-"},
        {"", 8, 0, ""},
        {"\xC3\xA9t\xC3\xA9", 2, 1, "\xC3"},  // cut inside a two-byte character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " cap " + std::to_string(c.cap));
        char buf[80];
        // A known fill shows which bytes the call touched. 80 bytes leave room to look past the
        // largest cap, 64.
        std::memset(buf, 'X', sizeof buf);
        EXPECT_EQ(writeCString(c.text, buf, c.cap), c.result);
        if (c.written == "-") {
            EXPECT_EQ(buf[0], 'X');
        } else {
            EXPECT_EQ(std::string(buf), c.written);
            // The byte after the terminator must still be the fill: after "Talv" the NUL is at
            // index 4, so index 5 is checked.
            EXPECT_EQ(buf[c.written.size() + 1], 'X');
        }
    }
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
    struct Case {
        std::string in, out;
    };
    // U+FFFD in UTF-8. The number of copies matters: a sequence cut short becomes one, while C0 AF
    // becomes two, one for each byte.
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a" + R + "b"},
        {"\xC3", R},                          // cut sequence
        {"\xE2\x82", R},                      // cut three-byte sequence
        {"\xC0\xAF", R + R},                  // overlong
        {"\xED\xA0\x80", R},                  // surrogate
        {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitizeUtf8(c.in), c.out) << c.in;
        // Valid text is exactly the text that cleaning leaves alone, so one table tests both
        // functions.
        EXPECT_EQ(isValidUtf8(c.in), c.in == c.out) << c.in;
    }
    EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));  // past U+10FFFF
    EXPECT_FALSE(isValidUtf8("\xE0\x9F\xBF"));      // overlong three-byte form
    EXPECT_EQ(fromCString(nullptr), "");
}

TEST(NumberText, ShortestRoundTripForms) {
    struct Case {
        double v;
        const char* text;
    };
    const Case cases[] = {
        {1.0, "1.0"}, {0.25, "0.25"}, {3.25, "3.25"}, {-2.5, "-2.5"}, {100.0, "100.0"},
        {0.0001, "0.0001"}, {1e-05, "1e-05"}, {1.5e-07, "1.5e-07"}, {1e16, "1e+16"},
        {9007199254740992.0, "9007199254740992.0"}, {0.1, "0.1"}, {1.0 / 3, "0.3333333333333333"},
        {0.0, "0.0"}, {-0.0, "-0.0"}, {123456.789, "123456.789"},
        {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatShortest(c.v), c.text);
        if (std::isfinite(c.v)) {
            // The text must parse back to the same double. Since -0.0 == 0.0, the sign of zero is
            // checked only by the text comparison above.
            EXPECT_EQ(*parseDouble(formatShortest(c.v)), c.v);
        }
    }
    EXPECT_EQ(formatShortest(std::nan("")), "nan");
    // Needs the float overload: widened to double first, the value would need many more digits,
    // 0.10000000149011612.
    EXPECT_EQ(formatShortest(0.1f), "0.1");
    EXPECT_EQ(formatFixed(3.14159, 3), "3.142");
    EXPECT_EQ(formatFixed(-0.5, 0), "-0");
    EXPECT_EQ(formatFixedSigned(0.5, 2), "+0.50");
    EXPECT_EQ(formatFixedSigned(-0.001, 2), "-0.00");  // as printf's %+.2f
    EXPECT_EQ(formatFixedSigned(0.0, 1), "+0.0");
}

TEST(NumberText, FixedHalfAwayRoundsExactTiesAwayFromZero) {
    struct Case {
        double v;
        int decimals;
        const char* text;
    };
    // 0.0625 at 3 decimals is 62.5 thousandths, an exact tie, so it goes to 0.063 where rounding
    // to even gives 0.062. 1.0005 has no exact double and the stored value lies just below the
    // tie, so it stays 1.000.
    const Case cases[] = {
        // exact binary ties, where "%.3f" rounds to even
        {0.0625, 3, "0.063"}, {-0.0625, 3, "-0.063"}, {0.1875, 3, "0.188"}, {2.5, 0, "3"}, {-0.5, 0, "-1"},
        {0.125, 2, "0.13"}, {0.9375, 3, "0.938"}, {9.5, 0, "10"}, {99.9375, 2, "99.94"}, {999.5, 0, "1000"},
        // near ties that are not exact: the nearest text, as formatFixed
        {0.0005, 3, "0.001"}, {1.0005, 3, "1.000"}, {2.675, 2, "2.67"}, {0.15, 1, "0.1"},
        {3.14159, 3, "3.142"}, {-12.3456, 3, "-12.346"}, {0.0, 3, "0.000"}, {1e-9, 3, "0.000"},
        {1234567.25, 1, "1234567.3"}, {4503599627370495.5, 0, "4503599627370496"}, {1e20, 3, "100000000000000000000.000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatFixedHalfAway(c.v, c.decimals), c.text);
        // The prefix shows that the append form keeps what the string already holds.
        std::string appended = "v ";
        appendFixedHalfAway(appended, c.v, c.decimals);
        EXPECT_EQ(appended, std::string("v ") + c.text);
    }
    EXPECT_EQ(formatFixedHalfAway(std::numeric_limits<double>::infinity(), 3), "inf");
    // Everything else matches formatFixed: random doubles at 0 to 6 decimals.
    uint64_t s = 777;
    for (int i = 0; i < 20000; ++i) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits give a fraction in [0, 1), scaled by 10^-4 to 10^7, with the sign
        // alternating. The fixed seed makes a failure repeatable.
        const double v = (i % 2 ? -1 : 1) * double(s >> 11) / double(1ULL << 53) * std::pow(10.0, double(int(s % 12) - 4));
        const int d = int((s >> 7) % 7);
        // Leaves out exact ties, the one case where the two functions differ. v is a tie at d
        // decimals just when |v| * 2^(d+1) is an odd integer, because the remaining factor 5^d is
        // odd. For 0.0625 and d = 3 that is 0.0625 * 16 = 1, a tie. ldexp scales by a power of
        // two, so no rounding disturbs the test.
        if (std::fmod(std::ldexp(std::fabs(v), d + 1), 2.0) != 1.0) {
            EXPECT_EQ(formatFixedHalfAway(v, d), formatFixed(v, d)) << v;
        }
    }
}

TEST(NumberText, AppendedShortestIsTheSameText) {
    // The cases above, the magnitudes where the forms change, and random
    // doubles and floats over forty decades.
    std::vector<double> doubles = {1.0, 0.25, -2.5, 100.0, 0.0001, 1e-05, 1e16, 9.999999e14, 1e15, 0.0, -0.0,
                                   1.0 / 3, 123456.789, 9.9999999999e-5, std::numeric_limits<double>::infinity(),
                                   std::nan(""), 1e-300, 5e-324};
    uint64_t s = 12345;
    for (int i = 0; i < 20000; ++i) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        const double mant = double(s >> 11) / double(1ULL << 53);
        // Exponents run from -20 to 19, so both the plain and the exponent form turn up.
        doubles.push_back((i % 2 ? -1 : 1) * mant * std::pow(10.0, double(int(s % 40) - 20)));
    }
    for (double v : doubles) {
        std::string d = "x", f = "x";
        appendShortest(d, v);
        // Narrowing gives the float overload its own inputs, including values that become zero,
        // such as 1e-300.
        appendShortest(f, float(v));
        EXPECT_EQ(d, "x" + formatShortest(v)) << v;
        EXPECT_EQ(f, "x" + formatShortest(float(v))) << v;
    }
}

TEST(NumberText, ParsingIsStrictAndLocaleFree) {
    // Whatever locale the application sets, a point is the decimal separator.
    const char* fr = std::setlocale(LC_ALL, "fr_FR.UTF-8");
    EXPECT_EQ(*parseDouble("3.250"), 3.25);
    // Surrounding spaces and one plus sign are accepted; a second sign, a comma or trailing
    // letters are not.
    EXPECT_EQ(*parseDouble(" +1e3 "), 1000.0);
    EXPECT_EQ(*parseDouble("-0.5"), -0.5);
    EXPECT_FALSE(parseDouble("3,250"));
    EXPECT_FALSE(parseDouble(""));
    EXPECT_FALSE(parseDouble("1.5x"));
    EXPECT_FALSE(parseDouble("+-1"));
    EXPECT_EQ(formatShortest(3.25), "3.25");
    EXPECT_EQ(*parseInt("42"), 42);
    EXPECT_FALSE(parseInt("4.2"));
    // The prefix form stops at the first character that cannot belong to the number and reports
    // how many it used: "12.5" is 4.
    auto [v, used] = parseDoublePrefix("12.5abc");
    EXPECT_EQ(v, 12.5);
    EXPECT_EQ(used, 4u);
    // setlocale returns null when the system lacks that locale. The checks then ran in the locale
    // already set, and there is nothing to put back.
    if (fr) std::setlocale(LC_ALL, "C");
}

TEST(Parallel, ChunksCoverTheRangeOnceAndRethrow) {
    for (int64_t n : {0, 1, 5, 17, 1000}) {
        // Includes more chunks than items and an empty range.
        for (int chunks : {1, 2, 3, 16}) {
            // Atomic counters, so an index handed to two chunks at once shows as 2 instead of a
            // lost update.
            std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
            std::vector<int64_t> firsts(static_cast<size_t>(chunks), -1);
            parallelChunks(n, chunks, [&](int c, int64_t b, int64_t e) {
                // Each chunk writes only its own slot, so the vector needs no lock.
                firsts[size_t(c)] = b;
                for (int64_t i = b; i < e; ++i) hits[size_t(i)]++;
            });
            for (auto& h : hits) EXPECT_EQ(h.load(), 1);
            // Chunks are contiguous and in order.
            for (int c = 1; c < chunks && c < n; ++c) EXPECT_GT(firsts[size_t(c)], firsts[size_t(c - 1)]);
        }
    }
    // An exception thrown inside one chunk has to come out of the call itself, with its type kept.
    EXPECT_THROW(parallelChunks(10, 4, [](int c, int64_t, int64_t) {
                     if (c == 2) throw std::runtime_error("x");
                 }),
                 std::runtime_error);
}

// Loops run back to back, nested inside one another and from two threads at
// once: every index exactly once, whichever threads ran it.
TEST(Parallel, NestedAndConcurrentLoopsCoverEveryIndex) {
    // Adds up 0 to n - 1 with one partial sum per chunk. A skipped or repeated index above 0
    // changes the total, which should be n(n - 1)/2.
    auto sumOfLoop = [](int64_t n, int chunks) {
        std::vector<int64_t> partial(static_cast<size_t>(chunks), 0);
        parallelChunks(n, chunks, [&](int c, int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) partial[size_t(c)] += i;
        });
        int64_t s = 0;
        for (int64_t v : partial) s += v;
        return s;
    };
    std::atomic<int64_t> nested{0};
    parallelChunks(8, 4, [&](int, int64_t b, int64_t e) {
        // Each outer index starts a loop of its own from inside a running chunk; a pool that
        // waited for free workers here could hang.
        for (int64_t i = b; i < e; ++i) nested += sumOfLoop(100 + i, 3);
    });
    int64_t expected = 0;
    // The inner loop of length 100 + i sums to (100 + i)(99 + i)/2, which is 4950 for i = 0.
    for (int64_t i = 0; i < 8; ++i) expected += (100 + i) * (99 + i) / 2;
    EXPECT_EQ(nested.load(), expected);

    std::atomic<int> wrong{0};
    auto hammer = [&](int64_t n) {
        // Lengths and chunk counts (2 to 8) change each round, so state left over from the
        // previous loop would give a wrong sum. Failures are counted atomically because both
        // threads report them.
        for (int k = 0; k < 300; ++k)
            if (sumOfLoop(n + k, 2 + k % 7) != (n + k) * (n + k - 1) / 2) ++wrong;
    };
    std::thread other(hammer, 500);
    hammer(1000);
    other.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A process limited to some processors (taskset, a container) counts those.
TEST(Parallel, ProcessorCountFollowsTheAffinity) {
    cpu_set_t saved;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Takes the first processor from the saved set, since processor 0 may not be among those
    // allowed here.
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &saved)) {
            CPU_SET(c, &one);
            break;
        }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(activeProcessorCount(), 1);
    ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
    // After the mask is restored the count must rise again, so a value remembered from the first
    // call would fail on a machine with more than one processor allowed.
    EXPECT_EQ(activeProcessorCount(), CPU_COUNT(&saved));
}

TEST(Parallel, ChunkCountsFollowProcessorCount) {
    struct Case {
        int p, filters, projector;
    };
    // The expected filter counts fit p - 1 held between 2 and 16, and the projector counts fit p
    // capped at 16: 8 gives 7 and 8, 32 gives 16 and 16.
    for (const Case c : {Case{1, 2, 1}, Case{2, 2, 2}, Case{4, 3, 4}, Case{8, 7, 8}, Case{32, 16, 16}}) {
        setProcessorCountForTesting(c.p);
        EXPECT_EQ(filterChunkCount(), c.filters) << c.p;
        EXPECT_EQ(projectorWorkerCount(), c.projector) << c.p;
    }
    setProcessorCountForTesting(0);
}

TEST(Env, OverlayComesBeforeTheProcessEnvironment) {
    ::setenv("QUARLIS_TEST_ENV", "real", 1);
    EXPECT_EQ(*getEnv("QUARLIS_TEST_ENV"), "real");
    setEnvVar("QUARLIS_TEST_ENV", "mine");
    EXPECT_TRUE(envIs("QUARLIS_TEST_ENV", "mine"));
    // nullopt hides the variable instead of uncovering the real one: the process still holds
    // "real", yet neither getEnv nor the child's list may show it.
    setEnvVar("QUARLIS_TEST_ENV", std::nullopt);
    EXPECT_FALSE(getEnv("QUARLIS_TEST_ENV"));
    setEnvVar("QUARLIS_TEST_CHILD", "42");
    auto env = childEnvironment();
    EXPECT_NE(std::find(env.begin(), env.end(), "QUARLIS_TEST_CHILD=42"), env.end());
    EXPECT_EQ(std::find(env.begin(), env.end(), "QUARLIS_TEST_ENV=real"), env.end());

    // The child sees the overlay.
    ChildCommand command;
    // The shell expands the variable, so the captured text comes from the environment the child
    // really received.
    command.argv = {"sh", "-c", "printf %s \"$QUARLIS_TEST_CHILD\""};
    command.out = ChildCommand::Out::Capture;
    EXPECT_EQ(runChild(command).stdoutText, "42");
    setEnvVar("QUARLIS_TEST_CHILD", std::nullopt);
}

TEST(AtomicFile, ReplacesOnlyOnCommit) {
    const std::string dir = tempDir();
    const std::string path = dir + "/out.txt";
    ASSERT_TRUE(writeFileAtomically(path, "old"));
    {
        AtomicFile f(path);
        ASSERT_TRUE(f.ok());
        // So small a piece stays in the buffer, and the destructor closes and unlinks the
        // temporary without flushing it.
        f.write("new content");
        // Dropped without commit: the old file stays and no temporary is left.
    }
    std::string text;
    ASSERT_TRUE(readWholeFile(path, text));
    EXPECT_EQ(text, "old");
    // Counts the folder's entries, hidden ones included, so a leftover temporary with its leading
    // dot would make it 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    {
        AtomicFile f(path);
        // At 20 MiB this is over the direct-write threshold, so write() flushes the buffer and
        // hands the data straight to the file.
        std::string big(20u << 20, 'a');  // past the buffer, written in pieces
        ASSERT_TRUE(f.write(big));
        ASSERT_TRUE(f.commit());
    }
    ASSERT_TRUE(readWholeFile(path, text));
    EXPECT_EQ(text.size(), 20u << 20);
    // A folder that does not exist cannot take the file.
    EXPECT_FALSE(writeFileAtomically(dir + "/missing/x.txt", "x"));
    std::filesystem::remove_all(dir);
}

TEST(JsonWriter, SortedKeysNumbersAndFailures) {
    JsonValue::Object inner{{"b", 2}, {"a", JsonValue::Array{1.5, -0.0, true, JsonValue()}}};
    JsonValue doc(JsonValue::Object{{"z", "x\"\\\n\x01"}, {"A", 1e-7}, {"m", inner}, {"e", JsonValue::Array{}}});
    EXPECT_EQ(doc.text(false), R"({"A":1e-07,"e":[],"m":{"a":[1.5,0,true,null],"b":2},"z":"x\"\\\n\u0001"})");
    EXPECT_EQ(JsonValue(JsonValue::Object{{"k", JsonValue::Array{1, 2}}}).text(true), "{\n  \"k\" : [\n    1,\n    2\n  ]\n}");
    // A number JSON cannot hold fails the whole text.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL})
        EXPECT_THROW(JsonValue(JsonValue::Array{1, bad}).text(false), JsonEncodingError);
    // Half away from zero, not to even; the French locale never shows.
    std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
    struct Case {
        double v;
        int decimals;
        // 0.125 at 2 decimals is 12.5 hundredths, which goes to 13; the negative value mirrors it.
        double want;
    } cases[] = {{0.125, 2, 0.13}, {-0.125, 2, -0.13}, {2.5, 0, 3}, {0.0005, 3, 0.001}, {-1.2344, 3, -1.234}};
    for (const Case& c : cases) EXPECT_EQ(roundHalfAway(c.v, c.decimals), c.want) << c.v;
    // The rounded double must also print short, with no trailing digits from the scaling.
    EXPECT_EQ(JsonValue(roundHalfAway(0.028284, 3)).text(false), "0.028");
    std::setlocale(LC_NUMERIC, "C");
}

TEST(ByteReader, BoundsAndOverflowChecks) {
    const uint8_t bytes[] = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 9};
    ByteReader r(bytes, sizeof bytes);
    EXPECT_EQ(r.u32(), 1u);
    EXPECT_EQ(r.i32(), -1);
    // One byte is left, so the two-byte read throws. It must not move the position, or the u8
    // below would not find the 9.
    EXPECT_THROW(r.u16(), TruncatedInput);
    EXPECT_EQ(r.u8(), 9);
    EXPECT_THROW(r.skip(1), TruncatedInput);
    EXPECT_FALSE(checkedAdd(UINT64_MAX, 1));
    EXPECT_FALSE(checkedMul(uint64_t(1) << 40, uint64_t(1) << 40));
    EXPECT_TRUE(rangeFits(4, 5, 9));
    EXPECT_FALSE(rangeFits(5, 5, 9));
    // Adding these as offset + length would wrap round to 1 and seem to fit in 9.
    EXPECT_FALSE(rangeFits(UINT64_MAX, 2, 9));
    ByteWriter w;
    w.u16(0x0102);
    w.f64(1.5);
    // The reader looks directly into the writer's vector, so nothing may be appended to it while
    // this reader is in use.
    ByteReader back(w.buffer());
    EXPECT_EQ(back.u16(), 0x0102);
    EXPECT_EQ(back.f64(), 1.5);
}

TEST(Lignes, AllBreakKinds) {
    EXPECT_EQ(lignes("a\nb\r\nc\rd", true), (std::vector<std::string>{"a", "b", "c", "d"}));
    // With true, empty lines are dropped. With false they are kept, as the next case shows.
    EXPECT_EQ(lignes("a\n\n\r\nb\n", true), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(lignes("a\n\nb", false), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(lignes("", true).empty());
}

TEST(MappedFile, ReadsWholeFilesAndRefusesFolders) {
    const std::string dir = tempDir();
    ASSERT_TRUE(writeFileAtomically(dir + "/f", "abc"));
    ASSERT_TRUE(writeFileAtomically(dir + "/empty", ""));
    MappedFile f;
    ASSERT_TRUE(f.open(dir + "/f"));
    EXPECT_EQ(f.size(), 3u);
    EXPECT_EQ(f.bytes()[2], 'c');
    // The same object is opened again. An empty file counts as a success of size 0, which sets it
    // apart from the refusals below.
    ASSERT_TRUE(f.open(dir + "/empty"));
    EXPECT_EQ(f.size(), 0u);
    EXPECT_FALSE(f.open(dir));
    EXPECT_FALSE(f.open(dir + "/none"));
    std::filesystem::remove_all(dir);
}

TEST(Subprocess, ArgumentsStreamsAndExitCodes) {
    ChildCommand command;
    // An argument with shell characters reaches the child unchanged.
    command.argv = {"printf", "%s|%s", "a b;$(x)", "c"};
    command.out = ChildCommand::Out::Capture;
    auto r = runChild(command);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.stdoutText, "a b;$(x)|c");
    EXPECT_EQ(r.exitCode, 0);

    std::vector<std::string> lines;
    ChildCommand err;
    // The last line has no newline and must still be delivered; the carriage return is removed
    // along with the newline.
    err.argv = {"sh", "-c", "echo one >&2; printf 'two\\r\\nthree' >&2; exit 7"};
    err.onStderrLine = [&](const std::string& l) { lines.push_back(l); };
    r = runChild(err);
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));

    ChildCommand in;
    in.argv = {"cat"};
    in.out = ChildCommand::Out::Capture;
    // 1 MiB is more than a pipe holds by default. cat stops reading once its output pipe is full,
    // so the parent must read while it writes or both would wait for ever.
    in.stdinData = std::string(1 << 20, 'z');
    EXPECT_EQ(runChild(in).stdoutText.size(), size_t(1) << 20);

    ChildCommand missing;
    missing.argv = {"quarlis-no-such-program"};
    EXPECT_FALSE(runChild(missing).started);
}

// A child asked to yield runs that much nicer than its parent, at most 19.
TEST(Subprocess, NicenessAddedToTheCallers) {
    // getpriority can return -1 as a real niceness, so only errno, cleared beforehand, tells an
    // error apart.
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    struct Case {
        int niceness, expected;
    };
    // A negative request leaves the child at the caller's own level, and 50 stops at 19.
    for (const Case c : {Case{0, own}, Case{3, std::min(19, own + 3)}, Case{-5, own}, Case{50, 19}}) {
        SCOPED_TRACE(c.niceness);
        ChildCommand command;
        command.argv = {"nice"};  // with no argument, prints its own niceness
        command.out = ChildCommand::Out::Capture;
        command.niceness = c.niceness;
        const auto r = runChild(command);
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.stdoutText, std::to_string(c.expected) + "\n");
    }
    // The caller keeps its own.
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), own);
}

// The processor time of the child and what it waited for; a wait costs none.
TEST(Subprocess, ProcessorTimeOfTheChild) {
    ChildCommand busy;
    // The loop runs in an inner shell, so its time counts only if descendants the child waited for
    // are included.
    busy.argv = {"sh", "-c", "sh -c 'i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done'"};
    const auto r = runChild(busy);
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_GT(r.cpuSeconds, 0.05);
    ChildCommand idle;
    idle.argv = {"sleep", "0.5"};
    // Half a second of sleep takes almost no processor time; a result measured by the clock would
    // exceed the limit.
    EXPECT_LT(runChild(idle).cpuSeconds, 0.25);
}

namespace {

bool processGoneNow(const std::string& pidFile) {
    std::ifstream in(pidFile);
    long pid = 0;
    // A missing or unfinished pid file is not taken as proof that the process has gone.
    if (!(in >> pid) || pid <= 0) return false;
    // A killed grandchild is reaped by whoever adopted it, maybe later: a
    // zombie (state Z) runs no more.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The name in parentheses may itself contain spaces or brackets, so the search starts from the
    // end. The state letter is two places after the last bracket: in "123 (sh) Z" the bracket is
    // at 7 and the Z at 9.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A killed grandchild dies when the system next runs it: a moment on a busy machine.
bool processGone(const std::string& pidFile) {
    // Up to 200 tries 10 ms apart, about two seconds, well below the 30 seconds the test children
    // sleep. A child that merely finished its sleep cannot pass as one that was stopped.
    for (int i = 0; i < 200; ++i) {
        if (processGoneNow(pidFile)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

// However the parent ends, its child is told to end (and a plain child
// leaves on that signal); the streams it was given stay what was asked.
TEST(Subprocess, ChildEndsWithItsParent) {
    // The forked parent writes where this process reads: no re-run of the test.
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::string dir = tempDir();
    for (const bool limited : {false, true}) {
        // Each round has its own file, so the second cannot pick up the pid of the first.
        const std::string pidFile = dir + "/child" + (limited ? "-limited" : "");
        auto parent = [&] {
            ChildCommand c;
            // The word after the script becomes $0 and the path $1. exec keeps the process id, so
            // the number written is that of the sleep itself.
            c.argv = {"sh", "-c", "echo $$ > \"$1\"; exec sleep 30", "sh", pidFile};
            // Longer than the 30-second sleep, so the time limit cannot be what ends the child.
            if (limited) c.timeoutSeconds = 60;
            c.onStarted = [&](int) {
                // Waits, at most about five seconds, for the pid file; killed any sooner, the
                // parent could leave nothing to check.
                for (int i = 0; i < 500 && !std::filesystem::exists(pidFile); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                // SIGKILL cannot be caught, so no destructor or handler in the parent gets to
                // clean up the child.
                std::raise(SIGKILL);
            };
            runChild(c);
        };
        // EXPECT_EXIT runs the lambda in a forked process, so the signal ends that copy and not
        // the test program.
        EXPECT_EXIT(parent(), ::testing::KilledBySignal(SIGKILL), "");
        EXPECT_TRUE(processGone(pidFile)) << (limited ? "limited" : "plain");
    }
    std::filesystem::remove_all(dir);
}

TEST(Subprocess, TimeLimitStopsTheWholeGroupAndStreamsOutput) {
    const std::string dir = tempDir();
    // The child starts a grandchild that would outlive it, then both sleep.
    ChildCommand slow;
    // The background sleep inherits the output pipe and would hold it open for 30 seconds.
    // Stopping only the shell would leave a reader waiting for the end of the stream.
    slow.argv = {"sh", "-c", "sleep 30 & echo $! > \"$1/grand\"; echo $$ > \"$1/child\"; echo started; wait", "sh",
                 dir};
    slow.out = ChildCommand::Out::Stream;
    std::string streamed;
    slow.onStdoutChunk = [&](std::string_view s) { streamed += s; };
    slow.timeoutSeconds = 0.6;
    const auto start = std::chrono::steady_clock::now();
    auto r = runChild(slow);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(streamed, "started\n");
    EXPECT_GE(took, 0.6);
    // One second of slack for stopping the group, far less than the grandchild's sleep.
    EXPECT_LT(took, 1.6);
    EXPECT_TRUE(processGone(dir + "/child"));
    EXPECT_TRUE(processGone(dir + "/grand"));

    // A child that ignores the terminate request is killed after the grace.
    ChildCommand stubborn;
    // An ignored signal stays ignored in the programs the shell starts, so a terminate request
    // ends neither the loop nor its short sleeps.
    stubborn.argv = {"sh", "-c", "trap '' TERM; echo $$ > \"$1/child\"; while :; do sleep 0.05; done", "sh", dir};
    stubborn.err = ChildCommand::Err::Discard;
    stubborn.timeoutSeconds = 0.3;
    r = runChild(stubborn);
    EXPECT_TRUE(r.timedOut);
    EXPECT_TRUE(processGone(dir + "/child"));

    // Within the limit: the status and every chunk, as without one.
    ChildCommand quick;
    quick.argv = {"sh", "-c", "printf 'a\\nb'; sleep 0.1; printf c; exit 3"};
    quick.out = ChildCommand::Out::Stream;
    streamed.clear();
    quick.onStdoutChunk = [&](std::string_view s) { streamed += s; };
    quick.timeoutSeconds = 10;
    r = runChild(quick);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 3);
    // Chunks may be split anywhere, so only their concatenation is compared. Streamed text goes to
    // the callback, and stdoutText stays empty.
    EXPECT_EQ(streamed, "a\nbc");
    EXPECT_EQ(r.stdoutText, "");

    // No output at all: the limit holds while the exit is awaited.
    ChildCommand silent;
    silent.argv = {"sleep", "30"};
    silent.err = ChildCommand::Err::Discard;
    silent.timeoutSeconds = 0.2;
    r = runChild(silent);
    EXPECT_TRUE(r.timedOut);
    // Death by a signal is reported the way shells do, as 128 plus its number: 143 for SIGTERM. It
    // also shows that sleep ended on the first request, without the harder kill.
    EXPECT_EQ(r.exitCode, 128 + SIGTERM);
    std::filesystem::remove_all(dir);
}

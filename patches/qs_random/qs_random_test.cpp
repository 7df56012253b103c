/*
 * Checks the draws and sorts of qs_random first on cases worked out by hand, then against a
 * separate oracle program. The hand cases replay raw MT19937 outputs from a second generator with
 * the same seed, or list the exact comparisons a sort makes. The oracle test builds one text of
 * commands while Ours writes the answer expected to each, and the two outputs must match as whole
 * texts. A command and its counterpart must therefore be added together and in the same order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <sstream>

#include "patches/qs_random/qs_random.h"
#include "testing/peers.h"
#include "testing/build_paths.h"

using quarlis::testing::runPeer;
using Pair = std::pair<uint64_t, uint64_t>;

namespace {

// MT19937 that counts the outputs consumed.
struct CountingGen {
    std::mt19937 g;
    int used = 0;
    explicit CountingGen(uint32_t seed) : g(seed) {}
    uint32_t operator()() {
        ++used;
        // The result type of std::mt19937 may be wider than 32 bits, so the value is narrowed
        // here.
        return uint32_t(g());
    }
};

// What our routines print for one oracle command, in the oracle's format.
struct Ours {
    std::ostringstream out;

    // The extra output printed after the draws shows where the generator stands: a draw that
    // consumed one output too many would change this line even if the drawn values agreed.
    void draw(uint32_t seed, uint64_t a, uint64_t b, int count) {
        std::mt19937 g(seed);
        for (int i = 0; i < count; ++i) out << qs_random::uniforme(g, a, b) << "\n";
        out << "next " << uint32_t(g()) << "\n";
        out << "end\n";
    }
    // Takes its own copy to sort. The log holds payloads rather than keys, because payloads are
    // distinct in the inputs used here while keys repeat, so it tells which of two equal elements
    // was compared.
    void sortPairs(std::vector<Pair> v, bool heap) {
        std::vector<Pair> log;
        auto less = [&](const Pair& x, const Pair& y) {
            // Argument order matters: less(x, y) and less(y, x) are different entries, as they are
            // in the oracle's log.
            log.emplace_back(x.second, y.second);
            return x.first < y.first;
        };
        // The oracle's "heap" command runs make_heap then sort_heap; heapSort has to match the
        // comparisons of both phases together.
        if (heap) qs_random::tri::detail::heapSort(v.begin(), v.end(), less);
        else qs_random::tri::sort(v.begin(), v.end(), less);
        for (auto& p : v) out << p.second << " ";
        out << "\nlog " << log.size() << "\n";
        for (auto& l : log) out << l.first << " " << l.second << "\n";
        out << "end\n";
    }
    void sortTimes(const std::vector<double>& t) {
        std::vector<int32_t> idx(t.size());
        // Starts from 0..n-1 as the oracle does; another starting order would change the log and
        // the order of equal times.
        std::iota(idx.begin(), idx.end(), 0);
        std::vector<std::pair<int32_t, int32_t>> log;
        auto less = [&](int32_t a, int32_t b) {
            log.emplace_back(a, b);
            return t[size_t(a)] < t[size_t(b)];
        };
        qs_random::tri::sort(idx.begin(), idx.end(), less);
        for (auto i : idx) out << i << " ";
        out << "\nlog " << log.size() << "\n";
        for (auto& l : log) out << l.first << " " << l.second << "\n";
        out << "end\n";
    }
};

std::string pairsCommand(const char* cmd, const std::vector<Pair>& v) {
    std::ostringstream s;
    // The count goes first because the oracle reads exactly that many pairs; an empty list is the
    // header line alone.
    s << cmd << " " << v.size() << "\n";
    for (auto& p : v) s << p.first << " " << p.second << "\n";
    return s.str();
}

// Inputs of the sort comparison: shapes that reach every branch.
std::vector<std::vector<Pair>> sortInputs() {
    std::vector<std::vector<Pair>> inputs;
    // The keys come from raw generator outputs and a modulo, not from a standard distribution, so
    // every standard library builds the same inputs.
    std::mt19937 rng(2024);
    const size_t sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 12, 23, 24, 25, 31, 64, 127, 128, 129, 130, 200, 257, 1000, 4000};
    for (size_t n : sizes) {
        std::vector<Pair> random, fewKeys, sorted, reversed, organ, equal;
        for (size_t i = 0; i < n; ++i) {
            // The payload is the element's starting position, which makes the final order of equal
            // keys visible.
            random.emplace_back(rng() % 1000003, i);
            fewKeys.emplace_back(rng() % 7, i);
            sorted.emplace_back(i, i);
            reversed.emplace_back(n - i, i);
            // Rises then falls: for n = 6 the keys are 0, 1, 2, 3, 2, 1.
            organ.emplace_back(i < n / 2 ? i : n - i, i);
            equal.emplace_back(5, i);
        }
        for (auto* v : {&random, &fewKeys, &sorted, &reversed, &organ, &equal}) inputs.push_back(*v);
    }
    // Sorted except a few displaced elements: the early-exit insertion passes.
    std::vector<Pair> nearly;
    for (size_t i = 0; i < 300; ++i) nearly.emplace_back(i, i);
    std::swap(nearly[10], nearly[250]);
    std::swap(nearly[40], nearly[41]);
    inputs.push_back(nearly);
    return inputs;
}

}  // namespace

TEST(Uniforme, EdgeCases) {
    struct Case {
        const char* name;
        uint64_t a, b;
        // Generator outputs taken by one attempt, rejected or not; 0 marks the case where a single
        // value is possible and nothing is drawn.
        int outputsPerAttempt;
    };
    const Case cases[] = {
        {"a = b", 7, 7, 0},
        {"one bit", 0, 1, 1},
        {"n = 3 rejects a low pair of 3", 0, 2, 1},
        {"n = 2^32: never rejected", 10, 10 + (uint64_t(1) << 32) - 1, 1},
        {"n = 2^32 + 1: 33 bits in two outputs", 0, uint64_t(1) << 32, 2},
        {"whole 64-bit range", 0, UINT64_MAX, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingGen g(5489), ref(5489);
        const uint64_t v = qs_random::uniforme(g, c.a, c.b);
        EXPECT_GE(v, c.a);
        EXPECT_LE(v, c.b);
        // Leaves before the modulo below, which would divide by zero.
        if (c.outputsPerAttempt == 0) {
            EXPECT_EQ(v, 7u);
            EXPECT_EQ(g.used, 0);
            continue;
        }
        // A rejected attempt is repeated whole, so the total stays a multiple of the outputs per
        // attempt.
        EXPECT_EQ(g.used % c.outputsPerAttempt, 0);
    }
    // The exact composition of the two-output draws.
    {
        std::mt19937 g(5489), ref(5489);
        const uint64_t o1 = ref(), o2 = ref();
        // The first output is the high half, the second the low half.
        EXPECT_EQ(qs_random::uniforme(g, 0, UINT64_MAX), (o1 << 32) + o2);
        // Both generators have now consumed two outputs, so ref gives the very output this draw
        // takes; a range of 2^32 values is that output plus the lower bound.
        EXPECT_EQ(qs_random::uniforme(g, 10, 10 + (uint64_t(1) << 32) - 1), 10 + uint64_t(ref()));
    }
    {
        // n = 3: outputs whose low two bits are 3 are skipped.
        std::mt19937 g(1), ref(1);
        for (int k = 0; k < 50; ++k) {
            uint64_t expected;
            do {
                expected = ref() & 3u;
            } while (expected == 3);
            EXPECT_EQ(qs_random::uniforme(g, 0, 2), expected);
        }
    }
    {
        std::mt19937 g(9), ref(9);
        for (int k = 0; k < 50; ++k) {
            uint64_t expected;
            do {
                const uint64_t o1 = ref(), o2 = ref();
                // 33 bits are split as the low 16 of the first output, placed on top, and the low
                // 17 of the second. With 0x8000 on top the value is 2^32 plus the second part, so
                // it is accepted only when that part is 0; nearly half of the attempts are
                // rejected.
                expected = ((o1 & 0xFFFF) << 17) + (o2 & 0x1FFFF);
            } while (expected > (uint64_t(1) << 32));
            EXPECT_EQ(qs_random::uniforme(g, 0, uint64_t(1) << 32), expected);
        }
    }
}

TEST(Tri, NetworksCompareInTheFixedOrder) {
    struct Case {
        std::vector<int> in;
        std::vector<std::pair<int, int>> compares;  // values compared, in order
        std::vector<int> out;
    };
    // In {2, 1, 3}, 1 < 2 holds and 3 < 1 does not, so the first two swap and 3 must still be
    // compared with the new middle, 2. In {3, 2, 1} both comparisons hold, so swapping the ends
    // finishes the sort without a third.
    const Case cases[] = {
        {{2, 1, 3}, {{1, 2}, {3, 1}, {3, 2}}, {1, 2, 3}},
        {{1, 2, 3}, {{2, 1}, {3, 2}}, {1, 2, 3}},
        {{3, 2, 1}, {{2, 3}, {1, 2}}, {1, 2, 3}},
        {{1, 3, 2}, {{3, 1}, {2, 3}, {2, 1}}, {1, 2, 3}},
        {{4, 3, 2, 1}, {{3, 4}, {2, 3}, {1, 4}, {1, 3}, {1, 2}}, {1, 2, 3, 4}},
        {{9}, {}, {9}},
        {{}, {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<int> v = c.in;
        std::vector<std::pair<int, int>> log;
        auto less = [&](int x, int y) {
            log.emplace_back(x, y);
            return x < y;
        };
        qs_random::tri::sort(v.begin(), v.end(), less);
        EXPECT_EQ(v, c.out);
        EXPECT_EQ(log, c.compares);
    }
    // The budget is twice the whole part of log2(n): for 1000 that is 2 * 9 = 18.
    EXPECT_EQ(qs_random::tri::depthBudget(1), 0);
    EXPECT_EQ(qs_random::tri::depthBudget(2), 2);
    EXPECT_EQ(qs_random::tri::depthBudget(1000), 18);
}

TEST(Tri, DepthBudgetSpentFallsBackToHeapSort) {
    // A zero budget on a long range sorts by heap sort alone.
    std::vector<Pair> v;
    std::mt19937 rng(3);
    for (uint64_t i = 0; i < 500; ++i) v.emplace_back(rng() % 50, i);
    std::vector<Pair> a = v, b = v;
    auto less = [](const Pair& x, const Pair& y) { return x.first < y.first; };
    qs_random::tri::introsort(a.begin(), a.end(), less, 0, true);
    qs_random::tri::detail::heapSort(b.begin(), b.end(), less);
    // Pairs are compared with their payloads: 500 elements share at most 50 keys, so the order
    // among equal keys must match as well.
    EXPECT_EQ(a, b);
    EXPECT_TRUE(std::is_sorted(a.begin(), a.end(), less));
}

// libc++ 19 implements the same draw and sort: every value, every comparison
// and the final order of equal keys must agree with it.
TEST(QsRandom, AgreesWithLibcxx) {
    ASSERT_FALSE(quarlis::testing::libcxxOracle().empty()) << "clang++-19 and libc++-19-dev are needed (scripts/install-deps)";
    std::ostringstream cmds;
    Ours ours;
    struct Draw {
        uint32_t seed;
        uint64_t a, b;
    };
    // Includes one-value, power-of-two and just-over-a-power ranges, below and above 32 bits. For
    // {31, 100, 100} the "next" line must show the generator's first output, since nothing was
    // drawn.
    const Draw draws[] = {
        {5489, 0, 1}, {5489, 0, 2}, {7, 3, 9}, {11, 0, 1000}, {13, 10, 10 + (uint64_t(1) << 32) - 1},
        {17, 0, uint64_t(1) << 32}, {19, 0, (uint64_t(1) << 33) + 5}, {23, 5, (uint64_t(1) << 63) + 12345},
        {29, 0, UINT64_MAX}, {31, 100, 100}, {37, 0, (uint64_t(1) << 40) - 1},
    };
    for (const auto& d : draws) {
        cmds << "draw " << d.seed << " " << d.a << " " << d.b << " 64\n";
        ours.draw(d.seed, d.a, d.b, 64);
    }
    for (const auto& in : sortInputs()) {
        cmds << pairsCommand("sort", in);
        ours.sortPairs(in, false);
    }
    for (size_t n : {0, 1, 2, 7, 100, 513}) {
        std::vector<Pair> v;
        // 7919 leaves 2 modulo 13, so the keys run 0, 2, 4, ..., 12, 1, 3, ... and repeat after 13
        // elements; only the sizes 100 and 513 contain equal keys.
        for (size_t i = 0; i < n; ++i) v.emplace_back((i * 7919) % 13, i);
        cmds << pairsCommand("heap", v);
        ours.sortPairs(v, true);
    }
    {
        // Point times with many equal values, as a sweep's points have.
        std::mt19937 rng(77);
        std::vector<double> t;
        for (int i = 0; i < 3000; ++i) t.push_back(double(rng() % 400) * 1e-4);
        std::ostringstream s;
        s << "time " << t.size() << "\n";
        for (double x : t) s << x << "\n";  // exactly representable tenths of a millisecond are not needed:
        cmds << s.str();                     // both sides read the same text back
        std::vector<double> parsed;
        std::istringstream back(s.str());
        std::string word;
        size_t n;
        // Steps over the command word and the count to reach the times.
        back >> word >> n;
        for (size_t i = 0; i < n; ++i) {
            double x;
            back >> x;
            parsed.push_back(x);
        }
        ours.sortTimes(parsed);
    }
    // One oracle process answers all the commands, read from its standard input.
    auto run = runPeer({quarlis::testing::libcxxOracle()}, "clang-19 libc++-19-dev", cmds.str());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string mine = ours.out.str();
    if (run.out != mine) {
        // Point at the first differing line rather than dumping megabytes.
        std::istringstream a(run.out), b(mine);
        std::string la, lb;
        // Counts the lines that agree, so the reported number starts from 0.
        int line = 0;
        while (std::getline(a, la) && std::getline(b, lb) && la == lb) ++line;
        quarlis::testing::writeFile("oracle.out", run.out);
        quarlis::testing::writeFile("ours.out", mine);
        FAIL() << "first difference at output line " << line << ": libc++ '" << la << "' ours '" << lb << "'";
    }
}

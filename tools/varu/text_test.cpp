/*
 * Checks the text helpers through tables of inputs and expected results, with SCOPED_TRACE naming
 * the failing row. The message cases probe the byte limit with characters placed on either side of
 * it. The formatting test changes the process-wide locale and restores it at the end.
 */
#include "tools/varu/text.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <climits>
#include <cmath>

using namespace gorran;

TEST(GorranText, MessageCleanUp) {
    struct Case {
        const char* name;
        const char* in;
        std::string out;
    };
    const std::string a219(219, 'a'), a218(218, 'a'), a300(300, 'x');
    // Rows pair by index with inputs below, which supplies the text actually passed; the last
    // three leave in null because their strings are built afterwards.
    const Case cases[] = {
        {"no text", nullptr, "?"},
        {"line ends become spaces", "ligne 1\r\nligne 2\rfin\n", "ligne 1  ligne 2 fin "},
        {"long ASCII cut at 220 bytes", a300.c_str(), std::string(220, 'x')},
        {"two-byte character across the cut dropped whole", nullptr, a219},
        {"two-byte character ending at the cut kept", nullptr, a218 + "é"},
        {"four-byte character across the cut dropped whole", nullptr, a218},
    };
    // The two bytes of é sit at offsets 219 and 220, so the cut steps back once, to 219. In
    // across4 the character fills 218 to 221 and the cut steps back twice, to 218.
    const std::string across2 = a219 + "é" + "suite";
    const std::string ending2 = a218 + "é" + "suite";
    const std::string across4 = a218 + "\xF0\x9F\x93\x8D" + "suite";
    const char* inputs[] = {cases[0].in, cases[1].in, cases[2].in, across2.c_str(), ending2.c_str(), across4.c_str()};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string got = cleanMessage(inputs[i]);
        EXPECT_EQ(got, cases[i].out);
        EXPECT_LE(got.size(), 220u);
    }
}

TEST(GorranText, FormatsInTheCLocaleWhateverTheProcessLocale) {
    const char* previous = setlocale(LC_ALL, nullptr);
    // Copied because a later setlocale call may overwrite the string it returned.
    const std::string saved = previous ? previous : "C";
    ASSERT_NE(setlocale(LC_ALL, "fr_FR.UTF-8"), nullptr) << "fr_FR.UTF-8 missing: run scripts/install-deps";
    // French writes a decimal comma, so the point shows that the C locale was used. 1.25 is exact
    // in binary and the tie rounds to the even digit, 1.2.
    EXPECT_EQ(cfmt("t=%.1f s %zu", 1.25, size_t(3)), "t=1.2 s 3");
    // 600 characters exceed the 512-byte stack buffer and force the second formatting pass.
    EXPECT_EQ(cfmt("%s", std::string(600, 'z').c_str()).size(), 600u);
    setlocale(LC_ALL, saved.c_str());
}

TEST(GorranText, SettingValues) {
    struct D {
        const char* text;
        double value;
    };
    for (const D& c : {D{"0.25", 0.25}, D{"0.25abc", 0.25}, D{" 3", 3}, D{"abc", 0}, D{"", 0}, D{"-1e-1x", -0.1}}) {
        SCOPED_TRACE(c.text);
        EXPECT_DOUBLE_EQ(leadingDouble(c.text), c.value);
    }
    struct I {
        const char* text;
        int value;
    };
    for (const I& c : {I{"5", 5}, I{"5.9", 5}, I{" 12s", 12}, I{"x", 0}, I{"", 0}, I{"-2", -2},
                       I{"99999999999", INT_MAX}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(leadingInt(c.text), c.value);
    }
    struct P {
        const char* text;
        std::vector<double> presses;
    };
    // In the second row 4.5 survives its trailing x, while the empty piece and abc add nothing.
    // The last row shows that times are not sorted.
    for (const P& c : {P{"3.250,7.000,12.500", {3.25, 7.0, 12.5}}, P{" 4.5x,,abc, 6", {4.5, 6}}, P{"", {}},
                       P{"nan,2,inf", {2}}, P{"9,1", {9, 1}}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsePresses(c.text), c.presses);
    }
}

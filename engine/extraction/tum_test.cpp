/*
 * Pins down which TUM lines become poses, using a table of small texts run through parseTUM, then
 * checks what loadTUM makes of missing, empty, badly encoded and valid files written to a
 * temporary folder.
 */
#include <gtest/gtest.h>

#include "engine/core/common/lignes.h"
#include "engine/extraction/tum.h"
#include "testing/peers.h"

using namespace talvex;
using namespace talvex::VaruBridge;

TEST(Tum, LineRules) {
    struct Case {
        const char* name;
        std::string text;
        size_t poses;
        double firstT;
    };
    // Each row gives the expected pose count and the time of the first pose; firstT is not checked
    // when the count is 0.
    const Case cases[] = {
        {"header skipped", "# timestamp tx ty tz qx qy qz qw\n1 2 3 4 0 0 0 1\n", 1, 1},
        {"space before # is not a comment", " #x 1 2 3 4 0 0 0 1\n", 1, 1},
        {"seven numbers skipped", "1 2 3 4 0 0 0\n", 0, 0},
        {"nine numbers: first eight", "5 2 3 4 0 0 0 1 99\n", 1, 5},
        {"a word is dropped before counting", "6 2 word 3 4 0 0 0 1\n", 1, 6},
        {"tabs are not separators", "1\t2\t3\t4\t0\t0\t0\t1\n", 0, 0},
        {"runs of spaces and leading spaces", "   7   2 3  4 0 0 0 1", 1, 7},
        {"CR LF", "1 2 3 4 0 0 0 1\r\n2 2 3 4 0 0 0 1\r\n", 2, 1},
        {"CR alone", "1 2 3 4 0 0 0 1\r2 2 3 4 0 0 0 1\r", 2, 1},
        {"empty", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto poses = parseTUM(c.text);
        ASSERT_EQ(poses.size(), c.poses);
        // With no poses there is no element 0 to read.
        if (c.poses) {
            EXPECT_EQ(poses[0].t, c.firstT);
        }
    }
    auto q = parseTUM("1 0 0 0 2 0 0 2\n");
    EXPECT_EQ(q[0].q.x, 2);  // not normalised
    EXPECT_EQ(q[0].q.w, 2);
    auto p = parseTUM("1 2.5 -3 4e-1 0 0 0 1\n");
    EXPECT_EQ(p[0].p, Vec3(2.5, -3, 0.4));
    // Both CR LF and a lone CR end a line, and the empty line between them is dropped.
    EXPECT_EQ(lignes("A\r\n\nB\r", true), (std::vector<std::string>{"A", "B"}));
}

TEST(Tum, Files) {
    quarlis::testing::TempDir dir;
    EXPECT_FALSE(loadTUM(dir.file("missing.tum")));
    quarlis::testing::writeFile(dir.file("empty.tum"), "");
    EXPECT_TRUE(loadTUM(dir.file("empty.tum"))->empty());
    // The first line alone would give a pose, but the invalid bytes after it must refuse the file
    // as a whole.
    quarlis::testing::writeFile(dir.file("bad.tum"), "1 2 3 4 0 0 0 1\n\xff\xfe\n");
    EXPECT_FALSE(loadTUM(dir.file("bad.tum")));
    quarlis::testing::writeFile(dir.file("ok.tum"), "# header\n1 2 3 4 0 0 0 1\n");
    EXPECT_EQ(loadTUM(dir.file("ok.tum"))->size(), 1u);
}

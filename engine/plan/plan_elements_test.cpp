/*
 * Pins the exact text of the element encoders and the derived geometry of segments and arcs. One
 * table compares whole strings, so a changed digit, separator or member order fails. A second test
 * checks angles, lengths and sampling at their edge cases with plain numbers. The last one joins
 * encoder outputs into a document, writes it to a temporary file and lets a Python process parse
 * it, so that validity is judged by a reader independent of the encoders.
 */
#include "engine/plan/plan_elements.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/peers.h"

namespace talvex::Plan2D {
namespace {

TEST(PlanElements, EncodersWriteTheExactTexts) {
    const float corners[4][3] = {{0, 0, 0}, {1, 0, 0}, {1, 0, 2.5f}, {0, 0, 2.5f}};
    std::vector<std::string> panels;
    // The panel text lands in the vector rather than being returned; the last table row reads it
    // with at(0), which throws if nothing was appended.
    quad(panels, 3, corners);
    struct Case {
        const char* name;
        std::string got, want;
    } cases[] = {
        {"wall thick 0.004", wallJson({{0, 0}, {1, 2}}, {0.004f}, 0), "[0.000,0.000,1.000,2.000,0.00]"},
        {"wall thick 0.2", wallJson({{0, 0}, {1, 2}}, {0.2f}, 0), "[0.000,0.000,1.000,2.000,0.20]"},
        {"wall thick 0", wallJson({{0, 0}, {1, 2}}, {0.0f}, 0), "[0.000,0.000,1.000,2.000]"},
        {"wall thick negative", wallJson({{0, 0}, {1, 2}}, {-1.0f}, 0), "[0.000,0.000,1.000,2.000]"},
        {"wall thick missing", wallJson({{0, 0}, {1, 2}}, {0.3f}, 1), "[0.000,0.000,1.000,2.000]"},
        // The float of 1.2345 lies just above it.
        {"small negative", segJson({{-0.0004f, 0}, {-0.0f, 1.2345f}}), "[-0.000,0.000,-0.000,1.235]"},
        {"door", openingJson({{1, 2}, {1.9f, 2}, false, 0.9f, 2.05f, 0}),
         "{\"a\":[1.000,2.000],\"b\":[1.900,2.000],\"win\":false,\"w\":0.900,\"h\":2.050,\"sill\":0.000,"
         "\"hinge\":false,\"swing\":false}"},
        {"window", openingJson({{0, 0}, {1, 0}, true, 1, 1.2f, 0.9f}),
         "{\"a\":[0.000,0.000],\"b\":[1.000,0.000],\"win\":true,\"w\":1.000,\"h\":1.200,\"sill\":0.900,"
         "\"hinge\":false,\"swing\":false}"},
        {"arc", arcJson({{1, -1}, 2, -0.5f, 1.5f}), "[1.000,-1.000,2.000,-0.500,1.500]"},
        {"roof window", roofWindowJson({{1, 2}, {0, 1}, 0.78f, 1.18f, 0.9f, 0.7f}),
         "[1.000,2.000,0.000,1.000,0.780,1.180,0.900,0.700]"},
        {"room", roomJson({{2, 1.5f}, 12.25f, {{0, 0}, {4, 0}, {4, 3}}}),
         "{\"area\":12.250,\"cx\":2.000,\"cy\":1.500,\"poly\":[0.000,0.000,4.000,0.000,4.000,3.000]}"},
        {"room without outline", roomJson({{0, 0}, 0, {}}), "{\"area\":0.000,\"cx\":0.000,\"cy\":0.000,\"poly\":[]}"},
        {"panel", panels.at(0), "[3,0.000,0.000,0.000,1.000,0.000,0.000,1.000,0.000,2.500,0.000,0.000,2.500]"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trace names
    // the failing row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(PlanElements, DerivedValues) {
    constexpr float pi = 3.14159265f;
    // atan2 gives a half turn here, which must wrap to exactly 0, the angle of the opposite
    // direction.
    EXPECT_EQ((Seg{{0, 0}, {-1, 0}, 0}).angle(), 0.0f);
    // About 0.00001 short of a half turn, still above the wrap threshold, so also exactly 0.
    EXPECT_EQ((Seg{{0, 0}, {-1, 0.00001f}, 0}).angle(), 0.0f);
    EXPECT_NEAR((Seg{{0, 0}, {0, -2}, 0}).angle(), pi / 2, 1e-6);
    EXPECT_NEAR((Seg{{1, 1}, {4, 5}, 0}).len(), 5, 1e-6);
    EXPECT_EQ((Seg{{1, 1}, {3, 5}, 0}).mid(), (Vec2{2, 3}));
    // 0.2 / 0.15 truncates to one piece; the minimum of two makes three points.
    EXPECT_EQ((Arc{{0, 0}, 0.2f, 0, 1}).sampled(0.15f).size(), 3u);
    const Arc quarter{{1, 2}, 3, 0, pi / 2};
    const auto pts = quarter.sampled(0.15f);
    // 3 * 1.5708 / 0.15 = 31.4, so 31 pieces and 32 points. ASSERT guards the back() calls below.
    ASSERT_EQ(pts.size(), 32u);
    // The last sample must sit on the arc's end: centre (1, 2) plus radius 3 straight up is (1,
    // 5).
    EXPECT_NEAR(pts.back().x, 1, 1e-5);
    EXPECT_NEAR(pts.back().y, 5, 1e-5);
    EXPECT_NEAR(quarter.len(), 3 * pi / 2, 1e-5);
    EXPECT_EQ((Arc{{0, 0}, 1, 0, 1}).sampled(0).size(), 3u);  // no unbounded polyline
}

// A level's element arrays read back by another JSON reader keep their values
// and the member order the plan editor relies on.
TEST(PlanElements, PythonReadsTheElementsBackInOrder) {
    Result r;
    r.walls = {{{0, 0}, {4, 0}}, {{4, 0}, {4, 3}}};
    // One thickness for two walls: the second wall's index lies past the list, so it must come out
    // with four numbers.
    r.wallThick = {0.18f};
    r.openings = {{{1, 0}, {1.9f, 0}, false, 0.9f, 2.05f, 0}};
    r.rooms = {{{2, 1.5f}, 12, {{0, 0}, {4, 0}, {4, 3}, {0, 3}}}};
    std::string doc = "{\"walls\":[" + wallJson(r.walls[0], r.wallThick, 0) + "," +
                      wallJson(r.walls[1], r.wallThick, 1) + "],\"openings\":[" + openingJson(r.openings[0]) +
                      "],\"rooms\":[" + roomJson(r.rooms[0]) + "]}";
    quarlis::testing::TempDir dir;
    quarlis::testing::writeFile(dir.file("level.json"), doc);
    // Python dicts keep insertion order, so printing the keys shows the member order in the text.
    // poly[2] is the x of the second vertex, 4.0, because the outline is a flat list.
    const auto run = quarlis::testing::runPython(
        "import json,sys\n"
        "d=json.load(open(sys.argv[1]))\n"
        "print(d['walls'])\n"
        "o=d['openings'][0]; print(list(o.keys())); print(o['w'],o['h'],o['win'],o['hinge'])\n"
        "m=d['rooms'][0]; print(list(m.keys())); print(m['area'],m['poly'][2])\n",
        {dir.file("level.json")}, "python3");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out,
              "[[0.0, 0.0, 4.0, 0.0, 0.18], [4.0, 0.0, 4.0, 3.0]]\n"
              "['a', 'b', 'win', 'w', 'h', 'sill', 'hinge', 'swing']\n"
              "0.9 2.05 False False\n"
              "['area', 'cx', 'cy', 'poly']\n"
              "12.0 4.0\n");
}

}  // namespace
}  // namespace talvex::Plan2D

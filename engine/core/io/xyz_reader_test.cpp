#include "engine/core/io/xyz_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "testing/peers.h"

namespace {

using talvex::PointCloud;
using talvex::CloudReader::parseXYZ;

PointCloud parseText(const std::string& text) {
    return parseXYZ({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

struct Pt {
    float x, y, z;
};

TEST(XyzReader, ColumnsCommentsAndNumberRule) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::string text;
        std::vector<Pt> points;
        std::vector<uint8_t> intensity;                  // empty: none
        std::vector<std::array<uint8_t, 3>> colour;      // empty: none
    };
    const std::vector<Case> cases = {
        {"three numbers", "1 2 3\n", {{1, 2, 3}}, {}, {}},
        {"fourth is intensity", "1 2 3 200\n", {{1, 2, 3}}, {200}, {}},
        {"five: extra columns ignored", "1 2 3 4 5\n", {{1, 2, 3}}, {}, {}},
        {"six: colour clamped and truncated", "1 2 3 300 -5 12.7\n", {{1, 2, 3}}, {}, {{255, 0, 12}}},
        {"seven: colour then intensity", "1 2 3 10 20 30 127.9\n", {{1, 2, 3}}, {127}, {{10, 20, 30}}},
        {"eight and more: the rest ignored", "1 2 3 10 20 30 40 50 60 70\n", {{1, 2, 3}}, {40},
         {{10, 20, 30}}},
        {"pts count line skipped", "2\n1 2 3\n4 5 6\n", {{1, 2, 3}, {4, 5, 6}}, {}, {}},
        {"commas keep one token", "1.5e2,2,3\n", {}, {}, {}},
        {"hash comment", "# 1 2 3\n4 5 6", {{4, 5, 6}}, {}, {}},
        {"blank before hash is no comment", " # 1 2 3\n", {{0, 1, 2}}, {3}, {}},
        {"comment ends only at a line feed", "# a\r1 2 3\n7 8 9\n", {{7, 8, 9}}, {}, {}},
        {"CR, CRLF and no final break", "1 2 3\r4 5 6\r\n\r\n7 8 9", {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {}, {}},
        {"tabs separate", "1\t2\t\t3\n", {{1, 2, 3}}, {}, {}},
        {"leading parts of tokens", "abc .5 2e 1,5\n", {{0, 0.5f, 2}}, {1}, {}},
        {"exponents and signs", "1e2 +2E-1 -3e+1\n", {{100, 0.2f, -30}}, {}, {}},
        {"huge exponents", "0e999 1e999 1e-999\n", {{0, inf, 0}}, {}, {}},
        {"column titles skipped", "X Y Z\n1 2 3\n", {{1, 2, 3}}, {}, {}},
        {"empty", "", {}, {}, {}},
        {"only comments and blank lines", "# x\n\n\r\n#1 2 3", {}, {}, {}},
        // Attributes first seen on a later line are filled for the earlier
        // points (intensity 0, the default colour), and the reverse.
        {"mixed columns keep arrays aligned", "1 2 3\n4 5 6 9\n7 8 9 1 2 3\n",
         {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {0, 9, 0}, {{0, 166, 252}, {0, 166, 252}, {1, 2, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PointCloud cloud = parseText(c.text);
        ASSERT_EQ(cloud.count(), int64_t(c.points.size()));
        ASSERT_EQ(cloud.y.size(), c.points.size());
        ASSERT_EQ(cloud.z.size(), c.points.size());
        for (size_t i = 0; i < c.points.size(); ++i) {
            EXPECT_EQ(cloud.x[i], c.points[i].x) << i;
            EXPECT_EQ(cloud.y[i], c.points[i].y) << i;
            EXPECT_EQ(cloud.z[i], c.points[i].z) << i;
        }
        EXPECT_EQ(cloud.intensity, c.intensity);
        ASSERT_EQ(cloud.red.size(), c.colour.size());
        ASSERT_EQ(cloud.green.size(), c.colour.size());
        ASSERT_EQ(cloud.blue.size(), c.colour.size());
        for (size_t i = 0; i < c.colour.size(); ++i) {
            EXPECT_EQ(cloud.red[i], c.colour[i][0]);
            EXPECT_EQ(cloud.green[i], c.colour[i][1]);
            EXPECT_EQ(cloud.blue[i], c.colour[i][2]);
        }
        EXPECT_TRUE(cloud.normals.empty());
        EXPECT_TRUE(cloud.time.empty());
    }
}

TEST(XyzReader, NumbersFollowTheDigitAccumulation) {
    // Digit-by-digit accumulation, not correctly rounded conversion: the
    // fraction weights are 0.1, 0.1 * 0.1, ... in double precision.
    const std::string digits = "0.123456789012345678";
    double v = 0, f = 0.1;
    for (char ch : digits.substr(2)) {
        v += (ch - '0') * f;
        f *= 0.1;
    }
    const PointCloud c = parseText(digits + " -" + digits + " 16777217.9\n");
    ASSERT_EQ(c.count(), 1);
    EXPECT_EQ(c.x[0], float(v));
    EXPECT_EQ(c.y[0], float(-v));
    EXPECT_EQ(c.z[0], float(16777217.9));
    // A lone minus sign is a negative zero.
    const PointCloud z = parseText("- 1 2\n");
    ASSERT_EQ(z.count(), 1);
    EXPECT_TRUE(std::signbit(z.x[0]));
}

TEST(XyzReader, FileLoading) {
    quarlis::testing::TempDir dir;
    quarlis::testing::writeFile(dir.file("a.pts"), "1\n1.25 -2.5 3 4 5 6 7\n");
    const PointCloud c = talvex::CloudReader::readXYZ(dir.file("a.pts"));
    ASSERT_EQ(c.count(), 1);
    EXPECT_EQ(c.x[0], 1.25f);
    EXPECT_EQ(c.intensity, std::vector<uint8_t>{7});
    EXPECT_EQ(c.red, std::vector<uint8_t>{4});
    EXPECT_THROW(talvex::CloudReader::readXYZ(dir.file("missing.xyz")), talvex::FileSystemError);
    EXPECT_THROW(talvex::CloudReader::readXYZ(dir.path()), talvex::FileSystemError);
}

}  // namespace

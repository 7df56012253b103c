#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/exports/station_tour.h"
#include "testing/peers.h"

namespace {

namespace ST = talvex::StationTour;
using quarlis::testing::readFile;
using quarlis::testing::TempDir;
using talvex::PointCloud;

struct Colour {
    uint8_t r, g, b;
};

void add(PointCloud& c, double x, double y, double z, Colour col = {128, 128, 128}) {
    c.x.push_back(float(x));
    c.y.push_back(float(y));
    c.z.push_back(float(z));
    c.red.push_back(col.r);
    c.green.push_back(col.g);
    c.blue.push_back(col.b);
}

std::string topView(const PointCloud& c, const std::string& dir, double res = 0.08, double marge = 3.0,
                    int64_t maxPixels = 4000000) {
    ::testing::internal::CaptureStderr();
    ST::planDeDessus(c, dir, res, marge, maxPixels);
    return ::testing::internal::GetCapturedStderr();
}

// Pillow's reading of the minimap: its size, mode and the pixels asked for,
// each as "c,r:R,G,B"; with minimap.json read by Python's json module.
std::string pillowPixels(const std::string& dir, const std::vector<std::pair<int, int>>& at) {
    std::vector<std::string> args{dir};
    for (auto [c, r] : at) args.push_back(std::to_string(c) + "," + std::to_string(r));
    const auto run = quarlis::testing::runPython(R"(
import sys, json
from PIL import Image
im = Image.open(sys.argv[1] + '/minimap.png')
m = json.load(open(sys.argv[1] + '/minimap.json'))
print(im.size, im.mode, m['w'], m['h'])
for a in sys.argv[2:]:
    c, r = map(int, a.split(','))
    print('%d,%d:%d,%d,%d' % ((c, r) + im.getpixel((c, r))))
)",
                                                 args, "python3-pil");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out;
}

TEST(TourTopView, CloudsThatGiveNoMap) {
    struct Case {
        const char* name;
        int points;
        bool colour;
        double spread;  // metres, points on a square of this side
        double marge;
        std::string log;
    };
    const Case cases[] = {
        {"1000 points", 1000, true, 20, 3, ""},
        {"5000 points without colours", 5000, false, 20, 3,
         "visite : plan de dessus impossible — nuage sans couleurs (0/5000)\n"},
        {"every point at one place, no margin", 2000, true, 0, 0, ""},
        {"a raster of 8 pixels a side", 2000, true, 0.6, 0.02, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        PointCloud cloud;
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> u(0, 1);
        for (int i = 0; i < c.points; ++i) add(cloud, u(rng) * c.spread, u(rng) * c.spread, 0);
        if (!c.colour) cloud.red.clear(), cloud.green.clear(), cloud.blue.clear();
        EXPECT_EQ(topView(cloud, dir.path(), 0.08, c.marge), c.log);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

TEST(TourTopView, UnwritablePictureWritesNoPlacement) {
    TempDir dir;
    PointCloud cloud;
    for (int i = 0; i < 1001; ++i) add(cloud, i % 40, i / 40, 0);  // 1001 coloured points are processed
    EXPECT_EQ(topView(cloud, dir.file("missing")), "visite : plan de dessus non écrit\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
    const std::string log = topView(cloud, dir.path());
    EXPECT_EQ(log.rfind("visite : plan de dessus 563×375 px à 8 cm/px (45 × 30 m, 0 % rempli)\n", 0), 0u) << log;
    EXPECT_TRUE(std::filesystem::exists(dir.file("minimap.json")));
}

// A 30 x 20 m grey floor with a red post, a cloud of far outliers (under 0.5 %
// of the points) and points that are not finite.
TEST(TourTopView, MarkerLandsWherePlacementSays) {
    TempDir dir;
    PointCloud cloud;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0, 1);
    for (int i = 0; i < 60000; ++i) add(cloud, -5 + 30 * u(rng), 2 + 20 * u(rng), 0.1 * u(rng));
    const double mx = 12.34, my = 7.71;  // the post: 24 cm across, 1 m high
    for (int i = 0; i < 400; ++i) add(cloud, mx - 0.12 + 0.24 * u(rng), my - 0.12 + 0.24 * u(rng), u(rng), {230, 10, 20});
    for (int i = 0; i < 250; ++i) add(cloud, 900 + u(rng), -700 + u(rng), 50, {0, 255, 0});
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    for (int i = 0; i < 100; ++i) {
        add(cloud, i % 2 ? nan : 3.0, i % 3 ? inf : 4.0, i % 5 ? 1e3 : nan, {0, 255, 0});
        add(cloud, -inf, 5, 2000, {0, 255, 0});
    }
    const std::string log = topView(cloud, dir.path());
    EXPECT_NE(log.find("cm/px (36 × 26 m, "), std::string::npos) << log;

    const std::string json = readFile(dir.file("minimap.json"));
    double x0, y0, res;
    int w, h;
    ASSERT_EQ(std::sscanf(json.c_str(), "{\"x0\":%lf,\"y0\":%lf,\"res\":%lf,\"w\":%d,\"h\":%d}", &x0, &y0, &res, &w, &h), 5)
        << json;
    EXPECT_EQ(json.find(' '), std::string::npos);
    // The frame is the floor's centiles with their margins: the outliers stay out.
    EXPECT_NEAR(x0, -5 + 0.15 - 3, 0.1);
    EXPECT_NEAR(y0, 2 + 0.1 - 3, 0.1);
    EXPECT_NEAR(x0 + w * res, 25 - 0.15 + 3, 0.25);  // plus up to a pixel
    EXPECT_NEAR(y0 + h * res, 22 - 0.1 + 3, 0.25);
    const int col = int((mx - x0) / res), row = int((y0 + h * res - my) / res);
    const std::string seen = pillowPixels(dir.path(), {{col, row}, {col - 5, row}, {0, 0}, {w - 1, h - 1}});
    EXPECT_NE(seen.find("RGB " + std::to_string(w) + " " + std::to_string(h)), std::string::npos) << seen;
    EXPECT_NE(seen.find(std::to_string(col) + "," + std::to_string(row) + ":230,10,20"), std::string::npos) << seen;
    EXPECT_NE(seen.find(std::to_string(col - 5) + "," + std::to_string(row) + ":128,128,128"), std::string::npos)
        << seen;
    EXPECT_NE(seen.find("0,0:0,0,0"), std::string::npos) << seen;  // the margin stays black
}

// A regular 45 x 45 grid over [0, 10]^2 frames the raster exactly (no margin,
// 0.1 m: 100 x 100), then single points test the painting rules.
TEST(TourTopView, PaintingRules) {
    PointCloud cloud;
    for (int j = 0; j < 45; ++j)
        for (int i = 0; i < 45; ++i) add(cloud, 10.0 * i / 44, 10.0 * j / 44, 0);
    struct Case {
        const char* name;
        double x, y, z;
        Colour colour;
        Colour expected;  // at the point's pixel
    };
    const Case cases[] = {
        {"lower of two in a cell", 5.05, 5.05, 2, {200, 0, 0}, {0, 0, 200}},
        {"higher of two in a cell", 5.05, 5.05, 3, {0, 0, 200}, {0, 0, 200}},
        {"first at equal heights", 3.05, 3.05, 1, {200, 0, 0}, {200, 0, 0}},
        {"second at equal heights", 3.05, 3.05, 1, {0, 200, 0}, {200, 0, 0}},
        {"on the left edge", 0.0, 2.05, 5, {1, 2, 3}, {1, 2, 3}},
        {"less than a pixel left of the edge", -0.05, 4.05, 5, {4, 5, 6}, {4, 5, 6}},
        {"a whole pixel left of the edge", -0.1, 6.05, 5, {7, 8, 9}, {0, 0, 0}},
    };
    for (const Case& c : cases) add(cloud, c.x, c.y, c.z, c.colour);
    TempDir dir;
    topView(cloud, dir.path(), 0.1, 0);
    EXPECT_EQ(readFile(dir.file("minimap.json")), R"({"x0":0.000,"y0":0.000,"res":0.1000,"w":100,"h":100})");
    std::vector<std::pair<int, int>> at;
    for (const Case& c : cases) at.push_back({std::max(0, int(c.x / 0.1)), int((10 - c.y) / 0.1)});
    at.back().first = 0;  // where it would have gone
    const std::string seen = pillowPixels(dir.path(), at);
    for (size_t k = 0; k < at.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        const Colour e = cases[k].expected;
        if (e.r == 0 && e.g == 0 && e.b == 0) continue;
        const std::string line = std::to_string(at[k].first) + "," + std::to_string(at[k].second) + ":" +
                                 std::to_string(e.r) + "," + std::to_string(e.g) + "," + std::to_string(e.b);
        EXPECT_NE(seen.find(line), std::string::npos) << line << "\n" << seen;
    }
    // The point a pixel too far left painted nothing: its row in column 0 keeps the grid's grey or black.
    const std::string edge = std::to_string(at.back().first) + "," + std::to_string(at.back().second) + ":7,8,9";
    EXPECT_EQ(seen.find(edge), std::string::npos) << seen;
}

TEST(TourTopView, PixelBudget) {
    struct Case {
        const char* name;
        double sx, sy;  // the centile span (m)
        std::string size;
        std::string log;
    };
    const Case cases[] = {
        {"400 x 100 m at 8 cm", 400, 100, R"("w":3915,"h":1022})", "visite : plan de dessus 3915×1022 px à 10 cm/px (406 × 106 m, "},
        // 12.5 million pixels a side at 8 cm: the count passes 32 and 64-bit products of ints alike.
        {"1000 km square", 1e6, 1e6, R"("res":500.0030,"w":2000,"h":2000})", "visite : plan de dessus 2000×2000 px à 50000 cm/px (1000006 × 1000006 m, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 20 points at each corner of the span and 1960 between: the 0.5 % and
        // 99.5 % centiles are the span's edges.
        PointCloud cloud;
        for (int i = 0; i < 20; ++i) add(cloud, 0, 0, 0), add(cloud, c.sx, c.sy, 0);
        for (int i = 0; i < 1960; ++i) add(cloud, c.sx * (i + 1) / 1961, c.sy * ((i * 7) % 1960 + 1) / 1961, 0);
        TempDir dir;
        const std::string log = topView(cloud, dir.path());
        EXPECT_EQ(log.rfind(c.log, 0), 0u) << log;
        EXPECT_NE(readFile(dir.file("minimap.json")).find(c.size), std::string::npos) << readFile(dir.file("minimap.json"));
    }
}

}  // namespace

#include "engine/plan/maquette_export.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/core/common/atomic_file.h"
#include "testing/peers.h"

namespace talvex {
namespace {

using quarlis::testing::readFile;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;
using MaquetteExport::Station;

void add(PointCloud& c, double x, double y, double z) {
    c.x.push_back(float(x)), c.y.push_back(float(y)), c.z.push_back(float(z));
}

std::string nodesJson(const std::vector<std::array<double, 3>>& positions) {
    nlohmann::json nodes = nlohmann::json::array();
    for (size_t i = 0; i < positions.size(); ++i)
        nodes.push_back({{"i", i}, {"p", positions[i]}, {"q", {0, 0, 0, 1}}, {"img", "x.jpg"}});
    return nlohmann::json{{"standard", 1}, {"nodes", nodes}, {"trajectory", nlohmann::json::array()}}.dump();
}

std::vector<std::array<float, 3>> readPositions(const std::string& path) {
    const std::string bytes = readFile(path);
    std::vector<std::array<float, 3>> out(bytes.size() / 12);
    std::memcpy(out.data(), bytes.data(), out.size() * 12);
    return out;
}

nlohmann::json readMeta(const std::string& dir) { return nlohmann::json::parse(readFile(dir + "/maquette/meta.json")); }

TEST(MaquetteStations, NodeListForms) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::array<double, 4>> want;  // x, y, z, cap
    };
    const Case cases[] = {
        {"three q numbers: cap 0; two p numbers: no station",
         R"({"nodes":[{"p":[1,2,3],"q":[0,0,1]},{"p":[4,5],"q":[0,0,0,1]},{"p":[7,8,9.5]}]})",
         {{1, 2, 3, 0}, {7, 8, 9.5, 0}}},
        {"non-numbers skipped", R"({"nodes":[{"p":[1,"a",2,null,3,true]}]})", {{1, 2, 3, 0}}},
        {"heading from q", R"({"nodes":[{"p":[0,0,0],"q":[0.5,-0.5,0.5,0.5]},{"p":[0,0,0],"q":[0,0,-0.7071067811865476,0.7071067811865476]}]})",
         {{0, 0, 0, 90}, {0, 0, 0, -90}}},
        {"a node that is not an object", R"({"nodes":[{"p":[1,2,3]},5]})", {}},
        {"nodes not an array", R"({"nodes":{"p":[1,2,3]}})", {}},
        {"top level an array", R"([{"p":[1,2,3]}])", {}},
        {"not JSON", "{\"nodes\":[", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("nodes.json"), c.text);
        const auto got = MaquetteExport::lireStations(dir.path());
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            for (int a = 0; a < 3; ++a) EXPECT_EQ(got[i].p[size_t(a)], c.want[i][size_t(a)]);
            EXPECT_NEAR(got[i].cap, c.want[i][3], 1e-9);
        }
    }
    std::filesystem::remove(dir.file("nodes.json"));
    EXPECT_TRUE(MaquetteExport::lireStations(dir.path()).empty());
}

TEST(MaquetteSelection, VoxelsAndRadius) {
    const std::vector<Station> station{{{0.1, 0.1, 1.5}, 0}};
    PointCloud c;
    // Three points in one 2 cm voxel: only the first is kept.
    add(c, 1.001, 1.001, 0.001), add(c, 1.015, 1.019, 0.019), add(c, 1.005, 1.002, 0.01);
    // The station's cell is (26, 26) of a grid starting 13 m before it; cells
    // 24 and 25 to the east lie 12 and 12.5 m away. Heights never matter.
    add(c, 0.1 + 12.05, 0.1, 50);   // cell 50
    add(c, 0.1 + 12.55, 0.1, -30);  // cell 51
    add(c, 0.1, 0.1 - 11.95, 0);    // cell 26 - 24, south
    add(c, 0.1 + 8.6, 0.1 + 8.6, 0);  // 17 + 17 cells: 12.02 m on the diagonal
    add(c, 0.1 + 8.4, 0.1 + 8.4, 0);  // 16 + 16 cells: 11.3 m
    add(c, std::nan(""), 0, 0);
    add(c, 0, 0, std::nan(""));
    add(c, -0.999, -0.999, 0.02);  // one voxel west and south of (0, 0)
    add(c, -1e30, 1e30, 0);
    const auto got = MaquetteExport::selectionner(c, station, 12, 0.02);
    EXPECT_EQ(got, (std::vector<uint32_t>{0, 3, 5, 7, 10}));
}

TEST(MaquetteSelection, FarApartStationsNeedNoDenseGrid) {
    // 4000 km apart: a dense 0.5 m grid would hold 6e13 cells.
    const std::vector<Station> stations{{{0, 0, 0}, 0}, {{4e6, 3e6, 0}, 0}};
    PointCloud c;
    add(c, 1, 1, 0), add(c, 4e6 - 1, 3e6 + 1, 0), add(c, 2e6, 1.5e6, 0), add(c, 4e6 + 20, 3e6, 0);
    EXPECT_EQ(MaquetteExport::selectionner(c, stations, 12, 0.02), (std::vector<uint32_t>{0, 1}));
}

TEST(MaquettePeak, BinsAndFallback) {
    std::vector<float> v(150, 1.0f);
    v.insert(v.end(), 120, 0.41f);
    // 66 bins of 3.03 cm over [0, 2]: 1.0 falls in bin 33, centred 1.015.
    EXPECT_NEAR(*MaquetteExport::pic(v, 0, 2), 33.5 * 2 / 66, 1e-12);
    // Values on the bounds are not counted: 99 inside is too few.
    std::vector<float> few(99, 0.5f);
    few.push_back(0), few.push_back(1);
    EXPECT_FALSE(MaquetteExport::pic(few, 0, 1));
    few.push_back(0.7f);
    EXPECT_NEAR(*MaquetteExport::pic(few, 0, 1), 16.5 / 33, 1e-12);
    // Equal counts: the lowest bin.
    std::vector<float> tie(60, 0.2f);
    tie.insert(tie.end(), 60, 0.8f);
    EXPECT_NEAR(*MaquetteExport::pic(tie, 0, 1), 6.5 / 33, 1e-12);
    // At least 10 bins, however narrow the window.
    EXPECT_NEAR(*MaquetteExport::pic(std::vector<float>(120, 0.1f), 0, 0.15), 0.15 * 6.5 / 10, 1e-12);
}

// Floor and ceiling of a storey on a 5 cm lattice, 6 x 6 m.
void storey(PointCloud& c, double floorZ, double ceilZ, double cx) {
    for (int i = 0; i < 120; ++i)
        for (int j = 0; j < 120; ++j) {
            add(c, cx - 3 + 0.05 * i + 0.01, -3 + 0.05 * j + 0.01, floorZ + 0.001);
            add(c, cx - 3 + 0.05 * i + 0.01, -3 + 0.05 * j + 0.01, ceilZ - 0.001);
        }
}

TEST(MaquetteBuild, StoreysFromStationHeights) {
    TempDir dir;
    // Points as much above 0 as below: the offset is 0, so the stations'
    // relative heights are 1.5, 1.6 and 4.4.
    PointCloud c;
    for (int i = 0; i < 200; ++i) add(c, 0.05 * i - 4.975, 0, -1), add(c, 0.05 * i - 4.975, 1, 1);
    writeFile(dir.file("nodes.json"), nodesJson({{0.5, 0, 1.5}, {1, 1, 4.4}, {-0.5, 0.2, 1.6}}));
    ASSERT_EQ(MaquetteExport::build(c, dir.path(), 5'000'000, 12, 0.02), 400);
    const auto meta = readMeta(dir.path());
    EXPECT_EQ(meta["offset"], nlohmann::json::parse("[0,0.5,0]"));
    ASSERT_EQ(meta["etages"].size(), 2u);
    EXPECT_EQ(meta["etages"][0]["z_station"], 1.6);
    EXPECT_EQ(meta["etages"][1]["z_station"], 4.4);
    EXPECT_EQ(meta["stations"][0]["etage"], 0);
    EXPECT_EQ(meta["stations"][1]["etage"], 1);
    EXPECT_EQ(meta["stations"][2]["etage"], 0);
    EXPECT_EQ(meta["stations"][1]["n"], 2);
    EXPECT_EQ(meta["stations"][1]["p"], nlohmann::json::parse("[1,0.5,4.4]"));
    EXPECT_EQ(meta["stations"][1]["pw"], nlohmann::json::parse("[1,1,4.4]"));
    const double bornes[2][3] = {{-6.5, -6.5, -1.5}, {7, 6.5, 7.4}};
    for (int k = 0; k < 2; ++k)
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(double(meta["bornes"][size_t(k)][size_t(a)]), bornes[k][a], 1e-12);
}

TEST(MaquetteBuild, FloorsCeilingsRoofAndFiles) {
    TempDir dir;
    PointCloud c;
    storey(c, 0, 2.5, 0);
    storey(c, 4.0, 6.5, 0);
    writeFile(dir.file("nodes.json"), nodesJson({{0.5, 0, 1.5}, {-0.5, 0.2, 1.6}, {1, 1, 5.5}}));
    const int64_t n = MaquetteExport::build(c, dir.path(), 5'000'000, 12, 0.02);
    ASSERT_EQ(n, int64_t(c.x.size()));
    const auto meta = readMeta(dir.path());
    const double oz = meta["offset"][2];
    EXPECT_NEAR(oz, 3.25, 1e-12);
    ASSERT_EQ(meta["etages"].size(), 2u);
    const double truth[2][2] = {{0, 2.5}, {4.0, 6.5}};
    for (int e = 0; e < 2; ++e) {
        const auto& st = meta["etages"][size_t(e)];
        EXPECT_NEAR(double(st["sol"]), truth[e][0] - oz, 0.016);
        EXPECT_NEAR(double(st["plafond"]), truth[e][1] - oz, 0.016);
        EXPECT_NEAR(double(st["coupe"]), std::min(double(st["sol"]) + 2.0, double(st["plafond"]) - 0.25), 0.0011);
    }
    // A quarter of the points are the top ceiling: the 99th percentile.
    const double sol = meta["etages"][0]["sol"];
    EXPECT_NEAR(double(meta["toit"]), sol + 0.8 * (6.499 - oz - sol), 0.0011);
    EXPECT_EQ(meta["count"], n);
    EXPECT_EQ(meta["maille"], 0.02);
    EXPECT_EQ(meta["planes"], 1);
    EXPECT_EQ(meta["maillage"], true);
    // Without colour every point is grey; both files hold count records.
    const std::string colours = readFile(dir.file("maquette/couleurs.bin"));
    EXPECT_EQ(colours.size(), size_t(n) * 3);
    EXPECT_EQ(std::count(colours.begin(), colours.end(), char(180)), ptrdiff_t(colours.size()));
    EXPECT_EQ(readPositions(dir.file("maquette/positions.bin")).size(), size_t(n));
    // Sorted keys, pretty-printed.
    const std::string text = readFile(dir.file("maquette/meta.json"));
    EXPECT_LT(text.find("\"bornes\""), text.find("\"count\""));
    EXPECT_LT(text.find("\"stations\""), text.find("\"toit\""));
    EXPECT_NE(text.find("\n  \"count\" : "), std::string::npos);
}

TEST(MaquetteBuild, AnUpperFloorIsNotTheDenserCeilingBelowIt) {
    TempDir dir;
    PointCloud c;
    // The ground floor's ceiling at 2.8 m, scanned three times as densely as
    // the upper floor 0.2 m above it; both fall in the upper storey's floor
    // window, and in the ground storey's ceiling window.
    for (int i = 0; i < 120; ++i)
        for (int j = 0; j < 120; ++j) {
            const double x = -3 + 0.05 * i + 0.01, y = -3 + 0.05 * j + 0.01;
            add(c, x, y, 0.001), add(c, x, y, 5.799), add(c, x, y, 3.001);
            for (double z : {2.775, 2.795, 2.815}) add(c, x, y, z);
        }
    writeFile(dir.file("nodes.json"), nodesJson({{0, 0, 1.4}, {0, 0, 4.4}}));
    ASSERT_GT(MaquetteExport::build(c, dir.path(), 5'000'000, 12, 0.02), 0);
    const auto meta = readMeta(dir.path());
    const double oz = meta["offset"][2];
    const double truth[2][2] = {{0, 2.8}, {3.0, 5.8}};
    for (int e = 0; e < 2; ++e) {
        SCOPED_TRACE(e);
        EXPECT_NEAR(double(meta["etages"][size_t(e)]["sol"]) + oz, truth[e][0], 0.03);
        EXPECT_NEAR(double(meta["etages"][size_t(e)]["plafond"]) + oz, truth[e][1], 0.03);
    }
}

TEST(MaquetteBuild, FloorAndCeilingFallBack) {
    TempDir dir;
    PointCloud c;
    // A floor peak, and a ceiling only 1.0 m above it: replaced by floor + 2.5.
    for (int i = 0; i < 198; ++i) add(c, 0.05 * (i % 99), i / 99, 0);
    for (int i = 0; i < 200; ++i) add(c, 0.05 * i, 2, 1.0);
    writeFile(dir.file("nodes.json"), nodesJson({{0, 0, 0.5}}));
    ASSERT_GT(MaquetteExport::build(c, dir.path(), 5'000'000, 12, 0.02), 0);
    auto meta = readMeta(dir.path());
    double oz = meta["offset"][2];
    EXPECT_NEAR(double(meta["etages"][0]["sol"]), 0 - oz, 0.016);
    EXPECT_NEAR(double(meta["etages"][0]["plafond"]), double(meta["etages"][0]["sol"]) + 2.5, 1e-9);

    // 99 floor points are too few, and the ceiling lies beyond the window.
    PointCloud sparse;
    for (int i = 0; i < 99; ++i) add(sparse, 0.05 * i, 0, 0);
    for (int i = 0; i < 120; ++i) add(sparse, 0.05 * i, 1, 3.0);
    ASSERT_GT(MaquetteExport::build(sparse, dir.path(), 5'000'000, 12, 0.02), 0);
    meta = readMeta(dir.path());
    oz = meta["offset"][2];
    EXPECT_NEAR(oz, 1.64, 1e-12);
    EXPECT_NEAR(double(meta["etages"][0]["sol"]), 0.5 - oz - 1.4, 1e-9);
    EXPECT_NEAR(double(meta["etages"][0]["plafond"]), 0.5 - oz - 1.4 + 2.5, 1e-9);
}

TEST(MaquetteBuild, ThinningToTheTargetCount) {
    TempDir dir;
    // 10,000,000 points, each in its own 2 cm voxel, all within 12 m: 20
    // layers of 800 x 625.
    PointCloud c;
    c.x.reserve(10'000'000), c.y.reserve(10'000'000), c.z.reserve(10'000'000);
    for (int k = 0; k < 20; ++k)
        for (int i = 0; i < 800; ++i)
            for (int j = 0; j < 625; ++j) add(c, -8 + 0.02 * i + 0.01, -8 + 0.02 * j + 0.01, 0.02 * k + 0.01);
    writeFile(dir.file("nodes.json"), nodesJson({{0, -1.75, 1.5}}));
    ASSERT_EQ(MaquetteExport::build(c, dir.path(), 5'000'000, 12, 0.02), 5'000'000);
    const auto meta = readMeta(dir.path());
    EXPECT_EQ(meta["maille"], 0.028);
    // Every second selected point (here: every second cloud point).
    const std::array<double, 3> off{meta["offset"][0], meta["offset"][1], meta["offset"][2]};
    std::vector<char> written(10'000'000, 0);
    size_t distinct = 0;
    for (const auto& p : readPositions(dir.file("maquette/positions.bin"))) {
        const int i = int(std::floor((p[0] + off[0] + 8) / 0.02)), j = int(std::floor((p[1] + off[1] + 8) / 0.02));
        const int k = int(std::floor((p[2] + off[2]) / 0.02));
        ASSERT_TRUE(i >= 0 && i < 800 && j >= 0 && j < 625 && k >= 0 && k < 20);
        distinct += !written[size_t(k) * 500'000 + size_t(i) * 625 + size_t(j)]++;
    }
    EXPECT_EQ(distinct, 5'000'000u);
    for (size_t idx = 0; idx < written.size(); ++idx)
        if (written[idx] != (idx % 2 == 0)) FAIL() << idx;
}

// 20 points in a 0.5 m voxel: a flat patch, or spread through its volume.
void voxelPoints(std::vector<std::array<double, 3>>& out, double ox, bool flat) {
    for (int k = 0; k < 20; ++k) {
        const double a = 0.05 + 0.1 * (k % 5), b = 0.05 + 0.1 * ((k / 5) % 5);
        const double c = flat ? 0.25 : 0.05 + 0.1 * ((k * 7) % 5);
        out.push_back({ox + a, b, c});
    }
}

TEST(MaquetteBuild, PlanarShareOfExactlyATenthProposesTheMesh) {
    TempDir dir;
    // Ten voxels and their mirror images through the origin (so the offset is
    // 0 and the voxels stay whole): one pair flat, nine pairs not.
    std::vector<std::array<double, 3>> pts;
    voxelPoints(pts, 0, true);
    for (int v = 1; v < 10; ++v) voxelPoints(pts, v, false);
    PointCloud c;
    for (const auto& p : pts) add(c, p[0], p[1], p[2]), add(c, -p[0], -p[1], -p[2]);
    writeFile(dir.file("nodes.json"), nodesJson({{0, 0, 0}}));
    ASSERT_EQ(MaquetteExport::build(c, dir.path(), 5'000'000, 12, 0.02), 400);
    const auto meta = readMeta(dir.path());
    EXPECT_EQ(meta["offset"], nlohmann::json::parse("[0,0,0]"));
    EXPECT_EQ(meta["planes"], 0.1);
    EXPECT_EQ(meta["maillage"], true);
}

std::atomic<int> gWrites{0};
std::atomic<int> gFailAt{-1};
ssize_t countingWrite(int fd, const void* data, size_t size) {
    if (gWrites++ == gFailAt) {
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, data, size);
}

TEST(MaquetteBuild, AFailedWriteLeavesNoDescriptionBesideNewPoints) {
    TempDir dir;
    PointCloud c;
    storey(c, 0, 2.7, 0);
    writeFile(dir.file("nodes.json"), nodesJson({{0, 0, 1.5}}));
    ASSERT_GT(MaquetteExport::build(c, dir.path(), 5'000'000, 12, 0.02), 0);
    ASSERT_TRUE(std::filesystem::exists(dir.file("maquette/meta.json")));
    // Each file goes out in one write: positions.bin, couleurs.bin, meta.json.
    for (int failAt : {0, 1, 2}) {
        SCOPED_TRACE(failAt);
        storey(c, 3, 5.7, 0);  // a new cloud: new point files
        writeFile(dir.file("maquette/meta.json"), "{\"count\": 1, \"planes\": 0}");
        gWrites = 0, gFailAt = failAt;
        setSystemWriteForTesting(countingWrite);
        EXPECT_EQ(MaquetteExport::build(c, dir.path(), 5'000'000, 12, 0.02), 0);
        setSystemWriteForTesting(nullptr);
        EXPECT_FALSE(std::filesystem::exists(dir.file("maquette/meta.json")));
        // Nothing half-written is left behind.
        for (const auto& e : std::filesystem::directory_iterator(dir.file("maquette")))
            EXPECT_EQ(e.path().filename().string().rfind(".", 0), std::string::npos) << e.path();
    }
    gFailAt = -1;
    EXPECT_GT(MaquetteExport::build(c, dir.path(), 5'000'000, 12, 0.02), 0);
    EXPECT_EQ(readMeta(dir.path())["count"], readPositions(dir.file("maquette/positions.bin")).size());
}

}  // namespace
}  // namespace talvex

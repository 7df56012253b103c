/*
 * Exercises the two exported functions through real handles: clouds go into CloudStore, the C
 * function runs, and the cloud now under the handle is copied out and inspected. Voxel cleaning is
 * checked against means worked out by hand. The filter is checked against a direct call of the
 * same denoise and stretch steps, and its PLY files are read back with Open3D in a Python process.
 * Each test closes the handles it opened, and environment switches are undone at the end of their
 * scope.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>

#include "engine/core/common/env.h"
#include "engine/core/filters/cloud_filters.h"
#include "engine/core/filters/test_clouds.h"
#include "engine/core/geometry/cloud_store.h"
#include "talvex.h"
#include "testing/peers.h"

using namespace talvex;
using talvex::testclouds::append;
using talvex::testclouds::logLines;

namespace {

// Returns a copy, which stays valid after the handle is closed or its cloud replaced. An unknown
// handle gives an empty cloud.
PointCloud stored(int64_t h) {
    CloudRef ref = CloudStore::get(h);
    return ref ? *ref : PointCloud{};
}

// Points per voxel of 1 m: A = (0..1)^3 holds three, B one at negative x
// (its own voxel, not A's), C two; times, normals and a georeference.
PointCloud voxelFixture() {
    PointCloud c;
    auto add = [&](float x, float y, float z, uint8_t i, uint8_t r) {
        append(c, x, y, z);
        c.intensity.push_back(i);
        c.red.push_back(r);
        // Halved with truncation: red 100, 101 and 103 give green 50, 50 and 51.
        c.green.push_back(uint8_t(r / 2));
        c.blue.push_back(0);
    };
    // The first three points share voxel A. Their means are x 0.9 / 3 = 0.3, y 1.2 / 3 = 0.4 and z
    // 1.5 / 3 = 0.5.
    add(0.1f, 0.2f, 0.3f, 10, 100);
    add(0.3f, 0.2f, 0.3f, 11, 101);
    add(0.5f, 0.8f, 0.9f, 13, 103);
    // Cell numbers have to be rounded down: rounding towards zero would put x = -0.5 into A's
    // voxel.
    add(-0.5f, 0.5f, 0.5f, 200, 50);
    add(5.2f, 5.2f, 5.2f, 1, 1);
    add(5.4f, 5.4f, 5.4f, 2, 2);
    add(NAN, 0.5f, 0.5f, 0, 0);  // dropped: belongs to no voxel
    c.time.assign(c.x.size(), 1.0f);
    c.timeBase = 5;
    c.normals.assign(3 * c.x.size(), 0.0f);
    c.geoOffsetX = 650000;
    c.geoOffsetY = 6860000;
    c.geoOffsetZ = 12;
    c.epsg = 2154;
    return c;
}

// A 60 x 60 noisy plane (1 cm spacing, 1 mm noise), a few lifted points,
// intensities over a narrow range and optional colour.
PointCloud noisyPlane(bool color) {
    // The fixed seed makes repeated calls return the same cloud, which the last test relies on
    // when it builds the input again for comparison.
    std::mt19937 rng(4);
    std::normal_distribution<float> noise(0, 0.001f);
    // No point starts near intensity 0, so a 0 in the output shows that stretching took place.
    std::uniform_int_distribution<int> shade(90, 140);
    PointCloud c;
    for (int j = 0; j < 60; ++j)
        for (int i = 0; i < 60; ++i) {
            append(c, 0.01f * i, 0.01f * j, noise(rng));
            c.intensity.push_back(uint8_t(shade(rng)));
        }
    for (int k = 0; k < 9; ++k) {
        // Lifted 15 mm and placed 15 cm apart, so with the 5 cm radius no lifted point has another
        // one among its neighbours.
        append(c, 0.1f + 0.15f * float(k % 3), 0.1f + 0.15f * float(k / 3), 0.015f);
        c.intensity.push_back(255);
    }
    if (color) {
        c.red.assign(c.x.size(), 10);
        c.green.assign(c.x.size(), 20);
        c.blue.assign(c.x.size(), 30);
    }
    c.geoOffsetX = 1000;
    c.epsg = 32631;
    return c;
}

// The -1 default marks a file for which no result was read; it can never match a real count.
struct PlyInfo {
    int64_t points = -1;
    bool normals = false, colors = false;
};

// The PLY files as Open3D reads them (one Python run for all).
std::vector<PlyInfo> readWithOpen3d(const std::vector<std::string>& paths) {
    // The script prints one line per path in argument order, so line i belongs to paths[i].
    const auto run = quarlis::testing::runPython(R"(
import sys
import numpy as np
import open3d as o3d
for path in sys.argv[1:]:
    pc = o3d.io.read_point_cloud(path)
    print(len(pc.points), int(pc.has_normals()), int(pc.has_colors()))
)",
                                                 paths, "python3-open3d python3-numpy");
    // EXPECT rather than ASSERT, because the ASSERT macros can only be used in functions returning
    // void.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<PlyInfo> infos;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        long long points = -1;
        int normals = 0, colors = 0;
        if (std::sscanf(line.c_str(), "%lld %d %d", &points, &normals, &colors) != 3) ADD_FAILURE() << line;
        // Added even when the line did not parse, so that later entries stay aligned with their
        // paths.
        infos.push_back({points, normals == 1, colors == 1});
    }
    EXPECT_EQ(infos.size(), paths.size()) << run.out;
    // Callers index the result by path. Padding with defaults turns missing output into failed
    // checks instead of an out-of-range access.
    infos.resize(paths.size());
    return infos;
}

// Sets an environment variable for the lifetime of the object. The destructor unsets it and does
// not bring back an earlier value.
class EnvSwitch {
public:
    EnvSwitch(const char* name, const char* value) : name_(name) { setEnvVar(name_, std::string(value)); }
    ~EnvSwitch() { setEnvVar(name_, std::nullopt); }

private:
    std::string name_;
};

}  // namespace

TEST(CleanCloud, OnePointPerDenseEnoughVoxelAtTheMeans) {
    struct Case {
        const char* name;
        int32_t minPoints;
        std::vector<char> voxels;  // which of A, B, C survive
    };
    // The voxels hold 3, 1 and 2 points, so each step of the minimum drops the next smallest:
    // first B, then C, then A.
    for (const Case& k : {Case{"minimum 1", 1, {'A', 'B', 'C'}}, Case{"minimum 2", 2, {'A', 'C'}},
                          Case{"minimum 3", 3, {'A'}}, Case{"minimum above every count", 4, {}}}) {
        SCOPED_TRACE(k.name);
        const int64_t h = CloudStore::add(voxelFixture());
        EXPECT_EQ(doduz_clean_cloud(h, 1.0, k.minPoints), int64_t(k.voxels.size()));
        const PointCloud out = stored(h);
        // Stops here on a mismatch, since the checks below look up individual points.
        ASSERT_EQ(out.count(), int64_t(k.voxels.size()));
        std::map<char, size_t> at;
        // Recognises each voxel by its mean x (-0.5, 0.3 or 5.3), so the test does not depend on
        // the output order.
        for (size_t i = 0; i < out.x.size(); ++i) at[out.x[i] < 0 ? 'B' : out.x[i] < 1 ? 'A' : 'C'] = i;
        EXPECT_EQ(at.size(), k.voxels.size());
        if (at.count('A')) {
            const size_t i = at['A'];
            EXPECT_FLOAT_EQ(out.x[i], 0.3f);
            EXPECT_FLOAT_EQ(out.y[i], 0.4f);
            EXPECT_FLOAT_EQ(out.z[i], 0.5f);
            EXPECT_EQ(out.intensity[i], 11);  // 34 / 3, truncated
            EXPECT_EQ(out.red[i], 101);       // 304 / 3
            EXPECT_EQ(out.green[i], 50);      // (50 + 50 + 51) / 3
        }
        if (at.count('C')) {
            EXPECT_EQ(out.intensity[at['C']], 1);  // 3 / 2 // Times and normals go; the georeference stays with the local frame. EXPECT_TRUE(out.time.empty());
        }
        EXPECT_TRUE(out.normals.empty());
        EXPECT_EQ(out.timeBase, 0);
        EXPECT_EQ(out.geoOffsetX, 650000);
        EXPECT_EQ(out.geoOffsetY, 6860000);
        EXPECT_EQ(out.geoOffsetZ, 12);
        EXPECT_EQ(out.epsg, 2154);
        doduz_close_cloud(h);
    }
    // A handle that was never handed out.
    EXPECT_EQ(doduz_clean_cloud(987654321, 1.0, 1), -1);
    // Voxel edges that cannot be used leave the cloud as it was.
    for (double voxel : {0.0, -1.0, double(NAN), double(INFINITY)}) {
        const int64_t h = CloudStore::add(voxelFixture());
        // All 7 points remain, the NaN one too: the cloud is copied whole before any cell is
        // built.
        EXPECT_EQ(doduz_clean_cloud(h, voxel, 1), 7);
        EXPECT_EQ(stored(h).count(), 7);
        doduz_close_cloud(h);
    }
}

TEST(FilterCloud, ArgumentsPickTheRadiusSigmaCutAndLevel) {
    quarlis::testing::TempDir dir;
    const PointCloud input = noisyPlane(false);
    struct Case {
        const char* name;
        // second is passed as the sigma argument, which is either the cut or the level depending
        // on radius.
        double radius, second, strength;
        double useRadius, useSigma;
        int64_t useLevel;
    };
    // The columns after strength say what denoise should receive. With an automatic radius the cut
    // must be 2.0 whatever was passed, and 0.7 must truncate to level 0.
    for (const Case& k : {Case{"explicit radius and sigma cut", 0.05, 2.5, 0.8, 0.05, 2.5, 1},
                          Case{"automatic radius, level 2", 0, 2, 1.0, 0, 2.0, 2},
                          Case{"automatic radius, level 0", -1, 0.7, 1.0, 0, 2.0, 0}}) {
        SCOPED_TRACE(k.name);
        PointCloud expected;
        CloudFilters::Stats expectedStats;
        logLines([&] {
            expected = CloudFilters::denoise(input, k.useRadius, 6, k.useSigma, k.strength, false, k.useLevel);
            // Saved at once, because the exported call below overwrites the shared statistics.
            expectedStats = CloudFilters::lastStats();
            // The export stretches by default, so the expected cloud needs the same step.
            CloudFilters::stretchIntensity(expected, 2, 98);
        });
        // The store gets its own copy; input is used again for the next case.
        const int64_t h = CloudStore::add(input);
        int64_t result = 0;
        logLines([&] { result = doduz_filter_cloud(h, k.radius, k.second, k.strength, dir.file("f.ply").c_str()); });
        EXPECT_EQ(result, expected.count());
        EXPECT_EQ(CloudFilters::lastStats(), expectedStats);
        const PointCloud out = stored(h);
        EXPECT_EQ(out.x, expected.x);
        EXPECT_EQ(out.z, expected.z);
        EXPECT_EQ(out.intensity, expected.intensity);
        EXPECT_EQ(out.geoOffsetX, 1000);
        EXPECT_EQ(out.epsg, 32631);
        doduz_close_cloud(h);
    }
    // Makes sure that the filter really removed something in the last case, so the equalities
    // above did not compare two untouched clouds.
    EXPECT_GT(CloudFilters::lastStats().removed, 0);
}

TEST(FilterCloud, SwitchesAndTheWrittenFile) {
    quarlis::testing::TempDir dir;
    struct Case {
        const char* name;
        bool color, normals, rawIntensity;
    };
    const std::vector<Case> cases = {Case{"plain", false, false, false}, Case{"normals", false, true, false},
                                     Case{"colour, raw intensity", true, false, true}};
    // Paths and counts are collected first so that Python has to start only once, after the loop.
    std::vector<std::string> paths;
    std::vector<int64_t> counts;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Optional, so that a switch is set only where the case needs it; both are undone at the
        // end of each round, before the next case starts.
        std::optional<EnvSwitch> normals, raw;
        if (k.normals) normals.emplace("DODUZ_NORMALS", "1");
        else normals.emplace("DODUZ_NORMALS", "yes");  // only "1" counts
        if (k.rawIntensity) raw.emplace("DODUZ_RAW_INTENSITY", "1");
        const PointCloud input = noisyPlane(k.color);
        const int64_t h = CloudStore::add(input);
        paths.push_back(dir.file("f" + std::to_string(paths.size()) + ".ply"));
        int64_t count = 0;
        const auto log = logLines([&] { count = doduz_filter_cloud(h, 0.05, 2.0, 1.0, paths.back().c_str()); });
        counts.push_back(count);
        const PointCloud out = stored(h);
        EXPECT_EQ(count, out.count());
        // The lifted points must go, so the output has to be smaller than the input.
        EXPECT_LT(count, input.count());
        EXPECT_EQ(out.hasNormals() && !out.normals.empty(), k.normals);
        EXPECT_EQ(out.hasColor(), k.color);
        // Input shades start at 90. Stretching maps everything up to the 2nd percentile to 0, so
        // zeros appear only if it ran.
        const bool stretched = std::count(out.intensity.begin(), out.intensity.end(), 0) > 0;
        EXPECT_EQ(stretched, !k.rawIntensity);
        bool sawNormalsLine = false;
        // rfind with position 0 matches only at the start of the line.
        for (const auto& line : log) sawNormalsLine |= line.rfind("Normales : ", 0) == 0;
        EXPECT_EQ(sawNormalsLine, k.normals);
        doduz_close_cloud(h);
    }
    const std::vector<PlyInfo> files = readWithOpen3d(paths);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(files[i].points, counts[i]);
        EXPECT_EQ(files[i].normals, cases[i].normals);
        // Without colour the file is written with the intensity attributes, which Open3D must not
        // report as colours.
        EXPECT_EQ(files[i].colors, cases[i].color);
    }
}

TEST(FilterCloud, SmallCloudsFailuresAndUnknownHandles) {
    quarlis::testing::TempDir dir;
    EXPECT_EQ(doduz_filter_cloud(987654321, 0.05, 2, 1, dir.file("x.ply").c_str()), -1);

    // 1000 points: every point and field kept, only the intensities stretched.
    PointCloud small;
    // 40 columns by 25 rows, by integer division. 1000 points is the largest size that denoise
    // passes through, so the uneven heights must survive.
    for (int i = 0; i < 1000; ++i) {
        append(small, float(i % 40) * 0.01f, float(i / 40) * 0.01f, (i % 7) * 0.01f);
        small.intensity.push_back(uint8_t(100 + i % 20));
    }
    small.time.assign(1000, 3.0f);
    small.geoOffsetZ = 8;
    const int64_t h = CloudStore::add(small);
    int64_t count = 0;
    logLines([&] { count = doduz_filter_cloud(h, 0.05, 2, 1, dir.file("small.ply").c_str()); });
    EXPECT_EQ(count, 1000);
    PointCloud out = stored(h);
    EXPECT_EQ(out.x, small.x);
    EXPECT_EQ(out.z, small.z);
    EXPECT_EQ(out.time, small.time);
    EXPECT_EQ(out.geoOffsetZ, 8);
    // Each of the shades 100 to 119 occurs 50 times. The 2 % mark (20 points) falls on 100 and the
    // 98 % mark (980) on 119, so the range is stretched even though the points are untouched.
    EXPECT_NE(out.intensity, small.intensity);
    // A PLY file starts with a text header, so its first characters are enough to find the vertex
    // count. The line break in the search keeps a longer number such as 10000 from matching.
    const std::string header = quarlis::testing::readFile(dir.file("small.ply")).substr(0, 200);
    EXPECT_NE(header.find("element vertex 1000\n"), std::string::npos) << header;

    // An unwritable path: -2, and the handle already holds the filtered cloud.
    const int64_t g = CloudStore::add(noisyPlane(false));
    // The parent directory does not exist, so writing fails after the cloud has been replaced.
    logLines([&] { count = doduz_filter_cloud(g, 0.05, 2, 1, dir.file("missing/dir/f.ply").c_str()); });
    EXPECT_EQ(count, -2);
    EXPECT_LT(stored(g).count(), noisyPlane(false).count());
    // No path at all: -2 and nothing touched.
    const int64_t before = stored(g).count();
    // The path is checked before any filtering, so the count must equal the one taken just before.
    EXPECT_EQ(doduz_filter_cloud(g, 0.05, 2, 1, nullptr), -2);
    EXPECT_EQ(stored(g).count(), before);
    doduz_close_cloud(g);
    doduz_close_cloud(h);
}

// The building model through the C interface, on tours of the scansim
// building (one and two storeys) with their truth stations, its files read
// back by numpy; and its failures, each with its line on standard error.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "engine/core/io/cloud_writers.h"
#include "talvex.h"
#include "testing/peers.h"
#include "testing/tour_scansim.h"

namespace {

using namespace quarlis::testing;

// Reads the model back with numpy and checks it against the cloud file
// (read by Open3D): prints the figures as JSON.
const char* kCheck = R"(
import json, sys
import numpy as np
import open3d as o3d
from scipy.spatial import cKDTree
tour, cloud = sys.argv[1], sys.argv[2]
m = tour + '/maquette/'
meta = json.load(open(m + 'meta.json'))
pos = np.fromfile(m + 'positions.bin', dtype='<f4').reshape(-1, 3)
col = np.fromfile(m + 'couleurs.bin', dtype='u1').reshape(-1, 3)
import os
out = {'count': meta['count'], 'records12': os.path.getsize(m + 'positions.bin') / 12,
       'records3': os.path.getsize(m + 'couleurs.bin') / 3}
off = np.array(meta['offset'], dtype=np.float64)
world = pos.astype(np.float64) + off
out['mean_minus_offset'] = float(np.max(np.abs(world.mean(axis=0) - off)))
src = o3d.io.read_point_cloud(cloud)
pts = np.asarray(src.points)
rgb = np.round(np.asarray(src.colors) * 255).astype(np.int64)
d, i = cKDTree(pts).query(world[::7])
out['farthest_from_cloud'] = float(d.max())
out['colour_mismatches'] = int(np.sum(np.any(rgb[i] != col[::7].astype(np.int64), axis=1)))
z = np.sort(pos[:, 2].astype(np.float64))
n = len(z)
high = z[min(n - 1, n * 99 // 100)]
base = min(e['sol'] for e in meta['etages'])
out['toit_rule'] = base + 0.8 * (high - base)
print(json.dumps(out))
)";

// doduz_build_maquette returns the number of points it wrote. The test compares that number, the
// files as kCheck reads them, and the truth kept with the tour. The count is asserted first, since
// a failed build returns 0 and leaves no meta.json to parse in this fresh folder.
TEST(MaquetteTour, OneAndTwoStoreysReadBackByNumpy) {
    for (int storeys : {1, 2}) {
        SCOPED_TRACE(storeys);
        const TourScan& scan = tourScan(storeys);
        TempDir dir;
        const std::string cloud = writeTour(scan, dir.path());
        const std::string tour = dir.file("tour");
        const int64_t n = doduz_build_maquette(cloud.c_str(), tour.c_str());
        ASSERT_GT(n, 100000);
        const auto meta = nlohmann::json::parse(readFile(tour + "/maquette/meta.json"));
        EXPECT_EQ(meta["count"], n);

        const PeerRun py = runPython(kCheck, {tour, cloud}, "python3-numpy python3-open3d python3-scipy");
        ASSERT_EQ(py.exitCode, 0) << py.err;
        const auto got = nlohmann::json::parse(py.out);
        // File sizes are divided by the record size (12 bytes of floats, 3 of colour) without
        // rounding, so one stray byte gives a fraction that cannot equal n.
        EXPECT_EQ(got["records12"], double(n));
        EXPECT_EQ(got["records3"], double(n));
        // The offset is the mean of the written points, to the centimetre.
        EXPECT_LE(double(got["mean_minus_offset"]), 0.005 + 1e-6);
        // The script takes every seventh model point, adds the offset back and looks up its
        // nearest cloud point. The 1e-4 leaves room for float rounding only, and the colour must
        // then match that neighbour exactly.
        EXPECT_LT(double(got["farthest_from_cloud"]), 1e-4);
        EXPECT_EQ(got["colour_mismatches"], 0);
        // The script recomputes toit as the lowest floor plus 0.8 of the height up to the 99th
        // percentile of z: a floor at 0 and a percentile at 5 give 4. The percentile keeps a few
        // stray high points from raising it.
        EXPECT_NEAR(double(meta["toit"]), double(got["toit_rule"]), 0.0006);

        // Floor and ceiling heights in meta.json are relative to the offset, so oz is added back
        // before comparing with the truth; the stations' pw below is already in world coordinates.
        const double oz = meta["offset"][2];
        const auto& truth = scan.scene.planStoreys();
        ASSERT_EQ(meta["etages"].size(), size_t(storeys));
        for (int e = 0; e < storeys; ++e) {
            SCOPED_TRACE(e);
            const auto& st = meta["etages"][size_t(e)];
            EXPECT_NEAR(double(st["sol"]) + oz, truth[size_t(e)].floorZ, 0.05);
            EXPECT_NEAR(double(st["plafond"]) + oz, truth[size_t(e)].ceilZ, 0.05);
        }
        ASSERT_EQ(meta["stations"].size(), scan.stations.size());
        for (size_t k = 0; k < scan.stations.size(); ++k) {
            // Storeys are 3 m apart; the station's own one holds its feet.
            const int own = int(std::floor(scan.stations[k].z / 3.0));
            EXPECT_EQ(meta["stations"][k]["etage"], own) << k;
            EXPECT_NEAR(double(meta["stations"][k]["pw"][2]), scan.stations[k].z, 0.0006);
        }
        EXPECT_GE(double(meta["planes"]), 0.1);
        EXPECT_EQ(meta["maillage"], true);
        EXPECT_NEAR(double(meta["maille"]), 0.02, 1e-12);
    }
}

TEST(MaquetteTour, VegetationIsNotProposedForAMesh) {
    TempDir dir;
    // Random points filling 0.5 m voxels, as foliage returns do.
    talvex::PointCloud c;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0, 1);
    // That is 1,000 points per cubic metre, about 125 in each 0.5 m voxel, spread through its
    // depth instead of along a plane. The fixed seed repeats the same cloud at each run.
    for (int i = 0; i < 400000; ++i) c.x.push_back(10 * u(rng)), c.y.push_back(10 * u(rng)), c.z.push_back(4 * u(rng));
    talvex::PointCloudExporter::writePLY(c, dir.file("veg.ply"), talvex::PLYAttributes::none());
    std::filesystem::create_directories(dir.file("tour"));
    writeFile(dir.file("tour/nodes.json"), R"({"nodes":[{"p":[5,5,1.5],"q":[0,0,0,1]}]})");
    testing::internal::CaptureStderr();
    const int64_t n = doduz_build_maquette(dir.file("veg.ply").c_str(), dir.file("tour").c_str());
    // The capture ends before an ASSERT can leave the test: gtest allows one stderr capture at a
    // time, and an open one would break the next test that starts its own.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_GT(n, 0);
    const auto meta = nlohmann::json::parse(readFile(dir.file("tour/maquette/meta.json")));
    EXPECT_LT(double(meta["planes"]), 0.1);
    EXPECT_EQ(meta["maillage"], false);
    // Stricter than the bound above: a share of 0.05 would pass the 0.1 check but could not print
    // as 0 %.
    EXPECT_NE(err.find("maquette : surfaces planes 0 % → maillage non (végétation / scène sans surfaces)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("maquette : " + std::to_string(n) + " points (1 stations, 1 étage(s)) → " + dir.file("tour/maquette")),
              std::string::npos)
        << err;
}

TEST(MaquetteTour, FailuresGiveZeroAndTheirLine) {
    TempDir dir;
    talvex::PointCloud c;
    // A flat grid of 40 by 50 points, 5 cm apart: i = 41 gives (0.05, 0.05, 0) and the last point
    // lands at (1.95, 2.45, 0). The spacing is wider than the 0.02 read as maille above, and the
    // successful build at the end keeps all 2000.
    for (int i = 0; i < 2000; ++i) c.x.push_back(0.05f * float(i % 40)), c.y.push_back(0.05f * float(i / 40)), c.z.push_back(0);
    talvex::PointCloudExporter::writePLY(c, dir.file("floor.ply"), talvex::PLYAttributes::none());
    talvex::PointCloudExporter::writePLY(talvex::PointCloud(), dir.file("empty.ply"), talvex::PLYAttributes::none());
    writeFile(dir.file("garbage.ply"), "ply\nformat what\n");
    const std::string near = R"({"nodes":[{"p":[1,1,1.5],"q":[0,0,0,1]}]})";
    // An empty nodes string means that no nodes.json is written. The expected line is searched for
    // as a substring, so the last case can stop before whatever follows its colon.
    struct Case {
        const char* name;
        std::string cloud, nodes;
        bool maquetteIsAFile;
        const char* line;
    };
    const Case cases[] = {
        {"missing cloud file", dir.file("none.ply"), near, false, "maquette : nuage illisible\n"},
        {"unreadable cloud", dir.file("garbage.ply"), near, false, "maquette : nuage illisible\n"},
        {"no station", dir.file("floor.ply"), R"({"nodes":[{"p":[1,1],"q":[0,0,0,1]}]})", false,
         "maquette : stations ou nuage absents\n"},
        {"no nodes.json", dir.file("floor.ply"), "", false, "maquette : stations ou nuage absents\n"},
        {"empty cloud", dir.file("empty.ply"), near, false, "maquette : stations ou nuage absents\n"},
        {"no point near the stations", dir.file("floor.ply"), R"({"nodes":[{"p":[30,1,1.5]}]})", false,
         "maquette : aucun point près des stations\n"},
        {"unwritable folder", dir.file("floor.ply"), near, true, "maquette : écriture impossible (meta.json : "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string tour = dir.file(std::string("tour-") + k.name);
        std::filesystem::create_directories(tour);
        if (!k.nodes.empty()) writeFile(tour + "/nodes.json", k.nodes);
        // A plain file under the folder's name blocks its creation even for root, whom permission
        // bits would not stop.
        if (k.maquetteIsAFile) writeFile(tour + "/maquette", "");
        testing::internal::CaptureStderr();
        EXPECT_EQ(doduz_build_maquette(k.cloud.c_str(), tour.c_str()), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(k.line), std::string::npos) << err;
        // exists() answers false, without throwing, when maquette is itself a plain file on the
        // path.
        EXPECT_FALSE(std::filesystem::exists(tour + "/maquette/meta.json"));
        EXPECT_FALSE(std::filesystem::exists(tour + "/maquette/positions.bin"));
    }
    // An older model stays whole when a later build fails before writing.
    const std::string tour = dir.file("tour-ok");
    std::filesystem::create_directories(tour);
    writeFile(tour + "/nodes.json", near);
    ASSERT_EQ(doduz_build_maquette(dir.file("floor.ply").c_str(), tour.c_str()), 2000);
    // Moving the station about 28 m from the floor makes the second build fail; the first build's
    // 2000 records of 12 bytes must still be there, matching their meta.json.
    writeFile(tour + "/nodes.json", R"({"nodes":[{"p":[30,1,1.5]}]})");
    EXPECT_EQ(doduz_build_maquette(dir.file("floor.ply").c_str(), tour.c_str()), 0);
    EXPECT_EQ(nlohmann::json::parse(readFile(tour + "/maquette/meta.json"))["count"], 2000);
    EXPECT_EQ(std::filesystem::file_size(tour + "/maquette/positions.bin"), 2000u * 12);
    EXPECT_EQ(doduz_build_maquette(nullptr, tour.c_str()), 0);
}

}  // namespace

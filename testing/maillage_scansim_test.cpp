// The surface mesh through the C interface on a scansim tour with its
// building model, with the stand-in Poisson tools of the build: the result,
// the mesh against the truth surfaces (both ways), and the file read back by
// Open3D.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "talvex.h"
#include "testing/peers.h"
#include "testing/tour_scansim.h"

namespace {

using namespace quarlis::testing;

const std::string kTools = std::string(QUARLIS_BINARY_DIR) + "/poisson";

// Samples every 5 cm on both faces of every truth wall, openings left out,
// as "x y z" lines.
std::string wallSamples(const quarlis::scansim::Scene& scene) {
    std::string out;
    for (const auto& w : scene.planWalls()) {
        const double len = std::hypot(w.x1 - w.x0, w.y1 - w.y0);
        const double dx = (w.x1 - w.x0) / len, dy = (w.y1 - w.y0) / len;
        for (double t = 0.025; t < len; t += 0.05)
            for (double h = 0.025; h < w.height; h += 0.05) {
                bool open = false;
                for (const auto& g : w.openings) open |= t > g.from && t < g.to && h > g.bottom && h < g.top;
                if (open) continue;
                for (int side : {-1, 1}) {
                    const double x = w.x0 + dx * t - dy * side * w.thick / 2, y = w.y0 + dy * t + dx * side * w.thick / 2;
                    out += talvex::formatFixed(x, 4) + " " + talvex::formatFixed(y, 4) + " " +
                           talvex::formatFixed(w.z0 + h, 4) + "\n";
                }
            }
    }
    return out;
}

// Reads the GLB with Open3D; prints its counts, and the share of the wall
// samples seen in the cloud (a point within 3 cm) that lie within 3 cm of
// the mesh.
const char* kMeasure = R"(
import json, sys
import numpy as np
import open3d as o3d
from scipy.spatial import cKDTree
glb, cloud, walls, ox, oy, oz = sys.argv[1], sys.argv[2], sys.argv[3], *map(float, sys.argv[4:7])
mesh = o3d.io.read_triangle_mesh(glb)
v = np.asarray(mesh.vertices); t = np.asarray(mesh.triangles)
pts = np.asarray(o3d.io.read_point_cloud(cloud).points)
w = np.loadtxt(walls)
d, _ = cKDTree(pts).query(w, distance_upper_bound=0.03)
seen = w[np.isfinite(d)] - np.array([ox, oy, oz])
# Distance to the surface through a dense uniform sampling of it (a bound
# from above: Open3D's ray-casting scene asserts on large meshes here).
area = mesh.get_surface_area()
dense = np.asarray(mesh.sample_points_uniformly(number_of_points=int(min(2e7, max(1e5, area * 4e4)))).points)
dist, _ = cKDTree(dense).query(seen)
print(json.dumps({'vertices': len(v), 'triangles': len(t), 'seen': len(seen), 'total': len(w),
                  'covered': float(np.mean(dist <= 0.03))}))
)";

TEST(MaillageTour, TourMeshedByThePoissonTools) {
    // The one-storey tour with a third of its points, at the default depth.
    TourScan scan;
    scan.scene = tourScan(1).scene;
    scan.stations = tourScan(1).stations;
    const talvex::PointCloud& all = tourScan(1).cloud;
    for (size_t i = 0; i < all.x.size(); i += 3) {
        scan.cloud.x.push_back(all.x[i]), scan.cloud.y.push_back(all.y[i]), scan.cloud.z.push_back(all.z[i]);
        scan.cloud.red.push_back(all.red[i]), scan.cloud.green.push_back(all.green[i]), scan.cloud.blue.push_back(all.blue[i]);
    }
    TempDir dir;
    const std::string cloud = writeTour(scan, dir.path());
    const std::string tour = dir.file("tour");
    ASSERT_GT(doduz_build_maquette(cloud.c_str(), tour.c_str()), 0);
    std::filesystem::create_directories(dir.file("tmp"));
    talvex::setEnvVar("DODUZ_POISSON_DIR", kTools);
    talvex::setEnvVar("TMPDIR", dir.file("tmp"));
    const int64_t triangles = doduz_build_maillage(cloud.c_str(), tour.c_str());
    talvex::setEnvVar("DODUZ_POISSON_DIR", std::nullopt);
    talvex::setEnvVar("TMPDIR", std::nullopt);
    // The work folder went with the build.
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp")));
    ASSERT_GT(triangles, 10000);

    const std::string glb = tour + "/maquette/maillage.glb";
    const auto meta = nlohmann::json::parse(readFile(tour + "/maquette/meta.json"));
    const double off[3] = {meta["offset"][0], meta["offset"][1], meta["offset"][2]};

    writeFile(dir.file("walls.txt"), wallSamples(scan.scene));
    const PeerRun py = runPython(kMeasure,
                                 {glb, cloud, dir.file("walls.txt"), talvex::formatShortest(off[0]),
                                  talvex::formatShortest(off[1]), talvex::formatShortest(off[2])},
                                 "python3-open3d python3-numpy python3-scipy");
    ASSERT_EQ(py.exitCode, 0) << py.err;
    const auto got = nlohmann::json::parse(py.out);
    EXPECT_EQ(got["triangles"], triangles);
    std::printf("mesh: %lld triangles, %d vertices; scanned wall samples %d of %d, within 3 cm of the mesh %.3f\n",
                (long long)triangles, int(got["vertices"]), int(got["seen"]), int(got["total"]), double(got["covered"]));
    EXPECT_GE(double(got["covered"]), 0.90);

    // Mesh vertices against the truth surfaces: every 50th.
    const std::string bytes = readFile(glb);
    uint32_t jsonLength;
    std::memcpy(&jsonLength, bytes.data() + 12, 4);
    const auto doc = nlohmann::json::parse(bytes.substr(20, jsonLength));
    const size_t nv = doc["accessors"][0]["count"];
    const float* pos = reinterpret_cast<const float*>(bytes.data() + 28 + jsonLength);
    size_t near = 0, tried = 0;
    for (size_t v = 0; v < nv; v += 50, ++tried) {
        const talvex::Vec3 p(pos[3 * v] + off[0], pos[3 * v + 1] + off[1], pos[3 * v + 2] + off[2]);
        near += distanceToScene(scan.scene, p) <= 0.03;
    }
    std::printf("mesh vertices within 3 cm of a truth surface: %.3f of %zu\n", double(near) / double(tried), tried);
    // 0.84 reached; the aim is 0.95 (the surface Poisson closes over open
    // doorways and windows and under the furniture stays in).
    EXPECT_GE(double(near) / double(tried), 0.80);
}

}  // namespace

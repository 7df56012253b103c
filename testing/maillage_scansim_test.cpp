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
#include "engine/plan/maillage_export.h"
#include "engine/plan/maquette_export.h"
#include "talvex.h"
#include "testing/peers.h"
#include "testing/tour_scansim.h"
#include "testing/build_paths.h"

namespace {

using namespace quarlis::testing;

const std::string kTools = quarlis::testing::binaryPath("poisson");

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

// The one-storey tour with a third of its points.
const TourScan& thirdOfTour() {
    static const TourScan scan = thinnedTour(tourScan(1), 3);
    return scan;
}

// Open3D's normals of the same points beside ours, on the points at least
// 10 cm from every edge of the truth boxes' faces (and 3 cm from one face):
// the share whose line agrees within 5 degrees, and the share of ours that
// point out of their box (the side the scanner saw). One run for every
// neighbourhood ("file k" pairs after the boxes, same points in each file):
// the points' places against the boxes are found once.
const char* kNormals = R"(
import json, sys
import numpy as np
import open3d as o3d
boxes = np.loadtxt(sys.argv[1]).reshape(-1, 6)
runs = [(sys.argv[i], int(sys.argv[i + 1])) for i in range(2, len(sys.argv), 2)]
a = np.fromfile(runs[0][0], dtype='<f4').reshape(-1, 6).astype(np.float64)
p = a[::3, :3]
near = np.zeros(len(p), int)
on = np.zeros(len(p), bool)
out = np.zeros((len(p), 3))
# Only points within 10 cm of a box's faces count for it: each box reads the
# points of its slice along x that lie in its box grown by 10 cm.
order = np.argsort(p[:, 0], kind='stable')
xs = p[order, 0]
for b in boxes:
    lo, hi = b[:3], b[3:]
    at_x = order[np.searchsorted(xs, lo[0] - 0.1, 'left'):np.searchsorted(xs, hi[0] + 0.1, 'right')]
    grown = np.all([(p[at_x, k] >= lo[k] - 0.1) & (p[at_x, k] <= hi[k] + 0.1) for k in (1, 2)], axis=0)
    idx = np.sort(at_x[grown])
    q = p[idx]
    for ax in range(3):
        o = [k for k in range(3) if k != ax]
        beside = np.sqrt(sum(np.maximum(np.maximum(lo[k] - q[:, k], 0), q[:, k] - hi[k]) ** 2 for k in o))
        inner = np.all([np.minimum(q[:, k] - lo[k], hi[k] - q[:, k]) >= 0.1 for k in o], axis=0)
        for sign, at in ((-1, lo[ax]), (1, hi[ax])):
            d = np.hypot(q[:, ax] - at, beside)
            near[idx] += d < 0.1
            m = (d < 0.03) & inner
            on[idx] |= m
            out[idx[m]] = 0
            out[idx[m], ax] = sign
ok = on & (near == 1)
results = []
for path, k in runs:
    a = np.fromfile(path, dtype='<f4').reshape(-1, 6).astype(np.float64)
    assert np.array_equal(a[::3, :3], p)
    pc = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(a[:, :3]))
    pc.estimate_normals(o3d.geometry.KDTreeSearchParamHybrid(radius=0.08, max_nn=k) if k > 0
                        else o3d.geometry.KDTreeSearchParamRadius(radius=0.08))
    theirs = np.asarray(pc.normals)[::3]
    s = a[::3]
    cos = np.abs(np.sum(theirs * s[:, 3:], axis=1))
    results.append({'inner': int(ok.sum()), 'within5': float(np.mean(cos[ok] >= np.cos(np.radians(5)))),
                    'outward': float(np.mean(np.sum(out[ok] * s[ok, 3:], axis=1) > 0))})
print(json.dumps(results))
)";

TEST(MaillageTour, NormalsAgainstOpen3dAndTheTruth) {
    // The building model's selection of the tour, as the mesh build takes it.
    const TourScan& scan = thirdOfTour();
    std::vector<talvex::MaquetteExport::Station> stations;
    std::vector<std::array<double, 3>> at;
    for (const auto& s : scan.stations) stations.push_back({{s.x, s.y, s.z}, 0}), at.push_back({s.x, s.y, s.z});
    const auto sel = talvex::MaquetteExport::selectionner(scan.cloud, stations, 12, 0.02);
    std::vector<float> x, y, z;
    for (uint32_t i : sel) x.push_back(scan.cloud.x[i]), y.push_back(scan.cloud.y[i]), z.push_back(scan.cloud.z[i]);
    TempDir dir;
    std::string boxes;
    for (const auto& b : scan.scene.boxes()) {
        for (double v : {b.lo.x, b.lo.y, b.lo.z, b.hi.x, b.hi.y, b.hi.z}) boxes += talvex::formatShortest(v) + " ";
        boxes += "\n";
    }
    writeFile(dir.file("boxes.txt"), boxes);
    // The issue's neighbourhood (at most 30: our first 30 met, Open3D's 30
    // nearest), then every neighbour within r on both sides.
    const int kmaxes[] = {30, 1 << 30};
    std::vector<std::string> args = {dir.file("boxes.txt")};
    for (const int kmax : kmaxes) {
        const auto n = talvex::MaillageExport::normales(x, y, z, at, 0.08f, kmax);
        std::string bytes;
        for (size_t i = 0; i < x.size(); ++i)
            for (float v : {x[i], y[i], z[i], n[3 * i], n[3 * i + 1], n[3 * i + 2]}) bytes.append(reinterpret_cast<const char*>(&v), 4);
        const std::string file = dir.file("pn" + std::to_string(kmax) + ".f32");
        writeFile(file, bytes);
        args.push_back(file);
        args.push_back(kmax == 30 ? "30" : "0");
    }
    const PeerRun py = runPython(kNormals, args, "python3-open3d python3-numpy");
    ASSERT_EQ(py.exitCode, 0) << py.err;
    const auto results = nlohmann::json::parse(py.out);
    ASSERT_EQ(results.size(), std::size(kmaxes));
    for (size_t r = 0; r < std::size(kmaxes); ++r) {
        const int kmax = kmaxes[r];
        SCOPED_TRACE(kmax);
        const auto& got = results[r];
        std::printf("normals, at most %d neighbours: %d points away from edges, within 5 degrees of Open3D %.3f, "
                    "out of their box %.3f\n",
                    kmax, int(got["inner"]), double(got["within5"]), double(got["outward"]));
        EXPECT_GT(int(got["inner"]), 100000);
        // scansim's range noise (1 cm and more) tilts fits of 30 points by
        // several degrees: the two choices of 30 differ, the full sets agree.
        EXPECT_GE(double(got["within5"]), kmax == 30 ? 0.4 : 0.95);
        EXPECT_GE(double(got["outward"]), 0.96);
    }
}

TEST(MaillageTour, TourMeshedByThePoissonTools) {
    const TourScan& scan = thirdOfTour();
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
    // 0.95 reached: what stays far is mostly the surface closed over
    // doorways and under furniture, and faces no station saw.
    EXPECT_GE(double(near) / double(tried), 0.93);
}

}  // namespace

#include "testing/scansim/cameras.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "engine/core/common/numfmt.h"
#include "testing/peers.h"
#include "testing/scansim/albedo.h"
#include "testing/scansim/operator_body.h"

namespace quarlis::scansim {
namespace {

using quarlis::testing::readFile;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

uint64_t fnv1a(const std::string& bytes) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : bytes) h = (h ^ uint8_t(c)) * 0x100000001b3ULL;
    return h;
}

// Scans without cameras are exactly what the generator wrote before cameras
// existed: digests taken from that generator (same Debian rosbag and lz4).
// info.json lists the options and grows with them, so it is left out. A
// deliberate change of the scans takes new digests from a build without
// cameras.
TEST(ScanSimCameras, ScansWithoutCamerasAreUnchanged) {
    struct Case {
        const char* name;
        LidarKind lidar;
        int points;
        bool lz4;
        double clockOffset;
        std::vector<std::pair<std::string, uint64_t>> digests;
    };
    const Case cases[] = {
        {"livox",
         LidarKind::Livox,
         500,
         true,
         0,
         {{"LIDAR_scansim.bag", 0xe61d699d97b426ccULL},
          {"calibration/calib.json", 0x549946a67fcbcd71ULL},
          {"truth/truth.tum", 0xa59de33581dace81ULL},
          {"truth/labels.bin", 0xa6a9014ab6353c96ULL}}},
        {"vanjee, plain chunks, clock offset",
         LidarKind::Vanjee,
         300,
         false,
         2.5,
         {{"LIDAR_scansim.bag", 0xae661c702792ca93ULL},
          {"calibration/calib.json", 0x549946a67fcbcd71ULL},
          {"truth/labels.bin", 0xb5cc1cc67b7f35bdULL}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ScanSimOptions o;
        o.durationSeconds = 3;
        o.pointsPerSweep = c.points;
        o.lidar = c.lidar;
        o.compressLz4 = c.lz4;
        o.clockOffsetSeconds = c.clockOffset;
        const ScanSimResult r = generateScan(dir.path(), o);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(r.imageBagPath.empty());
        for (const auto& [file, digest] : c.digests) EXPECT_EQ(fnv1a(readFile(dir.file(file))), digest) << file;
        EXPECT_FALSE(std::filesystem::exists(dir.file("truth/frames.csv")));
    }
}

TEST(ScanSimCameras, AlbedoOfKnownPlaces) {
    const Scene scene = makeBuilding(1, 1);
    struct Case {
        const char* name;
        Vec3 p;
        std::optional<Rgb8> rgb;
        double edgeDistance;
        bool pattern;
    };
    const Case cases[] = {
        {"floor tile", {0.7, 0.8, 0.0}, Rgb8{170, 150, 120}, 0.2, true},
        {"next floor tile", {1.2, 0.8, 0.0}, Rgb8{110, 90, 70}, 0.2, true},
        // The south wall's inner face, between its windows.
        {"panel", {4.95, 0.2, 1.4}, std::nullopt, 0.15, true},
        {"stripe", {4.951, 0.2, 0.3}, Rgb8{230, 230, 230}, 0.009, true},
        {"paint", {4.95, 0.2, 2.4}, Rgb8{225, 220, 205}, 0.6, true},
        {"ceiling", {5.0, 2.0, 2.8}, Rgb8{240, 240, 240}, 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = albedoAt(scene, c.p);
        ASSERT_TRUE(s);
        if (c.rgb) {
            EXPECT_EQ(s->rgb, *c.rgb);
        } else {
            EXPECT_NE(s->rgb, (Rgb8{225, 220, 205}));
        }
        if (c.edgeDistance > 0) {
            EXPECT_NEAR(s->edgeDistance, c.edgeDistance, 1e-9);
            EXPECT_EQ(s->patternEdge, c.pattern);
            // The nearest edge's other side differs.
            const auto beyond = albedoAt(scene, s->nearestEdge - s->across * 1e-3);
            ASSERT_TRUE(beyond);
            EXPECT_NE(beyond->rgb, s->rgb);
        }
    }
    EXPECT_FALSE(albedoAt(scene, {5.0, 2.0, 1.5}));  // in the air
}

TEST(ScanSimCameras, LensRoundTripAndCalibration) {
    CameraSimOptions o;
    o.enabled = o.left = o.right = true;
    o.width = 300;
    o.height = 400;
    const auto cams = makeCameras(o);
    ASSERT_EQ(cams.size(), 3u);
    for (const SimCamera& c : cams) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(c.fx, 115, 1e-12);
        EXPECT_NEAR(c.cy, 200, 1e-12);
        EXPECT_EQ(c.storedWidth(), 400);  // portrait calibration, landscape pictures
        for (auto [u, v] : {std::pair{150.0, 200.0}, std::pair{3.5, 200.0}, std::pair{250.25, 60.75}}) {
            const auto d = unprojectPixel(c, u, v);
            ASSERT_TRUE(d);
            const auto back = projectPoint(c, *d * 3.0);
            ASSERT_TRUE(back);
            EXPECT_NEAR(back->first, u, 1e-6);
            EXPECT_NEAR(back->second, v, 1e-6);
        }
        EXPECT_FALSE(unprojectPixel(c, 0, 0));  // the black corner beyond the lens
    }
    const auto parsed = runPython(R"PY(
import json, sys
j = json.loads(sys.argv[1])
cams = j['camera_info']
assert j['device']['model'] == 'JMK1', j['device']
assert sorted(cams) == ['front', 'left', 'right'], cams
for name, c in cams.items():
    assert c['K'][0] == 115 and c['K'][5] == 200 and c['image_width'] == 300 and c['image_height'] == 400, c
    assert len(j['out_put'][name]['transform_matrix']) == 4
)PY",
                                  {cameraCalibrationJson(cams, true, 1)}, "python3");
    EXPECT_EQ(parsed.exitCode, 0) << parsed.err;
}

// The pictures against OpenCV's own fisheye projection: painted edges seen by
// a camera, projected by cv2.fisheye.projectPoints from calib.json and the
// truth pose, lie on the edges of the decoded picture within one pixel.
const char* kOpenCvCheck = R"PY(
import json, sys
import numpy as np
import cv2
import rosbag
folder, points_file, eagle = sys.argv[1], sys.argv[2], sys.argv[3] == '1'
calib = json.load(open(folder + '/calibration/calib.json'))
poses = {}
for line in open(folder + '/truth/frames.csv'):
    if line.startswith('#'):
        continue
    f = line.split()
    poses[(f[0], int(f[1]))] = [float(v) for v in f[4:11]]
pictures = {}
for topic, msg, t in rosbag.Bag(folder + '/IMAGE_scansim.bag').read_messages():
    name = topic.split('camera_')[1].split('/')[0]
    bgr = cv2.imdecode(np.frombuffer(msg.data, np.uint8), cv2.IMREAD_COLOR)
    pictures[(name, msg.header.seq)] = bgr
def quat_to_R(x, y, z, w):
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])
def view_of(name, bgr):
    c = calib['camera_info'][name]
    grey = cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY).astype(np.float64)
    if eagle and name in ('front', 'right'):
        grey = np.rot90(grey, 2)
    elif grey.shape[1] > grey.shape[0] and c['image_width'] < c['image_height']:
        grey = np.rot90(grey, 1)  # stored landscape: the view turns it back
    assert grey.shape == (c['image_height'], c['image_width']), (name, grey.shape)
    return grey
def sample(img, u, v):
    # Pixel (i, j) covers [i, i+1) x [j, j+1): its centre is at i + 0.5.
    x, y = u - 0.5, v - 0.5
    x0, y0 = int(np.floor(x)), int(np.floor(y))
    fx, fy = x - x0, y - y0
    h, w = img.shape
    if x0 < 0 or y0 < 0 or x0 + 1 >= w or y0 + 1 >= h:
        return None
    return ((1 - fx) * (1 - fy) * img[y0, x0] + fx * (1 - fy) * img[y0, x0 + 1] +
            (1 - fx) * fy * img[y0 + 1, x0] + fx * fy * img[y0 + 1, x0 + 1])
results = {}
for line in open(points_file):
    f = line.split()
    name, index = f[0], int(f[1])
    pts = np.array([float(v) for v in f[2:11]]).reshape(3, 1, 3)
    tx, ty, tz, qx, qy, qz, qw = poses[(name, index)]
    Rl, tl = quat_to_R(qx, qy, qz, qw), np.array([tx, ty, tz])
    T = np.array(calib['out_put'][name]['transform_matrix'], dtype=np.float64)
    M, c = T[:3, :3], T[:3, 3]
    R = M @ Rl.T
    rvec, _ = cv2.Rodrigues(R)
    tvec = c - R @ tl
    cam = calib['camera_info'][name]
    K = np.array(cam['K'], dtype=np.float64).reshape(3, 3)
    D = np.array(cam['coeff'], dtype=np.float64).reshape(4, 1)
    img, _ = cv2.fisheye.projectPoints(pts, rvec, tvec.reshape(3, 1), K, D)
    e, p, m = img.reshape(3, 2)
    view = view_of(name, pictures[(name, index)])
    # The brightness along the line from one side to the other; the edge is
    # where it crosses half-way between the two sides' levels.
    steps = np.linspace(0, 1, 121)
    profile = [sample(view, *(m + s * (p - m))) for s in steps]
    if any(v is None for v in profile):
        continue
    profile = np.array(profile)
    lo, hi = profile[:10].mean(), profile[-10:].mean()
    if abs(hi - lo) < 25:
        continue
    half = (lo + hi) / 2
    crossings = [steps[i] + (half - profile[i]) / (profile[i + 1] - profile[i]) * (steps[1] - steps[0])
                 for i in range(len(steps) - 1) if (profile[i] - half) * (profile[i + 1] - half) <= 0 and profile[i + 1] != profile[i]]
    if not crossings:
        continue
    at = m + min(crossings, key=lambda s: abs(np.linalg.norm(m + s * (p - m) - e))) * (p - m)
    results.setdefault(name, []).append(float(np.linalg.norm(at - e)))
out = {}
for name, d in results.items():
    d = np.array(d)
    out[name] = [len(d), float(np.median(d)), float(np.mean(d <= 1.0)), float(d.max())]
print(json.dumps(out))
)PY";

TEST(ScanSimCameras, PicturesAgreeWithOpenCvFisheyeProjection) {
    struct Case {
        const char* name;
        bool flip;
    };
    for (const Case& c : {Case{"landscape-stored", false}, Case{"Eagle, flip180", true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ScanSimOptions o;
        o.durationSeconds = 3;
        o.pointsPerSweep = 200;
        o.cameras.enabled = o.cameras.left = o.cameras.right = true;
        o.cameras.width = 240;
        o.cameras.height = 320;
        o.cameras.rate = 1;
        o.cameras.flip180 = c.flip;
        o.cameras.jpegQuality = 95;
        const ScanSimResult r = generateScan(dir.path(), o);
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.images, 12);

        // Painted edges the cameras see, found from the truth alone.
        const Scene scene = makeBuilding(o.storeys, o.seed);
        const Walk walk = makeWalk(o);
        std::string lines;
        const auto times = cameraFrameTimes(o.cameras, walk.duration(), r.sweeps);
        for (const SimCamera& cam : makeCameras(o.cameras))
            for (size_t k = 0; k < times.size(); ++k) {
                const SE3 pose = walk.pose(times[k]);
                const Vec3 centre = pose.apply(cam.t);
                const SE3 camToWorld{pose.R.mul(cam.R), centre};
                const SE3 worldToCam = camToWorld.inverse();
                const SE3 opInv = walk.operatorFrame(times[k]).inverse();
                auto visible = [&](const Vec3& p) {
                    const Vec3 d = p - centre;
                    const double dist = std::sqrt(dot(d, d));
                    const auto h = scene.intersect(centre, d / dist, 1e-6, 1e4);
                    return h && std::abs(h->t - dist) < 1e-6 * (1 + dist) + 1e-7 &&
                           !hitOperatorBody(opInv, centre, d / dist, 1e-6, dist);
                };
                for (int j = 6; j < cam.height - 6; j += 9)
                    for (int i = 6; i < cam.width - 6; i += 9) {
                        const auto d = unprojectPixel(cam, i + 0.5, j + 0.5);
                        if (!d) continue;
                        const Vec3 dir = camToWorld.R.apply(*d);
                        const auto hit = scene.intersect(centre, dir, 1e-6, 1e4);
                        if (!hit || scene.boxes()[size_t(hit->box)].surface != Surface::Diffuse) continue;
                        const auto a = albedoAt(scene, centre + dir * hit->t, 1e-7);
                        if (!a || !a->patternEdge || a->edgeDistance > 0.1) continue;
                        const Vec3 e = a->nearestEdge;
                        const auto pe = projectPoint(cam, worldToCam.apply(e));
                        const auto p1 = projectPoint(cam, worldToCam.apply(e + a->across * 0.01));
                        if (!pe || !p1) continue;
                        // Three pixels either side of the edge.
                        const double step = 0.01 * 3 / std::hypot(p1->first - pe->first, p1->second - pe->second);
                        const Vec3 plus = e + a->across * step, minus = e - a->across * step;
                        const auto ap = albedoAt(scene, plus, 1e-7), am = albedoAt(scene, minus, 1e-7);
                        if (!ap || !am || ap->edgeDistance < 0.9 * step || am->edgeDistance < 0.9 * step) continue;
                        if (std::abs(luma(ap->rgb) - luma(am->rgb)) < 40) continue;
                        if (!visible(plus) || !visible(minus) || !visible(e)) continue;
                        const auto pp = projectPoint(cam, worldToCam.apply(plus));
                        const auto pm = projectPoint(cam, worldToCam.apply(minus));
                        if (!pp || !pm) continue;
                        lines += cam.name + " " + std::to_string(k);
                        for (const Vec3& v : {e, plus, minus})
                            for (int q = 0; q < 3; ++q) lines += " " + talvex::formatShortest(v[q]);
                        lines += "\n";
                    }
            }
        writeFile(dir.file("edges.txt"), lines);
        const auto run = runPython(kOpenCvCheck, {dir.path(), dir.file("edges.txt"), c.flip ? "1" : "0"},
                                   "python3-opencv python3-rosbag python3-numpy");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        std::cout << "    " << c.name << ": " << run.out;
        for (const char* cam : {"front", "left", "right"}) {
            SCOPED_TRACE(cam);
            const std::string key = std::string("\"") + cam + "\": [";
            const size_t at = run.out.find(key);
            ASSERT_NE(at, std::string::npos);
            std::vector<double> v;
            size_t pos = at + key.size();
            for (int q = 0; q < 4; ++q) {
                auto [value, used] = talvex::parseDoublePrefix(std::string_view(run.out).substr(pos));
                ASSERT_GT(used, 0u);
                v.push_back(value);
                pos += used;
                while (pos < run.out.size() && (run.out[pos] == ',' || run.out[pos] == ' ')) ++pos;
            }
            EXPECT_GE(v[0], 30) << "edges checked";
            EXPECT_LT(v[1], 0.35) << "median distance, pixels";
            EXPECT_GE(v[2], 0.99) << "share within one pixel";
        }
    }
}

}  // namespace
}  // namespace quarlis::scansim

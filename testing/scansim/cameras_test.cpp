/*
 * Generates scans into temporary folders, or renders single pictures, and checks them against
 * fixed digests, hand-placed points and separate models of the lenses. The image tests share one
 * path: they rebuild the scene and the walk from the options given to generateScan, cast rays
 * through pixels to find painted edges with sampleEdge, and write those world points to edges.txt.
 * A Python script then projects the points with the pose and calibration files of the scan itself
 * and measures how far the edge in the decoded JPEG lies from there. Scene, walk and frame times
 * must come from the same options as the scan, or the points would belong to another building or
 * moment.
 */
#include "testing/scansim/cameras.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "engine/core/common/numfmt.h"
#include "testing/peers.h"
#include "testing/scansim/albedo.h"
#include "testing/scansim/markers.h"
#include "testing/scansim/operator_body.h"
#include "testing/build_paths.h"

namespace quarlis::scansim {
namespace {

using quarlis::testing::readFile;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

// Takes the exclusive or with a byte first and multiplies afterwards, with unsigned arithmetic
// wrapping at 64 bits. The cast to uint8_t matters where char is signed: a byte such as 0xff would
// otherwise widen to all ones and flip the upper bits too. An empty string gives the starting
// value.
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
    // The digests pair a path inside the scan's folder with the hash of that file's bytes.
    struct Case {
        const char* name;
        LidarKind lidar;
        int points;
        bool lz4;
        double clockOffset;
        std::vector<std::pair<std::string, uint64_t>> digests;
    };
    // Both cases expect the same digest for calib.json: without cameras, neither the kind of LiDAR
    // nor the point count, compression or clock offset may reach the calibration.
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
        // Options not set here keep their defaults, so changing a default that affects the scan
        // breaks these digests as surely as changing the generator does.
        const ScanSimResult r = generateScan(dir.path(), o);
        ASSERT_TRUE(r.ok) << r.error;
        // Hashes alone would not notice an extra file, so the absence of camera output is checked
        // on its own: no image bag is reported, and no frame table exists.
        EXPECT_TRUE(r.imageBagPath.empty());
        for (const auto& [file, digest] : c.digests) EXPECT_EQ(fnv1a(readFile(dir.file(file))), digest) << file;
        EXPECT_FALSE(std::filesystem::exists(dir.file("truth/frames.csv")));
    }
}

TEST(ScanSimCameras, AlbedoOfKnownPlaces) {
    const Scene scene = makeBuilding(1, 1);
    // Two values switch checks off: an empty rgb asks only that the colour differ from the plain
    // wall paint, and an edgeDistance of 0 skips the edge checks.
    struct Case {
        const char* name;
        Vec3 p;
        std::optional<Rgb8> rgb;
        double edgeDistance;
        bool pattern;
    };
    // The two floor points are half a metre apart in x and both 0.2 m from an edge, yet must
    // differ in colour, so a floor of one colour fails. The stripe point is 1 mm inside the wall's
    // plane in neither height nor y but in x, where its nearest edge is 9 mm away.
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
            // This is the colour the "paint" case expects higher up on the same wall, so a panel
            // that was never drawn would fail here.
            EXPECT_NE(s->rgb, (Rgb8{225, 220, 205}));
        }
        // The direction `across` points from the edge towards the point asked about, so going 1 mm
        // against it from the nearest edge lands on the far side. The colour there must differ,
        // which shows that the reported edge is a real change of paint and not just a distance.
        if (c.edgeDistance > 0) {
            EXPECT_NEAR(s->edgeDistance, c.edgeDistance, 1e-9);
            EXPECT_EQ(s->patternEdge, c.pattern);
            // The nearest edge's other side differs.
            const auto beyond = albedoAt(scene, s->nearestEdge - s->across * 1e-3);
            ASSERT_TRUE(beyond);
            EXPECT_NE(beyond->rgb, s->rgb);
        }
    }
    // At 1.5 m above the floor no surface is within the lookup's tolerance, and the answer must be
    // empty rather than the nearest colour.
    EXPECT_FALSE(albedoAt(scene, {5.0, 2.0, 1.5}));  // in the air
}

// The blots give the photos features: on walls and floors only, never over a
// marker, dense enough to matter yet sparse enough to bound SIFT's work, and
// laid out nowhere alike.
TEST(ScanSimCameras, DappledWallsAndFloors) {
    // Same storeys and seed for both, and the same markers below, so that the two scenes differ in
    // nothing but the dappling and a difference in colour can be counted as a blot.
    Scene plain = makeBuilding(1, 1), dappled = makeBuilding(1, 1);
    const auto markers = wallMarkers(plain);
    ASSERT_FALSE(markers.empty());
    for (Scene* s : {&plain, &dappled})
        for (const auto& m : markers) s->addMarker(m);
    dappled.setDappled(true);
    plain.build();
    dappled.build();

    // What a camera in the middle of the walk's room sees, face kind by kind.
    struct Tally {
        // With no hits the fraction is -1, which fails the lower bounds below instead of dividing
        // by zero.
        int hits = 0, blotted = 0;
        double fraction() const { return hits ? double(blotted) / hits : -1; }
    } floor, ceiling, sides;
    const Vec3 eye{4.2, 7.7, 1.4};
    const int n = 4000;
    for (int k = 0; k < n; ++k) {
        // Equal steps in z cut the sphere into bands of equal area, and the fixed turn per step
        // spreads the directions round the axis, so the tallies weigh solid angle evenly. The half
        // step keeps z off the poles: with n = 4000 it runs from 0.99975 to -0.99975, and the root
        // never sees a negative number.
        const double z = 1 - (k + 0.5) * 2 / n, r = std::sqrt(1 - z * z), a = k * 2.399963229728653;
        const Vec3 d{r * std::cos(a), r * std::sin(a), z};
        // The hit found in the plain scene serves for both lookups below. That holds because both
        // buildings have the same geometry.
        const auto h = plain.intersect(eye, d, 1e-6, 1e4);
        if (!h) continue;
        const Vec3 at = eye + d * h->t;
        // Faces are sorted by their normal: any face looking up counts as floor and any looking
        // down as ceiling, whatever its height, and the rest are sides.
        Tally& t = h->normal.z > 0.9 ? floor : h->normal.z < -0.9 ? ceiling : sides;
        ++t.hits;
        t.blotted += hitAlbedo(plain, *h, at) != hitAlbedo(dappled, *h, at) ? 1 : 0;
    }
    // At least an eighth of the 4000 rays must land on each kind of face, so the shares below rest
    // on enough samples, and the ceiling's zero is not zero for want of hits.
    ASSERT_GT(floor.hits, 500);
    ASSERT_GT(sides.hits, 500);
    ASSERT_GT(ceiling.hits, 500);
    EXPECT_GT(floor.fraction(), 0.08);
    EXPECT_LT(floor.fraction(), 0.35);
    EXPECT_GT(sides.fraction(), 0.05);
    EXPECT_LT(sides.fraction(), 0.35);
    EXPECT_EQ(ceiling.blotted, 0);

    for (const auto& m : markers) {
        Vec3 sheet = m.centre;
        // Moves within the marker's plane: along y when its normal is x, along x otherwise. Going
        // half the margin past the marker's edge lands in the middle of the blank border, which
        // must stay as free of blots as the marker itself.
        sheet[m.axis == 0 ? 1 : 0] += m.half + kMarkerMargin / 2;
        EXPECT_EQ(albedoAt(dappled, m.centre)->rgb, kMarkerAlbedo);
        EXPECT_EQ(albedoAt(dappled, sheet)->rgb, kMarkerSheet);
    }

    // A metre square of floor against the same square moved by whole cells:
    // no repeat.
    const auto blots = [&](double x0, double y0) {
        // Steps of 13 mm give 77 x 77 = 5929 samples wherever the square starts, so two masks can
        // be compared index by index. A point where either lookup finds no surface counts as
        // unblotted.
        std::vector<bool> mask;
        for (double y = 0; y < 1; y += 0.013)
            for (double x = 0; x < 1; x += 0.013) {
                const Vec3 p{x0 + x, y0 + y, 0};
                const auto a = albedoAt(plain, p), b = albedoAt(dappled, p);
                mask.push_back(a && b && a->rgb != b->rgb);
            }
        return mask;
    };
    const auto here = blots(1.0, 1.0);
    // The square is shifted by 0.2 m to 2 m along x and along y. More than 592 of the 5929 samples
    // must change at every shift, so a pattern repeating after one to ten cells along either axis
    // is caught.
    for (int k = 1; k <= 10; ++k)
        for (const auto& [dx, dy] : {std::pair{0.2 * k, 0.0}, std::pair{0.0, 0.2 * k}}) {
            const auto there = blots(1.0 + dx, 1.0 + dy);
            int differ = 0;
            for (size_t i = 0; i < here.size(); ++i) differ += here[i] != there[i] ? 1 : 0;
            EXPECT_GT(differ, int(here.size()) / 10) << dx << " " << dy;
        }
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
        // The intrinsics follow the picture's size: at 300 x 400 the focal length is 115 pixels
        // and the centre row is half of 400. The script below reads the same two numbers back from
        // the JSON as K[0] and K[5], K being 3 x 3 row after row.
        EXPECT_NEAR(c.fx, 115, 1e-12);
        EXPECT_NEAR(c.cy, 200, 1e-12);
        EXPECT_EQ(c.storedWidth(), 400);  // portrait calibration, landscape pictures
        // The middle of the picture, where the angle from the axis is smallest, a spot 3.5 pixels
        // from the left border, where the distortion terms weigh most, and one off both axes,
        // which would show swapped rows and columns.
        for (auto [u, v] : {std::pair{150.0, 200.0}, std::pair{3.5, 200.0}, std::pair{250.25, 60.75}}) {
            const auto d = unprojectPixel(c, u, v);
            ASSERT_TRUE(d);
            // The ray is stretched to 3 m because projection may depend on direction alone; a
            // projection that took its input for a unit vector would not come back to the same
            // pixel.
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
    // A failed assert in the script ends Python with a nonzero code, and its message, which
    // carries the offending value, arrives in err.
    EXPECT_EQ(parsed.exitCode, 0) << parsed.err;
}

// A painted edge that a ray from the camera centre meets, with the points
// three pixels either side of it (pixels as `project` measures them), all
// three seen from the centre past the operator; none otherwise.
struct EdgeSample {
    // World positions in metres: e lies on the edge, plus on the side that `across` points to,
    // minus on the other.
    Vec3 e, plus, minus;
};
template <class Project>
std::optional<EdgeSample> sampleEdge(const Scene& scene, const Vec3& centre, const Vec3& dir, const SE3& opInv,
                                     Project project) {
    // The first thing the ray meets must be the point itself: something nearer gives a shorter
    // distance, and a miss fails too. The tolerance grows with range, about 5 micrometres at 4 m.
    // The operator is tested separately, up to the point, because his body is not part of the
    // scene; opInv takes world positions into his frame.
    auto visible = [&](const Vec3& p) {
        const Vec3 d = p - centre;
        const double dist = std::sqrt(dot(d, d));
        const auto h = scene.intersect(centre, d / dist, 1e-6, 1e4);
        return h && std::abs(h->t - dist) < 1e-6 * (1 + dist) + 1e-7 &&
               !hitOperatorBody(opInv, centre, d / dist, 1e-6, dist);
    };
    const auto hit = scene.intersect(centre, dir, 1e-6, 1e4);
    // Paint is looked up at the ray's first hit, which matches what the picture shows there only
    // on a diffuse surface.
    if (!hit || scene.boxes()[size_t(hit->box)].surface != Surface::Diffuse) return std::nullopt;
    const auto a = albedoAt(scene, centre + dir * hit->t, 1e-7);
    // Takes painted edges within 10 cm of the hit. Other edges, for which patternEdge is false,
    // are left out.
    if (!a || !a->patternEdge || a->edgeDistance > 0.1) return std::nullopt;
    const Vec3 e = a->nearestEdge;
    const auto pe = project(e), p1 = project(e + a->across * 0.01);
    if (!pe || !p1) return std::nullopt;
    // Measures the scale locally by projecting a point 1 cm across the edge, then picks the
    // distance that covers three pixels. If 1 cm spans 2 pixels, step is 0.01 * 3 / 2 = 0.015 m.
    // This is a linear estimate, good because the distances are short.
    const double step = 0.01 * 3 / std::hypot(p1->first - pe->first, p1->second - pe->second);
    const Vec3 plus = e + a->across * step, minus = e - a->across * step;
    const auto ap = albedoAt(scene, plus, 1e-7), am = albedoAt(scene, minus, 1e-7);
    // Each side point is `step` from this edge, so a smaller distance means that another edge is
    // nearer. With step = 0.015 m, anything under 0.0135 m is refused; the tenth of slack absorbs
    // rounding. Without this a second edge could blur into the brightness profile.
    if (!ap || !am || ap->edgeDistance < 0.9 * step || am->edgeDistance < 0.9 * step) return std::nullopt;
    // Asks for clear contrast in the paint, since the scripts drop a profile whose two ends differ
    // by less than 25 grey levels in the decoded picture.
    if (std::abs(luma(ap->rgb) - luma(am->rgb)) < 40) return std::nullopt;
    if (!visible(plus) || !visible(minus) || !visible(e)) return std::nullopt;
    return EdgeSample{e, plus, minus};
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

// Runs one scan for each way of storing pictures. The script brings the stored picture back to the
// calibrated view before measuring, so all three must give the same agreement.
TEST(ScanSimCameras, PicturesAgreeWithOpenCvFisheyeProjection) {
    struct Case {
        const char* name;
        bool flip, landscape;
    };
    // With the flip the stored size stays that of the calibration even though landscape is asked
    // for too. The script then turns the front and right pictures by 180 degrees and leaves the
    // left one as it is.
    for (const Case& c : {Case{"landscape-stored", false, true}, Case{"Eagle, flip180", true, true},
                          Case{"stored as calibrated", false, false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ScanSimOptions o;
        o.durationSeconds = 2;
        o.pointsPerSweep = 200;
        o.cameras.enabled = o.cameras.left = o.cameras.right = true;
        o.cameras.width = 240;
        o.cameras.height = 320;
        o.cameras.rate = 1;
        o.cameras.flip180 = c.flip;
        o.cameras.storeLandscape = c.landscape;
        o.cameras.jpegQuality = 95;
        const ScanSimResult r = generateScan(dir.path(), o);
        ASSERT_TRUE(r.ok) << r.error;
        // Three pictures from each of three cameras.
        ASSERT_EQ(r.images, 9);

        // Painted edges the cameras see, found from the truth alone.
        const Scene scene = makeBuilding(o.storeys, o.seed);
        const Walk walk = makeWalk(o);
        std::string lines;
        // The index into these times must equal the picture's sequence number in the bag and in
        // frames.csv, because the script finds both the pose and the picture by camera name and
        // index.
        const auto times = cameraFrameTimes(o.cameras, walk.duration(), r.sweeps);
        for (const SimCamera& cam : makeCameras(o.cameras))
            for (size_t k = 0; k < times.size(); ++k) {
                const SE3 pose = walk.pose(times[k]);
                const Vec3 centre = pose.apply(cam.t);
                // The camera's directions go to the LiDAR by cam.R and on to the world by the
                // pose, in that order; its centre is the mount offset carried by the same pose.
                const SE3 camToWorld{pose.R.mul(cam.R), centre};
                const SE3 worldToCam = camToWorld.inverse();
                const SE3 opInv = walk.operatorFrame(times[k]).inverse();
                const auto project = [&](const Vec3& p) { return projectPoint(cam, worldToCam.apply(p)); };
                // Every ninth pixel is enough: 26 x 35 = 910 rays in a 240 x 320 picture. The
                // border of 6 pixels leaves room for the points three pixels to either side, and
                // the script skips an edge whose profile still leaves the picture.
                for (int j = 6; j < cam.height - 6; j += 9)
                    for (int i = 6; i < cam.width - 6; i += 9) {
                        const auto d = unprojectPixel(cam, i + 0.5, j + 0.5);
                        if (!d) continue;
                        const auto edge = sampleEdge(scene, centre, camToWorld.R.apply(*d), opInv, project);
                        if (!edge) continue;
                        const auto& [e, plus, minus] = *edge;
                        // Being seen from the centre does not mean being inside the lens's field,
                        // so both side points are projected once more before the edge is used.
                        const auto pp = projectPoint(cam, worldToCam.apply(plus));
                        const auto pm = projectPoint(cam, worldToCam.apply(minus));
                        if (!pp || !pm) continue;
                        // One edge a line: camera name, frame index, then nine coordinates in the
                        // order e, plus, minus, which the script splits by position.
                        lines += cam.name + " " + std::to_string(k);
                        for (const Vec3& v : {e, plus, minus})
                            for (int q = 0; q < 3; ++q) {
                                lines += ' ';
                                lines += talvex::formatShortest(v[q]);
                            }
                        lines += "\n";
                    }
            }
        writeFile(dir.file("edges.txt"), lines);
        // The script reads 121 brightness samples from minus to plus, takes the mean of ten at
        // either end as the two levels, and interpolates where the profile crosses half-way. With
        // levels 60 and 180 the half is 120, and neighbouring samples of 100 and 140 put the
        // crossing midway between them. Of several crossings it keeps the one nearest the
        // projected edge.
        const auto run = runPython(kOpenCvCheck, {dir.path(), dir.file("edges.txt"), c.flip ? "1" : "0"},
                                   "python3-opencv python3-rosbag python3-numpy");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        std::cout << "    " << c.name << ": " << run.out;
        for (const char* cam : {"front", "left", "right"}) {
            SCOPED_TRACE(cam);
            // Finds the camera's list in the printed JSON by its key, quotes and bracket included.
            // A camera without a single measured edge has no key, and the assert below stops the
            // test there.
            std::string key = "\"";
            key += cam;
            key += "\": [";
            const size_t at = run.out.find(key);
            ASSERT_NE(at, std::string::npos);
            std::vector<double> v;
            size_t pos = at + key.size();
            // The four numbers are the count of edges, the median distance, the share within one
            // pixel and the largest distance.
            for (int q = 0; q < 4; ++q) {
                auto [value, used] = talvex::parseDoublePrefix(std::string_view(run.out).substr(pos));
                ASSERT_GT(used, 0u);
                v.push_back(value);
                pos += used;
                while (pos < run.out.size() && (run.out[pos] == ',' || run.out[pos] == ' ')) ++pos;
            }
            // Without a least count, a handful of lucky edges could satisfy the two limits below.
            EXPECT_GE(v[0], 30) << "edges checked";
            EXPECT_LT(v[1], 0.35) << "median distance, pixels";
            EXPECT_GE(v[2], 0.99) << "share within one pixel";
        }
    }
}

}  // namespace
}  // namespace quarlis::scansim

namespace quarlis::scansim {
namespace {

// What the camera options change: the LiDAR's reflectivity follows the
// albedo (and nothing else of its points moves), calib.json's rotations are
// off by the asked angle while truth/ keeps the rendered ones, and exposure
// and colour cast scale the rendered pixels.
const char* kReflectivityPeer = R"PY(
import json, math, sys
import numpy as np
import rosbag
on, off, out = sys.argv[1], sys.argv[2], sys.argv[3]
def points(folder):
    pts = []
    for topic, msg, t in rosbag.Bag(folder + '/LIDAR_scansim.bag').read_messages(topics=['/livox/lidar']):
        for p in msg.points:
            pts.append((msg.timebase, p.offset_time, p.x, p.y, p.z, p.reflectivity, p.tag, p.line))
    return pts
a, b = points(on), points(off)
assert len(a) == len(b) and len(a) > 1000, (len(a), len(b))
assert all(p[:5] == q[:5] and p[6:] == q[6:] for p, q in zip(a, b)), 'LiDAR geometry changed with cameras'
assert sum(p[5] != q[5] for p, q in zip(a, b)) > len(a) // 2, 'reflectivity did not change'
with open(out, 'w') as f:
    for p in a[::7]:
        f.write('%d %d %.9g %.9g %.9g %d\n' % p[:6])
def rot(v):
    th = math.sqrt(sum(x * x for x in v))
    k = np.array(v) / th
    K = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + math.sin(th) * K + (1 - math.cos(th)) * K @ K
written = json.load(open(on + '/calibration/calib.json'))
true = json.load(open(on + '/truth/calib_true.json'))
for name in true['camera_info']:
    w, t = written['camera_info'][name]['extrinsics'], true['camera_info'][name]['extrinsics']
    D = rot(w['rotation']).T @ rot(t['rotation'])
    angle = math.degrees(math.acos(min(1.0, (np.trace(D) - 1) / 2)))
    assert abs(angle - 2.0) < 1e-6, (name, angle)
    assert w['translation'] == t['translation']
    Tw = np.array(written['out_put'][name]['transform_matrix'])
    assert abs(np.linalg.det(Tw[:3, :3]) - 1) < 1e-9
print('ok')
)PY";

// Makes two scans that differ in the camera options alone, so whatever differs between them comes
// from the cameras. The scan without cameras must be made first, before `o` is changed.
TEST(ScanSimCameras, OptionsShowInTheOutputs) {
    TempDir on, off;
    ScanSimOptions o;
    o.durationSeconds = 2;
    o.pointsPerSweep = 1000;
    // Noise would lift the points off the surfaces, and the albedo lookup below, with its
    // tolerance of 0.2 mm, would find nothing there.
    o.rangeNoise = 0;
    o.noiseFraction = 0;
    ASSERT_TRUE(generateScan(off.path(), o).ok);
    o.cameras.enabled = true;
    o.cameras.atSweeps = true;
    // The script recovers this angle from the trace of the written rotation's transpose times the
    // true one, and wants 2 degrees to within a millionth. Translations must stay equal, as no
    // error of position is asked for.
    o.cameras.extrinsicErrorDeg = 2;
    const ScanSimResult r = generateScan(on.path(), o);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.images, r.sweeps);  // one picture at each sweep's start
    // Compares the two LiDAR bags point by point and writes every seventh point of the scan with
    // cameras to points.txt, which the loop below reads.
    const auto run = runPython(kReflectivityPeer, {on.path(), off.path(), on.file("points.txt")},
                               "python3-rosbag python3-numpy");
    ASSERT_EQ(run.exitCode, 0) << run.err;

    // Reflectivity against the albedo's brightness where each point lies.
    const Scene scene = makeBuilding(o.storeys, o.seed);
    const Walk walk = makeWalk(o);
    const std::string text = readFile(on.file("points.txt"));
    std::istringstream in(text);
    // Running sums for a correlation coefficient, so the points need not be kept.
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        long long timebase = 0, offset = 0;
        std::string x, y, z;
        int refl = 0;
        f >> timebase >> offset >> x >> y >> z >> refl;
        const Vec3 local{*talvex::parseDouble(x), *talvex::parseDouble(y), *talvex::parseDouble(z)};
        // A point at exactly (0, 0, 0) is the sensor's own position and lies on no surface.
        if (local.x == 0 && local.y == 0 && local.z == 0) continue;
        // The subtraction is done in whole nanoseconds before going to double. Epoch times near
        // 1.7e18 ns exceed what a double holds exactly, its steps there being 256 ns, while the
        // small remainder converts without loss.
        const double t = double(timebase - std::llround(o.startTime * 1e9) + offset) * 1e-9;
        // Each point is carried to the world by the pose at its own time, not the sweep's, since
        // the scanner walks on during a sweep.
        const auto a = albedoAt(scene, walk.pose(t).apply(local), 2e-4);
        if (!a || a->surface != Surface::Diffuse) continue;
        const double want = reflectivityOf(a->rgb);
        sx += want;
        sy += refl;
        sxx += want * want;
        syy += double(refl) * refl;
        sxy += want * refl;
        ++n;
    }
    ASSERT_GT(n, 300);
    // Correlation ignores offset and scale, so this asks that reflectivity rise and fall with the
    // albedo, not that the two be equal.
    const double corr = (sxy - sx * sy / n) / std::sqrt((sxx - sx * sx / n) * (syy - sy * sy / n));
    EXPECT_GT(corr, 0.8) << n << " points";

    // Exposure and cast scale the pixels of the same picture.
    CameraSimOptions co = o.cameras;
    const SimCamera cam = makeCameras(co)[0];
    // Same moment, camera and sharpness as the picture below, so gain and colour cast are all that
    // separates the two.
    const RenderedPicture base = renderPicture(scene, walk, cam, 1.0, o, 1.0, false);
    ScanSimOptions cast = o;
    cast.cameras.cast = {1.2, 1.0, 0.7};
    const RenderedPicture brighter = renderPicture(scene, walk, cam, 1.0, cast, 1.1, false);
    ASSERT_EQ(base.rgb.size(), brighter.rgb.size());
    EXPECT_EQ(base.w, 160);
    int checked = 0;
    for (size_t i = 0; i < base.rgb.size(); ++i) {
        // Bytes go red, green, blue, so i % 3 picks the cast's factor. A red byte of 100 should
        // become 100 * 1.1 * 1.2 = 132.
        const double want = base.rgb[i] * 1.1 * (i % 3 == 0 ? 1.2 : i % 3 == 1 ? 1.0 : 0.7);
        // Values that would reach the top of the byte range are clipped and no longer follow the
        // product, so they are passed over; the count at the end makes sure that over half the
        // bytes were still compared.
        if (want > 254) continue;
        ASSERT_NEAR(brighter.rgb[i], want, 0.5 * 1.32 + 0.5) << i;
        // Both pictures are rounded to whole bytes. The base's half unit grows by at most 1.1 *
        // 1.2 = 1.32, and the second rounding adds another half, which makes 1.16.
        ++checked;
    }
    EXPECT_GT(checked, int(base.rgb.size() / 2));
}

}  // namespace
}  // namespace quarlis::scansim

namespace quarlis::scansim {
namespace {

// The program's camera options reach the pictures, and bad ones are refused.
TEST(ScanSimCameras, CommandLineOptions) {
    const std::string program = quarlis::testing::binaryPath("testing/scansim/scansim");
    TempDir dir;
    const auto run = quarlis::testing::runPeer(
        {program, "--seconds", "1", "--points", "100", "--cameras", "front,left", "--camera-size", "40x60",
         "--camera-rate", "2", "--camera-quality", "70", "--camera-exposure", "0.4:1.5", "--camera-blur", "1",
         "--camera-cast", "1.1,1,0.9", "--camera-extrinsic-error", "1", "--camera-clock-offset", "0.1",
         "--camera-flip180", "--camera-as-calibrated", dir.path()},
        "(built with the tree)");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Two pictures a second over one second fall at 0, 0.5 and 1 s, both ends included: three for
    // each of two cameras.
    EXPECT_NE(run.out.find("IMAGE_scansim.bag: 6 pictures"), std::string::npos) << run.out;
    const std::string csv = readFile(dir.file("truth/frames.csv"));
    // The two time columns differ by the 0.1 s of clock offset asked for on the command line.
    EXPECT_NE(csv.find("front 0 1700000000.000000 1700000000.100000 "), std::string::npos) << csv;
    // The searched text runs across a line break: the end of the row before and the start of the
    // left camera's row. It therefore fixes the order of the rows as well, frame by frame with
    // front before left.
    EXPECT_NE(csv.find(" 1.0 0\nleft 0 "), std::string::npos) << csv;  // frame 0: gain 1, sharp
    EXPECT_NE(csv.find(" 1.5 1\nleft 1 "), std::string::npos) << csv;  // frame 1: brighter, blurred
    const std::string calib = readFile(dir.file("calibration/calib.json"));
    // The same model name that cameraCalibrationJson wrote earlier when its `eagle` argument was
    // true.
    EXPECT_NE(calib.find("\"JMK1\""), std::string::npos);
    // The one degree of extrinsic error goes into the calibration handed out, while the copy under
    // truth/ keeps the rotations used for rendering, so the files must differ.
    EXPECT_NE(calib, readFile(dir.file("truth/calib_true.json")));

    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--cameras", "back"}, {"--camera-size", "40"}, {"--camera-exposure", "1"},
          {"--camera-cast", "1,1"}, {"--cameras", "front", "--camera-quality", "0"}}) {
        // The malformed option is put between arguments the run above also used and the output
        // folder, which comes last. Among the bad values are a size without a height, an exposure
        // with one number instead of two and a cast with two factors instead of three.
        std::vector<std::string> argv{program, "--seconds", "1", "--points", "100"};
        argv.insert(argv.end(), bad.begin(), bad.end());
        argv.push_back(dir.file("bad"));
        EXPECT_NE(quarlis::testing::runPeer(argv, "(built with the tree)").exitCode, 0) << bad[0];
    }
}

}  // namespace
}  // namespace quarlis::scansim

namespace quarlis::scansim {
namespace {

// An independent model of the 360 preview's layout: the scan's truth gives
// the LiDAR pose and the mount; each lens is equidistant over 193 degrees,
// front lens in the left square, rear lens in the right one, mirrored.
const char* k360Check = R"PY(
import json, math, sys
import numpy as np
import cv2
folder, points_file = sys.argv[1], sys.argv[2]
mount = json.load(open(folder + '/truth/preview360_mount.json'))
C = np.array(mount['cameraFromBody'], dtype=np.float64).reshape(4, 4)
half_fov = math.radians(mount['fovDeg']) / 2
poses = {}
for line in open(folder + '/truth/preview360.csv'):
    if not line.startswith('#'):
        f = line.split()
        poses[int(f[0])] = [float(v) for v in f[2:9]]
def quat_to_R(x, y, z, w):
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])
def project(p, pose, S):
    tx, ty, tz, qx, qy, qz, qw = pose
    body = quat_to_R(qx, qy, qz, qw).T @ (p - np.array([tx, ty, tz]))
    c = C[:3, :3] @ body + C[:3, 3]
    d = np.linalg.norm(c)
    vx, vy, vz = -c[0] / d, -c[1] / d, c[2] / d
    h = math.hypot(vx, vy) or 1.0
    r = math.acos(min(1.0, abs(vz))) / half_fov
    a = (r * vx / h * 0.5 + 0.5) * S
    return np.array([2 * S - a if vz < 0 else a, (r * vy / h * 0.5 + 0.5) * S])
def sample(img, u, v):
    x, y = u - 0.5, v - 0.5
    x0, y0 = int(np.floor(x)), int(np.floor(y))
    fx, fy = x - x0, y - y0
    h, w = img.shape
    if x0 < 0 or y0 < 0 or x0 + 1 >= w or y0 + 1 >= h:
        return None
    return ((1 - fx) * (1 - fy) * img[y0, x0] + fx * (1 - fy) * img[y0, x0 + 1] +
            (1 - fx) * fy * img[y0 + 1, x0] + fx * fy * img[y0 + 1, x0 + 1])
pictures = {}
dist = {'front': [], 'rear': []}
for line in open(points_file):
    f = line.split()
    k = int(f[0])
    if k not in pictures:
        bgr = cv2.imread('%s/preview360/%06d.jpg' % (folder, k), cv2.IMREAD_COLOR)
        assert bgr.shape == (mount['height'], mount['width'], 3), bgr.shape
        pictures[k] = cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY).astype(np.float64)
    img = pictures[k]
    S = img.shape[0]
    e, p, m = (project(np.array([float(v) for v in f[1 + 3 * i:4 + 3 * i]]), poses[k], S) for i in range(3))
    if (e[0] >= S) != (p[0] >= S) or (e[0] >= S) != (m[0] >= S):
        continue
    steps = np.linspace(0, 1, 121)
    profile = [sample(img, *(m + s * (p - m))) for s in steps]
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
    dist['rear' if e[0] >= S else 'front'].append(float(np.linalg.norm(at - e)))
for lens in ('front', 'rear'):
    d = np.array(dist[lens])
    print(lens, len(d), float(np.median(d)) if len(d) else 99, float(np.mean(d <= 1.0)) if len(d) else 0)
)PY";

// Casts a ray from the camera's centre, in the LiDAR frame, against the LiDAR head and the pole,
// up to 1 m away. The test needs it because those boxes are not in the Scene, so sampleEdge would
// take an edge behind them for visible. The centre is that of a camera made with default options,
// so it fits cameras whose mount is left at the default.
bool hidesBehindMount(const Vec3& bodyDir) {
    const Vec3 origin = make360Camera({}).t;
    for (const Box& b : k360MountBody)
        if (intersectBox(b, origin, bodyDir, 1e-9, 1.0)) return true;
    return false;
}

TEST(ScanSimCameras, PreviewPicturesAgreeWithTheLensLayout) {
    TempDir dir;
    ScanSimOptions o;
    o.durationSeconds = 4;
    o.pointsPerSweep = 200;
    o.preview360.enabled = true;
    o.preview360.width = 640;
    o.preview360.rate = 0.5;
    o.preview360.supersample = 3;
    o.preview360.jpegQuality = 95;
    const ScanSimResult r = generateScan(dir.path(), o);
    ASSERT_TRUE(r.ok) << r.error;
    // One picture every 2 s over 4 s: at 0, 2 and 4 s.
    ASSERT_EQ(r.previews360, 3);
    EXPECT_TRUE(r.imageBagPath.empty());

    // Painted edges the 360 camera sees, found from the truth alone.
    const Scene scene = makeBuilding(o.storeys, o.seed);
    const Walk walk = makeWalk(o);
    const Sim360Camera cam = make360Camera(o.preview360);
    std::string lines;
    for (int k = 0; k < 3; ++k) {
        // Picture k must be taken at this time, since the script opens the JPEG and looks up the
        // pose by the number k.
        const double t = k / o.preview360.rate;
        const SE3 pose = walk.pose(t);
        const Vec3 centre = pose.apply(cam.t);
        const SE3 camToWorld{pose.R.mul(cam.R), centre};
        const SE3 worldToCam = camToWorld.inverse();
        const SE3 opInv = walk.operatorFrame(t).inverse();
        const auto project = [&](const Vec3& p) { return project360(cam, worldToCam.apply(p)); };
        // Rows span one square of 320 pixels and columns both squares, so the grid covers the
        // front and the rear lens alike; positions outside the two circles give no ray and are
        // skipped.
        for (int j = 4; j < cam.width / 2 - 4; j += 7)
            for (int i = 4; i < cam.width - 4; i += 7) {
                const auto d = unproject360(cam, i + 0.5, j + 0.5);
                if (!d || hidesBehindMount(cam.R.apply(*d))) continue;
                const auto edge = sampleEdge(scene, centre, camToWorld.R.apply(*d), opInv, project);
                if (!edge) continue;
                const auto& [e, plus, minus] = *edge;
                // Starts with the picture's number and has no camera name, unlike the lines for
                // the scanner's cameras. Near the rim the three points may fall into different
                // halves of the picture, and the script leaves such edges out.
                lines += std::to_string(k);
                for (const Vec3& v : {e, plus, minus})
                    for (int q = 0; q < 3; ++q) lines += " " + talvex::formatShortest(v[q]);
                lines += "\n";
            }
    }
    writeFile(dir.file("edges.txt"), lines);
    // The script's own lens model divides the angle off the axis by half the field, 96.5 degrees.
    // With S = 320, a point 45 degrees off the front axis towards -x has radius 0.466 and column
    // (0.466 * 0.5 + 0.5) * 320 = 234.6. The same offset from the rear axis lands at 640 - 234.6 =
    // 405.4, because that half is mirrored.
    const auto run = runPython(k360Check, {dir.path(), dir.file("edges.txt")}, "python3-opencv python3-numpy");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::cout << "    " << run.out;
    std::istringstream in(run.out);
    // The order must match the script's printing. A lens without edges is printed with count 0,
    // median 99 and share 0, so it fails the limits below instead of upsetting the reading.
    for (const char* lens : {"front", "rear"}) {
        SCOPED_TRACE(lens);
        std::string name;
        double count = 0, median = 0, within = 0;
        in >> name >> count >> median >> within;
        ASSERT_EQ(name, lens);
        EXPECT_GE(count, 30) << "edges checked";
        EXPECT_LT(median, 0.35) << "median distance, pixels";
        EXPECT_GE(within, 0.98) << "share within one pixel";
    }
}

// The pole and LiDAR head below the camera, projected from the written
// mount by the same independent lens model, must be dark in both lenses; the
// lens pictures must be the preview's halves, the rear one unmirrored.
const char* k360MountCheck = R"PY(
import json, math, sys
import numpy as np
import cv2
folder = sys.argv[1]
mount = json.load(open(folder + '/truth/preview360_mount.json'))
C = np.array(mount['cameraFromBody'], dtype=np.float64).reshape(4, 4)
half_fov = math.radians(mount['fovDeg']) / 2
S = mount['width'] // 2
def project(body):
    c = C[:3, :3] @ body + C[:3, 3]
    theta = math.acos(abs(c[2]) / np.linalg.norm(c))
    r = theta / half_fov
    rho = math.hypot(c[0], c[1])
    a = (r * -c[0] / rho * 0.5 + 0.5) * S
    return (2 * S - a if c[2] < 0 else a), (r * -c[1] / rho * 0.5 + 0.5) * S
dark, split, mirrored = [], [], []
for name in sorted(n for n in __import__('os').listdir(folder + '/preview360') if n.endswith('.jpg')):
    full = cv2.imread(folder + '/preview360/' + name).astype(np.float64)
    gray = full.mean(axis=2)
    for z in np.linspace(0.07, 0.19, 7):
        for dx in (-0.006, 0.006):
            u, v = project(np.array([dx, 0.0, z]))
            if 1 <= u < 2 * S - 1 and 1 <= v < S - 1:
                dark.append(gray[int(v), int(u)])
    l0 = cv2.imread(folder + '/preview360/lens0/' + name).astype(np.float64)
    l1 = cv2.imread(folder + '/preview360/lens1/' + name).astype(np.float64)
    split.append(max(np.abs(l0 - full[:, :S]).mean(), np.abs(l1 - full[:, S:][:, ::-1]).mean()))
    mirrored.append(np.abs(l1 - full[:, S:]).mean())
print(len(dark), float(np.median(dark)), float(max(dark)), max(split), min(mirrored))
)PY";

TEST(ScanSimCameras, PreviewShowsTheMountAndWritesEachLensApart) {
    TempDir dir;
    ScanSimOptions o;
    o.durationSeconds = 2;
    o.pointsPerSweep = 200;
    o.preview360.enabled = true;
    // Asks for the separate lens0 and lens1 pictures, which the script opens under the same file
    // names as the preview's.
    o.preview360.lensPictures = true;
    o.preview360.width = 480;
    o.preview360.rate = 1;
    o.preview360.jpegQuality = 95;
    const ScanSimResult r = generateScan(dir.path(), o);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.previews360, 3);
    // The script projects seven heights from 0.07 to 0.19 m, 6 mm to either side of the pole's
    // axis, all inside its box. That makes 14 points a picture and 42 over three pictures; those
    // outside the frame are dropped.
    const auto run = runPython(k360MountCheck, {dir.path()}, "python3-opencv python3-numpy");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::cout << "    " << run.out;
    std::istringstream in(run.out);
    double count = 0, median = 0, worst = 0, splitError = 0, mirroredError = 0;
    in >> count >> median >> worst >> splitError >> mirroredError;
    // At least 20 of the 42 points must fall inside the pictures, or the darkness limits would say
    // little about the pole.
    EXPECT_GE(count, 20) << "pole pixels inside the pictures";
    // The mount's albedo averages about 39 over its three channels. The limits sit above that to
    // leave room for JPEG loss, more for the single brightest point than for the median.
    EXPECT_LT(median, 55) << "the pole is dark grey";
    EXPECT_LT(worst, 90);
    // This is the mean absolute difference per byte in the worst lens and picture. It cannot be
    // held to zero, because the preview and the lens pictures are JPEG files compressed
    // separately.
    EXPECT_LT(splitError, 3) << "lens pictures against the preview's halves";
    // Compares the rear lens with the preview's right half left mirrored, and takes the picture
    // where the two differ least. If the split error is 1.5, this must exceed 4.5. It guards
    // against a view so symmetric that the check above would pass with the mirroring forgotten.
    EXPECT_GT(mirroredError, 3 * splitError) << "the rear lens would still be mirrored";
}

}  // namespace
}  // namespace quarlis::scansim

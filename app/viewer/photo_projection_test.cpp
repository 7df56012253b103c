// The replay's photo geometry: the calibration table, pose reading and
// interpolation, the quarter turns, and known points projected through
// cameraFromWorld and the fisheye model against OpenCV's
// cv2.fisheye.projectPoints, the pixels scansim rendered them at and the
// painted wall markers found in the bag's pictures.
#include "app/viewer/photo_projection.h"

#include "app/viewer/replay_photos_scan.h"
#include "testing/peers.h"
#include "testing/scansim/cameras.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace quarlis::app {
namespace {

using quarlis::testing::readFile;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

// Wraps one camera entry, given as raw JSON, into a full table under the name front, with an
// unturned mount offset by 0.1, 0.2, 0.3. A case then differs from the others in its camera entry
// alone.
QByteArray calibWith(const char* camera)
{
  return QByteArray(R"({"camera_info": {"front": )") + camera +
         R"(}, "out_put": {"front": {"transform_matrix": [[1,0,0,0.1],[0,1,0,0.2],[0,0,1,0.3],[0,0,0,1]]}}})";
}

TEST(PhotoCalib, Table)
{
  struct Case {
    const char* name;
    const char* camera;
    bool kept;
    int w, h;
    std::array<double, 4> k;
  };
  // K is the same in each case and its four useful numbers differ: 10 for fx, 5 for cx, 11 for fy,
  // 6 for cy, so an index mixed up while reading the matrix shows. The width 120.7 checks that
  // fractions are cut and not rounded.
  const Case cases[] = {
      {"square size read as the sensor's", R"({"camera_model":"fisheyeKB","K":[10,0,5,0,11,6,0,0,1],"coeff":[0.1,0.2,0.3,0.4],"image_width":2000,"image_height":2000})",
       true, 3000, 4000, {0.1, 0.2, 0.3, 0.4}},
      {"landscape skipped", R"({"camera_model":"fisheyeKB","K":[10,0,5,0,11,6,0,0,1],"image_width":4000,"image_height":3000})",
       false, 0, 0, {}},
      {"two coefficients padded", R"({"camera_model":"fisheyeKB","K":[10,0,5,0,11,6,0,0,1],"coeff":[0.1,0.2],"image_width":120.7,"image_height":160})",
       true, 120, 160, {0.1, 0.2, 0, 0}},
      {"six coefficients cut", R"({"camera_model":"fisheyeKB","K":[10,0,5,0,11,6,0,0,1],"coeff":[1,2,3,4,5,6],"image_width":30,"image_height":40})",
       true, 30, 40, {1, 2, 3, 4}},
      {"no coefficient", R"({"camera_model":"kannala_brandt","K":[10,0,5,0,11,6,0,0,1],"image_width":30,"image_height":40})",
       true, 30, 40, {0, 0, 0, 0}},
      {"another model skipped", R"({"camera_model":"polyFisheye","K":[10,0,5,0,11,6,0,0,1],"image_width":30,"image_height":40})",
       false, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto calibs = PhotoCalib::fromJson(calibWith(c.camera));
    ASSERT_EQ(calibs.count("front"), c.kept ? 1u : 0u);
    if (!c.kept)
      continue;
    const PhotoCalib& p = calibs.at("front");
    EXPECT_EQ(p.imageWidth, c.w);
    EXPECT_EQ(p.imageHeight, c.h);
    EXPECT_EQ((std::array<double, 4>{p.k1, p.k2, p.k3, p.k4}), c.k);
    EXPECT_EQ((std::array<double, 4>{p.fx, p.fy, p.cx, p.cy}), (std::array<double, 4>{10, 11, 5, 6}));
    EXPECT_EQ(p.camFromLidar[3], 0.1);
    EXPECT_EQ(p.camFromLidar[11], 0.3);
    EXPECT_EQ(p.camFromLidar[15], 1);
  }
  // A camera without its mounting is skipped; a broken fisheye camera is an error.
  EXPECT_TRUE(PhotoCalib::fromJson(R"({"camera_info":{"front":{"camera_model":"fisheyeKB"}},"out_put":{}})").empty());
  EXPECT_THROW(PhotoCalib::fromJson(calibWith(R"({"camera_model":"fisheyeKB","K":[1,2],"image_width":3,"image_height":4})")),
               std::exception);
  EXPECT_TRUE(PhotoCalib::fromJson("[1, 2]").empty());
  EXPECT_TRUE(PhotoCalib::fromJson("not json").empty());
}

TEST(LidarPose, ParseAndInterpolate)
{
  // One line for each rule of the reader: a comment ended by CRLF, times out of order, a ninth
  // number that is tolerated and a ninth word that drops its line. Four data lines go in, three
  // poses come out.
  const auto poses = LidarPose::parse(
      "# t x y z qx qy qz qw\r\n"
      "2 2 0 0 0 0 0 -1\n"
      "1 0 0 0 0 0 0 1 99\n"
      "1.5 9 9 9 0 0 0 1 word\n"
      "3 4 0 0 0 0 0.7071067811865476 0.7071067811865476\n");
  ASSERT_EQ(poses.size(), 3u);
  EXPECT_EQ(poses[0].t, 1);
  EXPECT_EQ(poses[1].t, 2);
  // Between q and -q: the same rotation all the way, never through zero.
  const auto half = LidarPose::at(poses, 1.5);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->t, 1.5);
  // Halfway from x = 0 to x = 2. The dot product of the two quaternions is -1, so the second is
  // negated before blending and qw runs from 1 to 1.
  EXPECT_DOUBLE_EQ(half->x, 1);
  EXPECT_DOUBLE_EQ(half->qw, 1);
  EXPECT_EQ(half->rotation(), (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  // On an inner pose: that pose's values.
  const auto inner = LidarPose::at(poses, 2);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->x, 2);
  // The time equals the middle pose's, so the search ends with it as the lower neighbour and a
  // blend factor of 0. Its -1 is returned as read, with no change of sign.
  EXPECT_EQ(inner->qw, -1);
  // Outside the span: the end poses themselves.
  EXPECT_EQ(LidarPose::at(poses, 0)->t, 1);
  EXPECT_EQ(LidarPose::at(poses, 9)->t, 3);
  EXPECT_FALSE(LidarPose::at({}, 1));
  const auto r = LidarPose::at(poses, 3)->rotation();  // 90 degrees about z
  EXPECT_NEAR(r[1], -1, 1e-12);
  EXPECT_NEAR(r[3], 1, 1e-12);
}

// Poses carried by a cloud's move see the moved points where they saw the
// points before: the same direction in the camera, for turns of every size
// (each branch of the quaternion's recovery), a fit's scale and map offsets.
TEST(LidarPose, MovedPosesSeeTheMovedPointsAsBefore)
{
  PhotoCalib calib;
  // A mount looking along the LiDAR's x axis: camera x is -y, camera y is -z and camera z is x,
  // each with a small offset. The offsets have a length of about 0.116, on which the tolerance for
  // a scaled move depends.
  calib.camFromLidar = {0, -1, 0, 0.03, 0, 0, -1, -0.05, 1, 0, 0, 0.1, 0, 0, 0, 1};
  // Builds a move as a row-major 3 x 4 matrix: the axis-angle rotation formula about the
  // normalised axis, multiplied by the scale, with the shift in entries 3, 7 and 11.
  auto turn = [](double ax, double ay, double az, double deg, double scale, double tx, double ty, double tz) {
    const double n = std::sqrt(ax * ax + ay * ay + az * az), a = deg * std::numbers::pi / 180;
    const double x = ax / n, y = ay / n, z = az / n, c = std::cos(a), s = std::sin(a), v = 1 - c;
    const double R[9] = {c + x * x * v,     x * y * v - z * s, x * z * v + y * s, y * x * v + z * s, c + y * y * v,
                         y * z * v - x * s, z * x * v - y * s, z * y * v + x * s, c + z * z * v};
    return std::array<double, 12>{scale * R[0], scale * R[1], scale * R[2], tx, scale * R[3], scale * R[4],
                                  scale * R[5], ty, scale * R[6], scale * R[7], scale * R[8], tz};
  };
  const struct {
    const char* name;
    std::array<double, 12> m;
    // The mount's offset of about 0.116 keeps its length when the points are scaled by 1.0004,
    // which puts the camera about 4.6e-5 away from the scaled place. Over a distance of some 2.4
    // that is a change of direction near 2e-5.
    double tolerance;  // a scale moves the points, not the camera on its mount
  } moves[] = {{"none", turn(0, 0, 1, 0, 1, 0, 0, 0), 1e-9},
               {"map yaw and height", turn(0, 0, 1, 30, 1, 651000, 6862000, 35), 1e-9},
               {"half a turn with a scale", turn(0, 0, 1, 179.7, 1.0004, -12, 4, 0), 2e-5},
               {"tilted", turn(1, 0.2, 0, 20, 1, 0, 0, 0), 1e-9},
               {"about x by half a turn", turn(1, 0, 0, 180, 1, 0, 0, 0), 1e-9},
               {"about y by half a turn", turn(0, 1, 0, 180, 1, 0, 0, 0), 1e-9}};
  // Together with the moves these reach the branches of the quaternion recovery: the first pose
  // has no turn, so the half turns about x and y and the near half turn about z each leave their
  // own axis as the largest term. The third quaternion has a squared length of 1.0029, so it also
  // needs the normalising in rotation().
  const std::vector<LidarPose> poses = {{1, 2, 3, 1.5, 0, 0, 0, 1},
                                        {2, -4, 1, 1.2, 0, 0, 0.7071067811865476, 0.7071067811865476},
                                        {3, 0, 0, 0, 0.6, -0.2, 0.1, 0.77},
                                        {4, 1, 1, 1, 1, 0, 0, 0}};
  const double points[][3] = {{5, 1, 1}, {-3, 2, 0.5}, {0.5, -6, 2.5}, {2, 2, -1}};
  for (const auto& mv : moves) {
    SCOPED_TRACE(mv.name);
    std::vector<LidarPose> moved = poses;
    moveLidarPoses(moved, mv.m);
    const auto& m = mv.m;
    for (size_t k = 0; k < poses.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(moved[k].t, poses[k].t);
      EXPECT_NEAR(moved[k].x, m[0] * poses[k].x + m[1] * poses[k].y + m[2] * poses[k].z + m[3], 1e-6);
      EXPECT_NEAR(moved[k].z, m[8] * poses[k].x + m[9] * poses[k].y + m[10] * poses[k].z + m[11], 1e-6);
      const auto before = cameraFromWorld(calib, poses[k]), after = cameraFromWorld(calib, moved[k]);
      for (const auto& P : points) {
        const double Q[3] = {m[0] * P[0] + m[1] * P[1] + m[2] * P[2] + m[3], m[4] * P[0] + m[5] * P[1] + m[6] * P[2] + m[7],
                             m[8] * P[0] + m[9] * P[1] + m[10] * P[2] + m[11]};
        double a[3], b[3];
        for (int r = 0; r < 3; ++r) {
          a[r] = before[4 * r] * P[0] + before[4 * r + 1] * P[1] + before[4 * r + 2] * P[2] + before[4 * r + 3];
          b[r] = after[4 * r] * Q[0] + after[4 * r + 1] * Q[1] + after[4 * r + 2] * Q[2] + after[4 * r + 3];
        }
        // Lengths are divided out because a scale changes the distance to a point but not its
        // direction, and the fisheye model places a pixel by direction alone.
        const double na = std::hypot(a[0], a[1], a[2]), nb = std::hypot(b[0], b[1], b[2]);
        for (int r = 0; r < 3; ++r)
          EXPECT_NEAR(b[r] / nb, a[r] / na, mv.tolerance) << r;
      }
    }
  }
}

// A pose whose rotation puts the world's up at `degrees` clockwise from the
// image's up, for a camera mounted as the LiDAR.
LidarPose upAt(double degrees)
{
  // With the mount as the identity, cameraFromWorld turns by the transpose of this matrix, so its
  // third row (sin, -cos, 0) becomes the world's z axis in the camera. quartsRedressement then
  // computes atan2(sin, cos), which is the angle asked for.
  const double a = degrees * std::numbers::pi / 180;
  // Rows (cos, sin, 0), (0, 0, 1), (sin, -cos, 0) as a quaternion.
  const double m[9] = {std::cos(a), std::sin(a), 0, 0, 0, 1, std::sin(a), -std::cos(a), 0};
  const double w = std::sqrt(std::max(0.0, 1 + m[0] + m[4] + m[8])) / 2;
  double x = std::sqrt(std::max(0.0, 1 + m[0] - m[4] - m[8])) / 2;
  double y = std::sqrt(std::max(0.0, 1 - m[0] + m[4] - m[8])) / 2;
  double z = std::sqrt(std::max(0.0, 1 - m[0] - m[4] + m[8])) / 2;
  // With w taken as positive or zero, m[7] - m[5] is 4wx, so its sign is the sign of x, and
  // likewise for y and z. At 0 degrees that difference is -2, which gives x = -0.7071 beside w =
  // 0.7071.
  x = std::copysign(x, m[7] - m[5]);
  y = std::copysign(y, m[2] - m[6]);
  z = std::copysign(z, m[3] - m[1]);
  return {0, 0, 0, 0, x, y, z, w};
}

TEST(QuartsRedressement, Table)
{
  PhotoCalib calib;
  calib.camFromLidar = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  struct Case {
    const char* name;
    std::optional<double> up;  // none: the camera looks straight down
    int current, want;
  };
  // Worked through for the border cases: up at 60 is 5 past the limit, and three turns bring it to
  // 330, which is 30 off. Up at -40 with one turn is 50 off and stays, although no turn would
  // leave 40; at -30 it is 60 off, so the nearest count, 0, is chosen.
  const Case cases[] = {
      {"upright stays", 0, 0, 0},           {"50 degrees keeps 0", 50, 0, 0},
      {"60 degrees turns three times", 60, 0, 3}, {"looking down keeps its count", std::nullopt, 2, 2},
      {"upside down", 180, 0, 2},           {"a quarter anticlockwise", -90, 0, 1},
      {"kept within 55 degrees", -40, 1, 1},  {"a fresh choice past 55", -30, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The default pose has no turn, so the optical axis lies along the world's z, C[2] and C[6]
    // are 0 and there is no angle to follow; the current count of 2 comes back.
    const LidarPose pose = c.up ? upAt(*c.up) : LidarPose{};
    if (c.up) {
      const auto C = cameraFromWorld(calib, pose);
      ASSERT_NEAR(std::atan2(C[2], -C[6]) * 180 / std::numbers::pi, *c.up, 1e-9);
    }
    EXPECT_EQ(quartsRedressement(calib, pose, c.current), c.want);
  }
}

// OpenCV's projection of world points by each photo's pose and camera,
// the world-to-camera transform built here from scipy's quaternions.
const char* kOpenCv = R"PY(
import json, sys
import cv2, numpy as np
from scipy.spatial.transform import Rotation
calib = json.load(open(sys.argv[1]))
for line in open(sys.argv[2]):
    f = line.split()
    cam = f[0]
    v = [float(x) for x in f[1:]]
    info = calib['camera_info'][cam]
    K = np.array(info['K'], float).reshape(3, 3)
    D = np.array(info['coeff'][:4], float).reshape(4, 1)
    T = np.array(calib['out_put'][cam]['transform_matrix'], float)
    R = Rotation.from_quat(v[3:7]).as_matrix()
    M = T[:3, :3] @ R.T
    t = T[:3, 3] - M @ np.array(v[0:3])
    rvec, _ = cv2.Rodrigues(M)
    pts = np.array(v[7:10], float).reshape(1, 1, 3)
    img, _ = cv2.fisheye.projectPoints(pts, rvec, t.reshape(3, 1), K, D)
    print('%.6f %.6f' % tuple(img[0, 0]))
)PY";

TEST(PhotoProjection, KnownPointsMatchOpenCvAndTheRenderedPixels)
{
  TempDir dir;
  const auto scan = copyPhotoScan(dir.path());
  ASSERT_TRUE(scan.ok) << scan.error;
  const std::string calibPath = dir.file("calibration/calib.json");
  const auto calibs = PhotoCalib::fromJson(QByteArray::fromStdString(readFile(calibPath)));
  ASSERT_EQ(calibs.size(), 3u);
  const scansim::CameraSimOptions co = photoScanOptions().cameras;
  std::map<std::string, scansim::SimCamera> truth;
  for (const auto& c : scansim::makeCameras(co)) truth[c.name] = c;

  // Every third photo: points on a grid of rendered pixels, 1 to 4 m away.
  struct Point {
    std::string cam;
    LidarPose pose;
    std::array<double, 3> world;
    double u, v;
  };
  std::vector<Point> points;
  int row = 0;
  for (const QString& l : QString::fromStdString(readFile(dir.file("truth/frames.csv"))).split('\n', Qt::SkipEmptyParts)) {
    const QStringList f = l.split(' ');
    // row++ comes last in the chain, so it counts only the frames of known cameras, and those with
    // counts 0, 3, 6 and so on are used.
    if (f.size() < 11 || l.startsWith('#') || !truth.count(f[0].toStdString()) || row++ % 3)
      continue;
    const std::string cam = f[0].toStdString();
    const LidarPose pose{f[3].toDouble(), f[4].toDouble(), f[5].toDouble(),  f[6].toDouble(),
                         f[7].toDouble(), f[8].toDouble(), f[9].toDouble(), f[10].toDouble()};
    const scansim::SimCamera& c = truth.at(cam);
    const auto R = pose.rotation();
    for (double u = 5.5; u < c.width; u += 22)
      for (double v = 7.5; v < c.height; v += 30) {
        const auto ray = scansim::unprojectPixel(c, u, v);
        // OpenCV's fisheye model covers the front half-space only.
        if (!ray || ray->z < 0.2)
          continue;
        // Steps through 1, 1.5 and on up to 4 as points are added. Different depths matter because
        // an error in the camera's position shifts near pixels more than far ones.
        const double depth = 1 + double(points.size() % 7) / 2;
        // Camera to LiDAR by the simulator's mount, then LiDAR to world by the pose: the reverse
        // of cameraFromWorld, so projecting the point must return to the pixel u, v it started
        // from.
        const talvex::Vec3 lidar = c.R.apply(*ray * depth) + c.t;
        std::array<double, 3> w{};
        for (int i = 0; i < 3; ++i)
          w[size_t(i)] = R[size_t(3 * i)] * lidar.x + R[size_t(3 * i + 1)] * lidar.y + R[size_t(3 * i + 2)] * lidar.z +
                         (i == 0 ? pose.x : i == 1 ? pose.y : pose.z);
        points.push_back({cam, pose, w, u, v});
      }
  }
  ASSERT_GT(points.size(), 100u);

  std::string lines;
  for (const Point& p : points) {
    char buf[512];
    // The script reads the fields by place: position, quaternion, then point. The time is left
    // out, and nine decimals keep the rounding well below the limit of a thousandth of a pixel.
    std::snprintf(buf, sizeof buf, "%s %.9f %.9f %.9f %.12f %.12f %.12f %.12f %.9f %.9f %.9f\n", p.cam.c_str(),
                  p.pose.x, p.pose.y, p.pose.z, p.pose.qx, p.pose.qy, p.pose.qz, p.pose.qw, p.world[0], p.world[1],
                  p.world[2]);
    lines += buf;
  }
  writeFile(dir.file("points.txt"), lines);
  const auto peer = runPython(kOpenCv, {calibPath, dir.file("points.txt")}, "python3-opencv python3-scipy");
  ASSERT_EQ(peer.exitCode, 0) << peer.err;
  const QStringList cv = QString::fromStdString(peer.out).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(size_t(cv.size()), points.size());

  double worstCv = 0, worstRendered = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    const PhotoCalib& c = calibs.at(QString::fromStdString(p.cam));
    const auto M = cameraFromWorld(c, p.pose);
    double pc[3];
    for (int r = 0; r < 3; ++r)
      pc[r] = M[size_t(4 * r)] * p.world[0] + M[size_t(4 * r + 1)] * p.world[1] + M[size_t(4 * r + 2)] * p.world[2] +
              M[size_t(4 * r + 3)];
    // The Kannala-Brandt model as the calibration states it.
    const double rho = std::hypot(pc[0], pc[1]), th = std::atan2(rho, pc[2]), t2 = th * th;
    // The polynomial th + k1 th^3 + k2 th^5 + k3 th^7 + k4 th^9 in nested form. It takes the place
    // of a pinhole camera's tangent as the distance from the centre, and pc / rho spreads it over
    // x and y.
    const double d = th * (1 + t2 * (c.k1 + t2 * (c.k2 + t2 * (c.k3 + t2 * c.k4))));
    const double u = c.fx * d * pc[0] / rho + c.cx, v = c.fy * d * pc[1] / rho + c.cy;
    const QStringList o = cv[qsizetype(i)].split(' ');
    worstCv = std::max(worstCv, std::hypot(u - o[0].toDouble(), v - o[1].toDouble()));
    worstRendered = std::max(worstRendered, std::hypot(u - p.u, v - p.v));
  }
  // The same model by OpenCV and by the rendering: a thousandth of a pixel
  // leaves no room for a pose or mount off by a hair.
  EXPECT_LT(worstCv, 1e-3);
  EXPECT_LT(worstRendered, 1e-3);
  std::printf("worst distance to OpenCV %.2e px, to the rendered pixel %.2e px over %zu points\n", worstCv,
              worstRendered, points.size());
}

// The magenta markers' centroids in the pictures of the bag, each looked
// for within a radius of where the test expects it (stored orientation).
const char* kMarkers = R"PY(
import io, sys
import numpy as np
import rosbag
from PIL import Image
pictures = {}
for topic, msg, t in rosbag.Bag(sys.argv[1]).read_messages():
    if 'CompressedImage' not in msg._type:
        continue
    low = topic.lower()
    cam = 'left' if 'left' in low else 'right' if 'right' in low else 'back' if 'back' in low else 'front'
    pictures.setdefault(cam, []).append(bytes(msg.data))
for line in open(sys.argv[2]):
    cam, k, x, y, r = line.split()
    img = np.asarray(Image.open(io.BytesIO(pictures[cam][int(k)])).convert('RGB')).astype(int)
    x, y, r = float(x), float(y), float(r)
    ys, xs = np.mgrid[0:img.shape[0], 0:img.shape[1]]
    near = (xs + 0.5 - x) ** 2 + (ys + 0.5 - y) ** 2 <= r * r
    magenta = (img[:, :, 0] > 170) & (img[:, :, 1] < 90) & (img[:, :, 2] > 170) & near
    n = int(magenta.sum())
    if n == 0:
        print('nan nan 0')
    else:
        print('%.4f %.4f %d' % ((xs[magenta] + 0.5).mean(), (ys[magenta] + 0.5).mean(), n))
)PY";

// Unlike the test above, this one looks into the stored pictures, so it also covers which picture
// belongs to which pose and how the picture is turned.
TEST(PhotoProjection, WallMarkersLandOnTheirPictures)
{
  TempDir dir;
  const auto scan = copyPhotoScan(dir.path());
  ASSERT_TRUE(scan.ok) << scan.error;
  const auto calibs = PhotoCalib::fromJson(QByteArray::fromStdString(readFile(dir.file("calibration/calib.json"))));
  const scansim::Scene scene = photoScanScene();
  const std::vector<scansim::PaintedMarker> markers = photoScanOptions().markers;
  ASSERT_FALSE(markers.empty());

  struct Seen {
    double u, v;  // expected, calibrated orientation
  };
  std::vector<Seen> seen;
  std::string requests;
  for (const QString& l : QString::fromStdString(readFile(dir.file("truth/frames.csv"))).split('\n', Qt::SkipEmptyParts)) {
    const QStringList f = l.split(' ');
    if (l.startsWith('#') || f.size() < 11 || !calibs.count(f[0]))
      continue;
    const PhotoCalib& c = calibs.at(f[0]);
    const LidarPose pose{f[3].toDouble(), f[4].toDouble(), f[5].toDouble(),  f[6].toDouble(),
                         f[7].toDouble(), f[8].toDouble(), f[9].toDouble(), f[10].toDouble()};
    const auto M = cameraFromWorld(c, pose);
    // The camera's centre in the world: where M maps to the origin.
    double centre[3];
    // The inverse of a rotation is its transpose, so each coordinate is minus the product of one
    // rotation column with the offsets in entries 3, 7 and 11.
    for (int i = 0; i < 3; ++i)
      centre[i] = -(M[size_t(i)] * M[3] + M[size_t(4 + i)] * M[7] + M[size_t(8 + i)] * M[11]);
    for (const auto& m : markers) {
      double pc[3];
      for (int r = 0; r < 3; ++r)
        pc[r] = M[size_t(4 * r)] * m.centre.x + M[size_t(4 * r + 1)] * m.centre.y + M[size_t(4 * r + 2)] * m.centre.z +
                M[size_t(4 * r + 3)];
      if (pc[2] < 0.5)
        continue;
      const double rho = std::hypot(pc[0], pc[1]), th = std::atan2(rho, pc[2]), t2 = th * th;
      const double d = th * (1 + t2 * (c.k1 + t2 * (c.k2 + t2 * (c.k3 + t2 * c.k4))));
      const double u = c.fx * d * pc[0] / rho + c.cx, v = c.fy * d * pc[1] / rho + c.cy;
      const double range = std::sqrt(pc[0] * pc[0] + pc[1] * pc[1] + pc[2] * pc[2]);
      if (u < 8 || v < 8 || u > c.imageWidth - 8 || v > c.imageHeight - 8 || th > 1.0)
        continue;
      // Seen whole and facing the camera, several pixels wide.
      const talvex::Vec3 from{centre[0], centre[1], centre[2]};
      const talvex::Vec3 ray = m.centre - from;
      // The ray stops 0.02 short of the marker, so the wall it is painted on does not count as
      // standing in the way.
      if (scene.intersect(from, ray / range, 1e-3, range - 0.02))
        continue;
      // The first ratio is the cosine between the ray and the marker's axis, so views more than 60
      // degrees off are left out. The second asks for about 8 pixels across a width of 0.2: with
      // fx = 100 that is 10 pixels at a range of 2 and under 7 at 3.
      if (std::fabs(ray[m.axis]) / range < 0.5 || c.fx * 0.2 / range < 8)
        continue;
      // The scanner stores its portrait pictures landscape.
      char line[200];
      // The pixel (u, v) of the portrait picture sits at (height - v, u) in the stored one: for a
      // height of 160, (20, 30) becomes (130, 20). The search radius is the projected length of
      // 0.1 plus 2 pixels.
      std::snprintf(line, sizeof line, "%s %s %.4f %.4f %.2f\n", f[0].toUtf8().constData(),
                    f[1].toUtf8().constData(), c.imageHeight - v, u, c.fx * 0.1 / range + 2);
      requests += line;
      // Pushed together with the request line, so both lists keep the same order; the pair is in
      // the stored orientation, as the script's answer is.
      seen.push_back({c.imageHeight - v, u});
    }
  }
  ASSERT_GE(seen.size(), 3u);
  writeFile(dir.file("markers.txt"), requests);
  const auto peer = runPython(kMarkers, {scan.imageBagPath, dir.file("markers.txt")}, "python3-rosbag python3-pil python3-numpy");
  ASSERT_EQ(peer.exitCode, 0) << peer.err;
  const QStringList found = QString::fromStdString(peer.out).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(size_t(found.size()), seen.size());
  double worst = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    const QStringList f = found[qsizetype(i)].split(' ');
    // Must come before the distance: for a marker not found the script prints nan, and std::max
    // would keep the old worst value, hiding the miss.
    ASSERT_GT(f[2].toInt(), 4) << "marker " << i << " not in its picture";
    worst = std::max(worst, std::hypot(f[0].toDouble() - seen[i].u, f[1].toDouble() - seen[i].v));
  }
  // A centroid of rendered pixels: within a pixel of where the model puts it.
  EXPECT_LT(worst, 1.0);
  std::printf("%zu markers, worst distance to the picture's marker %.2f px\n", seen.size(), worst);
}

}  // namespace
}  // namespace quarlis::app

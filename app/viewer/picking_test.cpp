// Picking and its geometry: the front-surface choice over the tables of
// candidates that matter, the plane snap against NumPy's SVD plane fit on
// noisy planes at many orientations, the grazing and corner refusals, the
// slice rectangles, and the screen conversions against the forward
// projection of the camera.
#include "app/viewer/picking.h"

#include "testing/peers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

namespace quarlis::app {
namespace {

TEST(Picking, FrontSurface)
{
  struct Case {
    const char* name;
    std::vector<double> distances, depths;
    int expected;
  };
  std::vector<double> wallD, wallZ;
  // Twenty candidates on a wall 10 m away and two strays 1 m in front, the
  // strays nearest the pointer.
  for (int i = 0; i < 20; ++i)
    wallD.push_back(50 + i), wallZ.push_back(10 + 0.01 * i);
  wallD.push_back(1), wallZ.push_back(9);
  wallD.push_back(2), wallZ.push_back(9.05);
  std::vector<double> fourD = wallD, fourZ = wallZ;
  // Two more strays make a slab of four in front: then they win.
  fourD.push_back(3), fourZ.push_back(9.02);
  fourD.push_back(4), fourZ.push_back(9.03);
  const Case cases[] = {
      {"empty", {}, {}, -1},
      {"mismatched lengths", {1, 2}, {1}, -1},
      {"three candidates, nearest to the pointer wins whatever its depth", {9, 1, 5}, {5, 1, 0.5}, 1},
      {"ties go to the first", {3, 3, 3, 3}, {4, 3, 2, 1}, 0},
      {"two strays in front of a wall", wallD, wallZ, 0},
      {"four strays make a surface", fourD, fourZ, 20},
      {"no slab of four: nearest overall", {5, 4, 3, 2, 1}, {1, 2, 4, 8, 16}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pickFrontSurface(c.distances, c.depths), c.expected);
  }
}

struct Plane {
  Vec3 normal, u, v, origin;
};

Plane planeAt(double azimuth, double elevation, const Vec3& origin)
{
  const Vec3 n{std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth), std::sin(elevation)};
  const Vec3 helper = std::abs(n[2]) < 0.9 ? Vec3{0, 0, 1} : Vec3{1, 0, 0};
  Vec3 u{helper[1] * n[2] - helper[2] * n[1], helper[2] * n[0] - helper[0] * n[2], helper[0] * n[1] - helper[1] * n[0]};
  const double l = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
  for (double& x : u)
    x /= l;
  const Vec3 v{n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2], n[0] * u[1] - n[1] * u[0]};
  return {n, u, v, origin};
}

std::vector<double> noisyPatch(const Plane& pl, int count, double noise, std::mt19937& rng)
{
  std::uniform_real_distribution<double> in(-0.2, 0.2);
  std::normal_distribution<double> off(0, noise);
  std::vector<double> pts;
  for (int i = 0; i < count; ++i) {
    const double a = in(rng), b = in(rng), c = off(rng);
    for (int k = 0; k < 3; ++k)
      pts.push_back(pl.origin[size_t(k)] + pl.u[size_t(k)] * a + pl.v[size_t(k)] * b + pl.normal[size_t(k)] * c);
  }
  return pts;
}

TEST(Picking, PlaneSnapLandsOnTheFittedPlane)
{
  std::mt19937 rng(7);
  std::ostringstream script_input;
  script_input.precision(17);
  std::vector<Vec3> snapped;
  int made = 0;
  for (int az = 0; az < 6; ++az)
    for (int el = -2; el <= 2; ++el) {
      const Plane pl = planeAt(az * 1.05, el * 0.7, {1.0 + az, -2.0 + el, 0.5});
      const auto pts = noisyPatch(pl, 80, 0.004, rng);
      // The raw pick: one of the noisy points; the eye 6 m out along a
      // direction 40 degrees off the normal.
      const Vec3 p{pts[0], pts[1], pts[2]};
      Vec3 eye;
      for (int k = 0; k < 3; ++k)
        eye[size_t(k)] = p[size_t(k)] + 6 * (std::cos(0.7) * pl.normal[size_t(k)] + std::sin(0.7) * pl.u[size_t(k)]);
      const auto q = snapToLocalPlane(pts, p, eye);
      ASSERT_TRUE(q) << "plane " << az << "," << el;
      // q lies on the ray from the eye through p.
      const Vec3 d{p[0] - eye[0], p[1] - eye[1], p[2] - eye[2]}, e{(*q)[0] - eye[0], (*q)[1] - eye[1], (*q)[2] - eye[2]};
      const Vec3 cross{d[1] * e[2] - d[2] * e[1], d[2] * e[0] - d[0] * e[2], d[0] * e[1] - d[1] * e[0]};
      EXPECT_LT(std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]) / (6 * 6), 1e-9);
      for (double x : pts)
        script_input << x << ' ';
      script_input << (*q)[0] << ' ' << (*q)[1] << ' ' << (*q)[2] << '\n';
      ++made;
    }
  // NumPy fits each patch by SVD and gives the snapped point's distance to it.
  const std::string script = R"(
import sys, numpy as np
for line in sys.stdin:
    v = np.array([float(x) for x in line.split()])
    pts = v[:-3].reshape(-1, 3); q = v[-3:]
    c = pts.mean(axis=0)
    n = np.linalg.svd(pts - c)[2][-1]
    print(abs(np.dot(q - c, n)))
)";
  const auto run = testing::runPeer({"/usr/bin/python3", "-c", script}, "python3-numpy", script_input.str());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::istringstream out(run.out);
  int read = 0;
  for (double gap; out >> gap; ++read)
    EXPECT_LT(gap, 1e-4) << "patch " << read;
  EXPECT_EQ(read, made);
}

TEST(Picking, PlaneSnapRefusals)
{
  std::mt19937 rng(3);
  const Plane floor = planeAt(0, std::numbers::pi / 2, {0, 0, 0});
  const auto flat = noisyPatch(floor, 60, 0.002, rng);
  const Vec3 p{flat[0], flat[1], flat[2]};
  // Two walls meeting at a corner: not flat.
  std::vector<double> corner;
  for (int i = 0; i < 30; ++i) {
    const double t = 0.2 * i / 30;
    corner.insert(corner.end(), {t, 0, 0.05 * (i % 5)});
    corner.insert(corner.end(), {0, t, 0.05 * (i % 5)});
  }
  struct Case {
    const char* name;
    std::vector<double> points;
    Vec3 p, eye;
  };
  const Case cases[] = {
      {"fewer than ten points", std::vector<double>(flat.begin(), flat.begin() + 27), p, {0, 0, 5}},
      // About 3 degrees above the floor: the ray nearly runs along it.
      {"grazing view", flat, p, {p[0] + 10, p[1], p[2] + 0.5}},
      {"corner of two walls", corner, {0.1, 0, 0.1}, {3, 3, 1}},
      {"eye on the point", flat, p, p},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(snapToLocalPlane(c.points, c.p, c.eye));
  }
  // A steeper view of the same floor snaps onto z = 0.
  const auto q = snapToLocalPlane(flat, p, {p[0] + 3, p[1], p[2] + 3});
  ASSERT_TRUE(q);
  EXPECT_NEAR((*q)[2], 0, 0.002);
}

TEST(Picking, SlicePlaneCorners)
{
  struct Case {
    const char* name;
    Vec3 n;
    double offset, angle;
    std::array<Vec3, 4> expected;
  };
  const Case cases[] = {
      {"vertical slice along x", {1, 0, 0}, 5, 0, {{{5, -0.2, -0.15}, {5, 4.2, -0.15}, {5, 4.2, 3.15}, {5, -0.2, 3.15}}}},
      {"horizontal slice", {0, 0, 1}, 1.5, 0, {{{-0.5, -0.2, 1.5}, {10.5, -0.2, 1.5}, {10.5, 4.2, 1.5}, {-0.5, 4.2, 1.5}}}},
      {"nearly vertical normal uses the angle", {1e-7, 0, 1}, 1.5, std::numbers::pi / 2,
       {{{10.5, -0.2, 1.5}, {10.5, 4.2, 1.5}, {-0.5, 4.2, 1.5}, {-0.5, -0.2, 1.5}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = slicePlaneCorners({0, 0, 0}, {10, 4, 3}, c.n[0], c.n[1], c.n[2], c.offset, c.angle);
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(got[size_t(i)][size_t(k)], c.expected[size_t(i)][size_t(k)], 1e-6) << i << "," << k;
  }
  // A degenerate extent still gives a 0.2 m square.
  const auto tiny = slicePlaneCorners({1, 1, 1}, {1, 1, 1}, 0, 0, 1, 1, 0);
  EXPECT_NEAR(dist3(tiny[0], tiny[1]), 0.2, 1e-9);
  EXPECT_NEAR(dist3(tiny[1], tiny[2]), 0.2, 1e-9);
}

TEST(Picking, ScreenConversions)
{
  OrbitCamera cam;
  cam.target = {3, 2, 1};
  cam.distance = 12;
  cam.yaw = 0.6;
  cam.pitch = 0.5;
  const QSizeF size(900, 600);
  const auto m = cam.viewProjection(1.5).values;
  for (const Vec3& w : {Vec3{3, 2, 0}, Vec3{-1, 4.5, 2.25}, Vec3{6, -3, -1}}) {
    const auto s = projectPoint(m, w, size);
    ASSERT_TRUE(s);
    const auto back = screenToWorldXY(m, size, s->screen, w[2]);
    ASSERT_TRUE(back);
    EXPECT_NEAR(back->x(), w[0], 1e-6);
    EXPECT_NEAR(back->y(), w[1], 1e-6);
  }
  // Behind the eye: none from the checked projection, a point from the other.
  const Vec3 eye = cam.eye();
  const Vec3 behind{2 * eye[0] - 3, 2 * eye[1] - 2, 2 * eye[2] - 1};
  EXPECT_FALSE(projectPoint(m, behind, size));
  EXPECT_TRUE(projectPoint(m, behind, size, true));
  // A level camera's ray through the middle row is horizontal.
  cam.pitch = 0;
  EXPECT_FALSE(screenToWorldXY(cam.viewProjection(1.5).values, size, {450, 300}, 0));
  std::array<double, 16> zero{};
  EXPECT_FALSE(screenToWorldXY(zero, size, {1, 1}, 0));
  auto nudged = m;
  nudged[5] += 5e-7;
  EXPECT_TRUE(sameVp(m, nudged));
  nudged[5] += 5e-6;
  EXPECT_FALSE(sameVp(m, nudged));
  EXPECT_NEAR(dist3({0, 0, 0}, {3, 4, 0}), 5, 1e-12);
  EXPECT_NEAR(polyArea({{2, 0, 0}, {2, 1, 0}, {2, 1, 1}, {2, 0, 1}}), 1, 1e-12);
  EXPECT_EQ(polyArea({{0, 0, 0}, {1, 1, 1}}), 0);
  const Vec3 a = axisPoint({0, 0, 0}, {10, 4, 2}, {0, 0, 1}, 1.5);
  EXPECT_NEAR(a[0], 5, 1e-12);
  EXPECT_NEAR(a[1], 2, 1e-12);
  EXPECT_NEAR(a[2], 1.5, 1e-12);
}

// A wall seen face on with two strays 1 m in front of it under the pointer:
// the pick lands on the wall, snapped onto its plane.
TEST(Picking, StraysInFrontOfAWallAreSkipped)
{
  CloudData d;
  for (int i = -20; i <= 20; ++i)
    for (int j = -20; j <= 20; ++j)
      d.positions.insert(d.positions.end(), {5.0f, float(i) * 0.02f, 1.5f + float(j) * 0.02f});
  d.positions.insert(d.positions.end(), {4.0f, 0.003f, 1.502f, 4.0f, -0.004f, 1.497f});
  d.count = int64_t(d.positions.size() / 3);
  OrbitCamera cam;
  cam.target = {5, 0, 1.5};
  cam.distance = 4;
  cam.yaw = -std::numbers::pi / 2;  // the eye on -x, looking along +x
  cam.pitch = 0;
  const PickScene scene{&d, nullptr, &cam, {800, 600}};
  ASSERT_NEAR(cam.eye()[0], 1, 1e-9);
  const auto s = projectPoint(scene.viewProjection(), {5, 0, 1.5}, scene.size);
  ASSERT_TRUE(s);
  const auto p = snapRadius(scene, s->screen, 1, 30);
  ASSERT_TRUE(p);
  EXPECT_NEAR((*p)[0], 5, 1e-4);
  EXPECT_NEAR((*p)[1], 0, 0.03);
  EXPECT_NEAR((*p)[2], 1.5, 0.03);
}

// A floor grid with a ceiling above it; the ceiling hidden by the mask.
TEST(Picking, SnapRadiusSkipsHiddenPoints)
{
  CloudData d;
  std::vector<uint8_t> mask;
  for (int i = 0; i <= 40; ++i)
    for (int j = 0; j <= 40; ++j)
      for (float z : {0.0f, 2.5f}) {
        d.positions.insert(d.positions.end(), {float(i) * 0.1f, float(j) * 0.1f, z});
        mask.push_back(z < 1);
      }
  d.count = int64_t(d.positions.size() / 3);
  OrbitCamera cam;
  cam.target = {2, 2, 0};
  cam.distance = 6;
  cam.pitch = 1.2;
  PickScene scene{&d, nullptr, &cam, {800, 600}};
  const auto s = projectPoint(scene.viewProjection(), {2, 2, 0}, scene.size);
  ASSERT_TRUE(s);
  const auto open = snapRadius(scene, s->screen, 1, 30);
  ASSERT_TRUE(open);
  EXPECT_NEAR((*open)[2], 2.5, 0.01);  // the ceiling is in front
  scene.mask = &mask;
  const auto masked = snapRadius(scene, s->screen, 1, 30);
  ASSERT_TRUE(masked);
  EXPECT_NEAR((*masked)[2], 0, 0.01);
  EXPECT_NEAR((*masked)[0], 2, 0.15);  // the front slab's nearest, a grid step at most
  EXPECT_NEAR((*masked)[1], 2, 0.15);
  const auto hover = snapCollect(scene, s->screen, 2);
  ASSERT_TRUE(hover.point);
  EXPECT_FALSE(hover.loupePoints.empty());
  for (const Vec3& q : hover.loupePoints)
    EXPECT_LT(q[2], 1);
  for (const Vec3& q : hover.planPoints)
    EXPECT_LT(q[2], 1);
  EXPECT_FALSE(snapRadius(scene, {-500, -500}, 1, 30));
  PickScene noCamera{&d, nullptr, nullptr, {800, 600}};
  EXPECT_FALSE(snapRadius(noCamera, s->screen, 1, 30));
}

}  // namespace
}  // namespace quarlis::app

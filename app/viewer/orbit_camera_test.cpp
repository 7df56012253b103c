/*
 * Checks the camera against independent references: its matrices against GLM, its drags against
 * hand-computed angles, and its pivot moves against where a point lands on screen. Most tests run
 * a table of cases, with SCOPED_TRACE naming the one that failed. project() supplies the pixel
 * positions compared before and after a move. The last test pins enum order, texts and projector
 * codes.
 */
#include "app/viewer/orbit_camera.h"
#include "app/viewer/viewer_enums.h"

#include <glm/ext/matrix_clip_space.hpp>
#include <glm/ext/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quarlis::app {
namespace {

constexpr double kPi = std::numbers::pi;
using V3 = OrbitCamera::Vec3;

// Compares the 16 stored values one by one, so a transposed matrix fails even if its numbers are
// right.
void expectSameMatrix(const Mat4& ours, const glm::dmat4& theirs, double tol = 1e-12)
{
  const double* t = glm::value_ptr(theirs);  // column-major too
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(ours.values[i], t[i], tol) << "element " << i;
}

TEST(Mat4, AgreesWithGlm)
{
  struct Case {
    const char* name;
    V3 eye, target, up;
    double fov, aspect, near, far;
  } cases[] = {
      {"iso", {5, 6, 7}, {0, 0, 0}, {0, 0, 1}, kPi / 3, 16.0 / 9, 0.01, 1000},
      {"upside-down", {1, -2, -3}, {0.5, 0.5, 0}, {0, 0, -1}, 1.0, 1.0, 0.02, 100},
      {"portrait", {-10, 3, 0.5}, {2, 2, 2}, {0, 0, 1}, 0.4, 0.5, 0.1, 50},
      {"far away", {1e4, 2e4, 10}, {1e4 + 5, 2e4 - 3, 0}, {0, 0, 1}, 2.0, 3.0, 1, 1e5},
  };
  // The view gets a looser tolerance than the projection because the "far away" eye sits at 1e4,
  // where subtracting and multiplying coordinates costs digits. The product mixes both errors and
  // gets the loosest.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glm::dvec3 e(c.eye[0], c.eye[1], c.eye[2]), t(c.target[0], c.target[1], c.target[2]),
        u(c.up[0], c.up[1], c.up[2]);
    Mat4 view = Mat4::lookAt(c.eye, c.target, c.up);
    Mat4 proj = Mat4::perspective(c.fov, c.aspect, c.near, c.far);
    expectSameMatrix(view, glm::lookAtRH(e, t, u), 1e-9);
    expectSameMatrix(proj, glm::perspectiveRH_NO(c.fov, c.aspect, c.near, c.far));
    expectSameMatrix(proj.mul(view), glm::perspectiveRH_NO(c.fov, c.aspect, c.near, c.far) * glm::lookAtRH(e, t, u),
                     1e-7);
  }
}

// Screen position of a world point, as every renderer computes it.
std::array<double, 2> project(const OrbitCamera& cam, const V3& p, double w, double h)
{
  // The matrix is column-major, so m[3], m[7], m[11] and m[15] form the row that gives the
  // divisor. Pixel y runs downwards, hence 1 minus the divided value.
  auto m = cam.viewProjection(w / h).values;
  double ww = m[3] * p[0] + m[7] * p[1] + m[11] * p[2] + m[15];
  return {((m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12]) / ww + 1) * 0.5 * w,
          (1 - (m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13]) / ww) * 0.5 * h};
}

TEST(OrbitCamera, DragsTurnAndWrap)
{
  // Expected values follow from a full drag across the view being pi. In "past the top pole", 120
  // of 600 pixels adds 0.2 pi, so 1.4 becomes about 2.03. In "lands just below the pole" the drag
  // ends 0.0015 short of pi/2 and is pushed back to 0.003 short.
  struct Case {
    const char* name;
    bool walk;
    double pitch0, dx, dy, w, h;
    double yawChange, pitchAfter;
  } cases[] = {
      {"full width orbit", false, 0.3, 800, 0, 800, 600, -kPi, 0.3},
      {"full width walk", true, 0.3, 800, 0, 800, 600, -kPi, 0.3},
      {"upside-down reverses the drag", false, 2.0, 800, 0, 800, 600, kPi, 2.0},
      {"walk sign ignores pitch", true, -0.2, 400, 0, 800, 600, -kPi / 2, -0.2},
      {"zero size counts as one pixel", false, 0.0, 1, 0, 0, 0, -kPi, 0.0},
      {"past the top pole", false, 1.4, 0, 120, 800, 600, 0, 1.4 + 0.2 * kPi},
      {"lands just below the pole", false, kPi / 2 - 0.0015 - kPi * 0.001, 0, 0.6, 800, 600, 0, kPi / 2 - 0.003},
      {"lands just above the pole", false, kPi / 2 + 0.001 - kPi * 0.001, 0, 0.6, 800, 600, 0, kPi / 2 + 0.003},
      {"lands near the bottom pole", false, -kPi / 2 + 0.001 + kPi * 0.001, 0, -0.6, 800, 600, 0,
       -kPi / 2 + 0.003},
      {"wraps over pi", false, 3.0, 0, 300, 800, 600, 0, 3.0 + kPi / 2 - 2 * kPi},
      {"walk clamps up", true, 1.0, 0, 600, 800, 600, 0, kPi / 2 - 0.01},
      {"walk clamps down", true, -1.0, 0, -600, 800, 600, 0, -(kPi / 2 - 0.01)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrbitCamera cam;
    cam.walk = c.walk;
    cam.pitch = c.pitch0;
    double yaw0 = cam.yaw;
    cam.orbit(c.dx, c.dy, c.w, c.h);
    // The yaw is compared as a difference because orbit() never wraps it.
    EXPECT_NEAR(cam.yaw - yaw0, c.yawChange, 1e-12);
    EXPECT_NEAR(cam.pitch, c.pitchAfter, 1e-12);
  }
  // A pitch that is no number, or so large a turn does not move it, ends.
  for (double wild : {std::numeric_limits<double>::infinity(), -1e300, std::nan("")}) {
    SCOPED_TRACE(wild);
    // The one-pixel drag sends the wild pitch through wrapPitch(): infinity and NaN restart from
    // 0, and -1e300 is reduced by whole turns.
    OrbitCamera far;
    far.pitch = wild;
    far.orbit(0, 1, 800, 600);
    EXPECT_TRUE(std::isfinite(far.pitch) || std::isnan(wild));
    // A NaN would fail this comparison too, so it also proves the pitch became a number.
    EXPECT_LE(std::abs(far.pitch), kPi + 1e-9);
  }
  OrbitCamera cam;
  cam.pitch = kPi;
  EXPECT_EQ(cam.up()[2], -1.0);
  cam.pitch = 1.4;
  // Crossing the pole by a drag must flip up as well, not only setting the pitch by hand.
  cam.orbit(0, 120, 800, 600);
  EXPECT_GT(cam.pitch, kPi / 2);
  EXPECT_EQ(cam.up()[2], -1.0);
}

// The pivot's pixel is taken before and after the drag. Equal positions show that target and
// camera turned as one rigid body about it, also across a pole and upside down.
TEST(OrbitCamera, OrbitAroundKeepsThePivotOnScreen)
{
  struct Case {
    const char* name;
    V3 pivot;
    double pitch, dx, dy;
  } cases[] = {
      {"pivot off target", {2, -1, 0.5}, 0.5, 37, -21},
      {"crosses the pole", {1, 1, 0}, 1.45, -10, 60},
      {"upside-down", {-3, 0, 1}, 2.2, 80, 15},
      {"horizontal only", {0.5, 2, -1}, 0.1, 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrbitCamera cam;
    cam.target = {1, 2, 0};
    cam.distance = 12;
    cam.pitch = c.pitch;
    auto before = project(cam, c.pivot, 800, 600);
    cam.orbitAround(c.pivot, c.dx, c.dy, 800, 600);
    auto after = project(cam, c.pivot, 800, 600);
    EXPECT_NEAR(after[0], before[0], 1e-6);
    EXPECT_NEAR(after[1], before[1], 1e-6);
    EXPECT_DOUBLE_EQ(cam.distance, 12);
  }
  // With the pivot on the target the offset is zero, so both ways of orbiting must end in the same
  // state.
  OrbitCamera a, b;
  a.orbitAround(a.target, 33, 44, 800, 600);
  b.orbit(33, 44, 800, 600);
  EXPECT_NEAR(a.yaw, b.yaw, 1e-12);
  EXPECT_NEAR(a.pitch, b.pitch, 1e-12);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a.target[i], b.target[i], 1e-12);
}

TEST(OrbitCamera, FloorsOfZoomDollyFrame)
{
  OrbitCamera cam;
  cam.zoom(0.5);
  EXPECT_DOUBLE_EQ(cam.distance, 20);
  // From 20 the fifth zoom would give 0.0002 and meets the floor; the other five must stay there.
  for (int i = 0; i < 10; ++i) cam.zoom(10);
  EXPECT_DOUBLE_EQ(cam.distance, 0.001);

  OrbitCamera d;
  V3 p{3, 4, 5};
  auto before = project(d, p, 640, 480);
  d.dollyTowards(p, 2);
  auto after = project(d, p, 640, 480);
  EXPECT_NEAR(after[0], before[0], 1e-6);
  EXPECT_NEAR(after[1], before[1], 1e-6);
  // From 5 the distance falls to about 0.0206 after five steps, and the sixth is held at 0.02.
  for (int i = 0; i < 20; ++i) d.dollyTowards(p, 3);
  EXPECT_DOUBLE_EQ(d.distance, 0.02);

  // The room's diagonal is 5, so the distance is 5.5 and far keeps its floor of 100. The site's
  // diagonal of 50 gives 55 and 1000. A single point has no diagonal and falls to both floors.
  struct Case {
    const char* name;
    V3 min, max;
    double distance, far;
  } cases[] = {
      {"single point", {1, 1, 1}, {1, 1, 1}, 0.5, 100},
      {"room", {0, 0, 0}, {3, 4, 0}, 5.5, 100},
      {"site", {0, 0, 0}, {30, 40, 0}, 55, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrbitCamera f;
    f.yaw = 0.7;
    f.frame(c.min, c.max);
    EXPECT_NEAR(f.distance, c.distance, 1e-9);
    EXPECT_NEAR(f.far, c.far, 1e-9);
    EXPECT_DOUBLE_EQ(f.yaw, 0.7);
  }
}

TEST(OrbitCamera, WalkMovesSlideAndBlock)
{
  // With "wall across y" the full step to y = -1 is refused and the x-only one accepted, so only
  // the height changes. With "refuses all" even the height stays at 1.7.
  struct Case {
    const char* name;
    std::function<bool(double, double, double)> test;
    V3 expected;
  } cases[] = {
      {"free", nullptr, {0, -1, 1.9}},
      {"all accepted", [](double, double, double) { return true; }, {0, -1, 1.9}},
      {"wall across y", [](double, double y, double) { return y > -0.5; }, {0, 0, 1.9}},
      {"refuses all", [](double, double, double) { return false; }, {0, 0, 1.7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrbitCamera cam;
    cam.enterWalk({0, 0, 1.7});
    cam.yaw = 0;  // forward is -y
    cam.canMove = c.test;
    cam.move(1, 0, 0.2);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(cam.target[i], c.expected[i], 1e-12);
  }
  OrbitCamera cam;
  cam.yaw = 0.3;
  // Entering keeps the yaw, so the walker goes on facing the same way.
  cam.enterWalk({1, 2, 3});
  EXPECT_TRUE(cam.walk);
  EXPECT_DOUBLE_EQ(cam.distance, 0.06);
  EXPECT_DOUBLE_EQ(cam.near, 0.02);
  EXPECT_DOUBLE_EQ(cam.pitch, 0);
  EXPECT_DOUBLE_EQ(cam.yaw, 0.3);
  cam.zoom(1.5);  // walks 4 m forward
  EXPECT_NEAR(cam.target[0], 1 - std::sin(0.3) * 4, 1e-12);
  // Leaving resets the angles to the default oblique view, dropping the 0.3 set above.
  cam.exitWalk({0, 0, 0}, {1, 1, 1});
  EXPECT_FALSE(cam.walk);
  EXPECT_DOUBLE_EQ(cam.near, 0.01);
  EXPECT_DOUBLE_EQ(cam.yaw, kPi / 4);
  EXPECT_DOUBLE_EQ(cam.pitch, kPi / 6);
}

TEST(OrbitCamera, PresetsAndPan)
{
  struct Case {
    const char* name;
    double yaw, pitch;
  } cases[] = {
      {"top", kPi, kPi / 2 - 0.001}, {"bottom", 0, -(kPi / 2 - 0.001)}, {"front", 0, 0}, {"back", kPi, 0},
      {"left", -kPi / 2, 0},       {"right", kPi / 2, 0},             {"iso", kPi / 4, kPi / 6},
      {"whatever", kPi / 4, kPi / 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrbitCamera cam;
    // A starting value that no preset uses, so a preset that left an angle untouched would fail.
    cam.yaw = 1, cam.pitch = 1;
    cam.preset(c.name);
    EXPECT_DOUBLE_EQ(cam.yaw, c.yaw);
    EXPECT_DOUBLE_EQ(cam.pitch, c.pitch);
  }
  // The top view reads as a plan: a point east of the centre is drawn to
  // its right, one north of it above it (normalised device coordinates).
  {
    OrbitCamera top;
    top.target = {651000, 6862000, 35};
    top.distance = 50;
    top.preset("top");
    const Mat4 vp = top.viewProjection(1.5);
    // Offsets are metres from the target. Applies the matrix and divides by the fourth component
    // to get device coordinates.
    const auto ndc = [&](double x, double y) {
      const double p[4] = {top.target[0] + x, top.target[1] + y, top.target[2], 1};
      double out[4] = {0, 0, 0, 0};
      for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 4; ++k)
          out[r] += vp.at(r, k) * p[k];
      return std::array<double, 2>{out[0] / out[3], out[1] / out[3]};
    };
    const auto centre = ndc(0, 0), east = ndc(5, 0), north = ndc(0, 5);
    EXPECT_GT(east[0], centre[0] + 0.05);
    EXPECT_NEAR(east[1], centre[1], 0.01);
    EXPECT_GT(north[1], centre[1] + 0.05);
    EXPECT_NEAR(north[0], centre[0], 0.01);
    // A pan moves the target along the screen's right, as in every view:
    // here east.
    const double x0 = top.target[0];
    // A tenth of the distance of 50 moves the target 5 m.
    top.panScreen(0.1, 0);
    EXPECT_GT(top.target[0], x0 + 1);
  }
  OrbitCamera cam;
  cam.yaw = 0, cam.pitch = 0;
  cam.panScreen(0.1, 0);  // screen right at yaw 0 is -x
  EXPECT_NEAR(cam.target[0], -1, 1e-12);
  cam.panScreen(0, 0.1);
  EXPECT_NEAR(cam.target[2], 1, 1e-12);
}

TEST(ViewerEnums, OrderTextsAndProjectorCodes)
{
  // The enum order and the projector codes differ: height is 0 as an enum value but 1 for the
  // projector, so one must not be cast to the other.
  EXPECT_EQ(static_cast<int>(ColorMode::height), 0);
  EXPECT_EQ(static_cast<int>(ColorMode::file), 1);
  EXPECT_EQ(toString(ColorMode::xray), "ColorMode.xray");
  EXPECT_EQ(toString(Tool::recaler), "Tool.recaler");
  EXPECT_EQ(toString(MeasureKind::area), "MeasureKind.area");
  EXPECT_EQ(projectorMode(ColorMode::mono), 0);
  EXPECT_EQ(projectorMode(ColorMode::height), 1);
  EXPECT_EQ(projectorMode(ColorMode::xray), 2);
  EXPECT_EQ(projectorMode(ColorMode::file), 3);
}

}  // namespace
}  // namespace quarlis::app

// Walk mode's walls: panels reduced to segments, the collision test at its
// edges, the camera sliding along walls, and the walk keys.
#include "app/viewer/walk_walls.h"

#include "app/viewer/orbit_camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace quarlis::app {
namespace {

TEST(WalkWalls, SegmentsFromWallPanels)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> panels{
      1,   0, 0, 0.1f, 4, 0, 0.1f, 4, 0, 2.5f, 0, 0, 2.5f,  // a wall
      0,   0, 0, 0,    4, 0, 0,    4, 3, 0,    0, 3, 0,     // a floor
      1.9f, 5, 5, 1,   6, 5, 1,    6, 5, 2,    5, 5, 2,     // kind truncated to 1
      2,   0, 0, 3,    4, 0, 3,    4, 3, 3,    0, 3, 3,     // a ceiling
      -1.5f, 1, 1, 1,  1, 1, 1,    1, 1, 1,    1, 1, 1,     // truncated to -1
      nan, 1, 1, 1,    1, 1, 1,    1, 1, 1,    1, 1, 1,     // no kind
      1,   9, 9, 0,    9, 9, 0,    9, 9, 2,                 // incomplete: ignored
  };
  EXPECT_EQ(wallSegments(panels), (std::vector<float>{0, 0, 4, 0, 0.1f, 2.5f, 5, 5, 6, 5, 1, 2}));
  EXPECT_TRUE(wallSegments({}).empty());
}

TEST(WalkWalls, CollisionTest)
{
  // A wall along x from 0 to 4, from 0 to 2.0 m high; a post of no length at (10, 10).
  const std::vector<float> walls{0, 0, 4, 0, 0, 2.0f, 10, 10, 10, 10, 0, 3};
  struct Case {
    const char* name;
    double x, y, z;
    bool allowed;
  };
  const Case cases[] = {
      {"0.26 m before the wall", 2, 0.26, 1.6, true},
      {"0.24 m before the wall", 2, 0.24, 1.6, false},
      {"0.24 m behind the wall", 2, -0.24, 1.6, false},
      {"0.2 m past its end", 4.2, 0, 1.6, false},
      {"0.26 m past its end", 4.26, 0, 1.6, true},
      {"beside its end, diagonally 0.24 m", 4 + 0.24 / std::sqrt(2.0), 0.24 / std::sqrt(2.0), 1.6, false},
      {"eye at 2.29 m over a wall topped at 2.0 m", 2, 0.1, 2.29, false},
      {"eye at 2.31 m over a wall topped at 2.0 m", 2, 0.1, 2.31, true},
      {"0.29 m below its foot", 2, 0.1, -0.29, false},
      {"0.31 m below its foot", 2, 0.1, -0.31, true},
      {"0.24 m from a post", 10.24, 10, 1, false},
      {"0.26 m from a post", 10.26, 10, 1, true},
      {"a post blocks a disc", 10 + 0.17, 10 + 0.17, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wallsAllow(walls, c.x, c.y, c.z), c.allowed);
  }
  EXPECT_TRUE(wallsAllow({}, 0, 0, 0));
}

// A walker at (2, 2, 1.65) before a wall along x at y = 0, 2.0 m high.
OrbitCamera walkerBeforeWall(const std::vector<float>& walls)
{
  OrbitCamera camera;
  camera.enterWalk({2, 2, 1.65});
  camera.yaw = 0;  // forward is -y
  camera.canMove = [&walls](double x, double y, double z) { return wallsAllow(walls, x, y, z); };
  return camera;
}

TEST(WalkWalls, TheCameraStopsAndSlides)
{
  const std::vector<float> walls{-10, 0, 10, 0, 0, 2.0f};
  OrbitCamera camera = walkerBeforeWall(walls);
  // Straight at it: key steps until stuck, then fine steps.
  for (int i = 0; i < 40; ++i)
    camera.move(kWalkStep);
  EXPECT_GE(camera.target[1], 0.25);
  EXPECT_LT(camera.target[1], 0.25 + kWalkStep);
  for (int i = 0; i < 100; ++i)
    camera.move(0.002);
  EXPECT_NEAR(camera.target[1], 0.25, 0.01);
  EXPECT_NEAR(camera.target[0], 2, 1e-9);

  // At 30 degrees: it slides along the wall, never nearer than 0.25 m.
  camera = walkerBeforeWall(walls);
  camera.yaw = -std::numbers::pi / 6;
  for (int i = 0; i < 40; ++i) {
    camera.move(kWalkStep);
    ASSERT_GE(camera.target[1], 0.25);
  }
  EXPECT_LT(camera.target[1], 0.25 + kWalkStep);
  EXPECT_GT(camera.target[0], 4.5);

  // Into a corner: blocked whole, along x and along y, nothing moves, not
  // even the height.
  const std::vector<float> corner{-10, 0, 10, 0, 0, 2.0f, 0, -10, 0, 10, 0, 2.0f};
  camera = walkerBeforeWall(corner);
  camera.target = {0.3, 0.3, 1.65};
  camera.yaw = std::numbers::pi / 4;
  camera.move(kWalkStep, 0, kWalkStep);
  EXPECT_EQ(camera.target, (OrbitCamera::Vec3{0.3, 0.3, 1.65}));

  // Page Up near the wall's top until it no longer applies, then over it.
  camera = walkerBeforeWall(walls);
  camera.target = {2, 0.3, 1.65};
  int ups = 0;
  while (camera.target[1] > 0 && ups < 10) {
    camera.move(0, 0, kWalkStep);  // Page Up
    ++ups;
    for (int i = 0; i < 4; ++i)
      camera.move(kWalkStep);
  }
  EXPECT_LT(camera.target[1], 0);
  EXPECT_GT(camera.target[2], 2.3);
  EXPECT_EQ(ups, 4);
}

TEST(WalkWalls, Keys)
{
  struct Case {
    int key;
    double forward, right, up;
  };
  const double s = kWalkStep;
  const Case moves[] = {
      {Qt::Key_W, s, 0, 0},  {Qt::Key_Z, s, 0, 0},        {Qt::Key_Up, s, 0, 0},      {Qt::Key_S, -s, 0, 0},
      {Qt::Key_Down, -s, 0, 0}, {Qt::Key_A, 0, -s, 0},     {Qt::Key_Q, 0, -s, 0},      {Qt::Key_Left, 0, -s, 0},
      {Qt::Key_D, 0, s, 0},  {Qt::Key_Right, 0, s, 0},    {Qt::Key_PageUp, 0, 0, s},  {Qt::Key_E, 0, 0, s},
      {Qt::Key_PageDown, 0, 0, -s}, {Qt::Key_C, 0, 0, -s},
  };
  for (const Case& c : moves) {
    SCOPED_TRACE(c.key);
    const auto k = walkKeyFor(c.key);
    ASSERT_TRUE(k);
    EXPECT_FALSE(k->leave);
    EXPECT_EQ(k->move, (std::array<double, 3>{c.forward, c.right, c.up}));
  }
  ASSERT_TRUE(walkKeyFor(Qt::Key_Escape));
  EXPECT_TRUE(walkKeyFor(Qt::Key_Escape)->leave);
  for (const int other : {int(Qt::Key_Space), int(Qt::Key_X), int(Qt::Key_Return), int(Qt::Key_F1)})
    EXPECT_FALSE(walkKeyFor(other)) << other;
}

}  // namespace
}  // namespace quarlis::app

// View settings, the four cameras, follow heading and trail, framing and the
// world-up estimate.
#include "plugins/lumeno/lumeno_engine.h"

#include "testing/scansim/scansim.h"
#include "testing/scansim/sweep_points.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

using namespace quarlis::lumeno;

namespace {

// Packs the points as the engine's append takes them, 12 bytes each. The copy length comes from
// that 12, so Float3 must stay three tightly packed 32-bit floats.
std::vector<uint8_t> bytesOf(const std::vector<Float3>& points)
{
  std::vector<uint8_t> out(points.size() * 12);
  std::memcpy(out.data(), points.data(), out.size());
  return out;
}

// Hands the engine a factory for the CPU backend, so tests built on this helper need no GL
// context.
std::unique_ptr<LumenoEngine> cpuEngine(int64_t w = 64, int64_t h = 64)
{
  return std::make_unique<LumenoEngine>(w, h, 4096, [] { return makeCpuBackend(); });
}

// Returns an empty string when nothing was thrown, which lets a table row use "" to mean that the
// call must succeed. Something thrown that does not derive from std::exception passes through.
std::string messageOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

const double kNaN = std::nan("");

// Look-at and projections as graphics texts give them (right-handed view
// space looking down -z, depth 0 at the near plane to 1 at the far plane).
Eigen::Matrix4d lookAt(const Eigen::Vector3d& eye, const Eigen::Vector3d& target, const Eigen::Vector3d& up)
{
  // The view direction must not be parallel to up, or the cross product below vanishes and the
  // matrix loses its side axis. The straight-down cameras therefore pass +y as up, not +z.
  const Eigen::Vector3d f = (target - eye).normalized();
  const Eigen::Vector3d s = f.cross(up).normalized();
  const Eigen::Vector3d u = s.cross(f);
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<1, 3>(0, 0) = s.transpose();
  m.block<1, 3>(1, 0) = u.transpose();
  m.block<1, 3>(2, 0) = -f.transpose();
  m(0, 3) = -s.dot(eye);
  m(1, 3) = -u.dot(eye);
  // Positive because the third row is already -f: the translation is minus the row times the eye.
  m(2, 3) = f.dot(eye);
  return m;
}

// A point at z = -n gets clip depth 0, and one at z = -f gets depth f with w = f, so 1 after the
// divide. Here f is the far distance, not a direction as in lookAt.
Eigen::Matrix4d perspective(double fovY, double aspect, double n, double f)
{
  const double c = 1 / std::tan(fovY / 2);
  Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
  m(0, 0) = c / aspect;
  m(1, 1) = c;
  m(2, 2) = f / (n - f);
  m(2, 3) = n * f / (n - f);
  m(3, 2) = -1;
  return m;
}

// Keeps w at 1, so depth runs linearly: z = -n gives 0 and z = -f gives 1 without a divide.
Eigen::Matrix4d orthographic(double halfHeight, double aspect, double n, double f)
{
  Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
  m(0, 0) = 1 / (aspect * halfHeight);
  m(1, 1) = 1 / halfHeight;
  m(2, 2) = 1 / (n - f);
  m(2, 3) = n / (n - f);
  m(3, 3) = 1;
  return m;
}

// The engine's matrix is column-major, so row r of column c sits at c * 4 + r and the translation
// at indices 12 to 14.
Eigen::Matrix4d fromEngine(const Float4x4& m)
{
  Eigen::Matrix4d out;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) out(r, c) = m[size_t(c * 4 + r)];
  return out;
}

Eigen::Vector3d v3(Float3 f) { return {f[0], f[1], f[2]}; }

}  // namespace

TEST(LumenoView, SetViewKeysChecksClampsAndFailureOrder)
{
  // One setView call on a fresh engine. An empty error means the call must succeed; check also
  // runs after a refused call, which is how rows pin down what a failure leaves behind. The
  // default for before lets most rows omit it.
  struct Case {
    const char* name;
    LumenoMap view;
    std::string error;
    std::function<void(const LumenoEngine&)> check;
    std::function<void(LumenoEngine&)> before = {};
  };
  // The yaw rows show a remainder that keeps the sign: 7 - 2 pi = 0.7168147, and -7 gives the
  // negative of that. Some values out of range are clamped (zoom 1000 becomes 100), others are
  // refused with a message, so a new key needs a row for whichever it does.
  const Case cases[] = {
      {"empty dictionary", {}, "", [](const LumenoEngine& e) { EXPECT_FLOAT_EQ(e.yaw, -float(M_PI / 2)); }},
      {"yaw NaN in orbit", {{"yaw", kNaN}}, "View yaw must be finite.", {}},
      {"yaw NaN not read indoors", {{"indoor", true}, {"yaw", kNaN}}, "", [](const LumenoEngine& e) { EXPECT_TRUE(e.indoor); }},
      {"yaw NaN not read while indoor", {{"yaw", kNaN}}, "", {}, [](LumenoEngine& e) { e.indoor = true; }},
      {"indoor ignores distance 0", {{"indoor", true}, {"distance", 0}}, "", {}},
      {"distance 0 in orbit", {{"distance", 0}}, "View distance must be positive.", {}},
      {"focusX alone", {{"focusX", 1}}, "View focusX and focusY must be given together.", {}},
      {"focusX as text", {{"focusX", "1"}, {"focusY", 2}}, "View focusX must be finite.", {}},
      {"zoom clamp", {{"zoom", 1000}}, "", [](const LumenoEngine& e) { EXPECT_EQ(e.zoom, 100); }},
      {"zoom 0", {{"zoom", 0.0}}, "View zoom must be positive.", {}},
      {"pitch clamp", {{"pitch", 2}}, "", [](const LumenoEngine& e) { EXPECT_FLOAT_EQ(e.pitch, 1.55f); }},
      {"yaw modulo", {{"yaw", 7}}, "", [](const LumenoEngine& e) { EXPECT_NEAR(e.yaw, 0.7168147, 1e-6); }},
      {"negative yaw keeps its sign", {{"yaw", -7}}, "", [](const LumenoEngine& e) { EXPECT_NEAR(e.yaw, -0.7168147, 1e-6); }},
      {"wall slices low", {{"interiorWallSlices", 0}}, "", [](const LumenoEngine& e) { EXPECT_EQ(e.interiorWallSlices, 1); }},
      {"wall slices high", {{"interiorWallSlices", 9}}, "", [](const LumenoEngine& e) { EXPECT_EQ(e.interiorWallSlices, 7); }},
      {"cellSize fails after zoom", {{"cellSize", 11}, {"zoom", 2}}, "View cellSize must be between 0 and 10 metres.",
       [](const LumenoEngine& e) {
         // A refusal is not always all or nothing: zoom is stored before cellSize is examined, so
         // it stays at 2 although the call threw.
         EXPECT_EQ(e.zoom, 2);
         EXPECT_EQ(e.cellSize, 0);
       }},
      {"cellSize fails, later keys untouched", {{"cellSize", -1}, {"heightColors", true}},
       "View cellSize must be between 0 and 10 metres.", [](const LumenoEngine& e) { EXPECT_FALSE(e.heightColors); }},
      {"rim 0.5 ignored", {{"x4RimMasked", 0.5}}, "", [](const LumenoEngine& e) { EXPECT_FLOAT_EQ(e.x4RimMasked, 0.95f); }},
      {"rim 0.51 taken", {{"x4RimMasked", 0.51}}, "", [](const LumenoEngine& e) { EXPECT_FLOAT_EQ(e.x4RimMasked, 0.51f); }},
      {"rim 1 taken", {{"x4RimMasked", 1}}, "", [](const LumenoEngine& e) { EXPECT_FLOAT_EQ(e.x4RimMasked, 1.0f); }},
      {"short world up ignored", {{"worldUp", LumenoList{0, 0, 0.4}}}, "",
       [](const LumenoEngine& e) { EXPECT_FALSE(e.worldUpGiven); }},
      {"world up normalised", {{"worldUp", LumenoList{0, 0, 2}}}, "",
       [](const LumenoEngine& e) {
         // The vector of length 2 is scaled to length 1 before it is stored, while the row above
         // shows one of length 0.4 being dropped without an error.
         EXPECT_TRUE(e.worldUpGiven);
         EXPECT_EQ(e.followWorldUp, (Float3{0, 0, 1}));
       }},
      {"world up of 2 entries ignored", {{"worldUp", LumenoList{0, 3}}}, "",
       [](const LumenoEngine& e) { EXPECT_FALSE(e.worldUpGiven); }},
      {"span too large", {{"span", 1000001}}, "View span must be a positive number of metres.", {}},
      {"span 0", {{"span", 0}}, "View span must be a positive number of metres.", {}},
      {"span", {{"span", 4}}, "", [](const LumenoEngine& e) { EXPECT_EQ(e.indoorSpan, 4.0f); }},
      {"focus out of range", {{"focusX", 1e8}, {"focusY", 0}},
       "View focusX must be within the supported world-coordinate range.", {}},
      {"focusY out of range", {{"focusX", 0}, {"focusY", -1e9}},
       "View focusY must be within the supported world-coordinate range.", {}},
      {"ceiling out of range", {{"ceilingZ", 1e8}}, "View ceilingZ must be within the supported world-coordinate range.", {}},
      {"floor out of range", {{"floorZ", -2e8}}, "View floorZ must be within the supported world-coordinate range.", {}},
      {"finiteness before zoom", {{"zoom", -1}, {"span", kNaN}}, "View span must be finite.", {}},
      {"checks leave the engine unchanged", {{"yaw", 1}, {"zoom", 3}, {"focusX", 1}}, "View focusX and focusY must be given together.",
       [](const LumenoEngine& e) {
         // Both yaw and zoom are valid here, yet neither is stored, because the lone focusX is
         // refused before the first assignment. Compare the cellSize rows, where the refusal comes
         // later.
         EXPECT_FLOAT_EQ(e.yaw, -float(M_PI / 2));
         EXPECT_EQ(e.zoom, 1);
       }},
      {"focus and clear", {{"focusX", 1}, {"focusY", 2}, {"clearFocus", true}}, "",
       [](const LumenoEngine& e) { EXPECT_FALSE(e.indoorFocus); }},
      {"clear floor", {{"floorZ", 0.5}, {"clearFloor", true}}, "",
       [](const LumenoEngine& e) { EXPECT_EQ(e.floorZ, -INFINITY); }},
      {"booleans of another kind ignored", {{"top", 1}, {"follow", "yes"}, {"indoor", 0}}, "",
       [](const LumenoEngine& e) {
         // A number or a text given for a switch is skipped: it is neither converted to true nor
         // refused.
         EXPECT_FALSE(e.top);
         EXPECT_FALSE(e.follow);
       }},
      {"follow eye and heading", {{"eyeX", 1}, {"eyeY", 2}, {"eyeZ", 3}, {"lookYaw", 0.5}}, "",
       [](const LumenoEngine& e) {
         EXPECT_EQ(e.followEye, (Float3{1, 2, 3}));
         EXPECT_EQ(e.followYaw, 0.5f);
         // An eye accepted through setView also leaves an entry in the interior trail.
         EXPECT_EQ(e.interiorTrail.size(), 1u);
       }},
      {"eye ignored while the camera drives it", {{"eyeX", 1}, {"eyeY", 2}, {"eyeZ", 3}, {"lookYaw", 0.5}}, "",
       [](const LumenoEngine& e) {
         // The row's before step turns followFromCamera on, and the eye and heading keys are then
         // passed over without an error.
         EXPECT_EQ(e.followEye, (Float3{0, 0, 0}));
         EXPECT_EQ(e.followYaw, 0);
       },
       [](LumenoEngine& e) { e.followFromCamera = true; }},
      {"eye needs all three", {{"eyeX", 1}, {"eyeY", 2}}, "", [](const LumenoEngine& e) { EXPECT_EQ(e.followEye[0], 0); }},
      {"follow tuning clamps",
       {{"followPointMax", 40}, {"followPointScale", 0.0}, {"followNear", 9}, {"followBack", -1}, {"followUp", -5},
        {"lookPitch", 3}, {"lookYawOffset", 9}, {"x4OcclAbs", -1}, {"x4OcclRel", 0.2}, {"x4WhiteBalanceForce", 3}},
       "",
       [](const LumenoEngine& e) {
         // Each value but x4OcclRel and lookYawOffset lies outside its range and must land on the
         // nearer limit, for example 40 on 16 and -5 on -1.
         EXPECT_EQ(e.followPointMax, 16);
         EXPECT_FLOAT_EQ(e.followPointScale, 0.05f);
         EXPECT_EQ(e.followNear, 5);
         EXPECT_EQ(e.followBack, 0);
         EXPECT_EQ(e.followUp, -1);
         EXPECT_FLOAT_EQ(e.followPitch, 1.2f);
         // The look offset is stored as given, neither clamped nor reduced modulo 2 pi as yaw is.
         EXPECT_EQ(e.followYawOffset, 9);
         EXPECT_EQ(e.x4OcclAbs, 0);
         EXPECT_FLOAT_EQ(e.x4OcclRel, 0.2f);
         EXPECT_EQ(e.x4WhiteBalanceForce, 1);
       }},
      {"not finite tuning ignored", {{"followPointMax", kNaN}, {"followPanX", 1}}, "",
       [](const LumenoEngine& e) {
         // NaN here keeps the default of 4 instead of throwing as it does for yaw or span. The pan
         // needs both of its keys, so followPanX alone changes nothing.
         EXPECT_EQ(e.followPointMax, 4);
         EXPECT_EQ(e.followPan, (Float3{0, 0, 0}));
       }},
      {"pan", {{"followPanX", 1}, {"followPanY", -2}}, "", [](const LumenoEngine& e) { EXPECT_EQ(e.followPan, (Float3{1, -2, 0})); }},
      {"switches",
       {{"followRoofCut", true}, {"followRoofForce", true}, {"autoTone", false}, {"x4WhiteBalance", false},
        {"x4Average", true}, {"x4RearLens", false}, {"roofDetected", true}, {"followCamera", true}, {"heightColors", true},
        {"top", true}, {"follow", true}, {"interiorOnly", true}},
       "",
       [](const LumenoEngine& e) {
         // The twelve switches share one expectation, so a failure does not tell which of them
         // differs. The key followCamera is stored as followFromCamera.
         EXPECT_TRUE(e.followRoofCut && e.followRoofForce && !e.autoTone && !e.x4WhiteBalance && e.x4Average &&
                     !e.x4RearLens && e.roofDetected && e.followFromCamera && e.heightColors && e.top && e.follow &&
                     e.interiorOnly);
       }},
      {"fit indoors resets zoom", {{"indoor", true}, {"zoom", 4}, {"fit", true}}, "", [](const LumenoEngine& e) { EXPECT_EQ(e.zoom, 1); }},
      {"distance clamps", {{"distance", 1e9}}, "", [](const LumenoEngine& e) { EXPECT_EQ(e.distance, 100000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // setView keeps whatever earlier calls set, so each row needs its own engine to start from the
    // defaults.
    auto e = cpuEngine();
    if (c.before) c.before(*e);
    const std::string message = messageOf([&] { e->setView(c.view); });
    EXPECT_EQ(message, c.error);
    if (c.check) c.check(*e);
  }
}

TEST(LumenoView, SliceChangesRebuildTheVisibleBounds)
{
  auto e = cpuEngine();
  // The heights are chosen around the limits used below: 2.1 and -0.1 lie just outside a slice
  // from 0 to 2, while 2.0 and 0.0 lie exactly on its ends.
  e->append(bytesOf({{0, 0, 2.1f}, {0, 0, -0.1f}, {1, 0, 2.0f}, {2, 0, 0.0f}, {5, 5, 0.3f}}));
  EXPECT_EQ(e->visibleCount, 3);  // below the default ceiling 0.35
  e->setView({{"indoor", true}, {"ceilingZ", 2}, {"floorZ", 0}});
  // The count is 3 again but for other points: -0.1 has left and 2.0 has come in. Both limits are
  // inclusive. The bounds below tell the two sets apart.
  EXPECT_EQ(e->visibleCount, 3);
  EXPECT_EQ(e->visibleMinimum, (Float3{1, 0, 0}));
  EXPECT_EQ(e->visibleMaximum, (Float3{5, 5, 2}));
  // The indoor frame: centred on the slice, its half height from its extent.
  EXPECT_EQ(e->indoorCenter, (Float3{3, 2.5f, 1}));
  // The slice is 4 by 5 in x and y and the output is square, so the larger half, 2.5, decides,
  // with 8 % of margin.
  EXPECT_FLOAT_EQ(e->indoorHalfHeight, 2.5f * 1.08f);
  EXPECT_FLOAT_EQ(e->indoorEyeDistance, 2);
  // Indoor mode and the slice carry over from the previous call. The focus replaces x and y only,
  // is not held inside the slice's bounds (x starts at 1), and zoom 2 halves the half height to
  // 1.35.
  e->setView({{"zoom", 2}, {"focusX", -1}, {"focusY", 1}});
  EXPECT_EQ(e->indoorCenter, (Float3{-1, 1, 1}));
  EXPECT_FLOAT_EQ(e->indoorHalfHeight, 2.5f * 1.08f / 2);
  // Only the lower limit goes, so -0.1 returns while 2.1 is still above the ceiling.
  e->setView({{"clearFloor", true}});
  EXPECT_EQ(e->visibleCount, 4);
}

TEST(LumenoView, CamerasAgainstAnIndependentLookAtAndProjection)
{
  auto e = cpuEngine(160, 100);
  // The bounds are (-2, -1, 0) to (6, 3, 2.5), which gives the centre (2, 1, 1.25) that the indoor
  // row writes out.
  e->append(bytesOf({{-2, -1, 0}, {6, 3, 2.5f}, {1, 1, 1}}));
  // Must equal the engine's 160 / 100.
  const double a = 1.6;
  // The expected matrix is built from first principles. The orbit and top rows read centre and
  // bounds from the engine, so they test the matrix and not those values; the indoor and follow
  // rows use literals alone.
  struct Case {
    const char* name;
    LumenoMap view;
    std::function<Eigen::Matrix4d(const LumenoEngine&)> expected;
  };
  const Case cases[] = {
      {"orbit",
       {{"yaw", 0.4}, {"pitch", 0.5}},
       [&](const LumenoEngine& s) -> Eigen::Matrix4d {
         const Eigen::Vector3d T = v3(s.center);
         // Yaw turns from +x towards +y, and pitch lifts the eye towards +z.
         const Eigen::Vector3d eye = T + s.distance * Eigen::Vector3d(std::cos(0.4) * std::cos(0.5), std::sin(0.4) * std::cos(0.5), std::sin(0.5));
         // The near plane grows with distance once that passes 50; below it the floor of 0.005
         // holds.
         const double n = std::max(s.distance * 0.0001, 0.005);
         const double far = std::max(100.0, s.distance + 3 * (v3(s.maximum) - v3(s.minimum)).norm() / 2 + 10);
         return perspective(M_PI / 3, a, n, far) * lookAt(eye, T, {0, 0, 1});
       }},
      {"top",
       {{"top", true}, {"distance", 12}},
       [&](const LumenoEngine& s) -> Eigen::Matrix4d {
         const Eigen::Vector3d T = v3(s.center);
         const double far = std::max(100.0, 12 + 3 * (v3(s.maximum) - v3(s.minimum)).norm() / 2 + 10);
         // Straight down with screen up along +y.
         return orthographic(12 * std::tan(M_PI / 6), a, 0.005, far) * lookAt(T + Eigen::Vector3d(0, 0, 12), T, {0, 1, 0});
       }},
      {"indoor",
       {{"indoor", true}, {"ceilingZ", 3}, {"floorZ", -1}, {"zoom", 2}},
       [&](const LumenoEngine& s) -> Eigen::Matrix4d {
         const Eigen::Vector3d T(2, 1, 1.25);
         // Half the x extent divided by the aspect, 4 / 1.6 = 2.5, beats half the y extent of 2;
         // with margin and zoom 2 the result is 1.35.
         const double halfHeight = std::max(2.0, 4.0 / a) * 1.08 / 2;
         // Half the slice's height, 1.25, plus 1, which puts the eye above the highest visible
         // point.
         const double eyeDistance = 2.25;
         const double far = std::max(10.0, eyeDistance + 3 * 1.25 + 10);
         return orthographic(halfHeight, a, 0.005, far) * lookAt(T + Eigen::Vector3d(0, 0, eyeDistance), T, {0, 1, 0});
       }},
      {"follow",
       {{"follow", true}, {"eyeX", 1}, {"eyeY", 2}, {"eyeZ", 1.5}, {"lookYaw", 0.7}, {"lookYawOffset", 0.2},
        {"lookPitch", -0.3}, {"followBack", 2}, {"followUp", 0.5}, {"followPanX", 0.25}, {"followPanY", -0.5},
        {"followNear", 0.3}, {"worldUp", LumenoList{0.1, 0, 1}}},
       [&](const LumenoEngine&) -> Eigen::Matrix4d {
         const Eigen::Vector3d U = Eigen::Vector3d(0.1, 0, 1).normalized();
         const Eigen::Vector3d h(std::cos(0.7), std::sin(0.7), 0);
         // The heading is flattened onto the plane perpendicular to up, since the given up is not
         // exactly +z.
         const Eigen::Vector3d F = (h - h.dot(U) * U).normalized();
         // The heading turned by the look offset about up, then pitched.
         const Eigen::Vector3d G = Eigen::AngleAxisd(0.2, U) * F;
         // G x U points to the right, so a positive pitch looks up and this -0.3 looks down.
         const Eigen::Vector3d d = Eigen::AngleAxisd(-0.3, G.cross(U).normalized()) * G;
         // The pan moves the eye along world x and y, not along the heading. The step back follows
         // the unpitched G, so a change of pitch does not move the eye.
         const Eigen::Vector3d eye = Eigen::Vector3d(1.25, 1.5, 1.5) + 0.5 * U - 2 * G;
         return perspective(M_PI / 2, a, 0.3, 120) * lookAt(eye, eye + d, U);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e->setView(c.view);
    const Eigen::Matrix4d got = fromEngine(e->viewProjection()), want = c.expected(*e);
    // The tolerance scales with the largest expected entry because the engine's matrix has single
    // precision only.
    EXPECT_LT((got - want).cwiseAbs().maxCoeff(), 2e-5 * std::max(1.0, want.cwiseAbs().maxCoeff())) << "got\n"
                                                                                                      << got << "\nwant\n"
                                                                                                      << want;
    // Modes persist between calls, so they are switched off here to let the next row's own keys
    // choose the camera.
    e->setView({{"follow", false}, {"indoor", false}, {"top", false}});
  }
}

TEST(LumenoView, SinglePointsLandOnThePredictedPixel)
{
  const int w = 128, h = 96;
  LumenoEngine e(w, h, 64);
  const std::vector<Float3> points{{0, 0, 0}, {3, 1, 0.5f}, {-1, 2, 1}, {1, -2, -0.5f}};
  e.append(bytesOf(points));
  for (const LumenoMap& view : {LumenoMap{{"yaw", 0.3}, {"pitch", 0.4}}, LumenoMap{{"top", true}},
                                LumenoMap{{"follow", true}, {"eyeX", -4}, {"eyeY", 0}, {"eyeZ", 0.5}, {"lookYaw", 0}}}) {
    e.setView(view);
    // Taken from the same view state as the frame below; a setView between the two would make the
    // prediction stale.
    const Eigen::Matrix4d vp = fromEngine(e.viewProjection());
    const auto frame = e.currentOutput();
    int seen = 0;
    for (const Float3& p : points) {
      const Eigen::Vector4d clip = vp * Eigen::Vector4d(p[0], p[1], p[2], 1);
      // Maps -1 to 1 onto the pixel range, with y flipped because rows count downwards from the
      // top.
      const double x = (clip.x() / clip.w() * 0.5 + 0.5) * w, y = (0.5 - clip.y() / clip.w() * 0.5) * h;
      // A dot behind the eye has no valid projection, and one cut off by the border would have its
      // mean position pulled inwards.
      if (clip.w() <= 0 || x < 2 || y < 2 || x > w - 2 || y > h - 2) continue;
      ++seen;
      // The dot's pixels are centred on the prediction.
      double sx = 0, sy = 0, n = 0;
      for (int py = int(y) - 4; py <= int(y) + 4; ++py)
        for (int px = int(x) - 4; px <= int(x) + 4; ++px) {
          if (px < 0 || py < 0 || px >= w || py >= h) continue;
          const uint8_t* b = &frame->bytes[(size_t(py) * w + size_t(px)) * 4];
          // Dot pixels are recognised by this exact colour, so a change to the default point
          // colour or its shading makes n zero and stops the test below.
          if (b[0] == 148 && b[1] == 140 && b[2] == 133) sx += px + 0.5, sy += py + 0.5, ++n;
        }
      ASSERT_GT(n, 0) << p[0] << " " << p[1] << " " << p[2];
      EXPECT_NEAR(sx / n, x, 0.75);
      EXPECT_NEAR(sy / n, y, 0.75);
    }
    // Without this, a view that put every point outside the frame would pass with nothing
    // compared.
    EXPECT_GE(seen, 2);
  }
}

TEST(LumenoView, FollowHeadingTurnsWithTravelAndTheTrailThins)
{
  auto e = cpuEngine();
  e->setFollowCamera({0, 0, 1}, {0, 1, 0});
  EXPECT_TRUE(e->followFromCamera);
  EXPECT_FLOAT_EQ(e->followYaw, float(M_PI / 2));  // the camera's own heading
  // Only 0.4 m from the start, too short to give a direction. The anchor stays at x = 0, which is
  // why the next call measures 0.6 m and not 0.2 m.
  e->setFollowCamera({0.4, 0, 1}, {0, 1, 0});
  EXPECT_FLOAT_EQ(e->followYaw, float(M_PI / 2));
  EXPECT_FALSE(e->followHeadingKnown);
  e->setFollowCamera({0.6, 0, 1}, {0, 1, 0});  // 0.6 m from the anchor: the heading is set fully
  EXPECT_TRUE(e->followHeadingKnown);
  EXPECT_FLOAT_EQ(e->followYaw, 0);
  e->setFollowCamera({0.6, 1, 1}, {1, 0, 0});  // travel along +y: 35 % of the way
  EXPECT_NEAR(e->followYaw, 0.35 * M_PI / 2, 1e-6);
  // Set by hand so that the plain difference to -pi/2, about -4.57, exceeds half a turn. The
  // wrapped difference is +1.71, and 35 % of it leads to about 3.60, which is not folded back
  // below pi.
  e->followYaw = 3.0f;
  e->setFollowCamera({0.6, 0, 1}, {1, 0, 0});  // heading -pi/2: the short way round
  EXPECT_NEAR(e->followYaw, 3.0 + 0.35 * (-M_PI / 2 - 3.0 + 2 * M_PI), 1e-5);

  auto t = cpuEngine();
  t->noteTrail({0, 0, 0});
  // A position exactly at the origin leaves no entry.
  EXPECT_TRUE(t->interiorTrail.empty());
  t->noteTrail({1, 0, 0});
  t->noteTrail({1.2f, 0, 0});
  t->noteTrail({NAN, 0, 0});
  t->noteTrail({1.3f, 0, 0});
  // After the point at x = 1, the calls at 1.2, NaN and 1.3 add just one entry between them.
  EXPECT_EQ(t->interiorTrail.size(), 2u);
}

TEST(LumenoView, FitViewOfASinglePoint)
{
  for (auto [w, h] : {std::pair{64, 64}, std::pair{200, 100}, std::pair{100, 200}}) {
    auto e = cpuEngine(w, h);
    // With no points the distance is 8. The append below then frames the cloud by itself, without
    // another fitView call.
    e->fitView();
    EXPECT_EQ(e->distance, 8);
    e->append(bytesOf({{1, 2, 3}}));
    // Half the 60 degree field, narrowed when the output is taller than wide. The single point
    // counts as a sphere of radius 0.25: 64 x 64 and 200 x 100 give 0.25 / 0.5 * 1.12 = 0.56, and
    // 100 x 200 gives about 1.01.
    const float beta = std::atan(std::min(float(w) / float(h), 1.0f) * 0.5773502f);
    EXPECT_FLOAT_EQ(e->distance, std::max(0.25f / std::sin(beta) * 1.12f, 0.5f));
    EXPECT_EQ(e->center, (Float3{1, 2, 3}));
  }
}

TEST(LumenoView, WorldUpFromTheFloorOfAScannedBuilding)
{
  using namespace quarlis::scansim;
  const Scene scene = makeBuilding(1, 3);
  ScanSimOptions options;
  options.durationSeconds = 10;
  const Walk walk = makeWalk(options);
  // Tilts the building by 0.2 rad, about 11.5 degrees, so an up left at +z would miss the
  // one-degree limit below.
  const Eigen::Matrix3d turn = (Eigen::AngleAxisd(0.2, Eigen::Vector3d(1, 0.4, 0).normalized())).toRotationMatrix();
  std::vector<Float3> cloud;
  for (const Sweep& sweep : castSweeps(scene, walk, 3, 12000)) {
    for (const SweepPoint& p : sweep.points) {
      // Sweep points are relative to the sensor; the pose takes them into the world before the
      // common tilt is applied.
      const auto world = sweep.pose.apply(talvex::Vec3(p.x, p.y, p.z));
      const Eigen::Vector3d q = turn * Eigen::Vector3d(world.x, world.y, world.z);
      cloud.push_back({float(q.x()), float(q.y()), float(q.z())});
    }
  }
  ASSERT_GE(cloud.size(), 20000u);
  auto e = cpuEngine();
  e->append(bytesOf(cloud));
  // Records the point count at which the estimate ran.
  EXPECT_EQ(e->worldUpEstimatedAt, int64_t(cloud.size()));
  const Eigen::Vector3d up = v3(e->followWorldUp), want = turn * Eigen::Vector3d::UnitZ();
  // Rounding can lift the dot product slightly above 1, where acos would give NaN and fail the
  // comparison.
  EXPECT_LT(std::acos(std::min(1.0, up.dot(want))) * 180 / M_PI, 1.0) << up.transpose();

  // One plane tilted to a normal of z 0.6: no candidate, the up stays.
  std::vector<Float3> plane;
  // n, a and b are perpendicular unit vectors, so steps along a and b stay in the plane. Its
  // normal leans about 53 degrees from +z.
  const Eigen::Vector3d n(0.8, 0, 0.6), a(0, 1, 0), b = n.cross(a);
  for (int i = 0; i < 20000; ++i) {
    // A grid of 200 by 100 points at 5 cm spacing; the integer division picks the row.
    const Eigen::Vector3d p = (i % 200) * 0.05 * a + (i / 200) * 0.05 * b;
    plane.push_back({float(p.x()), float(p.y()), float(p.z())});
  }
  auto tilted = cpuEngine();
  // Starts from an up other than +z, so a fall back to +z would be noticed as well as a wrong
  // estimate.
  tilted->followWorldUp = {0, 0.6f, 0.8f};
  tilted->append(bytesOf(plane));
  // Shows that the estimate did run, so the unchanged up below comes from rejecting the plane and
  // not from skipping the work.
  EXPECT_EQ(tilted->worldUpEstimatedAt, 20000);
  EXPECT_EQ(tilted->followWorldUp, (Float3{0, 0.6f, 0.8f}));
}

// The view settings, the four cameras and the framing of the cloud.
#include "plugins/lumeno/lumeno_engine.h"

#include <cmath>

namespace quarlis::lumeno {

namespace {

Float3 sub(Float3 a, Float3 b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Float3 add(Float3 a, Float3 b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Float3 scale(Float3 a, float k) { return {a[0] * k, a[1] * k, a[2] * k}; }
float dot(Float3 a, Float3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
float length(Float3 a) { return std::sqrt(dot(a, a)); }
Float3 cross(Float3 a, Float3 b)
{
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// A zero vector comes back unchanged instead of being divided by zero, so callers that may pass
// one must test its length themselves, as estimateWorldUp does.
Float3 normalise(Float3 a)
{
  const float l = length(a);
  return l > 0 ? scale(a, 1.0f / l) : a;
}

// World to camera, stored column by column: entry (r, c) sits at c * 4 + r. The rows are side, up
// and minus forward, so the camera looks along its own negative z. f, s and u must be
// perpendicular unit vectors, or the view is sheared or scaled.
Float4x4 lookAt(Float3 eye, Float3 f, Float3 s, Float3 u)
{
  Float4x4 m{};
  const Float3 rows[3] = {s, u, scale(f, -1)};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m[c * 4 + r] = rows[r][c];
    m[12 + r] = -dot(rows[r], eye);
  }
  m[15] = 1;
  return m;
}

// c is the cotangent of half the vertical field of view. Depth runs from 0 at the near plane to 1
// at the far one: z = -n gives 0, and z = -f gives f, which the divide by w = f turns into 1.
Float4x4 perspective(float c, float aspect, float n, float f)
{
  Float4x4 m{};
  m[0] = c / aspect;
  m[5] = c;
  m[10] = f / (n - f);
  m[14] = n * f / (n - f);
  m[11] = -1;
  return m;
}

// h is half the visible height in metres. Depth runs from 0 to 1 as in perspective, but w stays 1,
// so size does not depend on distance.
Float4x4 orthographic(float h, float aspect, float n, float f)
{
  Float4x4 m{};
  m[0] = 1 / (aspect * h);
  m[5] = 1 / h;
  m[10] = 1 / (n - f);
  m[14] = n / (n - f);
  m[15] = 1;
  return m;
}

// The product a · b for column-major matrices: b acts on a point first, then a. The projection
// therefore goes on the left and lookAt on the right.
Float4x4 multiply(const Float4x4& a, const Float4x4& b)
{
  Float4x4 m{};
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += a[k * 4 + r] * b[c * 4 + k];
      m[c * 4 + r] = s;
    }
  return m;
}

// A finite number under `key`, or nothing (absent, not a number, not finite).
std::optional<double> finiteNumber(const LumenoMap& view, const char* key)
{
  const LumenoValue* v = find(view, key);
  if (!v || !v->isNumber() || !std::isfinite(v->asDouble())) return std::nullopt;
  return v->asDouble();
}

std::optional<bool> boolean(const LumenoMap& view, const char* key)
{
  const LumenoValue* v = find(view, key);
  if (!v || !v->isBool()) return std::nullopt;
  return v->asBool();
}

float clampf(double v, double lo, double hi) { return float(std::clamp(v, lo, hi)); }

// The numbers of a view checked before any of it is taken.
struct ViewNumbers {
  std::optional<double> zoom, span, focusX, focusY, ceiling, floor;
};

// Throws on a listed key that is present but not a finite number; an absent key passes. The orbit
// keys are left out when the view is to be indoor, because applyOrbit returns there before it
// reads them.
ViewNumbers checkedNumbers(const LumenoMap& view, bool newIndoor)
{
  std::vector<const char*> finiteKeys{"ceilingZ", "floorZ", "zoom", "focusX", "focusY", "span", "cellSize"};
  if (!newIndoor) finiteKeys.insert(finiteKeys.end(), {"yaw", "pitch", "distance"});
  for (const char* key : finiteKeys)
    if (find(view, key) && !finiteNumber(view, key))
      throw LumenoError::invalid(std::string("View ") + key + " must be finite.");
  ViewNumbers v;
  v.zoom = finiteNumber(view, "zoom");
  if (v.zoom && *v.zoom <= 0) throw LumenoError::invalid("View zoom must be positive.");
  v.span = finiteNumber(view, "span");
  if (v.span && (*v.span <= 0 || *v.span > 1000000))
    throw LumenoError::invalid("View span must be a positive number of metres.");
  v.focusX = finiteNumber(view, "focusX");
  v.focusY = finiteNumber(view, "focusY");
  for (auto [key, value] : {std::pair{"focusX", v.focusX}, std::pair{"focusY", v.focusY}})
    if (value && std::abs(*value) >= 1e8)
      throw LumenoError::invalid(std::string("View ") + key + " must be within the supported world-coordinate range.");
  // applyPlanFrame takes the focus as a pair, so half a pair is refused here rather than silently
  // dropped.
  if (v.focusX.has_value() != v.focusY.has_value())
    throw LumenoError::invalid("View focusX and focusY must be given together.");
  v.ceiling = finiteNumber(view, "ceilingZ");
  v.floor = finiteNumber(view, "floorZ");
  if (v.ceiling && std::abs(*v.ceiling) >= 1e8)
    throw LumenoError::invalid("View ceilingZ must be within the supported world-coordinate range.");
  if (v.floor && std::abs(*v.floor) >= 1e8)
    throw LumenoError::invalid("View floorZ must be within the supported world-coordinate range.");
  return v;
}

// Going indoors leaves yaw, pitch and distance as they are, so the orbit camera comes back where
// it was. The distance is checked before the first field is written.
void applyOrbit(LumenoEngine& g, const LumenoMap& view, bool newIndoor)
{
  if (newIndoor) {
    g.indoor = true;
    return;
  }
  const auto d = finiteNumber(view, "distance");
  if (d && *d <= 0) throw LumenoError::invalid("View distance must be positive.");
  g.indoor = false;
  // fmod keeps the sign and drops whole turns: a yaw of 7 becomes about 0.717, and -7 about
  // -0.717.
  if (auto y = finiteNumber(view, "yaw")) g.yaw = float(std::fmod(*y, 2 * M_PI));
  // The limit stays just short of a right angle (about 1.571). Straight up or down, the cross
  // product with world z in viewProjection would vanish and leave no side vector.
  if (auto p = finiteNumber(view, "pitch")) g.pitch = clampf(*p, -1.55, 1.55);
  if (d) g.distance = clampf(*d, 0.1, 100000);
}

// Compared after narrowing to float, the type that is stored, so sending the same height again
// does not trigger another walk over the whole cloud.
void applySlice(LumenoEngine& g, const LumenoMap& view, const ViewNumbers& v)
{
  bool sliceChanged = false;
  if (v.ceiling && float(*v.ceiling) != g.ceilingZ) {
    g.ceilingZ = float(*v.ceiling);
    sliceChanged = true;
  }
  if (v.floor && float(*v.floor) != g.floorZ) {
    g.floorZ = float(*v.floor);
    sliceChanged = true;
  }
  // clearFloor wins over a floorZ in the same view. When the floor is already minus infinity, the
  // other branch still rebuilds the bounds for a changed ceiling.
  if (boolean(view, "clearFloor").value_or(false) && !(std::isinf(g.floorZ) && g.floorZ < 0)) {
    g.floorZ = -kInf;
    g.rebuildVisibleBounds();
  } else if (sliceChanged) {
    g.rebuildVisibleBounds();
  }
}

// The clear flags are read after the values they cancel, so a view with both a focus and
// clearFocus ends with no focus; span and clearSpan work the same way.
void applyPlanFrame(LumenoEngine& g, const LumenoMap& view, const ViewNumbers& v)
{
  if (v.zoom) g.zoom = clampf(*v.zoom, 0.05, 100);
  if (v.focusX && v.focusY) g.indoorFocus = std::array<float, 2>{float(*v.focusX), float(*v.focusY)};
  if (boolean(view, "clearFocus").value_or(false)) g.indoorFocus.reset();
  if (v.span) g.indoorSpan = float(*v.span);
  if (auto c = finiteNumber(view, "cellSize")) {
    if (*c < 0 || *c > 10) throw LumenoError::invalid("View cellSize must be between 0 and 10 metres.");
    g.cellSize = float(*c);
  }
  if (boolean(view, "clearSpan").value_or(false)) g.indoorSpan.reset();
  if (auto b = boolean(view, "top")) g.top = *b;
  if (auto b = boolean(view, "follow")) g.follow = *b;
  if (auto s = finiteNumber(view, "interiorWallSlices")) {
    // The inner clamp comes first because converting a double beyond the int64 range is undefined.
    // A value of 1e300 becomes 1e9, then 7; 0 becomes 1.
    g.interiorWallSlices = std::clamp<int64_t>(int64_t(std::clamp(*s, -1e9, 1e9)), 1, 7);
    g.interiorComputedAt = 0;
  }
  if (auto b = boolean(view, "interiorOnly"); b && *b != g.interiorOnly) {
    g.interiorOnly = *b;
    g.interiorComputedAt = 0;
    if (g.interiorOnly) g.updateInteriorIfDue(true);
  }
}

// The unit world up of a three-number list, or nothing.
std::optional<Float3> worldUpOf(const LumenoMap& view)
{
  const LumenoValue* up = find(view, "worldUp");
  if (!up || !up->list() || up->list()->size() != 3) return std::nullopt;
  Float3 u;
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    const LumenoValue& e = (*up->list())[size_t(i)];
    ok = ok && e.isNumber();
    // asDouble throws on a value that is not a number, so it is read only while ok holds; once
    // false, ok stays false for the remaining elements.
    u[i] = ok ? float(e.asDouble()) : 0;
    ok = ok && std::isfinite(u[i]);
  }
  // Short vectors are refused, longer ones scaled to unit length: {0, 0, 0.4} gives nothing, {0,
  // 0, 2} gives {0, 0, 1}.
  if (!ok || !(length(u) > 0.5f)) return std::nullopt;
  return normalise(u);
}

// While followFromCamera is set, setFollowCamera owns the eye and the yaw, and the values of the
// view are ignored. World up, roof flags and pan are taken either way.
void applyFollowPose(LumenoEngine& g, const LumenoMap& view)
{
  const auto ex = finiteNumber(view, "eyeX"), ey = finiteNumber(view, "eyeY"), ez = finiteNumber(view, "eyeZ");
  if (ex && ey && ez && !g.followFromCamera) {
    g.followEye = {float(*ex), float(*ey), float(*ez)};
    g.noteTrail(g.followEye);
  }
  if (auto y = finiteNumber(view, "lookYaw"); y && !g.followFromCamera) g.followYaw = float(*y);
  if (const auto up = worldUpOf(view)) {
    g.followWorldUp = *up;
    g.worldUpGiven = true;
  }
  if (auto b = boolean(view, "followRoofCut")) g.followRoofCut = *b;
  if (auto b = boolean(view, "followRoofForce")) g.followRoofForce = *b;
  const auto panX = finiteNumber(view, "followPanX"), panY = finiteNumber(view, "followPanY");
  if (panX && panY) g.followPan = {float(*panX), float(*panY), 0};
}

void applyColouring(LumenoEngine& g, const LumenoMap& view)
{
  if (auto b = boolean(view, "autoTone")) g.autoTone = *b;
  if (auto b = boolean(view, "x4WhiteBalance")) g.x4WhiteBalance = *b;
  if (auto b = boolean(view, "x4Average")) g.x4Average = *b;
  // A value outside (0.5, 1] is ignored, not clamped, so the former setting stays.
  if (auto v = finiteNumber(view, "x4RimMasked"); v && *v > 0.5 && *v <= 1) g.x4RimMasked = float(*v);
  if (auto v = finiteNumber(view, "x4OcclAbs")) g.x4OcclAbs = float(std::max(*v, 0.0));
  if (auto v = finiteNumber(view, "x4OcclRel")) g.x4OcclRel = float(std::max(*v, 0.0));
  if (auto b = boolean(view, "x4RearLens")) g.x4RearLens = *b;
  if (auto v = finiteNumber(view, "x4WhiteBalanceForce")) g.x4WhiteBalanceForce = clampf(*v, 0, 1);
  if (auto b = boolean(view, "roofDetected")) g.roofDetected = *b;
}

// checkedNumbers does not cover these keys: a value that is not a finite number is skipped without
// an error. The lower limit on followNear keeps the near plane in front of the eye, and the one on
// followPitch keeps the look direction away from world up.
void applyFollowCamera(LumenoEngine& g, const LumenoMap& view)
{
  if (auto v = finiteNumber(view, "followPointMax")) g.followPointMax = clampf(*v, 1, 16);
  if (auto v = finiteNumber(view, "followPointScale")) g.followPointScale = clampf(*v, 0.05, 4);
  if (auto v = finiteNumber(view, "followNear")) g.followNear = clampf(*v, 0.05, 5);
  if (auto b = boolean(view, "followCamera")) g.followFromCamera = *b;
  if (auto v = finiteNumber(view, "followBack")) g.followBack = clampf(*v, 0, 10);
  if (auto v = finiteNumber(view, "followUp")) g.followUp = clampf(*v, -1, 10);
  if (auto v = finiteNumber(view, "lookYawOffset")) g.followYawOffset = float(*v);
  if (auto v = finiteNumber(view, "lookPitch")) g.followPitch = clampf(*v, -1.2, 1.2);
}

}  // namespace

LumenoMap LumenoEngine::setView(const LumenoMap& view)
{
  // Taken before any work, so that stats gets a start time that covers the whole call, drawing
  // included.
  const double since = uptimeSeconds();
  const bool newIndoor = boolean(view, "indoor").value_or(indoor);
  const ViewNumbers numbers = checkedNumbers(view, newIndoor);
  applyOrbit(*this, view, newIndoor);
  applySlice(*this, view, numbers);
  applyPlanFrame(*this, view, numbers);
  applyFollowPose(*this, view);
  applyColouring(*this, view);
  applyFollowCamera(*this, view);
  if (auto b = boolean(view, "heightColors")) heightColors = *b;
  if (boolean(view, "fit").value_or(false)) {
    if (indoor)
      zoom = 1;
    else
      fitView();
  }
  // Must follow the slice, plan and fit steps: it derives the indoor centre and half height from
  // the bounds, focus, span and zoom they set, and renderFrame comes after it.
  updateIndoorFrame();
  renderFrame();
  return stats(since);
}

Float4x4 LumenoEngine::viewProjection() const
{
  const float aspect = float(width) / float(height);
  if (follow) {
    const Float3 U = followWorldUp;
    const Float3 h{std::cos(followYaw), std::sin(followYaw), 0};
    // The heading is laid into the plane perpendicular to world up. If it is nearly parallel to
    // up, almost nothing remains, and a direction perpendicular to both up and the x axis stands
    // in.
    Float3 F = sub(h, scale(U, dot(h, U)));
    if (length(F) < 0.001f) F = cross(U, {1, 0, 0});
    F = normalise(F);
    // With up along z and F along x, L points along y, to the left; a positive yaw offset
    // therefore turns the view left.
    const Float3 L = cross(U, F);
    const Float3 G = add(scale(F, std::cos(followYawOffset)), scale(L, std::sin(followYawOffset)));
    const Float3 d = add(scale(G, std::cos(followPitch)), scale(U, std::sin(followPitch)));
    // The eye moves back along G, which has no pitch, so looking up or down does not raise or
    // lower it.
    const Float3 eye = sub(add(add(followEye, followPan), scale(U, followUp)), scale(G, followBack));
    const Float3 s = normalise(cross(d, U));
    const Float3 u = normalise(cross(s, d));
    // A factor of 1 is the cotangent of 45 degrees: a vertical field of view of 90 degrees.
    return multiply(perspective(1, aspect, followNear, 120), lookAt(eye, d, s, u));
  }
  const Float3 T = indoor ? indoorCenter : center;
  const float D = indoor ? indoorEyeDistance : distance;
  const bool down = indoor || top;
  const Float3 offset = down ? Float3{0, 0, 1}
                             : Float3{std::cos(yaw) * std::cos(pitch), std::sin(yaw) * std::cos(pitch), std::sin(pitch)};
  const Float3 eye = add(T, scale(offset, D));
  const Float3 f = normalise(sub(T, eye));
  // Looking straight down, forward is parallel to world z and their cross product is zero, so the
  // side is fixed to x. That puts y at the top of the picture.
  const Float3 s = down ? Float3{1, 0, 0} : normalise(cross(f, {0, 0, 1}));
  const Float3 u = normalise(cross(s, f));
  float n, far;
  if (indoor) {
    n = 0.005f;
    // With no visible points the bounds are still infinite, so they must not enter the far plane.
    const float e = visibleCount > 0 ? (visibleMaximum[2] - visibleMinimum[2]) / 2 : 0;
    far = std::max(10.0f, D + 3 * e + 10);
  } else {
    n = std::max(distance * 0.0001f, 0.005f);
    const float e = count > 0 ? length(sub(maximum, minimum)) / 2 : 1;
    far = std::max(100.0f, D + 3 * e + 10);
  }
  Float4x4 projection;
  if (down)
    projection = orthographic(indoor ? indoorHalfHeight : std::max(distance * 0.5773502f, 0.05f), aspect, n, far);
  else
    projection = perspective(1.732051f, aspect, n, far);
  return multiply(projection, lookAt(eye, f, s, u));
}

// Fits the sphere around the bounds into the narrower side of the picture and adds 12 percent.
// With radius 5 and a wide picture the half angle is 30 degrees: 5 / 0.5 * 1.12 = 11.2. Yaw and
// pitch stay.
void LumenoEngine::fitView()
{
  if (count < 1) return;
  center = scale(add(minimum, maximum), 0.5f);
  const float r = std::max(length(sub(maximum, minimum)) / 2, 0.25f);
  const float a = float(width) / float(height);
  const float beta = std::atan(std::min(a, 1.0f) * 0.5773502f);
  distance = std::max(r / std::sin(beta) * 1.12f, 0.5f);
}

// The yaw comes from the walked path, not from where the camera points: the anchor stays put until
// the eye is over 0.5 m away horizontally, so small steps add up and jitter does not turn the
// view.
void LumenoEngine::setFollowCamera(const std::array<double, 3>& eyeIn, const std::array<double, 3>& forwardIn)
{
  std::array<double, 3> eye = eyeIn, forward = forwardIn;
  if (worldFixD) {
    const auto& m = *worldFixD;  // row-major
    for (int r = 0; r < 3; ++r) {
      eye[size_t(r)] = m[r * 4] * eyeIn[0] + m[r * 4 + 1] * eyeIn[1] + m[r * 4 + 2] * eyeIn[2] + m[r * 4 + 3];
      // A direction takes the rotation without the translation.
      forward[size_t(r)] = m[r * 4] * forwardIn[0] + m[r * 4 + 1] * forwardIn[1] + m[r * 4 + 2] * forwardIn[2];
    }
  }
  followFromCamera = true;
  followEye = {float(eye[0]), float(eye[1]), float(eye[2])};
  noteTrail(followEye);
  if (!followAnchor) {
    followAnchor = followEye;
  } else {
    const float dx = followEye[0] - (*followAnchor)[0], dy = followEye[1] - (*followAnchor)[1];
    if (std::hypot(dx, dy) > 0.5f) {
      const float heading = std::atan2(dy, dx);
      if (followHeadingKnown) {
        float diff = heading - followYaw;
        // Turns the short way round: from yaw 3.0 to heading -3.0 the difference is -6.0, which
        // becomes 0.283, and the yaw moves 35 percent of that, to about 3.1.
        if (diff > 3.1415925f) diff -= 6.283185f;
        if (diff < -3.1415925f) diff += 6.283185f;
        followYaw += 0.35f * diff;
      } else {
        followYaw = heading;
        followHeadingKnown = true;
      }
      followAnchor = followEye;
    }
  }
  // Until the first half metre is walked, the camera's own forward direction serves as the
  // heading.
  if (!followHeadingKnown) followYaw = float(std::atan2(forward[1], forward[0]));
}

void LumenoEngine::noteTrail(Float3 p)
{
  // A NaN would pass the spacing test below, since comparisons with it are false, and would then
  // defeat that test for the next point too.
  if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return;
  if (p[0] == 0 && p[1] == 0 && p[2] == 0) return;
  if (!interiorTrail.empty() && length(sub(p, interiorTrail.back())) < 0.25f) return;
  interiorTrail.push_back(p);
  updateInteriorIfDue(false);
}

// Random search for the plane with the most points near it; its normal becomes the up direction.
// It draws three samples at a time from at most 20000 spread evenly over the cloud: with 50000
// points the step is 2.5 and the indices run 0, 2, 5, 7.
void LumenoEngine::estimateWorldUp()
{
  worldUpEstimatedAt = count;
  const int64_t m = std::min<int64_t>(count, 20000);
  if (m < 1) return;
  // Coordinates apart, so that the support count runs in vector lanes.
  std::vector<float> xs(static_cast<size_t>(m)), ys(static_cast<size_t>(m)), zs(static_cast<size_t>(m));
  const double step = double(count) / double(m);
  for (int64_t k = 0; k < m; ++k) {
    const int64_t g = std::min(count - 1, int64_t(std::floor(double(k) * step)));
    const Point& p = pointChunks[size_t(g / pointChunkSize)]->buffer()[g % pointChunkSize];
    xs[size_t(k)] = p.position[0];
    ys[size_t(k)] = p.position[1];
    zs[size_t(k)] = p.position[2];
  }
  auto sampleAt = [&](size_t i) { return Float3{xs[i], ys[i], zs[i]}; };
  // The fixed seed makes the same cloud give the same answer on each run.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto draw = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The high bits are used because the low bits of such a generator repeat after short periods.
    return size_t((state >> 33) % uint64_t(m));
  };
  Float3 best = followWorldUp;
  int64_t bestCount = 0;
  for (int it = 0; it < 400; ++it) {
    const size_t i = draw(), j = draw(), k = draw();
    const Float3 pi = sampleAt(i);
    Float3 n = cross(sub(sampleAt(j), pi), sub(sampleAt(k), pi));
    // Skips samples that coincide or lie on a line, including an index drawn twice.
    if (length(n) <= 1e-6f) continue;
    n = normalise(n);
    // A plane's normal may point either way; the upward one is taken, then refused if it leans
    // more than about 45 degrees from z.
    if (n[2] < 0) n = scale(n, -1);
    if (!(n[2] > 0.707f)) continue;
    const float d0 = dot(n, pi);
    int32_t support = 0;
    const float* x = xs.data(), *y = ys.data(), *z = zs.data();
    for (int64_t s = 0; s < m; ++s) support += std::abs(n[0] * x[s] + n[1] * y[s] + n[2] * z[s] - d0) < 0.03f;
    if (support > bestCount) {
      bestCount = support;
      best = n;
    }
  }
  // The best plane must hold about 2 percent of the samples, 400 of 20000; otherwise the former up
  // direction stays.
  if (bestCount >= m / 50) followWorldUp = best;
}

void LumenoEngine::updateIndoorFrame()
{
  float b, eyeDistance;
  if (visibleCount < 1) {
    indoorCenter = indoorFocus ? Float3{(*indoorFocus)[0], (*indoorFocus)[1], 0} : Float3{0, 0, 0};
    b = indoorSpan.value_or(1.0f);
    eyeDistance = 1;
  } else {
    const Float3 mid = scale(add(visibleMinimum, visibleMaximum), 0.5f);
    const Float3 extent = sub(visibleMaximum, visibleMinimum);
    indoorCenter = indoorFocus ? Float3{(*indoorFocus)[0], (*indoorFocus)[1], mid[2]} : mid;
    // The span is used directly as the half height: at zoom 1, a span of 5 shows 10 m from top to
    // bottom.
    if (indoorSpan) {
      b = *indoorSpan;
    } else {
      // w is the half height needed to show the full width. For 10 by 6 m and an aspect of 2, l is
      // 3 and w is 2.5, so b is 3 * 1.08 = 3.24.
      const float l = extent[1] / 2, w = extent[0] / 2 / (float(width) / float(height));
      b = (l >= 0.05f ? std::max(l, w) : std::max(w, 0.05f)) * 1.08f;
    }
    // Puts the eye 1 m above the highest visible point. The indoor projection is orthographic, so
    // this affects depth, not size.
    eyeDistance = std::max(extent[2] / 2 + 1, 1.0f);
  }
  indoorHalfHeight = b / zoom;
  indoorEyeDistance = eyeDistance;
}

// Starts from an empty box, infinite the wrong way round, so that the first point taken sets both
// corners. Callers set the new floor and ceiling beforehand.
void LumenoEngine::rebuildVisibleBounds()
{
  visibleCount = 0;
  visibleMinimum = {kInf, kInf, kInf};
  visibleMaximum = {-kInf, -kInf, -kInf};
  for (const auto& chunk : pointChunks)
    for (int64_t s = 0; s < chunk->count; ++s) {
      const Float4& p = chunk->buffer()[s].position;
      widenVisible({p[0], p[1], p[2]});
    }
}

}  // namespace quarlis::lumeno

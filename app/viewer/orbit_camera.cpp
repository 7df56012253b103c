/*
 * Turns drags, zooms and walking steps into changes of a target, a distance and two angles, from
 * which eye(), up() and viewProjection() derive the picture on demand. Nothing derived is stored,
 * so a field set from outside shows in the next matrix. Orbit drags pass through wrapPitch() to
 * stay off the poles, while walk mode clamps the pitch instead and sends panning and zooming to
 * move(). enterWalk() and exitWalk() switch distance and near plane along with the mode.
 */
#include "app/viewer/orbit_camera.h"

#include "app/common/finite_guard.h"

#include <algorithm>
#include <cmath>

namespace quarlis::app {

namespace {
constexpr double kPi = std::numbers::pi;
}

OrbitCamera::Vec3 OrbitCamera::eye() const
{
  double cp = std::cos(pitch);
  return {target[0] + distance * cp * std::sin(yaw), target[1] + distance * cp * std::cos(yaw),
          target[2] + distance * std::sin(pitch)};
}

// Past a pole the cosine turns negative and up flips, so the picture rolls over smoothly instead
// of snapping upright.
OrbitCamera::Vec3 OrbitCamera::up() const { return {0, 0, std::cos(pitch) >= 0 ? 1.0 : -1.0}; }

Mat4 OrbitCamera::viewProjection(double aspect) const
{
  return Mat4::perspective(fov, aspect, near, far).mul(Mat4::lookAt(eye(), target, up()));
}

void OrbitCamera::wrapPitch()
{
  if (!std::isfinite(pitch)) {
    skipNotFinite("inclinaison de la vue");
    pitch = 0;
  }
  // Whole turns at once: a step of one turn would not move a large angle.
  pitch = std::remainder(pitch, 2 * kPi);
  // The remainder lies in [-pi, pi]; folding -pi onto pi leaves one value for that angle. For
  // example 3.0 + pi/2 = 4.571 becomes -1.712.
  if (pitch <= -kPi) pitch += 2 * kPi;
  // Never look exactly along the up vector.
  if (std::abs(pitch - kPi / 2) < 0.003) pitch = pitch >= kPi / 2 ? kPi / 2 + 0.003 : kPi / 2 - 0.003;
  // Same gap at the lower pole: 0.001 above it moves to 0.003 above it, so the side is kept.
  if (std::abs(pitch + kPi / 2) < 0.003) pitch = pitch >= -kPi / 2 ? -kPi / 2 + 0.003 : -kPi / 2 - 0.003;
}

void OrbitCamera::orbit(double dx, double dy, double width, double height)
{
  double w = std::max(width, 1.0), h = std::max(height, 1.0);
  if (walk) {
    yaw -= dx / w * kPi;
    pitch = std::clamp(pitch + dy / h * kPi, -(kPi / 2 - 0.01), kPi / 2 - 0.01);
    return;
  }
  // Upside down, the sideways drag is reversed so the scene still follows the pointer. The sign is
  // taken before the pitch changes.
  double s = std::cos(pitch) >= 0 ? 1.0 : -1.0;
  yaw -= s * dx / w * kPi;
  pitch += dy / h * kPi;
  wrapPitch();
}

void OrbitCamera::orbitAround(const Vec3& pivot, double dx, double dy, double width, double height)
{
  double w = std::max(width, 1.0), h = std::max(height, 1.0);
  double s = std::cos(pitch) >= 0 ? 1.0 : -1.0;
  double dYaw = -(s * dx / w) * kPi;
  double old = pitch;
  pitch = old + dy / h * kPi;
  wrapPitch();
  // Measured after wrapPitch(), so a nudge off the pole turns the target by the same amount as the
  // camera.
  double dp = pitch - old;
  yaw += dYaw;
  Vec3 r{target[0] - pivot[0], target[1] - pivot[1], target[2] - pivot[2]};
  double c = std::cos(-dYaw), sn = std::sin(-dYaw);
  Vec3 r1{c * r[0] - sn * r[1], sn * r[0] + c * r[1], r[2]};
  // Screen right for the new yaw, hence yaw is updated first. The target's offset is then turned
  // about it by Rodrigues' formula.
  Vec3 k{-std::cos(yaw), std::sin(yaw), 0};
  double th = -dp, ct = std::cos(th), st = std::sin(th);
  Vec3 kx{k[1] * r1[2] - k[2] * r1[1], k[2] * r1[0] - k[0] * r1[2], k[0] * r1[1] - k[1] * r1[0]};
  double kd = k[0] * r1[0] + k[1] * r1[1] + k[2] * r1[2];
  for (int i = 0; i < 3; ++i) target[i] = pivot[i] + r1[i] * ct + kx[i] * st + k[i] * kd * (1 - ct);
}

void OrbitCamera::panScreen(double dx, double dy)
{
  if (walk) {
    move(0, 2.5 * dx, 2.5 * dy);
    return;
  }
  Vec3 r{-std::cos(yaw), std::sin(yaw), 0};
  Vec3 u{-std::sin(pitch) * std::sin(yaw), -std::sin(pitch) * std::cos(yaw), std::cos(pitch)};
  for (int i = 0; i < 3; ++i) target[i] += distance * (dx * r[i] + dy * u[i]);
}

void OrbitCamera::zoom(double factor)
{
  if (walk) {
    move((factor - 1) * 8);
    return;
  }
  distance = std::max(distance / factor, 0.001);
}

void OrbitCamera::dollyTowards(const Vec3& point, double factor)
{
  if (walk) {
    zoom(factor);
    return;
  }
  // Shrinking this offset and the distance by one factor keeps the point at its place on screen,
  // until the distance meets its floor.
  for (int i = 0; i < 3; ++i) target[i] = point[i] + (target[i] - point[i]) / factor;
  distance = std::max(distance / factor, 0.02);
}

void OrbitCamera::move(double forward, double right, double up)
{
  double ddx = -std::sin(yaw) * forward - std::cos(yaw) * right;
  double ddy = -std::cos(yaw) * forward + std::sin(yaw) * right;
  double x = target[0], y = target[1], z = target[2] + up;
  if (!canMove) {
    target = {x + ddx, y + ddy, z};
    return;
  }
  // Full step first, then x alone, then y alone. If all are refused the target stays, height
  // included.
  const Vec3 candidates[] = {{x + ddx, y + ddy, z}, {x + ddx, y, z}, {x, y + ddy, z}};
  for (const Vec3& c : candidates)
    if (canMove(c[0], c[1], c[2])) {
      target = c;
      return;
    }
}

void OrbitCamera::frame(const Vec3& min, const Vec3& max)
{
  double d2 = 0;
  for (int i = 0; i < 3; ++i) {
    target[i] = (min[i] + max[i]) / 2;
    d2 += (max[i] - min[i]) * (max[i] - min[i]);
  }
  double diag = std::sqrt(d2);
  distance = std::max(1.1 * diag, 0.5);
  far = std::max(20 * diag, 100.0);
}

void OrbitCamera::preset(const std::string& name)
{
  // From above as a plan is drawn: east to the right, north up.
  if (name == "top") yaw = kPi, pitch = kPi / 2 - 0.001;
  else if (name == "bottom") yaw = 0, pitch = -(kPi / 2 - 0.001);
  else if (name == "front") yaw = 0, pitch = 0;
  else if (name == "back") yaw = kPi, pitch = 0;
  else if (name == "left") yaw = -kPi / 2, pitch = 0;
  else if (name == "right") yaw = kPi / 2, pitch = 0;
  else yaw = kPi / 4, pitch = kPi / 6;
}

void OrbitCamera::enterWalk(const Vec3& position)
{
  walk = true;
  target = position;
  distance = 0.06;
  pitch = 0;
  near = 0.02;
}

void OrbitCamera::exitWalk(const Vec3& min, const Vec3& max)
{
  walk = false;
  near = 0.01;
  frame(min, max);
  yaw = kPi / 4;
  pitch = kPi / 6;
}

}  // namespace quarlis::app

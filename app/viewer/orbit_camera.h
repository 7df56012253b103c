#pragma once
// The single camera of the 3-D cloud view: orbit mode circles a target,
// walk mode turns the head in place 6 cm in front of the eye. Fields are
// public: the view, house views and walk replay set them directly.
#include "app/viewer/mat4.h"

#include <array>
#include <functional>
#include <numbers>
#include <string>

namespace quarlis::app {

class OrbitCamera {
 public:
  using Vec3 = std::array<double, 3>;

  Vec3 target{0, 0, 0};
  double distance = 10;
  double yaw = std::numbers::pi / 4;
  double pitch = std::numbers::pi / 6;
  double fov = std::numbers::pi / 3;
  double near = 0.01;
  double far = 1000;
  bool walk = false;
  // True when the walker may enter the position.
  std::function<bool(double, double, double)> canMove;

  Vec3 eye() const;
  Vec3 up() const;
  Mat4 viewProjection(double aspect) const;

  void orbit(double dx, double dy, double width, double height);
  void orbitAround(const Vec3& pivot, double dx, double dy, double width, double height);
  // dx, dy are fractions of the distance.
  void panScreen(double dx, double dy);
  void zoom(double factor);
  void dollyTowards(const Vec3& point, double factor);
  // Metres; slides along what canMove refuses.
  void move(double forward = 0, double right = 0, double up = 0);
  void frame(const Vec3& min, const Vec3& max);
  void preset(const std::string& name);
  void enterWalk(const Vec3& position);
  void exitWalk(const Vec3& min, const Vec3& max);

 private:
  void wrapPitch();
};

}  // namespace quarlis::app

#pragma once
// The operator's recorded walk as a camera path for the replay: where the
// scanner was (a centred two-second mean of the recorded positions), which
// way the operator walked (a horizontal heading over a 2 m baseline, so the
// sway of the hand does not turn it), and where a follow camera sits. Times
// are replay seconds from the first sample, clamped to the walk.
#include "app/viewer/gcp.h"

#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace quarlis::app {

class PathReplay {
 public:
  using Point = std::array<double, 3>;
  using Heading = std::array<double, 2>;

  // None when fewer than two samples remain or they span under one second.
  static std::optional<PathReplay> fromText(const QString& text);
  static std::optional<PathReplay> fromPoses(std::vector<TumPose> poses);

  double t0() const { return m_poses.front().t; }
  double duree() const { return m_poses.back().t - m_poses.front().t; }
  const std::vector<TumPose>& poses() const { return m_poses; }

  // The recorded position, linear between samples.
  Point positionBruteA(double x) const;
  // The mean of the samples within one second either side.
  Point positionA(double x) const;
  // The unit walking direction; the last one found when no sample lies 2 m
  // away (0, 1 before any).
  Heading capA(double x);
  // 1.2 m behind the smoothed position along `cap`, 0.6 m above it.
  Point oeilA(const Heading& cap, double x) const;

 private:
  explicit PathReplay(std::vector<TumPose> poses);
  double trajectoryTime(double x) const;
  // The last sample at or before trajectory time `t`.
  size_t indexAvant(double t) const;
  static std::optional<Heading> unit(double a, double b);

  std::vector<TumPose> m_poses;
  // Prefix sums of x, y and z: every window mean costs two lookups.
  std::vector<double> m_cx, m_cy, m_cz;
  Heading m_dernierCap{0, 1};
};

// The trajectory text of a cloud: "<cloud without extension>.trajectory.txt",
// else the newest "*.trajectory.txt" of the cloud's folder; none without one.
std::optional<QString> trajectoryFileFor(const QString& cloudPath);

}  // namespace quarlis::app

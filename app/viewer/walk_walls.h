#pragma once
// Walk mode's walls: the engine's wall panels reduced to vertical segments,
// the test a camera position must pass, and the walk keys.
#include <QKeyEvent>

#include <array>
#include <optional>
#include <vector>

namespace quarlis::app {

// 0.25 m: the walker's radius.
constexpr double kWalkerRadius = 0.25;
// Metres a key press or repeat moves.
constexpr double kWalkStep = 0.18;

// From panels of 13 numbers (kind, four corners x, y, z): one segment of 6
// numbers (x0, y0, x1, y1, z low, z high) per wall, kind 1.
std::vector<float> wallSegments(const std::vector<float>& panels);

// Whether the eye may stand at (x, y, z): no wall segment that reaches
// within 0.3 m of its height lies nearer than the walker's radius.
bool wallsAllow(const std::vector<float>& segments, double x, double y, double z);

// What a walk key does: a move (forward, right, up in metres), or leaving.
struct WalkKey {
  std::array<double, 3> move{0, 0, 0};
  bool leave = false;
};
// None for keys the walk leaves to others. Both the W/A/S/D and the Z/Q
// layouts, the arrows, Page Up/Down, E/C and Escape.
std::optional<WalkKey> walkKeyFor(int key);

}  // namespace quarlis::app

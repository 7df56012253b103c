#pragma once
// A replay folder made into an MPEG-4 video of the walk: the map's points
// appear as the walker reaches them, seen from a follow camera riding the
// 360 camera's pose, coloured from the 360 pictures every sixth picture,
// with the picture's left lens as a round inset in the top-right corner.
// One exporter per video; `run` blocks its thread and drives an engine of
// its own.
#include "plugins/lumeno/lumeno_engine.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quarlis::lumeno {

class DoduzReplayExporter {
 public:
  struct Pose {
    double t = 0;
    std::array<double, 3> p{};
    std::array<double, 4> q{0, 0, 0, 1};  // x, y, z, w: body to world
  };

  // Fraction of the preview's access units begun; 1 once the video is done.
  std::atomic<double> progress{0};
  // Read before each access unit: the video ends there, complete.
  std::atomic<bool> cancelled{false};
  // The engine's renderer; empty: OpenGL.
  LumenoEngine::BackendFactory backend;
  // Called on the export's thread after each written frame (its index, the
  // access unit's and the engine that drew it).
  std::function<void(int64_t frame, size_t unit, const LumenoEngine& engine)> onFrame;

  // Throws LumenoError, the JSON parser's error or the video writer's error.
  // The file at `output` is replaced only by a finished video.
  void run(const std::string& dir, const std::string& output, int64_t width, int64_t height, const LumenoMap& view);

  // The Annex-B stream cut before each 4-byte start code of an access-unit
  // delimiter; bytes before the first one belong to no unit.
  static std::vector<std::span<const uint8_t>> accessUnits(std::span<const uint8_t> data);
  // The poses of a trajectory file's text (comments, short lines and
  // unreadable fields skipped).
  static std::vector<Pose> parseTrajectory(std::string_view text);
  // Position and rotation (row-major 3 × 3) at time t, none outside the poses.
  static std::optional<std::pair<std::array<double, 3>, std::array<double, 9>>> poseAt(const std::vector<Pose>& poses,
                                                                                        double t);
  // The left lens (the picture's left square) drawn round, d pixels across,
  // 16 pixels from the frame's right and top edges, ringed in white.
  static void drawInset(uint8_t* frame, int64_t width, int64_t height, size_t bytesPerRow,
                        const gpu::PixelBuffer& picture);
};

}  // namespace quarlis::lumeno

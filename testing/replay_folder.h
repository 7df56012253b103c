#pragma once
// Replay folders for the replay video export, built from the simulator's
// truth: the 360 camera's two lens pictures stacked by ffmpeg into
// apercu.h264 (the replay preparation's own command), rejeu.json with the
// simulator's mount, the map ray-cast along the walk with each point's
// reveal time, and the LiDAR's true trajectory.
#include <cstdint>
#include <string>
#include <vector>

namespace quarlis::testing {

struct ReplayFolderOptions {
  double seconds = 3;        // length of the preview stream
  double walkStart = 3;      // where on the walk it starts (seconds)
  int lensSize = 256;        // rendered lens pictures; ffmpeg scales them to 832
  double clock = 1000;       // the trajectory's clock at the walk's start
  // The trajectory starts this long after the preview's first picture and
  // ends this long before its last (units outside have no pose).
  double poseMargin = 0;
  int raysPerStep = 40000;    // map rays cast from the LiDAR every 0.1 s
  uint64_t seed = 1;
};

struct ReplayFolder {
  std::string error;            // empty when written
  int64_t units = 0;            // access units of apercu.h264
  double t0Video = 0;           // the first picture's time on the trajectory clock
  double firstPose = 0, lastPose = 0;
  std::vector<double> reveal;   // carte_t.bin
};

ReplayFolder writeReplayFolder(const std::string& dir, const ReplayFolderOptions& options);

}  // namespace quarlis::testing

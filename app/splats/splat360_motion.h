#pragma once
// When the 360 rig starts moving, and when its motion ends, from twelve tiny
// frames of the first lens: the mask previews are grabbed at the start, and
// the splat dataset leaves out what the rig filmed once it stood still again.
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QObject;

namespace quarlis::app {

struct MotionTime {
  double start = 3.0;             // seconds from the video's start
  std::optional<double> cutoff;   // end of the motion plus 5 s, when found
};

// Whole seconds of the first "Duration: h:m:s.f" of ffmpeg's information
// (the fraction dropped); none without one.
std::optional<int> probedDuration(const QString& ffmpegInfo);
// The twelve times (k + 1) × d / 13, strictly inside the video.
std::vector<double> motionSampleTimes(int durationSeconds);
// From the red values of the twelve frames taken at `times`.
MotionTime motionFromFrames(const std::vector<std::vector<uint8_t>>& reds, const std::vector<double>& times);

// Runs ffmpeg (the probe, then twelve 48 × 48 grabs) and answers on the
// event loop of `context`, which must outlive nothing: `done` is dropped
// when it goes. Never fails: any failure answers a start of 3 s and no
// cut-off.
void findMotionTime(const QString& ffmpeg, const QString& video, QObject* context,
                    std::function<void(const MotionTime&)> done);

}  // namespace quarlis::app

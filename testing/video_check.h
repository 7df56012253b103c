#pragma once
// Videos as ffprobe and ffmpeg see them: the first video stream's facts and
// its decoded frames, for tests of the writers.
#include <cstdint>
#include <string>
#include <vector>

namespace quarlis::testing {

struct VideoFacts {
  bool ok = false;     // ffprobe read the file
  std::string error;   // ffprobe's complaint when not ok
  std::string codec;   // "h264"
  std::string pixelFormat;
  int width = 0, height = 0;
  std::string frameRate;   // r_frame_rate, "24/1"
  int64_t frames = 0;      // frames decoded (counted by decoding)
  double duration = 0;     // seconds, the container's
  std::string format;      // format_name
};
VideoFacts probeVideo(const std::string& path);
// Test expectations: ffprobe read `path` and saw these.
struct VideoWant {
  std::string codec, pixelFormat;
  int width = 0, height = 0;
  std::string frameRate;
  int64_t frames = 0;
};
void expectVideo(const std::string& path, const VideoWant& want);

// Frames 0, every, 2·every, … decoded by ffmpeg, packed BGRA, top row first;
// an empty list when ffmpeg fails (the test has already been failed then).
std::vector<std::vector<uint8_t>> decodeVideoBgra(const std::string& path, int width, int height, int every = 1);

// The names of an MP4's top-level boxes ("ftyp", "moov", "mdat", ...) in
// file order, from the file's bytes.
std::vector<std::string> mp4TopBoxes(const std::string& bytes);

}  // namespace quarlis::testing

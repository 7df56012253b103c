/*
 * Inspects video files for tests by running ffprobe and ffmpeg as child processes, and by walking
 * MP4 bytes directly. The probe turns ffprobe's key=value output into a record, which expectVideo
 * compares field by field with what a test wants. Decoding goes through a raw file in a temporary
 * directory that is then cut into frames of equal size.
 */
#include "testing/video_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "engine/core/common/numfmt.h"
#include "testing/peers.h"

namespace quarlis::testing {

VideoFacts probeVideo(const std::string& path)
{
  VideoFacts facts;
  // -count_frames makes ffprobe decode the stream, so nb_read_frames is a real count and not the
  // container's claim. noprint_wrappers leaves out the section lines, so the output is plain
  // key=value lines.
  const PeerRun run = runPeer({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                               "stream=codec_name,pix_fmt,width,height,r_frame_rate,nb_read_frames:format=duration,"
                               "format_name",
                               "-of", "default=noprint_wrappers=1", path},
                              "ffmpeg");
  if (run.exitCode != 0) {
    facts.error = run.err;
    return facts;
  }
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "codec_name") facts.codec = value;
    if (key == "pix_fmt") facts.pixelFormat = value;
    if (key == "width") facts.width = std::stoi(value);
    if (key == "height") facts.height = std::stoi(value);
    if (key == "r_frame_rate") facts.frameRate = value;
    if (key == "nb_read_frames") facts.frames = std::stoll(value);
    // A duration that does not parse as a number becomes 0 and does not fail the probe.
    if (key == "duration") facts.duration = talvex::parseDouble(value).value_or(0);
    if (key == "format_name") facts.format = value;
  }
  facts.ok = true;
  return facts;
}

void expectVideo(const std::string& path, const VideoWant& want)
{
  const VideoFacts facts = probeVideo(path);
  // A failed ASSERT returns from this function only: the comparisons below are skipped, but the
  // calling test goes on.
  ASSERT_TRUE(facts.ok) << path << ": " << facts.error;
  EXPECT_EQ(facts.codec, want.codec);
  EXPECT_EQ(facts.width, want.width);
  EXPECT_EQ(facts.height, want.height);
  EXPECT_EQ(facts.frameRate, want.frameRate);
  EXPECT_EQ(facts.pixelFormat, want.pixelFormat);
  EXPECT_EQ(facts.frames, want.frames);
}

std::vector<std::vector<uint8_t>> decodeVideoBgra(const std::string& path, int width, int height, int every)
{
  TempDir dir;
  const std::string raw = dir.file("frames.bgra");
  std::vector<std::string> argv{"ffmpeg", "-loglevel", "error", "-y", "-i", path};
  // The backslash keeps the comma inside mod() from ending the filter. Passthrough stops ffmpeg
  // from filling the gaps between selected frames with duplicates.
  if (every > 1)
    argv.insert(argv.end(), {"-vf", "select=not(mod(n\\," + std::to_string(every) + "))", "-fps_mode", "passthrough"});
  // -s scales the output to the size asked for, so the frame length computed below fits whatever
  // size the video has.
  argv.insert(argv.end(), {"-f", "rawvideo", "-pix_fmt", "bgra", "-s", std::to_string(width) + "x" + std::to_string(height), raw});
  const PeerRun run = runPeer(argv, "ffmpeg");
  if (run.exitCode != 0) {
    ADD_FAILURE() << "ffmpeg could not decode " << path << ": " << run.err;
    return {};
  }
  const std::string bytes = readFile(raw);
  const size_t frame = size_t(width) * size_t(height) * 4;
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; at + frame <= bytes.size(); at += frame)
    frames.emplace_back(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + frame));
  // Leftover bytes fail the test, but the whole frames before them are still returned.
  EXPECT_EQ(bytes.size() % frame, 0u) << "a partial frame";
  return frames;
}

// Each box starts with a 4-byte big-endian size, which counts the header too, and a 4-character
// name. A first box of size 24 puts the next one at byte 24.
std::vector<std::string> mp4TopBoxes(const std::string& bytes)
{
  std::vector<std::string> boxes;
  size_t at = 0;
  while (at + 8 <= bytes.size()) {
    uint64_t size = 0;
    for (int i = 0; i < 4; ++i)
      size = size << 8 | uint8_t(bytes[at + size_t(i)]);
    boxes.push_back(bytes.substr(at + 4, 4));
    // Size 1 means that the real size follows the name as 64 bits.
    if (size == 1 && at + 16 <= bytes.size()) {
      size = 0;
      for (int i = 8; i < 16; ++i)
        size = size << 8 | uint8_t(bytes[at + size_t(i)]);
    }
    // Size 0 means the box runs to the end of the file, so it is the last. Stopping below 8 also
    // keeps the loop from standing still.
    if (size < 8)
      break;
    at += size;
  }
  return boxes;
}

}  // namespace quarlis::testing

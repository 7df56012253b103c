#pragma once
// H.264 in an MPEG-4 file, through libavformat and libx264 (libavcodec):
// 32-bit BGRA frames converted to yuv420p. The file is written beside its
// destination under a temporary name and renamed into place only once it is
// complete with its index, so a failed or abandoned video never replaces
// (nor destroys) the file that was there.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct AVStream;
struct SwsContext;

namespace quarlis::video {

class Mp4WriterError : public std::runtime_error {
 public:
  // cannotCreate: the temporary file beside the destination cannot be made;
  // encoderUnavailable: no H.264 encoder opens with these settings.
  enum class Kind { cannotCreate, encoderUnavailable };
  Mp4WriterError(Kind kind, const std::string& what) : std::runtime_error(what), m_kind(kind) {}
  Kind kind() const { return m_kind; }

 private:
  Kind m_kind;
};

struct Mp4Settings {
  int width = 1280;
  int height = 720;
  int framesPerSecond = 24;  // also the time base: 1 / framesPerSecond
  int64_t averageBitRate = 8'000'000;
  std::string preset = "veryfast";  // libx264's speed preset
};

class Mp4Writer {
 public:
  // Opens the encoder and the temporary file. Throws Mp4WriterError.
  Mp4Writer(std::string path, Mp4Settings settings);
  // Removes the temporary file unless `finish` renamed it into place.
  ~Mp4Writer();
  Mp4Writer(const Mp4Writer&) = delete;
  Mp4Writer& operator=(const Mp4Writer&) = delete;

  // One frame shown at frameIndex / framesPerSecond; indices must increase.
  // BGRA, top row first, `bytesPerRow` at least width × 4. Never throws: a
  // failure puts the writer in its failed state (see `error`), after which
  // frames are ignored.
  void append(const uint8_t* bgra, size_t bytesPerRow, int64_t frameIndex);
  // A rectangle (pixels, right and bottom exclusive) the encoder gives more
  // of its bits to, by `boost` of its quantiser range (0…1); the average
  // rate stays. For a picture-in-picture that must stay sharp over a busy
  // background.
  void favourRegion(int left, int top, int right, int bottom, double boost);
  // Drains the encoder, writes the index, flushes the file to disk and
  // renames it into place. True when the video is complete at `path`; false
  // leaves the destination untouched and says why in `error`.
  bool finish();

  bool failed() const { return !m_error.empty(); }
  // Why the writer failed, empty while it has not.
  const std::string& error() const { return m_error; }
  int64_t framesWritten() const { return m_frames; }
  const std::string& temporaryPath() const { return m_temporary; }
  const std::string& path() const { return m_path; }

 private:
  void fail(const std::string& what, int code);
  bool drain(bool flushing);
  static int writeBytes(void* self, uint8_t* data, int size);
  static int64_t seekBytes(void* self, int64_t offset, int whence);
  void release();

  std::string m_path, m_temporary;
  Mp4Settings m_settings;
  int m_fd = -1;
  bool m_renamed = false;
  bool m_finished = false;
  std::string m_error;
  int64_t m_frames = 0;
  int64_t m_lastIndex = -1;
  struct Region {
    int left, top, right, bottom;
    double boost;
  };
  std::optional<Region> m_favoured;
  AVFormatContext* m_format = nullptr;
  AVIOContext* m_io = nullptr;
  AVCodecContext* m_codec = nullptr;
  AVStream* m_stream = nullptr;
  AVFrame* m_frame = nullptr;
  AVPacket* m_packet = nullptr;
  SwsContext* m_sws = nullptr;
};

}  // namespace quarlis::video

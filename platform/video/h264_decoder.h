#pragma once
// H.264 decoding through libavcodec, in the shape the 360 stream needs: a
// session opened from one SPS and one PPS, fed samples whose NAL units carry
// 4-byte big-endian lengths, each sample giving its picture (BGRA, top row
// first) within the same call.
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>

#include "platform/gpu/gpu.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace quarlis::video {

class H264Error : public std::runtime_error {
 public:
  enum class Kind { invalidParameterSets, unavailable };
  H264Error(Kind kind, const std::string& what) : std::runtime_error(what), m_kind(kind) {}
  Kind kind() const { return m_kind; }

 private:
  Kind m_kind;
};

class H264Session {
 public:
  // Throws H264Error: invalidParameterSets when the decoder rejects them,
  // unavailable when no decoder can be opened.
  H264Session(std::span<const uint8_t> sps, std::span<const uint8_t> pps);
  ~H264Session();
  H264Session(const H264Session&) = delete;
  H264Session& operator=(const H264Session&) = delete;

  struct Result {
    bool failed = false;                        // the decoder refused the sample
    std::shared_ptr<gpu::PixelBuffer> picture;  // the last picture it gave, if any
  };
  // Throws H264Error (unavailable) only when the sample cannot be copied.
  Result decode(std::span<const uint8_t> sample);

 private:
  void convert(const AVFrame& frame, gpu::PixelBuffer& out);
  AVCodecContext* m_context = nullptr;
  AVFrame* m_frame = nullptr;
  SwsContext* m_sws = nullptr;
};

}  // namespace quarlis::video

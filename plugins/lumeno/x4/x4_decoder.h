#pragma once
// H.264 access units of the x4p1 stream to BGRA pictures: parameter sets are
// kept, the decoding session is rebuilt whenever one of them changes or a
// decode fails, and each access unit is decoded within its call.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/gpu/gpu.h"
#include "platform/video/h264_decoder.h"

namespace quarlis::lumeno {

class DoduzX4Decoder {
 public:
  using Bytes = std::vector<uint8_t>;
  DoduzX4Decoder() = default;

  // The non-empty NAL units of an Annex-B byte string, start codes removed.
  static std::vector<Bytes> nalUnits(std::span<const uint8_t> bytes);

  // The picture of one access unit, or nothing (no frame data, parameter
  // sets missing, a failed decode). Throws LumenoError.
  std::shared_ptr<gpu::PixelBuffer> decode(std::span<const uint8_t> accessUnit);

  bool hasSession() const { return m_session != nullptr; }
  // Sessions opened so far: lets callers see a rebuild.
  int sessionsBuilt() const { return m_sessionsBuilt; }

 private:
  void makeSession();
  void dropSession() { m_session.reset(); }

  std::optional<Bytes> m_sps, m_pps;
  std::unique_ptr<video::H264Session> m_session;  // holds the format built from both sets
  int m_sessionsBuilt = 0;
};

}  // namespace quarlis::lumeno

/*
 * Turns Annex-B access units into pictures through a hardware H.264 session. decode() splits the
 * input with nalUnits(), stores parameter sets in the object and packs the remaining units into
 * one length-prefixed sample. The session opens lazily, on the first frame data after both sets
 * are known, so state carries over from one access unit to the next.
 */
#include "plugins/lumeno/x4/x4_decoder.h"

#include "plugins/lumeno/lumeno_error.h"

namespace quarlis::lumeno {

std::vector<DoduzX4Decoder::Bytes> DoduzX4Decoder::nalUnits(std::span<const uint8_t> bytes) {
  std::vector<Bytes> units;
  const size_t n = bytes.size();
  if (n < 3) return units;
  std::optional<size_t> start;
  auto close = [&](size_t end) {
    // Drops empty units, which is why decode() can read unit[0] unchecked.
    if (start && *start < end) units.emplace_back(bytes.begin() + ptrdiff_t(*start), bytes.begin() + ptrdiff_t(end));
  };
  size_t i = 0;
  while (i + 3 <= n) {
    // For 0 0 1 41 0 0 0 1 the code at 4 has length 4, so the unit is the single byte 41 and no
    // zero sticks to it.
    size_t length = 0;
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1)
      length = 3;
    else if (i + 3 < n && bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 1)
      length = 4;
    if (length == 0) {
      ++i;
      continue;
    }
    close(i);
    start = i + length;
    i += length;
  }
  close(n);
  return units;
}

std::shared_ptr<gpu::PixelBuffer> DoduzX4Decoder::decode(std::span<const uint8_t> accessUnit) {
  std::vector<Bytes> frameData;
  for (Bytes& unit : nalUnits(accessUnit)) {
    const int type = unit[0] & 0x1F;
    if (type == 9) continue;
    if (type == 7 || type == 8) {
      auto& stored = type == 7 ? m_sps : m_pps;
      // A repeated identical set leaves the session alone. If both sets change in one access unit,
      // the session is still rebuilt just once, after the loop.
      if (!stored || *stored != unit) {
        stored = std::move(unit);
        dropSession();
      }
      continue;
    }
    frameData.push_back(std::move(unit));
  }
  // Sets that arrive alone are kept for later calls, and no session is opened for them.
  if (frameData.empty()) return nullptr;
  if (!m_session) makeSession();
  if (!m_session) return nullptr;

  // Length-prefixed sample: each unit after its 4-byte big-endian length.
  size_t total = 0;
  for (const Bytes& u : frameData) total += 4 + u.size();
  Bytes sample;
  sample.reserve(total);
  for (const Bytes& u : frameData) {
    const auto len = uint32_t(u.size());
    sample.insert(sample.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
    sample.insert(sample.end(), u.begin(), u.end());
  }
  video::H264Session::Result result;
  try {
    result = m_session->decode(sample);
  } catch (const video::H264Error&) {
    throw LumenoError::unavailable("Unable to wrap the X4 frame.");
  }
  if (result.failed) {
    // The parameter sets stay: the next frame data opens a fresh session.
    dropSession();
    return nullptr;
  }
  return result.picture;
}

void DoduzX4Decoder::makeSession() {
  if (!m_sps || !m_pps) return;
  try {
    m_session = std::make_unique<video::H264Session>(*m_sps, *m_pps);
    ++m_sessionsBuilt;
  } catch (const video::H264Error& e) {
    // Bad sets surface here, at the first frame data, not when they are stored.
    if (e.kind() == video::H264Error::Kind::invalidParameterSets)
      throw LumenoError::invalid("Invalid X4 H.264 parameter sets.");
    throw LumenoError::unavailable("Unable to start the hardware H.264 decoder.");
  }
}

}  // namespace quarlis::lumeno

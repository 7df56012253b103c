#include "platform/video/h264_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace quarlis::video {
namespace {

// The decoder configuration record (avcC) for one SPS and one PPS, with
// 4-byte length fields.
std::vector<uint8_t> configurationRecord(std::span<const uint8_t> sps, std::span<const uint8_t> pps) {
  std::vector<uint8_t> r = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1, uint8_t(sps.size() >> 8), uint8_t(sps.size())};
  r.insert(r.end(), sps.begin(), sps.end());
  r.insert(r.end(), {1, uint8_t(pps.size() >> 8), uint8_t(pps.size())});
  r.insert(r.end(), pps.begin(), pps.end());
  return r;
}

// Exp-Golomb reader over a NAL unit's payload, emulation bytes removed.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> nal) {
    int zeros = 0;
    for (size_t i = 1; i < nal.size(); ++i) {
      if (zeros >= 2 && nal[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = nal[i] == 0 ? zeros + 1 : 0;
      m_rbsp.push_back(nal[i]);
    }
  }
  bool ok() const { return m_ok; }
  uint32_t bit() {
    if (m_pos >= m_rbsp.size() * 8) {
      m_ok = false;
      return 0;
    }
    const uint32_t b = (m_rbsp[m_pos / 8] >> (7 - m_pos % 8)) & 1;
    ++m_pos;
    return b;
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    while (n-- > 0) v = (v << 1) | bit();
    return v;
  }
  uint32_t ue() {
    int zeros = 0;
    while (m_ok && bit() == 0)
      if (++zeros > 31) m_ok = false;
    if (!m_ok) return 0;
    return uint32_t((uint64_t(1) << zeros) - 1 + bits(zeros));
  }
  int32_t se() {
    const uint32_t k = ue();
    return k & 1 ? int32_t((k + 1) / 2) : -int32_t(k / 2);
  }

 private:
  std::vector<uint8_t> m_rbsp;
  size_t m_pos = 0;
  bool m_ok = true;
};

// The checks a format description makes of the two sets: their types and
// identifiers, and an SPS that reads through to a sane picture size. The
// decoder itself skips parameter sets it cannot read.
bool plausibleParameterSets(std::span<const uint8_t> sps, std::span<const uint8_t> pps) {
  if ((sps[0] & 0x1F) != 7 || (pps[0] & 0x1F) != 8) return false;
  BitReader s(sps);
  const uint32_t profile = s.bits(8);
  s.bits(16);  // constraint flags, level
  const uint32_t spsId = s.ue();
  if (spsId > 31) return false;
  static constexpr uint32_t highProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(highProfiles), std::end(highProfiles), profile) != std::end(highProfiles)) {
    const uint32_t chroma = s.ue();
    if (chroma > 3) return false;
    if (chroma == 3) s.bit();
    if (s.ue() > 6 || s.ue() > 6) return false;  // bit depths
    s.bit();
    // Scaling lists are left to the decoder.
    if (s.bit()) return s.ok();
  }
  if (s.ue() > 12) return false;  // log2_max_frame_num - 4
  const uint32_t pocType = s.ue();
  if (pocType > 2) return false;
  if (pocType == 0) {
    if (s.ue() > 12) return false;
  } else if (pocType == 1) {
    s.bit();
    s.se();
    s.se();
    const uint32_t cycle = s.ue();
    if (cycle > 255) return false;
    for (uint32_t i = 0; i < cycle && s.ok(); ++i) s.se();
  }
  if (s.ue() > 16) return false;  // reference frames
  s.bit();
  const uint32_t widthMbs = s.ue() + 1, heightMaps = s.ue() + 1;
  // Beyond the largest frame of any H.264 level: damaged, and too big to allocate.
  if (!s.ok() || uint64_t(widthMbs) * heightMaps > 139264) return false;
  BitReader p(pps);
  const uint32_t ppsId = p.ue();
  return p.ue() == spsId && ppsId <= 255 && p.ok();
}

}  // namespace

H264Session::H264Session(std::span<const uint8_t> sps, std::span<const uint8_t> pps) {
  using K = H264Error::Kind;
  const H264Error invalid(K::invalidParameterSets, "invalid H.264 parameter sets");
  // An SPS shorter than its header and profile bytes, or sets longer than
  // the record's 16-bit lengths, cannot describe a stream.
  if (sps.size() < 4 || pps.size() < 2 || sps.size() > 0xFFFF || pps.size() > 0xFFFF ||
      !plausibleParameterSets(sps, pps))
    throw invalid;
  // Damaged frames are expected on a live link: the decoder's concealment
  // notes would flood standard error.
  av_log_set_level(AV_LOG_FATAL);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) throw H264Error(K::unavailable, "no H.264 decoder");
  m_context = avcodec_alloc_context3(codec);
  m_frame = av_frame_alloc();
  if (!m_context || !m_frame) {
    avcodec_free_context(&m_context);
    av_frame_free(&m_frame);
    throw H264Error(K::unavailable, "out of memory");
  }
  const auto record = configurationRecord(sps, pps);
  m_context->extradata = static_cast<uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!m_context->extradata) {
    avcodec_free_context(&m_context);
    av_frame_free(&m_frame);
    throw H264Error(K::unavailable, "out of memory");
  }
  std::memcpy(m_context->extradata, record.data(), record.size());
  m_context->extradata_size = int(record.size());
  // One thread and low delay: every access unit gives its picture at once.
  m_context->thread_count = 1;
  m_context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Parameter sets the decoder cannot read fail the opening instead of
  // being skipped with a warning.
  const int errorRecognition = m_context->err_recognition;
  m_context->err_recognition |= AV_EF_EXPLODE;
  const int opened = avcodec_open2(m_context, codec, nullptr);
  if (opened < 0) {
    avcodec_free_context(&m_context);
    av_frame_free(&m_frame);
    if (opened == AVERROR(ENOMEM)) throw H264Error(K::unavailable, "out of memory");
    throw invalid;
  }
  m_context->err_recognition = errorRecognition;
}

H264Session::~H264Session() {
  sws_freeContext(m_sws);
  av_frame_free(&m_frame);
  avcodec_free_context(&m_context);
}

H264Session::Result H264Session::decode(std::span<const uint8_t> sample) {
  Result result;
  AVPacket* packet = av_packet_alloc();
  if (!packet || av_new_packet(packet, int(sample.size())) < 0) {
    av_packet_free(&packet);
    throw H264Error(H264Error::Kind::unavailable, "cannot copy the sample");
  }
  std::memcpy(packet->data, sample.data(), sample.size());
  const int sent = avcodec_send_packet(m_context, packet);
  av_packet_free(&packet);
  if (sent < 0 && sent != AVERROR(EAGAIN)) {
    result.failed = true;
    return result;
  }
  while (avcodec_receive_frame(m_context, m_frame) == 0) {
    if (m_frame->width > 0 && m_frame->height > 0 && !m_frame->decode_error_flags) {
      auto picture = std::make_shared<gpu::PixelBuffer>();
      convert(*m_frame, *picture);
      if (!picture->bytes.empty()) result.picture = std::move(picture);
    }
    av_frame_unref(m_frame);
  }
  return result;
}

void H264Session::convert(const AVFrame& frame, gpu::PixelBuffer& out) {
  // The same scaler set-up as ffmpeg's own format conversion (bicubic, the
  // frame's matrix and range), so pictures match its output.
  m_sws = sws_getCachedContext(m_sws, frame.width, frame.height, AVPixelFormat(frame.format), frame.width,
                               frame.height, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!m_sws) return;
  const int space = frame.colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : int(frame.colorspace);
  const int* coefficients = sws_getCoefficients(space);
  sws_setColorspaceDetails(m_sws, coefficients, frame.color_range == AVCOL_RANGE_JPEG, coefficients, 1, 0,
                           1 << 16, 1 << 16);
  out.width = frame.width;
  out.height = frame.height;
  out.bytes.resize(size_t(frame.width) * size_t(frame.height) * 4);
  uint8_t* dst[4] = {out.bytes.data(), nullptr, nullptr, nullptr};
  int dstStride[4] = {int(out.bytesPerRow()), 0, 0, 0};
  if (sws_scale(m_sws, frame.data, frame.linesize, 0, frame.height, dst, dstStride) != frame.height)
    out.bytes.clear();
}

}  // namespace quarlis::video

// Colouring from the 360 camera's preview frames: a smoothed grey-world
// white balance and the learned operator mask, then the photo road's passes
// in their X4 mode.
#include "plugins/lumeno/lumeno_engine.h"

#include <cmath>

namespace quarlis::lumeno {

std::optional<Float3> LumenoEngine::x4NeutralGains(const gpu::PixelBuffer& frame) const
{
  const int64_t W = frame.width, H = frame.height;
  if (W <= 0 || H <= 0 || frame.bytes.size() < frame.bytesPerRow() * size_t(H)) return std::nullopt;
  // For W = 1440 the step is 8, S is 720, the lens centres lie at x = 360 and 1080, and the radius
  // of 331.2 leaves out the outer rim.
  const int64_t step = W < 360 ? 2 : W / 180;
  const int64_t S = W / 2;
  const double centreY = double(S) / 2, radius = 0.46 * double(S);
  const double centreX[2] = {double(W / 4), double(W / 4 + S)};
  std::vector<Float3> samples;
  samples.reserve(8000);
  for (int64_t y = H / 2; y < 92 * H / 100; y += step)
    for (int64_t x = 0; x < W; x += step) {
      const double dx = double(x) - centreX[x < S ? 0 : 1], dy = double(y) - centreY;
      if (!(dx * dx + dy * dy < radius * radius)) continue;
      const uint8_t* p = &frame.bytes[size_t(y) * frame.bytesPerRow() + size_t(x) * 4];
      const float B = p[0], G = p[1], R = p[2];
      const float hi = std::max(R, std::max(G, B)), lo = std::min(R, std::min(G, B));
      // Near-clipped and very dark pixels would mislead the channel ratios, and strongly coloured
      // ones are not grey. Testing lo > 12 first also keeps hi above zero.
      if (hi < 245 && lo > 12 && (hi - lo) / hi < 0.45f) samples.push_back({R, G, B});
    }
  if (samples.size() < 301) return std::nullopt;
  Float3 g{1, 1, 1};
  for (int iteration = 0; iteration < 4; ++iteration) {
    double sum[3] = {0, 0, 0};
    int64_t kept = 0;
    for (const Float3& s : samples) {
      // The first round takes every sample; later rounds keep those whose colour, corrected by the
      // last gains, has a chroma of at most 0.12. The sums use the uncorrected values, so each
      // round's gains replace the previous ones instead of multiplying them.
      if (iteration > 0) {
        const float c[3] = {g[0] * s[0], g[1] * s[1], g[2] * s[2]};
        const float hi = std::max(c[0], std::max(c[1], c[2])), lo = std::min(c[0], std::min(c[1], c[2]));
        const float chroma = hi > 1 ? (hi - lo) / hi : hi - lo;
        if (chroma > 0.12f) continue;
      }
      for (int k = 0; k < 3; ++k) sum[k] += s[size_t(k)];
      ++kept;
    }
    // With 100 samples or fewer left, the gains of the round before stand.
    if (kept <= 100) break;
    const double m[3] = {sum[0] / double(kept), sum[1] / double(kept), sum[2] / double(kept)};
    const double grey = (m[0] + m[1] + m[2]) / 3;
    for (int k = 0; k < 3; ++k) g[size_t(k)] = float(std::clamp(grey / std::max(m[k], 1.0), 0.5, 2.2));
  }
  double strong[3], total = 0;
  for (int k = 0; k < 3; ++k) total += strong[k] = std::pow(double(g[size_t(k)]), double(x4WhiteBalanceForce));
  Float3 out;
  // Scaled to average 1 before the clamp. With a force of 0.5, gains 1.44, 1 and 0.81 become 1.2,
  // 1 and 0.9, and then about 1.161, 0.968 and 0.871.
  for (int k = 0; k < 3; ++k) out[size_t(k)] = float(std::clamp(strong[k] * 3 / total, 0.8, 1.25));
  return out;
}

void LumenoEngine::learnX4Mask(const gpu::PixelBuffer& frame)
{
  if (!x4RearLens || x4MaskTexture) return;
  // A walker standing still would make the whole scene look static, so frames within 0.4 m of the
  // last sampled eye are not counted.
  if (x4MaskLastEye) {
    const Float3& a = *x4MaskLastEye;
    const float dx = followEye[0] - a[0], dy = followEye[1] - a[1], dz = followEye[2] - a[2];
    if (std::sqrt(dx * dx + dy * dy + dz * dz) < 0.4f) return;
  }
  x4MaskLastEye = followEye;
  const int64_t W = frame.width, H = frame.height;
  if (W <= 0 || H <= 0 || frame.bytes.size() < frame.bytesPerRow() * size_t(H)) return;
  const int64_t cw = W / x4MaskCell, ch = H / x4MaskCell;
  if (int64_t(x4MaskSum.size()) != cw * ch) {
    x4MaskSum.assign(size_t(cw * ch), 0.0f);
    x4MaskSq.assign(size_t(cw * ch), 0.0f);
    x4MaskSamples = 0;
  }
  for (int64_t r = 0; r < ch; ++r)
    for (int64_t c = 0; c < cw; ++c) {
      // One pixel stands for its cell: cell c = 3 is read at x = 28. The literals 8 and 4 are
      // x4MaskCell and half of it, so all must change together.
      const uint8_t* p = &frame.bytes[size_t(8 * r + 4) * frame.bytesPerRow() + size_t(8 * c + 4) * 4];
      const float b = (float(p[0]) + float(p[1]) + float(p[2])) / 3.0f;
      x4MaskSum[size_t(r * cw + c)] += b;
      x4MaskSq[size_t(r * cw + c)] += b * b;
    }
  if (++x4MaskSamples < x4MaskFrames) return;

  int64_t masked = 0;
  const TextureImage mask = x4MaskImage(W, H, masked);
  // Built once; a texture that cannot be had is tried again at the next
  // sampled frame.
  auto texture = device->makeTexture(mask);
  if (!texture) return;
  x4MaskedShare = double(masked) / double(std::max<int64_t>(cw * ch, 1));
  x4MaskTexture = std::move(texture);
}

TextureImage LumenoEngine::x4MaskImage(int64_t W, int64_t H, int64_t& maskedCells) const
{
  const int64_t cw = W / x4MaskCell, ch = H / x4MaskCell;
  TextureImage mask;
  mask.width = int(W);
  mask.height = int(H);
  mask.channels = 1;
  mask.bytes.assign(size_t(W * H), 0);
  maskedCells = 0;
  if (x4MaskSamples <= 0 || int64_t(x4MaskSum.size()) != cw * ch) return mask;
  const auto n = float(x4MaskSamples);
  std::vector<uint8_t> still(size_t(cw * ch), 0);
  for (size_t i = 0; i < still.size(); ++i) {
    const float mean = x4MaskSum[i] / n;
    // The variance is held at 0 because rounding can push it below. Readings split evenly between
    // 100 and 120 deviate by 10 and count as static; between 100 and 130 they deviate by 15 and do
    // not.
    still[i] = std::sqrt(std::max(x4MaskSq[i] / n - mean * mean, 0.0f)) < 12.0f;
  }
  // A cell is masked beside a static one, and further out by the sway: the
  // operator's outline moves, so the cells it crosses are not static, yet
  // they show the operator in some frames. The fisheye spans 193 degrees
  // over the lens's S pixels.
  const float degreesPerCell = 193.0f * float(x4MaskCell) / float(std::max<int64_t>(W / 2, 1));
  // For W = 1440 a cell covers 193 × 8 / 720 ≈ 2.14 degrees, so a sway of 9 gives ceil(4.2) = 5
  // and a reach of 6 cells.
  const int64_t reach = 1 + int64_t(std::ceil(std::max(x4MaskSway, 0.0f) / degreesPerCell));
  // Growing along rows and then down columns marks the same square, 2 × reach + 1 cells a side, as
  // a direct search, with far fewer lookups.
  std::vector<uint8_t> rowNear(still.size(), 0);
  for (int64_t r = 0; r < ch; ++r)
    for (int64_t c = 0; c < cw; ++c)
      for (int64_t cc = std::max<int64_t>(0, c - reach); cc <= std::min(cw - 1, c + reach); ++cc)
        if (still[size_t(r * cw + cc)]) {
          rowNear[size_t(r * cw + c)] = 1;
          break;
        }
  for (int64_t r = 0; r < ch; ++r)
    for (int64_t c = 0; c < cw; ++c) {
      bool near = false;
      for (int64_t rr = std::max<int64_t>(0, r - reach); rr <= std::min(ch - 1, r + reach) && !near; ++rr)
        near = rowNear[size_t(rr * cw + c)];
      if (!near) continue;
      ++maskedCells;
      for (int64_t y = 8 * r; y < std::min(8 * r + 8, H); ++y)
        std::fill_n(&mask.bytes[size_t(y * W + 8 * c)], size_t(std::min(8 * c + 8, W) - 8 * c), uint8_t(255));
    }
  return mask;
}

LumenoMap LumenoEngine::colorizeX4(const gpu::PixelBuffer& frame, const std::vector<double>& matrix)
{
  const double since = uptimeSeconds();
  DoduzColorParams params(fixCameraMatrix(matrix), frame.width, frame.height, 193.0f);
  params.timing[0] = std::chrono::duration<float>(std::chrono::system_clock::now() - engineEpoch).count();
  if (count == 0) return stats(since);
  if (x4WhiteBalance)
    if (const auto gains = x4NeutralGains(frame)) {
      // Blending in a fifth of each new estimate damps jumps between frames: from 1, two estimates
      // of 1.2 give 1.04 and then 1.072. A frame without gains leaves x4Gains alone.
      for (size_t k = 0; k < 3; ++k) x4Gains[k] = 0.8f * x4Gains[k] + 0.2f * (*gains)[k];
      params.intrinsics = {x4Gains[0], x4Gains[1], x4Gains[2], 1};
    }
  const auto camera = device->makeFrameTexture(frame);
  if (!camera) throw LumenoError::unavailable("Unable to map the decoded X4 frame to a Metal texture.");
  // Learning comes before the mask is chosen, so the frame that completes the mask is already
  // coloured through it.
  learnX4Mask(frame);
  std::shared_ptr<GpuTexture> reject = emptyRejectMask();
  if (x4RearLens && x4MaskTexture) {
    reject = x4MaskTexture;
    params.k[0] = 1;
    params.k[3] = x4RimMasked;
  }
  params.k[1] = x4OcclAbs;
  params.k[2] = x4OcclRel;
  params.limits[0] = x4Average ? 1.0f : 0.0f;
  const int64_t coloredBefore = coloredTotal();
  colorPasses(params, *camera, *reject);
  noteColorSource("x4", coloredBefore, 1);
  // Starting from 0, this runs on the first coloured frame and every eighth after it (1, 9, 17).
  // It comes before renderFrame, which reads tone and roofDetected.
  if (--toneCountdown <= 0) {
    toneCountdown = 8;
    estimateTone();
    detectRoof();
  }
  renderFrame();
  LumenoMap out = stats(since);
  out.emplace_back("x4RearLens", x4MaskTexture != nullptr);
  out.emplace_back("x4MaskedShare", x4MaskedShare);
  return out;
}

}  // namespace quarlis::lumeno

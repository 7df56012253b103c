// Colouring the stored cloud from photos of the scanner's camera, and the
// two surveys of the coloured cloud that tune the display.
#include "plugins/lumeno/lumeno_engine.h"
#include "plugins/lumeno/photo_decode.h"

#include <cmath>

namespace quarlis::lumeno {

// Returns m × worldFixInvD, both indexed row by row, so with column vectors a point passes through
// the inverse world fix first and the camera matrix second. Without a fix, or when m does not hold
// 16 values, m comes back unchanged.
std::vector<double> LumenoEngine::fixCameraMatrix(const std::vector<double>& m) const
{
  if (!worldFixInvD || m.size() != 16) return m;
  const auto& f = *worldFixInvD;  // row-major
  std::vector<double> out(16, 0.0);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      double v = 0;
      for (int k = 0; k < 4; ++k) v += m[size_t(r * 4 + k)] * f[size_t(k * 4 + c)];
      out[size_t(r * 4 + c)] = v;
    }
  return out;
}

std::shared_ptr<GpuTexture> LumenoEngine::emptyRejectMask()
{
  // The member is set only after the allocation has succeeded, so a failed call leaves nothing
  // behind and the next photo tries again.
  if (emptySkyMask) return emptySkyMask;
  TextureImage none;
  none.width = none.height = 1;
  none.channels = 1;
  none.bytes = {0};
  auto texture = device->makeTexture(none);
  if (!texture) throw LumenoError::unavailable("Unable to allocate the empty sky mask texture.");
  emptySkyMask = texture;
  return texture;
}

LumenoEngine::CameraTextures LumenoEngine::cameraTexture(const TextureImage& image, const std::vector<double>& matrix,
                                                         const LumenoMap& calibration)
{
  CameraTextures out;
  const int64_t w = image.width, h = image.height;
  out.camera = device->makeTexture(image);
  if (!out.camera) throw LumenoError::unavailable("Unable to allocate a bounded camera texture.");
  if (image.channels != 4 || image.bytes.size() != size_t(w * h * 4))
    throw LumenoError::unavailable("Unable to normalize JPEG pixels to RGBA.");

  const double start = uptimeSeconds();
  const LumenoValue* enabledValue = find(calibration, "skyGuardEnabled");
  // Only a real boolean true switches the guard on; a number such as 1 leaves it off.
  const bool enabled = enabledValue && enabledValue->isBool() && enabledValue->asBool();
  bool applied = false;
  int64_t masked = 0;
  std::string reason = "disabled";
  std::optional<std::vector<double>> worldUp;
  if (const LumenoValue* up = find(calibration, "skyGuardWorldUp"))
    if (const LumenoList* list = up->list()) {
      std::vector<double> values;
      for (const auto& v : *list) {
        if (!v.isNumber()) break;
        values.push_back(v.asDouble());
      }
      // A non-number ends the loop early, the sizes then differ and worldUp stays unset, so a
      // partly read vector is not used. The length itself is not checked here.
      if (values.size() == list->size()) worldUp = std::move(values);
    }
  if (enabled) {
    if (!DoduzSkyMask::validWorldUp(worldUp)) {
      reason = "world_up_missing_or_invalid";
    } else if (!DoduzSkyMask::validRotation(matrix)) {
      reason = "camera_rotation_invalid";
    } else {
      std::optional<DoduzSkyMask::Result> result;
      try {
        result = skyMask->make(image.bytes, w, h, calibration, matrix, worldUp);
      } catch (const LumenoError&) {
        // Best effort: the photo is coloured without a sky mask.
        reason = "mask_calibration_invalid";
      }
      if (result) {
        // Applied means that a mask was computed, even one that covers no pixel. In that case no
        // full-size texture is made and the shared empty mask below takes its place.
        applied = true;
        masked = result->maskedPixels;
        if (masked > 0) {
          TextureImage mask;
          mask.width = int(w);
          mask.height = int(h);
          mask.channels = 1;
          mask.bytes = std::move(result->mask);
          out.rejectMask = device->makeTexture(mask);
          if (!out.rejectMask) throw LumenoError::unavailable("Unable to allocate a bounded sky mask texture.");
        }
      }
    }
  }
  // colorize dereferences both textures, so rejectMask has to be set on every path that returns.
  if (!out.rejectMask) out.rejectMask = emptyRejectMask();
  out.skyStats = {{"skyGuardEnabled", enabled}, {"skyGuardApplied", applied}, {"skyMaskedPixels", masked}};
  if (!applied) out.skyStats.emplace_back("skyGuardReason", reason);
  out.skyStats.emplace_back("skyGuardMs", (uptimeSeconds() - start) * 1000.0);
  return out;
}

void LumenoEngine::colorPasses(DoduzColorParams& params, const GpuTexture& camera, const GpuTexture& rejectMask)
{
  const size_t cells = size_t(params.config[1]) * size_t(params.config[2]);
  // The grid is kept while the cell count stays the same, whatever the two sides are: 200 × 300
  // and 300 × 200 share one. The old grid is dropped before the new one is requested, and a failed
  // request leaves null, so the next call tries again.
  if (!cameraDepth || cameraDepth->cells != cells) {
    cameraDepth.reset();
    cameraDepth = device->makeDepthGrid(cells);
    if (!cameraDepth) throw LumenoError::unavailable("Unable to allocate the camera occlusion pass.");
  }
  ColorChunks chunks;
  for (const auto& chunk : pointChunks)
    if (chunk->count > 0) chunks.emplace_back(chunk->storage.get(), chunk->count);
  device->colorPasses(params, chunks, *cameraDepth, camera, rejectMask);
}

LumenoMap LumenoEngine::colorize(const std::vector<uint8_t>& jpeg, const std::vector<double>& matrix,
                                 const LumenoMap& calibration)
{
  const double since = uptimeSeconds();
  const TextureImage picture = decodePhoto(jpeg);
  // Decoding and the calibration checks come before the empty-cloud return, so a bad photo or a
  // missing field raises an error even with no points.
  DoduzColorParams params(fixCameraMatrix(matrix), calibration, picture.width, picture.height, 0);
  params.timing[0] = std::chrono::duration<float>(std::chrono::system_clock::now() - engineEpoch).count();
  if (count == 0) return stats(since);
  const CameraTextures textures = cameraTexture(picture, matrix, calibration);
  // Has to be read before the passes, which change the total.
  const int64_t coloredBefore = coloredTotal();
  colorPasses(params, *textures.camera, *textures.rejectMask);
  noteColorSource("camera_doduz", coloredBefore, 1);
  // One coloured photo in eight pays for the surveys. Photos sent to an empty cloud have returned
  // above and do not count.
  if (--toneCountdown <= 0) {
    toneCountdown = 8;
    estimateTone();
    detectRoof();
  }
  renderFrame();
  LumenoMap out = stats(since);
  out.insert(out.end(), textures.skyStats.begin(), textures.skyStats.end());
  return out;
}

void LumenoEngine::estimateTone()
{
  const int64_t step = count >= 200000 ? count / 200000 : 1;
  std::array<int64_t, 256> histogram{};
  std::vector<std::array<float, 3>> samples;
  samples.reserve(40000);
  // Two limits apply: the stride visits about 200000 points, and the loop stops at 40000 samples.
  // With 1000000 points the stride is 5, so if all are coloured only the first 200000 are reached.
  for (int64_t i = 0; i < count && samples.size() < 40000; i += step) {
    const Point& p = pointChunks[size_t(i / pointChunkSize)]->buffer()[i % pointChunkSize];
    if (!(p.rgbScore[3] > 0)) continue;
    const float R = p.rgbScore[0] * 255, G = p.rgbScore[1] * 255, B = p.rgbScore[2] * 255;
    const float Y = 0.299f * R + 0.587f * G + 0.114f * B;
    // Skipping near-black points also keeps the later division by Y well away from zero.
    if (!(Y > 1)) continue;
    ++histogram[size_t(std::min(int(std::floor(Y)), 255))];
    samples.push_back({R, G, B});
  }
  if (samples.size() <= 1000) return;
  const auto n = double(samples.size());
  // Gives the lowest bin at which the running count reaches the share p of the samples. For 2000
  // samples and p = 0.005 that is the bin holding the tenth darkest one.
  auto pct = [&](double p) {
    const auto target = int64_t(std::floor(n * p));
    int64_t cumulative = 0;
    for (int bin = 0; bin < 256; ++bin) {
      cumulative += histogram[size_t(bin)];
      if (cumulative >= target) return bin;
    }
    return 255;
  };
  double black = std::max(pct(0.005) - 4, 0);
  double white = std::max<double>(pct(0.995), black + 24);
  // A range narrower than 160 levels is widened to 160 around its centre, then shifted to stay
  // within 0 to 255. Black 123 and white 147 have centre 135, so m is 55 and the range becomes 55
  // to 215.
  if (white - black < 160) {
    const double m = (black + white) / 2 - 80;
    if (m < 0) {
      black = 0;
      white = 160;
    } else if (m + 160 < 255) {
      black = m;
      white = m + 160;
    } else {
      black = 95;
      white = 255;
    }
  }
  const double l = (pct(0.5) - black) / (white - black);
  // Solves l^gamma = 128/255, which puts the median at mid grey. For l = 0.45 this gives about
  // 0.863; results outside 0.85 to 1.3 are cut to those limits.
  double gamma = l >= 0.001 ? std::log(128.0 / 255.0) / std::log(std::min(l, 1.0)) : 0.09977673;
  gamma = std::clamp(gamma, 0.85, 1.3);
  double chroma = 0;
  int64_t counted = 0;
  for (const auto& s : samples) {
    const double Y = 0.299 * s[0] + 0.587 * s[1] + 0.114 * s[2];
    const double v = std::pow(std::clamp((Y - black) / (white - black), 0.0, 1.0), gamma);
    const double shaped = v + 0.5 * (v * v * (3 - 2 * v) - v);
    // One factor for all three channels keeps their ratios. The chroma (hi - lo) / hi is therefore
    // that of the stored colour, and the tone curve only decides which samples are bright enough
    // to count.
    const double f = std::clamp(shaped, 0.0, 1.0) * 255 / Y;
    const double r = s[0] * f, g = s[1] * f, b = s[2] * f;
    const double hi = std::max(r, std::max(g, b)), lo = std::min(r, std::min(g, b));
    if (hi > 8) {
      chroma += (hi - lo) / hi;
      ++counted;
    }
  }
  double saturation = 1;
  // Aims at a mean chroma of 0.25: a mean of 0.2 gives 1.25, while 0.1 would give 2.5 and is cut
  // to 2.2. An almost grey cloud keeps 1, so its slight tints are not blown up.
  if (counted > 0 && chroma / double(counted) > 0.02) saturation = std::min(std::max(0.25 / (chroma / double(counted)), 0.6), 2.2);
  tone = {float(black / 255), float(white / 255), float(gamma), float(saturation)};
}

void LumenoEngine::detectRoof()
{
  if (count == 0) {
    roofDetected = false;
    return;
  }
  const int64_t step = count >= 400000 ? count / 400000 : 1;
  const Float3 up = followWorldUp, eye = followEye;
  int64_t hits = 0;
  for (int64_t i = 0; i < count; i += step) {
    const Point& p = pointChunks[size_t(i / pointChunkSize)]->buffer()[i % pointChunkSize];
    const float f[3] = {p.position[0] - eye[0], p.position[1] - eye[1], p.position[2] - eye[2]};
    const float h = up[0] * f[0] + up[1] * f[1] + up[2] * f[2];
    // h is the height above the eye along up, which must have unit length for this to hold. The
    // negated test also drops NaN positions.
    if (!(h > 0.8f && h < 4.0f)) continue;
    const float a = f[0] - up[0] * h, b = f[1] - up[1] * h, c = f[2] - up[2] * h;
    // What remains after removing the height is the distance from the vertical axis; 2.25 is 1.5
    // squared.
    if (a * a + b * b + c * c < 2.25f) ++hits;
  }
  // Multiplying by the stride estimates the hits in the full cloud: with a stride of 2, 1501 hits
  // count as 3002 and pass, 1500 count as 3000 and do not.
  roofDetected = hits * step >= 3001;
}

}  // namespace quarlis::lumeno

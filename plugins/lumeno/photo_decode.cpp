/*
 * Turns JPEG bytes into RGBA pixels of bounded size. decodePhoto tests the signature and length,
 * reads the declared dimensions, derives the target size, lets the decoder shrink as far as it can
 * while still covering that size, and finishes with a two-pass area resampling: across each row,
 * then down the columns. Bytes it cannot accept end in LumenoError invalid.
 */
#include "plugins/lumeno/photo_decode.h"

#include "plugins/lumeno/lumeno_error.h"

#include <turbojpeg.h>

#include <cmath>

namespace quarlis::lumeno {

namespace {

// Owns the decoder handle and frees it on throwing paths too. The handle is null when creation
// failed, so callers test h before use.
struct Decompressor {
  tjhandle h = tjInitDecompress();
  ~Decompressor()
  {
    if (h) tjDestroy(h);
  }
};

const char* kDimensionsMessage = "The JPEG dimensions could not be decoded or exceed 16384 px.";
const char* kPixelsMessage = "The JPEG pixels could not be decoded.";

// Each output sample averages the source interval it covers, weighted by
// overlap.
struct Taps {
  // Output sample o reads count[o] source samples from first[o] on, with its weights starting at
  // weights[offset[o]].
  std::vector<int> first;     // per output sample
  std::vector<int> count;
  std::vector<float> weights;  // flattened
  std::vector<size_t> offset;
};

Taps areaTaps(int source, int target)
{
  Taps t;
  // Going from 5 to 2 gives scale 2.5: sample 0 covers 0 to 2.5 and takes sources 0, 1, 2 with
  // weights 0.4, 0.4, 0.2. The weights of one sample sum to about 1, so a flat area keeps its
  // value.
  const double scale = double(source) / double(target);
  for (int o = 0; o < target; ++o) {
    const double a = o * scale, b = (o + 1) * scale;
    // The min keeps a rounding error in b from adding an index past the last source sample.
    const int i0 = int(std::floor(a)), i1 = std::min(source, int(std::ceil(b)));
    t.first.push_back(i0);
    t.count.push_back(i1 - i0);
    t.offset.push_back(t.weights.size());
    for (int i = i0; i < i1; ++i)
      t.weights.push_back(float((std::min(b, double(i + 1)) - std::max(a, double(i))) / scale));
  }
  return t;
}

}  // namespace

void checkPhotoBytes(const std::vector<uint8_t>& jpeg)
{
  // The length test comes first so that reading bytes 0 and 1 stays in range.
  if (jpeg.size() < 3 || int64_t(jpeg.size()) > kPhotoMaxBytes || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
    throw LumenoError::invalid("Expected a JPEG image of at most 16 MiB.");
}

std::array<int, 2> photoDimensions(const std::vector<uint8_t>& jpeg)
{
  Decompressor tj;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (!tj.h ||
      tjDecompressHeader3(tj.h, const_cast<unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()), &w,
                          &h, &subsamp, &colorspace) != 0 ||
      w < 1 || h < 1 || w > 16384 || h > 16384)
    throw LumenoError::invalid(kDimensionsMessage);
  return {w, h};
}

std::array<int, 2> reducedSize(int w, int h)
{
  // 4000 × 3000 gives 2048 × 1536, and 800 × 600 stays as it is. A 16384 × 1 strip would round to
  // 0 on its short side, which the max raises to 1.
  const int longer = std::max(w, h), target = std::min(longer, kPhotoMaxSide);
  const int other = std::max(1, int(std::lround(double(std::min(w, h)) * target / longer)));
  return w >= h ? std::array<int, 2>{target, other} : std::array<int, 2>{other, target};
}

TextureImage decodePhoto(const std::vector<uint8_t>& jpeg)
{
  checkPhotoBytes(jpeg);
  const auto [w, h] = photoDimensions(jpeg);
  const auto [tw, th] = reducedSize(w, h);
  // The smallest DCT scaling that still covers the target size.
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  int sw = w, sh = h;
  for (int i = 0; factors && i < count; ++i) {
    const int fw = TJSCALED(w, factors[i]), fh = TJSCALED(h, factors[i]);
    // Both sides must cover the target, so the resampling below only shrinks. For 4000 × 3000, a
    // factor of 5/8 gives 2500 × 1875 and qualifies, while 1/2 gives 2000 × 1500 and falls short
    // of 2048 × 1536.
    if (fw >= tw && fh >= th && int64_t(fw) * fh < int64_t(sw) * sh) {
      sw = fw;
      sh = fh;
    }
  }
  Decompressor tj;
  if (!tj.h) throw LumenoError::invalid(kPixelsMessage);
  TextureImage scaled;
  scaled.width = sw;
  scaled.height = sh;
  scaled.bytes.resize(size_t(sw) * size_t(sh) * 4);
  // A damaged stream that the decoder can finish still gives its picture.
  if (tjDecompress2(tj.h, const_cast<unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()),
                    scaled.bytes.data(), sw, 0, sh, TJPF_RGBA, 0) != 0 &&
      tjGetErrorCode(tj.h) != TJERR_WARNING)
    throw LumenoError::invalid(kPixelsMessage);
  if (sw == tw && sh == th) return scaled;

  const Taps across = areaTaps(sw, tw), down = areaTaps(sh, th);
  // Three floats a pixel: keeping fractions between the passes means rounding happens once, at the
  // end.
  std::vector<float> rows(size_t(tw) * size_t(sh) * 3);
  for (int y = 0; y < sh; ++y) {
    const uint8_t* src = &scaled.bytes[size_t(y) * size_t(sw) * 4];
    float* dst = &rows[size_t(y) * size_t(tw) * 3];
    for (int x = 0; x < tw; ++x) {
      float acc[3] = {0, 0, 0};
      const float* wgt = &across.weights[across.offset[size_t(x)]];
      for (int j = 0; j < across.count[size_t(x)]; ++j) {
        const uint8_t* p = src + size_t(across.first[size_t(x)] + j) * 4;
        for (int c = 0; c < 3; ++c) acc[c] += wgt[j] * float(p[c]);
      }
      for (int c = 0; c < 3; ++c) dst[x * 3 + c] = acc[c];
    }
  }
  TextureImage out;
  out.width = tw;
  out.height = th;
  out.bytes.resize(size_t(tw) * size_t(th) * 4);
  std::vector<float> acc(size_t(tw) * 3);
  for (int y = 0; y < th; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* wgt = &down.weights[down.offset[size_t(y)]];
    for (int j = 0; j < down.count[size_t(y)]; ++j) {
      const float* src = &rows[size_t(down.first[size_t(y)] + j) * size_t(tw) * 3];
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += wgt[j] * src[i];
    }
    uint8_t* dst = &out.bytes[size_t(y) * size_t(tw) * 4];
    for (int x = 0; x < tw; ++x) {
      // The clamp precedes the narrowing, as a value past 255 would wrap in uint8_t.
      for (int c = 0; c < 3; ++c) dst[x * 4 + c] = uint8_t(std::clamp(std::lround(acc[size_t(x) * 3 + c]), 0L, 255L));
      dst[x * 4 + 3] = 255;
    }
  }
  return out;
}

}  // namespace quarlis::lumeno

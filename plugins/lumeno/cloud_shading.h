#pragma once
// What the display shaders compute, in the same 32-bit arithmetic, for the
// CPU reference renderer and for tests; the GLSL twins are in
// lumeno_shaders.glsl and must stay in step with these.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace quarlis::lumeno {

using Float3 = std::array<float, 3>;
using Float4 = std::array<float, 4>;
// Column-major 4 × 4 matrix: element (row r, column c) at [c * 4 + r].
using Float4x4 = std::array<float, 16>;

// One stored point: x, y, z and the time (seconds since the engine's epoch,
// negative: none); r, g, b in 0..1 and the colour score.
struct Point {
  Float4 position;
  Float4 rgbScore;
};
static_assert(sizeof(Point) == 32);

// The vertex stage's constants, laid out as the shader's uniform block.
struct RenderParams {
  Float4x4 mvp;
  Float4 options;  // height base z, height range, height colours on, point size
  Float4 cut;      // mode, upper, lower, on-the-spot size numerator
  Float4 up;
  Float4 tone;     // black, white, gamma, saturation (0: tone off)
};
static_assert(sizeof(RenderParams) == 128);

struct InteriorParams {
  Float4 e1{}, e2{};
  Float4 grid{};  // a0, b0, cell, on
  std::array<uint32_t, 4> dims{};
};
static_assert(sizeof(InteriorParams) == 64);

inline Float3 previewRGB(Float3 c)
{
  const float l = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
  if (l <= 0.00001f) return c;
  const float target = std::pow(l, 0.72f);
  const float peak = std::max(c[0], std::max(c[1], c[2]));
  const float gain = std::min(target / l, 1.0f / std::max(peak, 0.00001f));
  return {c[0] * gain, c[1] * gain, c[2] * gain};
}

inline Float3 toneRGB(Float3 c, Float4 t)
{
  const float y = 0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2];
  if (y <= 1.0f / 255.0f) return c;
  float v = std::clamp((y - t[0]) / std::max(t[1] - t[0], 0.001f), 0.0f, 1.0f);
  v = std::pow(v, t[2]);
  v = v + 0.5f * (v * v * (3.0f - 2.0f * v) - v);
  Float3 o;
  for (int i = 0; i < 3; ++i) o[i] = c[i] * (v / y);
  for (int i = 0; i < 3; ++i) o[i] = v + (o[i] - v) * t[3];
  const float m = std::max(o[0], std::max(o[1], o[2]));
  if (m > 1.0f) {
    const float k = std::clamp((1.0f - v) / std::max(m - v, 0.001f), 0.0f, 1.0f);
    for (int i = 0; i < 3; ++i) o[i] = v + (o[i] - v) * k;
  }
  for (float& x : o) x = std::clamp(x, 0.0f, 1.0f);
  return o;
}

inline Float3 heightRamp(float z, float base, float range)
{
  const float h = std::clamp((z - base) / std::max(range, 0.1f), 0.0f, 1.0f);
  return {std::clamp(1.5f - std::abs(4 * h - 3), 0.0f, 1.0f), std::clamp(1.5f - std::abs(4 * h - 2), 0.0f, 1.0f),
          std::clamp(1.5f - std::abs(4 * h - 1), 0.0f, 1.0f)};
}

inline constexpr Float3 kPlaceholderGrey{0.52f, 0.55f, 0.58f};
inline constexpr Float4 kClearColour{0.055f, 0.065f, 0.075f, 1.0f};

}  // namespace quarlis::lumeno

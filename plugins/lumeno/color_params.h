#pragma once
// The record that both colour passes read, built from a camera matrix and a
// photo's Kannala-Brandt calibration or from an X4 preview frame, and the
// CPU twins of the colour shaders in lumeno_shaders.glsl (same 32-bit
// arithmetic, same order of operations): keep them in step.
#include "plugins/lumeno/cloud_shading.h"
#include "plugins/lumeno/lumeno_value.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace quarlis::lumeno {

// Laid out as the shaders' std140 block ColorParams: ten vectors of four
// 32-bit lanes.
struct DoduzColorParams {
  Float4 row0{}, row1{}, row2{}, row3{};
  Float4 intrinsics{};  // photo: fx, fy, cx, cy; X4: white-balance gains, 1
  Float4 k{};           // photo: k1..k4; X4: learned mask, occlusion abs, rel, circle radius
  Float4 dimensions{};  // calibration width, height, picture width, height
  std::array<uint32_t, 4> config{};  // chunk point count, grid width, grid height, rotation code
  Float4 limits{};      // photo: maxTheta; X4: averaging, 1, half width S, lens field in degrees
  Float4 timing{};      // picture instant in engine seconds

  DoduzColorParams() = default;
  // The photo record; throws LumenoError invalid with the caller's fault.
  DoduzColorParams(const std::vector<double>& matrix, const LumenoMap& calibration, int64_t imageWidth,
                   int64_t imageHeight, int64_t count);
  // The X4 record; throws LumenoError invalid.
  DoduzColorParams(const std::vector<double>& x4Matrix, int64_t imageWidth, int64_t imageHeight, float fovDeg);

  bool x4() const { return limits[1] > 0.5f; }
};
static_assert(sizeof(DoduzColorParams) == 160);

// Occlusion grid size of a picture: at most half its resolution and 512
// cells on the longer side.
std::array<uint32_t, 2> occlusionGridSize(int64_t imageWidth, int64_t imageHeight);

// A texture as the colour pass samples it: RGBA8 for the camera, one byte a
// texel for the reject mask (255 = never colour from here; 1 × 1 = no mask).
struct TextureImage {
  int width = 0, height = 0, channels = 4;
  bool bgra = false;  // 4 channels in the order blue, green, red, alpha
  std::vector<uint8_t> bytes;
};

struct Projected {
  float px = 0, py = 0;  // picture position, centre of the top-left pixel at (0, 0)
  float depth = 0;
  float score = 0;
  bool valid = false;
};

Projected projectPoint(const Float4& position, const DoduzColorParams& params);
uint32_t depthIndex(const Projected& projected, const DoduzColorParams& params);
// Pass 1 for point i of a chunk: lowers its grid cell to its distance.
void cameraDepth(const Point* points, uint32_t* depth, const DoduzColorParams& params, uint32_t i);
bool maskedCameraFootprint(float px, float py, const TextureImage& mask);
// GL's bilinear sample of an RGBA8 texture with clamp to edge, in 0..1.
Float3 sampleBilinear(const TextureImage& texture, float s, float t);
// Pass 2 for point i of a chunk.
void assignRGB(Point* points, const uint32_t* depth, const DoduzColorParams& params, uint32_t* coloredCount,
               const TextureImage& camera, const TextureImage& rejectMask, uint32_t i);

}  // namespace quarlis::lumeno

#pragma once
// The renderer under the engine: GL draws in production, the CPU reference
// computes the same frames for tests and benchmarks.
#include "plugins/lumeno/cloud_shading.h"
#include "plugins/lumeno/color_params.h"
#include "platform/gpu/gpu.h"

#include <memory>
#include <string>
#include <vector>

namespace quarlis::lumeno {

// The storage of one chunk: its points and its coloured-points counter, both
// written by the CPU in place.
class ChunkStorage {
 public:
  virtual ~ChunkStorage() = default;
  Point* points = nullptr;
  uint32_t* coloredCounter = nullptr;
};

struct FrameInput {
  int width = 0, height = 0;
  bool drawPoints = false;  // false: the clear colour alone
  RenderParams params{};
  InteriorParams interior{};
  // The interior mask's bytes (1 = interior) when interior.grid.w is 1.
  std::shared_ptr<const std::vector<uint8_t>> mask;
  // The chunks to draw in order, with their point counts.
  std::vector<std::pair<const ChunkStorage*, int64_t>> chunks;
};

// A picture the colour pass samples: the camera (RGBA8, linear filtering,
// clamp to edge) or a reject mask (one byte a texel).
class GpuTexture {
 public:
  virtual ~GpuTexture() = default;
  int width = 0, height = 0;
};

// The occlusion grid of the colour pass: unsigned cells, kept between
// pictures of one size.
class DepthGridStorage {
 public:
  virtual ~DepthGridStorage() = default;
  size_t cells = 0;
};

using ColorChunks = std::vector<std::pair<ChunkStorage*, int64_t>>;

class RenderBackend {
 public:
  virtual ~RenderBackend() = default;
  // Throws LumenoError unavailable when the memory cannot be had.
  virtual std::unique_ptr<ChunkStorage> allocateChunk(int64_t capacity) = 0;
  // Draws the frame into `out` (width × height BGRA, top row first). Throws
  // LumenoError unavailable with the GPU's error.
  virtual void render(const FrameInput& frame, gpu::PixelBuffer& out) = 0;
  // A texture holding the image (channels 4: camera, 1: mask); null when it
  // cannot be had.
  virtual std::shared_ptr<GpuTexture> makeTexture(const TextureImage& image) = 0;
  // A camera texture of a decoded BGRA frame; null when it cannot be had.
  virtual std::shared_ptr<GpuTexture> makeFrameTexture(const gpu::PixelBuffer& frame) = 0;
  // Null when it cannot be had.
  virtual std::unique_ptr<DepthGridStorage> makeDepthGrid(size_t cells) = 0;
  // Clears the grid, runs the depth pass over every chunk and then the
  // colour pass, and waits for both; `params.config[0]` ends as the last
  // chunk's count. Throws LumenoError unavailable.
  virtual void colorPasses(DoduzColorParams& params, const ColorChunks& chunks, DepthGridStorage& grid,
                           const GpuTexture& camera, const GpuTexture& rejectMask) = 0;
};

// Throws LumenoError unavailable("Metal is unavailable on this device.")
// without a usable OpenGL 4.5 context; a shader compile or link failure is
// thrown as GL reports it (gpu::GpuError with the log). `source` replaces the
// built-in shader text when not empty.
std::unique_ptr<RenderBackend> makeGlBackend(int width, int height, const std::string& source = {});
std::unique_ptr<RenderBackend> makeCpuBackend();
// The image behind a texture of the CPU reference (tests), or null.
const TextureImage* cpuTextureImage(const GpuTexture& texture);

// The text of lumeno_shaders.glsl.
const char* shaderSource();

}  // namespace quarlis::lumeno

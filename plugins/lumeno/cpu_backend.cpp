// The CPU reference: the vertex and fragment stages of the display shaders
// run point by point in draw order, with the same less-or-equal depth test
// and GL's rules for point squares.
#include "plugins/lumeno/lumeno_error.h"
#include "plugins/lumeno/render_backend.h"

#include "engine/core/common/parallel.h"

#include <cmath>
#include <cstring>
#include <new>

namespace quarlis::lumeno {

namespace {

// The base's raw pointers refer to this object's own members, so a chunk must stay at one address
// for life; allocateChunk hands it out behind a unique_ptr.
class CpuChunk : public ChunkStorage {
 public:
  // Slots are written before they are read: left uninitialised.
  explicit CpuChunk(int64_t capacity) : m_points(new Point[size_t(capacity)]), m_counter(0)
  {
    points = m_points.get();
    coloredCounter = &m_counter;
  }

 private:
  std::unique_ptr<Point[]> m_points;
  uint32_t m_counter;
};

class CpuTexture : public GpuTexture {
 public:
  TextureImage image;
};

class CpuDepthGrid : public DepthGridStorage {
 public:
  std::vector<uint32_t> values;
};

// Clamping first keeps the cast in byte range, and halves round up: 0.5 gives 127.5 and so 128,
// while 1.2 gives 255.
uint8_t unorm8(float v) { return uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

class CpuBackend : public RenderBackend {
 public:
  std::unique_ptr<ChunkStorage> allocateChunk(int64_t capacity) override
  {
    try {
      return std::make_unique<CpuChunk>(capacity);
    } catch (const std::bad_alloc&) {
      throw LumenoError::unavailable("Unable to allocate more point-cloud memory.");
    }
  }

  std::shared_ptr<GpuTexture> makeTexture(const TextureImage& image) override
  {
    try {
      auto t = std::make_shared<CpuTexture>();
      t->width = image.width;
      t->height = image.height;
      t->image = image;
      return t;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  std::shared_ptr<GpuTexture> makeFrameTexture(const gpu::PixelBuffer& frame) override
  {
    TextureImage image;
    image.width = frame.width;
    image.height = frame.height;
    image.bgra = true;
    try {
      image.bytes = frame.bytes;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return makeTexture(image);
  }

  std::unique_ptr<DepthGridStorage> makeDepthGrid(size_t cells) override
  {
    try {
      auto g = std::make_unique<CpuDepthGrid>();
      // The zeros from resize are never used as depths, since colorPasses refills the grid before
      // each run.
      g->values.resize(cells);
      g->cells = cells;
      return g;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  // The two passes with the shaders' functions, one point per iteration;
  // the second starts when the first has finished for every chunk.
  void colorPasses(DoduzColorParams& params, const ColorChunks& chunks, DepthGridStorage& grid,
                   const GpuTexture& camera, const GpuTexture& rejectMask) override
  {
    // These downcasts are unchecked: the grid and both textures must come from this backend.
    auto& depth = static_cast<CpuDepthGrid&>(grid).values;
    // The largest 32-bit value marks a cell that no point has reached yet.
    std::fill(depth.begin(), depth.end(), 0xFFFFFFFFu);
    const TextureImage& image = static_cast<const CpuTexture&>(camera).image;
    const TextureImage& mask = static_cast<const CpuTexture&>(rejectMask).image;
    const int workers = talvex::projectorWorkerCount();
    // The pass loop must stay outside the chunk loop. Otherwise a point of the first chunk could
    // be coloured before a later chunk had entered the depth that hides it.
    for (int pass = 0; pass < 2; ++pass)
      for (const auto& entry : chunks) {
        ChunkStorage* chunk = entry.first;
        const int64_t n = entry.second;
        if (n <= 0) continue;
        // This writes into the caller's params, which keep the count of the last non-empty chunk
        // afterwards; the workers read the fixed copy made next.
        params.config[0] = uint32_t(n);
        const DoduzColorParams local = params;
        talvex::parallelChunks(n, workers, [&](int, int64_t begin, int64_t end) {
          for (int64_t i = begin; i < end; ++i) {
            if (pass == 0)
              cameraDepth(chunk->points, depth.data(), local, uint32_t(i));
            else
              assignRGB(chunk->points, depth.data(), local, chunk->coloredCounter, image, mask, uint32_t(i));
          }
        });
      }
  }

  void render(const FrameInput& f, gpu::PixelBuffer& out) override
  {
    const int w = f.width, h = f.height;
    // Output bytes run blue, green, red, alpha, hence the reversed indices; alpha is forced to
    // opaque.
    const uint8_t clear[4] = {unorm8(kClearColour[2]), unorm8(kClearColour[1]), unorm8(kClearColour[0]), 255};
    for (size_t i = 0; i < size_t(w) * size_t(h); ++i) std::memcpy(&out.bytes[i * 4], clear, 4);
    if (!f.drawPoints) return;
    // Depth 1 is the far plane, and the less-or-equal test still lets a point lying exactly on it
    // draw.
    m_depth.assign(size_t(w) * size_t(h), 1.0f);
    for (const auto& [chunk, count] : f.chunks)
      for (int64_t i = 0; i < count; ++i) drawPoint(f, chunk->points[i], out);
  }

 private:
  // Cheap rejections come first (height cut, then mask), then the colour is chosen, and only then
  // is the point clipped and its square filled against m_depth, which render must have sized for
  // this frame.
  void drawPoint(const FrameInput& f, const Point& p, gpu::PixelBuffer& out)
  {
    const RenderParams& q = f.params;
    const float x = p.position[0], y = p.position[1], z = p.position[2];
    Float4 clip;
    // The matrix is stored by columns, so row r takes entries r, 4 + r, 8 + r and 12 + r; the
    // position's fourth component is not used and counts as 1.
    for (int r = 0; r < 4; ++r) clip[r] = q.mvp[r] * x + q.mvp[4 + r] * y + q.mvp[8 + r] * z + q.mvp[12 + r];
    float size = q.options[3];
    // With a positive cut[3] the size shrinks with distance: cut[3] = 10 at w = 4 gives 2.5
    // pixels. The 0.05 floor keeps w at or behind the eye from dividing by zero or turning the
    // size negative. The clamp needs options[3] to be at least 1.
    if (q.cut[3] > 0) size = std::clamp(q.cut[3] / std::max(clip[3], 0.05f), 1.0f, q.options[3]);
    // cut[0] picks the mode: up to 0.5 no cut, up to 1.5 a cut on z, above that a cut on the
    // height along up.
    const float pz = q.cut[0] > 1.5f ? x * q.up[0] + y * q.up[1] + z * q.up[2] : z;
    // 2 fills the whole square, 1 trims it to a disc in the pixel loop.
    float visible = q.cut[3] > 0 ? 2.0f : 1.0f;
    if (q.cut[0] > 0.5f && (pz > q.cut[1] || pz < q.cut[2])) return;
    const InteriorParams& in = f.interior;
    if (in.grid[3] > 0.5f && f.mask) {
      // Floor, not truncation: -0.3 must become cell -1, outside the grid, rather than cell 0.
      // Points outside the grid are kept; only a cell holding 0 drops its points. With dims[0] =
      // 10, cell (3, 2) is entry 23.
      const auto gx = int64_t(std::floor((x * in.e1[0] + y * in.e1[1] + z * in.e1[2] - in.grid[0]) / in.grid[2]));
      const auto gy = int64_t(std::floor((x * in.e2[0] + y * in.e2[1] + z * in.e2[2] - in.grid[1]) / in.grid[2]));
      if (gx >= 0 && gx < int64_t(in.dims[0]) && gy >= 0 && gy < int64_t(in.dims[1]) &&
          (*f.mask)[size_t(gy) * in.dims[0] + size_t(gx)] == 0)
        return;
    }
    Float3 rgb;
    if (p.rgbScore[3] <= 0)
      rgb = kPlaceholderGrey;
    else if (q.tone[3] > 0)
      rgb = toneRGB({p.rgbScore[0], p.rgbScore[1], p.rgbScore[2]}, q.tone);
    else
      rgb = previewRGB({p.rgbScore[0], p.rgbScore[1], p.rgbScore[2]});
    // The height ramp replaces whatever colour was chosen above, the placeholder grey included.
    if (q.options[2] > 0.5f) rgb = heightRamp(z, q.options[0], q.options[1]);

    // A point is kept whole or dropped by the clip volume, then its square
    // is cut by the frame's edges.
    const float cw = clip[3];
    if (!(cw > 0) || std::abs(clip[0]) > cw || std::abs(clip[1]) > cw || clip[2] < 0 || clip[2] > cw) return;
    // Negating y puts the top of clip space at row 0.
    const float nx = clip[0] / cw, ny = -clip[1] / cw, depth = clip[2] / cw;
    const float wx = (nx * 0.5f + 0.5f) * float(f.width), wy = (ny * 0.5f + 0.5f) * float(f.height);
    const float half = size * 0.5f;
    // A pixel is covered when its centre lies in [wx - half, wx + half). For wx = 10 and size 3
    // that is 8 to 10, with centres 8.5, 9.5 and 10.5.
    const int x0 = std::max(0, int(std::ceil(wx - half - 0.5f))), x1 = std::min(f.width - 1, int(std::ceil(wx + half - 0.5f)) - 1);
    const int y0 = std::max(0, int(std::ceil(wy - half - 0.5f))), y1 = std::min(f.height - 1, int(std::ceil(wy + half - 0.5f)) - 1);
    const uint8_t bgra[4] = {unorm8(rgb[2]), unorm8(rgb[1]), unorm8(rgb[0]), 255};
    for (int py = y0; py <= y1; ++py)
      for (int px = x0; px <= x1; ++px) {
        if (visible < 1.5f) {
          // s and t run from 0 to 1 across the square, so 0.25 is the squared radius of the
          // inscribed disc.
          const float s = 0.5f + (float(px) + 0.5f - wx) / size, t = 0.5f - (float(py) + 0.5f - wy) / size;
          if ((s - 0.5f) * (s - 0.5f) + (t - 0.5f) * (t - 0.5f) > 0.25f) continue;
        }
        float& d = m_depth[size_t(py) * size_t(f.width) + size_t(px)];
        // At equal depth the later point wins, so the result depends on draw order and the points
        // cannot simply be split among threads.
        if (!(depth <= d)) continue;
        d = depth;
        std::memcpy(&out.bytes[(size_t(py) * size_t(f.width) + size_t(px)) * 4], bgra, 4);
      }
  }

  std::vector<float> m_depth;
};

}  // namespace

std::unique_ptr<RenderBackend> makeCpuBackend() { return std::make_unique<CpuBackend>(); }

const TextureImage* cpuTextureImage(const GpuTexture& texture)
{
  // A texture made by another backend gives null; otherwise the pointer lives only as long as the
  // texture.
  const auto* cpu = dynamic_cast<const CpuTexture*>(&texture);
  return cpu ? &cpu->image : nullptr;
}

}  // namespace quarlis::lumeno

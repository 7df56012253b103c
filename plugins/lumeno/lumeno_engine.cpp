/*
 * Stores incoming points in fixed-size chunks, draws the scene after a change and publishes the
 * finished frame. An append allocates its chunks, copies the points through the world fix, updates
 * bounds and view and then renders; if that render throws, the stored points are taken back. Point
 * i of the store sits in chunk i / pointChunkSize, a rule that allocating, storing and taking back
 * all rely on. renderFrame gathers the state into one FrameInput and swaps the output in only once
 * drawing is done.
 */
#include "plugins/lumeno/lumeno_engine.h"

#include <cmath>
#include <cstring>

namespace quarlis::lumeno {

double uptimeSeconds()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

void widen(Float3& lo, Float3& hi, Float3 p)
{
  for (int i = 0; i < 3; ++i) {
    lo[i] = std::min(lo[i], p[i]);
    hi[i] = std::max(hi[i], p[i]);
  }
}

LumenoValue float3Value(Float3 v) { return LumenoList{double(v[0]), double(v[1]), double(v[2])}; }

}  // namespace

LumenoEngine::LumenoEngine(int64_t width, int64_t height, int64_t pointChunkSize)
    : LumenoEngine(width, height, pointChunkSize, [&] { return makeGlBackend(int(width), int(height)); })
{
}

LumenoEngine::LumenoEngine(int64_t w, int64_t h, int64_t chunkSize, const BackendFactory& backend)
{
  engineEpoch = std::chrono::system_clock::now();
  if (w < 64 || w > 2048 || h < 64 || h > 2048 || chunkSize < 1 || chunkSize > 1048576)
    throw LumenoError::invalid("Texture dimensions must be 64…2048; pointChunkSize must be 1…1048576.");
  width = w;
  height = h;
  pointChunkSize = chunkSize;
  device = backend();
  if (!device) throw LumenoError::unavailable("Metal is unavailable on this device.");
  pixelPool = std::make_unique<gpu::PixelBufferPool>(int(width), int(height), 3, 4);
  renderFrame();
}

LumenoEngine::~LumenoEngine()
{
  // Done in the body, before any member is destroyed; it waits until a job that holds the lock
  // lets go.
  std::lock_guard lock(anchor->lock);
  anchor->engine = nullptr;
}

int64_t LumenoEngine::coloredTotal() const
{
  int64_t total = 0;
  for (const auto& chunk : pointChunks) total += chunk->coloredCounter();
  return total;
}

void LumenoEngine::noteColorSource(const std::string& source, int64_t coloredBefore, int64_t images)
{
  const int64_t total = coloredTotal();
  ColorSource& entry = colorSources[source];
  entry.images += images;
  entry.points += std::max<int64_t>(0, total - coloredBefore);
}

// storePoints applies the same inclusive test to its local copies; the two must agree, or
// visibleCount would depend on how a point came in.
void LumenoEngine::widenVisible(Float3 p)
{
  if (floorZ <= p[2] && p[2] <= ceilingZ) {
    ++visibleCount;
    widen(visibleMinimum, visibleMaximum, p);
  }
}

LumenoMap LumenoEngine::append(const std::vector<uint8_t>& xyz, const std::optional<std::vector<uint8_t>>& rgb)
{
  appendRGB = rgb;
  const int64_t coloredBefore = coloredTotal();
  // Runs on a throw as well, so colours never carry over to a later append. After a rollback the
  // counters are back at their old total and the source is credited with 0 points.
  struct After {
    LumenoEngine& e;
    bool given;
    int64_t before;
    ~After()
    {
      e.appendRGB.reset();
      if (given) e.noteColorSource("extraction", before, 0);
    }
  } after{*this, rgb.has_value(), coloredBefore};
  return append(xyz);
}

namespace {

// The chunks that `more` points need beyond those held, allocated before any is taken.
std::vector<std::shared_ptr<DoduzPointChunk>> freshChunks(const LumenoEngine& g, int64_t more)
{
  int64_t total = 0;
  if (__builtin_add_overflow(g.count, more, &total)) throw LumenoError::unavailable("Point count overflow.");
  // Rounded up without adding to total, which could overflow. With chunks of 1000, 2500 points
  // held and 600 coming, 3100 need 4 chunks, so one is new. Points refused later still count here;
  // a chunk left empty serves later points.
  const int64_t needed = total / g.pointChunkSize + (total % g.pointChunkSize != 0);
  std::vector<std::shared_ptr<DoduzPointChunk>> fresh;
  try {
    for (int64_t k = int64_t(g.pointChunks.size()); k < needed; ++k)
      fresh.push_back(std::make_shared<DoduzPointChunk>(*g.device, g.pointChunkSize));
  } catch (const LumenoError&) {
    throw LumenoError::unavailable("Unable to allocate more point-cloud memory.");
  }
  return fresh;
}

// What an append changes, as it was before: restored when the frame after it fails.
struct BeforeAppend {
  size_t chunks;
  int64_t count, dropped;
  Float3 minimum, maximum, center;
  float distance;
  bool autoFit;
};

BeforeAppend beforeAppend(const LumenoEngine& g)
{
  return {g.pointChunks.size(), g.count, g.dropped, g.minimum, g.maximum, g.center, g.distance, g.autoFit};
}

void takeBack(LumenoEngine& g, const BeforeAppend& b)
{
  g.pointChunks.resize(b.chunks);
  for (size_t k = 0; k < g.pointChunks.size(); ++k) {
    DoduzPointChunk& chunk = *g.pointChunks[k];
    // With chunks of 1000 and 2500 points before, chunks 0 and 1 keep 1000 each and chunk 2 keeps
    // 500.
    const int64_t keep = std::min(g.pointChunkSize, std::max<int64_t>(0, b.count - int64_t(k) * g.pointChunkSize));
    // The given colours of the points taken back no longer count.
    for (int64_t s = keep; s < chunk.count; ++s)
      if (chunk.buffer()[s].rgbScore[3] == 10 && chunk.coloredCounter() > 0) --chunk.coloredCounter();
    chunk.count = keep;
  }
  g.count = b.count;
  g.dropped = b.dropped;
  g.minimum = b.minimum;
  g.maximum = b.maximum;
  g.center = b.center;
  g.distance = b.distance;
  g.autoFit = b.autoFit;
  g.rebuildVisibleBounds();
  g.updateIndoorFrame();
}

// One pass over the input; the bounds and counts live in locals meanwhile.
void storePoints(LumenoEngine& g, const std::vector<uint8_t>& xyz, int64_t n)
{
  Float3 lo = g.minimum, hi = g.maximum, visibleLo = g.visibleMinimum, visibleHi = g.visibleMaximum;
  int64_t stored = g.count, refused = g.dropped, visible = g.visibleCount;
  const float bottom = g.floorZ, top = g.ceilingZ;
  const uint8_t* colours = g.appendRGB ? g.appendRGB->data() : nullptr;
  const int64_t colouredInputs = g.appendRGB ? int64_t(g.appendRGB->size() / 3) : 0;
  DoduzPointChunk* chunk = nullptr;
  float t = 0;
  for (int64_t i = 0; i < n; ++i) {
    float v[3];
    std::memcpy(v, xyz.data() + i * 12, 12);
    // Judged on the raw values, before the world fix; bounds and visibility use the moved
    // position.
    if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2]) ||
        std::max(std::abs(v[0]), std::max(std::abs(v[1]), std::abs(v[2]))) >= 1e8f) {
      ++refused;
      continue;
    }
    Float3 p{v[0], v[1], v[2]};
    if (g.worldFixF) {
      const auto& m = *g.worldFixF;  // row-major
      for (int r = 0; r < 3; ++r) p[r] = m[r * 4] * v[0] + m[r * 4 + 1] * v[1] + m[r * 4 + 2] * v[2] + m[r * 4 + 3];
    }
    // Chosen by points stored, not by input index, so refused points leave no gaps. The chunk must
    // exist already: append inserts the fresh ones first.
    if (!chunk || chunk->count == g.pointChunkSize) chunk = g.pointChunks[size_t(stored / g.pointChunkSize)].get();
    Float4 colour{0, 0, 0, 0};
    // Colours follow the input position, so refused points keep them aligned.
    if (i < colouredInputs) {
      const uint8_t* c = colours + 3 * i;
      // A fourth value of 10 marks a given colour; takeBack looks for exactly that, so both must
      // change together.
      colour = {float(c[0]) / 255.0f, float(c[1]) / 255.0f, float(c[2]) / 255.0f, 10};
      ++chunk->coloredCounter();
    }
    // The wall clock is read afresh every 1024 points: they are taken in
    // well under a millisecond, below what a 32-bit time can tell apart.
    if ((i & 1023) == 0) t = std::chrono::duration<float>(std::chrono::system_clock::now() - g.engineEpoch).count();
    chunk->buffer()[chunk->count++] = Point{{p[0], p[1], p[2], t}, colour};
    widen(lo, hi, p);
    if (bottom <= p[2] && p[2] <= top) {
      ++visible;
      widen(visibleLo, visibleHi, p);
    }
    ++stored;
  }
  g.minimum = lo;
  g.maximum = hi;
  g.visibleMinimum = visibleLo;
  g.visibleMaximum = visibleHi;
  g.count = stored;
  g.dropped = refused;
  g.visibleCount = visible;
}

}  // namespace

LumenoMap LumenoEngine::append(const std::vector<uint8_t>& xyz)
{
  const double since = uptimeSeconds();
  if (xyz.size() % 12 != 0) throw LumenoError::invalid("xyz must contain Float32 x,y,z triples.");
  const int64_t n = int64_t(xyz.size() / 12);
  const std::vector<std::shared_ptr<DoduzPointChunk>> fresh = freshChunks(*this, n);
  // Taken after the allocation, which may throw with nothing changed yet, and before the insert,
  // so that the old chunk count is the one kept.
  const BeforeAppend before = beforeAppend(*this);
  pointChunks.insert(pointChunks.end(), fresh.begin(), fresh.end());
  storePoints(*this, xyz, n);
  // The fit waits for the first stored point, then clears its flag so that later batches do not
  // refit the view.
  if (autoFit && count > 0) {
    fitView();
    autoFit = false;
  }
  updateInteriorIfDue(false);
  // Estimated again when the cloud has grown by half: after an estimate recorded at 20000 points,
  // the next is due at 30000.
  if (!worldUpGiven && count >= 20000 && count >= (3 * worldUpEstimatedAt) / 2) estimateWorldUp();
  updateIndoorFrame();
  try {
    renderFrame();
  } catch (...) {
    // Without this, a caller that retries the failed append would store the points twice.
    takeBack(*this, before);
    throw;
  }
  return stats(since);
}

LumenoMap LumenoEngine::reset()
{
  const double since = uptimeSeconds();
  pointChunks.clear();
  count = dropped = 0;
  minimum = visibleMinimum = {kInf, kInf, kInf};
  maximum = visibleMaximum = {-kInf, -kInf, -kInf};
  center = {0, 0, 0};
  distance = 8;
  autoFit = true;
  indoorFocus.reset();
  indoorSpan.reset();
  followFromCamera = false;
  followWorldUp = {0, 0, 1};
  worldUpGiven = false;
  worldUpEstimatedAt = 0;
  tone = {0, 1, 1, 0};
  // At 0 the next colorizeX4 frame with points estimates tone and roof straight away.
  toneCountdown = 0;
  roofDetected = false;
  x4Gains = {1, 1, 1};
  followAnchor.reset();
  followHeadingKnown = false;
  x4MaskSum.clear();
  x4MaskSq.clear();
  x4MaskSamples = 0;
  x4MaskLastEye.reset();
  x4MaskedShare = 0;
  // learnX4Mask does nothing while a mask texture exists, so dropping it is what lets learning
  // begin again.
  x4MaskTexture.reset();
  {
    // The generation and the mask change under one lock, so a reader holding it never sees the new
    // number with the old mask.
    std::lock_guard lock(interiorLock);
    ++interiorGeneration;
    interiorGrid.reset();
    interiorMask.reset();
    interiorHiddenShare = 0;
    interiorLastCost = 0;
  }
  colorSources.clear();
  worldFixD.reset();
  worldFixF.reset();
  worldFixInvD.reset();
  interiorTrail.clear();
  interiorComputedAt = 0;
  interiorComputedCount = 0;
  visibleCount = 0;
  updateIndoorFrame();
  renderFrame();
  if (pixelPool) pixelPool->flush();
  return stats(since);
}

LumenoMap LumenoEngine::stats(double since) const
{
  LumenoMap sources;
  for (const auto& [key, s] : colorSources)
    sources.emplace_back(key, LumenoMap{{"images", s.images}, {"points", s.points}});
  double hidden;
  {
    std::lock_guard lock(interiorLock);
    hidden = interiorHiddenShare;
  }
  // Indoor mode reports a fixed view straight down, while the yaw and pitch members keep their
  // values for the other cameras. An unlimited floor is reported as NaN instead of minus infinity.
  return LumenoMap{
      {"points", count},
      {"colored", coloredTotal()},
      {"processingMs", (uptimeSeconds() - since) * 1000.0},
      {"dropped", dropped},
      {"yaw", indoor ? 0.0 : double(yaw)},
      {"pitch", indoor ? double(float(M_PI / 2)) : double(pitch)},
      {"distance", double(indoor ? indoorEyeDistance : distance)},
      {"top", indoor ? true : top},
      {"heightColors", heightColors},
      {"interiorOnly", interiorOnly},
      {"interiorHidden", hidden},
      {"colorSources", std::move(sources)},
      {"indoor", indoor},
      {"ceilingZ", double(ceilingZ)},
      {"zoom", double(zoom)},
      {"floorZ", std::isinf(floorZ) && floorZ < 0 ? std::nan("") : double(floorZ)},
      {"visiblePoints", indoor ? visibleCount : count},
      {"indoorHalfHeight", double(indoorHalfHeight)},
      {"center", float3Value(indoor ? indoorCenter : center)},
  };
}

std::shared_ptr<gpu::PixelBuffer> LumenoEngine::currentOutput() const
{
  std::lock_guard lock(outputLock);
  return output;
}

void LumenoEngine::disposeOutput()
{
  std::lock_guard lock(outputLock);
  pixelPool.reset();
  output.reset();
}

void LumenoEngine::renderFrame()
{
  if (!pixelPool) throw LumenoError::unavailable("The output texture has been disposed.");
  std::shared_ptr<gpu::PixelBuffer> buffer;
  const auto status = pixelPool->take(buffer);
  // Reaching the pool's limit is not an error: the frame is skipped, the last output stays and the
  // calling append keeps its points.
  if (status == gpu::PixelBufferPool::Status::thresholdExceeded) return;
  if (status != gpu::PixelBufferPool::Status::ok || !buffer)
    throw LumenoError::unavailable("Output buffer allocation failed (" +
                                   std::to_string(gpu::PixelBufferPool::code(status)) + ").");
  FrameInput frame;
  frame.width = int(width);
  frame.height = int(height);
  frame.drawPoints = count > 0;
  if (count > 0) {
    RenderParams& p = frame.params;
    // With nothing in the visible band its bounds are still infinite, so the whole cloud's heights
    // are used.
    const bool slice = indoor && visibleCount > 0;
    const float lo = slice ? visibleMinimum[2] : minimum[2], hi = slice ? visibleMaximum[2] : maximum[2];
    const float range = hi - lo;
    p.options = {lo, range >= 0.1f ? range : 0.1f, heightColors ? 1.0f : 0.0f, 3.5f};
    if (follow) {
      const float mode = followRoofCut && (roofDetected || followRoofForce) ? 2.0f : 0.0f;
      // The eye's height along the world's up direction plus 0.5: for up = z and an eye at 1.6 the
      // limit is 2.1.
      const float upper =
          followEye[0] * followWorldUp[0] + followEye[1] * followWorldUp[1] + followEye[2] * followWorldUp[2] + 0.5f;
      // Height 720, cell 0.05 and scale 0.6 give 10.8; a cell size of 0 counts as 0.01 and gives
      // 2.16.
      const float numerator = float(height) * std::max(0.01f, cellSize) * 0.5f * followPointScale;
      p.cut = {mode, upper, -1e9f, numerator};
      p.options[3] = followPointMax;
    } else {
      p.cut = {indoor ? 1.0f : 0.0f, ceilingZ, floorZ, 0};
      // Points are sized to cover one cell on screen: a cell of 0.05 at 720 pixels with a half
      // height of 3 gives 36 / 6 = 6, within 3.5 to 16.
      if (indoor && cellSize > 0 && indoorHalfHeight > 0)
        p.options[3] = std::clamp(cellSize * float(height) / (2 * indoorHalfHeight), 3.5f, 16.0f);
    }
    p.up = {followWorldUp[0], followWorldUp[1], followWorldUp[2], 0};
    p.tone = autoTone ? tone : Float4{0, 1, 1, 0};
    p.mvp = viewProjection();
    std::optional<InteriorGrid> grid;
    std::shared_ptr<const std::vector<uint8_t>> mask;
    {
      // The shared pointer copied here keeps the mask alive through the draw even if interiorMask
      // is replaced meanwhile.
      std::lock_guard lock(interiorLock);
      grid = interiorGrid;
      mask = interiorMask;
    }
    if (interiorOnly && grid && mask && grid->w > 0 && grid->h > 0 && grid->cell > 0 &&
        mask->size() >= size_t(grid->w) * size_t(grid->h)) {
      frame.interior.e1 = {grid->e1[0], grid->e1[1], grid->e1[2], 0};
      frame.interior.e2 = {grid->e2[0], grid->e2[1], grid->e2[2], 0};
      frame.interior.grid = {grid->a0, grid->b0, grid->cell, 1};
      frame.interior.dims = {uint32_t(grid->w), uint32_t(grid->h), 0, 0};
      frame.mask = mask;
    }
    for (const auto& chunk : pointChunks)
      if (chunk->count > 0) frame.chunks.emplace_back(chunk->storage.get(), chunk->count);
  }
  // Drawn outside the lock, so currentOutput waits only for the swap; if drawing throws, the
  // previous frame stays.
  device->render(frame, *buffer);
  std::lock_guard lock(outputLock);
  output = std::move(buffer);
}

}  // namespace quarlis::lumeno

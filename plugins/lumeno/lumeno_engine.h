#pragma once
// The plug-in's renderer: one per render session (and one inside each replay
// export). It keeps the cloud in fixed-size chunks of GPU-visible memory,
// shows it through one of four cameras and draws a frame after every change.
// Not synchronised: one thread at a time runs its operations (the session's
// serial queue); `output` and the interior fields are read elsewhere under
// their locks.
#include "plugins/lumeno/cloud_shading.h"
#include "plugins/lumeno/lumeno_error.h"
#include "plugins/lumeno/lumeno_value.h"
#include "plugins/lumeno/render_backend.h"
#include "plugins/lumeno/sky_mask.h"

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quarlis::lumeno {

inline constexpr float kInf = std::numeric_limits<float>::infinity();

// One chunk of the point store: slots 0 ..< count hold points.
class DoduzPointChunk {
 public:
  // Throws LumenoError unavailable when the memory cannot be had.
  DoduzPointChunk(RenderBackend& device, int64_t capacity) : storage(device.allocateChunk(capacity)) {}
  Point* buffer() const { return storage->points; }
  uint32_t& coloredCounter() const { return *storage->coloredCounter; }
  std::unique_ptr<ChunkStorage> storage;
  int64_t count = 0;
};

// The ground grid of the interior mask: a point p lies in column
// trunc((p·e1 − a0) / cell) and row trunc((p·e2 − b0) / cell).
struct InteriorGrid {
  Float3 e1{}, e2{};
  float a0 = 0, b0 = 0, cell = 0;
  int64_t w = 0, h = 0;
};

struct InteriorResult {
  std::shared_ptr<const std::vector<uint8_t>> mask;  // w × h bytes, 1 = shown
  InteriorGrid grid;
  double hiddenShare = 0;  // of the sampled points
};

class LumenoEngine;

// What a background job holds instead of the engine: cleared, under its
// lock, before the engine's members go.
struct EngineAnchor {
  explicit EngineAnchor(LumenoEngine* e) : engine(e) {}
  std::mutex lock;
  LumenoEngine* engine;
};

struct ColorSource {
  int64_t images = 0;
  int64_t points = 0;
};

// What a realignment search reads: the stored points when it was taken (the
// chunks kept alive) and the world fix then in force.
struct DoduzRealignSnapshot {
  std::vector<std::shared_ptr<DoduzPointChunk>> chunks;
  int64_t count = 0;
  int64_t chunkSize = 1;
  std::optional<std::array<double, 16>> fixOld;
};

struct RealignResult {
  std::array<double, 16> fix{};  // row-major, sender's raw frame -> stored map
  double inliers = 0;
  double rms = 0;
};

// The realignment's hash key of a position on a 0.06 m grid: three 21-bit
// cell indices. None when a coordinate lies outside the indexable range
// (about ±62.9 km) or is not finite.
std::optional<uint64_t> realignCellKey(double x, double y, double z);

// Seconds on the monotonic clock, the time base of the statistics.
double uptimeSeconds();

class LumenoEngine {
 public:
  using BackendFactory = std::function<std::unique_ptr<RenderBackend>()>;

  // Draws with OpenGL. Throws LumenoError (limits, no GPU) or gpu::GpuError
  // (a shader that does not compile, with GL's log).
  LumenoEngine(int64_t width, int64_t height, int64_t pointChunkSize);
  // Draws with the renderer the factory makes (the CPU reference in tests).
  LumenoEngine(int64_t width, int64_t height, int64_t pointChunkSize, const BackendFactory& backend);
  LumenoEngine(const LumenoEngine&) = delete;
  LumenoEngine& operator=(const LumenoEngine&) = delete;
  ~LumenoEngine();

  LumenoMap append(const std::vector<uint8_t>& xyz);
  LumenoMap append(const std::vector<uint8_t>& xyz, const std::optional<std::vector<uint8_t>>& rgb);
  LumenoMap reset();
  LumenoMap stats(double since) const;
  int64_t coloredTotal() const;
  void noteColorSource(const std::string& source, int64_t coloredBefore, int64_t images);

  // The whole store as a coloured-cloud PLY file, replaced atomically; the
  // statistics with "path" added.
  LumenoMap saveCloud(const std::string& path);
  // A saved cloud in place of the current one; on failure nothing changes.
  LumenoMap loadCloud(const std::string& path);
  // The metadata texts the next save writes.
  std::vector<std::string> colorMeta() const;

  // Colours the points a photo of the scanner's camera sees unoccluded
  // (JPEG, row-major cameraFromWorld, KB calibration); the statistics with
  // the sky step's keys added.
  LumenoMap colorize(const std::vector<uint8_t>& jpeg, const std::vector<double>& matrix,
                     const LumenoMap& calibration);
  // The depth and colour passes over every chunk; returns once both ran.
  void colorPasses(DoduzColorParams& params, const GpuTexture& camera, const GpuTexture& rejectMask);
  // The caller's cameraFromWorld moved onto the realigned world.
  std::vector<double> fixCameraMatrix(const std::vector<double>& matrix) const;
  struct CameraTextures {
    std::shared_ptr<GpuTexture> camera;
    std::shared_ptr<GpuTexture> rejectMask;
    LumenoMap skyStats;
  };
  // The photo's texture and its sky reject mask; `matrix` as the caller sent it.
  CameraTextures cameraTexture(const TextureImage& image, const std::vector<double>& matrix,
                               const LumenoMap& calibration);
  std::shared_ptr<GpuTexture> emptyRejectMask();
  // Colours the points that a decoded 360 preview frame (BGRA, two
  // fisheyes side by side) sees, from the 360 camera's cameraFromWorld.
  LumenoMap colorizeX4(const gpu::PixelBuffer& frame, const std::vector<double>& matrix);
  // Grey-world gains (red, green, blue) of the lower half of both lenses,
  // or none when too few near-neutral pixels were seen.
  std::optional<Float3> x4NeutralGains(const gpu::PixelBuffer& frame) const;
  // Samples the frame's brightness when the walker has moved; after 30
  // samples the cells that never changed become the operator mask.
  void learnX4Mask(const gpu::PixelBuffer& frame);
  // The operator mask of a W × H frame from the sums learned so far (255 =
  // reject), and how many of its cells it rejects.
  TextureImage x4MaskImage(int64_t W, int64_t H, int64_t& maskedCells) const;
  // Display levels, gamma and saturation from a sample of the coloured points.
  void estimateTone();
  // Whether more than 3000 points lie 0.8 to 4 m straight above the walker.
  void detectRoof();

  LumenoMap setView(const LumenoMap& view);
  Float4x4 viewProjection() const;
  void fitView();
  void setFollowCamera(const std::array<double, 3>& eye, const std::array<double, 3>& forward);
  void noteTrail(Float3 p);
  void estimateWorldUp();
  void updateIndoorFrame();
  void rebuildVisibleBounds();

  // A yaw-and-translation correction laying the source (sender's frame,
  // float triples) onto the snapshot's map, the pivot carried near the
  // target at the start; none when refused. Touches only the snapshot.
  static std::optional<RealignResult> computeRealign(const DoduzRealignSnapshot& snapshot,
                                                     const std::vector<uint8_t>& source,
                                                     const std::array<double, 3>& pivot,
                                                     const std::array<double, 3>& target);
  DoduzRealignSnapshot realignSnapshot() const;
  // Later points, colouring cameras and the follow eye go through the fix.
  void setWorldFix(const std::optional<std::array<double, 16>>& fix);

  void renderFrame();
  // The last finished frame (BGRA, top row first), held by the caller.
  std::shared_ptr<gpu::PixelBuffer> currentOutput() const;
  // Drops the pool: later frames fail as disposed.
  void disposeOutput();
  // Starts a computation of the interior mask in the background when the
  // points or the trail grew and enough time passed (at once when forced).
  void updateInteriorIfDue(bool force);
  // The ground cells seen from the trail without looking through a wall, on
  // the first `count` points; none without points or trail point on the grid,
  // or when memory runs out. Reads only point positions.
  static std::optional<InteriorResult> computeInterior(const std::vector<std::shared_ptr<DoduzPointChunk>>& chunks,
                                                       int64_t count, int64_t chunkSize,
                                                       const std::vector<Float3>& trail, Float3 up,
                                                       int64_t wallSlices);

  // The engine's state, read and written by the plug-in's operations.
  int64_t width = 0;
  int64_t height = 0;
  int64_t pointChunkSize = 0;
  std::unique_ptr<RenderBackend> device;
  std::vector<std::shared_ptr<DoduzPointChunk>> pointChunks;
  std::chrono::system_clock::time_point engineEpoch;
  Float3 x4Gains{1, 1, 1};
  bool x4WhiteBalance = true;
  float x4OcclAbs = 0.15f;
  float x4OcclRel = 0.05f;
  float x4RimMasked = 0.95f;
  bool x4Average = false;
  float x4WhiteBalanceForce = 0.5f;
  // How far, in degrees of the fisheye, the operator's outline sways beyond
  // the cells the learning finds static: the learned mask is grown by it.
  float x4MaskSway = 9.0f;
  std::unique_ptr<gpu::PixelBufferPool> pixelPool;
  mutable std::mutex outputLock;
  std::shared_ptr<gpu::PixelBuffer> output;
  int64_t count = 0;
  int64_t dropped = 0;
  Float3 minimum{kInf, kInf, kInf};
  Float3 maximum{-kInf, -kInf, -kInf};
  Float3 center{0, 0, 0};
  float yaw = -float(M_PI / 2);
  float pitch = 0.65f;
  float distance = 8;
  bool top = false;
  bool heightColors = false;
  bool autoFit = true;
  bool indoor = false;
  float ceilingZ = 0.35f;
  float floorZ = -kInf;
  float cellSize = 0;
  float zoom = 1;
  bool follow = false;
  Float3 followEye{0, 0, 0};
  bool interiorOnly = false;
  std::vector<Float3> interiorTrail;
  std::optional<InteriorGrid> interiorGrid;
  std::shared_ptr<const std::vector<uint8_t>> interiorMask;
  double interiorComputedAt = 0;
  int64_t interiorComputedCount = 0;
  double interiorHiddenShare = 0;
  double interiorLastCost = 0;
  int64_t interiorWallSlices = 2;
  bool interiorBusy = false;
  int64_t interiorGeneration = 0;
  mutable std::mutex interiorLock;
  float followYaw = 0;
  float followPitch = -0.15f;
  bool followFromCamera = false;
  float followYawOffset = 0;
  float followBack = 1.2f;
  float followUp = 0.6f;
  Float3 followWorldUp{0, 0, 1};
  Float3 followPan{0, 0, 0};
  bool followRoofForce = false;
  bool followRoofCut = false;
  bool roofDetected = false;
  float followPointMax = 4;
  float followPointScale = 0.6f;
  float followNear = 0.6f;
  bool autoTone = true;
  Float4 tone{0, 1, 1, 0};
  int64_t toneCountdown = 0;
  bool worldUpGiven = false;
  int64_t worldUpEstimatedAt = 0;
  int64_t visibleCount = 0;
  Float3 visibleMinimum{kInf, kInf, kInf};
  Float3 visibleMaximum{-kInf, -kInf, -kInf};
  Float3 indoorCenter{0, 0, 0};
  float indoorHalfHeight = 1;
  float indoorEyeDistance = 1;
  std::optional<std::array<float, 2>> indoorFocus;
  std::optional<float> indoorSpan;
  std::optional<std::vector<uint8_t>> appendRGB;
  std::optional<std::array<double, 16>> worldFixD;
  std::optional<std::array<float, 16>> worldFixF;
  std::optional<std::array<double, 16>> worldFixInvD;
  std::map<std::string, ColorSource> colorSources;
  std::shared_ptr<DoduzSkyMask> skyMask = std::make_shared<DoduzSkyMask>();
  std::shared_ptr<GpuTexture> emptySkyMask;
  std::unique_ptr<DepthGridStorage> cameraDepth;
  std::optional<Float3> followAnchor;
  bool followHeadingKnown = false;
  bool x4RearLens = true;
  std::vector<float> x4MaskSum;
  std::vector<float> x4MaskSq;
  int64_t x4MaskSamples = 0;
  std::optional<Float3> x4MaskLastEye;
  double x4MaskedShare = 0;
  std::shared_ptr<GpuTexture> x4MaskTexture;
  static constexpr int64_t x4MaskCell = 8;
  static constexpr int64_t x4MaskFrames = 30;
  std::shared_ptr<EngineAnchor> anchor = std::make_shared<EngineAnchor>(this);

 private:
  void init(const BackendFactory& backend);
  void widenVisible(Float3 p);
};

}  // namespace quarlis::lumeno

#pragma once
// The engine binding: libTalvex.so opened in this process and its C
// functions looked up by name. One binding per thread (each background
// worker builds its own at its first call); all bindings reach the one
// library and so share the engine's options, progress, open clouds.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <array>
#include <optional>
#include <vector>

namespace quarlis::app {

// Georeference of the last extraction.
struct GeoInfo {
  double lat0 = 0, lon0 = 0;  // degrees
  double alt0 = 0;            // metres
  double residual = 0;
  int nFixes = 0;
};

struct ColorInfo {
  double percent = 0;
  int64_t colored = 0, total = 0, framesUsed = 0, candidates = 0;
  int64_t rejOcclusion = 0, rejSky = 0, rejDark = 0, rejOutlier = 0;
};

struct SlamInfo {
  bool usedVaru = true;
  bool fallback = false;
  double matchedFrac = 1.0;
};

// Offset of the projected origin and metres per unit of the last projection.
struct CrsInfo {
  double e0 = 0, n0 = 0, unit = 1;
};

// An allocator whose resize leaves new elements uninitialised: cloud
// arrays are written whole by the engine right after they are sized.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept
  {
  }
  template <class U>
  void construct(U* p) noexcept
  {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args)
  {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <class T>
using CloudArray = std::vector<T, UninitAllocator<T>>;

// The user interface's own copy of (at most a budget of) a cloud's points.
struct CloudData {
  CloudArray<float> positions;  // x, y, z per point, metres
  CloudArray<uint8_t> colors;   // r, g, b per point
  int64_t count = 0;
  double min[3] = {0, 0, 0};  // bounds of the whole engine cloud
  double max[3] = {0, 0, 0};
  std::optional<CloudArray<float>> opacity;
  std::optional<CloudArray<uint8_t>> intensity;  // one per copied point when present
};

// A ground-control fit: RMS of the fitted pairs and of the check points,
// the similarity found and the residual of every pair.
struct GcpFitResult {
  double rms = 0;
  double scale = 1;
  double yawDeg = 0, rollDeg = 0, pitchDeg = 0;
  double checkRms = 0;
  int checkCount = 0;
  std::vector<double> residuals;  // dx, dy, dz per pair, fitted pairs first
  std::optional<int64_t> handle;  // the aligned cloud, when the fit was applied
  // Applied: where a point of the old cloud lies in the aligned one, as a
  // row-major 3 x 4 matrix (the cloud's trajectory moves with it).
  std::array<double, 12> moved{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
};

struct LoadedCloud {
  int64_t handle = -1;  // below 1 when opening failed
  CloudData data;
};

class Talvex {
 public:
  // The calling thread's binding, built at its first use. When opening or
  // building fails the error is thrown and the next call starts over.
  static Talvex& instance();
  // Opens the first candidate that loads; throws the "introuvable" error
  // listing every candidate when none does.
  static void* open();
  static void* open(const QStringList& candidates);
  // Beside the program, then by bare name, then (development builds only)
  // the build tree's engine folder.
  static QStringList candidates();
  // Tests point every later instance() at other libraries (an empty list
  // restores the default candidates).
  static void setCandidatesForTesting(const QStringList& candidates);

  // Looks the functions up in an opened library; throws naming a missing
  // required function.
  explicit Talvex(void* library);
  ~Talvex();
  Talvex(const Talvex&) = delete;
  Talvex& operator=(const Talvex&) = delete;

  // Status texts and progress.
  QString version();
  double progress();
  QString stage();
  QString notice();

  // Extraction options (process-wide in the engine).
  void setLoopClosure();
  void setLio();
  void setMinRange(double metres);
  void setVoxelSize(double metres);
  void setColorCameras(const QString& names);
  void setColorStep(double seconds);
  void setAutoLevel(bool on);
  void setFillGround(bool on);
  void setUseVaru(bool on);
  void setRestitch(bool on);
  void setColorSource(int source);
  void setExport360(bool on);
  void setSlamMode(int mode);

  // Extraction and its results.
  int64_t extractBag(const QString& lidarBag, bool colorize, bool georef);
  int64_t decodeAmap(const QString& path);
  bool varuAvailable();
  int slamChoice();
  std::optional<SlamInfo> slamInfo();
  std::optional<ColorInfo> colorInfo();
  std::optional<GeoInfo> geoInfo();
  double clockOffsetDays();
  int saveTrajectory(const QString& path);
  int saveStations(const QString& path);

  // Cloud files.
  int64_t openCloudFile(const QString& path);
  void closeCloud(int64_t handle);
  int64_t saveCloud(int64_t handle, const QString& path, int format, int xyzMode = 1);
  int64_t saveLas(int64_t handle, const QString& path, int epsg);
  int64_t exportE57(const QString& scanFolder, int64_t handle, const QString& path);
  // x, y, z; (0, 0, 0) for an unknown handle.
  std::vector<double> geoOffset(int64_t handle);

  // Coordinate reference systems.
  int projectCrs(int64_t handle, int method, double a, double invf, double p1, double p2, double p3, double p4,
                 double falseE, double falseN, double unit);
  std::optional<CrsInfo> crsInfo();

  // Datasets, tours, 360 photos.
  int exportColmap(const QString& lidarBag, const QString& outDir, int maxImages, int pinholeSize,
                   double pinholeFov);
  int64_t exportBrush(const QString& source, const QString& outDir);
  int64_t exportPhotos(const QString& imageBag, const QString& outDir);
  int buildTour(const QString& cloudPath, const QString& scanFolder, const QString& outFolder);
  int stitch360(const QString& photo, const QString& outPath, const QString& stitcherPath);
  int dumpImageFrames(const QString& imageBag, const QString& outDir);

  // Fixed stations and building model.
  bool fixedStationsDetect(const QString& folder);
  int64_t fixedStationsImport(const QString& folder, const QString& outPly, bool colorize);
  int64_t buildMaquette(const QString& cloudPath, const QString& tourFolder);
  int64_t buildMaillage(const QString& cloudPath, const QString& tourFolder);

  // Plans and panels: JSON text, none when the engine has none (or it
  // did not fit twice).
  std::optional<QString> plan2d(int64_t handle, int64_t refHandle = 0);
  std::optional<QString> plan2dLevel(int64_t handle, const QString& requestJson);
  std::optional<QString> surfacePanels(int64_t handle, int64_t refHandle = 0);

  // Screen-space edits. viewProj and matrix: at least 16 values, column-
  // major (a shorter list throws std::out_of_range before the engine is
  // called); polygon: x, y pairs and disks: x, y, r triples, in pixels.
  // Each edit answers a new handle, below 1 on failure.
  int64_t cropPolygon(int64_t handle, const std::vector<double>& viewProj, const std::vector<double>& polygon,
                      double viewW, double viewH);
  int64_t countPolygon(int64_t handle, const std::vector<double>& viewProj, const std::vector<double>& polygon,
                       double viewW, double viewH);
  int64_t transformPolygon(int64_t handle, const std::vector<double>& viewProj, const std::vector<double>& polygon,
                           const std::vector<double>& matrix, double viewW, double viewH);
  // first, end: fractions of the point count.
  int64_t transformRange(int64_t handle, const std::vector<double>& matrix, double first, double end);
  // axis below 0: no band; otherwise only points with lo <= coordinate <= hi.
  int64_t eraseDisks(int64_t handle, const std::vector<double>& viewProj, const std::vector<double>& disks,
                     double viewW, double viewH, int axis = -1, double lo = 0, double hi = 0);

  // Slices (always along z), levelling, exports of the viewer.
  int64_t slice(int64_t handle, double centre, double halfThickness);
  int64_t slicePlane(int64_t handle, double a, double b, double c, double d, double halfThickness);
  int64_t relevel(int64_t handle, double upX, double upY, double upZ);
  // `trajectory`: the cloud's TUM trajectory, whose frame the cloud is in.
  int64_t relevelFromBag(int64_t handle, const QString& lidarBag, const QString& trajectory = {});
  int64_t saveSplatLight(int64_t handle, const QString& path, int maxPoints);
  // src, dst: x, y, z per point; model 0 yaw only, 1 rigid, 2 similarity.
  // None when fewer than two pairs or the engine's fit fails.
  std::optional<GcpFitResult> gcpAlign(int64_t handle, const std::vector<double>& src, const std::vector<double>& dst,
                                       bool apply, int model, int nFit);

  // The software point projector: the caller owns the arrays; only call
  // these when projectorAvailable().
  int64_t projCreate(const float* xyz, const uint8_t* rgb, int64_t count);
  void projFree(int64_t projector);
  void projSetIntensity(int64_t projector, const uint8_t* bytes);
  void projSetAlive(int64_t projector, const uint8_t* mask);
  void projSetOpacity(int64_t projector, const float* opacity);
  int64_t projFrame(int64_t projector, const double* viewProj, float w, float h, int stride, int mode, int classes,
                    float q1, float q2, float q3, float zmin, float zspan, float splatCull, float* outXY,
                    int32_t* outCounts, double* outSums, int nb);

  // Image bags of the walk replay (0 on any failure, a missing function
  // included) and the fly-through render (0 success, -2 output not
  // writable, -1 unknown or empty cloud).
  int imageBagIndex(const QString& imageBag, const QString& indexPath);
  int imageBagRead(const QString& imageBag, int64_t chunkLength, int64_t chunkSize, int64_t chunkStart,
                   bool compressed, int64_t innerOffset, int64_t length, char* outJpeg);
  int64_t cinemaRender(int64_t handle, const QString& framesPath, int style);

  // Cloud copies.
  CloudData fillCloud(int64_t handle, int64_t maxN = 1'500'000);
  int64_t cloudCount(int64_t handle);
  std::vector<double> cloudBounds(int64_t handle);
  bool projectorAvailable() const;
  int64_t cpuCap() const;

  // Lookups of lazily resolved functions made so far (they are retried
  // while missing).
  int lazyLookups() const { return m_lazyLookups; }

  struct Functions;

 private:
  void* lookupLazy(const char* name);
  std::optional<QString> longText(int32_t capacity, const std::function<int32_t(char*, int32_t)>& call);

  void* m_library;
  std::unique_ptr<Functions> m_f;
  int m_lazyLookups = 0;
};

}  // namespace quarlis::app

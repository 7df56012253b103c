/*
 * Loads the engine's shared library, looks up its C functions by name and wraps them in methods
 * that take Qt and standard types. instance gives each thread its own binding: open tries the
 * candidate paths, then the constructor fills the function table and throws when a required
 * function is absent. Optional functions stay null, and several wrappers answer for them with a
 * fallback value; a few are looked up at first use. The loaded library itself is one for the whole
 * process, so only the function table is per thread.
 */
#include "app/ffi/talvex.h"

#include "platform/app_folders.h"
#include "engine/include/talvex.h"

#include <QFile>

#include <dlfcn.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>

namespace quarlis::app {
namespace {

using i32 = int32_t;
using i64 = int64_t;
using u8 = uint8_t;

// Guards testCandidates, since any thread may read the list through instance() while a test
// replaces it.
std::mutex candidatesMutex;
QStringList testCandidates;

// A native NUL-terminated UTF-8 copy that lives for one call.
struct CStr {
  // As a temporary argument the copy lives until the full call expression ends; a pointer kept
  // beyond that would dangle.
  explicit CStr(const QString& s) : bytes(s.toUtf8()) {}
  operator char*() { return bytes.data(); }
  QByteArray bytes;
};

}  // namespace

// The required functions, in lookup order; the optional groups sit at their
// place in that order (see the constructor). Functions the header declares
// are bound with its exact types; the others with their documented ones.
struct Talvex::Functions {
  // Taking the type from the header means that a changed signature shows up as a compile error at
  // the wrapper, not as a call with wrong arguments.
  decltype(&::doduz_version) version = nullptr;
  decltype(&::doduz_progress) progress = nullptr;
  decltype(&::doduz_stage) stage = nullptr;
  decltype(&::doduz_notice) notice = nullptr;
  decltype(&::doduz_cinema_render) cinema = nullptr;
  decltype(&::doduz_open_cloud_file) openFile = nullptr;
  decltype(&::doduz_extract_bag) extractBag = nullptr;
  // group A
  i32 (*fixedDetect)(const char*) = nullptr;
  // Written out by hand: the cast from dlsym checks nothing, so a change of this signature in the
  // engine must be repeated here.
  i64 (*fixedImport)(const char*, const char*, i32) = nullptr;
  // group B
  i64 (*buildMaquette)(const char*, const char*) = nullptr;
  i64 (*buildMaillage)(const char*, const char*) = nullptr;
  decltype(&::doduz_cloud_count) count = nullptr;
  decltype(&::doduz_cloud_bounds) bounds = nullptr;
  decltype(&::doduz_cloud_fill) fill = nullptr;
  decltype(&::doduz_cloud_intensity) fillIntensity = nullptr;
  decltype(&::doduz_save_cloud) save = nullptr;
  decltype(&::doduz_save_splat_light) saveSplatLight = nullptr;
  decltype(&::doduz_geo_offset) geoOffset = nullptr;
  decltype(&::doduz_save_las) saveLas = nullptr;
  decltype(&::doduz_gcp_align) gcpAlign = nullptr;
  // group C
  decltype(&::doduz_set_color_source) setColorSource = nullptr;
  decltype(&::doduz_save_trajectory) saveTraj = nullptr;
  // groups D, E, F
  decltype(&::doduz_save_stations) saveStations = nullptr;
  i32 (*buildTour)(const char*, const char*, const char*) = nullptr;
  i32 (*stitch360)(const char*, const char*, i32, const char*) = nullptr;
  decltype(&::doduz_decode_amap) decodeAmap = nullptr;
  decltype(&::doduz_crop_polygon) crop = nullptr;
  decltype(&::doduz_count_polygon) countPoly = nullptr;
  decltype(&::doduz_transform_polygon) transformPoly = nullptr;
  decltype(&::doduz_transform_range) transformRange = nullptr;
  decltype(&::doduz_slice) slice = nullptr;
  decltype(&::doduz_slice_dir) sliceDir = nullptr;
  decltype(&::doduz_slice_plane) slicePlane = nullptr;
  decltype(&::doduz_relevel) relevel = nullptr;
  decltype(&::doduz_relevel_from_bag) relevelFromBag = nullptr;
  decltype(&::doduz_relevel_from_bag_trajectory) relevelFromBagTrajectory = nullptr;
  decltype(&::doduz_plan2d) plan2d = nullptr;
  decltype(&::doduz_plan2d_ref) plan2dRef = nullptr;
  decltype(&::doduz_plan2d_level) plan2dLevel = nullptr;
  // group G
  decltype(&::doduz_proj_create) projCreate = nullptr;
  decltype(&::doduz_proj_free) projFree = nullptr;
  decltype(&::doduz_proj_set_intensity) projSetIntensity = nullptr;
  decltype(&::doduz_proj_set_alive) projSetAlive = nullptr;
  decltype(&::doduz_proj_set_opacity) projSetOpacity = nullptr;
  decltype(&::doduz_proj_frame) projFrame = nullptr;
  decltype(&::doduz_surface_panels) surfacePanels = nullptr;
  decltype(&::doduz_set_loop_closure) setLoop = nullptr;
  decltype(&::doduz_set_lio) setLio = nullptr;
  decltype(&::doduz_set_min_range) setMinRange = nullptr;
  decltype(&::doduz_set_voxel_size) setVoxelSize = nullptr;
  decltype(&::doduz_set_color_cameras) setColorCameras = nullptr;
  decltype(&::doduz_set_color_step) setColorStep = nullptr;
  decltype(&::doduz_set_auto_level) setAutoLevel = nullptr;
  decltype(&::doduz_set_fill_ground) setFillGround = nullptr;
  decltype(&::doduz_set_use_varu) setUseVaru = nullptr;
  decltype(&::doduz_set_restitch) setRestitch = nullptr;
  decltype(&::doduz_erase_disks) erase = nullptr;
  decltype(&::doduz_erase_disks_band) eraseBand = nullptr;
  decltype(&::doduz_close_cloud) close = nullptr;
  decltype(&::doduz_export_photos) photos = nullptr;
  decltype(&::doduz_export_e57) exportE57 = nullptr;
  decltype(&::doduz_export_brush) brush = nullptr;
  decltype(&::doduz_extract_bag_geo) extractBagGeo = nullptr;
  decltype(&::doduz_geo_info) geoInfo = nullptr;
  decltype(&::doduz_color_info) colorInfo = nullptr;
  decltype(&::doduz_slam_info) slamInfo = nullptr;
  decltype(&::doduz_clock_offset_days) clockOffsetDays = nullptr;
  decltype(&::doduz_project_crs) projectCrs = nullptr;
  decltype(&::doduz_crs_info) crsInfo = nullptr;
  decltype(&::doduz_export_colmap) exportColmap = nullptr;
  // lazily resolved
  decltype(&::doduz_varu_available) varuAvailable = nullptr;
  decltype(&::doduz_set_export_360) setExport360 = nullptr;
  decltype(&::doduz_set_slam_mode) setSlamMode = nullptr;
  decltype(&::doduz_slam_choice) slamChoice = nullptr;
  i32 (*imageBagIndex)(const char*, const char*) = nullptr;
  i32 (*imageBagRead)(const char*, i64, i64, i32, i64, i64, i64, char*) = nullptr;
  i32 (*dumpImageFrames)(const char*, const char*, i32) = nullptr;
};

QStringList Talvex::candidates()
{
  {
    // A test list replaces the normal candidates instead of going before them. The lock covers the
    // copy that is returned.
    std::lock_guard lock(candidatesMutex);
    if (!testCandidates.isEmpty())
      return testCandidates;
  }
  // The copy beside the program wins. The bare name has no slash, so dlopen looks for it along the
  // system's library search path.
  QStringList list{platform::programFolder() + "/libTalvex.so", QStringLiteral("libTalvex.so")};
#ifdef QUARLIS_ENGINE_BUILD_DIR
  // Development builds only: the engine as built in this source tree.
  list << QStringLiteral(QUARLIS_ENGINE_BUILD_DIR "/libTalvex.so");
#endif
  return list;
}

void Talvex::setCandidatesForTesting(const QStringList& candidates)
{
  std::lock_guard lock(candidatesMutex);
  // An empty list restores the normal candidates. A thread that already has its instance keeps the
  // library it opened.
  testCandidates = candidates;
}

void* Talvex::open() { return open(candidates()); }

// The first candidate that loads wins. RTLD_NOW resolves the library's undefined functions at
// once, so a library with an unmet dependency fails here and the next path gets its turn, where
// lazy binding would fail at some later call. RTLD_LOCAL keeps its symbols from being used to
// resolve those of libraries loaded later.
void* Talvex::open(const QStringList& candidates)
{
  for (const QString& c : candidates)
    if (void* lib = ::dlopen(QFile::encodeName(c).constData(), RTLD_NOW | RTLD_LOCAL))
      return lib;
  throw std::runtime_error(
      ("Moteur Talvex introuvable. Chemins essayés : [" + candidates.join(QStringLiteral(", ")) + "]").toStdString());
}

Talvex& Talvex::instance()
{
  // The binding is destroyed when its thread ends, so the reference must not outlive the thread.
  // When open or the constructor throws, the slot stays empty and the next call tries again.
  thread_local std::unique_ptr<Talvex> slot;
  if (!slot)
    slot = std::make_unique<Talvex>(open());
  return *slot;
}

namespace {

// Binds a required function or throws. The leading dlerror call clears any older error, so the
// text read after a failed lookup belongs to this name.
template <class F>
void need(void* lib, F& f, const char* name)
{
  ::dlerror();
  void* p = ::dlsym(lib, name);
  if (!p) {
    const char* err = ::dlerror();
    throw std::runtime_error(err ? err : (std::string("symbole introuvable : ") + name));
  }
  f = reinterpret_cast<F>(p);
}

// One optional group: functions bound in order, the first missing one ends
// the group (those after it stay absent).
struct Group {
  // Start each group from a fresh Group: once ok is false, every later bind in the same chain is
  // skipped, even for functions the library does have.
  void* lib;
  bool ok = true;
  template <class F>
  Group& bind(F& f, const char* name)
  {
    if (!ok)
      return *this;
    if (void* p = ::dlsym(lib, name))
      f = reinterpret_cast<F>(p);
    else
      ok = false;
    return *this;
  }
};

}  // namespace

// The table is complete or the constructor throws; a half-filled binding never reaches a caller.
// What is wrapped in Group may stay null, so its wrapper has to test the pointer or state a
// precondition.
Talvex::Talvex(void* library) : m_library(library), m_f(std::make_unique<Functions>())
{
  Functions& f = *m_f;
  void* l = library;
  need(l, f.version, "doduz_version");
  need(l, f.progress, "doduz_progress");
  need(l, f.stage, "doduz_stage");
  need(l, f.notice, "doduz_notice");
  need(l, f.cinema, "doduz_cinema_render");
  need(l, f.openFile, "doduz_open_cloud_file");
  need(l, f.extractBag, "doduz_extract_bag");
  // Import follows detect in one group: an engine without detect also leaves fixedImport null, and
  // fixedStationsImport then answers -99.
  Group{l}.bind(f.fixedDetect, "doduz_fixed_stations_detect").bind(f.fixedImport, "doduz_fixed_stations_import");
  Group{l}.bind(f.buildMaquette, "doduz_build_maquette").bind(f.buildMaillage, "doduz_build_maillage");
  need(l, f.count, "doduz_cloud_count");
  need(l, f.bounds, "doduz_cloud_bounds");
  need(l, f.fill, "doduz_cloud_fill");
  need(l, f.fillIntensity, "doduz_cloud_intensity");
  need(l, f.save, "doduz_save_cloud");
  need(l, f.saveSplatLight, "doduz_save_splat_light");
  need(l, f.geoOffset, "doduz_geo_offset");
  need(l, f.saveLas, "doduz_save_las");
  need(l, f.gcpAlign, "doduz_gcp_align");
  Group{l}.bind(f.setColorSource, "doduz_set_color_source");
  need(l, f.saveTraj, "doduz_save_trajectory");
  Group{l}.bind(f.saveStations, "doduz_save_stations");
  Group{l}.bind(f.buildTour, "doduz_build_tour");
  Group{l}.bind(f.stitch360, "doduz_stitch_360");
  need(l, f.decodeAmap, "doduz_decode_amap");
  need(l, f.crop, "doduz_crop_polygon");
  need(l, f.countPoly, "doduz_count_polygon");
  need(l, f.transformPoly, "doduz_transform_polygon");
  need(l, f.transformRange, "doduz_transform_range");
  need(l, f.slice, "doduz_slice");
  need(l, f.sliceDir, "doduz_slice_dir");
  need(l, f.slicePlane, "doduz_slice_plane");
  need(l, f.relevel, "doduz_relevel");
  need(l, f.relevelFromBag, "doduz_relevel_from_bag");
  Group{l}.bind(f.relevelFromBagTrajectory, "doduz_relevel_from_bag_trajectory");
  need(l, f.plan2d, "doduz_plan2d");
  need(l, f.plan2dRef, "doduz_plan2d_ref");
  need(l, f.plan2dLevel, "doduz_plan2d_level");
  // projFrame is bound last, so a non-null projFrame proves that the whole group is there. Without
  // doduz_proj_set_opacity, for example, projCreate is bound but projFrame stays null, and
  // projectorAvailable() is false. A function added to the group must go before projFrame to keep
  // this true.
  Group{l}
      .bind(f.projCreate, "doduz_proj_create")
      .bind(f.projFree, "doduz_proj_free")
      .bind(f.projSetIntensity, "doduz_proj_set_intensity")
      .bind(f.projSetAlive, "doduz_proj_set_alive")
      .bind(f.projSetOpacity, "doduz_proj_set_opacity")
      .bind(f.projFrame, "doduz_proj_frame");
  need(l, f.surfacePanels, "doduz_surface_panels");
  need(l, f.setLoop, "doduz_set_loop_closure");
  need(l, f.setLio, "doduz_set_lio");
  need(l, f.setMinRange, "doduz_set_min_range");
  need(l, f.setVoxelSize, "doduz_set_voxel_size");
  need(l, f.setColorCameras, "doduz_set_color_cameras");
  need(l, f.setColorStep, "doduz_set_color_step");
  need(l, f.setAutoLevel, "doduz_set_auto_level");
  need(l, f.setFillGround, "doduz_set_fill_ground");
  need(l, f.setUseVaru, "doduz_set_use_varu");
  need(l, f.setRestitch, "doduz_set_restitch");
  need(l, f.erase, "doduz_erase_disks");
  need(l, f.eraseBand, "doduz_erase_disks_band");
  need(l, f.close, "doduz_close_cloud");
  need(l, f.photos, "doduz_export_photos");
  need(l, f.exportE57, "doduz_export_e57");
  need(l, f.brush, "doduz_export_brush");
  need(l, f.extractBagGeo, "doduz_extract_bag_geo");
  need(l, f.geoInfo, "doduz_geo_info");
  need(l, f.colorInfo, "doduz_color_info");
  need(l, f.slamInfo, "doduz_slam_info");
  need(l, f.clockOffsetDays, "doduz_clock_offset_days");
  need(l, f.projectCrs, "doduz_project_crs");
  need(l, f.crsInfo, "doduz_crs_info");
  need(l, f.exportColmap, "doduz_export_colmap");
}

// The library stays open: other bindings and engine threads use it.
Talvex::~Talvex() = default;

void* Talvex::lookupLazy(const char* name)
{
  // Counts the lookups made, found or not.
  ++m_lazyLookups;
  return ::dlsym(m_library, name);
}

namespace {

// Reads a short text the engine writes into a buffer. The engine is told `capacity`, which must
// not exceed bufferSize. The zeroed buffer and the bounded strnlen give an empty text when nothing
// is written, and stop at the buffer's end when no NUL is found. The engine's return value is not
// used.
QString shortText(int bufferSize, int32_t capacity, i32 (*fn)(char*, i32))
{
  std::vector<char> buf(size_t(bufferSize), 0);
  fn(buf.data(), capacity);
  return QString::fromUtf8(buf.data(), qsizetype(::strnlen(buf.data(), buf.size())));
}

template <class F>
bool lazy(Talvex* self, void* (Talvex::*lookup)(const char*), F& f, const char* name)
{
  // A found pointer is kept, so the lookup happens once. A failed one is not remembered: the name
  // is looked up again at every call.
  if (!f)
    f = reinterpret_cast<F>((self->*lookup)(name));
  return f != nullptr;
}

}  // namespace

#define TALVEX_LAZY(member, name) lazy(this, &Talvex::lookupLazy, m_f->member, name)

// The engine is told 64 bytes although the buffer holds 512, so an engine that keeps to its
// capacity gives at most 63 bytes and a NUL.
QString Talvex::version() { return shortText(512, 64, m_f->version); }
double Talvex::progress() { return m_f->progress(); }
QString Talvex::stage() { return shortText(32, 32, m_f->stage); }
QString Talvex::notice() { return shortText(512, 512, m_f->notice); }

void Talvex::setLoopClosure() { m_f->setLoop(1); }
void Talvex::setLio() { m_f->setLio(1); }
void Talvex::setMinRange(double metres) { m_f->setMinRange(metres); }
void Talvex::setVoxelSize(double metres) { m_f->setVoxelSize(metres); }
void Talvex::setColorCameras(const QString& names) { m_f->setColorCameras(CStr(names)); }
void Talvex::setColorStep(double seconds) { m_f->setColorStep(seconds); }
void Talvex::setAutoLevel(bool on) { m_f->setAutoLevel(on ? 1 : 0); }
void Talvex::setFillGround(bool on) { m_f->setFillGround(on ? 1 : 0); }
void Talvex::setUseVaru(bool on) { m_f->setUseVaru(on ? 1 : 0); }
void Talvex::setRestitch(bool on) { m_f->setRestitch(on ? 1 : 0); }
void Talvex::setColorSource(int source)
{
  // Without the function the setting has no effect, and the caller is not told.
  if (m_f->setColorSource)
    m_f->setColorSource(source);
}
void Talvex::setExport360(bool on)
{
  if (TALVEX_LAZY(setExport360, "doduz_set_export_360"))
    m_f->setExport360(on ? 1 : 0);
}
void Talvex::setSlamMode(int mode)
{
  if (TALVEX_LAZY(setSlamMode, "doduz_set_slam_mode"))
    m_f->setSlamMode(mode);
}

int64_t Talvex::extractBag(const QString& lidarBag, bool colorize, bool georef)
{
  CStr bag(lidarBag);
  // Georeferencing is a separate entry point of the engine; the plain one is called when it is not
  // asked for.
  return georef ? m_f->extractBagGeo(bag, colorize ? 1 : 0, 1) : m_f->extractBag(bag, colorize ? 1 : 0);
}
int64_t Talvex::decodeAmap(const QString& path) { return m_f->decodeAmap(CStr(path)); }

bool Talvex::varuAvailable()
{
  // An engine that cannot be asked counts as available; one that can must answer exactly 1.
  if (!TALVEX_LAZY(varuAvailable, "doduz_varu_available"))
    return true;
  return m_f->varuAvailable() == 1;
}

int Talvex::slamChoice()
{
  // 0 stands for an engine without this function, and also for an engine that answers 0 itself.
  if (!TALVEX_LAZY(slamChoice, "doduz_slam_choice"))
    return 0;
  return m_f->slamChoice();
}

std::optional<SlamInfo> Talvex::slamInfo()
{
  double out[3] = {0, 0, 0};
  // Only a return of 1 means that the numbers were filled in. Flags travel as doubles, so 0.5
  // separates off from on.
  if (m_f->slamInfo(out) != 1)
    return std::nullopt;
  return SlamInfo{out[0] > 0.5, out[1] > 0.5, out[2]};
}

std::optional<ColorInfo> Talvex::colorInfo()
{
  double o[9] = {};
  if (m_f->colorInfo(o) != 1)
    return std::nullopt;
  // The engine hands counts over as doubles, which hold whole numbers exactly up to 2^53; the
  // casts drop any fraction.
  return ColorInfo{o[0],       int64_t(o[1]), int64_t(o[2]), int64_t(o[3]), int64_t(o[4]),
                   int64_t(o[5]), int64_t(o[6]), int64_t(o[7]), int64_t(o[8])};
}

std::optional<GeoInfo> Talvex::geoInfo()
{
  double o[6] = {};
  if (m_f->geoInfo(o) != 1)
    return std::nullopt;
  // o[0] is not passed on. With the test engine's numbers the result is {48.8566, 2.3522, 35.5,
  // 0.0125, 42}.
  return GeoInfo{o[1], o[2], o[3], o[4], int(o[5])};
}

double Talvex::clockOffsetDays() { return m_f->clockOffsetDays(); }
int Talvex::saveTrajectory(const QString& path) { return m_f->saveTraj(CStr(path)); }
int Talvex::saveStations(const QString& path) { return m_f->saveStations ? m_f->saveStations(CStr(path)) : -1; }

int64_t Talvex::openCloudFile(const QString& path) { return m_f->openFile(CStr(path)); }
// The binding keeps no list of open handles and its destructor closes none, so whoever receives a
// handle has to close it.
void Talvex::closeCloud(int64_t handle) { m_f->close(handle); }
int64_t Talvex::saveCloud(int64_t handle, const QString& path, int format, int xyzMode)
{
  return m_f->save(handle, CStr(path), format, xyzMode);
}
int64_t Talvex::saveLas(int64_t handle, const QString& path, int epsg) { return m_f->saveLas(handle, CStr(path), epsg); }
int64_t Talvex::exportE57(const QString& scanFolder, int64_t handle, const QString& path)
{
  CStr folder(scanFolder), out(path);
  return m_f->exportE57(folder, handle, out, 5.0);
}

std::vector<double> Talvex::geoOffset(int64_t handle)
{
  std::vector<double> out(3, 0.0);
  // Returns fresh zeros on failure, so a partly written result is dropped. The caller cannot tell
  // a failure from an offset of zero.
  if (m_f->geoOffset(handle, out.data()) < 0)
    return {0.0, 0.0, 0.0};
  return out;
}

int Talvex::projectCrs(int64_t handle, int method, double a, double invf, double p1, double p2, double p3, double p4,
                       double falseE, double falseN, double unit)
{
  return m_f->projectCrs(handle, method, a, invf, p1, p2, p3, p4, falseE, falseN, unit);
}

std::optional<CrsInfo> Talvex::crsInfo()
{
  double o[4] = {};
  if (m_f->crsInfo(o) != 1)
    return std::nullopt;
  // As in geoInfo, o[0] is left out and the result starts at o[1].
  return CrsInfo{o[1], o[2], o[3]};
}

int Talvex::exportColmap(const QString& lidarBag, const QString& outDir, int maxImages, int pinholeSize,
                         double pinholeFov)
{
  CStr bag(lidarBag), out(outDir);
  // The engine takes the field of view before the size, the reverse of this method's order. Both
  // are numbers that convert silently, so a swap would still compile.
  return m_f->exportColmap(bag, out, maxImages, 200000, pinholeFov, pinholeSize);
}
int64_t Talvex::exportBrush(const QString& source, const QString& outDir)
{
  CStr src(source), out(outDir);
  return m_f->brush(src, out);
}
int64_t Talvex::exportPhotos(const QString& imageBag, const QString& outDir)
{
  CStr bag(imageBag), out(outDir);
  return m_f->photos(bag, out);
}
int Talvex::buildTour(const QString& cloudPath, const QString& scanFolder, const QString& outFolder)
{
  // -1 stands for an engine without the function, so the caller needs no check of its own before
  // the call.
  if (!m_f->buildTour)
    return -1;
  CStr cloud(cloudPath), scan(scanFolder), out(outFolder);
  return m_f->buildTour(cloud, scan, out);
}
int Talvex::stitch360(const QString& photo, const QString& outPath, const QString& stitcherPath)
{
  if (!m_f->stitch360)
    return -1;
  CStr in(photo), out(outPath), stitcher(stitcherPath);
  return m_f->stitch360(in, out, 5760, stitcher);
}
int Talvex::dumpImageFrames(const QString& imageBag, const QString& outDir)
{
  // 0 covers both an engine without this function and a dump that wrote no frame.
  if (!TALVEX_LAZY(dumpImageFrames, "doduz_dump_image_frames"))
    return 0;
  CStr bag(imageBag), out(outDir);
  return m_f->dumpImageFrames(bag, out, 3);
}

bool Talvex::fixedStationsDetect(const QString& folder)
{
  return m_f->fixedDetect && m_f->fixedDetect(CStr(folder)) == 1;
}
int64_t Talvex::fixedStationsImport(const QString& folder, const QString& outPly, bool colorize)
{
  // -99 marks an absent function. It differs from failures of the import itself, such as the -4
  // the test engine gives for a path it cannot write.
  if (!m_f->fixedImport)
    return -99;
  CStr in(folder), out(outPly);
  return m_f->fixedImport(in, out, colorize ? 1 : 0);
}
int64_t Talvex::buildMaquette(const QString& cloudPath, const QString& tourFolder)
{
  if (!m_f->buildMaquette)
    return -99;
  CStr cloud(cloudPath), tour(tourFolder);
  return m_f->buildMaquette(cloud, tour);
}
int64_t Talvex::buildMaillage(const QString& cloudPath, const QString& tourFolder)
{
  if (!m_f->buildMaillage)
    return -99;
  CStr cloud(cloudPath), tour(tourFolder);
  return m_f->buildMaillage(cloud, tour);
}

// Returns a text of unknown length, or nothing when the engine answers with a negative number. A
// retry repeats the engine's whole computation, so the starting capacity should fit the usual
// text. At most two calls are made: a text that has grown past the second buffer in the meantime
// also gives nothing.
std::optional<QString> Talvex::longText(int32_t capacity, const std::function<int32_t(char*, int32_t)>& call)
{
  // The engine returns the full length: a text that did not fit is asked
  // for once more with room for it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<char> buf(size_t(capacity), 0);
    const int32_t len = call(buf.data(), capacity);
    if (len < 0)
      return std::nullopt;
    // Strictly less, because the closing NUL needs a byte too: a length of 1,048,576 does not fit
    // the same capacity, and the second call gets 1,048,577.
    if (len < capacity)
      return QString::fromUtf8(buf.data(), len);
    // One more than this would overflow the 32-bit capacity.
    if (len == INT32_MAX)
      return std::nullopt;
    capacity = len + 1;
  }
  return std::nullopt;
}

std::optional<QString> Talvex::plan2d(int64_t handle, int64_t refHandle)
{
  // A reference below 1 means none, and the call without a reference is used.
  if (refHandle < 1)
    return longText(1 << 20, [&](char* buf, int32_t cap) { return m_f->plan2d(handle, buf, cap); });
  return longText(1 << 20, [&](char* buf, int32_t cap) { return m_f->plan2dRef(handle, refHandle, buf, cap); });
}

std::optional<QString> Talvex::plan2dLevel(int64_t handle, const QString& requestJson)
{
  // Named, not a temporary, because longText may call the engine twice and the text must last
  // through both.
  CStr request(requestJson);
  return longText(1 << 20, [&](char* buf, int32_t cap) { return m_f->plan2dLevel(handle, request, buf, cap); });
}

std::optional<QString> Talvex::surfacePanels(int64_t handle, int64_t refHandle)
{
  // Starts at 8 MiB where the plans start at 1 MiB.
  return longText(8 << 20, [&](char* buf, int32_t cap) { return m_f->surfacePanels(handle, refHandle, buf, cap); });
}

namespace {

// The caller's doubles as the engine's floats: a 4 × 4 matrix (the first
// 16 values; fewer is a range error) or a whole list.
std::vector<float> matrix16(const std::vector<double>& m, const char* what)
{
  // Without this check the copy below would read past the end of a short list. Values after the
  // sixteenth are ignored.
  if (m.size() < 16)
    throw std::out_of_range(std::string(what) + " : 16 valeurs attendues, " + std::to_string(m.size()) + " reçues");
  return std::vector<float>(m.begin(), m.begin() + 16);
}

std::vector<float> floats(const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); }

// Vertices or disks in a list: whole groups only, within 32 bits.
int32_t groups(const std::vector<double>& v, size_t per) { return int32_t(std::min<size_t>(v.size() / per, INT32_MAX)); }

}  // namespace

int64_t Talvex::cropPolygon(int64_t handle, const std::vector<double>& viewProj, const std::vector<double>& polygon,
                            double viewW, double viewH)
{
  // The float copies are named because the engine gets bare pointers into them, which must stay
  // valid until it returns.
  const auto vp = matrix16(viewProj, "matrice de vue");
  const auto poly = floats(polygon);
  return m_f->crop(handle, vp.data(), poly.data(), groups(polygon, 2), float(viewW), float(viewH), 1);
}

int64_t Talvex::countPolygon(int64_t handle, const std::vector<double>& viewProj, const std::vector<double>& polygon,
                             double viewW, double viewH)
{
  const auto vp = matrix16(viewProj, "matrice de vue");
  const auto poly = floats(polygon);
  return m_f->countPoly(handle, vp.data(), poly.data(), groups(polygon, 2), float(viewW), float(viewH));
}

int64_t Talvex::transformPolygon(int64_t handle, const std::vector<double>& viewProj,
                                 const std::vector<double>& polygon, const std::vector<double>& matrix, double viewW,
                                 double viewH)
{
  const auto vp = matrix16(viewProj, "matrice de vue");
  // Each matrix is checked under its own name, so the error tells which of the two was too short.
  const auto m = matrix16(matrix, "matrice de transformation");
  const auto poly = floats(polygon);
  return m_f->transformPoly(handle, vp.data(), poly.data(), groups(polygon, 2), float(viewW), float(viewH), m.data());
}

int64_t Talvex::transformRange(int64_t handle, const std::vector<double>& matrix, double first, double end)
{
  const auto m = matrix16(matrix, "matrice de transformation");
  return m_f->transformRange(handle, first, end, m.data());
}

int64_t Talvex::eraseDisks(int64_t handle, const std::vector<double>& viewProj, const std::vector<double>& disks,
                           double viewW, double viewH, int axis, double lo, double hi)
{
  const auto vp = matrix16(viewProj, "matrice de vue");
  const auto d = floats(disks);
  // A disk takes three values, where a polygon vertex takes two.
  const int32_t n = groups(disks, 3);
  // A negative axis means no band: lo and hi are then ignored and the erasure is not limited along
  // an axis.
  if (axis < 0)
    return m_f->erase(handle, vp.data(), d.data(), n, float(viewW), float(viewH));
  return m_f->eraseBand(handle, vp.data(), d.data(), n, float(viewW), float(viewH), axis, float(lo), float(hi));
}

int64_t Talvex::slice(int64_t handle, double centre, double halfThickness)
{
  return m_f->slice(handle, 2, float(centre), float(halfThickness));
}

int64_t Talvex::slicePlane(int64_t handle, double a, double b, double c, double d, double halfThickness)
{
  return m_f->slicePlane(handle, float(a), float(b), float(c), float(d), float(halfThickness));
}

int64_t Talvex::relevel(int64_t handle, double upX, double upY, double upZ)
{
  return m_f->relevel(handle, float(upX), float(upY), float(upZ));
}

int64_t Talvex::relevelFromBag(int64_t handle, const QString& lidarBag, const QString& trajectory)
{
  // The cloud lies in its trajectory's frame, not in the IMU's: without the
  // trajectory the measured up is only right for an unturned sensor.
  if (!trajectory.isEmpty() && m_f->relevelFromBagTrajectory)
    return m_f->relevelFromBagTrajectory(handle, CStr(lidarBag), CStr(trajectory));
  // Also reached when a trajectory is given but the engine lacks the function that takes one.
  return m_f->relevelFromBag(handle, CStr(lidarBag));
}

int64_t Talvex::saveSplatLight(int64_t handle, const QString& path, int maxPoints)
{
  return m_f->saveSplatLight(handle, CStr(path), maxPoints, 0.01, 0.6, 0.12, 6.0);
}

// Fits the points of src to those of dst, both flat lists of x, y, z. The number of pairs comes
// from src: leftover values after its last triple are ignored, and dst may be longer but not
// shorter. The first nFit pairs determine the fit; the others only check it. Nothing is returned
// for unusable input or a negative engine result. With apply, the result also holds the handle and
// the matrix that moves source points to the aligned cloud.
std::optional<GcpFitResult> Talvex::gcpAlign(int64_t handle, const std::vector<double>& src,
                                             const std::vector<double>& dst, bool apply, int model, int nFit)
{
  const size_t n = src.size() / 3;
  // The last test keeps 3 * n within 32 bits.
  if (n < 2 || dst.size() < 3 * n || n > size_t(INT32_MAX) / 3)
    return std::nullopt;
  // Out of range means that all pairs are fitted. With 5 pairs, nFit 0 or 9 becomes 5, while 3
  // fits the first three and leaves two as checks.
  if (nFit < 1 || size_t(nFit) > n)
    nFit = int(n);
  const std::vector<double> s(src.begin(), src.begin() + std::ptrdiff_t(3 * n));
  const std::vector<double> d(dst.begin(), dst.begin() + std::ptrdiff_t(3 * n));
  // Ten fixed values, then three residuals per pair: 4 pairs need 22 places. The engine is not
  // told the size, so this must match what it writes. Places 0 to 4 hold error, scale and angles,
  // 5 to 7 the origin, 8 and 9 the check error and count.
  std::vector<double> out(10 + 3 * n, 0.0);
  const int64_t r = m_f->gcpAlign(handle, s.data(), d.data(), int32_t(n), nFit, model, apply ? 1 : 0, out.data());
  if (r < 0)
    return std::nullopt;
  GcpFitResult fit;
  fit.rms = out[0];
  fit.scale = out[1];
  fit.yawDeg = out[2];
  fit.rollDeg = out[3];
  fit.pitchDeg = out[4];
  fit.checkRms = out[8];
  // The count arrives as a double; rounding avoids losing one to a value just below a whole
  // number.
  fit.checkCount = int(std::lround(out[9]));
  fit.residuals.assign(out.begin() + 10, out.end());
  if (apply) {
    fit.handle = r;
    // The engine's rotation is yaw about z, then pitch about y, then roll
    // about x; its translation is what takes the fit points, less their
    // residuals, onto their targets; the aligned cloud lies less the origin.
    const double kDeg = std::numbers::pi / 180;
    const double cy = std::cos(fit.yawDeg * kDeg), sy = std::sin(fit.yawDeg * kDeg);
    const double cp = std::cos(fit.pitchDeg * kDeg), sp = std::sin(fit.pitchDeg * kDeg);
    const double cr = std::cos(fit.rollDeg * kDeg), sr = std::sin(fit.rollDeg * kDeg);
    // Stored row by row. A point is turned by roll first, then pitch, then yaw. With yaw 90 and
    // the other angles 0, the first column is (0, 1, 0), so the x axis turns onto the y axis.
    const double R[9] = {cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr,
                         sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr,
                         -sp,     cp * sr,                cp * cr};
    double t[3] = {0, 0, 0};
    for (int i = 0; i < nFit; ++i)
      for (int row = 0; row < 3; ++row) {
        const double* p = &s[3 * size_t(i)];
        const double turned = fit.scale * (R[3 * row] * p[0] + R[3 * row + 1] * p[1] + R[3 * row + 2] * p[2]);
        // Target less residual is where the fit put the point; taking off the scaled and turned
        // source leaves the translation. With target 12, residual 0.5 and turned 10 the term is
        // 1.5. Dividing each term by nFit makes the sum a mean, which evens out rounding.
        t[row] += (d[3 * size_t(i) + row] - out[10 + 3 * size_t(i) + row] - turned) / nFit;
      }
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col)
        fit.moved[4 * row + col] = fit.scale * R[3 * row + col];
      // Rows are four wide, so the translation lands at 3, 7 and 11, and nothing after 11 is
      // written here. With t 1.5 and an origin of 7 the entry is -5.5: results are relative to the
      // origin, as the aligned cloud is.
      fit.moved[4 * row + 3] = t[row] - out[5 + row];
    }
  }
  return fit;
}

int64_t Talvex::projCreate(const float* xyz, const uint8_t* rgb, int64_t count)
{
  // The projector methods call their pointers without a test, so projectorAvailable() must be true
  // before any of them is used.
  return m_f->projCreate(xyz, rgb, count);
}
void Talvex::projFree(int64_t projector) { m_f->projFree(projector); }
void Talvex::projSetIntensity(int64_t projector, const uint8_t* bytes) { m_f->projSetIntensity(projector, bytes); }
void Talvex::projSetAlive(int64_t projector, const uint8_t* mask) { m_f->projSetAlive(projector, mask); }
void Talvex::projSetOpacity(int64_t projector, const float* opacity) { m_f->projSetOpacity(projector, opacity); }
int64_t Talvex::projFrame(int64_t projector, const double* viewProj, float w, float h, int stride, int mode,
                          int classes, float q1, float q2, float q3, float zmin, float zspan, float splatCull,
                          float* outXY, int32_t* outCounts, double* outSums, int nb)
{
  return m_f->projFrame(projector, viewProj, w, h, stride, mode, classes, q1, q2, q3, zmin, zspan, splatCull, outXY,
                        outCounts, outSums, nb);
}

int Talvex::imageBagIndex(const QString& imageBag, const QString& indexPath)
{
  try {
    if (!TALVEX_LAZY(imageBagIndex, "doduz_image_bag_index"))
      return 0;
    CStr bag(imageBag), index(indexPath);
    // Negative engine results become 0, and so does any exception, for instance from a failed
    // allocation: the caller sees a single failure value.
    return std::max(m_f->imageBagIndex(bag, index), 0);
  } catch (...) {
    return 0;
  }
}

// The chunk's start comes third here but first in the engine's call. These arguments share one
// type, so the compiler cannot notice a swap. The engine is not told how large outJpeg is; the
// caller must provide enough room.
int Talvex::imageBagRead(const QString& imageBag, int64_t chunkLength, int64_t chunkSize, int64_t chunkStart,
                         bool compressed, int64_t innerOffset, int64_t length, char* outJpeg)
{
  try {
    if (!TALVEX_LAZY(imageBagRead, "doduz_image_bag_read"))
      return 0;
    // The engine's order: where the chunk starts, its stored length, whether
    // it is compressed, its size once inflated, then the frame inside it.
    return std::max(m_f->imageBagRead(CStr(imageBag), chunkStart, chunkLength, compressed ? 1 : 0, chunkSize,
                                      innerOffset, length, outJpeg),
                    0);
  } catch (...) {
    return 0;
  }
}

int64_t Talvex::cinemaRender(int64_t handle, const QString& framesPath, int style)
{
  return m_f->cinema(handle, CStr(framesPath), style, 288, 1280, 720);
}

int64_t Talvex::cloudCount(int64_t handle) { return m_f->count(handle); }

std::vector<double> Talvex::cloudBounds(int64_t handle)
{
  // Three minima, then three maxima. They start at zero because the engine may write nothing, as
  // the test engine does for an unknown handle.
  float b[6] = {0, 0, 0, 0, 0, 0};
  m_f->bounds(handle, b);
  return std::vector<double>(b, b + 6);
}

namespace {

// resize(n) of a large array with the huge-page advice first: a fresh copy of
// millions of points then costs hundreds of page faults, not hundreds of
// thousands. Advice only; nothing changes when the system declines it.
template <class T>
void sizeLarge(CloudArray<T>& v, size_t n)
{
  // The order matters: reserve obtains the memory without creating elements, the advice follows,
  // and only then does resize make the elements. Advice given after the pages were first written
  // would come too late to save those faults.
  v.reserve(n);
  const size_t bytes = v.capacity() * sizeof(T);
  constexpr uintptr_t page = 4096;
  // madvise needs a page-aligned start, and memory outside the array must not be included, so the
  // start is rounded up and the end down. An array of 9,000,000 bytes at address 5000 gives 8192
  // to 9,003,008.
  const uintptr_t begin = (uintptr_t(v.data()) + page - 1) & ~(page - 1);
  const uintptr_t end = (uintptr_t(v.data()) + bytes) & ~(page - 1);
  // Arrays under 8 MiB are left alone. For 3,000,000 points the positions (36,000,000 bytes) and
  // colours (9,000,000) get the advice, the intensities (3,000,000) do not.
  if (bytes >= (size_t(8) << 20) && end > begin)
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  v.resize(n);
}

}  // namespace

// Copies at most maxN points with colours, and intensities when they match, then adds the bounds.
// The count is read before the copy, so another thread may close the cloud in between; the checks
// on the engine's answers cover that.
CloudData Talvex::fillCloud(int64_t handle, int64_t maxN)
{
  CloudData d;
  int64_t n = cloudCount(handle);
  // A negative count, as for an unknown handle, is treated as an empty cloud and does not throw.
  if (n < 0)
    n = 0;
  // A negative maxN counts as 0. For a cloud of 3,000,000 points and a maxN of 1,500,000, the test
  // engine gives every second point.
  if (n >= maxN)
    n = std::max<int64_t>(maxN, 0);
  int64_t m = 0;
  if (n > 0) {
    // Filled in place: the arrays are the user interface's own.
    sizeLarge(d.positions, size_t(3 * n));
    sizeLarge(d.colors, size_t(3 * n));
    m = m_f->fill(handle, n, d.positions.data(), d.colors.data());
    // A negative answer means the cloud is gone, and one above n would claim more points than the
    // arrays hold.
    if (m < 0 || m > n)
      throw std::out_of_range("doduz_cloud_fill : nuage fermé pendant la copie");
    // Fewer points than asked for may come back; the unwritten tail is cut so that the sizes agree
    // with count.
    d.positions.resize(size_t(3 * m));
    d.colors.resize(size_t(3 * m));
    CloudArray<uint8_t> intensity;
    sizeLarge(intensity, size_t(n));
    const int64_t k = m_f->fillIntensity(handle, n, intensity.data());
    // Intensities are kept only when there is one for every copied point; otherwise they would be
    // paired with the wrong points. d.intensity is then left as it was built.
    if (k == m && m >= 1) {
      intensity.resize(size_t(m));
      d.intensity = std::move(intensity);
    }
  }
  d.count = m;
  // The bounds are asked of the handle, not computed from the copied points, so thinning does not
  // shrink them.
  const std::vector<double> b = cloudBounds(handle);
  std::copy(b.begin(), b.begin() + 3, d.min);
  std::copy(b.begin() + 3, b.end(), d.max);
  return d;
}

bool Talvex::projectorAvailable() const { return m_f->projFrame != nullptr; }
// The larger cap depends on the whole projector group being bound.
int64_t Talvex::cpuCap() const { return projectorAvailable() ? 5'000'000 : 1'500'000; }

}  // namespace quarlis::app

#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/colour/image_colorizer.h"
#include "engine/core/geometry/point_cloud.h"
#include "engine/core/geometry/rigid.h"
#include "engine/georef/georeference_records.h"
#include "engine/odometry/loop/loop_closure_stats.h"

namespace talvex {

// Process-wide stores: each created on first use, never destroyed, one lock
// each, held only while a value is copied in or out. No store's lock is ever
// taken while another's is held.

class Progress {
public:
    static double get();
    static void set(double v);
    static std::string stage();
    static void setStage(const std::string& s);
    // Called with each stage set, on the setting thread: a test sees stages
    // too short for a poll to catch. None by default; empty to remove.
    static void observeStages(std::function<void(const std::string&)> observer);
};

// Forwards a writer's or decoder's progress fraction to the Progress store.
void reportProgress(double v);

class Notice {
public:
    // Appends the entry unless an identical entry is already listed.
    static void set(const std::string& entry);
    static void reset();
    static std::string get();
};

// Clouds behind handles. A stored cloud is immutable: get() shares it without
// copying the arrays; an edit copies what it changes and puts the result back
// with add() (new handle) or replace() (same handle).
using CloudRef = std::shared_ptr<const PointCloud>;

class CloudStore {
public:
    static int64_t add(PointCloud cloud);
    static CloudRef get(int64_t handle);  // null when the handle names no cloud
    static void replace(int64_t handle, PointCloud cloud);
    static void remove(int64_t handle);
};

struct StationInfo {
    double t0 = 0, t1 = 0;    // seconds
    double lacetDeg = 0;      // heading
    double fermetureCm = 0;   // closing gap
    double apparies = 0;      // matching figure
    bool validee = true;
    bool appui = false;
};

class StationStore {
public:
    static void set(std::vector<StationInfo> list);
    static std::vector<StationInfo> get();
    static void setRows(std::vector<std::vector<double>> rows);
    static std::vector<std::vector<double>> rows();
    static void setColored(bool c);
    static bool colored();
    // The image bag's pictures this extraction read for its own colouring,
    // lent to the station colouring (the JPEG bytes are shared, not copied);
    // empty when the extraction prepared no colouring.
    static void setSharedFrames(std::vector<ImageColorizer::Frame> frames);
    static std::vector<ImageColorizer::Frame> sharedFrames();
};

struct TrajPose {
    double time = 0;  // seconds
    SE3 pose;
};

class TrajStore {
public:
    // scanDir: the scan folder of the extraction that computed it, empty
    // when it came from elsewhere.
    static void set(std::vector<TrajPose> traj, std::string scanDir = {});
    static std::vector<TrajPose> get();
    static std::string scanDir();
};

class GeoStore {
public:
    static void set(std::optional<Georeference::Info> info);
    static std::optional<Georeference::Info> get();
};

struct CRSOrigin {
    double e0 = 0, n0 = 0, z0 = 0, unit = 1;
};

class CRSStore {
public:
    static void set(std::optional<CRSOrigin> v);
    static std::optional<CRSOrigin> get();
};

class CrsXformStore {
public:
    static void set(std::optional<CrsXform> v);
    static std::optional<CrsXform> get();
};

// Statistics of the last jobs.
struct OdoStats {
    int64_t rejected = 0;
    int64_t inertial = 0;
    Vec3 bias{0, 0, 0};  // rad/s
    double minRatio = 1.0;
};

class OdoStatStore {
public:
    static void set(const OdoStats& s);
    static OdoStats get();
};

struct SlamDiag {
    bool usedVaru = true;
    bool fallback = false;
    double matchedFrac = 1.0;
};

class SlamDiagStore {
public:
    static void set(const SlamDiag& s);
    static SlamDiag get();
};

class LoopStatStore {
public:
    static void set(std::optional<LoopClosureStats> s);
    static std::optional<LoopClosureStats> get();
};

class ColorStatStore {
public:
    static void set(std::optional<ImageColorizer::Stats> s);
    static std::optional<ImageColorizer::Stats> get();
};

// The trajectory engine of the last extraction: "varu", "trelk",
// "historique" or empty, with a detail text.
class SlamChoixStore {
public:
    static void set(const std::string& v, const std::string& detail);
    static std::pair<std::string, std::string> get();
    // The method text of trajectory files: "Boucles", "Continu", "Historique"
    // or "inconnue", followed by " — " and the detail when there is one.
    static std::string texte();
};

// The device-clock offset in days found by the last LiDAR bag reading. Written
// only by the bag decoding, read without a lock (one job at a time).
double lastClockOffsetDays();
void setLastClockOffsetDays(double days);

}  // namespace talvex

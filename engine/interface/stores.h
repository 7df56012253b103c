#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/colour/image_colorizer.h"
#include "engine/core/common/progress.h"
#include "engine/core/geometry/cloud_store.h"
#include "engine/core/geometry/rigid.h"
#include "engine/georef/georeference_records.h"
#include "engine/odometry/icp/odometry_stats.h"

namespace talvex {

// What the jobs leave for the application to read back through the C
// interface: each store created on first use, never destroyed, one lock each,
// held only while a value is copied in or out. No store's lock is ever taken
// while another's is held. The stores every subsystem stands on (progress,
// notices, clouds behind handles, the projected frame) are in core.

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

class CrsXformStore {
public:
    static void set(std::optional<CrsXform> v);
    static std::optional<CrsXform> get();
};

// Statistics of the last jobs (the odometry's: engine/odometry/icp/odometry_stats.h).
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

}  // namespace talvex

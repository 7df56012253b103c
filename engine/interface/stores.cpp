/*
 * Implements the stores that carry job results to the readers behind the C interface. Each state
 * struct has its own singleton, which pairs the value with a lock. Setters replace values and
 * getters return copies, so a reader keeps its result when a later job overwrites the store.
 * Station data is locked by hand because its parts are set one at a time; the other stores save
 * and load their whole state at once.
 */
#include "engine/interface/stores.h"

#include <mutex>

#include "engine/core/common/locked.h"

namespace talvex {

namespace {

// The four parts share one lock but are replaced separately: setting the list leaves the rows, the
// flag and the frames as they were.
struct StationState {
    std::vector<StationInfo> list;
    std::vector<std::vector<double>> rowsRaw;
    bool coloredFlag = false;
    std::vector<ImageColorizer::Frame> sharedFrames;
};
struct TrajState {
    std::vector<TrajPose> traj;
    std::string scanDir;
};
struct GeoState {
    std::optional<Georeference::Info> info;
};
struct XformState {
    std::optional<CrsXform> v;
};
// An empty optional means no statistics, which doduz_color_info reports by returning 0.
struct ColorState {
    std::optional<ImageColorizer::Stats> s;
};
struct SlamChoixState {
    std::string v, d;
};

}  // namespace

// Taken by value and moved in, so a caller that moves its list avoids copying it under the lock.
void StationStore::set(std::vector<StationInfo> list) {
    auto& s = singleton<StationState>();
    std::lock_guard<std::mutex> g(s.lock);
    s.value.list = std::move(list);
}
std::vector<StationInfo> StationStore::get() {
    auto& s = singleton<StationState>();
    std::lock_guard<std::mutex> g(s.lock);
    return s.value.list;
}
void StationStore::setRows(std::vector<std::vector<double>> rows) {
    auto& s = singleton<StationState>();
    std::lock_guard<std::mutex> g(s.lock);
    s.value.rowsRaw = std::move(rows);
}
std::vector<std::vector<double>> StationStore::rows() {
    auto& s = singleton<StationState>();
    std::lock_guard<std::mutex> g(s.lock);
    return s.value.rowsRaw;
}
void StationStore::setColored(bool c) {
    auto& s = singleton<StationState>();
    std::lock_guard<std::mutex> g(s.lock);
    s.value.coloredFlag = c;
}
bool StationStore::colored() {
    auto& s = singleton<StationState>();
    std::lock_guard<std::mutex> g(s.lock);
    return s.value.coloredFlag;
}
// old is declared outside the inner block so that it outlives the lock guard. Declared inside,
// after the guard, it would be destroyed first and free the pictures with the lock still held.
void StationStore::setSharedFrames(std::vector<ImageColorizer::Frame> frames) {
    std::vector<ImageColorizer::Frame> old;
    {
        auto& s = singleton<StationState>();
        std::lock_guard<std::mutex> g(s.lock);
        old = std::exchange(s.value.sharedFrames, std::move(frames));
    }
    // The earlier pictures are released here, outside the lock.
}
std::vector<ImageColorizer::Frame> StationStore::sharedFrames() {
    auto& s = singleton<StationState>();
    std::lock_guard<std::mutex> g(s.lock);
    return s.value.sharedFrames;
}

// Poses and folder go in as one state, so a trajectory set without a folder also clears the
// earlier folder.
void TrajStore::set(std::vector<TrajPose> t, std::string scanDir) {
    singleton<TrajState>().store({std::move(t), std::move(scanDir)});
}
// Loads the whole state and keeps one member, so this call and scanDir are two separate reads.
std::vector<TrajPose> TrajStore::get() { return singleton<TrajState>().load().traj; }
std::string TrajStore::scanDir() { return singleton<TrajState>().load().scanDir; }

void GeoStore::set(std::optional<Georeference::Info> i) { singleton<GeoState>().store({i}); }
std::optional<Georeference::Info> GeoStore::get() { return singleton<GeoState>().load().info; }

void CrsXformStore::set(std::optional<CrsXform> v) { singleton<XformState>().store({v}); }
std::optional<CrsXform> CrsXformStore::get() { return singleton<XformState>().load().v; }

void SlamDiagStore::set(const SlamDiag& s) { singleton<SlamDiag>().store(s); }
SlamDiag SlamDiagStore::get() { return singleton<SlamDiag>().load(); }

void ColorStatStore::set(std::optional<ImageColorizer::Stats> s) { singleton<ColorState>().store({s}); }
std::optional<ImageColorizer::Stats> ColorStatStore::get() { return singleton<ColorState>().load().s; }

void SlamChoixStore::set(const std::string& v, const std::string& d) { singleton<SlamChoixState>().store({v, d}); }
// Both texts come from a single load, so the name and its detail belong to the same set call.
std::pair<std::string, std::string> SlamChoixStore::get() {
    auto s = singleton<SlamChoixState>().load();
    return {s.v, s.d};
}

// With "trelk" and the detail "x" the result is "Continu — x"; with no detail it is "Continu"
// alone, without the dash. An empty or unlisted name reads "inconnue".
std::string SlamChoixStore::texte() {
    auto s = singleton<SlamChoixState>().load();
    std::string word = s.v == "trelk" ? "Continu" : s.v == "varu" ? "Boucles" : s.v == "historique" ? "Historique" : "inconnue";
    return s.d.empty() ? word : word + " — " + s.d;
}

}  // namespace talvex

#include "engine/interface/stores.h"

#include <map>

#include "engine/core/common/parallel.h"

namespace talvex {

namespace {

// A value behind its own lock; created on first use and never destroyed.
template <typename T>
struct Locked {
    std::mutex lock;
    T value{};
    T load() {
        std::lock_guard<std::mutex> g(lock);
        return value;
    }
    void store(T v) {
        std::lock_guard<std::mutex> g(lock);
        value = std::move(v);
    }
};

template <typename T>
Locked<T>& singleton() {
    static Locked<T>* s = new Locked<T>();
    return *s;
}

struct ProgressState {
    double value = 0;
    std::string stageKey;
};
struct NoticeState {
    std::string key;
};
struct CloudState {
    std::map<int64_t, CloudRef> clouds;
    int64_t next = 1;
};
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
struct CRSState {
    std::optional<CRSOrigin> v;
};
struct XformState {
    std::optional<CrsXform> v;
};
struct LoopState {
    std::optional<LoopClosureStats> s;
};
struct ColorState {
    std::optional<ImageColorizer::Stats> s;
};
struct SlamChoixState {
    std::string v, d;
};

double gClockOffsetDays = 0;

}  // namespace

double Progress::get() {
    auto& s = singleton<ProgressState>();
    std::lock_guard<std::mutex> g(s.lock);
    return s.value.value;
}
void Progress::set(double v) {
    auto& s = singleton<ProgressState>();
    std::lock_guard<std::mutex> g(s.lock);
    s.value.value = v;
}
std::string Progress::stage() {
    auto& s = singleton<ProgressState>();
    std::lock_guard<std::mutex> g(s.lock);
    return s.value.stageKey;
}
namespace {
struct StageObserver {
    std::mutex lock;
    std::function<void(const std::string&)> fn;
};
StageObserver& stageObserver() {
    static auto* o = new StageObserver;
    return *o;
}
}  // namespace

void Progress::setStage(const std::string& st) {
    {
        auto& s = singleton<ProgressState>();
        std::lock_guard<std::mutex> g(s.lock);
        s.value.stageKey = st;
    }
    auto& o = stageObserver();
    std::lock_guard<std::mutex> g(o.lock);
    if (o.fn) o.fn(st);
}

void Progress::observeStages(std::function<void(const std::string&)> observer) {
    auto& o = stageObserver();
    std::lock_guard<std::mutex> g(o.lock);
    o.fn = std::move(observer);
}

void reportProgress(double v) { Progress::set(v); }

void Notice::set(const std::string& entry) {
    auto& s = singleton<NoticeState>();
    std::lock_guard<std::mutex> g(s.lock);
    std::string& key = s.value.key;
    if (key.empty()) {
        key = entry;
        return;
    }
    size_t start = 0;
    while (start <= key.size()) {
        size_t end = key.find(';', start);
        if (end == std::string::npos) end = key.size();
        if (end > start && key.compare(start, end - start, entry) == 0 && end - start == entry.size()) return;
        start = end + 1;
    }
    key += ";";
    key += entry;
}
void Notice::reset() { singleton<NoticeState>().store({}); }
std::string Notice::get() { return singleton<NoticeState>().load().key; }

int64_t CloudStore::add(PointCloud cloud) {
    auto ref = std::make_shared<const PointCloud>(std::move(cloud));
    auto& s = singleton<CloudState>();
    std::lock_guard<std::mutex> g(s.lock);
    const int64_t h = s.value.next++;
    s.value.clouds[h] = std::move(ref);
    return h;
}
CloudRef CloudStore::get(int64_t h) {
    auto& s = singleton<CloudState>();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.value.clouds.find(h);
    return it == s.value.clouds.end() ? nullptr : it->second;
}
void CloudStore::replace(int64_t h, PointCloud cloud) {
    auto ref = std::make_shared<const PointCloud>(std::move(cloud));
    CloudRef old;
    {
        auto& s = singleton<CloudState>();
        std::lock_guard<std::mutex> g(s.lock);
        old = std::move(s.value.clouds[h]);
        s.value.clouds[h] = std::move(ref);
    }
    // `old` is released here, outside the lock.
}
void CloudStore::remove(int64_t h) {
    CloudRef old;
    {
        auto& s = singleton<CloudState>();
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.value.clouds.find(h);
        if (it == s.value.clouds.end()) return;
        old = std::move(it->second);
        s.value.clouds.erase(it);
    }
}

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

void TrajStore::set(std::vector<TrajPose> t, std::string scanDir) {
    singleton<TrajState>().store({std::move(t), std::move(scanDir)});
}
std::vector<TrajPose> TrajStore::get() { return singleton<TrajState>().load().traj; }
std::string TrajStore::scanDir() { return singleton<TrajState>().load().scanDir; }

void GeoStore::set(std::optional<Georeference::Info> i) { singleton<GeoState>().store({i}); }
std::optional<Georeference::Info> GeoStore::get() { return singleton<GeoState>().load().info; }

void CRSStore::set(std::optional<CRSOrigin> v) { singleton<CRSState>().store({v}); }
std::optional<CRSOrigin> CRSStore::get() { return singleton<CRSState>().load().v; }

void CrsXformStore::set(std::optional<CrsXform> v) { singleton<XformState>().store({v}); }
std::optional<CrsXform> CrsXformStore::get() { return singleton<XformState>().load().v; }

void OdoStatStore::set(const OdoStats& s) { singleton<OdoStats>().store(s); }
OdoStats OdoStatStore::get() { return singleton<OdoStats>().load(); }

void SlamDiagStore::set(const SlamDiag& s) { singleton<SlamDiag>().store(s); }
SlamDiag SlamDiagStore::get() { return singleton<SlamDiag>().load(); }

void LoopStatStore::set(std::optional<LoopClosureStats> s) { singleton<LoopState>().store({std::move(s)}); }
std::optional<LoopClosureStats> LoopStatStore::get() { return singleton<LoopState>().load().s; }

void ColorStatStore::set(std::optional<ImageColorizer::Stats> s) { singleton<ColorState>().store({s}); }
std::optional<ImageColorizer::Stats> ColorStatStore::get() { return singleton<ColorState>().load().s; }

void SlamChoixStore::set(const std::string& v, const std::string& d) { singleton<SlamChoixState>().store({v, d}); }
std::pair<std::string, std::string> SlamChoixStore::get() {
    auto s = singleton<SlamChoixState>().load();
    return {s.v, s.d};
}

std::string SlamChoixStore::texte() {
    auto s = singleton<SlamChoixState>().load();
    std::string word = s.v == "trelk" ? "Continu" : s.v == "varu" ? "Boucles" : s.v == "historique" ? "Historique" : "inconnue";
    return s.d.empty() ? word : word + " — " + s.d;
}

double lastClockOffsetDays() { return gClockOffsetDays; }
void setLastClockOffsetDays(double days) { gClockOffsetDays = days; }

}  // namespace talvex

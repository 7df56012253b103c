/*
 * Holds one process-wide set of options behind a mutex. Each exported setter changes its field
 * through update, while get returns a whole copy, so a caller working from one copy sees no later
 * change. The mirror filter choice combines the stored mode with an environment switch that
 * outranks it.
 */
#include "engine/interface/options.h"

#include <cmath>
#include <mutex>

#include "engine/core/common/cstring.h"
#include "engine/core/common/env.h"
#include "talvex.h"

namespace talvex {

namespace {

struct Store {
    std::mutex lock;
    EngineOptionsValues v;
};

// Never deleted, so the options stay usable while other static objects are destroyed at exit.
Store& store() {
    static Store* s = new Store();
    return *s;
}

// f runs with the lock held and must not call EngineOptions or another setter, since the mutex is
// not recursive.
template <typename F>
void update(F f) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    f(s.v);
}

}  // namespace

EngineOptionsValues EngineOptions::get() {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    return s.v;
}

void EngineOptions::setAll(const EngineOptionsValues& v) {
    update([&](EngineOptionsValues& o) { o = v; });
}

void EngineOptions::reset() { setAll(EngineOptionsValues{}); }

// Stored mode 0 with DODUZ_MIRROR "1" gives {true, false}. A switch other than "0" or "1" is
// ignored, and a stored mode other than 0 or 1, such as the default -1, gives {true, true}.
MirrorFilterChoice resolveMirrorFilter(const std::map<std::string, std::string>& env) {
    int64_t m = EngineOptions::get().mirror;
    auto it = env.find("DODUZ_MIRROR");
    if (it != env.end() && it->second == "1") m = 1;
    if (it != env.end() && it->second == "0") return {false, false};
    if (m == 1) return {true, false};
    if (m == 0) return {false, false};
    return {true, true};
}

MirrorFilterChoice resolveMirrorFilter() {
    std::map<std::string, std::string> env;
    if (auto v = getEnv("DODUZ_MIRROR")) env["DODUZ_MIRROR"] = *v;
    return resolveMirrorFilter(env);
}

}  // namespace talvex

using namespace talvex;

extern "C" {

void doduz_set_loop_closure(int32_t on) { update([&](auto& o) { o.lc = on != 0; }); }
void doduz_set_lio(int32_t on) { update([&](auto& o) { o.lio = on != 0; }); }
void doduz_set_min_range(double metres) { update([&](auto& o) { o.egoTrail = metres; }); }
void doduz_set_voxel_size(double metres) { update([&](auto& o) { o.voxel = metres; }); }
void doduz_set_color_source(int32_t source) { update([&](auto& o) { o.colSrc = source; }); }
void doduz_set_auto_level(int32_t on) { update([&](auto& o) { o.autoLvl = on != 0; }); }
void doduz_set_fill_ground(int32_t on) { update([&](auto& o) { o.fillGnd = on != 0; }); }
void doduz_set_use_varu(int32_t on) { update([&](auto& o) { o.varu = on != 0; }); }
// A mode outside 0 to 2 is stored as 0, so 3 and -1 both select 0.
void doduz_set_slam_mode(int32_t mode) {
    update([&](auto& o) { o.slam = (mode >= 0 && mode <= 2) ? mode : 0; });
}
// If the conversion throws, text stays empty and replaces the earlier names; the exception does
// not cross the C interface.
void doduz_set_color_cameras(const char* names) {
    std::string text;
    try {
        text = fromCString(names);
    } catch (...) {
    }
    update([&](auto& o) { o.colorCams = std::move(text); });
}
// Zero, negative and NaN steps all become 0, because NaN fails the comparison too.
void doduz_set_color_step(double seconds) {
    update([&](auto& o) { o.colorStp = seconds > 0 ? seconds : 0; });
}
void doduz_set_restitch(int32_t on) { update([&](auto& o) { o.restitch = on != 0; }); }
void doduz_set_export_360(int32_t on) { update([&](auto& o) { o.export360 = on != 0; }); }
void doduz_set_mirror_filter(int32_t mode) { update([&](auto& o) { o.mirror = mode; }); }

}  // extern "C"

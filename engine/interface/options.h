#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace talvex {

// The options the caller sets before a job; they persist between jobs.
struct EngineOptionsValues {
    bool lc = false;
    bool lio = false;
    std::string colorCams;
    double colorStp = 0;
    double egoTrail = 0;
    bool autoLvl = true;
    bool varu = true;
    int64_t colSrc = 0;
    int64_t mirror = -1;
    double voxel = 0;
    bool restitch = false;
    bool fillGnd = false;
    int32_t slam = 0;
    bool export360 = false;
};

class EngineOptions {
public:
    // A copy of every option, read under the lock.
    static EngineOptionsValues get();
    // Test and tool access: replaces all options at once.
    static void setAll(const EngineOptionsValues& v);
    static void reset();
};

struct MirrorFilterChoice {
    bool on = false;
    bool sceneAuto = false;
};

// `env` holds the environment switches to consult (DODUZ_MIRROR).
MirrorFilterChoice resolveMirrorFilter(const std::map<std::string, std::string>& env);
// The same, from the process environment.
MirrorFilterChoice resolveMirrorFilter();

}  // namespace talvex

// Entry points of subsystems this engine does not carry yet (floor plans,
// exchange and dataset exports).
// Each answers its failure result and says so on standard error, so that
// callers take their fallback path; the subsystem replaces it when it lands.
#include <string>

#include "engine/core/common/cstring.h"
#include "engine/core/common/log.h"
#include "engine/core/geometry/cloud_store.h"
#include "talvex.h"

using namespace talvex;

namespace {

void absent(const char* what) {
    try {
        elog(std::string("[talvex] ") + what + " : non disponible dans ce moteur");
    } catch (...) {
    }
}

bool known(int64_t h) {
    try {
        return CloudStore::get(h) != nullptr;
    } catch (...) {
        return false;
    }
}

}  // namespace

extern "C" {

int32_t doduz_plan2d_ref(int64_t h, int64_t, char*, int32_t) {
    if (!known(h)) return -1;
    absent("plan 2D");
    return -2;
}

int32_t doduz_plan2d(int64_t h, char* buf, int32_t cap) { return doduz_plan2d_ref(h, 0, buf, cap); }

int32_t doduz_plan2d_level(int64_t h, const char*, char*, int32_t) {
    if (!known(h)) return -1;
    absent("plan d'un niveau");
    return -2;
}

// No panel module: a known cloud has no panels, in the full-length convention.
int32_t doduz_surface_panels(int64_t h, int64_t, char* buf, int32_t cap) {
    if (!known(h)) return -1;
    static const std::string empty = "{\"panels\":[]}";
    if (buf && cap > 0) writeCString(empty, buf, cap);
    return int32_t(empty.size());
}


}  // extern "C"

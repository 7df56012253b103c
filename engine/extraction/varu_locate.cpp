/*
 * Looks for the runner executable in three places in turn and tells C callers whether one was
 * found.
 */
#include "engine/extraction/varu_locate.h"

#include "engine/core/common/env.h"
#include "talvex.h"

namespace talvex {

std::optional<std::string> VaruBridge::locateTool() {
    // A variable that is set but names no executable file does not end the search; the next places
    // are still tried.
    if (auto env = getEnv("DODUZ_VARU_BIN"); env && isExecutableFile(*env)) return *env;
    const std::string beside = runningProgramFolder();
    if (!beside.empty() && isExecutableFile(beside + "/varu/gorran")) return beside + "/varu/gorran";
    const std::string support = applicationSupportFolder() + "/tools/varu/gorran";
    if (isExecutableFile(support)) return support;
    return std::nullopt;
}

}  // namespace talvex

extern "C" int32_t doduz_varu_available(void) {
    try {
        return talvex::VaruBridge::locateTool() ? 1 : 0;
    } catch (...) {
        // An exception must not cross the C boundary, so a search that throws reads as not
        // available.
        return 0;
    }
}

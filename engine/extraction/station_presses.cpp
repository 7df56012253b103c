/*
 * Reads a scan's button press times, turns them into one comma-separated text and publishes it in
 * an environment variable. The export records the scan folder first, then reads, formats and sets
 * the variable.
 */
#include "engine/extraction/station_presses.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "engine/core/common/cstring.h"
#include "engine/core/common/env.h"
#include "engine/core/common/lignes.h"
#include "engine/core/common/log.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/extraction/pose_checks.h"
#include "engine/stations/stations_types.h"

namespace talvex::VaruBridge {

std::vector<double> readStationPresses(const std::string& scanDir) { return stPressIndex(scanDir); }

std::string formatStationPresses(const std::vector<double>& presses) {
    std::string out;
    for (size_t i = 0; i < presses.size(); ++i) {
        if (i > 0) out += ',';
        out += formatFixed(presses[i], 3);
    }
    return out;
}

void exportStationPresses(const std::string& scanDir) {
    setLastScanDir(scanDir);
    const std::vector<double> presses = readStationPresses(scanDir);
    // Set for an empty list too, so that the presses of an earlier scan do not remain in force.
    setEnvVar("DODUZ_VARU_STATION_PRESSES", formatStationPresses(presses));
    if (!presses.empty())
        elog("stations : " + formatInt((long long)presses.size()) + " appui(s) STATION lus dans photos360/index.csv");
}

}  // namespace talvex::VaruBridge

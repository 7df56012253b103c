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

namespace talvex::VaruBridge {

namespace {

// White space and line ends at either end of a field, the no-break spaces a
// spreadsheet may leave included.
std::string_view trimField(std::string_view s) {
    static constexpr std::string_view kWide[] = {"\xC2\xA0", "\xE2\x80\xAF", "\xE2\x80\x87", "\xE2\x80\x89"};
    for (bool again = true; again && !s.empty();) {
        again = false;
        if (std::string_view(" \t\n\v\f\r").find(s.front()) != std::string_view::npos) {
            s.remove_prefix(1);
            again = true;
        } else if (std::string_view(" \t\n\v\f\r").find(s.back()) != std::string_view::npos) {
            s.remove_suffix(1);
            again = true;
        } else {
            for (std::string_view w : kWide) {
                if (s.starts_with(w)) {
                    s.remove_prefix(w.size());
                    again = true;
                } else if (s.ends_with(w)) {
                    s.remove_suffix(w.size());
                    again = true;
                }
            }
        }
    }
    return s;
}

}  // namespace

std::vector<double> readStationPresses(const std::string& scanDir) {
    std::vector<double> presses;
    std::string text;
    if (!readWholeFile(scanDir + "/photos360/index.csv", text) || sanitizeUtf8(text) != text) return presses;
    for (const std::string& line : lignes(text, true)) {
        const size_t first = line.find(';');
        if (first == std::string::npos) continue;
        const size_t second = line.find(';', first + 1);
        const std::string_view field =
            std::string_view(line).substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        const auto v = parseDouble(trimField(field));
        // "nan" and "inf" read as numbers but are no press time.
        if (v && std::isfinite(*v)) presses.push_back(*v);
    }
    std::sort(presses.begin(), presses.end());
    return presses;
}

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
    setEnvVar("DODUZ_VARU_STATION_PRESSES", formatStationPresses(presses));
    if (!presses.empty())
        elog("stations : " + formatInt((long long)presses.size()) + " appui(s) STATION lus dans photos360/index.csv");
}

}  // namespace talvex::VaruBridge

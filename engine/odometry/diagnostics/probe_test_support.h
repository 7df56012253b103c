#pragma once
// What the tests of the bag probes share: a report gathered line by line, the
// French locale, and a short simulated walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <string>
#include <vector>

#include "engine/core/common/numfmt.h"
#include "engine/odometry/diagnostics/bag_probes.h"
#include "testing/scansim/scansim.h"

namespace talvex::probetest {

namespace sim = quarlis::scansim;

// std::stod would read "2.5" as 2 under the French locale.
inline double num(const std::string& text) { return parseDouble(text).value_or(NAN); }

struct Report {
    int32_t result = 0;
    std::vector<std::string> lines;
    std::string text() const {
        std::string t;
        for (const auto& l : lines) t += l + "\n";
        return t;
    }
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

inline ProbeLine into(Report& r) {
    return [&r](const std::string& l) { r.lines.push_back(l); };
}

// The user's locale is French in the application: no number may come out
// with a decimal comma.
class FrenchLocale {
public:
    FrenchLocale() { french_ = std::setlocale(LC_ALL, "fr_FR.UTF-8") != nullptr; }
    ~FrenchLocale() { std::setlocale(LC_ALL, "C"); }
    bool french() const { return french_; }

private:
    bool french_ = false;
};

inline sim::ScanSimOptions vanjeeWalk(double seconds) {
    sim::ScanSimOptions o;
    o.lidar = sim::LidarKind::Vanjee;
    o.durationSeconds = seconds;
    o.pointsPerSweep = 3000;
    o.writeLabels = false;
    return o;
}

inline sim::ScanSimResult generate(const std::string& folder, const sim::ScanSimOptions& o) {
    const sim::ScanSimResult r = sim::generateScan(folder, o);
    EXPECT_TRUE(r.ok) << r.error;
    return r;
}

}  // namespace talvex::probetest

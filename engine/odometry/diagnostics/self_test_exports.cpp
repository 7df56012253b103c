// The odometry self-tests as C exports: French lines on standard output.
#include <cstdio>
#include <string>
#include <vector>

#include "engine/odometry/diagnostics/bag_probes.h"
#include "engine/odometry/diagnostics/probe_support.h"
#include "engine/odometry/diagnostics/self_tests.h"
#include "talvex.h"

namespace {

// One write per test, so that the lines stay together.
void printLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) {
        text += l;
        text += '\n';
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

extern "C" {

// A null path becomes an empty one, because a std::string must not be built from null. Exceptions
// stop here, as they must not cross into C callers, and come back as -1.
int32_t doduz_tilt_probe(const char* bagPath) {
    try {
        return talvex::tiltProbe(bagPath ? bagPath : "", talvex::probe::printLine);
    } catch (...) {
        return -1;
    }
}

int32_t doduz_imu_probe(const char* bagPath, double t0, double t1) {
    try {
        return talvex::imuProbe(bagPath ? bagPath : "", t0, t1, talvex::probe::printLine);
    } catch (...) {
        return -1;
    }
}

// The caller provides room for two doubles, the mean error before and after in metres. A return of
// 1 means that the test ran, not that the error fell.
int32_t doduz_pg_selftest(double* out) {
    if (!out) return 0;
    try {
        const talvex::PoseGraphSelfTestResult r = talvex::poseGraphSelfTest();
        out[0] = r.before;
        out[1] = r.after;
        return 1;
    } catch (...) {
        return 0;
    }
}

// The report has no pass flag, so 1 only says that the lines were computed; the reader judges the
// ratio.
int32_t doduz_icp_selftest(void) {
    try {
        printLines(talvex::icpSelfTestLines(talvex::icpSelfTest()));
        return 1;
    } catch (...) {
        return 0;
    }
}

int32_t doduz_lio_selftest(void) {
    try {
        const talvex::LioFilterSelfTestReport r = talvex::lioFilterSelfTest();
        // Printed before the verdict is returned, so a failed run still shows which case missed. A
        // return of 0 stands for a failed case or an exception.
        printLines(talvex::lioFilterSelfTestLines(r));
        return r.passed() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int32_t doduz_lio_lidar_selftest(void) {
    try {
        const talvex::LioLidarSelfTestReport r = talvex::lioLidarSelfTest();
        printLines(talvex::lioLidarSelfTestLines(r));
        return r.passed() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

}  // extern "C"

#pragma once
#include <cstdint>

namespace talvex {

namespace Georeference {
// One GNSS position. The clock of `time` depends on where it was read
// (seconds of the day for post-processed files, the scan's clock otherwise).
struct Fix {
    double time = 0;          // seconds
    double lat = 0, lon = 0;  // degrees, north and east positive
    double alt = 0;           // metres
    int32_t qual = 0;         // GGA quality: 0 none, 1 autonomous, 2 differential, 4 RTK fixed, 5 RTK float
    int32_t sats = 99;        // sources without a satellite count keep 99
    double hdop = 1.0;        // sources without a dilution keep 1.0
};

// The georeferencing result of an extraction: a SLAM point (x, y, z) lies at
// east x*cy - y*sy + tx, north x*sy + y*cy + ty, up z + tz metres from
// (lat0, lon0, alt0) on the local plane.
struct Info {
    double lat0 = 0, lon0 = 0, alt0 = 0;  // geographic origin, the first fix used
    double residual = 0;                  // horizontal RMS of the fit, metres
    int64_t nFixes = 0;                   // fix-trajectory pairs in the fit
    double cy = 1, sy = 0;  // cosine and sine of the local-to-geographic yaw
    double tx = 0, ty = 0, tz = 0;
};
}  // namespace Georeference

// The projection last applied by the CRS projection export.
struct CrsXform {
    int32_t method = 0;
    double a = 0, invf = 0, p1 = 0, p2 = 0, p3 = 0, p4 = 0;
    double falseE = 0, falseN = 0, unit = 1, e0 = 0, n0 = 0;
};

}  // namespace talvex

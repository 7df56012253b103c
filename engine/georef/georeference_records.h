#pragma once
#include <cstdint>

namespace talvex {

namespace Georeference {
// The georeferencing result of an extraction.
struct Info {
    double lat0 = 0, lon0 = 0, alt0 = 0;  // geographic origin
    double residual = 0;
    int64_t nFixes = 0;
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

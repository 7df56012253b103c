#pragma once
// The few georeferencing pieces the trajectory outputs and their frame
// self-test need: a horizontal fit of a trajectory onto GNSS fixes, the
// local tangent-plane conversion to latitude and longitude, and the
// transverse Mercator projection. The full georeferencing (fix sources,
// every projection method) replaces them.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/core/interface/stores.h"
#include "engine/georef/georeference_records.h"

namespace talvex {

namespace Georeference {

// One GNSS fix.
struct Fix {
    double time = 0;          // seconds, the trajectory's clock
    double lat = 0, lon = 0;  // degrees
    double alt = 0;           // metres
    int32_t qual = 0;         // 4: RTK fixed
    int32_t sats = 0;
    double hdop = 0;
};

struct Fit {
    double cy = 1, sy = 0, tx = 0, ty = 0, tz = 0;
    Info info;
};

// The yaw and translation that carry the trajectory's positions onto the fixes
// (east-north-up about the first fix used), least squares in the horizontal
// plane and the mean height difference. Only RTK-fixed fixes count unless
// toutesQualites. None with fewer than 3 fixes inside the trajectory's span
// or when their horizontal spread cannot fix a yaw.
std::optional<Fit> compute(const std::vector<TrajPose>& trajectory, const std::vector<Fix>& fixes,
                           bool toutesQualites);

// East-north-up metres about (lat0, lon0) to latitude and longitude in
// degrees, on the tangent plane with the WGS 84 radii of curvature at lat0.
std::pair<double, double> tangentToGeodetic(double east, double north, double lat0, double lon0);
// The inverse of tangentToGeodetic.
std::pair<double, double> geodeticToTangent(double lat, double lon, double lat0, double lon0);

}  // namespace Georeference

namespace CRSProjection {
enum Method : int32_t { tm = 0, lcc2 = 1, lcc1 = 2, krovak = 3, krovak05 = 4, ggrsTM = 5 };

// Easting and northing of a geodetic position: projected metres divided by
// unit, plus the false easting and northing. Transverse Mercator: p1 the
// central meridian, p2 the latitude of origin (degrees), p3 the scale factor.
// The other methods are not in this engine yet and give not-a-number.
std::pair<double, double> project(double latDeg, double lonDeg, int32_t method, double a, double invf, double p1,
                                  double p2, double p3, double p4, double falseE, double falseN, double unit);
}  // namespace CRSProjection

// A local east-north-up position in the projected CRS of `x`, recentred on
// (e0, n0), heights plus alt0, all divided by the unit.
Vec3 projectedFromTangent(const Vec3& enu, const Georeference::Info& geo, const CrsXform& x);

}  // namespace talvex

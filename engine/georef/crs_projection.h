#pragma once
// Projection of local-plane positions into a projected coordinate system, as
// the trajectory and station exports need it.
#include <cstdint>
#include <utility>

#include "engine/core/geometry/rigid.h"
#include "engine/georef/georeference_records.h"

namespace talvex {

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

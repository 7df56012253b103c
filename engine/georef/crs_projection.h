#pragma once
// Geodetic latitude and longitude to the projected coordinates of the CRSs
// the user can pick: transverse Mercator, Lambert conformal conic with one or
// two parallels, Krovak (S-JTSK and S-JTSK/05) and the Greek grid, each with
// the datum shift it needs. Pure functions, defined for every input (values
// outside a projection's domain come out non-finite, never as a failure).
#include <cstdint>
#include <optional>
#include <utility>

#include "engine/core/geometry/rigid.h"
#include "engine/georef/georeference_records.h"

namespace talvex {

namespace CRSProjection {
enum Method : int32_t { tm = 0, lcc2 = 1, lcc1 = 2, krovak = 3, krovak05 = 4, ggrsTM = 5 };

// The method of a raw value, none outside 0 to 5.
std::optional<Method> methodFromRaw(int32_t raw);

// Easting and northing in output units. tm, lcc2, lcc1 and ggrsTM give
// falseE + E/unit, falseN + N/unit; the two Krovak methods give their own
// East-North metres and ignore every other argument.
//   tm, ggrsTM: p1 central meridian, p2 latitude of origin, p3 scale factor;
//   lcc2: p1 central meridian, p2 latitude of false origin, p3 and p4 the
//         standard parallels; lcc1: p1, p2 the latitude of natural origin, p3 k0.
// a is the semi-major axis (m), invf the inverse flattening (0: a sphere),
// unit the metres in one output unit. An unknown method gives NaN.
std::pair<double, double> project(double latDeg, double lonDeg, int32_t method, double a, double invf, double p1,
                                  double p2, double p3, double p4, double falseE, double falseN, double unit);

// Transverse Mercator, Krüger series to the third order in n (f the
// flattening), no false origin.
std::pair<double, double> tmKruger(double latDeg, double lonDeg, double a, double f, double lon0Deg, double lat0Deg,
                                   double k0);
// Lambert conformal conic: two parallels when they differ by more than 1e-9
// degree (rho scaled by k0), else one standard parallel lat1 with n = sin lat1.
std::pair<double, double> lcc(double latDeg, double lonDeg, double a, double f, double lon0Deg, double lat0Deg,
                              double lat1Deg, std::optional<double> lat2Deg, double k0);
// Krovak East-North of a Bessel position (longitude from Greenwich); the
// modified form of EPSG 5516 with its correction polynomial.
std::pair<double, double> krovakBessel(double latDeg, double lonGreenwichDeg);
std::pair<double, double> modKrovak5516(double latDeg, double lonGreenwichDeg);
// The modified form's cone alone: South and West (X, Y) before its
// polynomial, false origin and sign change.
std::pair<double, double> modKrovakCone(double latDeg, double lonGreenwichDeg);
// Datum shifts at height 0: ETRS89 to S-JTSK and to S-JTSK/05 on Bessel 1841,
// WGS 84 to GGRS87 on GRS80. (latitude, longitude) in degrees.
std::pair<double, double> etrs89ToBessel(double latDeg, double lonDeg);
std::pair<double, double> etrs89ToBesselJTSK05(double latDeg, double lonDeg);
std::pair<double, double> wgs84ToGgrs87(double latDeg, double lonDeg);

// One projection's constants, worked out once for a whole cloud. The point
// function gives the same values as project().
class Projector {
public:
    Projector(int32_t method, double a, double invf, double p1, double p2, double p3, double p4, double falseE,
              double falseN, double unit);
    std::pair<double, double> operator()(double latDeg, double lonDeg) const;

    struct Tm {
        double e = 0, kA = 0, alpha[3] = {0, 0, 0}, lon0 = 0, northing0 = 0;
    };
    struct Lcc {
        double e = 0, n = 0, aF = 0, rho0 = 0, lon0 = 0;
    };

private:
    int32_t method_;
    double falseE_, falseN_, unit_;
    Tm tm_;
    Lcc lcc_;
};
}  // namespace CRSProjection

// A local east-north-up position in the projected CRS of `x`, recentred on
// (e0, n0), heights plus alt0, all divided by the unit.
Vec3 projectedFromTangent(const Vec3& enu, const Georeference::Info& geo, const CrsXform& x);

}  // namespace talvex

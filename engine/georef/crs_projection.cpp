#include "engine/georef/crs_projection.h"

#include <cmath>
#include <limits>

#include "engine/georef/georef_fit.h"

namespace talvex {

namespace {
constexpr double kDeg = 3.14159265358979323846 / 180;
}  // namespace

std::pair<double, double> CRSProjection::project(double latDeg, double lonDeg, int32_t method, double a, double invf,
                                                 double p1, double p2, double p3, double, double falseE,
                                                 double falseN, double unit) {
    if (method != tm) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan};
    }
    // Transverse Mercator, series to the sixth order in longitude difference.
    const double f = invf != 0 ? 1 / invf : 0;
    const double e2 = f * (2 - f), ep2 = e2 / (1 - e2);
    const double e4 = e2 * e2, e6 = e4 * e2;
    auto meridian = [&](double phi) {
        return a * ((1 - e2 / 4 - 3 * e4 / 64 - 5 * e6 / 256) * phi -
                    (3 * e2 / 8 + 3 * e4 / 32 + 45 * e6 / 1024) * std::sin(2 * phi) +
                    (15 * e4 / 256 + 45 * e6 / 1024) * std::sin(4 * phi) - (35 * e6 / 3072) * std::sin(6 * phi));
    };
    const double phi = latDeg * kDeg, k0 = p3;
    const double sp = std::sin(phi), cp = std::cos(phi), tp = std::tan(phi);
    const double N = a / std::sqrt(1 - e2 * sp * sp);
    const double T = tp * tp, C = ep2 * cp * cp, A = (lonDeg - p1) * kDeg * cp;
    const double A2 = A * A, A3 = A2 * A, A4 = A2 * A2, A5 = A4 * A, A6 = A4 * A2;
    const double x = k0 * N * (A + (1 - T + C) * A3 / 6 + (5 - 18 * T + T * T + 72 * C - 58 * ep2) * A5 / 120);
    const double y = k0 * (meridian(phi) - meridian(p2 * kDeg) +
                           N * tp * (A2 / 2 + (5 - T + 9 * C + 4 * C * C) * A4 / 24 +
                                     (61 - 58 * T + T * T + 600 * C - 330 * ep2) * A6 / 720));
    return {x / unit + falseE, y / unit + falseN};
}

Vec3 projectedFromTangent(const Vec3& enu, const Georeference::Info& geo, const CrsXform& x) {
    const auto [lat, lon] = Georeference::tangentToGeodetic(enu.x, enu.y, geo.lat0, geo.lon0);
    const auto [e, n] =
        CRSProjection::project(lat, lon, x.method, x.a, x.invf, x.p1, x.p2, x.p3, x.p4, x.falseE, x.falseN, x.unit);
    return {e - x.e0, n - x.n0, (enu.z + geo.alt0) / x.unit};
}

}  // namespace talvex

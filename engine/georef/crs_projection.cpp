/*
 * Turns geodetic latitude and longitude into projected coordinates. A Projector works out the
 * constants of its transverse Mercator or Lambert cone once, then its call operator shifts the
 * datum where the method needs it, applies the projection and finally the unit and false origin.
 * The Krovak methods skip that last step and return their own metres. The free functions expose
 * the separate stages, and project() builds a Projector for a single point. projectedFromTangent()
 * chains it all for a local position: tangent plane to degrees, degrees to grid, then recentring.
 * Angles enter in degrees and are converted to radians inside each stage.
 */
#include "engine/georef/crs_projection.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/georef/georef_fit.h"

namespace talvex {

namespace CRSProjection {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An inverse flattening of 0 stands for a sphere. Returning 0 avoids 1/0, and with f = 0 the
// eccentricity and all series coefficients vanish.
double flattening(double invf) { return invf != 0 ? 1 / invf : 0; }

// Keeps the poles finite: atanh(1) is infinite.
double clampedSin(double phi) { return std::clamp(std::sin(phi), -0.999999999999, 0.999999999999); }

// n is the third flattening, kA the scaled rectifying radius and alpha the series coefficients,
// all independent of the point. Only the first three coefficients are kept, which limits the
// accuracy far from the central meridian.
Projector::Tm tmSetup(double a, double f, double lon0Deg, double lat0Deg, double k0) {
    Projector::Tm t;
    const double n = f / (2 - f), n2 = n * n, n3 = n2 * n;
    t.e = std::sqrt(f * (2 - f));
    t.kA = k0 * a / (1 + n) * (1 + n2 / 4 + n2 * n2 / 64);
    t.alpha[0] = n / 2 - 2 * n2 / 3 + 5 * n3 / 16;
    t.alpha[1] = 13 * n2 / 48 - 3 * n3 / 5;
    t.alpha[2] = 61 * n3 / 240;
    t.lon0 = lon0Deg * kDeg;
    // With the origin on the equator, northing0 keeps its default 0. Otherwise it is the northing
    // tmPoint would find at that latitude on the central meridian, where eta is 0 and only the
    // sine sum remains.
    if (lat0Deg != 0) {
        const double s0 = clampedSin(lat0Deg * kDeg);
        const double chi0 = std::atan(std::sinh(std::atanh(s0) - t.e * std::atanh(t.e * s0)));
        double sum = chi0;
        for (int j = 1; j <= 3; ++j) sum += t.alpha[j - 1] * std::sin(2 * j * chi0);
        t.northing0 = t.kA * sum;
    }
    return t;
}

// The sums' multiple angles come from the conformal coordinates' own terms
// by the double- and triple-angle identities.
std::pair<double, double> tmPoint(const Projector::Tm& t, double latDeg, double lonDeg) {
    // tau below is the tangent of the conformal latitude. The clamp keeps atanh finite at the
    // poles.
    const double s = clampedSin(latDeg * kDeg);
    const double tau = std::sinh(std::atanh(s) - t.e * std::atanh(t.e * s));
    // The difference needs no wrapping to half a turn, since only its sine and cosine are used.
    const double dl = lonDeg * kDeg - t.lon0;
    const double cl = std::cos(dl), sl = std::sin(dl);
    const double xi = std::atan2(tau, cl);
    const double r2 = tau * tau + cl * cl;
    const double q = sl / std::sqrt(r2);
    const double eta = std::asinh(q);
    // sin and cos of 2 xi, and exp(2 eta), without further transcendentals.
    const double s2 = 2 * tau * cl / r2, c2 = (cl * cl - tau * tau) / r2;
    const double s4 = 2 * s2 * c2, c4 = c2 * c2 - s2 * s2;
    const double s6 = s4 * c2 + c4 * s2, c6 = c4 * c2 - s4 * s2;
    // As eta is asinh(q), exp(eta) is q + sqrt(1 + q²). Its square and the inverse of that give
    // cosh and sinh of 2 eta.
    const double root = q + std::sqrt(1 + q * q);
    const double ex = root * root, ix = 1 / ex;
    const double ch2 = (ex + ix) / 2, sh2 = (ex - ix) / 2;
    const double ch4 = 2 * ch2 * ch2 - 1, sh4 = 2 * sh2 * ch2;
    const double ch6 = ch4 * ch2 + sh4 * sh2, sh6 = sh4 * ch2 + ch4 * sh2;
    const double* al = t.alpha;
    const double north = t.kA * (xi + al[0] * s2 * ch2 + al[1] * s4 * ch4 + al[2] * s6 * ch6) - t.northing0;
    const double east = t.kA * (eta + al[0] * c2 * sh2 + al[1] * c4 * sh4 + al[2] * c6 * sh6);
    return {east, north};
}

// Radius of the parallel at phi, divided by the semi-major axis.
double lccM(double phi, double e) {
    const double s = std::sin(phi);
    return std::cos(phi) / std::sqrt(1 - e * e * s * s);
}

// Falls to about 0 at the north pole and grows without bound towards the south pole. The cone
// radius is a power of this value.
double lccT(double phi, double e) {
    const double s = std::sin(phi);
    return std::tan(kPi / 4 - phi / 2) / std::pow((1 - e * s) / (1 + e * s), e / 2);
}

Projector::Lcc lccSetup(double a, double f, double lon0Deg, double lat0Deg, double lat1Deg,
                        std::optional<double> lat2Deg, double k0) {
    Projector::Lcc l;
    l.e = std::sqrt(f * (2 - f));
    l.lon0 = lon0Deg * kDeg;
    const double phi1 = lat1Deg * kDeg;
    const double m1 = lccM(phi1, l.e), t1 = lccT(phi1, l.e);
    // Equal parallels would make the quotient below 0/0. Within 1e-9 degree the cone touches along
    // one parallel, whose constant is sin(phi1).
    if (lat2Deg && std::fabs(lat1Deg - *lat2Deg) > 1e-9) {
        const double phi2 = *lat2Deg * kDeg;
        l.n = (std::log(m1) - std::log(lccM(phi2, l.e))) / (std::log(t1) - std::log(lccT(phi2, l.e)));
    } else {
        l.n = std::sin(phi1);
    }
    l.aF = a * k0 * m1 / (l.n * std::pow(t1, l.n));
    // Radius at the latitude of origin. Subtracting from it in lccPoint puts northing 0 there on
    // the central meridian.
    l.rho0 = l.aF * std::pow(lccT(lat0Deg * kDeg, l.e), l.n);
    return l;
}

// A point lies at radius rho from the cone's apex and at angle theta from the central meridian.
std::pair<double, double> lccPoint(const Projector::Lcc& l, double latDeg, double lonDeg) {
    const double rho = l.aF * std::pow(lccT(latDeg * kDeg, l.e), l.n);
    // Zones across the antimeridian (Alaska's tenth, Fiji) hold points whose
    // longitudes differ from the central meridian's by more than a half turn.
    const double theta = l.n * std::remainder(lonDeg * kDeg - l.lon0, 2 * kPi);
    return {rho * std::sin(theta), l.rho0 - rho * std::cos(theta)};
}

// The Krovak cone of S-JTSK: South and West axes (X, Y) before the East-North
// sign change. cosAlpha and sinAlpha name the oblique cone's axis.
std::pair<double, double> krovakXY(double latDeg, double lonDeg, double cosAlpha, double sinAlpha) {
    constexpr double e = 0.0816968312225275;
    const double phi = latDeg * kDeg, lam = lonDeg * kDeg;
    // The position goes from the ellipsoid to a sphere (U, V), is turned to the oblique axis (S,
    // D), and is then laid out on the cone (rho, eps). The constant in V is 24°50' in radians.
    const double es = e * std::sin(phi);
    const double U = 2 * (std::atan(1.0034191639671806 * std::pow(std::tan(phi / 2 + kPi / 4), 1.0005974983716484) /
                                    std::pow((1 + es) / (1 - es), 0.040872822473075894)) -
                          kPi / 4);
    const double V = 1.0005974983716484 * (0.4334234309119246 - lam);
    const double S = std::asin(cosAlpha * std::sin(U) + sinAlpha * std::cos(U) * std::cos(V));
    const double D = std::asin(std::cos(U) * std::sin(V) / std::cos(S));
    const double rho = 1298039.0046228236 * std::pow(9.931008767325844 / std::tan(S / 2 + kPi / 4), 0.9799247046208296);
    const double eps = 0.9799247046208296 * D;
    return {rho * std::cos(eps), rho * std::sin(eps)};
}

// Metres from the Earth's centre. helmert() also takes its shift and its centre point in this
// form.
struct Geocentric {
    double x, y, z;
};

// On GRS80 at height 0.
Geocentric geocentricOf(double latDeg, double lonDeg) {
    constexpr double a = 6378137, e2 = 0.006694380022900787;
    const double phi = latDeg * kDeg, lam = lonDeg * kDeg;
    const double s = std::sin(phi);
    const double N = a / std::sqrt(1 - e2 * s * s);
    // The factor 0.9933056199770992 is 1 - e2, which flattens the polar axis.
    return {N * std::cos(phi) * std::cos(lam), N * std::cos(phi) * std::sin(lam), N * 0.9933056199770992 * s};
}

struct Ellipsoid {
    double a, b, epb, e2a;  // semi-axes, e'^2 b and e^2 a
};
constexpr Ellipsoid kBessel{6377397.155, 6356078.962818189, 42707.88525600654, 42565.122482506};
constexpr Ellipsoid kGrs80{6378137, 6356752.314140356, 42841.31172366669, 42697.67291612436};

// Bowring's single step.
std::pair<double, double> geodeticOf(const Geocentric& g, const Ellipsoid& el) {
    const double p = std::hypot(g.x, g.y);
    const double th = std::atan2(el.a * g.z, el.b * p);
    const double st = std::sin(th), ct = std::cos(th);
    const double phi = std::atan2(g.z + el.epb * st * st * st, p - el.e2a * ct * ct * ct);
    // The height is dropped: callers need only latitude and longitude.
    return {phi / kDeg, std::atan2(g.y, g.x) / kDeg};
}

// Seven parameters with small rotations, about a centre point c.
Geocentric helmert(const Geocentric& g, const Geocentric& shift, const Geocentric& c, double rX, double rY, double rZ,
                   double scale) {
    // This runs a forward transformation backwards: shift and centre are subtracted, the rotation
    // signs are those of the transposed matrix, and the scale divides. The centre is added back
    // unscaled.
    const double xc = g.x - shift.x - c.x, yc = g.y - shift.y - c.y, zc = g.z - shift.z - c.z;
    return {c.x + (xc + rZ * yc - rY * zc) / scale, c.y + (yc - rZ * xc + rX * zc) / scale,
            c.z + (zc + rY * xc - rX * yc) / scale};
}

}  // namespace

// The range is checked before the cast, so its limits must follow the enum.
std::optional<Method> methodFromRaw(int32_t raw) {
    if (raw < 0 || raw > 5) return std::nullopt;
    return Method(raw);
}

std::pair<double, double> tmKruger(double latDeg, double lonDeg, double a, double f, double lon0Deg, double lat0Deg,
                                   double k0) {
    return tmPoint(tmSetup(a, f, lon0Deg, lat0Deg, k0), latDeg, lonDeg);
}

std::pair<double, double> lcc(double latDeg, double lonDeg, double a, double f, double lon0Deg, double lat0Deg,
                              double lat1Deg, std::optional<double> lat2Deg, double k0) {
    return lccPoint(lccSetup(a, f, lon0Deg, lat0Deg, lat1Deg, lat2Deg, k0), latDeg, lonDeg);
}

std::pair<double, double> krovakBessel(double latDeg, double lonGreenwichDeg) {
    const auto [X, Y] = krovakXY(latDeg, lonGreenwichDeg, 0.8634999695099852, 0.5043488898136435);
    // X points south and Y west, so east is -Y and north is -X.
    return {-Y, -X};
}

std::pair<double, double> modKrovakCone(double latDeg, double lonGreenwichDeg) {
    return krovakXY(latDeg, lonGreenwichDeg, 0.8634999697789523, 0.5043488893531426);
}

std::pair<double, double> modKrovak5516(double latDeg, double lonGreenwichDeg) {
    const auto [X, Y] = modKrovakCone(latDeg, lonGreenwichDeg);
    constexpr double C1 = 0.02946529277, C2 = 0.02515965696, C3 = 1.193845912e-7, C4 = -4.668270147e-7,
                     C5 = 9.233980362e-12, C6 = 1.523735715e-12, C7 = 1.696780024e-18, C8 = 4.408314235e-18,
                     C9 = -8.331083518e-24, C10 = -3.689471323e-24;
    // The polynomial works on coordinates reduced to a point inside the country, which keeps its
    // high powers small.
    const double x = X - 1089000, y = Y - 654000;
    const double x2 = x * x, y2 = y * y, xy = x * y;
    const double quartic = x2 * x2 + y2 * y2 - 6 * x2 * y2;
    const double dX = C1 + C3 * x - C4 * y - 2 * C6 * xy + C5 * (x2 - y2) + C7 * x * (x2 - 3 * y2) -
                      C8 * y * (3 * x2 - y2) + 4 * C9 * xy * (x2 - y2) + C10 * quartic;
    const double dY = C2 + C3 * y + C4 * x + 2 * C5 * xy + C6 * (x2 - y2) + C8 * x * (x2 - 3 * y2) +
                      C7 * y * (3 * x2 - y2) - 4 * C10 * xy * (x2 - y2) + C9 * quartic;
    // The false origin moves the grid well away from plain Krovak: a westing of 568991 becomes an
    // easting of about -5568991.
    return {-(Y - dY + 5000000), -(X - dX + 5000000)};
}

std::pair<double, double> etrs89ToBessel(double latDeg, double lonDeg) {
    const Geocentric g = helmert(geocentricOf(latDeg, lonDeg), {558.7, 68.8, 452.2},
                                 {3977358.114, 1407223.203, 4765441.589}, 3.890629790904027e-5,
                                 1.9901601609546453e-5, 2.082274760365457e-5, 1.00000574);
    return geodeticOf(g, kBessel);
}

std::pair<double, double> etrs89ToBesselJTSK05(double latDeg, double lonDeg) {
    // With the centre at zero the same function is a plain shift about the Earth's centre.
    const Geocentric g = helmert(geocentricOf(latDeg, lonDeg), {572.213, 85.334, 461.94}, {0, 0, 0},
                                 2.4110753988939444e-5, 7.412801184164805e-6, 2.5444961239352887e-5, 1.0000035378);
    return geodeticOf(g, kBessel);
}

std::pair<double, double> wgs84ToGgrs87(double latDeg, double lonDeg) {
    const Geocentric g = geocentricOf(latDeg, lonDeg);
    return geodeticOf({g.x + 199.87, g.y - 74.79, g.z - 246.62}, kGrs80);
}

// Only the constants of the chosen method are filled in. The Krovak methods need none, and an
// unknown method leaves the defaults, which the call operator never reads.
Projector::Projector(int32_t method, double a, double invf, double p1, double p2, double p3, double p4, double falseE,
                     double falseN, double unit)
    : method_(method), falseE_(falseE), falseN_(falseN), unit_(unit) {
    const double f = flattening(invf);
    if (method == tm || method == ggrsTM) tm_ = tmSetup(a, f, p1, p2, p3);
    if (method == lcc2) lcc_ = lccSetup(a, f, p1, p2, p3, p4, 1);
    // p2 is passed twice, as latitude of origin and as the standard parallel; the scale factor is
    // p3, not p4.
    if (method == lcc1) lcc_ = lccSetup(a, f, p1, p2, p2, std::nullopt, p3);
}

std::pair<double, double> Projector::operator()(double latDeg, double lonDeg) const {
    std::pair<double, double> m;
    switch (method_) {
        case tm:
            m = tmPoint(tm_, latDeg, lonDeg);
            break;
        case ggrsTM: {
            const auto [lat, lon] = wgs84ToGgrs87(latDeg, lonDeg);
            m = tmPoint(tm_, lat, lon);
            break;
        }
        case lcc2:
        case lcc1:
            m = lccPoint(lcc_, latDeg, lonDeg);
            break;
        case krovak: {
            const auto [lat, lon] = etrs89ToBessel(latDeg, lonDeg);
            // Returns at once, so the unit and false origin at the end do not apply.
            return krovakBessel(lat, lon);
        }
        case krovak05: {
            const auto [lat, lon] = etrs89ToBesselJTSK05(latDeg, lonDeg);
            return modKrovak5516(lat, lon);
        }
        default:
            return {kNaN, kNaN};
    }
    // The false origin is already in output units, so only the metres are divided.
    return {falseE_ + m.first / unit_, falseN_ + m.second / unit_};
}

std::pair<double, double> project(double latDeg, double lonDeg, int32_t method, double a, double invf, double p1,
                                  double p2, double p3, double p4, double falseE, double falseN, double unit) {
    return Projector(method, a, invf, p1, p2, p3, p4, falseE, falseN, unit)(latDeg, lonDeg);
}

}  // namespace CRSProjection

Vec3 projectedFromTangent(const Vec3& enu, const Georeference::Info& geo, const CrsXform& x) {
    const auto [lat, lon] = Georeference::tangentToGeodetic(enu.x, enu.y, geo.lat0, geo.lon0);
    const auto [e, n] =
        CRSProjection::project(lat, lon, x.method, x.a, x.invf, x.p1, x.p2, x.p3, x.p4, x.falseE, x.falseN, x.unit);
    // e0 and n0 are in output units and are subtracted after projecting. Heights are in metres
    // until the division: 3.5 + 146.5 with US feet gives 492.125.
    return {e - x.e0, n - x.n0, (enu.z + geo.alt0) / x.unit};
}

}  // namespace talvex

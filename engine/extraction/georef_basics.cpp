/*
 * Fits a trajectory to GNSS fixes and carries local positions on to projected coordinates. compute
 * pairs each usable fix with the trajectory's interpolated position, solves for yaw and
 * translation, and records the origin in Fit::info. projectedFromTangent takes such an origin,
 * turns a local position into latitude and longitude, and projects it. Both directions of the
 * tangent-plane conversion share metresPerDegree, so they undo each other only with the same lat0.
 */
#include "engine/extraction/georef_basics.h"

#include <cmath>
#include <limits>

namespace talvex {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180;

// Metres per degree of latitude and of longitude at lat0 (WGS 84).
std::pair<double, double> metresPerDegree(double lat0) {
    const double s = std::sin(lat0 * kDeg);
    // H gives both radii of curvature: along the meridian with H to the power 1.5, across it with
    // its square root. At the equator H is 1, which makes about 110574 m per degree of latitude
    // and 111319 m of longitude.
    const double H = 1 - 0.0066943799901413165 * s * s;
    return {6335439.3272928195 / (H * std::sqrt(H)) * kDeg, 6378137 / std::sqrt(H) * kDeg * std::cos(lat0 * kDeg)};
}

// Position of the trajectory at t, linear between poses; none outside.
std::optional<Vec3> positionAt(const std::vector<TrajPose>& traj, double t) {
    if (traj.empty() || t < traj.front().time || t > traj.back().time) return std::nullopt;
    size_t lo = 0, hi = traj.size() - 1;
    // Finds the first pose at or after t, so poses must be sorted by time. With times 0, 1, 2, 3
    // and t = 1.5, lo ends at 2 and the result is halfway between poses 1 and 2.
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (t > traj[mid].time) lo = mid + 1;
        else hi = mid;
    }
    if (lo == 0 || traj[lo].time == t) return traj[lo].pose.t;
    const TrajPose& a = traj[lo - 1];
    const TrajPose& b = traj[lo];
    // Here a.time < t < b.time, so f lies between 0 and 1; the floor acts on gaps under a
    // nanosecond.
    const double f = (t - a.time) / std::max(b.time - a.time, 1e-9);
    return a.pose.t * (1 - f) + b.pose.t * f;
}

}  // namespace

std::pair<double, double> Georeference::tangentToGeodetic(double east, double north, double lat0, double lon0) {
    const auto [mLat, mLon] = metresPerDegree(lat0);
    return {lat0 + north / mLat, lon0 + east / mLon};
}

std::pair<double, double> Georeference::geodeticToTangent(double lat, double lon, double lat0, double lon0) {
    const auto [mLat, mLon] = metresPerDegree(lat0);
    return {(lon - lon0) * mLon, (lat - lat0) * mLat};
}

std::optional<Georeference::Fit> Georeference::compute(const std::vector<TrajPose>& trajectory,
                                                       const std::vector<Fix>& fixes, bool toutesQualites) {
    struct Pair {
        Vec3 slam, enu;
    };
    std::vector<Pair> pairs;
    const Fix* origin = nullptr;
    for (const Fix& f : fixes) {
        if (!toutesQualites && f.qual != 4) continue;
        if (!std::isfinite(f.lat) || !std::isfinite(f.lon) || !std::isfinite(f.alt)) continue;
        const auto p = positionAt(trajectory, f.time);
        if (!p) continue;
        // The origin is the first fix that passes every test above, not simply the first in the
        // list, so the first pair's enu is (0, 0, 0).
        if (!origin) origin = &f;
        const auto [e, n] = geodeticToTangent(f.lat, f.lon, origin->lat, origin->lon);
        pairs.push_back({*p, {e, n, f.alt - origin->alt}});
    }
    // Also ensures that origin is set and that the divisions by the number of pairs are valid.
    if (pairs.size() < 3) return std::nullopt;
    Vec3 ms{0, 0, 0}, me{0, 0, 0};
    for (const Pair& p : pairs) {
        ms += p.slam;
        me += p.enu;
    }
    ms = ms / double(pairs.size());
    me = me / double(pairs.size());
    // The rotation about the vertical that best turns the centred horizontal
    // positions onto the fixes.
    double c = 0, s = 0;
    for (const Pair& p : pairs) {
        const double ax = p.slam.x - ms.x, ay = p.slam.y - ms.y, bx = p.enu.x - me.x, by = p.enu.y - me.y;
        // c sums the dot products and s the cross products; their direction is the yaw. Offsets
        // (1, 0) and (-1, 0) matched to (0, 1) and (0, -1) give c = 0 and s = 2, a quarter turn
        // anticlockwise.
        c += ax * bx + ay * by;
        s += ax * by - ay * bx;
    }
    const double r = std::hypot(c, s);
    // Written as a negation so that a NaN is rejected too.
    if (!(r > 1e-9)) return std::nullopt;
    Fit fit;
    fit.cy = c / r;
    fit.sy = s / r;
    // The translation takes the rotated mean of the trajectory onto the mean of the fixes; heights
    // are shifted but not rotated.
    fit.tx = me.x - (fit.cy * ms.x - fit.sy * ms.y);
    fit.ty = me.y - (fit.sy * ms.x + fit.cy * ms.y);
    fit.tz = me.z - ms.z;
    double sq = 0;
    for (const Pair& p : pairs) {
        const double e = fit.cy * p.slam.x - fit.sy * p.slam.y + fit.tx - p.enu.x;
        const double n = fit.sy * p.slam.x + fit.cy * p.slam.y + fit.ty - p.enu.y;
        sq += e * e + n * n;
    }
    // The root mean square covers horizontal errors alone; the height misfit is not in it.
    fit.info = {origin->lat, origin->lon, origin->alt, std::sqrt(sq / double(pairs.size())),
                int64_t(pairs.size()), fit.cy, fit.sy, fit.tx, fit.ty, fit.tz};
    return fit;
}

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
    // Length along the meridian from the equator to phi, in the units of a.
    auto meridian = [&](double phi) {
        return a * ((1 - e2 / 4 - 3 * e4 / 64 - 5 * e6 / 256) * phi -
                    (3 * e2 / 8 + 3 * e4 / 32 + 45 * e6 / 1024) * std::sin(2 * phi) +
                    (15 * e4 / 256 + 45 * e6 / 1024) * std::sin(4 * phi) - (35 * e6 / 3072) * std::sin(6 * phi));
    };
    const double phi = latDeg * kDeg, k0 = p3;
    const double sp = std::sin(phi), cp = std::cos(phi), tp = std::tan(phi);
    const double N = a / std::sqrt(1 - e2 * sp * sp);
    // A is zero on the central meridian, where x vanishes and the easting is just falseE.
    const double T = tp * tp, C = ep2 * cp * cp, A = (lonDeg - p1) * kDeg * cp;
    const double A2 = A * A, A3 = A2 * A, A4 = A2 * A2, A5 = A4 * A, A6 = A4 * A2;
    const double x = k0 * N * (A + (1 - T + C) * A3 / 6 + (5 - 18 * T + T * T + 72 * C - 58 * ep2) * A5 / 120);
    const double y = k0 * (meridian(phi) - meridian(p2 * kDeg) +
                           N * tp * (A2 / 2 + (5 - T + 9 * C + 4 * C * C) * A4 / 24 +
                                     (61 - 58 * T + T * T + 600 * C - 330 * ep2) * A6 / 720));
    // The false origin is added after the division, so it must be given in the output unit, not in
    // metres.
    return {x / unit + falseE, y / unit + falseN};
}

Vec3 projectedFromTangent(const Vec3& enu, const Georeference::Info& geo, const CrsXform& x) {
    const auto [lat, lon] = Georeference::tangentToGeodetic(enu.x, enu.y, geo.lat0, geo.lon0);
    const auto [e, n] =
        CRSProjection::project(lat, lon, x.method, x.a, x.invf, x.p1, x.p2, x.p3, x.p4, x.falseE, x.falseN, x.unit);
    // e0 and n0 are in the CRS unit, while alt0 is in metres and so is added before dividing. For
    // an unsupported method e and n are NaN, yet the height is still computed.
    return {e - x.e0, n - x.n0, (enu.z + geo.alt0) / x.unit};
}

}  // namespace talvex

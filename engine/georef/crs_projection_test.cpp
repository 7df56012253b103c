// The projections against published worked examples, against PROJ's own
// programs on point grids across each zone, and against PROJ's library for
// every entry of the application's CRS catalogue.
#include "engine/georef/crs_projection.h"

#include <gtest/gtest.h>
#include <proj.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/peers.h"
#include "testing/build_paths.h"

namespace talvex {
namespace {

using quarlis::testing::runPeer;
namespace P = CRSProjection;

// Metres in one US survey foot, 1200/3937. Dividing metres by it gives feet.
constexpr double kUsFoot = 0.3048006096012192;
// The two differ only from the sixth decimal on. They are kept apart so that each case compares
// with PROJ on exactly the same ellipsoid.
constexpr double kWgs84InvF = 298.257223563, kGrs80InvF = 298.257222101;

// The parts must be positive: for a western or southern angle the whole result is negated, as in
// -dms(76, 56, 37.26). dms(27, 50, 0) is 27.8333.
double dms(double d, double m, double s) { return d + m / 60 + s / 3600; }

// to_chars writes the shortest text that reads back as the same double and ignores the locale, so
// PROJ gets the very parameter the code under test got.
std::string num(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Longitude comes first, as PROJ pipelines take it, while the functions under test take latitude
// first. Each call therefore swaps the two.
struct LonLat {
    double lon, lat;
};

// Longitude, latitude in degrees through a PROJ pipeline run by cct; the
// pipeline's steps after the conversion from degrees. Columns 1 and 2 back.
std::vector<std::pair<double, double>> cct(const std::string& steps, const std::vector<LonLat>& in,
                                           bool degreesOut = false) {
    std::vector<std::string> argv = {"cct", "-d", "10", "+proj=pipeline", "+step", "+proj=unitconvert",
                                     "+xy_in=deg", "+xy_out=rad"};
    // The steps are split at blanks into separate arguments, so no single parameter may contain a
    // space. With degreesOut the result is turned back from radians, for pipelines that end in
    // geodetic coordinates rather than metres.
    std::istringstream words(steps + (degreesOut ? " +step +proj=unitconvert +xy_in=rad +xy_out=deg" : ""));
    for (std::string w; words >> w;) argv.push_back(w);
    std::ostringstream text;
    text.precision(17);
    // cct reads four columns; the two zeros are height and time.
    for (const LonLat& p : in) text << p.lon << ' ' << p.lat << " 0 0\n";
    const auto run = runPeer(argv, "proj-bin", text.str());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::pair<double, double>> out;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string a, b;
        // The columns are read as text first. A word that is no number becomes 0 and still fills
        // its row, so the later rows keep the index of their input point.
        if (f >> a >> b) out.push_back({std::strtod(a.c_str(), nullptr), std::strtod(b.c_str(), nullptr)});
    }
    // This check does not stop the caller, so callers that index the result by input point assert
    // the size again before doing so.
    EXPECT_EQ(out.size(), in.size()) << run.err;
    return out;
}

// Both edges are included, giving (steps + 1) squared points: 16 steps make 289. The longitude
// runs in the outer loop. steps must be at least 1, as it divides.
std::vector<LonLat> grid(double lon0, double lon1, double lat0, double lat1, int steps) {
    std::vector<LonLat> g;
    for (int i = 0; i <= steps; ++i)
        for (int j = 0; j <= steps; ++j)
            g.push_back({lon0 + (lon1 - lon0) * i / steps, lat0 + (lat1 - lat0) * j / steps});
    return g;
}

// The published figures are rounded to the centimetre (the British grid's
// from its guide's own series, 8 mm from the exact projection PROJ gives).
TEST(CrsProjection, PublishedWorkedExamples) {
    // Parameters in the order of project(), then the position and the expected easting and
    // northing, all filled by position.
    struct Case {
        const char* name;
        int32_t method;
        double a, invf, p1, p2, p3, p4, fe, fn, unit, lat, lon, e, n;
    };
    const double clarke1866 = 294.978698213898;
    const Case cases[] = {
        {"British National Grid", P::tm, 6377563.396, 299.3249646, -2, 49, 0.9996012717, 0, 400000, -100000, 1, 50.5,
         0.5, 577274.99, 69740.50},
        {"Texas South Central NAD27", P::lcc2, 6378206.4, clarke1866, -99, dms(27, 50, 0), dms(28, 23, 0),
         dms(30, 17, 0), 2000000, 0, kUsFoot, 28.5, -96, 2963503.91, 254759.80},
        {"Jamaica 1SP", P::lcc1, 6378206.4, clarke1866, -77, 18, 1, 0, 250000, 150000, 1, dms(17, 55, 55.80),
         -dms(76, 56, 37.26), 255966.58, 142493.51},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [e, n] = P::project(c.lat, c.lon, c.method, c.a, c.invf, c.p1, c.p2, c.p3, c.p4, c.fe, c.fn, c.unit);
        EXPECT_NEAR(e, c.e, 0.01);
        EXPECT_NEAR(n, c.n, 0.01);
    }
    // This example starts from a position already on the Bessel ellipsoid, so it calls the cone
    // directly. Going through project() would add the datum shift from ETRS89.
    const auto [e, n] = P::krovakBessel(dms(50, 12, 32.442), dms(16, 50, 59.179));
    EXPECT_NEAR(e, -568990.99, 0.006);
    EXPECT_NEAR(n, -1050538.63, 0.006);
}

TEST(CrsProjection, EdgeCases) {
    // At the origin exactly on the false origin; eastings by side, northings by latitude.
    EXPECT_EQ(P::project(0, 9, P::tm, 6378137, kWgs84InvF, 9, 0, 0.9996, 0, 500000, 0, 1),
              std::make_pair(500000.0, 0.0));
    // The central meridian is 9, so longitudes 8 and 10 lie one degree to each side of it and must
    // fall on either side of the false easting of 500000.
    const auto west = P::project(45, 8, P::tm, 6378137, kWgs84InvF, 9, 0, 0.9996, 0, 500000, 0, 1);
    const auto east = P::project(45, 10, P::tm, 6378137, kWgs84InvF, 9, 0, 0.9996, 0, 500000, 0, 1);
    const auto north = P::project(46, 8, P::tm, 6378137, kWgs84InvF, 9, 0, 0.9996, 0, 500000, 0, 1);
    EXPECT_LT(west.first, 500000);
    EXPECT_GT(east.first, 500000);
    EXPECT_GT(north.second, west.second);

    // Inside the Czech Republic both Krovak forms give two negative values.
    for (int32_t m : {P::krovak, P::krovak05})
        for (const LonLat& p : grid(12.5, 18.5, 48.8, 50.9, 3)) {
            // The false origin and the unit are odd values on purpose, since Krovak must ignore
            // them. A unit of 7 that was applied would turn a northing near -1050000 into -150000,
            // which fails the limit below.
            const auto [e, n] = P::project(p.lat, p.lon, m, 0, 0, 0, 0, 0, 0, 123, 456, 7);
            EXPECT_LT(e, 0);
            EXPECT_LT(n, -900000);
        }

    // Equal parallels: the one-parallel cone with n = sin p3, no scale factor.
    const auto same = P::project(44, 4, P::lcc2, 6378137, kGrs80InvF, 3, 46.5, 45, 45, 700000, 6600000, 1);
    // lcc() takes the flattening itself, hence 1 / kGrs80InvF, while project() takes the inverse.
    // Leaving out the second parallel selects the one-parallel branch that equal parallels must
    // also reach.
    const auto one = P::lcc(44, 4, 6378137, 1 / kGrs80InvF, 3, 46.5, 45, std::nullopt, 1);
    EXPECT_DOUBLE_EQ(same.first, 700000 + one.first);
    EXPECT_DOUBLE_EQ(same.second, 6600000 + one.second);

    // Across the antimeridian the cone takes the shorter way round.
    const auto wrapped = P::project(52, 172.5, P::lcc2, 6378137, kGrs80InvF, -176, 51, 53.8333, 51.8333, 1e6, 0, 1);
    // 172.5 and -187.5 are the same meridian. From -176 the first differs by 348.5 degrees, which
    // must be reduced to -11.5; the second gives -11.5 directly.
    const auto unwrapped = P::project(52, -187.5, P::lcc2, 6378137, kGrs80InvF, -176, 51, 53.8333, 51.8333, 1e6, 0, 1);
    EXPECT_NEAR(wrapped.first, unwrapped.first, 1e-6);
    EXPECT_NEAR(wrapped.second, unwrapped.second, 1e-6);
    // A coarse check that the point lies on the western side of the false easting, about 790 km
    // away. Agreement between the two calls alone would not show that.
    EXPECT_NEAR(wrapped.first, 1e6 - 790e3, 10e3);

    // The poles stay finite.
    for (double lat : {90.0, -90.0}) {
        // At exactly 90 degrees the sine is 1 and its atanh infinite; clamping the sine keeps the
        // series finite.
        const auto [e, n] = P::project(lat, 20, P::tm, 6378137, kWgs84InvF, 15, 0, 0.9996, 0, 500000, 0, 1);
        EXPECT_TRUE(std::isfinite(e) && std::isfinite(n)) << lat;
    }

    // US survey feet: metres divided by the unit before the false origin.
    const auto m = P::project(35, -80, P::tm, 6378137, kGrs80InvF, -79, 33.75, 0.9999, 0, 0, 0, 1);
    // The same point as above, now in feet and with a false origin of its own. The 100 and 200 are
    // feet already, so they must not be divided by the unit.
    const auto ft = P::project(35, -80, P::tm, 6378137, kGrs80InvF, -79, 33.75, 0.9999, 0, 100, 200, kUsFoot);
    EXPECT_NEAR(ft.first, 100 + m.first / kUsFoot, 1e-9);
    EXPECT_NEAR(ft.second, 200 + m.second / kUsFoot, 1e-9);

    // Raw method values.
    for (int32_t raw : {0, 1, 2, 3, 4, 5}) EXPECT_EQ(P::methodFromRaw(raw), P::Method(raw));
    for (int32_t raw : {-1, 6, 1000, INT32_MIN}) {
        EXPECT_FALSE(P::methodFromRaw(raw)) << raw;
        // An unknown method is reported as NaN through the result, not as an error.
        EXPECT_TRUE(std::isnan(P::project(45, 3, raw, 6378137, kWgs84InvF, 3, 0, 1, 0, 0, 0, 1).first));
    }
}

TEST(CrsProjection, TransverseMercatorWithinAMillimetreOfProjUpToFourDegrees) {
    // invf of 0 marks the sphere. The latitude range belongs to each zone, while the longitudes
    // are derived from its central meridian.
    struct Zone {
        const char* name;
        double a, invf, lon0, lat0, k0;
        double latLo, latHi;
    };
    const Zone zones[] = {
        {"UTM 31N", 6378137, kWgs84InvF, 3, 0, 0.9996, 0, 84},
        {"UTM 33S", 6378137, kWgs84InvF, 15, 0, 0.9996, -80, 0},
        {"British National Grid", 6377563.396, 299.3249646, -2, 49, 0.9996012717, 49, 61},
        {"Gauss-Kruger on Bessel", 6377397.155, 299.1528128, 12, 0, 1, 45, 56},
        {"state plane on GRS80", 6378137, kGrs80InvF, -81, 24.333333333333, 0.999941177, 24, 31},
        // PROJ's spherical form takes an arc cosine of values near 1 on the
        // equator (about 10 cm lost there): the grid steps over it.
        {"sphere", 6371000, 0, 30, 10, 1, -31, 49},
    };
    for (const Zone& z : zones) {
        SCOPED_TRACE(z.name);
        // Four degrees to each side is the range the test holds the series to. For the sphere, 16
        // steps from -31 to 49 are 5 degrees each, so the rows at -1 and 4 pass over the equator.
        const auto pts = grid(z.lon0 - 4, z.lon0 + 4, z.latLo, z.latHi, 16);
        // A sphere is given to PROJ by its radius, since an inverse flattening of 0 describes no
        // ellipsoid.
        const std::string ell = z.invf == 0 ? "+R=" + num(z.a) : "+a=" + num(z.a) + " +rf=" + num(z.invf);
        const auto want = cct("+step +proj=tmerc " + ell + " +lon_0=" + num(z.lon0) + " +lat_0=" + num(z.lat0) +
                                  " +k_0=" + num(z.k0),
                              pts);
        ASSERT_EQ(want.size(), pts.size());
        // tmKruger takes the flattening, so the inverse is undone here, again with 0 for the
        // sphere.
        const double f = z.invf == 0 ? 0 : 1 / z.invf;
        double worst = 0;
        for (size_t i = 0; i < pts.size(); ++i) {
            const auto [e, n] = P::tmKruger(pts[i].lat, pts[i].lon, z.a, f, z.lon0, z.lat0, z.k0);
            const double d = std::hypot(e - want[i].first, n - want[i].second);
            EXPECT_LT(d, 1e-3) << pts[i].lon << " " << pts[i].lat << " " << e << " " << n;
            worst = std::max(worst, d);
        }
        EXPECT_LT(worst, 1e-3);
    }
}

TEST(CrsProjection, LambertWithinAMillimetreOfProj) {
    // p3 and p4 change meaning with the method: the two standard parallels for lcc2, while lcc1
    // has its scale factor in p3 and leaves p4 unused.
    struct Zone {
        const char* name;
        int32_t method;
        double a, invf, p1, p2, p3, p4;
    };
    const Zone zones[] = {
        {"Lambert-93", P::lcc2, 6378137, kGrs80InvF, 3, 46.5, 49, 44},
        {"Texas South Central", P::lcc2, 6378206.4, 294.978698213898, -99, 27.833333333333, 28.383333333333,
         30.283333333333},
        {"southern two-parallel", P::lcc2, 6378137, kGrs80InvF, 135, -32, -28, -36},
        {"Jamaica 1SP", P::lcc1, 6378206.4, 294.978698213898, -77, 18, 1, 0},
        {"one parallel, scaled", P::lcc1, 6378137, kGrs80InvF, -121.25, 44.666666666667, 1.00012, 0},
    };
    for (const Zone& z : zones) {
        SCOPED_TRACE(z.name);
        // The grid is centred on the cone's own latitude: halfway between the parallels, or at the
        // single one. For 49 and 44 that is 46.5, so it runs from 41.5 to 51.5.
        const double lat = z.method == P::lcc2 ? (z.p3 + z.p4) / 2 : z.p2;
        const auto pts = grid(z.p1 - 6, z.p1 + 6, lat - 5, lat + 5, 16);
        std::string steps = "+step +proj=lcc +a=" + num(z.a) + " +rf=" + num(z.invf) + " +lon_0=" + num(z.p1) +
                            " +lat_0=" + num(z.p2);
        // With one parallel PROJ needs it twice, as lat_0 above and as lat_1 here, which mirrors
        // how the Projector passes p2 on.
        steps += z.method == P::lcc2 ? " +lat_1=" + num(z.p3) + " +lat_2=" + num(z.p4)
                                     : " +lat_1=" + num(z.p2) + " +k_0=" + num(z.p3);
        const auto want = cct(steps, pts);
        ASSERT_EQ(want.size(), pts.size());
        double worst = 0;
        for (size_t i = 0; i < pts.size(); ++i) {
            // A false origin is given here but not to PROJ, and is subtracted again below. This
            // also checks that it is added unchanged.
            const auto [e, n] =
                P::project(pts[i].lat, pts[i].lon, z.method, z.a, z.invf, z.p1, z.p2, z.p3, z.p4, 1000, 2000, 1);
            worst = std::max(worst, std::hypot(e - 1000 - want[i].first, n - 2000 - want[i].second));
        }
        EXPECT_LT(worst, 1e-3);
    }
}

// The Czech grid's datum shifts as PROJ states them, and its cones.
const std::vector<LonLat>& czechGrid() {
    // Built once and shared, 13 by 13 points. Results are matched to it by index, so its order
    // must not change between calls.
    static const std::vector<LonLat> g = grid(12.0, 19.0, 48.5, 51.1, 12);
    return g;
}

// The factor is 180 * 3600 / pi. PROJ expects rotations in arc seconds, while the code under test
// holds them in radians.
std::string arcsec(double rad) { return num(rad * 206264.80624709636); }

TEST(CrsProjection, DatumShiftsWithinACentimetreOfProj) {
    struct Case {
        const char* name;
        std::string steps;
        // Takes latitude, then longitude, in degrees, and returns them in the same order on the
        // target ellipsoid.
        std::pair<double, double> (*shift)(double, double);
    };
    // PROJ states the scale in parts per million, so 5.74 matches the factor 1.00000574. Each
    // shift step is preceded by +inv because the parameters describe the opposite direction, which
    // helmert() undoes by subtracting the shift and dividing by the scale.
    const Case cases[] = {
        {"ETRS89 to S-JTSK",
         "+step +proj=cart +ellps=GRS80 +step +inv +proj=molobadekas +x=558.7 +y=68.8 +z=452.2 +rx=" +
             arcsec(3.890629790904027e-5) + " +ry=" + arcsec(1.9901601609546453e-5) + " +rz=" +
             arcsec(2.082274760365457e-5) +
             " +s=5.74 +px=3977358.114 +py=1407223.203 +pz=4765441.589 +convention=position_vector"
             " +step +inv +proj=cart +ellps=bessel",
         P::etrs89ToBessel},
        {"ETRS89 to S-JTSK/05",
         "+step +proj=cart +ellps=GRS80 +step +inv +proj=helmert +x=572.213 +y=85.334 +z=461.94 +rx=" +
             arcsec(2.4110753988939444e-5) + " +ry=" + arcsec(7.412801184164805e-6) + " +rz=" +
             arcsec(2.5444961239352887e-5) + " +s=3.5378 +convention=position_vector +step +inv +proj=cart +ellps=bessel",
         P::etrs89ToBesselJTSK05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto want = cct(c.steps, czechGrid(), true);
        ASSERT_EQ(want.size(), czechGrid().size());
        double worst = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            const auto [lat, lon] = c.shift(czechGrid()[i].lat, czechGrid()[i].lon);
            // Degree differences become approximate metres with 111200 per degree, the longitude
            // shrunk by the cosine of the latitude; 57.3 turns degrees into radians closely
            // enough. The rough factors matter little, as only tiny differences are scaled.
            const double dn = (lat - want[i].second) * 111200, de = (lon - want[i].first) * 111200 * std::cos(lat / 57.3);
            worst = std::max(worst, std::hypot(de, dn));
        }
        EXPECT_LT(worst, 0.01);
    }

    // The Greek grid, datum shift and projection together, as PROJ's
    // database has EPSG 2100.
    const auto pts = grid(20, 28, 35, 41.7, 10);
    std::ostringstream in;
    in.precision(15);
    // Latitude goes first here, unlike in cct(): cs2cs follows the axis order EPSG:4326 defines.
    for (const LonLat& p : pts) in << p.lat << ' ' << p.lon << '\n';
    const auto run = runPeer({"cs2cs", "-f", "%.6f", "EPSG:4326", "EPSG:2100"}, "proj-bin", in.str());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::istringstream lines(run.out);
    double worst = 0;
    size_t k = 0;
    // The loop takes three words a line and only uses the first two. The index is checked before
    // pts is read, in case more lines come back than were sent.
    for (std::string e, n, h; lines >> e >> n >> h; ++k) {
        ASSERT_LT(k, pts.size());
        const auto got = P::project(pts[k].lat, pts[k].lon, P::ggrsTM, 6378137, kGrs80InvF, 24, 0, 0.9996, 0, 500000,
                                    0, 1);
        worst = std::max(worst, std::hypot(got.first - std::stod(e), got.second - std::stod(n)));
    }
    // Without this, output that ended early would pass on the few points it held.
    EXPECT_EQ(k, pts.size());
    EXPECT_LT(worst, 0.01);
}

// EPSG method 9819 (Krovak) from its defining parameters on Bessel 1841:
// latitude of the cone's centre 49°30', its longitude 24°50' east of
// Greenwich, pseudo standard parallel 78°30', scale 0.9999 and the
// co-latitude of the cone axis alpha. South and West (X, Y).
std::pair<double, double> epsgKrovak(double latDeg, double lonDeg, double alphaDeg) {
    // Derives from the defining parameters what krovakXY() holds as literals, so a wrong digit
    // there shows up as a difference. For example, n is sin(78.5°) = 0.97992, and B corresponds to
    // the factor 1.00059749.
    const double d = 3.14159265358979323846 / 180, a = 6377397.155, invf = 299.1528128;
    const double f = 1 / invf, e2 = f * (2 - f), e = std::sqrt(e2);
    const double phiC = 49.5 * d, lamO = dms(24, 50, 0) * d, phiP = 78.5 * d, kP = 0.9999, alpha = alphaDeg * d;
    const double A = a * std::sqrt(1 - e2) / (1 - e2 * std::pow(std::sin(phiC), 2));
    // B and t0 carry the ellipsoid over to a sphere conformally, matched at the latitude phiC.
    const double B = std::sqrt(1 + e2 * std::pow(std::cos(phiC), 4) / (1 - e2));
    const double g0 = std::asin(std::sin(phiC) / B);
    const double t0 = std::tan(M_PI / 4 + g0 / 2) *
                      std::pow((1 + e * std::sin(phiC)) / (1 - e * std::sin(phiC)), e * B / 2) /
                      std::pow(std::tan(M_PI / 4 + phiC / 2), B);
    const double n = std::sin(phiP), r0 = kP * A / std::tan(phiP);
    const double phi = latDeg * d, lam = lonDeg * d;
    const double U = 2 * (std::atan(t0 * std::pow(std::tan(phi / 2 + M_PI / 4), B) /
                                    std::pow((1 + e * std::sin(phi)) / (1 - e * std::sin(phi)), e * B / 2)) -
                          M_PI / 4);
    const double V = B * (lamO - lam);
    // T and D are latitude and longitude about the oblique cone's axis; alpha is the angle by
    // which that axis leans from the pole.
    const double T = std::asin(std::cos(alpha) * std::sin(U) + std::sin(alpha) * std::cos(U) * std::cos(V));
    const double D = std::asin(std::cos(U) * std::sin(V) / std::cos(T));
    const double theta = n * D;
    const double r = r0 * std::pow(std::tan(M_PI / 4 + phiP / 2), n) / std::pow(std::tan(T / 2 + M_PI / 4), n);
    return {r * std::cos(theta), r * std::sin(theta)};
}

// PROJ 9.1 fixes the cone axis of +proj=krovak at S-JTSK's (it ignores
// +alpha): the EPSG formula above is checked against PROJ with that axis,
// then stands in for PROJ with the modified grid's axis.
TEST(CrsProjection, KrovakConesWithinAMillimetreOfProjAndTheEpsgFormula) {
    // The two axes differ by about 3e-8 degree, some 3 mm on the ground. That is more than the
    // tolerance of a millimetre, so each grid has to be compared with its own axis.
    const double alpha5514 = 30.2881397527778, alpha5516 = dms(30, 17, 17.303);
    const auto plain = cct("+step +proj=krovak +ellps=bessel +lat_0=49.5 +lon_0=24.8333333333333 +k=0.9999 +alpha=" +
                               num(alpha5514),
                           czechGrid());
    ASSERT_EQ(plain.size(), czechGrid().size());
    // Three separate errors: the formula against PROJ, the plain cone against PROJ, and the
    // modified cone against the formula. The last means something only because the first holds.
    double worstFormula = 0, worstPlain = 0, worstModified = 0;
    for (size_t i = 0; i < czechGrid().size(); ++i) {
        const LonLat& p = czechGrid()[i];
        const auto [e, n] = P::krovakBessel(p.lat, p.lon);
        worstPlain = std::max(worstPlain, std::hypot(e - plain[i].first, n - plain[i].second));
        const auto [fx, fy] = epsgKrovak(p.lat, p.lon, alpha5514);
        // The formula gives south and west, PROJ east and north: east is -fy and north is -fx.
        worstFormula = std::max(worstFormula, std::hypot(-fy - plain[i].first, -fx - plain[i].second));
        // The bare cone is compared before any sign change, so here both sides are in X and Y.
        const auto [X, Y] = P::modKrovakCone(p.lat, p.lon);
        const auto [mx, my] = epsgKrovak(p.lat, p.lon, alpha5516);
        worstModified = std::max(worstModified, std::hypot(X - mx, Y - my));
    }
    EXPECT_LT(worstPlain, 1e-3);
    EXPECT_LT(worstFormula, 1e-3);
    EXPECT_LT(worstModified, 1e-3);

    // The whole krovak method, ETRS89 in, as one PROJ pipeline.
    const auto whole = cct("+step +proj=cart +ellps=GRS80 +step +inv +proj=molobadekas +x=558.7 +y=68.8 +z=452.2 +rx=" +
                               arcsec(3.890629790904027e-5) + " +ry=" + arcsec(1.9901601609546453e-5) + " +rz=" +
                               arcsec(2.082274760365457e-5) +
                               " +s=5.74 +px=3977358.114 +py=1407223.203 +pz=4765441.589 +convention=position_vector"
                               " +step +inv +proj=cart +ellps=bessel +step +proj=krovak +ellps=bessel +lat_0=49.5"
                               " +lon_0=24.8333333333333 +k=0.9999",
                           czechGrid());
    ASSERT_EQ(whole.size(), czechGrid().size());
    double worstWhole = 0;
    for (size_t i = 0; i < whole.size(); ++i) {
        const LonLat& p = czechGrid()[i];
        const auto [e, n] = P::project(p.lat, p.lon, P::krovak, 0, 0, 0, 0, 0, 0, 0, 0, 1);
        worstWhole = std::max(worstWhole, std::hypot(e - whole[i].first, n - whole[i].second));
    }
    EXPECT_LT(worstWhole, 0.01);
}

// EPSG method 1042 (Krovak Modified), as the guidance note writes it: the
// reduced coordinates, the corrections, then South-West with the false
// origin, turned to East-North.
TEST(CrsProjection, ModifiedKrovakPolynomialFollowsEpsgMethod1042) {
    // Slot 0 is a filler so that C[1] to C[10] carry the same numbers as the coefficients.
    const double C[11] = {0, 0.02946529277, 0.02515965696, 1.193845912e-7, -4.668270147e-7, 9.233980362e-12,
                          1.523735715e-12, 1.696780024e-18, 4.408314235e-18, -8.331083518e-24, -3.689471323e-24};
    for (const LonLat& p : czechGrid()) {
        const auto [X, Y] = P::modKrovakCone(p.lat, p.lon);
        const double Xr = X - 1089000, Yr = Y - 654000;
        // The fourth powers are written out in full, where the code under test shares one
        // precomputed quartic between both corrections.
        const double dX = C[1] + C[3] * Xr - C[4] * Yr - 2 * C[6] * Xr * Yr + C[5] * (Xr * Xr - Yr * Yr) +
                          C[7] * Xr * (Xr * Xr - 3 * Yr * Yr) - C[8] * Yr * (3 * Xr * Xr - Yr * Yr) +
                          4 * C[9] * Xr * Yr * (Xr * Xr - Yr * Yr) +
                          C[10] * (std::pow(Xr, 4) + std::pow(Yr, 4) - 6 * Xr * Xr * Yr * Yr);
        const double dY = C[2] + C[3] * Yr + C[4] * Xr + 2 * C[5] * Xr * Yr + C[6] * (Xr * Xr - Yr * Yr) +
                          C[8] * Xr * (Xr * Xr - 3 * Yr * Yr) + C[7] * Yr * (3 * Xr * Xr - Yr * Yr) -
                          4 * C[10] * Xr * Yr * (Xr * Xr - Yr * Yr) +
                          C[9] * (std::pow(Xr, 4) + std::pow(Yr, 4) - 6 * Xr * Xr * Yr * Yr);
        // The corrections are subtracted before the false origin of 5000000 is added to each axis.
        // Both signs then change on the way to east and north.
        const double southing = X - dX + 5000000, westing = Y - dY + 5000000;
        const auto [e, n] = P::modKrovak5516(p.lat, p.lon);
        // Both sides start from the same cone, so only the rounding of the polynomial can differ
        // and the tolerance can be a micrometre.
        EXPECT_NEAR(e, -westing, 1e-6);
        EXPECT_NEAR(n, -southing, 1e-6);
        // The corrections stay within a metre over the country.
        EXPECT_LT(std::hypot(dX, dY), 1.5);
    }
}

// --- every catalogue entry ------------------------------------------------------

struct Entry {
    // The fields follow the order of the catalogue's arrays, with the code in front, because
    // catalogue() fills them by position.
    int code;
    std::string name, method;
    double unit, a, invf, p1, p2, p3, p4, fe, fn;
};

std::vector<Entry> catalogue() {
    const nlohmann::json j = nlohmann::json::parse(quarlis::testing::readFile(quarlis::testing::sourcePath("app/assets/epsg_crs.json")));
    std::vector<Entry> out;
    for (const auto& [code, v] : j.items()) {
        // Slots 0 to 7 mean the same for each method. The last three fields are set to 0 first,
        // since what follows in the array depends on the method.
        Entry e{std::stoi(code), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], 0, 0, 0};
        // Only the two-parallel cone stores a p4, which pushes its false easting and northing one
        // slot further, to 9 and 10 instead of 8 and 9.
        if (e.method == "lcc2") {
            e.p4 = v[8];
            e.fe = v[9];
            e.fn = v[10];
        } else {
            e.fe = v[8];
            e.fn = v[9];
        }
        out.push_back(e);
    }
    return out;
}

// A name not listed ends up as ggrsTM. The catalogue test skips that method, so a misspelt entry
// would not be compared, though it would lower the count checked at the end.
int32_t methodOf(const std::string& m) {
    if (m == "tm") return P::tm;
    if (m == "lcc2") return P::lcc2;
    if (m == "lcc1") return P::lcc1;
    if (m == "krovak") return P::krovak;
    if (m == "krovak05") return P::krovak05;
    return P::ggrsTM;
}

TEST(CrsProjection, EveryCatalogueEntryWithinAMillimetreOfProj) {
    const std::vector<Entry> entries = catalogue();
    // Guards against a catalogue that was read but holds few entries, with which the loop would
    // prove little.
    ASSERT_GT(entries.size(), 2000u);
    PJ_CONTEXT* ctx = proj_context_create();
    int checked = 0;
    for (const Entry& e : entries) {
        const int32_t method = methodOf(e.method);
        // Relies on the order of the enum: tm, lcc2 and lcc1 are the three lowest values.
        if (method > P::lcc1) continue;  // their datum shifts are checked above
        SCOPED_TRACE(std::to_string(e.code) + " " + e.name);
        PJ* crs = proj_create_from_database(ctx, "EPSG", std::to_string(e.code).c_str(), PJ_CATEGORY_CRS, 0, nullptr);
        ASSERT_TRUE(crs);
        double w = 0, s = 0, east = 0, n = 0;
        const bool area = proj_get_area_of_use(ctx, crs, &w, &s, &east, &n, nullptr);
        // Released before the assertion, which may leave the test early.
        proj_destroy(crs);
        ASSERT_TRUE(area);
        // An area across the antimeridian has its east edge below its west edge. With 172 to -176
        // the edge becomes 184, so that the grid runs over 12 degrees and not back round the
        // globe.
        if (east < w) east += 360;
        if (method == P::tm) {  // the series holds within 4 degrees of the central meridian
            // The central meridian must be on the same turn as the area before the two are
            // compared. For a west edge of 177 and a meridian of -177, c is below -3 and becomes
            // 183.
            double c = e.p1;
            while (c < w - 180) c += 360;
            w = std::max(w, c - 4);
            east = std::min(east, c + 4);
            // Nothing of the area lies within the four degrees. The entry is passed over and not
            // counted.
            if (east <= w) continue;
        }
        // Neither the false origin nor the unit is given to PROJ, so its results are plain metres
        // from the projection's own origin.
        std::string def = "+proj=pipeline +step +proj=unitconvert +xy_in=deg +xy_out=rad +step ";
        if (method == P::tm)
            def += "+proj=tmerc +lon_0=" + num(e.p1) + " +lat_0=" + num(e.p2) + " +k_0=" + num(e.p3);
        else if (method == P::lcc2)
            def += "+proj=lcc +lon_0=" + num(e.p1) + " +lat_0=" + num(e.p2) + " +lat_1=" + num(e.p3) +
                   " +lat_2=" + num(e.p4);
        else
            def += "+proj=lcc +lon_0=" + num(e.p1) + " +lat_0=" + num(e.p2) + " +lat_1=" + num(e.p2) +
                   " +k_0=" + num(e.p3);
        def += " +a=" + num(e.a) + " +rf=" + num(e.invf);
        PJ* op = proj_create(ctx, def.c_str());
        ASSERT_TRUE(op) << def;
        std::vector<LonLat> pts = grid(w, east, s, n, 6);
        std::vector<double> xs, ys;
        for (LonLat& p : pts) {
            // Longitudes beyond 180 are brought back to the usual range. The loop variable is a
            // reference, so PROJ and project() receive the same value.
            if (p.lon > 180) p.lon -= 360;
            xs.push_back(p.lon);
            ys.push_back(p.lat);
        }
        // The arrays are overwritten in place: afterwards xs holds eastings and ys northings, and
        // the input degrees survive only in pts. Height and time are left out.
        proj_trans_generic(op, PJ_FWD, xs.data(), sizeof(double), xs.size(), ys.data(), sizeof(double), ys.size(),
                           nullptr, 0, 0, nullptr, 0, 0);
        proj_destroy(op);
        for (size_t i = 0; i < pts.size(); ++i) {
            // PROJ marks a point it cannot project with an infinite coordinate; such points have
            // nothing to compare with.
            if (!std::isfinite(xs[i]) || std::fabs(xs[i]) > 1e20) continue;
            const auto [ge, gn] = P::project(pts[i].lat, pts[i].lon, method, e.a, e.invf, e.p1, e.p2, e.p3, e.p4,
                                             e.fe, e.fn, e.unit);
            // Takes the false origin off in output units, then multiplies by the unit to return to
            // metres. The limit is thus a millimetre for entries in feet as well.
            const double d = std::hypot((ge - e.fe) * e.unit - xs[i], (gn - e.fn) * e.unit - ys[i]);
            ASSERT_LT(d, 1e-3) << "at " << pts[i].lon << "," << pts[i].lat << "\n  " << def;
        }
        ++checked;
    }
    proj_context_destroy(ctx);
    // Entries are skipped in two places above, so the count proves that the bulk of the catalogue
    // was compared.
    EXPECT_GT(checked, 2000);
}

}  // namespace
}  // namespace talvex

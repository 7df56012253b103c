// Fix selection, clock alignment and the horizontal fit, against PROJ's cct
// for the local plane and numpy for the fit.
#include "engine/georef/georef_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "engine/core/common/numfmt.h"
#include "testing/peers.h"

namespace talvex::Georeference {
namespace {

using quarlis::testing::runPeer;
using quarlis::testing::runPython;

constexpr double kPi = 3.14159265358979323846;

Fix fixQ(int qual, int sats = 12, double hdop = 0.8) { return {0, 48, 2, 50, qual, sats, hdop}; }

// A walk of n samples a second apart on an L: east then north, from (2, 3).
std::vector<TrajPose> lWalk(int n, double t0 = 1000) {
    std::vector<TrajPose> traj;
    for (int i = 0; i < n; ++i) {
        TrajPose p;
        p.time = t0 + i;
        p.pose.t = i < n / 2 ? Vec3{2.0 + i, 3, 0.1 * i} : Vec3{2.0 + n / 2, 3.0 + (i - n / 2), 0.1 * i};
        traj.push_back(p);
    }
    return traj;
}

// Fixes of a walk turned by `deg` about the vertical and shifted, placed near
// (lat0, lon0), at the walk's times plus `dt`.
std::vector<Fix> fixesOf(const std::vector<TrajPose>& traj, double deg, double lat0, double lon0, double dt = 0,
                         int qual = 4) {
    const double c = std::cos(deg * kPi / 180), s = std::sin(deg * kPi / 180);
    const auto [mLat, mLon] = metersPerDegree(lat0);
    std::vector<Fix> fixes;
    for (const TrajPose& p : traj) {
        const double e = c * p.pose.t.x - s * p.pose.t.y + 12, n = s * p.pose.t.x + c * p.pose.t.y - 7;
        fixes.push_back({p.time + dt, lat0 + n / mLat, lon0 + e / mLon, p.pose.t.z + 41.5, qual, 18, 0.7});
    }
    return fixes;
}

TEST(FixSelection, UsableTiersAndThePpkChoice) {
    // usable: quality >= 2, >= 4 satellites, 0 < HDOP <= 20.
    const std::vector<Fix> mixed{fixQ(1), fixQ(4, 3), fixQ(4, 12, 0), fixQ(4, 12, 20.5), fixQ(2, 4, 20), fixQ(5)};
    const auto u = usable(mixed);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].qual, 2);
    EXPECT_EQ(u[0].hdop, 20);
    EXPECT_EQ(u[1].qual, 5);

    struct Case {
        int fixed, flt, other;
        size_t kept;
        std::string label;
    };
    for (const Case& c : {Case{30, 20, 50, 30, "RTK cm seuls : 30/100"}, Case{20, 20, 60, 40, "RTK cm + flottant : 40/100"},
                          Case{4, 0, 2, 6, "toutes qualités : 6"}, Case{5, 0, 16, 21, "toutes qualités : 21"}}) {
        std::vector<Fix> in;
        // Interleaved, so that a kept order shows.
        for (int i = 0; i < c.fixed + c.flt + c.other; ++i) {
            Fix f = fixQ(i < c.fixed ? 4 : i < c.fixed + c.flt ? 5 : 2);
            f.time = double((i * 37) % 100);
            in.push_back(f);
        }
        const Tier t = bestTier(in);
        EXPECT_EQ(t.fixes.size(), c.kept) << c.label;
        EXPECT_EQ(t.label, c.label);
        for (size_t i = 1; i < t.fixes.size() && c.kept == 30; ++i) EXPECT_EQ(t.fixes[i].time, double((i * 37) % 100));
    }

    auto many = [](int n, int qual) { return std::vector<Fix>(size_t(n), fixQ(qual)); };
    struct Choice {
        int ppk4, gga4;
        bool use;
    };
    for (const Choice& c : {Choice{3, 2, true}, Choice{300, 100, true}, Choice{0, 100, false}, Choice{50, 60, false},
                            Choice{6, 6, true}, Choice{0, 4, true}}) {
        const PpkChoice p = preferPPK(many(c.ppk4, 4), many(c.gga4, 4));
        EXPECT_EQ(p.usePPK, c.use) << c.ppk4 << " " << c.gga4;
        EXPECT_EQ(p.ppkCm, c.ppk4);
        EXPECT_EQ(p.ggaCm, c.gga4);
    }
}

TEST(ClockAlignment, PpkSecondsOfDayOntoTheBagClock) {
    // Five PPK fixes are too few: unchanged.
    const auto traj = lWalk(60);
    auto gga = fixesOf(traj, 20, 48.85, 2.35);
    std::vector<Fix> five(gga.begin(), gga.begin() + 5);
    const auto same = alignPPK(five, gga);
    ASSERT_EQ(same.size(), 5u);
    EXPECT_EQ(same[0].time, five[0].time);

    // PPK at 4 Hz on GPS seconds of the day, starting 0.5 s after the bag's
    // first fix, 18 leap seconds ahead: the first-fix difference is 0.5 s
    // off, the search finds it.
    std::vector<TrajPose> dense;
    for (int i = 0; i < 300; ++i) {
        TrajPose p;
        p.time = 1.7e9 + 0.25 * i;
        const double a = 0.025 * i;
        p.pose.t = {8 * std::cos(a), 5 * std::sin(a), 0};
        dense.push_back(p);
    }
    gga = fixesOf(dense, 0, 48.85, 2.35);
    std::vector<TrajPose> shifted(dense.begin() + 2, dense.end());
    auto ppk = fixesOf(shifted, 0, 48.85, 2.35);
    for (Fix& f : ppk) {
        f.time = std::fmod(f.time + 18, 86400);
        f.sats = 7;
        f.hdop = 3;
    }
    const auto aligned = alignPPK(ppk, gga);
    ASSERT_EQ(aligned.size(), ppk.size());
    EXPECT_NEAR(aligned[0].time, dense[2].time, 1e-6);
    EXPECT_EQ(aligned[0].sats, 99);
    EXPECT_EQ(aligned[0].hdop, 1.0);
    EXPECT_EQ(aligned[0].lat, ppk[0].lat);
}

// Real-time fixes 2 m east of the PPK ones on a walk north then east: the
// offset that brings them closest trades the east bias against the north
// motion, so it depends on how east differences are weighted. The search must
// measure them in metres at the fixes' latitude.
TEST(ClockAlignment, PpkDifferencesMeasuredInMetres) {
    const double lat0 = 48.85;
    const auto [mLat, mLon] = metersPerDegree(lat0);
    std::vector<Fix> gga, ppk;
    for (int i = 0; i < 200; ++i) {
        const double t = 0.25 * i;
        const double e = t < 25 ? 0 : t - 25, n = t < 25 ? t : 25;
        ppk.push_back({40000 + t, lat0 + n / mLat, 2.35 + e / mLon, 50, 4, 99, 1.0});
        gga.push_back({1.7e9 + t, lat0 + n / mLat, 2.35 + (e + 2) / mLon, 50, 1, 8, 1.5});
    }
    const double diff = gga[0].time - ppk[0].time;
    // The best candidate by distances on the local plane.
    double best = 0, bestRms = 1e300;
    for (int k = 0; k <= 40; ++k) {
        const double a = -5 + 0.25 * k;
        double sum = 0;
        int pairs = 0;
        for (const Fix& g : gga) {
            const double target = g.time - (diff + a);
            const Fix* p = nullptr;
            for (const Fix& q : ppk)
                if (!p || std::fabs(q.time - target) < std::fabs(p->time - target)) p = &q;
            if (std::fabs(p->time - target) >= 0.6) continue;
            const auto [e, n] = geodeticToTangent(g.lat, g.lon, p->lat, p->lon);
            sum += e * e + n * n;
            ++pairs;
        }
        if (pairs > 10 && std::sqrt(sum / pairs) < bestRms) {
            bestRms = std::sqrt(sum / pairs);
            best = a;
        }
    }
    ASSERT_NE(best, 0.0);  // the fixture tells weightings apart
    const auto aligned = alignPPK(ppk, gga);
    EXPECT_NEAR(aligned[0].time - ppk[0].time, diff + best, 1e-6);
}

TEST(ClockAlignment, ScannerClockOntoTheTrajectory) {
    // A 10-minute walk; gga.txt fixes at 1 Hz.
    std::vector<TrajPose> traj;
    for (int i = 0; i < 6000; ++i) {
        TrajPose p;
        p.time = 1.7e9 + 0.1 * i;
        const double a = 0.001 * i;
        p.pose.t = {20 * std::cos(a) + 0.001 * i, 12 * std::sin(2 * a), 0};
        traj.push_back(p);
    }
    std::vector<TrajPose> seconds;
    for (size_t i = 0; i < traj.size(); i += 10) seconds.push_back(traj[i]);
    struct Case {
        double behind;
        bool moved;
        std::string line;
    };
    for (const Case& c : {Case{3600, true, "horloge du scanner : -3600.0 s par rapport à l'heure GPS — recalée sur la "
                                           "trajectoire (résidu 0.0 m)\n"},
                          Case{-400, true, "horloge du scanner : +400.0 s"}, Case{37, false, ""}, Case{0, false, ""}}) {
        SCOPED_TRACE(c.behind);
        const auto fixes = fixesOf(seconds, 63, 45.2, -1.5, -c.behind, 2);
        ::testing::internal::CaptureStderr();
        const auto out = alignClock(fixes, traj);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(out.size(), fixes.size());
        if (c.moved) {
            EXPECT_NEAR(out[0].time - fixes[0].time, c.behind, 0.05);
            EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
        } else {
            EXPECT_EQ(out[0].time, fixes[0].time);
            EXPECT_EQ(err, "");
        }
    }
    // Fixes whose shape fits nowhere within 90 s of the trajectory's span.
    auto far = fixesOf(seconds, 0, 45.2, -1.5, 1e5, 2);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(alignClock(std::vector<Fix>(far.begin(), far.begin() + 8), traj).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "géoréférencement : heures GGA impossibles à recaler sur la trajectoire — repère local\n");
}

TEST(HorizontalFit, PairsRotationAndResidual) {
    const auto traj = lWalk(40);
    // Already in the local plane: identity, no residual.
    const auto [mLat, mLon] = metersPerDegree(41.69);
    std::vector<Fix> local;
    for (const TrajPose& p : traj)
        local.push_back({p.time, 41.69 + (p.pose.t.y - 3) / mLat, -71.55 + (p.pose.t.x - 2) / mLon, p.pose.t.z, 4, 18,
                         0.7});
    const auto id = compute(traj, local, false);
    ASSERT_TRUE(id);
    EXPECT_NEAR(id->cy, 1, 1e-9);
    EXPECT_NEAR(id->sy, 0, 1e-9);
    EXPECT_NEAR(id->tx, -2, 1e-9);  // the origin is the first fix, at (2, 3)
    EXPECT_NEAR(id->ty, -3, 1e-9);
    EXPECT_NEAR(id->tz, 0, 1e-9);
    EXPECT_NEAR(id->info.residual, 0, 1e-9);
    EXPECT_EQ(id->info.nFixes, 40);
    EXPECT_EQ(id->info.lat0, local[0].lat);

    // 4 pairs are too few; fixes more than 2 s from every sample do not pair.
    EXPECT_FALSE(compute(traj, std::vector<Fix>(local.begin(), local.begin() + 4), false));
    auto late = local;
    for (size_t i = 4; i < late.size(); ++i) late[i].time += 1000;
    EXPECT_FALSE(compute(traj, late, false));
    auto nearly = local;
    for (Fix& f : nearly) f.time += 2.0;  // exactly 2 s still pairs
    ASSERT_TRUE(compute(traj, nearly, false));
    // Autonomous fixes count only when every quality is asked for.
    auto autonomous = local;
    for (Fix& f : autonomous) f.qual = 1;
    EXPECT_FALSE(compute(traj, autonomous, false));
    EXPECT_TRUE(compute(traj, autonomous, true));

    // Against a 2-D Procrustes fit in numpy, on noisy pairs turned 37 degrees.
    auto fixes = fixesOf(traj, 37, 48.85, 2.35);
    std::string pairs;
    const auto [mLat2, mLon2] = metersPerDegree(fixes[0].lat);
    for (size_t i = 0; i < fixes.size(); ++i) {
        fixes[i].lat += 0.3 * std::sin(7.0 * double(i)) / mLat2;
        fixes[i].lon += 0.3 * std::cos(5.0 * double(i)) / mLon2;
        const double e = (fixes[i].lon - fixes[0].lon) * mLon2, n = (fixes[i].lat - fixes[0].lat) * mLat2;
        pairs += formatShortest(traj[i].pose.t.x) + " " + formatShortest(traj[i].pose.t.y) + " " + formatShortest(e) +
                 " " + formatShortest(n) + "\n";
    }
    const auto fit = compute(traj, fixes, false);
    ASSERT_TRUE(fit);
    quarlis::testing::TempDir dir;
    quarlis::testing::writeFile(dir.file("pairs.txt"), pairs);
    const auto np = runPython(R"(
import sys, numpy as np
d = np.loadtxt(sys.argv[1])
a, b = d[:, :2], d[:, 2:]
ma, mb = a.mean(0), b.mean(0)
u, s, vt = np.linalg.svd((a - ma).T @ (b - mb))
r = vt.T @ np.diag([1, np.linalg.det(vt.T @ u.T)]) @ u.T
t = mb - r @ ma
res = np.sqrt((((a @ r.T + t) - b) ** 2).sum(1).mean())
print(repr(r[0, 0]), repr(r[1, 0]), repr(t[0]), repr(t[1]), repr(res))
)",
                              {dir.file("pairs.txt")}, "python3-numpy");
    ASSERT_EQ(np.exitCode, 0) << np.err;
    std::istringstream in(np.out);
    double v[5];
    for (double& x : v) in >> x;
    EXPECT_NEAR(fit->cy, v[0], 1e-9);
    EXPECT_NEAR(fit->sy, v[1], 1e-9);
    EXPECT_NEAR(fit->tx, v[2], 1e-9);
    EXPECT_NEAR(fit->ty, v[3], 1e-9);
    EXPECT_NEAR(fit->info.residual, v[4], 1e-9);
    EXPECT_NEAR(std::atan2(fit->sy, fit->cy) * 180 / kPi, 37, 1);
    EXPECT_NEAR(fit->tz, 0, 1e-9);  // heights above the first fix, which lies at z = 0
}

TEST(HorizontalFit, AppliedInSinglePrecision) {
    PointCloud empty;
    apply(0, 1, 5, 5, 5, empty);
    EXPECT_TRUE(empty.isEmpty());
    PointCloud c({1.0f, 100000.5f}, {2.0f, -3.25f}, {0.5f, 7.0f});
    const double cy = std::cos(0.3), sy = std::sin(0.3);
    apply(cy, sy, 1234.5678, -9.87654321, 0.1, c);
    for (size_t i = 0; i < 2; ++i) {
        const float x = i == 0 ? 1.0f : 100000.5f, y = i == 0 ? 2.0f : -3.25f, z = i == 0 ? 0.5f : 7.0f;
        const float fc = float(cy), fs = float(sy);
        EXPECT_EQ(c.x[i], x * fc - y * fs + float(1234.5678));
        EXPECT_EQ(c.y[i], y * fc + x * fs + float(-9.87654321));
        EXPECT_EQ(c.z[i], z + float(0.1));
    }
}

// The local plane against PROJ: geocentric, then topocentric at the origin.
TEST(LocalPlane, MetersPerDegreeAgreesWithProjWithin1cm) {
    const double lat0 = 48.8566, lon0 = 2.3522;
    const auto [mLat, mLon] = metersPerDegree(lat0);
    std::string input;
    std::vector<std::pair<double, double>> offsets;
    for (double r : {10.0, 100.0, 300.0})
        for (int k = 0; k < 8; ++k) {
            const double a = k * kPi / 4;
            offsets.push_back({r * std::cos(a), r * std::sin(a)});
            input += formatFixed(lon0 + offsets.back().first / mLon, 12) + " " +
                     formatFixed(lat0 + offsets.back().second / mLat, 12) + " 0\n";
        }
    const auto cct = runPeer({"cct", "-d", "6", "+proj=pipeline", "+step", "+proj=cart", "+ellps=WGS84", "+step",
                              "+proj=topocentric", "+ellps=WGS84", "+lat_0=" + formatShortest(lat0),
                              "+lon_0=" + formatShortest(lon0), "+h_0=0"},
                             "proj-bin", input);
    ASSERT_EQ(cct.exitCode, 0) << cct.err;
    std::istringstream out(cct.out);
    for (const auto& [e, n] : offsets) {
        double pe, pn, pu, t;
        ASSERT_TRUE(out >> pe >> pn >> pu >> t);
        EXPECT_LE(std::hypot(pe - e, pn - n), 0.01) << e << " " << n;
    }
    // The inverse returns the degrees it was given.
    const auto [la, lo] = tangentToGeodetic(123.4, -56.7, lat0, lon0);
    const auto [e2, n2] = geodeticToTangent(la, lo, lat0, lon0);
    EXPECT_NEAR(e2, 123.4, 1e-9);
    EXPECT_NEAR(n2, -56.7, 1e-9);
}

}  // namespace
}  // namespace talvex::Georeference

// Which GNSS source a scan folder's georeferencing takes, and what it says,
// on small fixtures: a trajectory and the files beside it.
#include "engine/georef/georeference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "engine/core/common/numfmt.h"
#include "engine/core/common/progress.h"
#include "engine/georef/georef_fit.h"
#include "testing/peers.h"
#include "testing/scansim/gnss.h"

namespace talvex::Georeference {
namespace {

using quarlis::scansim::GgaMessage;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

constexpr double kLat0 = 45.76, kLon0 = 4.83;
// Falls on 2023-11-14 at 22:13:20 UTC, 80000 s into the day, which matches the date written by
// ppkText.
constexpr double kT0 = 1700000000;

// A walk on an L, 5 samples a second for n samples.
std::vector<TrajPose> walk(int n) {
    // The height climbs 1 cm per sample, so the altitude range in a log line reveals how many
    // fixes were used: 200 fixes span 200.00 to 201.99 m.
    std::vector<TrajPose> traj;
    for (int i = 0; i < n; ++i) {
        TrajPose p;
        p.time = kT0 + 0.2 * i;
        const double s = 0.2 * i;
        // The two legs meet without a jump. For n = 300 the first runs along x up to 29.8 m, and
        // sample 150 starts the second at (30, 0).
        p.pose.t = i < n / 2 ? Vec3{s, 0, 0.01 * i} : Vec3{0.1 * n, s - 0.1 * n, 0.01 * i};
        traj.push_back(p);
    }
    return traj;
}

// The walk's positions turned 30 degrees onto the Earth, as GGA messages;
// offset(i) moves fix i east and north.
std::vector<GgaMessage> ggaOf(const std::vector<TrajPose>& traj, int quality,
                              const std::function<std::pair<double, double>(size_t)>& offset = nullptr) {
    const double c = std::cos(0.5235987755982988), s = std::sin(0.5235987755982988);
    std::vector<GgaMessage> out;
    for (size_t i = 0; i < traj.size(); ++i) {
        const Vec3& p = traj[i].pose.t;
        // Rotates the local position anticlockwise into east and north, the same convention as cy
        // and sy in Info, so the fit should return +30 degrees.
        double e = c * p.x - s * p.y, n = s * p.x + c * p.y;
        if (offset) {
            e += offset(i).first;
            n += offset(i).second;
        }
        const auto [lat, lon] = tangentToGeodetic(e, n, kLat0, kLon0);
        // Autonomous messages get 7 satellites and HDOP 1.4, the figures expected in the diagnosis
        // lines; the other qualities, including 0, get 16 and 0.7.
        out.push_back({traj[i].time, lat, lon, 200 + p.z, quality, quality == 1 ? 7 : 16, quality == 1 ? 1.4 : 0.7, true});
    }
    return out;
}

// Writes the five comma-separated columns that readPPKFixes requires: date and time, latitude,
// longitude, height and quality. The quality comes from the argument, not from the messages, so
// one walk can serve as float PPK beside fixed GGA.
std::string ppkText(const std::vector<GgaMessage>& fixes, int quality) {
    std::string text;
    for (const GgaMessage& f : fixes) {
        // The PPK times are seconds of the day, 18 s ahead of the messages. They pair with the
        // trajectory only after alignPPK has found the shift. The first fix, at 80000 s, becomes
        // 80018 s and is written 22:13:38.000.
        const double tod = std::fmod(f.time + 18, 86400);
        const int h = int(tod / 3600), m = int((tod - 3600 * h) / 60);
        const double sec = tod - 3600 * h - 60 * m;
        auto two = [](int v) { return (v < 10 ? "0" : "") + formatInt(v); };
        // Heights are raised by 47 m, so a PPK line reads 247.00 m where a GGA line reads 200.00 m
        // and the two sources cannot be confused.
        text += "2023/11/14T" + two(h) + ":" + two(m) + ":" + (sec < 10 ? "0" : "") + formatFixed(sec, 3) + "Z," +
                formatFixed(f.lat, 9) + "," + formatFixed(f.lon, 9) + "," + formatFixed(f.alt + 47, 4) + "," +
                formatInt(quality) + "\n";
    }
    return text;
}

// What one run produced: the returned fit, the captured log, the notices, and whether the first
// cloud point changed.
struct Outcome {
    std::optional<Info> info;
    std::string log, notices;
    bool moved = false;
};

// Runs georeference on a two-point cloud. The default bag name is one that no test writes, so the
// NavSatFix source is empty unless a test names its own bag.
Outcome georeferenceIn(const std::string& folder, const std::vector<TrajPose>& traj,
                   const std::string& lidarBag = "LIDAR_missing.bag") {
    PointCloud cloud({1.0f, 2.0f}, {3.0f, 4.0f}, {5.0f, 6.0f});
    // Notices outlive a call, so those of an earlier run must be cleared before this one.
    Notice::reset();
    ::testing::internal::CaptureStderr();
    Outcome r;
    r.info = georeference(cloud, traj, folder, folder + "/" + lidarBag);
    // The capture has to be closed before the next run can open one; it holds what georeference
    // logged to stderr.
    r.log = ::testing::internal::GetCapturedStderr();
    r.notices = Notice::get();
    // Exact float comparison is intended: an untouched cloud keeps its bits, and any small move
    // must show.
    r.moved = cloud.x[0] != 1.0f || cloud.y[0] != 3.0f || cloud.z[0] != 5.0f;
    return r;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Checks the order of sources inside a GNSS bag folder, comparing the whole log, so an extra or
// missing line fails as well as a wrong source.
TEST(GnssBranches, PpkFirstThenRealTimeGga) {
    const auto traj = walk(300);
    struct Case {
        const char* name;
        int ppkCount, ppkQuality, ggaCount, ggaQuality;
        std::vector<std::string> lines;  // the whole log, line by line
        const char* notices;
        bool placed;
    };
    // Together the cases cover PPK rejected for lack of centimetre fixes, PPK absent, PPK chosen
    // over autonomous GGA, and PPK chosen but impossible to align.
    const Case cases[] = {
        {"float PPK beside RTK GGA", 300, 5, 100, 4,
         {"géoréférencement : PPK IGNORÉ — 0 fixes cm sur 300 époques (solution restée « float », biais métrique "
          "possible) ; le temps réel en a 100 → temps réel utilisé",
          "géoréférencement : GGA temps réel (RTK cm seuls : 100/100, altitude GGA 200.00 à 200.99 m)",
          "cohérence SLAM / GNSS : écart RMS 0.0 m sur 100 positions (trajet plausible)"},
         "ppk_float_ignored", true},
        {"RTK GGA alone", 0, 0, 200, 4,
         {"géoréférencement : GGA temps réel (RTK cm seuls : 200/200, altitude GGA 200.00 à 201.99 m)",
          "cohérence SLAM / GNSS : écart RMS 0.0 m sur 200 positions (trajet plausible)"},
         "", true},
        {"fixed PPK beside autonomous GGA", 300, 4, 300, 1,
         {"géoréférencement : PPK (ppk_fixes.csv, 300 fixes, RTK cm seuls : 300/300, hauteur ellipsoïdale 247.00 à "
          "249.99 m)",
          "cohérence SLAM / GNSS : écart RMS 0.0 m sur 300 positions (trajet plausible)"},
         "", true},
        // Too few GGA fixes to put the PPK seconds of the day on the bag's
        // clock: nothing pairs, and the source line is followed by why.
        {"PPK beside 5 GGA fixes", 300, 4, 5, 4,
         {"géoréférencement : PPK (ppk_fixes.csv, 300 fixes, RTK cm seuls : 300/300, hauteur ellipsoïdale 247.00 à "
          "249.99 m)",
          "géoréférencement : moins de 5 fixes appariés à la trajectoire (à 2 s près) — nuage laissé en repère local"},
         "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Both sources are cut from the same list of positions, so whichever one is used must lead
        // to the same origin and the same yaw.
        const auto all = ggaOf(traj, c.ggaQuality);
        ASSERT_EQ(quarlis::scansim::writeGgaBag(dir.file("gps_scan.bag"), "/gps/gga",
                                                std::vector<GgaMessage>(all.begin(), all.begin() + c.ggaCount)),
                  "");
        // Without PPK rows the export folder is not created at all, which exercises the
        // missing-file path.
        if (c.ppkCount > 0) {
            std::filesystem::create_directories(dir.file("EXPORT_quarlis"));
            writeFile(dir.file("EXPORT_quarlis/ppk_fixes.csv"),
                      ppkText(std::vector<GgaMessage>(all.begin(), all.begin() + c.ppkCount), c.ppkQuality));
        }
        const Outcome r = georeferenceIn(dir.path(), traj);
        std::string expected;
        for (const auto& l : c.lines) expected += l + "\n";
        EXPECT_EQ(r.log, expected);
        EXPECT_EQ(r.notices, c.notices);
        // A returned fit and a moved cloud must go together: either both happen or neither does.
        EXPECT_EQ(r.info.has_value(), c.placed);
        EXPECT_EQ(r.moved, c.placed);
        if (!r.info) continue;
        // The origin is the first fix used; the fit finds the 30 degrees.
        EXPECT_NEAR(r.info->lat0, all[0].lat, 1e-9);
        // The tolerance of 1e-9 degrees leaves room for the PPK text, which rounds coordinates to
        // nine decimals.
        EXPECT_NEAR(r.info->lon0, all[0].lon, 1e-9);
        // Info stores the yaw as a cosine and a sine; atan2 recovers the signed angle.
        EXPECT_NEAR(std::atan2(r.info->sy, r.info->cy) * 180 / 3.14159265358979323846, 30, 1e-3);
    }
}

// Covers GGA that cannot place the cloud, on both sides of the limits of 5 and 20 autonomous
// fixes. The notice, the first line, the PPK hint and the coherence line are checked separately.
TEST(GnssBranches, UnusableRealTimeFixesAndTheirNotice) {
    const auto traj = walk(300);
    struct Case {
        const char* name;
        int count, quality;
        bool rawAndBase;
        const char* notice;
        const char* first;  // the first line
        bool coherence;
    };
    // 25 fixes reach the coherence check, 8 give only the diagnosis, and 4 fall to the unusable
    // wording. The quality 0 case has 30 messages but no autonomous fix.
    const Case cases[] = {
        {"25 autonomous, raw RTK and base", 25, 1, true, "gnss_nofix_ppk",
         "géoréférencement IMPOSSIBLE : 25 trames GGA en position AUTONOME seulement (jusqu'à 7 satellites, HDOP "
         "1.4), aucune correction RTK (qualité GGA 1) — nuage laissé en repère local",
         true},
        {"25 autonomous", 25, 1, false, "gnss_nofix", "géoréférencement IMPOSSIBLE : 25 trames GGA en position", true},
        {"8 autonomous", 8, 1, false, "gnss_nofix", "géoréférencement IMPOSSIBLE : 8 trames GGA en position", false},
        {"4 autonomous, raw RTK and base", 4, 1, true, "gnss_unusable_ppk",
         "géoréférencement IMPOSSIBLE : 4 trames GGA, aucune exploitable (au mieux 7 satellite(s), HDOP 1.4) — nuage "
         "laissé en repère local",
         false},
        {"no fix at all", 30, 0, false, "gnss_unusable", "géoréférencement IMPOSSIBLE : 30 trames GGA, aucune", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto all = ggaOf(traj, c.quality);
        ASSERT_EQ(quarlis::scansim::writeGgaBag(dir.file("gps_scan.bag"), "/gps/gga",
                                                std::vector<GgaMessage>(all.begin(), all.begin() + c.count)),
                  "");
        if (c.rawAndBase) {
            // The contents do not matter, since ppkPossible looks only at names.
            writeFile(dir.file("rtk_0001.bin"), "raw");
            writeFile(dir.file("base.obs"), "base");
        } else {
            // An upper-case rover file would match, so what withholds the PPK hint in these cases
            // is the missing base.
            writeFile(dir.file("RTK_0001.BIN"), "raw, but no base");
        }
        const Outcome r = georeferenceIn(dir.path(), traj);
        // rfind with position 0 can only match at the start, so this tests a prefix.
        EXPECT_EQ(r.log.rfind(c.first, 0), 0u) << r.log;
        // The leading newline requires the hint to follow another line, not to open the log.
        EXPECT_EQ(has(r.log, "\n… mais les mesures brutes RTK + la base sont là : le PPK peut récupérer ce scan\n"),
                  c.rawAndBase)
            << r.log;
        // The expected text names 25 positions, so it also checks that all the autonomous fixes
        // were paired.
        EXPECT_EQ(has(r.log, "cohérence SLAM / GPS autonome : écart RMS 0.0 m sur 25 positions (trajet plausible)\n"),
                  c.coherence)
            << r.log;
        EXPECT_EQ(r.notices, c.notice);
        // Even when the autonomous fixes agree with the trajectory, they must not place the cloud.
        EXPECT_FALSE(r.info);
        EXPECT_FALSE(r.moved);
    }
}

TEST(GnssBranches, CoherenceOfTheSlamTrajectory) {
    // Each position fixed twice, `d` metres north and south of it: the fit is
    // untouched and its residual is exactly d.
    const auto traj = walk(100);
    std::vector<TrajPose> doubled;
    for (const TrajPose& p : traj) {
        doubled.push_back(p);
        doubled.push_back(p);
        // The 10 ms shift keeps the two fixes of a pair distinct in time and in order, while
        // staying close to the same position.
        doubled.back().time += 0.01;
    }
    // The two distances lie just on either side of the 5 m threshold that fitAndApply passes to
    // coherence.
    for (const double d : {5.2, 4.9}) {
        SCOPED_TRACE(d);
        TempDir dir;
        ASSERT_EQ(quarlis::scansim::writeGgaBag(dir.file("gps_scan.bag"), "/gps/gga",
                                                ggaOf(doubled, 4, [&](size_t i) {
                                                    // Even indexes go north and odd ones south. Both
                                                    // members of a pair share a position, so their
                                                    // offsets cancel in the fit and each leaves an error
                                                    // of d.
                                                    return std::pair{0.0, i % 2 ? -d : d};
                                                })),
                  "");
        const Outcome r = georeferenceIn(dir.path(), traj);
        // An assertion rather than an expectation, because the next check dereferences the result.
        ASSERT_TRUE(r.info);
        EXPECT_NEAR(r.info->residual, d, 1e-6);
        // The cloud is moved in both cases: an incoherent trajectory is reported, not refused.
        EXPECT_TRUE(r.moved);
        if (d > 5) {
            EXPECT_TRUE(has(r.log, "⚠ trajectoire SLAM INCOHÉRENTE avec le GNSS : écart RMS 5.2 m sur 200 positions "
                                   "(un GPS autonome s'écarte de 2 à 5 m, le RTK de quelques cm) — le SLAM a très "
                                   "probablement glissé, nuage à vérifier\n"))
                << r.log;
            EXPECT_EQ(r.notices, "slam_gps_incoherent|5");
        } else {
            EXPECT_TRUE(has(r.log, "cohérence SLAM / GNSS : écart RMS 4.9 m sur 200 positions (trajet plausible)\n"))
                << r.log;
            EXPECT_EQ(r.notices, "");
        }
    }
}

// One folder is changed step by step, so each block relies on the files left or removed by the
// ones before it.
TEST(GnssBranches, WithoutAGnssBag) {
    const auto traj = walk(300);
    TempDir dir;
    // A bag whose topics hold no GGA: nothing, silently.
    ASSERT_EQ(quarlis::scansim::writeGgaBag(dir.file("GPS_log.bag"), "/gps/position", ggaOf(traj, 4)), "");
    // The upper-case name is still accepted as a GNSS bag, but its topic lacks "GGA", so no
    // message is decoded and the run stays silent.
    Outcome r = georeferenceIn(dir.path(), traj);
    EXPECT_FALSE(r.info);
    EXPECT_EQ(r.log, "");
    EXPECT_EQ(r.notices, "");
    // The first GNSS bag in name order decides ("GPS_log.bag" before "gps_rtk.bag").
    ASSERT_EQ(quarlis::scansim::writeGgaBag(dir.file("gps_rtk.bag"), "/gps/gga", ggaOf(traj, 4)), "");
    // Upper-case letters sort before lower-case ones, so the bag without GGA is still picked and
    // the good one beside it is not tried.
    r = georeferenceIn(dir.path(), traj);
    EXPECT_FALSE(r.info);
    std::filesystem::remove(dir.file("GPS_log.bag"));
    r = georeferenceIn(dir.path(), traj);
    EXPECT_TRUE(r.info);
    // With no name starting with "gps" left, the following runs reach the LiDAR bag and gga.txt.
    std::filesystem::remove(dir.file("gps_rtk.bag"));

    // Three NavSatFix fixes and no gga.txt: nothing, no line.
    std::vector<quarlis::scansim::NavSatFixMessage> nav;
    // Status 2 is decoded as quality 4, which is why the last log line counts all 300 fixes as
    // RTK.
    for (const GgaMessage& g : ggaOf(traj, 4)) nav.push_back({g.time, 2, g.lat, g.lon, g.alt});
    ASSERT_EQ(quarlis::scansim::writeGgaBag(dir.file("LIDAR_a.bag"), "/other", {}), "");
    ASSERT_EQ(quarlis::scansim::appendNavSatFix(dir.file("LIDAR_a.bag"), "/gps/fix",
                                                std::vector(nav.begin(), nav.begin() + 3)),
              "");
    // Three fixes are too few, so gga.txt is looked for; it does not exist yet and the run ends
    // silently.
    r = georeferenceIn(dir.path(), traj, "LIDAR_a.bag");
    EXPECT_FALSE(r.info);
    EXPECT_EQ(r.log, "");

    // A gga.txt of unusable sentences: said so.
    std::string text;
    // The sentences are one second apart, so none is dropped as a repeat and all 12 are counted.
    // There are enough of them, but their quality of 1 makes them unusable.
    for (int i = 0; i < 12; ++i)
        text += quarlis::scansim::ggaSentence(std::fmod(kT0, 86400) + i, kLat0, kLon0, 1, 6, 2.0, 200) + "\n";
    writeFile(dir.file("gga.txt"), text);
    r = georeferenceIn(dir.path(), traj, "LIDAR_a.bag");
    EXPECT_FALSE(r.info);
    EXPECT_EQ(r.log, "géoréférencement IMPOSSIBLE : 12 trames dans gga.txt, aucune exploitable (au mieux 6 "
                     "satellite(s)) — repère local\n");

    // Every NavSatFix fix: that branch, whatever gga.txt says.
    ASSERT_EQ(quarlis::scansim::writeGgaBag(dir.file("LIDAR_b.bag"), "/other", {}), "");
    // The gga.txt written above is still in the folder, so this also shows that it is ignored once
    // the bag has enough fixes.
    ASSERT_EQ(quarlis::scansim::appendNavSatFix(dir.file("LIDAR_b.bag"), "/gps/fix", nav), "");
    r = georeferenceIn(dir.path(), traj, "LIDAR_b.bag");
    ASSERT_TRUE(r.info);
    EXPECT_TRUE(r.moved);
    // The whole log is this one line, because the NavSatFix branch does no coherence check.
    EXPECT_EQ(r.log, "géoréférencement : 300 fixes (NavSatFix dans le bag, dont 300 en RTK)\n");
    EXPECT_EQ(r.info->nFixes, 300);
    EXPECT_NEAR(r.info->residual, 0, 1e-3);
}

}  // namespace
}  // namespace talvex::Georeference

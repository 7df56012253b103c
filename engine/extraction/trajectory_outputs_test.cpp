/*
 * Checks the exported files by filling the global stores, calling the C functions and reading the
 * results back from a temporary folder. The trajectory is covered in its local, east-north-up and
 * projected frames, and the stations file in both its written and removed forms. Further tests
 * check the transverse Mercator projection by itself, the built-in frame self-test and the method
 * labels. The stores outlive each test, so the fixture clears those that the exports read before
 * every one of its tests.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "engine/extraction/tum.h"
#include "engine/georef/crs_projection.h"
#include "engine/interface/stores.h"
#include "talvex.h"
#include "testing/peers.h"

using namespace talvex;
using quarlis::testing::readFile;

class TrajectoryOutputs : public ::testing::Test {
protected:
    // Without this reset, a georeference or projection left by an earlier test would change the
    // frame of the next export. The order of the tests therefore does not matter.
    void SetUp() override {
        GeoStore::set(std::nullopt);
        CrsXformStore::set(std::nullopt);
        SlamChoixStore::set("historique", "");
        StationStore::set({});
        TrajStore::set({});
    }
    quarlis::testing::TempDir dir;
};

TEST_F(TrajectoryOutputs, TrajectoryFileInTheLocalFrame) {
    // A French number locale must not reach the file.
    std::setlocale(LC_ALL, "fr_FR.UTF-8");
    // The values exercise the shortest number format: a time with one decimal, a whole number that
    // must keep its ".0", and one small enough for an exponent.
    TrajStore::set({{1700000000.0, {Mat3::identity(), {1.0, 0.25, 1e-05}}},
                    {1700000000.1, {expSO3({0, 0, M_PI / 2}), {2, 0, 0}}}});
    SlamChoixStore::set("historique", "repli : nouveau moteur en échec");
    const std::string path = dir.file("traj.txt");
    EXPECT_EQ(doduz_save_trajectory(path.c_str()), 2);
    std::setlocale(LC_ALL, "C");
    const std::string text = readFile(path);
    // The expected text stops after qy of the second row. Its qz and qw are both close to 0.7071,
    // and their last digits are left to the numeric check below instead of an exact match.
    const std::string head =
        "# repère : repère local SLAM\n"
        "# méthode : Historique — repli : nouveau moteur en échec\n"
        "# timestamp tx ty tz qx qy qz qw\n"
        "1700000000.0 1.0 0.25 1e-05 0.0 0.0 0.0 1.0\n"
        "1700000000.1 2.0 0.0 0.0 0.0 0.0 ";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // The file reads back with a TUM reader of its own: Python.
    auto py = quarlis::testing::runPython(
        "import sys\n"
        "rows=[l.split() for l in open(sys.argv[1], encoding='utf-8') if not l.startswith('#')]\n"
        "print(len(rows), float(rows[1][6]) ** 2 + float(rows[1][7]) ** 2)\n",
        {path}, "");
    // Columns 6 and 7 are qz and qw. For a quarter turn about the vertical they carry the whole
    // unit norm, so their squares add up to 1.
    EXPECT_EQ(py.out.substr(0, 4), "2 1.");

    TrajStore::set({});
    EXPECT_EQ(doduz_save_trajectory(path.c_str()), 0);
    const std::string empty = readFile(path);
    // Three line ends are exactly the header, with no pose rows.
    EXPECT_EQ(std::count(empty.begin(), empty.end(), '\n'), 3);
    EXPECT_EQ(doduz_save_trajectory(dir.file("no/such/folder.txt").c_str()), -1);
}

TEST_F(TrajectoryOutputs, EastNorthUpAfterGeoreferencing) {
    Georeference::Info g;
    // A cosine of 0 and a sine of 1 make a quarter turn, which sends the pose at (1, 0, 0) to (0,
    // 1, 0). The shift then gives (10, 21, 1), the position searched for below.
    g.cy = 0;
    g.sy = 1;
    g.tx = 10;
    g.ty = 20;
    g.tz = 1;
    GeoStore::set(g);
    TrajStore::set({{5.0, {Mat3::identity(), {1, 0, 0}}}});
    const std::string path = dir.file("traj.txt");
    ASSERT_EQ(doduz_save_trajectory(path.c_str()), 1);
    const std::string text = readFile(path);
    EXPECT_NE(text.find("# repère : ENU (mètres, nord = +Y, haut = +Z)\n"), std::string::npos);
    const double s = std::sqrt(0.5);
    Quaternion q = expSO3({0, 0, M_PI / 2}).toQuaternion();
    EXPECT_NEAR(q.z, s, 1e-15);
    EXPECT_NE(text.find("5.0 10.0 21.0 1.0 0.0 0.0 "), std::string::npos) << text;
}

TEST_F(TrajectoryOutputs, StationsFile) {
    const std::string path = dir.file("stations.txt");
    quarlis::testing::writeFile(path, "stale");
    // No station: nothing written, and an older file does not survive.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(doduz_save_stations(path.c_str()), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "stations : aucune station pour cette extraction — ancien fichier supprimé (" + path + ")\n");
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    // Nothing to remove: nothing said.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(doduz_save_stations(path.c_str()), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    std::vector<TrajPose> traj;
    // One pose per second with x equal to its time, so the expected mean x of a station is simply
    // the middle of its interval.
    for (int i = 0; i <= 10; ++i) traj.push_back({double(i), {Mat3::identity(), {double(i), 0, 1}}});
    TrajStore::set(traj);
    // The first station averages x = 2, 3, 4 to 3, and its heading 359.5 rounds to 360 without
    // wrapping to 0. The second lies outside the trajectory and must be dropped. The third and
    // fourth span a single instant each, and their headings -0.5 and 12.4 become -1 and 12.
    StationInfo a{2, 4, 359.5, 1.234, 0.9, true, false}, none{20, 30, 0, 0, 0, true, false},
        b{5, 5, -0.5, -1, 0.5, true, false}, c{0, 0, 12.4, 0, 1, true, false};
    StationStore::set({a, none, b, c});
    // Three lines come from four stations, in stored order and not sorted by time: the one at 5 s
    // precedes the one at 0 s.
    EXPECT_EQ(doduz_save_stations(path.c_str()), 3);
    EXPECT_EQ(readFile(path),
              "# stations (trépied + tête panoramique) — position = moyenne de la trajectoire sur l'intervalle\n"
              "# t0 t1 x y z lacet_deg fermeture_cm apparies\n"
              "2.0 4.0 3.0 0.0 1.0 360 1.23 0.90\n"
              "5.0 5.0 5.0 0.0 1.0 -1 -1.00 0.50\n"
              "0.0 0.0 0.0 0.0 1.0 12 0.00 1.00\n");
    // The trajectory is still set, so this reaches the case where stations exist but none matches
    // a pose. The file written just above must disappear.
    StationStore::set({none});
    EXPECT_EQ(doduz_save_stations(path.c_str()), 0);
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

// Snyder's worked example (Map Projections, a working manual, p. 269):
// Clarke 1866, central meridian 75 W, scale 0.9996, at 40.5 N 73.5 W.
TEST_F(TrajectoryOutputs, TransverseMercator) {
    const auto [e, n] =
        CRSProjection::project(40.5, -73.5, CRSProjection::tm, 6378206.4, 294.978698214, -75, 0, 0.9996, 0, 0, 0, 1);
    EXPECT_NEAR(e, 127106.5, 0.1);
    EXPECT_NEAR(n, 4484124.4, 0.1);
    // A unit of feet and false origin.
    const auto [ef, nf] = CRSProjection::project(40.5, -73.5, CRSProjection::tm, 6378206.4, 294.978698214, -75, 0,
                                                 0.9996, 0, 500000, 10, 0.3048);
    // The unit divides the metres before the false origin is added, so the false origin is itself
    // in feet: 127106.5 / 0.3048 is about 417016, plus 500000 gives 917016. The tolerance is the
    // 0.1 m above expressed in feet, rounded up.
    EXPECT_NEAR(ef, 127106.5 / 0.3048 + 500000, 0.4);
    EXPECT_NEAR(nf, 4484124.4 / 0.3048 + 10, 0.4);
}

TEST_F(TrajectoryOutputs, ProjectedFrame) {
    Georeference::Info g;
    g.lat0 = 41.69;
    g.lon0 = -71.55;
    g.alt0 = 40;
    g.tz = 1.5;
    GeoStore::set(g);
    const CrsXform x{CRSProjection::tm, 6378137, 298.257222101, -71.5, 41.0833333333, 0.99999375, 0, 100000, 0,
                     0.3048, 300000, 200000};
    CrsXformStore::set(x);
    TrajStore::set({{5.0, {Mat3::identity(), {0, 0, 2}}}, {6.0, {Mat3::identity(), {100, 0, 2}}}});
    const std::string path = dir.file("traj.txt");
    ASSERT_EQ(doduz_save_trajectory(path.c_str()), 2);
    const auto poses = *VaruBridge::loadTUM(path);
    EXPECT_EQ(readFile(path).rfind("# repère : CRS projeté (recentré, unité du CRS)\n", 0), 0u);
    // Projects the georeference's own origin directly. The first pose has no horizontal offset
    // from it, so the file must hold these coordinates minus the recentring origin.
    const auto [e0, n0] = CRSProjection::project(41.69, -71.55, 0, 6378137, 298.257222101, -71.5, 41.0833333333,
                                                 0.99999375, 0, 100000, 0, 0.3048);
    ASSERT_EQ(poses.size(), 2u);
    EXPECT_NEAR(poses[0].p.x, e0 - 300000, 1e-6);
    EXPECT_NEAR(poses[0].p.y, n0 - 200000, 1e-6);
    // Height adds the pose's 2 m, the 1.5 m shift and the 40 m origin altitude, then converts 43.5
    // m to about 142.7 feet.
    EXPECT_NEAR(poses[0].p.z, (2 + 1.5 + 40) / 0.3048, 1e-9);
    // 100 m east is about 328 feet east on the grid.
    EXPECT_NEAR(poses[1].p.x - poses[0].p.x, 100 / 0.3048, 0.5);
    // East on the ground is not quite east on the grid: 0.05 degrees from the central meridian,
    // the 328 feet drift by roughly 0.2 feet in northing, which the tolerance has to admit.
    EXPECT_NEAR(poses[1].p.y - poses[0].p.y, 0, 0.5);
    // A projection left without its georeference is not applied.
    GeoStore::set(std::nullopt);
    ASSERT_EQ(doduz_save_trajectory(path.c_str()), 2);
    EXPECT_EQ(readFile(path).rfind("# repère : repère local SLAM\n", 0), 0u);
}

// The self-test leaves its synthetic stores and no file behind, in a private
// temporary folder.
TEST_F(TrajectoryOutputs, FrameSelfTest) {
    const char* before = std::getenv("TMPDIR");
    // The value is copied because setenv may invalidate the pointer from getenv. The pointer
    // itself is afterwards used only to tell an unset variable from an empty one.
    const std::string saved = before ? before : "";
    // Pointing the temporary directory at the test's own folder lets the last check see whether
    // anything was left behind.
    setenv("TMPDIR", dir.path().c_str(), 1);
    ::testing::internal::CaptureStderr();
    const int32_t ok = doduz_traj_frame_selftest();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (before) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
    EXPECT_EQ(ok, 1) << err;
    // The pattern accepts only distances printed below 0.1 mm, ten times tighter than the
    // self-test's own limit of 1 mm.
    EXPECT_TRUE(std::regex_match(err, std::regex("traj-frame-selftest : 40 poses, écart max nuage↔trajectoire "
                                                 "0\\.0[0-9]{3} mm\n")))
        << err;
    EXPECT_EQ(TrajStore::get().size(), 40u);
    ASSERT_TRUE(GeoStore::get() && CrsXformStore::get() && CRSStore::get());
    // The fixes were turned by 30 degrees, so the fitted heading must recover that angle.
    EXPECT_NEAR(GeoStore::get()->cy, std::cos(M_PI / 6), 1e-6);
    EXPECT_NEAR(GeoStore::get()->sy, std::sin(M_PI / 6), 1e-6);
    // The cloud's origin and the projection's origin must be the same whole kilometre, or cloud
    // and trajectory would be shifted apart.
    EXPECT_EQ(CrsXformStore::get()->e0, CRSStore::get()->e0);
    EXPECT_EQ(std::fmod(CrsXformStore::get()->e0, 1000.0), 0.0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(SlamChoix, MethodTexts) {
    struct Case {
        const char* v;
        const char* d;
        const char* text;
    };
    // An empty detail gives the label alone, without the dash; a code that is not recognised, the
    // empty one included, gives "inconnue".
    for (auto c : {Case{"varu", "", "Boucles"}, Case{"historique", "repli : nouveau moteur en échec",
                                                      "Historique — repli : nouveau moteur en échec"},
                   Case{"trelk", "essai 3", "Continu — essai 3"}, Case{"x", "", "inconnue"}, Case{"", "", "inconnue"}}) {
        SlamChoixStore::set(c.v, c.d);
        EXPECT_EQ(SlamChoixStore::texte(), c.text);
    }
}

/*
 * Checks the station driver from its small helpers up to whole runs on synthetic scans. The first
 * tests feed hand-made rows, names, poses and reports to single functions and compare exact
 * results. The StationRun tests build the scans, poses and windows of three stops, call run with
 * some steps replaced or with the engine's own, and then judge it by the returned report and the
 * files left on disk. Several tests change the environment, the locale or the capture of stderr,
 * which belong to the whole process, so they must not run side by side in one process.
 */
#include "engine/stations/stations_pipeline.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <numbers>

#include "engine/core/common/env.h"
#include "engine/core/common/lignes.h"
#include "engine/core/io/ply_reader.h"
#include "engine/stations/station_fixtures.h"
#include "testing/peers.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using namespace stfix;
using quarlis::testing::readFile;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

// Holds an environment variable at a value for the length of a scope. The destructor passes
// nullopt and not the earlier value, so a setting made outside the test is not put back.
struct Switch {
    std::string name;
    Switch(std::string n, const std::optional<std::string>& v) : name(std::move(n)) { setEnvVar(name, v); }
    ~Switch() { setEnvVar(name, std::nullopt); }
};

// Only the start, end and residual vary. The other columns stay fixed, so two rows over the same
// interval differ in nothing but the residual.
std::vector<double> row(double start, double end, double residual) {
    return {start, end, 0, 0, 5, 360, residual, 1, 0.9};
}

// Runs one table through applies, with the mode variable, the residuals and the presses as the
// things that vary. An untrusted window does not count towards the two trusted ones that are
// needed, yet it stays in the result: three windows with two trusted return 3. Mode 1 replaces the
// presses but not that minimum, so a single window is refused even then.
TEST(StationMode, Applies) {
    const double pi = std::numbers::pi;
    // One full turn inside each interval that the rows below use, so the same poses serve every
    // case.
    const auto poses =
        turningPoses(0, 100, 0.1, {{10, 25, 2 * pi}, {40, 55, 2 * pi}, {70, 85, 2 * pi}}, 0);
    // The residual of 9 is what makes the second window untrusted; the rows with 1 pass.
    const std::vector<std::vector<double>> twoOneTrusted = {row(10, 25, 1), row(40, 55, 9)};
    const std::vector<std::vector<double>> threeTwoTrusted = {row(10, 25, 1), row(40, 55, 9), row(70, 85, 1)};
    const std::vector<std::vector<double>> twoTrusted = {row(10, 25, 1), row(40, 55, 1)};
    struct Case {
        const char* name;
        std::optional<std::string> mode;
        std::vector<std::vector<double>> rows;
        std::vector<double> presses;
        int windows;  // -1: station mode does not apply
    } cases[] = {
        {"pressed", std::nullopt, twoTrusted, {11, 41}, 2},
        {"no press", std::nullopt, twoTrusted, {}, -1},
        {"mode 0 with presses", "0", twoTrusted, {11, 41}, -1},
        {"mode 1 without press", "1", twoTrusted, {}, 2},
        {"another value behaves as absent", "oui", twoTrusted, {}, -1},
        {"two windows, one trusted", std::nullopt, twoOneTrusted, {11, 41}, -1},
        {"three windows, two trusted", std::nullopt, threeTwoTrusted, {11, 41, 71}, 3},
        {"a single window", "1", {row(10, 25, 1)}, {11}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built inside the loop so that each case starts without the mode of the one before it.
        Switch mode("DODUZ_STATIONS_MODE", c.mode);
        const auto w = StPipeline::applies(c.rows, c.presses, poses);
        EXPECT_EQ(w ? int(w->size()) : -1, c.windows);
    }
}

// Covers the file names, the conversion of samples to a cloud and the choice of the image bag. The
// refused names mark the edges of the pattern: a level needs its sign (+0, not 0), a group number
// needs two digits or more (01, not 1), and nothing may follow the extension.
TEST(StationMode, NamesAndCloud) {
    struct Case {
        std::string name;
        bool station;
    } cases[] = {
        {"LIDAR_x_stations_niveau_+0.ply", true},   {"LIDAR_x_stations_niveau_-12.ply", true},
        {"LIDAR_x_stations_groupe_01.ply", true},   {"LIDAR_x_stations_groupe_123.ply", true},
        {"LIDAR_x_stations_interieur.ply", true},   {"LIDAR_x_stations_vu_par_ouverture.ply", true},
        {"LIDAR_x_stations_niveau_0.ply", false},   {"LIDAR_x_stations_groupe_1.ply", false},
        {"LIDAR_x_stations.json", false},           {"LIDAR_x_slam.ply", false},
        {"LIDAR_x_stations_niveau_+0.ply.tmp", false},
        // Another scan whose name starts like this one's.
        {"LIDAR_x_stations_niveau_stations_niveau_+0.ply", false},
    };
    for (const Case& c : cases) EXPECT_EQ(StPipeline::isStationPly(c.name, "x"), c.station) << c.name;
    // The trailing slash must not give an empty last component.
    EXPECT_EQ(StPipeline::scanName("/a/b/scan 1/"), "scan 1");

    // The second sample has no colour, to show what a coloured cloud holds for it.
    const std::vector<StSample> samples = {{{1, 2, 3}, 40, StRGB{1, 2, 3}}, {{-1, 0.5, 1e-3}, 90, std::nullopt}};
    const PointCloud plain = StPipeline::pointCloud(samples, false);
    EXPECT_EQ(plain.count(), 2);
    EXPECT_FALSE(plain.hasColor());
    EXPECT_EQ(plain.intensity, (std::vector<uint8_t>{40, 90}));
    // 0.5 has an exact float value, so plain equality holds here; 1e-3 has none and is not
    // compared.
    EXPECT_EQ(plain.y[1], 0.5f);
    EXPECT_TRUE(plain.normals.empty() && plain.time.empty() && plain.epsg == 0 && plain.timeBase == 0);
    const PointCloud coloured = StPipeline::pointCloud(samples, true);
    // The sample without colour falls back to its intensity as a grey: 90 in red and in blue.
    EXPECT_EQ(coloured.red, (std::vector<uint8_t>{1, 90}));
    EXPECT_EQ(coloured.blue, (std::vector<uint8_t>{3, 90}));

    // The image bag: the first by name (byte order), case-insensitive prefix and extension.
    TempDir scan;
    EXPECT_FALSE(StPipeline::imageBag(scan.path()));
    // Each name that must lose breaks one condition: IMAGE_a.txt has the wrong extension,
    // LIDAR_x.bag the wrong prefix, and .IMAGE_z.bag starts with a dot.
    for (const char* f : {"image_b.BAG", "IMAGE_c.bag", "IMAGE_a.txt", "LIDAR_x.bag", ".IMAGE_z.bag"})
        writeFile(scan.file(f), "");
    EXPECT_EQ(StPipeline::imageBag(scan.path()), scan.file("IMAGE_c.bag"));
    fs::remove(scan.file("IMAGE_c.bag"));
    EXPECT_EQ(StPipeline::imageBag(scan.path()), scan.file("image_b.BAG"));
    EXPECT_FALSE(StPipeline::imageBag(scan.file("missing")));
}

// Uses two stations with corrections that are easy to tell apart: a turns by 90° about its pivot
// and rises by 0.5 m, b only slides 5 m along x. No pose of the first trajectory falls inside a
// turn, so no height step mixes with the corrections there.
TEST(StationMode, CorrectedTrajectory) {
    StCloud a, b;
    a.t0 = 10, a.t1 = 20;
    b.t0 = 30, b.t1 = 40;
    a.pivot = {1, 0, 0};
    a.yaw = std::numbers::pi / 2;
    a.shift = {0, 0, 0.5};
    b.shift = {5, 0, 0};
    const std::vector<VaruBridge::TumPose> traj = {
        {0, {2, 0, 1}, {0, 0, 0, 1}},  // before a: a's correction
        {25, {2, 0, 1}, {0, 0, 0, 1}},  // exactly between: the earlier station
        {26, {2, 0, 1}, {0, 0, 0, 1}},  // nearer b
        {99, {2, 0, 1}, {0, 0, 0, 1}},
    };
    const auto out = StPipeline::correctedTrajectory(traj, {a, b});
    ASSERT_EQ(out.size(), 4u);
    // Worked through: (2, 0, 1) lies (1, 0, 1) from a's pivot, a quarter turn makes that (0, 1,
    // 1), and adding the pivot and the shift gives (1, 1, 1.5).
    EXPECT_NEAR(norm(out[0].p - Vec3{1, 1, 1.5}), 0, 1e-12);
    // At 25 s both turns are 5 s away, a's end at 20 and b's start at 30, so the tie goes to a.
    // One second later b is nearer, 4 s against 6.
    EXPECT_NEAR(norm(out[1].p - Vec3{1, 1, 1.5}), 0, 1e-12);
    // The orientation turns along with the position: a yaw of 90° gives a quaternion with z and w
    // both at sin 45°, the square root of 0.5.
    EXPECT_NEAR(out[1].q.z, std::sqrt(0.5), 1e-12);
    EXPECT_NEAR(out[1].q.w, std::sqrt(0.5), 1e-12);
    // b has no yaw, so no rounding enters and exact equality is fair: 2 + 5 = 7.
    EXPECT_EQ(out[2].p, (Vec3{7, 0, 1}));
    EXPECT_EQ(out[3].t, 99);
    // Without stations there is no correction to pick, and the poses must still all come back.
    EXPECT_EQ(StPipeline::correctedTrajectory(traj, {}).size(), 4u);

    // Poses inside b's turn at 0.9 and 1.1 m while b stands at 1.3 m: every
    // pose b moves is lifted by 0.3 m; a keeps its poses' heights (none inside).
    b.pivot = {0, 0, 1.3};
    const std::vector<VaruBridge::TumPose> turning = {
        {5, {0, 0, 1}, {0, 0, 0, 1}}, {31, {0, 0, 0.9}, {0, 0, 0, 1}}, {39, {0, 0, 1.1}, {0, 0, 0, 1}},
        {50, {0, 0, 2}, {0, 0, 0, 1}}};
    const auto lifted = StPipeline::correctedTrajectory(turning, {a, b});
    // a adds only its shift: 1 + 0.5. For b the mean of 0.9 and 1.1 is 1.0, so the step is 1.3 -
    // 1.0 = 0.3 m. The pose at 50 s lies outside the turn but gets the same step, 2 to 2.3.
    EXPECT_NEAR(lifted[0].p.z, 1.5, 1e-12);
    EXPECT_NEAR(lifted[1].p.z, 1.2, 1e-12);
    EXPECT_NEAR(lifted[2].p.z, 1.4, 1e-12);
    EXPECT_NEAR(lifted[3].p.z, 2.3, 1e-12);
}

// A report filled by hand so that each table row shows a formatting edge. The expected page below
// depends on these exact values, so a change here needs one there.
StReport markdownReport() {
    StReport r;
    r.status = "à vérifier";
    r.warnings = {"transit 1 → 2 : IMU sensible ou indisponible : raccord non certifié (variation utilisée -0.05 m)"};
    StStationSummary s;
    s.id = 1;
    s.points = 1234567;
    s.suspectPoints = 12;
    // A closure of zero is a measured value and prints as 0.00 cm; the second station clears it
    // and gets a dash.
    s.closureCM = 0.0;
    s.level = -1;
    s.note = "tour vérifié ; station rigide";
    StStationSummary t = s;
    t.id = 2;
    t.closureCM.reset();
    t.level = 2;
    t.component = 2;
    r.stations = {s, t};
    // The numbers test rounding: 0.125 is an exact tie and prints as 0.12, while 10.05 is stored
    // slightly above its written value and prints as 10.1.
    r.links = {{1, 2, true, 0.4567, 2.345, 3, {0, 0, 0, 0}, "raccord géométrique"},
               {2, 1, false, 0.125, 10.05, 3, {0, 0, 0, 0}, "recouvrement insuffisant"}};
    // The first row has zero points to colour, which must print 0.0 % and not the result of a
    // division by zero. The page shows the last two numbers in reverse order: 200, 150 becomes 150
    // / 200.
    r.color = {{1, 4, 0, 0}, {2, 7, 200, 150}, {3, 1, 1, 1}};
    r.pointCount = 4000000;
    r.components = 2;
    // Seconds are cut, not rounded: 59.9 prints as 59 s.
    r.elapsed = 59.9;
    return r;
}

TEST(StationReport, MarkdownLineByLine) {
    // The user's locale in the process must not reach the numbers.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    // French writes decimals with a comma, so a number formatted through the locale would show up
    // in the comparison. The test fails on a machine where this locale is not installed.
    ASSERT_TRUE(std::setlocale(LC_ALL, "fr_FR.UTF-8"));
    const std::string md = StPipeline::reportMarkdown(markdownReport());
    StReport calm = markdownReport();
    calm.warnings.clear();
    calm.status = "raccords vérifiés";
    calm.color.clear();
    const std::string quiet = StPipeline::reportMarkdown(calm);
    // Restored before the first check on the pages, so that a fatal failure further down cannot
    // leave the French locale to later tests.
    std::setlocale(LC_ALL, before.c_str());

    const std::vector<std::string> expected = {
        "# Mode stations — à vérifier",
        "",
        "2 stations · 4000000 points · 2 groupe(s) · 59 s",
        "",
        "## Points à contrôler",
        "",
        "- transit 1 → 2 : IMU sensible ou indisponible : raccord non certifié (variation utilisée -0.05 m)",
        "",
        "## Stations",
        "",
        "| Station | Groupe | Niveau | Points | Suspects | Fermeture du tour | Note |",
        "|---|---|---|---:|---:|---|---|",
        "| 1 | 1 | -1 | 1234567 | 12 | 0.00 cm | tour vérifié ; station rigide |",
        "| 2 | 2 | 2 | 1234567 | 12 | — | tour vérifié ; station rigide |",
        "",
        "## Raccords",
        "",
        "| De | À | Accepté | Recouvrement | p90 | Raison |",
        "|---|---|---|---:|---:|---|",
        "| 1 | 2 | oui | 0.46 | 2.3 cm | raccord géométrique |",
        "| 2 | 1 | non | 0.12 | 10.1 cm | recouvrement insuffisant |",
        "",
        "## Couleur",
        "",
        "| Station | Images | Colorisés | Couverture |",
        "|---|---:|---:|---:|",
        "| 1 | 4 | 0 / 0 | 0.0 % |",
        "| 2 | 7 | 150 / 200 | 75.0 % |",
        "| 3 | 1 | 1 / 1 | 100.0 % |",
        "",
        "## Fichiers",
        "",
        "Un PLY par NIVEAU (filtré des points vus par les fenêtres quand le scan est intérieur) "
        "(`…_stations_niveau_+0.ply`, `+1`, `−1` : niveau de la station qui a vu le point, pas une coupe en "
        "hauteur) et, s'il reste des groupes non raccordés, un PLY par groupe (`…_stations_groupe_01.ply`) — à "
        "côté du nuage complet.",
        "",
        "## Méthode",
        "",
        "Stations rigides (centre médian, lacet du suivi, bras de levier du trépied), points des trajets écartés, "
        "recalage point-plan à 4 degrés de liberté avec contrôle réciproque, graphe de stations et contrôle des "
        "cycles, raccord d'étage cage d'escalier × étages entiers, reflets mis à part sur contradiction depuis deux "
        "directions. Une validation géométrique interne n'est pas une certification métrologique.",
    };
    ASSERT_EQ(md.back(), '\n');
    const auto lines = lignes(md, false);
    // Fatal on purpose: the loop below indexes both lists with one counter.
    ASSERT_EQ(lines.size(), expected.size()) << md;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "line " << i + 1;

    // No warnings: no control section; no colour: no colour section.
    EXPECT_EQ(quiet.rfind("# Mode stations — raccords vérifiés\n\n2 stations", 0), 0u);
    EXPECT_EQ(quiet.find("## Points à contrôler"), std::string::npos);
    EXPECT_EQ(quiet.find("## Couleur"), std::string::npos);
}

// Follows the report's two files through four steps in one folder: a normal write, a write whose
// JSON fails, the clean-up, and a folder that cannot exist. Each step relies on the files left by
// the one before, so their order matters.
TEST(StationReport, FilesAndStaleJson) {
    TempDir dir;
    const std::string scan = dir.file("walk");
    StPipeline::writeReport(markdownReport(), scan);
    const std::string json = scan + "/Point clouds/LIDAR_walk_stations.json";
    const std::string md = scan + "/Point clouds/LIDAR_walk_stations.md";
    ASSERT_TRUE(fs::exists(json));
    ASSERT_TRUE(fs::exists(md));
    EXPECT_EQ(decodeReportJson(readFile(json))->stations.size(), 2u);

    // A report that cannot be encoded leaves no older JSON behind; the page is still written.
    StReport bad = markdownReport();
    // JSON has no way to write NaN, so the encoding fails. The new status tells the rewritten page
    // from the one of the first write.
    bad.elapsed = std::numeric_limits<double>::quiet_NaN();
    bad.status = "nouveau";
    testing::internal::CaptureStderr();
    StPipeline::writeReport(bad, scan);
    const std::string log = testing::internal::GetCapturedStderr();
    // A JSON left from the first write would contradict the new page, so it has to go and the
    // removal has to be logged.
    EXPECT_FALSE(fs::exists(json));
    EXPECT_NE(log.find("stations : ancien fichier retiré : LIDAR_walk_stations.json"), std::string::npos) << log;
    EXPECT_EQ(readFile(md).rfind("# Mode stations — nouveau\n", 0), 0u);

    // The classic path's clean-up.
    StPipeline::writeReport(markdownReport(), scan);
    testing::internal::CaptureStderr();
    StPipeline::removeReport(scan);
    const std::string removed = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(json));
    EXPECT_FALSE(fs::exists(md));
    EXPECT_NE(removed.find("ancien fichier retiré : LIDAR_walk_stations.md"), std::string::npos);

    // A folder that cannot be created: nothing thrown.
    writeFile(dir.file("file"), "x");
    StPipeline::writeReport(markdownReport(), dir.file("file"));
}

// Three stations on two storeys through the whole run. The registration is
// held fixed (every station where the trajectory put it, all in one group)
// so that the driver's own files show; the groups and openings steps are
// replaced to show theirs.
StPipeline::Stages fixedStages() {
    // Starts from the engine's stages and replaces the registration only; the openings step stays
    // the real one.
    StPipeline::Stages s = StPipeline::engineStages();
    s.registration = [](std::vector<StCloud>& clouds, double, const std::vector<StTransit>&,
                        const std::function<void(double)>& progress) {
        // A shared component makes all stations one group, and with no links returned the log
        // reads 0/0 accepted.
        for (StCloud& c : clouds) c.component = 0;
        progress(1.0);
        return std::vector<StLink>{};
    };
    return s;
}

// Input shared by the run tests: station 1 above, station 2 one storey lower, station 3 back on
// the upper storey. googletest builds a new fixture for each test, so a test may edit the windows
// or poses freely.
class StationRun : public ::testing::Test {
protected:
    void SetUp() override {
        // Seen by both the first and the third station, so the merged cloud counts these 1200
        // points once.
        world_ = gridPoints(1200, {3, -2, 0.2});
        Station a = stationScans(10, 25, 0.1, {0, 0, 0}, {0.08, 0.02, 0}, 1.4, world_);
        // The second station stands at -1.4 against 1.4 for the others, which is the -2.80 m
        // change quoted in the warnings. Its 1000 points sit right at the limit for getting a
        // file.
        Station b = stationScans(40, 55, 0.1, {0.5, 0.2, 0}, {0.07, -0.03, 0}, -1.4, gridPoints(1000, {3, -2, -2.6}));
        Station c = stationScans(70, 85, 0.1, {0.5, 0.2, 0}, {0.07, -0.03, 0}, 1.4, world_);
        input_ = joined({a, b, c});
        // The run takes trajectory poses of another type, so time, position and orientation are
        // copied over.
        for (const auto& p : input_.poses) traj_.push_back({p.t, p.p, p.q});
        // No IMU: the transits use the LiDAR rises (uncertain).
        windows_ = {{10, 25, 1.0, true, 25, false}, {40, 55, 2.0, true, 55, false}, {70, 85, 1.5, true, 85, false}};
    }
    std::vector<Vec3> world_;
    Station input_;
    std::vector<VaruBridge::TumPose> traj_;
    // Never filled: without inertial samples both transits count as uncertain, which the warnings
    // and the refused links depend on.
    std::vector<ImuSample> imu_;
    std::vector<StWindow> windows_;
    TempDir dir_;
};

// One run over a folder that already holds files. Files of this scan that the run does not produce
// must go, its level 0 file must be replaced, and the file of the other scan must survive.
TEST_F(StationRun, LevelFilesReportAndStaleFiles) {
    const std::string scan = dir_.file("maison");
    const std::string out = scan + "/Point clouds/";
    fs::create_directories(out);
    // An earlier run's files: a group file, an interior file and another scan's level file.
    for (const char* f : {"LIDAR_maison_stations_groupe_03.ply", "LIDAR_maison_stations_interieur.ply",
                          "LIDAR_autre_stations_niveau_+0.ply", "LIDAR_maison_stations_niveau_+0.ply"})
        writeFile(out + f, "old");
    std::vector<double> progress;
    testing::internal::CaptureStderr();
    const auto o = StPipeline::run(input_.scans, imu_, traj_, windows_, scan, StOptions{},
                                   [&](double p) { progress.push_back(p); }, fixedStages());
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // The run stops at 0.97 and does not report 1.
    EXPECT_EQ(progress.back(), 0.97);
    // Stations 1 and 3 see the same points, so the cloud holds 2200 and not 3400.
    EXPECT_EQ(o.cloud.count(), 1200 + 1000);
    EXPECT_FALSE(o.colored);
    EXPECT_EQ(o.trajectory.size(), traj_.size());
    EXPECT_EQ(o.report.stations.size(), 3u);
    EXPECT_EQ(o.report.stations[1].level, -1);
    EXPECT_EQ(o.report.transits.size(), 2u);
    EXPECT_EQ(o.report.status, "à vérifier");  // the uncertain transits
    // Fatal on purpose, since the next check reads the first warning.
    ASSERT_EQ(o.report.warnings.size(), 2u);
    EXPECT_EQ(o.report.warnings[0], "transit 1 → 2 : IMU sensible ou indisponible : raccord non certifié "
                                    "(variation utilisée -2.80 m)");

    // Level −1 holds exactly 1000 points: no file; level 0 holds 1200.
    EXPECT_TRUE(fs::exists(out + "LIDAR_maison_stations_niveau_+0.ply"));
    EXPECT_FALSE(fs::exists(out + "LIDAR_maison_stations_niveau_-1.ply"));
    EXPECT_FALSE(fs::exists(out + "LIDAR_maison_stations_groupe_03.ply"));
    EXPECT_FALSE(fs::exists(out + "LIDAR_maison_stations_interieur.ply"));
    EXPECT_TRUE(fs::exists(out + "LIDAR_autre_stations_niveau_+0.ply"));
    EXPECT_TRUE(fs::exists(out + "LIDAR_maison_stations.json"));
    EXPECT_TRUE(fs::exists(out + "LIDAR_maison_stations.md"));
    // The old file held only the text "old", so reading 1200 points back proves it was
    // overwritten.
    const auto level0 = CloudReader::readPLY(out + "LIDAR_maison_stations_niveau_+0.ply");
    EXPECT_EQ(level0.count(), 1200);
    // The last fragment stops before the elapsed time, which differs from run to run.
    for (const char* line : {"stations : 3 tours retenus (0 sans appui), 2 transit(s) incertain(s)",
                             "stations : niveau 0 → 1200 points · LIDAR_maison_stations_niveau_+0.ply",
                             "stations : ancien fichier retiré : LIDAR_maison_stations_groupe_03.ply",
                             "stations : 3 stations, 1 groupe(s), 0/0 liens acceptés, 2200 points, "})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// Three runs into one folder with a replaced openings step. The first has two groups and two
// levels, the second a single group and level, the third has the split switched off. Each later
// run must also clear what the one before it wrote and it no longer produces.
TEST_F(StationRun, GroupsAndOpenings) {
    StPipeline::Stages stages = fixedStages();
    stages.registration = [](std::vector<StCloud>& clouds, double reach, const std::vector<StTransit>&,
                             const std::function<void(double)>& progress) {
        // A check inside the replaced step shows which argument the driver passes to it.
        EXPECT_EQ(reach, 30);
        // Components count from 0 here and from 1 in the report and the file names, so station 2
        // ends up in group 2.
        for (StCloud& c : clouds) c.component = c.id == 2 ? 1 : 0;
        progress(0.5);
        return std::vector<StLink>{{1, 3, true, 0.8, 1.0, 2, {0, 0, 0, 0}, "raccord par la trajectoire (test)"}};
    };
    stages.outside = [](const std::vector<StCloud>& clouds, double near) {
        EXPECT_EQ(near, 8);
        StPipeline::OutsideSplit s;
        for (const StCloud& c : clouds) {
            // Declares the first ten samples of each station as seen through an opening and the
            // rest as inside.
            s.inside.emplace_back(c.samples.begin() + 10, c.samples.end());
            s.outside.insert(s.outside.end(), c.samples.begin(), c.samples.begin() + 10);
        }
        return std::optional(s);
    };
    const std::string scan = dir_.file("maison");
    std::vector<double> progress;
    StOptions options;
    options.maxRange = 60;
    const auto o = StPipeline::run(input_.scans, imu_, traj_, windows_, scan, options,
                                   [&](double p) { progress.push_back(p); }, stages);
    const std::string out = scan + "/Point clouds/";
    // The registration's own 0.5 reaches the caller as 0.6, because its progress is scaled to a
    // part of the whole run. The tolerance covers the rounding of that scaling.
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](double p) { return std::abs(p - 0.6) < 1e-12; }));
    // Groups: station 2 (1000 points) alone gets no file; stations 1 and 3 do.
    EXPECT_TRUE(fs::exists(out + "LIDAR_maison_stations_groupe_01.ply"));
    EXPECT_FALSE(fs::exists(out + "LIDAR_maison_stations_groupe_02.ply"));
    // Three stations give 30 outside samples, but stations 1 and 3 contribute the same ten, so 20
    // remain.
    EXPECT_EQ(CloudReader::readPLY(out + "LIDAR_maison_stations_vu_par_ouverture.ply").count(), 20);
    // Level 0 from the inside lists: 1200 − 10 points (the two stations see the same points).
    EXPECT_EQ(CloudReader::readPLY(out + "LIDAR_maison_stations_niveau_+0.ply").count(), 1190);
    EXPECT_EQ(o.report.components, 2);
    EXPECT_EQ(o.report.stations[1].component, 2);
    const std::vector<std::string> warnings = {
        "2 groupes sans raccord validé entre eux (ni géométrique, ni par la trajectoire) : leurs positions relatives "
        "sont des estimations (trajectoire + IMU)",
        "1 raccord(s) par la trajectoire (stations qui ne se voient pas, passage SLAM/IMU concordant) : précision "
        "celle du SLAM sur ces passages, à contrôler si besoin",
        "transit 1 → 2 : IMU sensible ou indisponible : raccord non certifié (variation utilisée -2.80 m)",
        "transit 2 → 3 : IMU sensible ou indisponible : raccord non certifié (variation utilisée 2.80 m)",
        "fichiers par niveau filtrés : 20 points vus par les ouvertures (fenêtres) mis à part dans "
        "LIDAR_maison_stations_vu_par_ouverture.ply ; le nuage complet les garde",
        "raccord incomplet : utilisez plutôt les fichiers par niveau (LIDAR_maison_stations_niveau_…), chacun est "
        "cohérent en lui-même ; le nuage complet garde des positions relatives estimées entre groupes",
    };
    // Compares the whole list, so the order of the warnings is tested along with their wording.
    EXPECT_EQ(o.report.warnings, warnings);
    EXPECT_EQ(o.report.links.size(), 1u);

    // One level with an openings split: the interior file, and the level files of the earlier run go.
    windows_.pop_back();
    windows_.erase(windows_.begin() + 1);
    // Both stations now stand at the same height and see the same points, which leaves one level.
    Station one = stationScans(10, 25, 0.1, {0, 0, 0}, {0.08, 0.02, 0}, 1.4, world_);
    Station two = stationScans(40, 55, 0.1, {0.5, 0.2, 0}, {0.07, -0.03, 0}, 1.4, world_);
    Station flat = joined({one, two});
    std::vector<VaruBridge::TumPose> traj;
    for (const auto& p : flat.poses) traj.push_back({p.t, p.p, p.q});
    windows_ = {{10, 25, 1.0, true, 25, false}, {40, 55, 2.0, true, 55, false}};
    // The earlier replacement put station 2 in a group of its own; this one brings all stations
    // back into one, while the openings step stays replaced.
    stages.registration = fixedStages().registration;
    StPipeline::run(flat.scans, imu_, traj, windows_, scan, options, {}, stages);
    EXPECT_EQ(CloudReader::readPLY(out + "LIDAR_maison_stations_interieur.ply").count(), 1190);
    EXPECT_FALSE(fs::exists(out + "LIDAR_maison_stations_niveau_+0.ply"));
    EXPECT_FALSE(fs::exists(out + "LIDAR_maison_stations_groupe_01.ply"));

    // DODUZ_STATIONS_FENETRE=0: no split, no interior file.
    Switch off("DODUZ_STATIONS_FENETRE", "0");
    // The openings step is still supplied, so only the variable can explain the missing split. The
    // two files checked next were written by the run before and have to be removed.
    StPipeline::run(flat.scans, imu_, traj, windows_, scan, options, {}, stages);
    EXPECT_FALSE(fs::exists(out + "LIDAR_maison_stations_interieur.ply"));
    EXPECT_FALSE(fs::exists(out + "LIDAR_maison_stations_vu_par_ouverture.ply"));
}

// The engine's registration: the walls of these stations are too small to
// fit, so every link is refused and each station is a group of its own.
TEST_F(StationRun, EngineRegistration) {
    const std::string scan = dir_.file("maison");
    const auto o = StPipeline::run(input_.scans, imu_, traj_, windows_, scan, StOptions{}, {});
    // 2→1, 3→2, 3→1; the two storey changes without a seed; the two transits
    // without an inertial rise.
    ASSERT_EQ(o.report.links.size(), 7u);
    // In the order of the links: three between station pairs, two for the storey changes, two for
    // the transits.
    const char* reasons[] = {"recouvrement insuffisant", "recouvrement insuffisant", "recouvrement insuffisant",
                             "raccord d'étage : aucune amorce nette dans la cage d'escalier",
                             "raccord d'étage : aucune amorce nette dans la cage d'escalier",
                             "raccord par la trajectoire refusé : montée inertielle indisponible",
                             "raccord par la trajectoire refusé : montée inertielle indisponible"};
    for (size_t k = 0; k < 7; ++k) {
        EXPECT_FALSE(o.report.links[k].accepted);
        EXPECT_EQ(o.report.links[k].reason, reasons[k]);
    }
    // With no link accepted, nothing joins the stations and each counts as a group.
    EXPECT_EQ(o.report.components, 3);
    const std::string out = scan + "/Point clouds/";
    EXPECT_TRUE(fs::exists(out + "LIDAR_maison_stations_groupe_01.ply"));
    EXPECT_FALSE(fs::exists(out + "LIDAR_maison_stations_groupe_02.ply"));  // 1000 points
    EXPECT_TRUE(fs::exists(out + "LIDAR_maison_stations_groupe_03.ply"));
    // Nothing moved: the corrected trajectory is the input's, up to the step
    // to each station's chained height (under a millimetre here).
    for (size_t k = 0; k < traj_.size(); k += 50) {
        EXPECT_NEAR(o.trajectory[k].p.x, traj_[k].p.x, 1e-12);
        EXPECT_NEAR(o.trajectory[k].p.y, traj_[k].p.y, 1e-12);
        EXPECT_NEAR(o.trajectory[k].p.z, traj_[k].p.z, 1e-3);
    }
}

// A station that cannot be built must stop the run before it touches the disk; even the output
// folder must be absent.
TEST_F(StationRun, BuilderFailureWritesNothing) {
    const std::string scan = dir_.file("maison");
    // At 0.1 s per pose, 1.5 s with both ends counted gives 16 poses, which is too few for the
    // builder.
    windows_[1].t1 = windows_[1].t0 + 1.5;  // 16 poses
    try {
        StPipeline::run(input_.scans, imu_, traj_, windows_, scan, StOptions{}, {});
        // Reached only if nothing was thrown; without it a run that succeeds would pass the test.
        FAIL();
    } catch (const StError& e) {
        // Stations count from 1 in messages, so the shortened window at index 1 is station 2.
        EXPECT_STREQ(e.what(), "station 2 : pas assez de poses");
    }
    EXPECT_FALSE(fs::exists(scan + "/Point clouds"));
}

}  // namespace
}  // namespace talvex

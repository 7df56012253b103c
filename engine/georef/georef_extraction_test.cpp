// Georeferenced extractions of synthetic walks whose building is placed on
// the Earth, one walk per GNSS source: the stage, the stored georeference,
// the lines and notices, and the saved trajectory against its truth.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <algorithm>
#include <regex>
#include <sstream>

#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/georef/georef_fit.h"
#include "engine/georef/gnss_readers.h"
#include "engine/interface/options.h"
#include "engine/interface/stores.h"
#include "talvex.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"
#include "testing/scansim/scene.h"
#include "testing/trajectory_eval.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::TempDir;

// Simulated walks are generated once for the suite, then extracted through the C entry and
// compared with the simulator's truth placed on the Earth. The first test runs one folder per GNSS
// source and checks the messages, the stored origin and the saved trajectory in the local
// east-north frame. The second projects one result to UTM and compares trajectory, walls and LAS
// file with coordinates computed by PROJ. No alignment is made before measuring, so an error in
// position or heading counts in full. Both rely on placement() returning the very values the walks
// were generated with.
constexpr double kPi = 3.14159265358979323846;

// The heading is the compass direction of the building's +x axis: at 57.3 degrees, a step of 1 m
// along world x goes 0.842 m east and 0.540 m north.
quarlis::scansim::GnssOptions placement() {
    quarlis::scansim::GnssOptions g;
    g.latitude = 43.6045;
    g.longitude = 1.4440;
    g.height = 146.5;
    g.headingDeg = 57.3;
    g.quality = 4;
    g.ppkQuality = 4;
    return g;
}

struct Extracted {
    int64_t handle = -1;
    std::vector<std::string> stages;
    std::string err;
};

// One georeferenced extraction with every stage it sets (the georeferencing
// of a small GNSS file can pass between two polls of the application).
Extracted extract(const std::string& bag) {
    Extracted run;
    // The observer writes into the local run through a reference, so it has to be removed before
    // the function returns. Standard error is captured only around the extraction.
    Progress::observeStages([&](const std::string& stage) { run.stages.push_back(stage); });
    ::testing::internal::CaptureStderr();
    run.handle = doduz_extract_bag_geo(bag.c_str(), 0, 1);
    run.err = ::testing::internal::GetCapturedStderr();
    Progress::observeStages(nullptr);
    return run;
}

class GeoreferencedExtraction : public ::testing::Test {
protected:
    // Generating the scans is done once, and the tests only read them. The later steps depend on
    // the order here: the branch folders are linked from "all", which must exist first.
    static void SetUpTestSuite() {
        scans_ = new TempDir;
        quarlis::scansim::ScanSimOptions o;
        o.durationSeconds = 24;
        o.pointsPerSweep = 4000;
        o.writeLabels = false;
        o.scanName = "w";
        o.gnss = placement();
        // Every source at once; each branch's folder links what it needs.
        o.gnss.gpsBag = o.gnss.navSatFix = o.gnss.ppkFixes = true;
        auto r = quarlis::scansim::generateScan(scans_->file("all"), o);
        ASSERT_TRUE(r.ok) << r.error;
        // gga.txt is read only without NavSatFix in the LiDAR bag.
        o.gnss.gpsBag = o.gnss.navSatFix = o.gnss.ppkFixes = false;
        o.gnss.ggaText = true;
        // The text log's clock is shifted by an hour, which gives the txt case a known offset to
        // find; the extraction is expected to report it as -3600 s.
        o.gnss.ggaClockOffsetSeconds = 3600;
        r = quarlis::scansim::generateScan(scans_->file("txt"), o);
        ASSERT_TRUE(r.ok) << r.error;
        // Hard links save copying the bags for each branch. Where a link cannot be made, for
        // instance across file systems, the file is copied, and a failure of that copy throws.
        auto link = [](const std::string& from, const std::string& to) {
            fs::create_directories(fs::path(to).parent_path());
            std::error_code ec;
            fs::create_hard_link(from, to, ec);
            if (ec) fs::copy_file(from, to);
        };
        const std::string all = scans_->file("all/");
        // The folders are nested in content: nav has only the LiDAR bag with its NavSatFix, gga
        // adds the GPS bag, and ppk adds the PPK fixes as well. The expected source lines
        // therefore also check the preference, PPK before GGA before NavSatFix.
        for (const char* branch : {"ppk", "gga", "nav"}) {
            const std::string dir = scans_->file(branch) + "/";
            link(all + "LIDAR_w.bag", dir + "LIDAR_w.bag");
            if (std::string(branch) != "nav") link(all + "gps_w.bag", dir + "gps_w.bag");
        }
        link(all + "EXPORT_quarlis/ppk_fixes.csv", scans_->file("ppk/EXPORT_quarlis/ppk_fixes.csv"));
    }
    static void TearDownTestSuite() {
        delete scans_;
        scans_ = nullptr;
    }
    void SetUp() override {
        // Settings from the developer's environment could change the extraction, so they are
        // removed, and the data directory then points to a folder belonging to this test alone.
        for (const char* v : {"DODUZ_VARU", "DODUZ_VARU_BIN", "DODUZ_LIO", "DODUZ_LOOP", "XDG_DATA_HOME"})
            setEnvVar(v, std::nullopt);
        setEnvVar("XDG_DATA_HOME", home.path());
        EngineOptions::reset();
    }
    static TempDir* scans_;
    TempDir home, out;
};
TempDir* GeoreferencedExtraction::scans_ = nullptr;

TEST_F(GeoreferencedExtraction, EachSourcePlacesTheCloudOnItsFixes) {
    const auto g = placement();
    const auto truth = quarlis::testing::readTum(scans_->file("all/truth/truth.tum"));
    ASSERT_FALSE(truth.empty());
    // The world's +x axis as an east-north unit vector, used below to turn true headings onto the
    // Earth.
    const double hx = std::sin(g.headingDeg * kPi / 180), hy = std::cos(g.headingDeg * kPi / 180);
    struct Case {
        const char* branch;
        std::string first;  // the source line, up to its figures
        std::vector<Georeference::Fix> fixes;  // the first is the origin
        bool coherence;
        bool clock;
    };
    // The fixes are read from the same files the extraction will use, which supplies both the
    // counts in the expected lines and the origin.
    const auto ppk = Georeference::readPPKFixes(scans_->file("ppk/EXPORT_quarlis/ppk_fixes.csv"));
    const auto gga = Georeference::readGPSBag(scans_->file("gga/gps_w.bag"));
    const auto nav = Georeference::readNavSatFixBag(scans_->file("nav/LIDAR_w.bag"));
    // GGA sentences give a time of day without a date, so the reader is also passed the start time
    // of the walk.
    const auto txt = Georeference::readGGAText(scans_->file("txt"), truth[0].time);
    auto count = [](const std::vector<Georeference::Fix>& f) { return formatInt((long long)f.size()); };
    const Case cases[] = {
        {"ppk", "géoréférencement : PPK (ppk_fixes.csv, " + count(ppk) + " fixes, RTK cm seuls : " + count(ppk) + "/" +
                    count(ppk) + ", hauteur ellipsoïdale ",
         ppk, true, false},
        {"gga", "géoréférencement : GGA temps réel (RTK cm seuls : " + count(gga) + "/" + count(gga) + ", altitude GGA ",
         gga, true, false},
        {"nav", "géoréférencement : " + count(nav) + " fixes (NavSatFix dans le bag, dont " + count(nav) + " en RTK)\n",
         nav, false, false},
        {"txt", "géoréférencement : " + count(txt) + " fixes (gga.txt (Eagle), dont " + count(txt) + " en RTK)\n", txt,
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.branch);
        ASSERT_FALSE(c.fixes.empty());
        // Replaces whatever the previous case stored with a blank record, so the origin checked
        // below can only come from this extraction.
        GeoStore::set(Georeference::Info{});
        const Extracted run = extract(scans_->file(std::string(c.branch) + "/LIDAR_w.bag"));
        ASSERT_GE(run.handle, 1) << run.err;
        // The closing empty string is the stage being cleared at the end of the run.
        EXPECT_EQ(run.stages, (std::vector<std::string>{"read", "slam", "georef", ""}));
        char notices[256];
        doduz_notice(notices, sizeof notices);
        EXPECT_STREQ(notices, "");

        // The lines of the branch, in order, among the extraction's.
        const std::string err = run.err;
        // Finds the source line first; the coherence line is then searched for only after it.
        size_t at = err.find(c.first);
        ASSERT_NE(at, std::string::npos) << err;
        if (c.clock) {
            const std::regex clock(R"(horloge du scanner : ([-+][0-9]+\.[0-9]) s par rapport à l'heure GPS — recalée )"
                                   R"(sur la trajectoire \(résidu [0-9]+\.[0-9] m\)\n)");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(err, m, clock)) << err;
            // The sign is opposite to the simulated offset of +3600 s. The next check requires the
            // clock line to come before the source line.
            EXPECT_NEAR(std::stod(m[1]), -3600, 0.1);
            EXPECT_LT(size_t(m.position(0)), at);
        }
        const std::string rest = err.substr(at);
        // The pattern accepts an RMS below 1 m only, as the digit before the point must be 0.
        // Comparing with c.coherence also makes the line's presence an error for nav and txt.
        EXPECT_EQ(std::regex_search(rest, std::regex(R"(\ncohérence SLAM / GNSS : écart RMS 0\.[0-9] m sur [0-9]+ )"
                                                     R"(positions \(trajet plausible\)\n)")),
                  c.coherence)
            << rest;
        EXPECT_EQ(rest.find("INCOHÉRENTE"), std::string::npos);

        // The first fix used is the origin.
        const auto geo = GeoStore::get();
        ASSERT_TRUE(geo);
        // Exact equality is intended: the origin is the first fix itself, not an average or a
        // value that went through a conversion.
        EXPECT_EQ(geo->lat0, c.fixes[0].lat);
        EXPECT_EQ(geo->lon0, c.fixes[0].lon);
        EXPECT_EQ(geo->alt0, c.fixes[0].alt);
        EXPECT_LT(geo->residual, 0.1);

        // The saved trajectory in the georeferenced frame against the truth
        // placed on the Earth, with no alignment of its own.
        const std::string tum = out.file(std::string(c.branch) + ".tum");
        ASSERT_GT(doduz_save_trajectory(tum.c_str()), 100);
        // rfind with position 0 can match only at the start, so this requires the frame line to be
        // the first in the file.
        EXPECT_EQ(quarlis::testing::readFile(tum).rfind("# repère : ENU (mètres, nord = +Y, haut = +Z)\n", 0), 0u);
        const auto est = quarlis::testing::readTum(tum);
        double sq = 0, headingSum = 0;
        size_t k = 0, n = 0;
        // Both trajectories run forward in time, so k never moves back. It stops at the last truth
        // pose not later than p, then steps on if the next is nearer. With truth at 10.000 and
        // 10.010 and p at 10.008, the later one is taken, but its 2 ms gap exceeds the 1 ms limit
        // and the pose is skipped.
        for (const auto& p : est) {
            while (k + 1 < truth.size() && truth[k + 1].time <= p.time) ++k;
            if (k + 1 < truth.size() && truth[k + 1].time - p.time < p.time - truth[k].time) ++k;
            if (std::fabs(truth[k].time - p.time) > 0.001) continue;
            // The geodetic triple is latitude, longitude, height. The truth is brought into the
            // tangent plane at the stored origin, the frame in which the trajectory was saved.
            const Vec3 ll = quarlis::scansim::geodeticOfWorld(g, truth[k].pose.t);
            const auto [e, nn] = Georeference::geodeticToTangent(ll.x, ll.y, geo->lat0, geo->lon0);
            sq += (p.pose.t.x - e) * (p.pose.t.x - e) + (p.pose.t.y - nn) * (p.pose.t.y - nn);
            // Headings of the sensor's forward axis: east-north of the
            // estimate, the world's turned onto the Earth for the truth.
            const Vec3 fe = p.pose.R.col(0), fw = truth[k].pose.R.col(0);
            // World x maps to (hx, hy) and world y to (-hy, hx), so a sensor facing along world x
            // gets the building's own heading.
            const double te = fw.x * hx - fw.y * hy, tn = fw.x * hy + fw.y * hx;
            double d = std::atan2(fe.y, fe.x) - std::atan2(tn, te);
            // Wraps the difference into -pi to pi. Directions of 179 and -179 degrees would
            // otherwise differ by 358 and ruin the mean, instead of counting as -2.
            d = std::remainder(d, 2 * kPi);
            headingSum += d;
            ++n;
        }
        // Guards the divisions below, and makes sure the averages rest on enough matched poses to
        // mean something.
        ASSERT_GT(n, 100u) << est.front().time << " " << truth.front().time;
        const double rms = std::sqrt(sq / double(n));
        const double heading = headingSum / double(n) * 180 / kPi;
        EXPECT_LE(rms, 0.05);
        // The mean keeps its sign, so single wobbles cancel while a constant turn of the whole
        // trajectory remains visible.
        EXPECT_LE(std::fabs(heading), 0.3);
        std::printf("%s: horizontal RMS %.3f m, heading %.3f deg, fit residual %.3f m over %lld fixes\n", c.branch, rms,
                    heading, geo->residual, (long long)geo->nFixes);
        doduz_close_cloud(run.handle);
    }
}

// UTM easting, northing of (latitude, longitude, height) triples by PROJ's
// cs2cs, zone 31 north.
std::vector<std::pair<double, double>> utm31(const std::vector<Vec3>& geodetic) {
    // Latitude goes first, the axis order EPSG:4326 defines. Ten decimals of a degree are about
    // 0.01 mm on the ground, so the text form adds no error that matters against a 5 cm limit.
    std::string in;
    for (const Vec3& g : geodetic) in += formatFixed(g.x, 10) + " " + formatFixed(g.y, 10) + " " + formatFixed(g.z, 3) + "\n";
    const auto run = quarlis::testing::runPeer({"cs2cs", "-f", "%.4f", "EPSG:4326", "EPSG:32631"}, "proj-bin", in);
    // EXPECT is needed here, because the ASSERT macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::pair<double, double>> out;
    std::istringstream lines(run.out);
    for (std::string e, n, h; lines >> e >> n >> h;) out.push_back({std::stod(e), std::stod(n)});
    // Callers pair results with inputs by index, so a lost line would shift each pair after it.
    EXPECT_EQ(out.size(), geodetic.size());
    return out;
}

// The georeferenced cloud projected to UTM: the saved trajectory, the walls
// of the cloud and the LAS file against PROJ's UTM coordinates of the truth.
TEST_F(GeoreferencedExtraction, ProjectedToUtmTheCloudLiesOnItsTruth) {
    const auto g = placement();
    const Extracted run = extract(scans_->file("gga/LIDAR_w.bag"));
    ASSERT_GE(run.handle, 1) << run.err;
    // These are the parameters of UTM zone 31 north: the WGS 84 ellipsoid, central meridian 3
    // degrees east, scale 0.9996 and false easting 500000. They have to agree with the EPSG:32631
    // that utm31 asks PROJ for.
    ASSERT_EQ(doduz_project_crs(run.handle, 0, 6378137, 298.257223563, 3, 0, 0.9996, 0, 500000, 0, 1), 1);
    double info[4];
    ASSERT_EQ(doduz_crs_info(info), 1);
    // Cloud and trajectory are stored relative to this origin, so e0 and n0 are added back
    // wherever they meet PROJ's full coordinates.
    const double e0 = info[1], n0 = info[2];
    EXPECT_EQ(info[3], 1.0);
    EXPECT_EQ(std::fmod(e0, 1000.0), 0.0);

    // The trajectory, in the projected frame the cloud has.
    const std::string tum = out.file("utm.tum");
    ASSERT_GT(doduz_save_trajectory(tum.c_str()), 100);
    EXPECT_NE(quarlis::testing::readFile(tum).find("# repère : CRS projeté (recentré, unité du CRS)\n"),
              std::string::npos);
    const auto truth = quarlis::testing::readTum(scans_->file("all/truth/truth.tum"));
    const auto est = quarlis::testing::readTum(tum);
    std::vector<Vec3> truthGeo, estXY;
    size_t k = 0;
    // Pairs poses by nearest time, within 1 ms. The truth position and the estimate are pushed
    // together, which keeps the two lists parallel for the comparison after a single cs2cs run.
    for (const auto& p : est) {
        while (k + 1 < truth.size() && truth[k + 1].time <= p.time) ++k;
        if (k + 1 < truth.size() && truth[k + 1].time - p.time < p.time - truth[k].time) ++k;
        if (std::fabs(truth[k].time - p.time) > 0.001) continue;
        truthGeo.push_back(quarlis::scansim::geodeticOfWorld(g, truth[k].pose.t));
        estXY.push_back(p.pose.t);
    }
    ASSERT_GT(truthGeo.size(), 100u);
    const auto want = utm31(truthGeo);
    ASSERT_EQ(want.size(), estXY.size());
    double sq = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        const double de = estXY[i].x + e0 - want[i].first, dn = estXY[i].y + n0 - want[i].second;
        sq += de * de + dn * dn;
    }
    const double trajRms = std::sqrt(sq / double(want.size()));
    EXPECT_LE(trajRms, 0.05);

    // Each wall face the walk saw: the median offset of the cloud's points
    // from the face as PROJ places it.
    const CloudRef cloud = CloudStore::get(run.handle);
    ASSERT_TRUE(cloud);
    // This has to be the same building the walk was generated in, or the faces below would not be
    // where the points are.
    const quarlis::scansim::Scene scene = quarlis::scansim::makeBuilding(1, 1);
    struct Face {
        Vec3 a, b;  // world
        double z0, top;
    };
    std::vector<Face> faces;
    std::vector<Vec3> ends;
    for (const auto& w : scene.planWalls()) {
        const double len = std::hypot(w.x1 - w.x0, w.y1 - w.y0);
        // Unit normal of the wall's centre line. Shifting by half the thickness to either side
        // gives the faces: a wall from (0, 0) to (4, 0) that is 0.2 thick has them at y = -0.1 and
        // y = 0.1.
        const double nx = -(w.y1 - w.y0) / len, ny = (w.x1 - w.x0) / len;
        for (double side : {-0.5, 0.5}) {
            const Vec3 a{w.x0 + side * w.thick * nx, w.y0 + side * w.thick * ny, w.z0};
            const Vec3 b{w.x1 + side * w.thick * nx, w.y1 + side * w.thick * ny, w.z0};
            // Both faces of a wall are stored next to each other, and each adds two end points.
            // Face f therefore has its ends at 2f and 2f + 1 in faceUtm, and wall w has its faces
            // at 2w and 2w + 1.
            faces.push_back({a, b, w.z0, w.z0 + w.height});
            ends.push_back(quarlis::scansim::geodeticOfWorld(g, a));
            ends.push_back(quarlis::scansim::geodeticOfWorld(g, b));
        }
    }
    const auto faceUtm = utm31(ends);
    ASSERT_EQ(faceUtm.size(), 2 * faces.size());
    // Points within 10 cm of each face; of a wall's two faces only the one
    // the walk saw counts (a thin wall's other face lies within that band).
    std::vector<std::vector<double>> offsets(faces.size());
    for (size_t f = 0; f < faces.size(); ++f) {
        const auto [ax, ay] = faceUtm[2 * f];
        const auto [bx, by] = faceUtm[2 * f + 1];
        const double len = std::hypot(bx - ax, by - ay);
        // After half a metre is cut from both ends, a shorter wall would leave less than 0.5 m to
        // measure.
        if (len < 1.5) continue;
        const double ux = (bx - ax) / len, uy = (by - ay) / len;
        for (int64_t i = 0; i < cloud->count(); ++i) {
            const double x = double(cloud->x[i]) + e0 - ax, y = double(cloud->y[i]) + n0 - ay;
            // Coordinates relative to the face: along runs from a towards b, and across is the
            // signed distance, positive to the left of that direction. For a face running due
            // east, a point 3 m east and 0.04 m north of a gives 3 and 0.04.
            const double along = x * ux + y * uy, across = -x * uy + y * ux;
            // Taking off the placement height brings the point back to the building's own heights,
            // in which z0 and top are given.
            const double z = double(cloud->z[i]) - g.height;
            // The margins at the ends, and those above the foot and below the top, keep points of
            // adjoining walls, floor and ceiling out of the median.
            if (along < 0.5 || along > len - 0.5 || std::fabs(across) > 0.1) continue;
            if (z < faces[f].z0 + 0.3 || z > faces[f].top - 0.3) continue;
            offsets[f].push_back(across);
        }
    }
    int checked = 0;
    double worst = 0;
    for (size_t f = 0; f + 1 < faces.size(); f += 2) {
        // Takes the face with more points, as the one the scanner saw. The reference avoids a
        // copy, and the reordering by nth_element does no harm because the offsets are not used
        // again.
        std::vector<double>& seen = offsets[f].size() >= offsets[f + 1].size() ? offsets[f] : offsets[f + 1];
        if (seen.size() < 300) continue;
        // Only the middle element has to be in place, so a full sort is not needed. With an even
        // count this is the upper of the two middle values.
        std::nth_element(seen.begin(), seen.begin() + seen.size() / 2, seen.end());
        const double median = seen[seen.size() / 2];
        EXPECT_LE(std::fabs(median), 0.05) << "wall " << f / 2 << " of " << seen.size() << " points";
        worst = std::max(worst, std::fabs(median));
        ++checked;
    }
    // Walls with few points are skipped above, so without this the test could pass having measured
    // none.
    EXPECT_GE(checked, 5);

    // The LAS file carries the origin: read back by a reader written here.
    const std::string las = out.file("utm.las");
    ASSERT_EQ(doduz_save_las(run.handle, las.c_str(), 32631), cloud->count());
    // Reads the file by the fixed byte positions of the LAS header, independently of the engine's
    // own code: scales at 131, offsets at 155 and the start of the point data at 96. A coordinate
    // is the stored integer times the scale plus the offset.
    const auto header = quarlis::testing::runPython(R"(
import struct, sys
b = open(sys.argv[1], 'rb').read()
scale = struct.unpack_from('<3d', b, 131); off = struct.unpack_from('<3d', b, 155)
start = struct.unpack_from('<I', b, 96)[0]
x, y, z = struct.unpack_from('<3i', b, start)
print('%.3f %.3f %.3f %.6f %.6f' % (off[0], off[1], off[2], x * scale[0] + off[0], y * scale[1] + off[1]))
)", {las}, "python3");
    ASSERT_EQ(header.exitCode, 0) << header.err;
    std::istringstream fields(header.out);
    double ox, oy, oz, px, py;
    fields >> ox >> oy >> oz >> px >> py;
    // The origin is a whole number of thousands, so it survives the three printed decimals and can
    // be compared exactly.
    EXPECT_EQ(ox, e0);
    EXPECT_EQ(oy, n0);
    EXPECT_EQ(oz, 0);
    // The first record in the file is compared with the cloud's first point, now in full UTM
    // coordinates, which shows that the offset was not lost or added twice.
    EXPECT_NEAR(px, double(cloud->x[0]) + e0, 0.001);
    EXPECT_NEAR(py, double(cloud->y[0]) + n0, 0.001);
    std::printf("UTM: trajectory RMS %.3f m against cs2cs, %d walls, worst median offset %.3f m\n", trajRms,
                checked, worst);
    doduz_close_cloud(run.handle);
}

}  // namespace
}  // namespace talvex

// Georeferenced extractions of synthetic walks whose building is placed on
// the Earth, one walk per GNSS source: the stage, the stored georeference,
// the lines and notices, and the saved trajectory against its truth.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>

#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/interface/options.h"
#include "engine/core/interface/stores.h"
#include "engine/georef/georef_fit.h"
#include "engine/georef/gnss_readers.h"
#include "talvex.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"
#include "testing/trajectory_eval.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::TempDir;

constexpr double kPi = 3.14159265358979323846;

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
    Progress::observeStages([&](const std::string& stage) { run.stages.push_back(stage); });
    ::testing::internal::CaptureStderr();
    run.handle = doduz_extract_bag_geo(bag.c_str(), 0, 1);
    run.err = ::testing::internal::GetCapturedStderr();
    Progress::observeStages(nullptr);
    return run;
}

class GeoreferencedExtraction : public ::testing::Test {
protected:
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
        o.gnss.ggaClockOffsetSeconds = 3600;
        r = quarlis::scansim::generateScan(scans_->file("txt"), o);
        ASSERT_TRUE(r.ok) << r.error;
        auto link = [](const std::string& from, const std::string& to) {
            fs::create_directories(fs::path(to).parent_path());
            std::error_code ec;
            fs::create_hard_link(from, to, ec);
            if (ec) fs::copy_file(from, to);
        };
        const std::string all = scans_->file("all/");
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
    const double hx = std::sin(g.headingDeg * kPi / 180), hy = std::cos(g.headingDeg * kPi / 180);
    struct Case {
        const char* branch;
        std::string first;  // the source line, up to its figures
        std::vector<Georeference::Fix> fixes;  // the first is the origin
        bool coherence;
        bool clock;
    };
    const auto ppk = Georeference::readPPKFixes(scans_->file("ppk/EXPORT_quarlis/ppk_fixes.csv"));
    const auto gga = Georeference::readGPSBag(scans_->file("gga/gps_w.bag"));
    const auto nav = Georeference::readNavSatFixBag(scans_->file("nav/LIDAR_w.bag"));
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
        GeoStore::set(Georeference::Info{});
        const Extracted run = extract(scans_->file(std::string(c.branch) + "/LIDAR_w.bag"));
        ASSERT_GE(run.handle, 1) << run.err;
        EXPECT_EQ(run.stages, (std::vector<std::string>{"read", "slam", "georef", ""}));
        char notices[256];
        doduz_notice(notices, sizeof notices);
        EXPECT_STREQ(notices, "");

        // The lines of the branch, in order, among the extraction's.
        const std::string err = run.err;
        size_t at = err.find(c.first);
        ASSERT_NE(at, std::string::npos) << err;
        if (c.clock) {
            const std::regex clock(R"(horloge du scanner : ([-+][0-9]+\.[0-9]) s par rapport à l'heure GPS — recalée )"
                                   R"(sur la trajectoire \(résidu [0-9]+\.[0-9] m\)\n)");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(err, m, clock)) << err;
            EXPECT_NEAR(std::stod(m[1]), -3600, 0.1);
            EXPECT_LT(size_t(m.position(0)), at);
        }
        const std::string rest = err.substr(at);
        EXPECT_EQ(std::regex_search(rest, std::regex(R"(\ncohérence SLAM / GNSS : écart RMS 0\.[0-9] m sur [0-9]+ )"
                                                     R"(positions \(trajet plausible\)\n)")),
                  c.coherence)
            << rest;
        EXPECT_EQ(rest.find("INCOHÉRENTE"), std::string::npos);

        // The first fix used is the origin.
        const auto geo = GeoStore::get();
        ASSERT_TRUE(geo);
        EXPECT_EQ(geo->lat0, c.fixes[0].lat);
        EXPECT_EQ(geo->lon0, c.fixes[0].lon);
        EXPECT_EQ(geo->alt0, c.fixes[0].alt);
        EXPECT_LT(geo->residual, 0.1);

        // The saved trajectory in the georeferenced frame against the truth
        // placed on the Earth, with no alignment of its own.
        const std::string tum = out.file(std::string(c.branch) + ".tum");
        ASSERT_GT(doduz_save_trajectory(tum.c_str()), 100);
        EXPECT_EQ(quarlis::testing::readFile(tum).rfind("# repère : ENU (mètres, nord = +Y, haut = +Z)\n", 0), 0u);
        const auto est = quarlis::testing::readTum(tum);
        double sq = 0, headingSum = 0;
        size_t k = 0, n = 0;
        for (const auto& p : est) {
            while (k + 1 < truth.size() && truth[k + 1].time <= p.time) ++k;
            if (k + 1 < truth.size() && truth[k + 1].time - p.time < p.time - truth[k].time) ++k;
            if (std::fabs(truth[k].time - p.time) > 0.001) continue;
            const Vec3 ll = quarlis::scansim::geodeticOfWorld(g, truth[k].pose.t);
            const auto [e, nn] = Georeference::geodeticToTangent(ll.x, ll.y, geo->lat0, geo->lon0);
            sq += (p.pose.t.x - e) * (p.pose.t.x - e) + (p.pose.t.y - nn) * (p.pose.t.y - nn);
            // Headings of the sensor's forward axis: east-north of the
            // estimate, the world's turned onto the Earth for the truth.
            const Vec3 fe = p.pose.R.col(0), fw = truth[k].pose.R.col(0);
            const double te = fw.x * hx - fw.y * hy, tn = fw.x * hy + fw.y * hx;
            double d = std::atan2(fe.y, fe.x) - std::atan2(tn, te);
            d = std::remainder(d, 2 * kPi);
            headingSum += d;
            ++n;
        }
        ASSERT_GT(n, 100u) << est.front().time << " " << truth.front().time;
        const double rms = std::sqrt(sq / double(n));
        const double heading = headingSum / double(n) * 180 / kPi;
        EXPECT_LE(rms, 0.05);
        EXPECT_LE(std::fabs(heading), 0.3);
        std::printf("%s: horizontal RMS %.3f m, heading %.3f deg, fit residual %.3f m over %lld fixes\n", c.branch, rms,
                    heading, geo->residual, (long long)geo->nFixes);
        doduz_close_cloud(run.handle);
    }
}

}  // namespace
}  // namespace talvex

/*
 * Runs the whole probe on bags generated by the simulator, once on windows it can measure and once
 * on inputs it must refuse. The first test reads the report line by line and checks its numbers
 * against the simulated rates; the second pairs each missing piece with the line and code it must
 * give. The expected texts are the exact French lines of the probe, so a change of wording there
 * must be made here too.
 */
#include "engine/colour/vo_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "engine/core/common/numfmt.h"
#include "engine/odometry/diagnostics/probe_test_support.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;
namespace sim = quarlis::scansim;
using namespace probetest;

// The same walk is judged twice, apart from the exposure gain: the textured one must pass all four
// tests, the dark one must fail on brightness. The French locale writes decimals with a comma, so
// the points in the expected numbers show that the report ignores the locale.
TEST(BagProbes, VisualOdometryProbeOnATexturedAndADarkWalk) {
    FrenchLocale locale;
    ASSERT_TRUE(locale.french()) << "fr_FR.UTF-8 is not installed";
    struct Case {
        const char* name;
        double gain;
        int32_t result;
        const char* luminosity;
    };
    for (const Case& c : {Case{"textured", 1.0, 1, "1. Luminosité   : 0% images >50% noires  → OK"},
                          Case{"dark", 0.04, 0, "1. Luminosité   : 100% images >50% noires  → STOP"}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        sim::ScanSimOptions o = vanjeeWalk(12);
        o.cameras.enabled = true;
        o.cameras.rate = 5;
        o.cameras.exposure = {{0, c.gain}};
        const auto scan = generate(dir.path(), o);
        Report r;
        r.result = voProbe(scan.bagPath, 2, 10, into(r));
        EXPECT_EQ(r.result, c.result) << r.text();
        ASSERT_GE(r.lines.size(), 8u) << r.text();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.lines[0], m,
                                     std::regex(R"(=== VO PROBE  fenêtre t\+2\.0\.\.10\.0s  \((\d+) images, (\d+) scans\) ===)")))
            << r.lines[0];
        // The window from 2 to 10 s holds 8 s of pictures; one more or less may fall on its ends.
        EXPECT_NEAR(std::stoi(m[1]), 40, 1) << "5 pictures a second over 8 s";
        EXPECT_NEAR(std::stoi(m[2]), 80, 1) << "10 sweeps a second";
        EXPECT_EQ(r.lines[1], " t+s   meanLuma  %noir  %texture  cellsDepth  cellsDepth∩texture");
        // 40 pictures: every second one is visited.
        const std::regex row(R"( *(\d+\.\d) +(\d+\.\d) +(\d+)%  +(\d+)%  +(\d+)  +(\d+))");
        int rows = 0;
        // Stops at the first line that is not a table row, the blank one before the verdict, so
        // `rows` is the length of the table.
        for (size_t i = 2; i < r.lines.size() && std::regex_match(r.lines[i], m, row); ++i) {
            ++rows;
            // 40 pictures give step 40 / 15 = 2, so rows are 0.4 s apart: the third is due at 2.8
            // s. The tolerance covers half a picture interval and the rounding to one decimal.
            EXPECT_NEAR(num(m[1]), 2.0 + 0.4 * (rows - 1), 0.11) << r.lines[i];
        }
        EXPECT_EQ(rows, 20);
        EXPECT_TRUE(r.has("--- VERDICT ---"));
        EXPECT_TRUE(r.has(c.luminosity)) << r.text();
        EXPECT_TRUE(r.has("2. Cadence      : 5.0 Hz (Δt méd 0.200s)      → OK")) << r.text();
        EXPECT_EQ(r.lines.back(), c.result ? ">>> GO <<<" : ">>> NO-GO <<<");
        if (c.result) {
            EXPECT_NE(r.text().find("cellules max (seuil 20)  → OK"), std::string::npos);
            EXPECT_NE(r.text().find("pixels texturés moy  → OK"), std::string::npos);
        }
    }
}

// Each case supplies what the earlier checks need, so it reaches the check it is meant for. The
// folder without calibration holds no LiDAR bag either, which also shows that the calibration is
// looked for before that bag is opened.
TEST(BagProbes, VisualOdometryProbeRefusesWhatIsMissing) {
    TempDir dir;
    sim::ScanSimOptions o = vanjeeWalk(4);
    o.cameras.enabled = true;
    o.cameras.rate = 5;
    const auto scan = generate(dir.path(), o);
    // An image bag named in capitals, without calibration beside it.
    const fs::path bare = fs::path(dir.path()) / "bare";
    const fs::path noCalibration = fs::path(dir.path()) / "nocalib";
    fs::create_directories(bare);
    fs::create_directories(noCalibration);
    fs::copy_file(scan.bagPath, bare / "LIDAR_x.bag");
    writeFile((bare / "photos.bag").string(), "not an image bag by name");
    fs::copy_file(scan.imageBagPath, noCalibration / "IMAGE_SCAN.BAG");
    struct Case {
        std::string bag;
        double t0, t1;
        int32_t result;
        std::string line;
    };
    for (const Case& c : {
             Case{(bare / "LIDAR_x.bag").string(), 0, 3, -1, "vo-probe: aucun bag IMAGE trouvé"},
             Case{(noCalibration / "LIDAR_x.bag").string(), 0, 3, -1, "vo-probe: aucune calibration"},
             Case{(fs::path(dir.path()) / "LIDAR_missing.bag").string(), 0, 3, -1, "vo-probe: bag LiDAR illisible"},
             Case{scan.bagPath, 100, 110, 0, "vo-probe: aucune image dans la fenêtre"},
         }) {
        SCOPED_TRACE(c.line);
        Report r;
        EXPECT_EQ(voProbe(c.bag, c.t0, c.t1, into(r)), c.result);
        // Stops the case here when nothing was reported, since back() on an empty list is
        // undefined.
        ASSERT_FALSE(r.lines.empty());
        // The last line is compared because the empty window prints its heading before the
        // refusal.
        EXPECT_EQ(r.lines.back(), c.line);
    }
}

}  // namespace
}  // namespace talvex

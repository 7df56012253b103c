// Colour from the scanner's cameras on the built-in road, end to end through
// the C interface: each point's colour against the simulator's albedo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/core/common/env.h"
#include "engine/core/geometry/cloud_store.h"
#include "engine/interface/options.h"
#include "talvex.h"
#include "testing/albedo_errors.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"
#include "testing/trajectory_eval.h"

namespace talvex {
namespace {

using quarlis::testing::TempDir;

// The cloud carried onto the truth by the saved trajectory, no gain fitted
// (the colouring scan by scan keeps the pictures' own levels).
quarlis::testing::ColourFigures colourErrors(const PointCloud& cloud, const std::vector<quarlis::testing::TimedPose>& truth,
                                             const std::vector<quarlis::testing::TimedPose>& estimate,
                                             const quarlis::scansim::Scene& scene) {
    return quarlis::testing::colourFigures(
        cloud, quarlis::testing::cloudToWorld(truth, estimate.front().time, estimate.front().pose), scene, false);
}

TEST(ColourExtraction, BuiltInRoadColoursFromTheCameras) {
    struct Case {
        const char* name;
        bool atSweeps;
        bool strict;  // the targets hold; otherwise the figures are only reported
    };
    const Case cases[] = {{"frames at the sweep times", true, true}, {"default camera timing (2 Hz)", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        quarlis::scansim::ScanSimOptions o;
        o.durationSeconds = 8;
        o.pointsPerSweep = 6000;
        o.scanName = "couleur";
        o.cameras.enabled = o.cameras.left = o.cameras.right = true;
        o.cameras.atSweeps = c.atSweeps;
        // Pictures fine enough that a pixel is a few centimetres on the walls.
        o.cameras.width = 360;
        o.cameras.height = 480;
        o.cameras.supersample = 1;
        const auto scan = quarlis::scansim::generateScan(dir.file("scan"), o);
        ASSERT_TRUE(scan.ok) << scan.error;

        EngineOptions::reset();
        setEnvVar("DODUZ_VARU", "0");
        setEnvVar("XDG_DATA_HOME", dir.file("home"));
        ::testing::internal::CaptureStderr();
        const int64_t h = doduz_extract_bag(scan.bagPath.c_str(), 1);
        const std::string log = ::testing::internal::GetCapturedStderr();
        setEnvVar("DODUZ_VARU", std::nullopt);
        setEnvVar("XDG_DATA_HOME", std::nullopt);
        ASSERT_GT(h, 0) << log;
        EXPECT_NE(log.find("colorisation : "), std::string::npos) << log;

        double info[9] = {};
        ASSERT_EQ(doduz_color_info(info), 1);
        const double pct = info[0], colored = info[1], total = info[2], frames = info[3];
        EXPECT_GT(total, 0);
        EXPECT_GT(colored, 0.3 * total);
        EXPECT_NEAR(pct, 100 * colored / total, 1e-9);
        EXPECT_GT(frames, 3);

        const std::string tum = dir.file("est.tum");
        ASSERT_GT(doduz_save_trajectory(tum.c_str()), 0);
        const CloudRef cloud = CloudStore::get(h);
        ASSERT_TRUE(cloud && cloud->hasColor());
        const auto errors = colourErrors(*cloud, quarlis::testing::readTum(dir.file("scan/truth/truth.tum")),
                                         quarlis::testing::readTum(tum),
                                         quarlis::scansim::makeBuilding(o.storeys, o.seed, o.attic));
        std::printf("[ colour ] %s: %.1f %% of %.0f points coloured, %.0f frames; %lld compared: median %.1f levels, "
                    "%.1f %% within 20\n",
                    c.name, pct, total, frames, (long long)errors.compared, errors.median, 100 * errors.within20);
        ASSERT_GT(errors.compared, 1000);
        if (c.strict) {
            EXPECT_LE(errors.median, 8);
            EXPECT_GE(errors.within20, 0.90);
        }
        doduz_close_cloud(h);
    }
}

}  // namespace
}  // namespace talvex

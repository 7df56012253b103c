// Colour from the scanner's cameras on the built-in road, end to end through
// the C interface: each point's colour against the simulator's albedo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/core/common/env.h"
#include "engine/core/interface/options.h"
#include "engine/core/interface/stores.h"
#include "talvex.h"
#include "testing/peers.h"
#include "testing/scansim/albedo.h"
#include "testing/scansim/scansim.h"
#include "testing/trajectory_eval.h"

namespace talvex {
namespace {

using quarlis::testing::TempDir;

struct ColourErrors {
    int64_t compared = 0;    // coloured points on the scene, 10 cm or more from an albedo edge
    double median = 0;       // levels, mean over the channels
    double within20 = 0;     // share within 20 levels
};

// Every point whose colour is not its grey intensity (the odometry's colour for
// points no camera saw), carried onto the truth by the saved trajectory.
ColourErrors colourErrors(const PointCloud& cloud, const std::vector<quarlis::testing::TimedPose>& truth,
                          const std::vector<quarlis::testing::TimedPose>& estimate,
                          const quarlis::scansim::Scene& scene) {
    // The cloud's frame onto the world: the first saved pose onto the truth at its time.
    const auto& e0 = estimate.front();
    auto t = std::lower_bound(truth.begin(), truth.end(), e0.time,
                              [](const auto& p, double time) { return p.time < time; });
    const SE3 toWorld = t->pose.compose(e0.pose.inverse());
    std::vector<double> errors;
    for (size_t i = 0; i < cloud.x.size(); ++i) {
        const uint8_t r = cloud.red[i], g = cloud.green[i], b = cloud.blue[i];
        if (r == g && g == b && r == cloud.intensity[i]) continue;
        const Vec3 w = toWorld.apply(Vec3{cloud.x[i], cloud.y[i], cloud.z[i]});
        const auto a = quarlis::scansim::albedoAt(scene, w, 0.06);
        if (!a || a->edgeDistance < 0.10) continue;
        errors.push_back((std::fabs(r - double(a->rgb[0])) + std::fabs(g - double(a->rgb[1])) +
                          std::fabs(b - double(a->rgb[2]))) / 3);
    }
    ColourErrors out;
    out.compared = int64_t(errors.size());
    if (errors.empty()) return out;
    std::nth_element(errors.begin(), errors.begin() + ptrdiff_t(errors.size() / 2), errors.end());
    out.median = errors[errors.size() / 2];
    out.within20 = double(std::count_if(errors.begin(), errors.end(), [](double e) { return e <= 20; })) /
                   double(errors.size());
    return out;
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

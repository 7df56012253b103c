// Long plain corridors walked there and back, extracted through
// doduz_extract_bag with the real runner gorran and the real trelk trials:
// the default road and each forced road against the simulator's truth. The
// corridor's walls leave its axis to the few surfaces facing it (the end walls,
// the door recesses), which a registration swamped by the walls' own slightly
// tilted planes loses.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/common/env.h"
#include "engine/extraction/varu_config.h"
#include "engine/interface/options.h"
#include "talvex.h"
#include "testing/build_paths.h"
#include "testing/peers.h"
#include "testing/replay_runner.h"
#include "testing/scansim/scansim.h"
#include "testing/shared_scans.h"
#include "testing/trajectory_eval.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::TempDir;

struct Road {
    const char* name;
    int mode;        // doduz_set_slam_mode: 0 the default choice, 1 VARU alone, 2 the trials alone
    double maxAte;   // metres
};

struct Walk {
    double length;  // metres of corridor
    std::vector<Road> roads;
};

// Before, the 60 m walk lost its axis on both roads (VARU 86 cm, trelk 7.4 cm,
// the default taking trelk's). trelk's trials still drift along it: a bound
// at today's figure holds them there. The short walk, which both roads held,
// stays held on the default road.
const Walk kWalks[] = {
    {30, {{"défaut", 0, 0.02}}},
    {60, {{"défaut", 0, 0.02}, {"VARU forcé", 1, 0.03}, {"trelk forcé", 2, 0.08}}},
};

quarlis::scansim::ScanSimOptions corridor(double length) {
    quarlis::scansim::ScanSimOptions o;
    o.scene = quarlis::scansim::SceneKind::Corridor;
    o.corridorLength = length;
    o.corridorRecesses = int(length / 10);
    o.corridorEndRooms = true;
    o.writeLabels = false;
    o.scanName = "corridor";
    return o;
}

class CorridorRoads : public ::testing::Test {
protected:
    void SetUp() override {
        EngineOptions::reset();
        VaruBridge::resetUserRunnerSettingsForTesting();
        // The runner as the application ships it: gorran with its configuration beside it.
        fs::create_directories(home_.file("runner"));
        fs::create_symlink(quarlis::testing::gorranProgram(), home_.file("runner/gorran"));
        fs::copy(quarlis::testing::varuConfigDir(), home_.file("runner/config-doduz"), fs::copy_options::recursive);
        setEnvVar("DODUZ_VARU_BIN", home_.file("runner/gorran"));
        setEnvVar("DODUZ_LIVO_BIN", quarlis::testing::trelkProgram());
        setEnvVar("XDG_DATA_HOME", home_.path());
    }
    void TearDown() override {
        for (const char* v : {"DODUZ_VARU_BIN", "DODUZ_LIVO_BIN", "XDG_DATA_HOME", "DODUZ_VARU_DEGEN_FRAC",
                              "DODUZ_VARU_LOOP_WAIT", "DODUZ_VARU_BACKEND"})
            setEnvVar(v, std::nullopt);
        doduz_set_slam_mode(0);
        EngineOptions::reset();
        VaruBridge::resetUserRunnerSettingsForTesting();
    }
    TempDir home_, out_;
};

TEST_F(CorridorRoads, EveryRoadHoldsTheCorridorsAxis) {
    for (const Walk& walk : kWalks) {
        const std::string name = "corridor" + std::to_string(int(walk.length));
        SCOPED_TRACE(name);
        const TempDir scan;
        const auto made = quarlis::testing::copyOfSharedScan(name, corridor(walk.length), scan.file(name));
        ASSERT_TRUE(made.ok) << made.error;
        const auto truth = quarlis::testing::readTum(scan.file(name + "/truth/truth.tum"));
        std::string log, tum;
        bool defaultTookVaru = false;
        for (const Road& road : walk.roads) {
            SCOPED_TRACE(road.name);
            // The default road that kept VARU's trajectory ran the very run
            // the forced VARU road would (same feed, same runner settings;
            // the runner gives the same poses byte for byte): that road reads
            // the default's trajectory and log instead of extracting again.
            if (road.mode != 1 || !defaultTookVaru) {
                // The forced trelk road weighs no VARU trajectory and its
                // trials read only the feed files: its runner replays the
                // trajectory the road before kept instead of a second real
                // SLAM run beside the trials.
                if (road.mode == 2 && !tum.empty()) quarlis::testing::replayTrajectory(home_.file("runner"), tum);
                doduz_set_slam_mode(road.mode);
                ::testing::internal::CaptureStderr();
                const int64_t handle = doduz_extract_bag(made.bagPath.c_str(), 0);
                log = ::testing::internal::GetCapturedStderr();
                ASSERT_GE(handle, 1) << log;
                doduz_close_cloud(handle);
                tum = out_.file(name + "-" + std::to_string(road.mode) + ".tum");
                ASSERT_GT(doduz_save_trajectory(tum.c_str()), 100) << log;
                if (road.mode == 0) defaultTookVaru = log.find("SLAM : trajectoire VARU retenue") != std::string::npos;
            }
            const auto err = quarlis::testing::evaluateTrajectory(truth, quarlis::testing::readTum(tum));
            std::printf("corridor %.0f m, road %s: ATE %.2f cm (max %.2f cm), end drift %.3f %%\n", walk.length,
                        road.name, 100 * err.ateRmse, 100 * err.ateMax, err.endDriftPercent);
            EXPECT_LE(err.ateRmse, road.maxAte) << log;
            if (road.mode == 0) {
                EXPECT_LE(err.endDriftPercent, 0.1);
            }
            // The runner tells which axis its registration left to the IMU.
            if (road.mode != 2) {
                EXPECT_NE(log.find("feeder : dégénérescence : recalage peu contraint le long de l'axe (1.00, "),
                          std::string::npos)
                    << log;
            }
        }
    }
}

}  // namespace
}  // namespace talvex

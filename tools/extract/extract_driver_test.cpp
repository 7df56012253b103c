// The command-line extraction on a small synthetic scan: the engine loaded
// by path, progress on the terminal, the four outputs.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/core/common/env.h"
#include "engine/core/common/subprocess.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"
#include "testing/build_paths.h"

namespace {

using quarlis::testing::readFile;
using quarlis::testing::TempDir;

struct DriverRun {
    int exitCode = -1;
    std::string out;
    std::vector<std::string> err;
};

DriverRun runDriver(const std::vector<std::string>& args, const std::string& cwd,
                    const std::vector<std::string>& extraEnv = {}) {
    talvex::ChildCommand command;
    if (!extraEnv.empty()) {
        command.env = talvex::childEnvironment();
        command.env->insert(command.env->end(), extraEnv.begin(), extraEnv.end());
    }
    command.argv = {quarlis::testing::extractProgram()};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.cwd = cwd;
    command.out = talvex::ChildCommand::Out::Capture;
    DriverRun r;
    command.onStderrLine = [&](const std::string& l) { r.err.push_back(l); };
    const auto c = talvex::runChild(command);
    EXPECT_TRUE(c.started);
    r.exitCode = c.exitCode;
    r.out = c.stdoutText;
    return r;
}

TEST(ExtractDriver, ScanFolderToFiles) {
    TempDir dir;
    quarlis::scansim::ScanSimOptions o;
    o.durationSeconds = 4;
    o.pointsPerSweep = 4000;
    o.stations = 0;
    ASSERT_TRUE(quarlis::scansim::generateScan(dir.file("scan"), o).ok);
    // An older stations file must not survive beside the new cloud.
    std::filesystem::create_directories(dir.file("exports"));
    quarlis::testing::writeFile(dir.file("exports/scan.stations.txt"), "old\n");

    // The built-in road, whose method line is fixed; the VARU road has its own tests.
    const DriverRun r = runDriver({dir.file("scan"), dir.file("exports")}, dir.path(), {"DODUZ_VARU=0"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("] slam\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[100 %] fini\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Trace opérateur : "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no tripod station: no stations file"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(dir.file("exports/scan.ply")).substr(0, 4), "ply\n");
    EXPECT_EQ(readFile(dir.file("exports/scan.las")).substr(0, 4), "LASF");
    const std::string tum = readFile(dir.file("exports/scan.tum"));
    EXPECT_EQ(tum.rfind("# repère : repère local SLAM\n# méthode : Historique", 0), 0u) << tum.substr(0, 200);
    EXPECT_FALSE(std::filesystem::exists(dir.file("exports/scan.stations.txt")));

    // Not a scan folder: a clear failure.
    const DriverRun bad = runDriver({dir.file("exports"), dir.file("exports")}, dir.path());
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.out.find("no LiDAR bag in"), std::string::npos) << bad.out;
    // A bag that is not one: the engine's failure, exit status 1, no outputs.
    std::filesystem::create_directories(dir.file("broken"));
    quarlis::testing::writeFile(dir.file("broken/LIDAR_x.bag"), "#ROSBAG V1.2\n");
    const DriverRun broken = runDriver({dir.file("broken"), dir.file("out2")}, dir.path());
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_NE(broken.out.find("the extraction failed (the bag cannot be read)\n"), std::string::npos) << broken.out;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out2/broken.ply")));
}

}  // namespace

#pragma once
// The whole trelk program: arguments, settings, feed reading, the feeding
// loop, the trajectory and debug files, and the exit status.
#include <cstddef>
#include <string>
#include <vector>

#include "tools/livo/lio_mapper.h"

namespace trelk {

// What a run measured of itself, for benchmarks.
struct RunFigures {
    StageSeconds stages;
    double wallSeconds = 0;
    double dataSeconds = 0;  // last scan time minus the first
    std::size_t poses = 0;
};

// The program on its four arguments (scans.bin imu.bin config_dir out.tum).
int trelkRun(const std::vector<std::string>& args, RunFigures* figures = nullptr);

// 0 success, 1 usage or input files, 7 internal failure, divergence or no pose.
int trelkMain(int argc, char** argv);

}  // namespace trelk

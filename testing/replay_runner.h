#pragma once
// Runner folders whose gorran replays a known trajectory (its scripted mode),
// for tests that take the VARU road without waiting on a real SLAM.
#include <filesystem>
#include <string>

#include "testing/peers.h"

namespace quarlis::testing {

// Points a runner folder at the trajectory it replays.
inline void replayTrajectory(const std::string& runner, const std::string& tum) {
    writeFile(runner + "/config-doduz/scripted.json",
              R"({"trajectory": ")" + tum + R"(", "lag": 3, "submap_frames": 10})");
}

// Makes `runner` a runner folder: `gorran` linked in, the shipped configuration
// from `configDir` copied beside it, replaying `tum`.
inline void makeReplayRunner(const std::string& runner, const std::string& gorran, const std::string& configDir,
                             const std::string& tum) {
    std::filesystem::create_directories(runner);
    std::filesystem::create_symlink(gorran, runner + "/gorran");
    std::filesystem::copy(configDir, runner + "/config-doduz", std::filesystem::copy_options::recursive);
    replayTrajectory(runner, tum);
}

}  // namespace quarlis::testing

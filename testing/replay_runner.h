#pragma once
// Runner folders for tests that take the VARU road: the real runner as it
// ships, or one whose gorran replays a known trajectory (its scripted mode)
// for tests that need not wait on a real SLAM.
#include <filesystem>
#include <string>

#include "testing/peers.h"

namespace quarlis::testing {

// Points a runner folder at the trajectory it replays.
inline void replayTrajectory(const std::string& runner, const std::string& tum) {
    writeFile(runner + "/config-doduz/scripted.json",
              R"({"trajectory": ")" + tum + R"(", "lag": 3, "submap_frames": 10})");
}

// Makes `runner` a runner folder as the application ships one: `gorran`
// linked in, the shipped configuration from `configDir` copied beside it.
inline void makeRunner(const std::string& runner, const std::string& gorran, const std::string& configDir) {
    std::filesystem::create_directories(runner);
    std::filesystem::create_symlink(gorran, runner + "/gorran");
    std::filesystem::copy(configDir, runner + "/config-doduz", std::filesystem::copy_options::recursive);
}

// The same runner folder replaying `tum`.
inline void makeReplayRunner(const std::string& runner, const std::string& gorran, const std::string& configDir,
                             const std::string& tum) {
    makeRunner(runner, gorran, configDir);
    replayTrajectory(runner, tum);
}

}  // namespace quarlis::testing

#pragma once
// The whole trelk program: arguments, settings, feed reading, the feeding
// loop, the trajectory and debug files, and the exit status.
namespace trelk {

// 0 success, 1 usage or input files, 7 internal failure, divergence or no pose.
int trelkMain(int argc, char** argv);

}  // namespace trelk

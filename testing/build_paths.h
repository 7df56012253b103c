#pragma once
// Where the checkout and the build folder lie, and the programs built there.
// Kept out of every compile command (one generated source holds them), so
// that two clones of the repository share the compiler cache.
#include <string>
#include <string_view>

namespace quarlis::testing {

const std::string& sourceDir();
const std::string& binaryDir();
inline std::string sourcePath(std::string_view relative) { return sourceDir() + "/" + std::string(relative); }
inline std::string binaryPath(std::string_view relative) { return binaryDir() + "/" + std::string(relative); }

// Programs and libraries of the build, by target.
const std::string& gorranProgram();
const std::string& trelkProgram();
const std::string& clipsiftProgram();
const std::string& crx2rnxProgram();
const std::string& extractProgram();
const std::string& talvexLibrary();
// The folder libTalvex.so is built into (its runners' links lie beside it).
const std::string& talvexDir();
const std::string& selftestProgram();
const std::string& pclVoxelPeer();
// libc++ 19's draws, the sampling tests' oracle; empty when clang++-19 is missing.
const std::string& libcxxOracle();
// The ADB peers of the scanner tests (testing/fakeadb).
const std::string& fakeAdbProgram();
const std::string& fakeAdbdProgram();
// The Brush stand-in of the local training tests (testing/fakebrush).
const std::string& fakeBrushProgram();
// The offscreen plan export driver (testing/plan_export_driver.h).
const std::string& planExportProgram();
// The VARU configuration shipped with the application.
inline std::string varuConfigDir() { return sourcePath("platform/varu/varu-config"); }

}  // namespace quarlis::testing

#pragma once
#include <string>

namespace talvex {

// The folder of the running program, from /proc/self/exe.
std::string runningProgramFolder();

// True for a regular file this process may execute.
bool isExecutableFile(const std::string& path);

// $XDG_DATA_HOME/Quarlis, else ~/.local/share/Quarlis: where the application
// keeps its downloaded tools and data.
std::string applicationSupportFolder();

}  // namespace talvex

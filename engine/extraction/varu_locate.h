#pragma once
#include <optional>
#include <string>

namespace talvex {

// The folder of the running program, from /proc/self/exe.
std::string runningProgramFolder();

// True for a regular file this process may execute.
bool isExecutableFile(const std::string& path);

// $XDG_DATA_HOME/Quarlis, else ~/.local/share/Quarlis: where the application
// keeps its downloaded tools and data.
std::string applicationSupportFolder();

namespace VaruBridge {
// The VARU runner: DODUZ_VARU_BIN, then varu/gorran beside the running program,
// then tools/varu/gorran in the application-support folder; the first
// executable file wins. No side effect, no log line.
std::optional<std::string> locateTool();
}  // namespace VaruBridge

}  // namespace talvex

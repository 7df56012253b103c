#pragma once
#include <optional>
#include <string>

#include "engine/core/common/program_paths.h"

namespace talvex {

namespace VaruBridge {
// The VARU runner: DODUZ_VARU_BIN, then varu/gorran beside the running program,
// then tools/varu/gorran in the application-support folder; the first
// executable file wins. No side effect, no log line.
std::optional<std::string> locateTool();
}  // namespace VaruBridge

}  // namespace talvex

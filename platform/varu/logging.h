#pragma once
#include <spdlog/spdlog.h>

#include <memory>

namespace varu {

// VARU's logger: standard error (standard output carries the runner's live
// pose lines), registered so that spdlog::set_level reaches it.
std::shared_ptr<spdlog::logger> logger();

}  // namespace varu

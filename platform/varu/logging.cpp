/*
 * First use creates the one logger, taking a registered "varu" if there is one, since spdlog
 * throws on duplicate names.
 */
#include "platform/varu/logging.h"

#include <spdlog/sinks/stdout_sinks.h>

namespace varu {

std::shared_ptr<spdlog::logger> logger() {
    static std::shared_ptr<spdlog::logger> log = [] {
        if (auto existing = spdlog::get("varu")) return existing;
        auto made = spdlog::stderr_logger_mt("varu");
        made->set_pattern("[varu] [%l] %v");
        return made;
    }();
    return log;
}

}  // namespace varu

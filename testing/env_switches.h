#pragma once
// Environment switches for one test case, set through the engine's overlay
// and put back as they were when the case ends.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/common/env.h"

namespace quarlis::testing {

class EnvSwitches {
public:
    explicit EnvSwitches(const std::vector<std::pair<std::string, std::string>>& values) {
        for (const auto& [name, value] : values) {
            before_.emplace_back(name, talvex::getEnv(name));
            talvex::setEnvVar(name, value);
        }
    }
    ~EnvSwitches() {
        for (auto it = before_.rbegin(); it != before_.rend(); ++it) talvex::setEnvVar(it->first, it->second);
    }
    EnvSwitches(const EnvSwitches&) = delete;
    EnvSwitches& operator=(const EnvSwitches&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> before_;
};

}  // namespace quarlis::testing

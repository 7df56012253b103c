/*
 * Answers variable lookups from a mutex-guarded overlay first and the process environment second.
 * Writes go to the overlay alone, and the list for a child process merges both, with the overlay
 * winning.
 */
#include "engine/core/common/env.h"

#include <cstdlib>
#include <map>
#include <mutex>

extern char** environ;

namespace talvex {

namespace {

struct Overlay {
    std::mutex lock;
    // A value of nullopt records a removal.
    std::map<std::string, std::optional<std::string>> vars;
};

Overlay& overlay() {
    // Never freed, so a thread still running during static destruction finds a live map and mutex.
    static Overlay* o = new Overlay();
    return *o;
}

}  // namespace

std::optional<std::string> getEnv(const std::string& name) {
    {
        Overlay& o = overlay();
        std::lock_guard<std::mutex> g(o.lock);
        auto it = o.vars.find(name);
        // A recorded removal ends the search too, hiding a value the real environment still has.
        if (it != o.vars.end()) return it->second;
    }
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

bool envIs(const std::string& name, const std::string& value) {
    auto v = getEnv(name);
    return v && *v == value;
}

void setEnvVar(const std::string& name, const std::optional<std::string>& value) {
    Overlay& o = overlay();
    std::lock_guard<std::mutex> g(o.lock);
    // Removal stores nullopt instead of erasing the entry, which would let the real value show
    // through again.
    o.vars[name] = value;
}

std::vector<std::string> childEnvironment() {
    std::map<std::string, std::string> merged;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        // Split at the first '=', so A=b=c gives A the value b=c.
        merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    {
        Overlay& o = overlay();
        std::lock_guard<std::mutex> g(o.lock);
        for (const auto& [k, v] : o.vars) {
            if (v) merged[k] = *v;
            else merged.erase(k);
        }
    }
    std::vector<std::string> out;
    out.reserve(merged.size());
    for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
    return out;
}

}  // namespace talvex

/*
 * Works out folders from the running process and its environment, and tells whether a path can be
 * run.
 */
#include "engine/core/common/program_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "engine/core/common/env.h"

namespace talvex {

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    // access with X_OK also succeeds on folders that may be searched, hence the regular-file test;
    // stat follows links, so a link to a program counts.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string runningProgramFolder() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    // readlink adds no terminating zero, so the length it returned bounds the string.
    std::string exe(buf, size_t(n));
    auto slash = exe.rfind('/');
    // A program directly under the root keeps the slash: "/app" gives "/".
    return slash == std::string::npos ? "" : exe.substr(0, slash == 0 ? 1 : slash);
}

std::string applicationSupportFolder() {
    auto xdg = getEnv("XDG_DATA_HOME");
    // The XDG rules ignore a relative value.
    if (xdg && !xdg->empty() && (*xdg)[0] == '/') return *xdg + "/Quarlis";
    auto home = getEnv("HOME");
    return (home && !home->empty() ? *home : std::string()) + "/.local/share/Quarlis";
}

}  // namespace talvex

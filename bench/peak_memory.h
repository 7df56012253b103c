#pragma once
// How far the resident memory of the process rose while a piece of work ran,
// from /proc/self/status (the peak restarted through /proc/self/clear_refs).
#include <fstream>
#include <functional>
#include <string>

namespace quarlis::bench {

// A "Key:  N kB" line of /proc/self/status, in KiB; 0 when missing.
inline long long procStatusKiB(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
    return 0;
}

// MiB of resident memory over what was resident when `body` started.
inline double peakRiseMiBOf(const std::function<void()>& body) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const long long base = procStatusKiB("VmRSS:");
    body();
    return double(procStatusKiB("VmHWM:") - base) / 1024.0;
}

}  // namespace quarlis::bench

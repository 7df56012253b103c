#pragma once
// Developer probes of a scan's bags: how tilted the scanner started, how far
// IMU dead reckoning carries (the camera window's probe is in engine/colour).
// Each writes a French report line by line and changes nothing.
#include <cstdint>
#include <functional>
#include <string>

namespace talvex {

using ProbeLine = std::function<void(const std::string&)>;

// The start tilt in whole degrees, -1 for an unreadable bag or too little IMU.
int32_t tiltProbe(const std::string& bagPath, const ProbeLine& line);
// 1 when dead reckoning carries 10 m horizontally, 0 otherwise, -1 for an
// unreadable bag or too few samples in the window.
int32_t imuProbe(const std::string& bagPath, double t0, double t1, const ProbeLine& line);

}  // namespace talvex

#pragma once
#include <cstdint>
#include <string>

namespace talvex {

// The whole road from a scan's LiDAR bag to a registered cloud in the cloud
// store: resets the per-extraction stores, decodes the bag, prepares colour,
// computes the trajectory (VARU when wanted and usable, else the built-in
// odometry), removes the operator's trail, keeps the trajectory and
// georeferences on request. Returns the new cloud handle, or -1 when the bag
// cannot be read, holds no LiDAR sweep, or the odometry's last resort gives a
// trajectory no walk can make. Runs on the caller's thread and
// reports through Progress; two extractions must not run at once.
int64_t extractBagImpl(const std::string& bagPath, bool colour, bool georeference);

}  // namespace talvex

#pragma once
// What the CRS projection of a cloud shares with the ground-control fit.
#include <cstdint>

namespace talvex {

// Handles whose clouds hold projected coordinates (a projection or an
// applied ground-control fit made them): projecting one again would take
// them for local metres.
void markProjected(int64_t handle);
bool isProjected(int64_t handle);

}  // namespace talvex

#pragma once
// Points seen through windows and open doors: on an indoor scan, every point
// that lies neither near its own station nor over the floor area the stations
// enclose (0.25 m cells) is set apart from the per-level files.
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "engine/stations/stations_pipeline.h"
#include "engine/stations/stations_types.h"

namespace talvex::StOutside {

// The packed key of the 0.25 m cell of (x, y): floor(4x), floor(4y).
int64_t cellKey(double x, double y);

// The 85th percentile of sampled distances to the station centres is below 9 m
// (more than 100 distances needed).
bool indoor(const std::vector<StCloud>& clouds);

// The cells the stations' samples within `near` and their free rays cover,
// grown by one cell.
std::unordered_set<int64_t> interiorCells(const std::vector<StCloud>& clouds, double near);

// Nothing when the filter does not apply (outdoor scan, under 0.5 % or over
// 60 % outside); logs its lines. Never throws.
std::optional<StPipeline::OutsideSplit> split(const std::vector<StCloud>& clouds, double near);

}  // namespace talvex::StOutside

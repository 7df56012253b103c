#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/colour/image_colorizer.h"
#include "engine/core/filters/cloud_filters.h"
#include "engine/core/geometry/point_cloud.h"
#include "engine/core/interface/options.h"
#include "engine/core/interface/stores.h"
#include "engine/odometry/bag/sensor_types.h"

namespace talvex {

// Tripod stations seen along a trajectory: the mean horizontal position of the
// poses inside each station row's [t0, t1], and that interval widened by 2 s
// on each side. Rows with fewer than two numbers or no pose add nothing.
struct StationSpots {
    std::vector<CloudFilters::Centre> centres;
    std::vector<std::pair<double, double>> windows;
};
StationSpots stationSpots(const std::vector<std::vector<double>>& rows, const std::vector<TrajPose>& trajectory);

// DODUZ_FILL_RADIUS (default 12 m) and DODUZ_FILL_CELL (default 0.03 m).
struct FillSettings {
    double radius = 12;
    double cell = 0.03;
};
FillSettings fillSettings();

struct GroundFill {
    int64_t before = -1;  // points before the fill, -1 when none ran
    int64_t added = 0;
    StationSpots spots;
};

// Finishes a cloud computed along a VARU trajectory: fills the ground under
// the station rows of StationStore when the option asks for it (and
// DODUZ_FILL_GROUND is not "0"). Recolouring the finished cloud belongs to the
// colouriser, which this engine cannot make yet (no camera calibration
// reader), so `colorizer` is always null here and nothing is coloured.
GroundFill finishVaruResult(PointCloud& cloud, const std::vector<TrajPose>& trajectory, ImageColorizer* colorizer,
                            const std::string& scanDir, const std::vector<ImuSample>& imu,
                            const EngineOptionsValues& options);

}  // namespace talvex

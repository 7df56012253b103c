#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/colour/image_colorizer.h"
#include "engine/core/filters/cloud_filters.h"
#include "engine/core/geometry/point_cloud.h"
#include "engine/interface/options.h"
#include "engine/interface/stores.h"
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

// What the finishing of a VARU result needs of the scan's colouriser: the
// scan's external 360-degree camera, recolouring of a world-frame cloud from
// the frames placed along the trajectory, and the statistics of the last
// recolouring.
class WorldColouring {
public:
    struct Camera360 {
        int64_t frames = 0;
        double corr = 0;  // gyroscope correlation of the synchronisation
    };
    virtual ~WorldColouring() = default;
    // Looks for the scan's 360-degree video and synchronises it with the IMU.
    virtual std::optional<Camera360> build360(const std::string& scanDir, const std::vector<ImuSample>& imu,
                                              const PointCloud& cloud, const std::vector<TrajPose>& trajectory) = 0;
    // Colours from the camera build360 returned instead of the scanner's.
    virtual void useCamera360() = 0;
    // Colours points from index onlyFrom on within maxRange metres of the
    // frames that the filter (on a frame's time) accepts, all without one.
    virtual void recolorWorld(PointCloud& cloud, const std::vector<TrajPose>& trajectory, double maxRange,
                              int64_t onlyFrom, const std::function<bool(double)>& frameFilter) = 0;
    virtual ImageColorizer::Stats lastStats() const = 0;
    virtual void setLastStats(const ImageColorizer::Stats& stats) = 0;
};

// Frames kept to colour the ground added under stations: on the 0.4 s grid
// (round(10 t) a multiple of 4) and inside a station window, bounds included.
bool stationFrame(double t, const std::vector<std::pair<double, double>>& windows);

// Finishes a cloud computed along a VARU trajectory: fills the ground under
// the station rows of StationStore when the option asks for it (and
// DODUZ_FILL_GROUND is not "0"), then, with a colouriser, colours the cloud
// from the scanner cameras or the scan's 360-degree camera; a cloud the
// station path already coloured keeps its colours and only the added ground is
// coloured, from station frames.
GroundFill finishVaruResult(PointCloud& cloud, const std::vector<TrajPose>& trajectory, WorldColouring* colorizer,
                            const std::string& scanDir, const std::vector<ImuSample>& imu,
                            const EngineOptionsValues& options);

}  // namespace talvex

#pragma once
#include <cstdint>
#include <string>

#include "engine/colour/external360/build360.h"
#include "engine/colour/image_colorizer.h"
#include "engine/extraction/varu_finish.h"

namespace talvex {

// The VARU finishing's colouring through the world recolouring of a scan's
// scanner cameras, or of the external 360 camera when its video is usable.
class ColouriserWorld : public WorldColouring {
public:
    explicit ColouriserWorld(ImageColorizer& c) : c_(c) {}
    std::optional<Camera360> build360(const std::string& scanDir, const std::vector<ImuSample>& imu,
                                      const PointCloud& cloud, const std::vector<TrajPose>& trajectory) override;
    void useCamera360() override;
    void recolorWorld(PointCloud& cloud, const std::vector<TrajPose>& trajectory, double maxRange, int64_t onlyFrom,
                      const std::function<bool(double)>& frameFilter) override;
    ImageColorizer::Stats lastStats() const override { return c_.lastStats(); }
    void setLastStats(const ImageColorizer::Stats& stats) override { c_.setLastStats(stats); }

private:
    ImageColorizer& c_;
    std::optional<External360::BuiltCam> built_;
};

// Recolours the cloud under `handle` from the images of the scan folder that
// holds `path`, along the trajectory of this process's extraction of that
// folder: the handle, −1 (no cloud), −2 (no trajectory of that scan), −3 (no
// calibration, no image bag, or no colouriser).
int64_t recolorWorldImpl(const std::string& path, int64_t handle);

}  // namespace talvex

#pragma once
// Station colours from the scanner's own cameras: each station's points take
// their colour from the pictures taken during that station's own turn (per
// camera the picture nearest the centre of each twenty-fourth of the turn),
// the best view per point with occlusion by 4 × 4-pixel depth cells and a
// sharpness weight. Colour never comes from a picture taken elsewhere.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/colour/camera_calibration.h"
#include "engine/colour/image_colorizer.h"
#include "engine/stations/stations_types.h"

namespace talvex {

class StColorizer {
public:
    struct Frame {
        double time = 0;
        std::string camera;
        std::shared_ptr<const Bytes> jpeg;  // as it came from the image bag
        double distanceToBinCenter = 0;     // seconds
    };

    // The colouriser of a scan, or none (logged) when the scan has no camera
    // calibration. The pictures are the ones this extraction already read
    // (StationStore::sharedFrames) when there are any, else the image bag's.
    static std::unique_ptr<StColorizer> create(const std::string& projectFolder, const std::string& imageBag,
                                               const std::vector<StWindow>& windows, double voxel);
    // The same from given calibrations and pictures (time, JPEG, camera name);
    // none without a calibration.
    static std::unique_ptr<StColorizer> create(const std::vector<CameraCalibration>& calibrations,
                                               const std::vector<ImageColorizer::Frame>& pictures,
                                               const std::vector<StWindow>& windows, double voxel);

    // Colours the station's samples in place (only `rgb` changes); `center`
    // and `lever` as the station cloud builder fitted them, `poses` in time
    // order and not empty.
    void apply(std::vector<StSample>& samples, int64_t station, const Vec3& center, const Vec3& lever,
               const std::vector<StPose>& poses);

    // RMS of a sparse Laplacian of the luma (about 160 grid points along the
    // shorter side), stored orientation.
    static double sharpness(const ImageColorizer::Decoded& image);
    // Bilinear colour at a sub-pixel position of the calibration's frame
    // (a landscape picture holds that frame turned a quarter); none when the
    // position is not finite or its base pixel lies outside the picture.
    static std::optional<StRGB> sample(const ImageColorizer::Decoded& image, double u, double v);

    std::map<std::string, CameraCalibration> calibrations;
    // Station number (from 1) → its kept pictures by time, then camera; a
    // station's entry goes once it is coloured.
    std::map<int64_t, std::vector<Frame>> frames;
    std::vector<StColorSummary> summaries;
    std::vector<std::string> warnings;
    double voxel = 0.01;

private:
    StColorizer() = default;
};

}  // namespace talvex

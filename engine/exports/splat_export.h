#pragma once
// Two light exports for splat training that keep the scanner camera's JPEG
// bytes unchanged: a fisheye dataset posed on the built-in odometry's
// trajectory (transforms.json with per-frame OPENCV_FISHEYE intrinsics, the
// cloud as points3d.ply), and a plain numbered copy of every frame for tools
// that find the poses themselves.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/colour/camera_calibration.h"
#include "engine/colour/image_colorizer.h"
#include "engine/core/geometry/point_cloud.h"
#include "engine/core/geometry/rigid.h"

namespace talvex::SplatExport {

struct SplatError : std::runtime_error {
    enum class Kind { noFrames, noTrajectory };
    explicit SplatError(Kind k)
        : std::runtime_error(k == Kind::noFrames ? "Aucune image caméra trouvée dans le bag."
                                                 : "Aucune trajectoire (SLAM) disponible."),
          kind(k) {}
    Kind kind;
};

using ProgressFn = std::function<void(double)>;

// a·b: rotation Ra·Rb, translation Ra·tb + ta.
SE3 compose(const SE3& a, const SE3& b);

// One element of transforms.json's "frames" (seven lines, no final line
// feed): the intrinsics and axes of the picture turned a quarter turn
// clockwise, camera y up and z backward.
std::string frameEntry(const std::string& file, const SE3& cvToWorld, const CameraCalibration& calib);

// images/<camera>_NNNN.jpg, points3d.ply and transforms.json in outDir; the
// number of images. Each calibration takes every s-th of its own frames (all
// the bag's frames when none carries its name), s from its share of
// maxImages, posed at the nearest trajectory pose. Throws SplatError, and
// std::runtime_error when a file cannot be written.
int64_t writeBrushDataset(const std::vector<ImageColorizer::Frame>& frames,
                          const std::vector<CameraCalibration>& calibrations,
                          const std::vector<TrajPose>& trajectory, const PointCloud& cloud,
                          const std::string& outDir, int64_t maxImages, const ProgressFn& progress = {});
int64_t writeBrushDataset(const std::string& imageBag, const std::vector<CameraCalibration>& calibrations,
                          const std::vector<TrajPose>& trajectory, const PointCloud& cloud,
                          const std::string& outDir, int64_t maxImages, const ProgressFn& progress = {});

// outDir/0001.jpg, 0002.jpg, ... holding every frame of the bag by time; the
// number written. Throws SplatError or std::runtime_error.
int64_t exportPhotos(const std::string& imageBag, const std::string& outDir, const ProgressFn& progress = {});

}  // namespace talvex::SplatExport

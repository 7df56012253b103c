#pragma once
// The complete E57 export: the extracted cloud with the external 360 camera's
// panoramas and the scanner cameras' photos, each posed on the LiDAR
// trajectory. The container is the engine core's E57 writer.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/colour/camera_calibration.h"
#include "engine/colour/external360/build360.h"
#include "engine/colour/image_colorizer.h"
#include "engine/core/common/progress.h"
#include "engine/core/geometry/point_cloud.h"
#include "engine/core/geometry/rigid.h"
#include "engine/core/io/e57_writer.h"
#include "engine/odometry/bag/sensor_types.h"

namespace talvex {

using Trajectory = std::vector<TrajPose>;

// The pose at time t on a trajectory in time order: the first pose before its
// time, the last after its end, else interpolated on the manifold between the
// two poses around t (a divisor of at least 1e-9 s).
SE3 interpPose(const Trajectory& trajectory, double t);

// The scan's external 360 camera once built from its video: equirectangular
// frames on the trajectory's clock, the camera's calibration (extrinsics map
// camera to body), the gyro correlation of the synchronisation, and optional
// per-frame rotations (body to camera; their transposes pose the frames).
using Built360 = External360::BuiltCam;

using Build360 = std::function<std::optional<Built360>(
    const std::string& folder, const std::vector<ImuSample>& imu, const PointCloud& cloud,
    const Trajectory& trajectory)>;

// The engine's 360-camera build (synchronisation, stitching, mounting).
std::optional<Built360> build360(const std::string& folder, const std::vector<ImuSample>& imu,
                                 const PointCloud& cloud, const Trajectory& trajectory);

namespace E57Export {

using Log = std::function<void(const std::string&)>;
using Progress = std::function<void(double)>;

struct Rapport {
    int64_t images = 0;  // panoramas plus photos written
    double corr = 0;     // the 360 synchronisation's gyro correlation, 0 without one
    std::string message;
};

struct Settings {
    int64_t maxImages = 3000;  // for panoramas, and separately for photos
    bool photos = true;
    double everyMeters = 0.5;
    double everyDegrees = 15;
};

// Column k is the E57 image frame's k-th axis in the camera frame.
const Mat3& e57ToCam();
const Mat3& e57PinToCam();

// Scan-folder lookups, in listing order.
std::optional<std::string> findTrajectory(const std::string& folder);
std::optional<std::string> findLidarBag(const std::string& folder);
std::optional<std::string> findImageBag(const std::string& folder);

// A TUM file's poses in file order (quaternions taken as written); empty when
// the file cannot be read as UTF-8 text.
Trajectory loadTrajectoryTUM(const std::string& path);

struct Jpeg {
    Bytes bytes;
    int64_t width = 0, height = 0;
};
// The picture mirrored left to right, re-encoded at the quality; none when the
// bytes are no whole JPEG.
std::optional<Jpeg> hflipJPEG(std::span<const uint8_t> jpeg, int quality);
// The bytes unchanged with their size once they decode whole; else none.
std::optional<Jpeg> jpegDims(std::span<const uint8_t> jpeg);
// An RGB raster (rows top to bottom) as JPEG bytes; none when it cannot be encoded.
std::optional<Bytes> encodeJPEG(const uint8_t* rgb, int64_t width, int64_t height, int quality);

// The scene's up direction in the cloud frame from the LiDAR bag's
// accelerometer along the trajectory; none when it cannot be measured.
std::optional<Vec3> verticaleIMU(const std::string& bag, const Trajectory& trajectory, const Log& log);

// Indices of the 360 frames that become panoramas: the first, then each one
// far or turned enough from the last kept, up to maxImages.
std::vector<size_t> selectPanoramas(const Built360& cam, const Trajectory& trajectory, const Settings& settings);
// The panoramas of a built camera (switches DODUZ_E57_NOFLIP, DODUZ_E57_PANO_CV,
// DODUZ_E57_PANO_YAW), reporting 0.2 to 0.5.
std::vector<E57Image> panoramaImages(const Built360& cam, const Trajectory& trajectory, const Settings& settings,
                                     const Progress& progress);

// Sharpness of a camera picture on a 160 x 160 grey sample (a landscape
// picture read turned a quarter, its right edge up), damped when saturated.
double sharpnessScore(const ImageColorizer::Decoded& picture);
// The frames chosen for one camera: per stretch of motion the sharpest of its
// group; at most `room` of them.
std::vector<ImageColorizer::Frame> choosePhotos(const std::vector<ImageColorizer::Frame>& frames,
                                                const CameraCalibration& camera, const Trajectory& trajectory,
                                                const Settings& settings, int64_t room);
// The photos of the scanner cameras, camera after camera, rectified and
// levelled against `vertical`, at most maxImages in all.
std::vector<E57Image> photoImages(const std::vector<ImageColorizer::Frame>& frames,
                                  const std::vector<CameraCalibration>& cameras, const Trajectory& trajectory,
                                  const Vec3& vertical, const Settings& settings, const Log& log);

// The file's sensor model: the first camera's device model, empty when it has
// none (another camera's never stands in).
std::string sensorModel(const std::vector<CameraCalibration>& cameras);

// Writes the cloud with its posed images. A trajectory given (even empty) is
// used as it is; without one the folder's trajectory file is read. Throws the
// writer's error.
Rapport complet(const std::string& folder, const PointCloud& cloud, const std::string& out, double everySeconds,
                const Settings& settings, const std::optional<Trajectory>& trajectory, const Progress& progress,
                const Log& log, const Build360& build = build360);

}  // namespace E57Export

}  // namespace talvex

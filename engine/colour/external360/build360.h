#pragma once
// The external 360 camera as a colour source: its video synchronised,
// stitched into panoramas and mounted on the scanner.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/colour/camera_calibration.h"
#include "engine/colour/external360/heading.h"
#include "engine/odometry/bag/sensor_types.h"

namespace talvex::External360 {

struct BuiltCam {
    CameraCalibration calib;                       // equirect, the final mount
    std::vector<Panorama> frames;                  // ascending, scan clock
    double corr = 0;                               // gyroscope synchronisation
    std::optional<std::vector<Mat3>> perFrameRt;  // per frame, body (LiDAR) to camera
};

// Where the outside programs are: locateTool unless a test says otherwise.
using ToolFinder = std::function<std::optional<std::string>(const std::string& name)>;

// None when the scan has no usable 360 video, after a line ending with
// "→ caméra Doduz" (or silently: no video, no trajectory, 10 000 points or
// fewer). Writes montage_utilise.json beside the video on success.
std::optional<BuiltCam> build(const std::string& projectFolder, std::span<const ImuSample> imu,
                              const PointCloud& cloud, std::span<const TrajPose> trajectory,
                              const ToolFinder& findTool = {});

// ffmpeg's filter graph for panoramas of W x H from the two lenses.
std::string stitchFilter(int64_t W, int64_t H, bool hflip);

// DODUZ_360_LEVIER as three numbers, when it holds exactly three.
std::optional<Vec3> imposedLever(const std::string& text);

// A calibrated mount of the library.
struct MountFile {
    std::string nom;
    Vec3 rotation, translation, empreinte;  // rotation vectors and metres
    bool raffiner = true;
};
// One library file; none when unreadable or malformed.
std::optional<MountFile> readMountFile(const std::string& path, bool needEmpreinte);

// The mount that the library or the single calibrated file gives, else the
// estimate (R1, t0); logs which, and sets the notice of an unknown mount.
struct MountChoice {
    Mat3 R;
    Vec3 t;
    bool known = false;       // recognised or calibrated
    bool skipRefine = false;  // a recognised mount applied as it is
};
MountChoice chooseMount(const Mat3& syncR, const Mat3& R1, const Vec3& t0, bool capMeasured);

// The camera-to-body rotation that the gyroscope synchronisation's rotation
// implies (a-stream = camera, b-stream = scan).
Mat3 gyroMountPrior(const Mat3& syncR);

// `level` turned about its own y (up) axis to the heading of `heading`, the
// turn closest to it.
Mat3 withHeadingOf(const Mat3& level, const Mat3& heading);

}  // namespace talvex::External360

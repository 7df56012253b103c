#pragma once
// The scanner cameras as the replay uses them: each camera's fisheye
// calibration and mounting from calibration/calib.json, the LiDAR's full
// poses along the trajectory, the world-to-camera matrix of a photo and the
// quarter turns that show a photo upright. Camera frame: x to the right of
// the image, y down, z along the optical axis.
#include "app/viewer/gpu_painter.h"

#include <QImage>
#include <QString>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quarlis::app {

struct PhotoCalib {
  double fx = 0, fy = 0, cx = 0, cy = 0;
  double k1 = 0, k2 = 0, k3 = 0, k4 = 0;  // Kannala-Brandt
  int imageWidth = 0, imageHeight = 0;    // portrait: height >= width
  std::array<double, 16> camFromLidar{};  // row-major, last row 0 0 0 1

  // The fisheye cameras by name; empty when the text is no JSON object or
  // has no "camera_info". Throws on a malformed member of a fisheye camera.
  static std::map<QString, PhotoCalib> fromJson(const QByteArray& text);
};

// One trajectory pose: LiDAR coordinates to cloud coordinates.
struct LidarPose {
  double t = 0, x = 0, y = 0, z = 0;
  double qx = 0, qy = 0, qz = 0, qw = 1;

  // Row-major, of the normalised quaternion.
  std::array<double, 9> rotation() const;

  // TUM lines of eight numbers or more, sorted by time.
  static std::vector<LidarPose> parse(const QString& text);
  // The pose at `t`: linear position, component-wise quaternion on the
  // near hemisphere; the end poses themselves outside the span.
  static std::optional<LidarPose> at(const std::vector<LidarPose>& poses, double t);
};

// The poses carried along with their cloud by a move (row-major 3 x 4, a
// turn and a scale with a shift, as a ground-control fit gives): positions
// moved, orientations turned by the move's own rotation, so that a photo
// seen from a moved pose falls on the moved points as before.
void moveLidarPoses(std::vector<LidarPose>& poses, const std::array<double, 12>& m);

// The TUM trajectory file `tum` moved so (moveLidarPoses), written as
// `folder`/<its name>; none when it cannot be read or written.
std::optional<QString> writeMovedTrajectory(const QString& tum, const std::array<double, 12>& m, const QString& folder);

// Row-major 4 x 4: a world point P lands at E R^T (P - p) + e.
std::array<double, 16> cameraFromWorld(const PhotoCalib& calib, const LidarPose& pose);

// Clockwise quarter turns (0 to 3) that show the photo with the world's up
// at the top; `current` stays while it is within 55 degrees.
int quartsRedressement(const PhotoCalib& calib, const LidarPose& pose, int current);

// The photo the renderer lays over the points: the decoded picture with
// the camera's model and the photo's matrix.
std::shared_ptr<GpuPhoto> makeGpuPhoto(QImage image, const PhotoCalib& calib, const LidarPose& pose);

}  // namespace quarlis::app

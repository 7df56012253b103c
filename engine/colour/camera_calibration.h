#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/geometry/rigid.h"

namespace talvex {

// One camera that colours LiDAR points: lens, image size, where it sits on the
// scanner. A plain value, copied freely.
struct CameraCalibration {
    enum class Model { fisheyeKB, polyFisheye, equirect };
    enum class Convention { rotationOnly, rotationTranslation };

    double fx = 0, fy = 0, cx = 0, cy = 0;  // pixels
    double k1 = 0, k2 = 0, k3 = 0, k4 = 0;
    int64_t width = 0, height = 0;  // as pictures are decoded for colouring
    Vec3 extrinsicRotation;         // rotation vector: camera directions to LiDAR ones
    Vec3 extrinsicTranslation;      // metres, the camera's position in the LiDAR frame
    std::string name = "front";
    std::string deviceModel;  // upper case ("DIZ7"), empty when unknown
    bool flip180 = false;     // pictures stored turned by 180 degrees
    Model model = Model::fisheyeKB;
    std::vector<double> poly;
    double a11 = 0, a12 = 0, a22 = 0;
    double maxIncidentAngle = 120;  // degrees
    Convention convention = Convention::rotationOnly;

    Mat3 R() const { return expSO3(extrinsicRotation); }
};

}  // namespace talvex

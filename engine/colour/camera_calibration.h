#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/geometry/rigid.h"

namespace talvex {

// One camera that colours LiDAR points: lens model, intrinsics, image size,
// its place relative to the LiDAR and the quirks of some scanner models.
// Camera frame: +Z along the optical axis, +X to the image's right, +Y down
// (fisheye models). A plain value, copied freely.
struct CameraCalibration {
    enum class Model { fisheyeKB, polyFisheye, equirect };
    enum class Convention { rotationOnly, rotationTranslation };

    double fx = 0, fy = 0, cx = 0, cy = 0;  // pixels
    double k1 = 0, k2 = 0, k3 = 0, k4 = 0;  // Kannala-Brandt distortion
    int64_t width = 0, height = 0;          // as the images are decoded for colouring
    // Rotation vector of the camera in the LiDAR frame (its matrix turns
    // camera directions into LiDAR directions) and the camera's position
    // there, in metres; the position counts only under rotationTranslation.
    Vec3 extrinsicRotation;
    Vec3 extrinsicTranslation;
    std::string name = "front";
    std::string deviceModel;  // upper case, "DIZ7"; empty when unknown
    bool flip180 = false;     // images turned by 180 degrees when decoded
    Model model = Model::fisheyeKB;
    std::vector<double> poly;  // polyFisheye: poly[0] multiplies theta^2, poly[1] theta^3, ...
    double a11 = 0, a12 = 0, a22 = 0;
    double maxIncidentAngle = 120;  // degrees, polyFisheye
    Convention convention = Convention::rotationOnly;

    // expSO3 of the extrinsic rotation.
    Mat3 R() const;
    // The camera-frame point of LiDAR point p, given R().transpose()
    // (computed once per camera, not per point).
    Vec3 toCamera(const Vec3& p, const Mat3& Rt) const {
        return convention == Convention::rotationTranslation ? Rt.apply(p - extrinsicTranslation) : Rt.apply(p);
    }
    // The pixel of a camera-frame point inside the image, or none.
    std::optional<std::pair<double, double>> projectF(const Vec3& p) const;
    // The same, also giving the point's angle from the optical axis
    // (radians), set whenever the point lies in front of the camera.
    std::optional<std::pair<double, double>> projectF(const Vec3& p, double& incidence) const;
    std::optional<std::pair<int64_t, int64_t>> project(const Vec3& p) const;
    // The Kannala-Brandt steps of projectF for a point in front (Z > 0):
    // the angle from the axis, then the pixel, not yet checked. Inline for
    // loops that project millions of points and may stop at the angle.
    double fisheyeAngle(double X, double Y, double Z, double& rho) const {
        rho = std::sqrt(X * X + Y * Y) + 1e-12;
        return std::atan2(rho, Z);
    }
    void fisheyePixel(double X, double Y, double rho, double theta, double& u, double& v) const {
        const double t2 = theta * theta;
        const double thetaD = theta * (1 + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4))));
        u = fx * thetaD * X / rho + cx;
        v = fy * thetaD * Y / rho + cy;
    }

    // The scanner cameras of a scan folder: the YAML layout when it gives a
    // camera, else calibration/calib.json, else calib.json. Never fails; an
    // unreadable folder gives an empty list.
    static std::vector<CameraCalibration> loadAll(const std::string& folder);
    static std::optional<CameraCalibration> load(const std::string& folder);
    // One camera entry of calib.json with its "out_put" transform matrix
    // (may be null); none when a required value is missing.
    static std::optional<CameraCalibration> parse(const nlohmann::json& entry, const nlohmann::json* transformMatrix);
    // The polynomial fisheye cameras "left" and "right" of calibration.yaml;
    // none without a file or a camera.
    static std::optional<std::vector<CameraCalibration>> loadShareYAML(const std::string& folder);
};

// Inline: the recolouring projects millions of points per picture.
inline std::optional<std::pair<double, double>> CameraCalibration::projectF(const Vec3& p) const {
    double incidence = 0;
    return projectF(p, incidence);
}

inline std::optional<std::pair<double, double>> CameraCalibration::projectF(const Vec3& p, double& incidence) const {
    const double X = p.x, Y = p.y, Z = p.z;
    const double rho = std::sqrt(X * X + Y * Y) + 1e-12;
    double u = 0, v = 0;
    switch (model) {
        case Model::fisheyeKB: {
            if (Z <= 0) return std::nullopt;
            double r = 0;
            const double theta = fisheyeAngle(X, Y, Z, r);
            incidence = theta;
            fisheyePixel(X, Y, r, theta, u, v);
            break;
        }
        case Model::polyFisheye: {
            const double N = std::sqrt(X * X + Y * Y + Z * Z);
            if (N < 1e-9) return std::nullopt;
            const double theta = std::acos(std::clamp(Z / N, -1.0, 1.0));
            incidence = theta;
            if (theta > maxIncidentAngle * std::numbers::pi / 180) return std::nullopt;
            if (poly.size() < 6) return std::nullopt;
            double r = theta, power = theta;
            for (double coefficient : poly) {
                power *= theta;  // theta^(i+2) for poly[i]
                r += coefficient * power;
            }
            u = a11 * r * X / rho + a12 * r * Y / rho + cx;
            v = a22 * r * Y / rho + cy;
            break;
        }
        case Model::equirect: {
            const double N = std::sqrt(X * X + Y * Y + Z * Z);
            if (N < 1e-9) return std::nullopt;
            incidence = std::acos(std::clamp(Z / N, -1.0, 1.0));
            u = (std::atan2(X, Z) / (2 * std::numbers::pi) + 0.5) * double(width);
            if (u >= double(width)) u -= double(width);
            v = (0.5 - std::asin(std::clamp(Y / N, -1.0, 1.0)) / std::numbers::pi) * double(height);
            break;
        }
    }
    if (!std::isfinite(u) || !std::isfinite(v)) return std::nullopt;
    if (u < 0 || u >= double(width) || v < 0 || v >= double(height)) return std::nullopt;
    return std::pair{u, v};
}

// The line readers of the YAML calibration (a subset: keys, indented
// blocks, bracketed number lists).
namespace calibration_yaml {
// The number after "key:" on the first line starting with it (trimmed).
std::optional<double> scalar(const std::string& key, const std::vector<std::string>& lines);
// The lines after "key:" that are more indented than it (blank ones kept).
std::optional<std::vector<std::string>> block(const std::string& key, const std::vector<std::string>& lines);
// The numbers between the first "[" and "]" of key's block.
std::optional<std::vector<double>> matrix(const std::string& key, const std::vector<std::string>& lines);
}  // namespace calibration_yaml

}  // namespace talvex

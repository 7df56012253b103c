#pragma once
// The tripod scanner (device JMK8): a LiDAR on a motorised head that turns
// about a vertical axis, three cameras on the head. One bag and a ring of
// photos per stop (station). Here: its calibration and frames, the
// reconstruction of a station from its bag, the station-to-station chain and
// its ICP refinement, and the colouring of a station from its photos.
//
// Frames (right-handed, metres):
//   camera  the frame of one camera's lens model (+z forward);
//   head    the frame of the camera mounts and of the LiDAR points after the
//           head axis transform; the motor turns it about its y axis;
//   device  the scanner body, the frame of the station-to-station files;
//   up      the device frame turned so that z points up; the world frame of
//           an import is the up frame of its first station.
#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/colour/camera_calibration.h"
#include "engine/core/geometry/rigid.h"

namespace talvex::FixedStationImport {

// One camera of the head.
struct Camera {
    std::string name;  // "top", "middle" or "bottom"
    CameraCalibration calib;
    SE3 headFromCam;  // p_head = R p_cam + t
    SE3 camFromHead() const { return headFromCam.inverse(); }
};

struct Calibration {
    Mat3 axisR;  // LiDAR frame to head frame
    Vec3 axisT;
    std::vector<Camera> cameras;  // top, middle, bottom; absent ones left out
};

class ImportError : public std::runtime_error {
public:
    enum class Kind { badStation, noStation, noCalibration };
    static ImportError badStation(const std::string& bagName) { return {Kind::badStation, bagName}; }
    static ImportError noStation() { return {Kind::noStation, "aucune station"}; }
    static ImportError noCalibration() { return {Kind::noCalibration, "calibration illisible"}; }
    Kind kind() const { return kind_; }

private:
    ImportError(Kind k, const std::string& text) : std::runtime_error(text), kind_(k) {}
    Kind kind_;
};

// Head frame to device frame: -90 degrees about y.
const Mat3& deviceFromHead();
// Device frame to up frame: -90 degrees about x.
const Mat3& upFromDevice();

// <folder>/calibration/calib.json; none when unreadable, not a JSON object or
// without the head keys (logged).
std::optional<Calibration> loadCalibration(const std::string& folder);
// The device code of a parsed calib.json, upper case; empty when unknown.
std::string deviceModel(const nlohmann::json& dictionary);
// A pose from rows of at least four numbers (three rows used); none otherwise.
std::optional<SE3> matrix4(const nlohmann::json& value);

// One station's cloud in its own (head) frame. Counts: n, n, 3n, n.
struct Station {
    std::vector<Vec3> points;
    std::vector<uint8_t> intensity;
    std::vector<uint8_t> rgb;
    std::vector<bool> colored;
};

using ProgressFn = std::function<void(double)>;

// Rebuilds a station from its bag (progress 0 to 0.4). Throws the bag
// reader's errors, and ImportError::badStation when the bag holds 10 motor
// samples or fewer or no LiDAR sweep.
Station reconstruct(const std::string& bag, const Calibration& calib, const ProgressFn& progress);

// max(count, 1) poses mapping each station's device frame into the first
// one's, chained from filtered/filter<o>_to_filter<o-1>.txt.
std::vector<SE3> loadChain(const std::string& folder, int64_t count);

// The ICP correction of source onto target (new point = R p + t); none when
// matches run short, the system is singular or the correction is 0.5 degrees
// or 10 cm or more.
std::optional<SE3> refine(const std::vector<Vec3>& source, const std::vector<Vec3>& target);

// Solves A x = b (A row by row) by Gauss-Jordan with partial pivoting; none
// when a pivot falls below 1e-12.
std::optional<std::array<double, 6>> solve6(const std::array<double, 36>& A, const std::array<double, 6>& b);

// Elements 0, every, 2 every, ... (every >= 1).
std::vector<Vec3> subsample(const std::vector<Vec3>& points, int64_t every);

// The night stretch of a station's colours: (1, 1) leaves them unchanged.
struct Exposure {
    double gain = 1, gamma = 1;
    bool operator==(const Exposure&) const = default;
};

// One colour channel through the stretch: 255 (min(1, c gain / 255))^gamma,
// truncated; unchanged when the gain is exactly 1.
uint8_t stretched(double c, const Exposure& e);

// Colours the station from the photos of stationDir (progress 0.4 to 0.9),
// applies the night stretch and returns it.
Exposure applyColor(Station& station, const std::string& stationDir, const Calibration& calib,
                    const ProgressFn& progress);
// The night test on a coloured station.
Exposure exposure(const Station& station);

// The head angles of the photos, degrees.
inline constexpr std::array<int, 6> kPhotoAngles{0, 60, 120, 180, 240, 300};
// camera_<name>/camera_<name>_<angle x 10>_2000.jpg inside stationDir.
std::string photoPath(const std::string& stationDir, const std::string& camera, int angleDeg);

}  // namespace talvex::FixedStationImport

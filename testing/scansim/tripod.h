#pragma once
// Synthetic tripod scans (device JMK8): one room of coloured, checkered
// boxes, scanned from a few stations by a LiDAR on a head that the motor
// turns once around, with three fisheye cameras on the head.
//
// Folder layout written by generateTripodScan:
//   calibration/calib.json                       device JMK8, head axis, cameras
//   stationN/taskN.bag                           PointCloud2 sweeps and /motor/angle (python3-rosbag)
//   stationN/camera_<name>/camera_<name>_<deg x 10>_2000.jpg   18 photos (PIL)
//   filtered/filter<k>_to_filter<k-1>.txt        device-frame transforms, 4 x 4 rows
//   truth/tripod.json                            station poses, boxes and colours
//
// Frames: the world is the up frame of station 1 (z up), its head at the
// origin and the floor 1.5 m below. A station's pose maps its head frame (at
// motor angle 0) into the world; the motor turns the head by theta about the
// head's y axis (y down): p = (cos theta x + sin theta z, y, -sin theta x +
// cos theta z). The LiDAR sits on the head: head point = axisR p_lidar + axisT.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/geometry/rigid.h"
#include "testing/scansim/albedo.h"
#include "testing/scansim/cameras.h"
#include "testing/scansim/messages.h"
#include "testing/scansim/scene.h"

namespace quarlis::scansim {

struct TripodOptions {
    uint64_t seed = 1;
    int stations = 3;               // 1 to 5
    int photoWidth = 640, photoHeight = 480;  // stored as the calibration has it
    int supersample = 1;            // samples per pixel side
    int jpegQuality = 95;
    bool photos = true;
    double turnSeconds = 12;        // one full turn of the head
    int pointsPerSweep = 8000;      // 10 Hz sweeps
    double rangeNoise = 0.003;      // metres, 1 sigma, clipped at 2.5 sigma
    double motorRate = 50;          // angle samples a second
    bool relativeTimes = false;     // per-point times relative to the sweep's header
    // Each station's chained pose off its truth by these (station 1 excepted).
    double chainErrorMetres = 0, chainErrorDeg = 0;
    double startTime = 1700000000;  // seconds since 1970
    // calib.json's top camera turned by this (degrees) while the photos keep
    // the true mounting.
    double cameraErrorDeg = 0;
};

struct TripodBox {
    Vec3 lo, hi;
    Rgb8 rgb;          // the lighter squares of its checker
    double checker;    // square side, metres; the darker squares are 0.8 x rgb
};

// The boxes of the room, walls, floor and ceiling first.
std::vector<TripodBox> tripodBoxes();
Scene tripodScene(const std::vector<TripodBox>& boxes);

struct TripodSurface {
    int box = -1;
    Rgb8 rgb{};
    double distance = 0;      // from the point to that face
    double edgeDistance = 0;  // along the face to the nearest checker or face edge
};
// The face nearest to a world point among all boxes (and its albedo there).
TripodSurface tripodSurfaceAt(const std::vector<TripodBox>& boxes, const Vec3& p);
// The albedo where a ray met box `box` at `point`.
Rgb8 tripodAlbedo(const std::vector<TripodBox>& boxes, int box, const Vec3& point, const Vec3& normal);

struct TripodCalibration {
    talvex::Vec3 thetaVec;  // rotation vector of axisR
    talvex::Vec3 axisT;
    std::vector<SimCamera> cameras;  // top, middle, bottom; R, t: camera in the head frame
};
TripodCalibration tripodCalibration(const TripodOptions& options);

// The true station poses (head frame at motor 0 -> world).
std::vector<talvex::SE3> tripodStations(const TripodOptions& options);
// The poses the chain files give (device frame of station k -> station 1's).
std::vector<talvex::SE3> tripodChain(const TripodOptions& options, bool withError);

// Head rotation by the motor angle (radians) about the head's y axis.
talvex::Mat3 motorTurn(double theta);

struct TripodResult {
    bool ok = false;
    std::string error;
    std::vector<std::string> bags;
    std::vector<int64_t> points;  // written per station
};
TripodResult generateTripodScan(const std::string& folder, const TripodOptions& options);

// A small bag for the reconstruction's cases: sweeps of points and motor
// samples (angle in degrees in linear_acceleration.x), written by
// python3-rosbag. Error text, or empty.
struct TripodSweep {
    double headerTime = 0;
    std::vector<CloudPoint> points;
};
struct MotorSample {
    double time = 0, degrees = 0;
};
std::string writeTripodBag(const std::string& path, const std::vector<TripodSweep>& sweeps,
                           const std::vector<MotorSample>& motor);

// Encodes RGB pictures to JPEG files with PIL (one python run for all).
struct PictureFile {
    std::string path;
    RenderedPicture picture;
};
std::string encodeWithPil(const std::vector<PictureFile>& pictures, int quality);

}  // namespace quarlis::scansim

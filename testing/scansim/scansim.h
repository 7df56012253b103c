#pragma once
// Synthetic scans with known truth: a building (or a long corridor) ray-cast
// along a handheld walk, written as the scanner writes a scan folder.
//
// Folder layout written by generateScan:
//   LIDAR_<name>.bag         ROS 1 bag written by Debian's python3-rosbag
//   calibration/calib.json   device "DIZ7" and a Kannala-Brandt "front" camera
//   photos360/index.csv      STATION presses (only with stationPresses)
//   photos360/station_K_equirect.jpg  with stationPhotoWidth: each station's 360
//                            photo; the press lines then name it and its station
//   truth/station_photos.csv each photo's station, time, centre and axes
//   truth/truth.tum          LiDAR pose in the world frame (z up), 100 Hz
//   truth/stations.txt       tripod stations: "t0 t1 x y z axis_x axis_y lever storey turn_t0 turn_t1"
//   truth/pauses.txt         plain stops (no turn), same columns
//   truth/labels.bin         one PointLabel byte per point, in bag order
//   truth/info.json          the options used and what was generated
//   truth/plan.json          the building's floor plan per storey (plan_truth.h)
//   GNSS sources and truth/placement.json, when asked (gnss.h)
// and with cameras (CameraSimOptions):
//   IMAGE_<name>.bag         one sensor_msgs/CompressedImage topic per camera
//   truth/frames.csv         each picture's camera, time and LiDAR pose
//   truth/calib_true.json    the calibration the pictures were rendered with
// and with the 360 preview (Preview360Options):
//   preview360/NNNNNN.jpg    front lens left, rear lens right and mirrored
//   preview360/lens0/NNNNNN.jpg, lens1/  with lensPictures: each lens apart,
//                            S x S, the rear no longer mirrored
//   truth/preview360.csv     each picture's index, time and LiDAR pose
//   truth/preview360_mount.json  "cameraFromBody" (4 x 4, row after row)
// and with the external 360 camera (Video360Options):
//   360/VID_0001.dido        two 193-degree lens streams (H.264 in MP4) and a
//                            gyroscope trailer on the camera's clock
//   truth/video360.json      the mount ("rotation_axis_angle",
//                            "translation_lidar") and "offset_ms": recording
//                            time of a video instant less its video time
//
// Frames and clocks: the IMU frame is the LiDAR frame (identity extrinsic). The
// world has +z up and gravity -9.80665 m/s^2 along z. Truth times are on the
// recording clock (the bag's record times); header stamps equal them unless
// clockOffsetSeconds moves the device clock.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/geometry/rigid.h"
#include "testing/scansim/gnss.h"
#include "testing/scansim/scene.h"

namespace quarlis::scansim {

enum class SceneKind { Building, Corridor };
enum class LidarKind { Livox, Vanjee };
// Wide: 360 degrees around, -7 to 52 degrees of elevation, four lines (the
// handheld scanner's sensor). Rosette: a 70.4 degree cone ahead made by two
// counter-rotating prisms, six lines.
enum class PatternKind { Wide, Rosette };

// What a point is, in truth/labels.bin.
enum class PointLabel : uint8_t {
    Scene = 0,     // a surface of the scene
    Operator = 1,  // the operator's body or hands
    Phantom = 2,   // seen through a mirror: appears behind the mirror pane
    Glass = 3,     // a return from the glass pane's surface
    Noise = 4,     // a spurious return (dust), tagged low confidence
    Empty = 5,     // no return: written as (0, 0, 0)
    Outdoor = 6,   // a surface outside the building (labelled only with `street` or `surroundings`)
};

// The scanner's cameras, off unless asked for (see testing/scansim/cameras.h).
struct CameraSimOptions {
    bool enabled = false;
    bool left = false, right = false;  // besides "front"
    int width = 120, height = 160;      // calibrated (portrait) size; the scanner's is 3000 x 4000
    int supersample = 2;                // samples per pixel side
    double rate = 2;                    // frames per second per camera
    bool atSweeps = false;              // instead: one frame at each sweep's start
    double clockOffset = 0;             // seconds added to image stamps (camera sync error)
    int jpegQuality = 90;
    bool storeLandscape = true;   // portrait calibration, landscape pictures (as the scanner stores them)
    bool flip180 = false;         // an Eagle (JMK1): front and right pictures stored turned by 180 degrees
    struct ExposureStep {
        double from = 0;  // seconds after the start
        double gain = 1;
    };
    std::vector<ExposureStep> exposure;  // brightness gain from each step's time on
    std::vector<int> blurFrames;          // frame indices (per camera) taken with motion blur
    double blurSeconds = 0.08;            // shutter time of those frames
    talvex::Vec3 cast{1, 1, 1};           // colour cast: red, green, blue gains
    double extrinsicErrorDeg = 0;         // calib.json rotations off by this; truth/ keeps the true one
    double extrinsicErrorCm = 0;          // calib.json camera positions off by this many centimetres
    bool lz4 = false;                     // LZ4 chunks in the image bag (the scanner writes them plain)
    int64_t chunkBytes = 0;               // > 0: the image bag's chunk size instead of rosbag's 768 KiB
    // Odd messages beside the second frame, as damaged or foreign recordings
    // hold them: a status topic, messages too short or whose lengths lie, a
    // 4- and a 5-byte picture, and pictures stamped 0, 4.9 s and 5 s before
    // their record time.
    bool oddMessages = false;
    // Frames only during the tripod stations' stops (and a second either
    // side): what a station path colours from, without the walk between.
    bool stationStopsOnly = false;
};

// The 360 camera's preview, off unless asked for (see testing/scansim/cameras.h):
// two equidistant 193-degree fisheyes side by side, on a mount above the LiDAR.
struct Preview360Options {
    bool enabled = false;
    int width = 1664;        // the picture is width x width / 2
    int supersample = 2;     // samples per pixel side
    double rate = 2;         // pictures per second
    int jpegQuality = 90;
    talvex::Vec3 cast{1, 1, 1};  // colour cast: red, green, blue gains
    bool lensPictures = false;   // also each lens apart, as replay folders take them
};

// An external 360 camera filming beside the scan (see testing/scansim/cameras.h):
// its own file 360/VID_0001.dido, two lens streams and a gyroscope trailer on
// the camera's clock.
struct Video360Options {
    bool enabled = false;
    int width = 512;           // stitched panorama width (height width / 2)
    double fps = 10;           // video frames per second
    double startSeconds = 1;   // the video's first frame, seconds into the scan
    double durationSeconds = 0;  // 0: to the end of the walk
    // The mount: camera axes (y the panorama's top, z its middle column, x
    // the way its columns grow) to LiDAR axes as a rotation vector, and the
    // camera centre in the LiDAR frame (metres). The default looks along the
    // LiDAR's +x with its top along +z.
    talvex::Vec3 rotation{1.2091995761561452, 1.2091995761561452, 1.2091995761561452};
    talvex::Vec3 lever{0.0, 0.0, 0.25};
    double gyroRate = 500;           // camera gyroscope samples per second
    double gyroNoiseDegPerS = 0.3;   // 1 sigma
    double gyroStartMs = 0.25;  // first gyroscope sample, ms of video time (the video clock starts at 0)
};

struct ScanSimOptions {
    uint64_t seed = 1;
    std::string scanName = "scansim";  // LIDAR_<scanName>.bag
    SceneKind scene = SceneKind::Building;
    int storeys = 1;  // 1 to 3 (2, 3: the walk climbs the stairs)
    bool attic = false;  // the top storey under a pitched roof (storeys 2 or 3)
    // The walk goes round this storey (0 the ground floor; -1: none)
    // dwellLaps more times, so that it holds the most points.
    int dwellStorey = -1;
    int dwellLaps = 3;
    // A façade across the street and an open front door; what is seen outside
    // the building is labelled Outdoor (scene.h, BuildingExtras).
    bool street = false;
    // A mirror on the wall between rooms D and E whose phantoms fall in room E.
    bool roomMirror = false;
    // The staircase walled in through both storeys (storeys 2; scene.h,
    // BuildingExtras).
    bool stairwell = false;
    // A slatted fence and trees outside the building (surroundings.h), seen
    // through its windows (and through the front door with `street`).
    bool surroundings = false;
    // Walls and floors dappled with blots of paint (albedo.h): texture that
    // photos can be matched on.
    bool dappled = false;
    double corridorLength = 80;  // metres, corridor scene
    // Door recesses along the corridor's walls and rooms behind its end walls
    // (scene.h, CorridorFeatures); none by default.
    int corridorRecesses = 0;
    bool corridorEndRooms = false;

    // Total length of the scan in seconds; 0 walks one tour of the building
    // (or the corridor) at its natural length.
    double durationSeconds = 0;
    double walkSpeed = 1.0;     // m/s
    bool aggressive = false;    // fast turns, 2 m/s, stronger sway
    double restStartSeconds = 2;  // standing still before walking (IMU start-up)
    // Under way at walking speed from the first instant: no rest and no
    // speeding up, so the IMU start-up sees motion as well as gravity.
    bool movingStart = false;
    double restEndSeconds = 1;
    int stations = 0;            // tripod stations along the walk
    // A full turn about the tripod's vertical axis. The runner's rows span the
    // whole stop (turn and stills); a row of 12 s or less is not a station.
    double stationTurnSeconds = 12;
    double stationStillSeconds = 1.5;  // still on the tripod before and after the turn
    // The optical centre's distance from the tripod axis (m), ahead of it in
    // the scanner's heading: the centre moves on a circle of this radius.
    double stationLeverArm = 0;
    // Stations at these places instead (x, y and the storey's floor height
    // z), in walk order: each at the route's nearest point on that storey
    // after the previous station.
    std::vector<talvex::Vec3> stationPlaces;
    bool stationPresses = false;     // write photos360/index.csv
    // With the presses: a 360 photo of each station, as the tour's camera
    // takes it half a second into the stop (cameras.h, writeStationPhotos).
    int stationPhotoWidth = 0;       // 0: none; the photo is width x width / 2
    // Standing still (no turn) at the foot and at the head of every flight of
    // stairs, this many seconds each; 0: the walk goes straight on. Pauses
    // lengthen the scan beyond durationSeconds.
    double stairPauseSeconds = 0;
    // More such stops at chosen places: metres of horizontal path from the
    // start of the walk, `pauseSeconds` each.
    std::vector<double> pausesAtMetres;
    double pauseSeconds = 4;

    LidarKind lidar = LidarKind::Livox;
    PatternKind pattern = PatternKind::Wide;
    int pointsPerSweep = 20000;  // 10 Hz sweeps
    double mountPitchDeg = 20;   // the sensor leans forward by this on the handle
    // Held rolled by this much at the start, then levelled in 0.6 s before
    // the walk sets off (before 0.4 s in at the latest for a moving start).
    double startTiltDeg = 0;
    double rangeNoise = 0.02;    // metres, 1 sigma
    double maxRange = 40;
    double minRange = 0.1;
    double noiseFraction = 0.002;  // dust returns, tagged
    bool operatorVisible = true;
    bool keepEmptyReturns = true;  // Livox: no-return points as (0, 0, 0)

    double imuRate = 200;
    double gyroNoise = 1.5e-3;   // rad/s per sample, 1 sigma
    double accelNoise = 1.0e-2;  // m/s^2 per sample, 1 sigma
    talvex::Vec3 gyroBias{0.002, -0.0015, 0.001};  // rad/s
    talvex::Vec3 accelBias{0.03, -0.02, 0.04};     // m/s^2
    // A burst of impossible readings, as a glitching or dropped sensor gives:
    // every IMU sample from imuBurstStart (seconds after the start; < 0: no
    // burst) for imuBurstSeconds reads +-150 g and +-60 rad/s on each axis,
    // signs at random.
    double imuBurstStart = -1;
    double imuBurstSeconds = 0;
    double imuScale = 1;  // every IMU reading multiplied (a wrong gain setting)
    // A frozen IMU: from imuFrozenStart (seconds; < 0: none) for
    // imuFrozenSeconds every sample repeats the last reading before it.
    double imuFrozenStart = -1;
    double imuFrozenSeconds = 0;
    // A burst of random returns (a failing receiver): every point of the
    // sweeps starting from randomReturnsStart (seconds; < 0: none) for
    // randomReturnsSeconds lies at a random direction and range, labelled Noise
    // but not tagged.
    double randomReturnsStart = -1;
    double randomReturnsSeconds = 0;

    double startTime = 1700000000.0;  // seconds since 1970, first IMU sample
    double clockOffsetSeconds = 0;    // header stamps = record time - this
    double lidarGapStart = -1;        // seconds after start; < 0: no gap
    double lidarGapSeconds = 0;       // LiDAR messages dropped in the gap

    bool compressLz4 = true;  // else uncompressed chunks
    std::string livoxLidarTopic = "/livox/lidar";
    std::string livoxImuTopic = "/livox/imu";
    std::string vanjeeLidarTopic = "/vanjee_722z";
    std::string vanjeeImuTopic = "/vanjee_imu_packets";
    bool writeLabels = true;
    // Where the building lies on the Earth and which GNSS sources are written
    // beside the scan (gnss.h).
    GnssOptions gnss;
    CameraSimOptions cameras;
    Preview360Options preview360;
    Video360Options video360;
    // Squares painted on the scene's faces (targets at known positions).
    std::vector<PaintedMarker> markers;
};

struct StationTruth {
    double t0 = 0, t1 = 0;  // recording clock: the stop, stills included
    talvex::Vec3 position;  // the sensor at the middle of the stop
    // Stations only: the tripod axis (x, y; z the sensor's height), the lever
    // arm (m), the storey (0 ground floor) and the turn itself.
    talvex::Vec3 axis;
    double leverArm = 0;
    int storey = 0;
    double turnT0 = 0, turnT1 = 0;
};

struct ScanSimResult {
    bool ok = false;
    std::string error;  // why, when !ok
    std::string bagPath;
    int64_t sweeps = 0;
    int64_t imuSamples = 0;
    int64_t points = 0;  // points written, empty returns included
    int64_t labelCounts[7] = {};
    double duration = 0;  // seconds
    double pathLength = 0;  // metres travelled by the sensor
    std::vector<StationTruth> stations;
    std::vector<StationTruth> pauses;  // still stops without a turn, recording clock
    std::string imageBagPath;  // with cameras
    int64_t images = 0;
    int64_t previews360 = 0;
    std::string video360Path;  // with video360
};

// Writes a scan folder (created when missing). Deterministic for a seed.
ScanSimResult generateScan(const std::string& folder, const ScanSimOptions& options);

// One pose of a TUM file: time and the sensor-to-world transform.
struct TimedPose {
    double time = 0;
    talvex::SE3 pose;
};
// Reads a TUM trajectory (header and comment lines skipped); empty on failure.
std::vector<TimedPose> readTum(const std::string& path);
// Interpolates (linear position, slerp rotation), clamped at both ends.
talvex::SE3 poseAt(const std::vector<TimedPose>& trajectory, double time);

}  // namespace quarlis::scansim

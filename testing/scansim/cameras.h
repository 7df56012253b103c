#pragma once
// The scanner's cameras in the simulator: Kannala-Brandt fisheyes fixed to the
// LiDAR ("front" along +x, "left" along +y, "right" along -y), ray-cast with
// supersampling into the albedo scene, stored as the scanner stores them
// (landscape for a portrait calibration, or turned by 180 degrees on an
// Eagle), JPEG-encoded and written to IMAGE_<name>.bag by python3-rosbag.
//
// Pixels follow the engine's convention: pixel (i, j) covers [i, i+1) x
// [j, j+1) of the calibrated image.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/scansim/albedo.h"
#include "testing/scansim/scansim.h"
#include "testing/scansim/scene.h"
#include "testing/scansim/walk.h"

namespace quarlis::scansim {

struct SimCamera {
    std::string name;
    talvex::Mat3 R;  // camera directions to LiDAR ones
    Vec3 t;          // camera centre in the LiDAR frame, metres
    double fx = 0, fy = 0, cx = 0, cy = 0;
    double k[4] = {};
    int width = 0, height = 0;  // calibrated size
    bool flip180 = false;
    bool landscapeStored = false;
    int storedWidth() const { return landscapeStored && !flip180 ? height : width; }
    int storedHeight() const { return landscapeStored && !flip180 ? width : height; }
};

// The cameras the options ask for, with intrinsics scaled to their size.
std::vector<SimCamera> makeCameras(const CameraSimOptions& options);
// The same cameras with calib.json's deliberately wrong rotations (by
// `degrees` about a fixed axis per camera) and positions (by `centimetres`
// along a fixed direction per camera).
std::vector<SimCamera> perturbedCameras(const std::vector<SimCamera>& cams, double degrees, double centimetres = 0);
// The scanner's calib.json for these cameras.
std::string cameraCalibrationJson(const std::vector<SimCamera>& cams, bool eagle, uint64_t seed);

// Calibrated sub-pixel position of a camera-frame point, or none.
std::optional<std::pair<double, double>> projectPoint(const SimCamera& cam, const Vec3& pc);
// Unit camera-frame ray through a calibrated sub-pixel position, or none
// beyond the lens's field.
std::optional<Vec3> unprojectPixel(const SimCamera& cam, double u, double v);

struct RenderedPicture {
    int w = 0, h = 0;  // stored size
    std::vector<uint8_t> rgb;
};

// A camera's rays through its pixels' samples (`samples` x `samples` per
// pixel, in the LiDAR frame), the same in every picture: worked out once per
// camera instead of once per picture. None beyond the lens's field.
struct CameraRays {
    int samples = 0;
    std::vector<std::optional<Vec3>> rays;  // row by row, each pixel's samples together
};
CameraRays cameraRays(const SimCamera& cam, int samples);

// One picture in stored orientation, at recording-clock seconds t from the
// scan's start; blurred pictures average the walk over the shutter time.
// `rays`, when given with the samples the picture takes, spares unprojecting.
RenderedPicture renderPicture(const Scene& scene, const Walk& walk, const SimCamera& cam, double t,
                              const ScanSimOptions& options, double exposureGain, bool blurred,
                              const CameraRays* rays = nullptr);

// JPEG bytes of a picture (4:2:0, as the scanner's cameras write).
std::string encodePicture(const RenderedPicture& picture, int quality);

// The frame times of one camera (seconds from the start).
std::vector<double> cameraFrameTimes(const CameraSimOptions& options, double duration, int64_t sweeps);

// Writes IMAGE_<name>.bag, truth/frames.csv, truth/calib_true.json and the
// calibration; the error text, or empty.
std::string writeCameraImages(const std::string& folder, const ScanSimOptions& options, const Scene& scene,
                              const Walk& walk, int64_t startNs, int64_t sweeps, ScanSimResult& result);

// The 360 camera: its mount on the LiDAR (front lens along the LiDAR's +x,
// picture up along its +z) and the preview layout: two equidistant fisheyes
// (r = f * theta, 193 degrees across) side by side, each S x S with S =
// width / 2. Camera frame: the front lens looks along +z, the rear along -z;
// a front pixel's column grows with -x and its row with -y; the rear lens's
// picture is mirrored so that its column grows with +x.
struct Sim360Camera {
    talvex::Mat3 R;  // camera directions to LiDAR ones
    Vec3 t;          // camera centre in the LiDAR frame, metres
    int width = 0;   // picture width; its height is width / 2
    double fovDeg = 193;
    // The body (LiDAR) to camera transform, 4 x 4 row after row.
    std::vector<double> cameraFromBody() const;
};
Sim360Camera make360Camera(const Preview360Options& options);
// What of the scanner the 360 camera sees below it, in the LiDAR frame: the
// LiDAR's head and the pole the camera sits on, both dark grey (seen directly,
// not in mirrors).
inline const Box k360MountBody[] = {
    {{-0.055, -0.055, -0.07}, {0.055, 0.055, 0.05}, Surface::Diffuse, 10},  // LiDAR head
    {{-0.012, -0.012, 0.05}, {0.012, 0.012, 0.21}, Surface::Diffuse, 10},   // pole
};
inline constexpr Rgb8 k360MountAlbedo{38, 38, 42};
// Sub-pixel position in the picture of a camera-frame point, or none beyond
// both image circles.
std::optional<std::pair<double, double>> project360(const Sim360Camera& cam, const Vec3& pc);
// Unit camera-frame ray through a sub-pixel position, or none outside the
// image circles.
std::optional<Vec3> unproject360(const Sim360Camera& cam, double u, double v);
// One preview picture at recording-clock seconds t from the scan's start.
RenderedPicture render360Picture(const Scene& scene, const Walk& walk, const Sim360Camera& cam, double t,
                                 const ScanSimOptions& options);
// The two lenses apart, each S x S as its own lens records it: the front is
// the picture's left half, the rear its right half mirrored back.
std::pair<RenderedPicture, RenderedPicture> split360Lenses(const RenderedPicture& picture);
// Writes preview360/ (with lens0/ and lens1/ when asked) and its truth; the
// error text, or empty.
std::string writePreview360(const std::string& folder, const ScanSimOptions& options, const Scene& scene,
                            const Walk& walk, int64_t startNs, ScanSimResult& result);

// The tour camera's station photos: at each station, half a second into the
// stop, a level camera 0.3 m above the LiDAR, 0.093 m ahead of it and 0.071 m
// to its left (in the LiDAR's heading), looking 5.2 degrees right of the
// LiDAR's heading. Equirectangular, width x width / 2, as a 360 camera stores
// it: column (atan2(x, z) / 2 pi + 0.5) W and row (asin(y / d) / pi + 0.5) H in
// the camera frame (x right, y down, z forward).
struct StationPhotoPose {
    double time = 0;  // seconds from the scan's start
    Vec3 centre;
    talvex::Mat3 c2w;  // camera axes in the world
};
StationPhotoPose stationPhotoPose(const Walk& walk, double t);
RenderedPicture renderStationPhoto(const Scene& scene, const Walk& walk, const StationPhotoPose& pose, int width,
                                   const ScanSimOptions& options);
// Writes photos360/station_K_equirect.jpg (K from 1) and truth/station_photos.csv
// ("k time cx cy cz" and the three axes); the press lines of index.csv, or the
// error text in `error`.
std::string writeStationPhotos(const std::string& folder, const ScanSimOptions& options, const Scene& scene,
                               const Walk& walk, int64_t startNs, std::string& error);

// The external 360 camera's stitched view at recording-clock seconds t from
// the scan's start: equirectangular, width x width / 2, column
// (atan2(x, z) / 2 pi + 0.5) W and row (0.5 - asin(y / d) / pi) H in camera
// axes, the camera at `lever` in the LiDAR frame, its axes `rotation` (camera
// to LiDAR).
RenderedPicture renderMountedPanorama(const Scene& scene, const Walk& walk, const talvex::Mat3& rotation,
                                      const Vec3& lever, double t, int width, const ScanSimOptions& options);
// Writes 360/VID_0001.dido and truth/video360.json (Video360Options): the
// panoramas become the camera's two lens streams by undoing the stitching
// (mirror, equirectangular to dual fisheye, split) with ffmpeg, and the
// gyroscope is the walk's rotation rate in the camera's own axes. The error
// text, or empty.
std::string writeVideo360(const std::string& folder, const ScanSimOptions& options, const Scene& scene,
                          const Walk& walk, int64_t startNs, ScanSimResult& result);
// A 360 camera standing upright over the walk (its y axis the mean world-up
// seen from the LiDAR while it films, its z axis the LiDAR's x levelled),
// then turned by `turn` (a rotation vector in its own axes): a mount for
// Video360Options::rotation as a rotation vector.
Vec3 uprightVideo360Mount(const ScanSimOptions& options, const Vec3& turn);

}  // namespace quarlis::scansim

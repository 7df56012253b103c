#pragma once
// The station tour: the 360 photos shot at the tripod stations of a scan, each
// placed as a panorama node at the camera's position in the registered cloud
// with a depth map, plus a top view of the cloud (the minimap). The folder is
// "Visite virtuelle" of the output folder.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "engine/core/geometry/rigid.h"
#include "engine/interface/stores.h"

namespace talvex::StationTour {

using Bytes = std::vector<uint8_t>;

// One shot of photos360/index.csv.
struct Prise {
    double t = 0;         // seconds, trajectory clock
    std::string url;      // the photo file
    int64_t station = 0;  // as written in the index
};

// One usable shot.
struct Prep {
    Prise p;
    Bytes jpeg;
    Mat3 R;        // nearest pose's rotation, body to world
    Mat3 c2w0;     // camera to world by the fixed mounting model
    Vec3 centre;   // camera centre, world metres
};

// Fixed mounting model. Camera frame: x right, y down, z forward.
inline constexpr Vec3 dh{0.093, 0.071, 0.0};  // lever arm in the pose's heading frame (m)
inline constexpr double dz = 0.3;             // camera centre above the pose origin (m)
inline constexpr double dpsiDeg = -5.2;       // camera heading relative to the pose's

// The tour folder's name inside the output folder.
inline constexpr const char* kFolder = "Visite virtuelle";

// Builds the tour from the cloud, trajectory and stations into out/"Visite
// virtuelle"; the number of panoramas placed.
int64_t build(const PointCloud& cloud, const std::vector<TrajPose>& traj, const std::vector<StationInfo>& stations,
              const std::string& scanDir, const std::string& out);

// The shots of the scan folder's photo index, by time (stable).
std::vector<Prise> prises(const std::string& scanDir);

// The rotation nearest to A (A scaled by its first column's length, then 20
// Newton-Schulz steps).
Mat3 nearestRotation(const Mat3& A);

// Top view: "minimap.png" and "minimap.json" in dir.
void planDeDessus(const PointCloud& cloud, const std::string& dir, double resVoulue, double marge,
                  int64_t maxPixels);

// The orientation c2w0 refined by matching the photo's skyline with the
// cloud's seen from the centre; c2w0 itself when that cannot decide.
Mat3 alignStation(const Mat3& c2w0, const Vec3& centre, std::span<const uint8_t> jpeg, const PointCloud& cloud,
                  int64_t station);

// The pieces of the alignment. Working panoramas are W x H, column c looking
// at azimuth (c / W - 0.5) 2 pi from the camera's z axis towards +x, row 0
// the zenith.
inline constexpr int kW = 1024, kH = 512;

// 1 for sky, 0 otherwise, w x h, row-major (before the opening).
std::vector<uint8_t> skyMask(std::span<const uint8_t> rgb, int64_t srcW, int64_t srcH, int w, int h);
// A 3 x 3 erosion then dilation, columns wrapping, first and last rows kept.
std::vector<uint8_t> openMask(const std::vector<uint8_t>& mask, int w, int h);
// Per column, the row where the sky ends; -1 without an answer.
std::vector<int> skylinePhoto(const std::vector<uint8_t>& mask, int w, int h);
// Depth panorama (metres, +inf where nothing is seen) of points seen through w2c from centre.
std::vector<float> depthRaw(std::span<const Vec3> points, const Mat3& w2c, const Vec3& centre, int w, int h);
// The depth panorama with its speckles removed.
std::vector<float> despeckle(const std::vector<float>& depth, int w, int h);
// Per column, the row where the first structure starts from the zenith; -1 without one.
std::vector<int> skylineDepth(const std::vector<float>& depth, int w, int h);

struct Corr {
    double k = 0;     // shift in columns, sub-column, in (-N/2, N/2]
    double pic = 0;   // normalised peak
    double pic2 = 0;  // best normalised value away from the peak
};
Corr circCorr(const std::vector<double>& a, const std::vector<double>& b);

struct Tilt {
    double a = 0, b = 0;  // degrees: d ~ a cos(theta) + b sin(theta)
    double mad = 0;       // median absolute residual (degrees)
    int64_t n = 0;        // columns used
};
Tilt fitTilt(const std::vector<int>& photo, const std::vector<int>& cloud, int w, int h);

// The alignment's decisions: whether a correlation is worth a heading
// candidate, whether a tilt fit is worth its candidates, and the residual a
// tilt candidate must get below after `best`.
bool headingWorthTrying(const Corr& c);
bool tiltWorthTrying(const Tilt& t);
double tiltThreshold(double best);

}  // namespace talvex::StationTour

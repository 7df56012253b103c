#pragma once
// The handheld walk: a smooth trajectory (uniform cubic B-splines of position
// and yaw-pitch-roll, so velocity, acceleration and rotation rate are exact)
// and the operator who carries the scanner.
#include <vector>

#include "engine/core/geometry/rigid.h"
#include "testing/scansim/scansim.h"

namespace quarlis::scansim {

using talvex::Mat3;
using talvex::SE3;
using talvex::Vec3;

// A route point: floor height z (the walker's feet), not the sensor's.
struct Waypoint {
    double x = 0, y = 0, z = 0;
    bool spot = false;  // a good place for a tripod station (open floor)
};

struct SensorState {
    SE3 pose;            // LiDAR frame to world
    Vec3 acceleration;   // world frame, m/s^2
    Vec3 angularRate;    // LiDAR frame, rad/s
};

class Walk {
public:
    double duration() const { return duration_; }
    // Seconds from the start of the scan; clamped to [0, duration].
    SE3 pose(double t) const;
    SensorState state(double t) const;
    // The operator's frame: origin on the floor under the body's centre, +x the
    // way the body faces, +z up.
    SE3 operatorFrame(double t) const;
    const std::vector<StationTruth>& stations() const { return stations_; }  // relative times
    const std::vector<StationTruth>& pauses() const { return pauses_; }      // relative times
    double pathLength() const { return pathLength_; }

private:
    friend Walk makeWalk(const ScanSimOptions&);
    void eval(double t, double v[6], double d1[6], double d2[6]) const;
    double dt_ = 0.02;  // knot spacing
    bool movingStart_ = false;  // the spline continues its start's trend backwards
    double duration_ = 0;
    std::vector<double> ch_[6];  // x, y, z, yaw, pitch, roll of the hand-held body
    std::vector<double> op_[4];  // operator x, y, floor z, yaw
    Mat3 mount_;                 // LiDAR axes in the body frame
    std::vector<StationTruth> stations_;
    std::vector<StationTruth> pauses_;
    double pathLength_ = 0;
};

// The walk the options ask for: a tour of the building (or a loop in one room
// for short scans), or out and back along the corridor.
Walk makeWalk(const ScanSimOptions& options);

}  // namespace quarlis::scansim

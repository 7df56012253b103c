#pragma once
// Tripod stations seen in the odometry: stretches where the scanner stayed in
// place while being turned about a vertical axis, checked as a rigid rotation
// whose end of turn sees the scene its start saw.
#include <Eigen/Core>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/varu/records.h"

namespace gorran {

struct Station {
    double t0 = 0, t1 = 0;   // seconds, scan clock
    double cx = 0, cy = 0;   // rotation centre, metres, odometry world frame
    double bras = 0;         // lever arm, cm
    double lacet = 0;        // heading change, degrees
    double residu = 0;       // rigid-rotation fit RMS, cm
    double fermeture = -1;   // turn-closing median distance, cm; -1 not measured
    double apparies = 0;     // matched share of the end points, 0 to 1
    int statut = 0;          // 0 validated, 1 validated and claimed by a press, 2 kept on a press
};

// Sampled world points of one frame.
struct FramePts {
    double t = 0;
    std::vector<Eigen::Vector3f> pts;
};

struct RigidFit {
    Eigen::Vector2d centre = Eigen::Vector2d::Zero();
    Eigen::Vector2d arm = Eigen::Vector2d::Zero();
    double rms = 0;  // metres
};

struct Closure {
    double distance = -1;  // cm, -1 when not measured
    double fraction = 0;   // matched end points / end points
};

// Least-squares centre c and lever arm a of positions p_i = c + R(h_i) a.
RigidFit fitRigidRotation(const std::vector<Eigen::Vector3d>& positions, const std::vector<double>& headings);

// Turn closing: points of the first 15 % of [t0, t1] in a 1 cm grid, each
// point of the last 15 % matched to the nearest cell centroid within 3 cells.
Closure turnClosure(const std::deque<FramePts>& frames, double t0, double t1);

// A candidate's residual (m) and closure (cm) pass: r < 5 cm and closure not above 3.5 cm.
bool stationValid(double rms, double closureCm);

// Heading of a pose: atan2(R10, R00).
double headingOf(const Eigen::Isometry3d& pose);

class StationDet {
public:
    // `say` receives each report line (without line end).
    explicit StationDet(std::function<void(const std::string&)> say);

    void setPresses(std::vector<double> presses);
    void setMinDuration(double seconds) { minDuration_ = seconds; }
    double minDuration() const { return minDuration_; }

    // One finalised odometry frame.
    void update(const varu::EstimationFrame& frame);
    // Closes the open candidate (also once at the end of the data).
    void cloture();

    const std::vector<Station>& stations() const { return stations_; }
    const std::vector<double>& presses() const { return presses_; }
    const std::vector<bool>& found() const { return found_; }

    // Stations file and lines, then the presses no station claimed.
    void report(const std::string& stationsPath) const;

private:
    void demarre(double t, const Eigen::Vector3d& p, double h);
    void garde(const varu::EstimationFrame& frame);

    std::function<void(const std::string&)> say_;
    bool active_ = false;
    double t0_ = 0, t1_ = 0;
    double headingSum_ = 0, lastHeading_ = 0;
    Eigen::Vector2d anchorXY_ = Eigen::Vector2d::Zero();
    double anchorZ_ = 0;
    std::vector<Eigen::Vector3d> positions_;
    std::vector<double> headings_;
    std::deque<FramePts> framePts_;
    std::vector<Station> stations_;
    std::vector<double> presses_;
    std::vector<bool> found_;
    double minDuration_ = 8.0;
};

}  // namespace gorran

/*
 * Prepares inputs for the station tests from a simulated scan. Station truth is read from text and
 * becomes either the runner's rows or, together with a list of errors, the anchors along which
 * perturbTrajectory bends a pose list. Stations must be in time order for that, and errors are
 * matched to them by index.
 */
#include "testing/station_walk.h"

#include <algorithm>
#include <cmath>

#include "engine/core/common/lignes.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"

namespace quarlis::testing {

scansim::ScanSimOptions roomLoopStations() {
    scansim::ScanSimOptions o;
    o.scanName = "piece";
    o.durationSeconds = 160;
    o.stations = 6;
    o.stationPresses = true;
    o.stationLeverArm = 0.07;
    o.stationStillSeconds = 4;
    o.pointsPerSweep = 2500;
    return o;
}

using talvex::Vec3;
using talvex::VaruBridge::TumPose;

std::vector<scansim::StationTruth> readStationTruth(const std::string& path) {
    std::vector<scansim::StationTruth> out;
    std::string text;
    if (!talvex::readWholeFile(path, text)) return out;
    for (const std::string& line : talvex::lignes(text, true)) {
        if (line.empty() || line[0] == '#') continue;
        const auto v = talvex::VaruBridge::spaceSeparatedNumbers(line);
        // Shorter rows are skipped. Five to ten numbers give times and position only, with the
        // axis taken at the position; eleven or more also fill the axis, lever arm, storey and
        // turn times.
        if (v.size() < 5) continue;
        scansim::StationTruth s;
        s.t0 = v[0];
        s.t1 = v[1];
        s.position = {v[2], v[3], v[4]};
        s.axis = s.position;
        if (v.size() >= 11) {
            // The row holds only x and y for the axis, so its height is the position's, v[4].
            s.axis = {v[5], v[6], v[4]};
            s.leverArm = v[7];
            s.storey = int(v[8]);
            s.turnT0 = v[9];
            s.turnT1 = v[10];
        }
        out.push_back(s);
    }
    return out;
}

std::vector<std::vector<double>> stationRows(const std::vector<scansim::StationTruth>& stations, double clockShift) {
    std::vector<std::vector<double>> rows;
    for (const auto& s : stations)
        rows.push_back({s.t0 + clockShift, s.t1 + clockShift, s.axis.x, s.axis.y, 100 * s.leverArm, 360, 0.5, 1.0,
                        0.9, 1});
    return rows;
}

std::vector<TumPose> truthPoses(const std::string& scanFolder) {
    std::vector<TumPose> out;
    for (const auto& p : scansim::readTum(scanFolder + "/truth/truth.tum"))
        out.push_back({p.time, p.pose.t, p.pose.R.toQuaternion()});
    return out;
}

std::vector<TumPose> perturbTrajectory(const std::vector<TumPose>& traj,
                                       const std::vector<scansim::StationTruth>& stations,
                                       const std::vector<StationError>& errors) {
    // Stations or errors beyond the shorter list are ignored; with no pair the trajectory comes
    // back unchanged.
    const size_t n = std::min(stations.size(), errors.size());
    if (n == 0) return traj;
    std::vector<TumPose> out = traj;
    for (TumPose& pose : out) {
        // The error at this time: station k's inside its stop, blended between stops.
        size_t k = 0;
        while (k + 1 < n && pose.t > stations[k].t1) ++k;
        // k is now the first station whose stop has not ended by this time, or the last one.
        // Before the first stop and after the last, its error applies whole.
        double yaw = errors[k].yawDeg, u = 0;
        Vec3 offset = errors[k].offset, axis = stations[k].axis;
        if (k > 0 && pose.t < stations[k].t0) {
            const auto& a = stations[k - 1];
            // The pose lies after a.t1 and before the next t0, so the divisor is positive. With
            // stops ending at 30 and starting at 40, time 35 gives u = 0.5, and yaws of 2 and 6
            // blend to 4.
            u = std::clamp((pose.t - a.t1) / (stations[k].t0 - a.t1), 0.0, 1.0);
            yaw = errors[k - 1].yawDeg + u * (errors[k].yawDeg - errors[k - 1].yawDeg);
            offset = errors[k - 1].offset + (errors[k].offset - errors[k - 1].offset) * u;
            axis = a.axis + (stations[k].axis - a.axis) * u;
        }
        const double r = yaw * 3.14159265358979323846 / 180;
        const double c = std::cos(r), s = std::sin(r);
        const Vec3 d = pose.p - axis;
        // The turn is about the vertical through the axis, so it leaves height alone; the offset
        // is added afterwards and is not turned.
        pose.p = Vec3{c * d.x - s * d.y, s * d.x + c * d.y, d.z} + axis + offset;
        const double rz = std::sin(r / 2), rw = std::cos(r / 2);
        const auto q = pose.q;
        // Multiplies the z turn (0, 0, rz, rw) from the left, so the orientation turns in the same
        // world frame as the position.
        pose.q = {rw * q.x - rz * q.y, rw * q.y + rz * q.x, rw * q.z + rz * q.w, rw * q.w - rz * q.z};
    }
    return out;
}

}  // namespace quarlis::testing

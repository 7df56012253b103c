/*
 * Measures, from a bag's IMU samples, how far gravity at the start leans from its mean over the
 * whole bag, and where integrating the accelerations twice leads. Both probes hand LiDAR messages
 * to a ClockStart, which yields the start time and a clock offset, and collect the decoded IMU
 * samples in a list. Only after the read is the offset added and the list sorted; the windows
 * counted from the start time rely on both. All state is local to one call.
 */
#include "engine/odometry/diagnostics/bag_probes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "engine/core/common/numfmt.h"
#include "engine/core/geometry/rigid.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "engine/odometry/diagnostics/probe_support.h"

namespace talvex {
namespace {

using namespace probe;
using RawMessage = RosbagReader::RawMessage;

// Stable, so samples with equal stamps keep their reading order. The probes rely on the sorting
// when they use front() or back() as a time limit and integrate between neighbours.
void sortByTime(std::vector<ImuSample>& s) {
    std::stable_sort(s.begin(), s.end(), [](const ImuSample& a, const ImuSample& b) { return a.time < b.time; });
}

// Both limits are inclusive; the count tells an empty interval from a mean that really is zero.
std::pair<Vec3, int64_t> meanAccel(const std::vector<ImuSample>& s, double from, double to) {
    Vec3 sum;
    int64_t n = 0;
    for (const ImuSample& x : s)
        if (x.time >= from && x.time <= to) {
            sum += x.accel;
            ++n;
        }
    return {n > 0 ? sum / double(n) : Vec3{}, n};
}

// The rotation taking unit vector a onto unit vector b.
Mat3 rotFromTo(const Vec3& a, const Vec3& b) {
    const Vec3 axis = cross(a, b);
    const double c = std::clamp(dot(a, b), -1.0, 1.0);
    // Parallel vectors leave no axis to normalise. For opposite ones the half turn about x is
    // right only if x is perpendicular to b, as with the (0, 0, 1) passed below.
    if (norm(axis) < 1e-9) return c > 0 ? Mat3::identity() : expSO3({3.14159265358979323846, 0, 0});
    return expSO3(axis / norm(axis) * std::acos(c));
}

}  // namespace

int32_t tiltProbe(const std::string& bagPath, const ProbeLine& line) {
    auto bag = openBag(bagPath);
    if (!bag) {
        line("tilt-probe: bag illisible");
        return -1;
    }
    ClockStart clock(-1);
    std::vector<ImuSample> imu;
    readSome(*bag, {"/vanjee_722z", "/vanjee_imu_packets", "/livox/lidar", "/livox/imu"}, [&](const RawMessage& m) {
        const std::string& topic = m.connection.topic;
        if (topic == "/vanjee_722z" || topic == "/livox/lidar") {
            clock.first(m, topic == "/livox/lidar");
            return;
        }
        auto s = RosMessageDecoder::decodeImu(m.bytes);
        if (!s) return;
        // The angle would be the same unscaled, but the printed magnitudes and bars are compared
        // with 9.81 m/s².
        if (topic == "/livox/imu") s->accel = s->accel * 9.80665;
        imu.push_back(*s);
    });
    for (ImuSample& s : imu) s.time += clock.offset;
    sortByTime(imu);
    const double tStart = clock.tStart;
    // Without a LiDAR message tStart is still -1 and no window can be placed.
    if (imu.size() <= 50 || !(tStart > 0)) {
        line("tilt-probe: IMU insuffisant (" + formatInt(int64_t(imu.size())) + ")");
        return -1;
    }
    const auto [aStart, nStart] = meanAccel(imu, tStart, tStart + 0.3);
    const auto [aAll, nAll] = meanAccel(imu, tStart, imu.back().time);
    // A zero or non-finite mean has no direction to compare; c = 1 then gives a tilt of 0.
    double c = 1;
    if (norm(aStart) > 0 && norm(aAll) > 0 && std::isfinite(norm(aStart)) && std::isfinite(norm(aAll)))
        c = std::clamp(dot(aStart / norm(aStart), aAll / norm(aAll)), -1.0, 1.0);
    const double tilt = std::acos(c) * 180.0 / 3.14159265358979323846;
    line("=== TILT PROBE ===");
    line("Gravité DÉBUT  (0,3 s, " + formatInt(nStart) + " éch.) : |a|=" + fixed(norm(aStart), 2) +
         " m/s²  (9,81 = immobile)");
    line("Gravité ROBUSTE (tout le bag, " + formatInt(nAll) + " éch.) : |a|=" + fixed(norm(aAll), 2) + " m/s²");
    line(">>> Inclinaison induite : " + fixed(tilt, 1) + "°  (angle début↔robuste) <<<");
    line("");
    line(" t+s   |accel|   (9,81 = capteur immobile ; s'en écarte = secousse/mouvement)");
    double next = tStart;
    for (const ImuSample& s : imu) {
        if (s.time < tStart || s.time > tStart + 3 || s.time < next) continue;
        const double a = norm(s.accel);
        // One mark per full sixth of a m/s² off 9.81, at most 40: 10.4 gives floor(0.59 * 6) = 3.
        const double bar = std::clamp(std::floor(std::abs(a - 9.81) * 6), 0.0, 40.0);
        line(fixed(s.time - tStart, 1, 4) + "   " + fixed(a, 2, 6) + "   " + std::string(size_t(bar), '#'));
        next += 0.15;
    }
    return int32_t(std::lround(tilt));
}

int32_t imuProbe(const std::string& bagPath, double t0, double t1, const ProbeLine& line) {
    auto bag = openBag(bagPath);
    if (!bag) {
        line("imu-probe: bag illisible");
        return -1;
    }
    ClockStart clock(-1);
    std::vector<ImuSample> imu;
    readSome(*bag, {"/vanjee_722z", "/vanjee_imu_packets"}, [&](const RawMessage& m) {
        if (m.connection.topic == "/vanjee_722z") {
            clock.first(m, false);
            return;
        }
        if (auto s = RosMessageDecoder::decodeImu(m.bytes)) imu.push_back(*s);
    });
    for (ImuSample& s : imu) s.time += clock.offset;
    sortByTime(imu);
    const double tStart = clock.tStart;
    std::vector<ImuSample> win;
    // The 0.4 s before t0 serve the gravity estimate only; the integration skips them.
    for (const ImuSample& s : imu)
        if (s.time >= tStart + t0 - 0.4 && s.time <= tStart + t1) win.push_back(s);
    if (win.size() <= 20) {
        line("imu-probe: trop peu d'IMU (" + formatInt(int64_t(win.size())) + ")");
        return -1;
    }
    auto [gravity, nG] = meanAccel(win, -INFINITY, tStart + t0 + 0.3);
    if (nG == 0) gravity = win.front().accel;
    const double g = norm(gravity);
    // An accelerometer at rest reads upwards, so turning that direction onto +z levels the sensor.
    // The heading stays arbitrary, hence a verdict on horizontal distance, not on x or y.
    Mat3 R = g > 0 ? rotFromTo(gravity / g, {0, 0, 1}) : Mat3::identity();
    line("=== IMU PROBE  fenêtre t+" + shortest(t0) + ".." + shortest(t1) + "s  (" + formatInt(int64_t(win.size())) +
         " échantillons, |g|=" + fixed(g, 2) + ") ===");
    line(" t+s    |v|     px     py     pz   (m/s, m)");
    double prev = std::max(win.front().time, tStart + t0), next = tStart + t0;
    Vec3 p, v;
    for (const ImuSample& s : win) {
        if (s.time < tStart + t0) continue;
        const double dt = s.time - prev;
        // Across a repeated stamp or a gap over 0.1 s nothing is integrated: attitude, velocity
        // and position stay as they were.
        if (dt <= 0 || dt > 0.1) {
            prev = s.time;
            continue;
        }
        R = R.mul(expSO3(s.gyro * dt)).orthonormalized();
        const Vec3 a = R.apply(s.accel) - Vec3{0, 0, g};
        // Uses the velocity from before this step, so it must precede the update of v: v = 1, a =
        // 2, dt = 0.1 adds 0.11 to p, then v becomes 1.2.
        p += v * dt + a * (dt * dt / 2);
        v += a * dt;
        prev = s.time;
        if (s.time >= next) {
            line(fixed(s.time - tStart, 1, 5) + "  " + fixed(norm(v), 2, 5) + "  " + fixed(p.x, 2, 6) + " " +
                 fixed(p.y, 2, 6) + " " + fixed(p.z, 2, 6));
            next += 0.5;
        }
    }
    const double horizontal = std::hypot(p.x, p.y);
    line("");
    line("Déplacement : horizontal " + fixed(horizontal, 1) + " m · vertical " + fixed(p.z, 1) + " m · total " +
         fixed(norm(p), 1) + " m · vitesse finale " + fixed(norm(v), 1) + " m/s");
    const bool go = horizontal >= 10;
    line(std::string(">>> ") + (go ? "GO (l'IMU prédit le mouvement avant)" : "NO-GO (l'IMU ne voit pas ~16m)") +
         " <<<");
    return go ? 1 : 0;
}

}  // namespace talvex

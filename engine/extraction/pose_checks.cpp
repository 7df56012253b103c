/*
 * Interpolates rotations, reads the pause intervals of a scan and measures heading from
 * trajectories. The scan folder is process-wide state: setLastScanDir must run before the
 * argument-free readPauses, which otherwise gets an empty folder and returns no pauses.
 * ecartCapGyro compares the turn between successive poses with the gyroscope's, while
 * lacetRobusteDeg uses the poses alone. Both return an empty optional when they have too little
 * data, so callers must test the result before using it.
 */
#include "engine/extraction/pose_checks.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "engine/core/common/cstring.h"
#include "engine/core/common/lignes.h"
#include "engine/core/common/log.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/odometry/bag/ros_message_decoder.h"

namespace talvex::VaruBridge {

namespace {

// Guards gScanDir; lastScanDir returns a copy, so no caller reads the string outside the lock.
std::mutex gScanDirLock;
std::string gScanDir;

Mat3 rotationOf(const Quaternion& q) { return Mat3::fromQuaternion(q); }

}  // namespace

Quaternion slerp(const Quaternion& a, const Quaternion& bIn, double t) {
    Quaternion b = bIn;
    double d = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
    // q and -q are the same rotation, so flipping b when the dot product is negative selects the
    // shorter arc.
    if (d < 0) {
        b = {-b.x, -b.y, -b.z, -b.w};
        d = -d;
    }
    // Near d = 1 the sine below tends to 0, and rounding d above 1 would make acos NaN. The
    // threshold is a rotation of about 3.6°, small enough for a normalised straight line.
    if (d > 0.9995) {
        Quaternion r{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), a.z + t * (b.z - a.z), a.w + t * (b.w - a.w)};
        const double n = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w);
        return {r.x / n, r.y / n, r.z / n, r.w / n};
    }
    const double theta = std::acos(d), s = std::sin(theta);
    const double fa = std::sin((1 - t) * theta) / s, fb = std::sin(t * theta) / s;
    return {a.x * fa + b.x * fb, a.y * fa + b.y * fb, a.z * fa + b.z * fb, a.w * fa + b.w * fb};
}

void setLastScanDir(const std::string& dir) {
    std::lock_guard<std::mutex> g(gScanDirLock);
    gScanDir = dir;
}

std::string lastScanDir() {
    std::lock_guard<std::mutex> g(gScanDirLock);
    return gScanDir;
}

std::vector<std::pair<double, double>> readPauses(const std::string& scanDir, double offset) {
    std::vector<std::pair<double, double>> out;
    if (scanDir.empty()) return out;
    std::string text;
    // A missing file, or one that sanitizeUtf8 would alter, gives no pauses at all rather than a
    // partial list.
    if (!readWholeFile(scanDir + "/pauses.txt", text) || sanitizeUtf8(text) != text) return out;
    double total = 0;
    for (const auto& line : lignes(text, true)) {
        const auto v = spaceSeparatedNumbers(line);
        // The negated comparison drops reversed and zero-length intervals, and NaN bounds too.
        if (v.size() < 2 || !(v[1] > v[0])) continue;
        out.emplace_back(v[0] + offset, v[1] + offset);
        total += v[1] - v[0];
    }
    if (!out.empty())
        elog("pauses de l'écran du Doduz : " + formatInt((long long)out.size()) + ", " + formatFixed(total, 0) +
             " s au total — points écartés, trajectoire conservée");
    return out;
}

std::vector<std::pair<double, double>> readPauses() {
    return readPauses(lastScanDir(), RosMessageDecoder::lastClockOffset.load());
}

std::optional<double> ecartCapGyro(const std::vector<TumPose>& traj, const std::vector<ImuSample>& imu) {
    if (traj.size() < 21 || imu.size() < 101) return std::nullopt;
    Vec3 S{0, 0, 0};
    for (const auto& s : imu) S += s.accel;
    const double sn = norm(S);
    if (sn <= 1e-6) return std::nullopt;
    const Vec3 u = S / sn;
    // This cursor only moves forward through the IMU samples, so both inputs must be in ascending
    // time order.
    size_t c = 0;
    while (c < imu.size() && imu[c].time < traj[0].t) ++c;
    struct Rec {
        Vec3 Q, P;
        double dt, V;
    };
    std::vector<Rec> recs;
    for (size_t k = 1; k < traj.size(); ++k) {
        const double U = traj[k - 1].t, V = traj[k].t, dt = V - U;
        if (dt <= 1e-4 || c >= imu.size()) continue;
        size_t m = 0;
        Vec3 G{0, 0, 0};
        while (c < imu.size() && imu[c].time < V) {
            // Samples older than U remain when an earlier pair was skipped; they are stepped over
            // without being averaged.
            if (imu[c].time >= U) {
                ++m;
                G += imu[c].gyro;
            }
            ++c;
        }
        if (m >= 2) {
            // Q is the rotation vector from the previous pose to this one, in the previous pose's
            // frame; P is the mean gyro rate times dt, comparable with it axis by axis.
            const Vec3 Q = logSO3(rotationOf(traj[k - 1].q).transpose().mul(rotationOf(traj[k].q)));
            recs.push_back({Q, (G / double(m)) * dt, dt, V});
        }
    }
    if (recs.size() < 21) return std::nullopt;
    // The gyro bias of each axis is the median rate difference, so a short heading fault hardly
    // moves it: 3 s of extra turn in a 30 s walk touches about a tenth of the pairs.
    double b[3];
    for (int a = 0; a < 3; ++a) {
        std::vector<double> vals;
        vals.reserve(recs.size());
        for (const auto& r : recs) vals.push_back((r.P[a] - r.Q[a]) / r.dt);
        std::sort(vals.begin(), vals.end());
        b[a] = vals[vals.size() / 2];
    }
    std::vector<double> e(recs.size());
    for (size_t j = 0; j < recs.size(); ++j) {
        double s = 0;
        // Only the part about the mean accelerometer direction u counts, which takes the vertical
        // as fixed in the sensor frame for the whole run.
        for (int a = 0; a < 3; ++a) s += (recs[j].Q[a] - (recs[j].P[a] - b[a] * recs[j].dt)) * u[a];
        e[j] = s;
    }
    double best = 0;
    // Signed residuals are summed over the 5 s after each start, so jitter cancels while a steady
    // drift adds up: 10° gained over 3 s yields about 10.
    for (size_t j = 0; j < recs.size(); ++j) {
        double sum = e[j];
        for (size_t k = j + 1; k < recs.size() && recs[k].V < recs[j].V + 5.0; ++k) sum += e[k];
        best = std::max(best, std::fabs(sum));
    }
    return best * 180.0 / M_PI;
}

std::optional<double> lacetRobusteDeg(const std::vector<TumPose>& traj, double w0, double w1) {
    std::vector<const TumPose*> in;
    for (const auto& p : traj)
        if (p.t >= w0 - 0.05 && p.t <= w1 + 0.05) in.push_back(&p);
    if (in.size() < 3) return std::nullopt;
    double total = 0, prevHx = 0, prevHy = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        const Quaternion& q = in[i]->q;
        // (bx, ax) and (ay, by) are the horizontal parts of the rotated x and y axes.
        const double ax = 2 * (q.x * q.y + q.z * q.w), bx = 1 - 2 * (q.y * q.y + q.z * q.z);
        const double ay = 2 * (q.x * q.y - q.z * q.w), by = 1 - 2 * (q.x * q.x + q.z * q.z);
        const double hx = std::atan2(ax, bx), hy = std::atan2(by, ay);
        const double Lx = std::sqrt(ax * ax + bx * bx), Ly = std::sqrt(ay * ay + by * by);
        if (i > 0) {
            // The axis lying flatter gives the steadier heading. Both headings are saved at every
            // pose, so changing axis never mixes their 90° offset into d.
            double d = Lx >= Ly ? hx - prevHx : hy - prevHy;
            while (d > M_PI) d -= 2 * M_PI;
            while (d < -M_PI) d += 2 * M_PI;
            // Absolute steps add up, so 10° left then 10° right counts as 20.
            total += std::fabs(d);
        }
        prevHx = hx;
        prevHy = hy;
    }
    return total * 180.0 / M_PI;
}

}  // namespace talvex::VaruBridge

/*
 * Extends an optimised trajectory with the later odometry poses, moved rigidly into its frame. The
 * append step checks the switch and the time gap, takes the moved poses from stitchTail and joins
 * them after a copy of the input. A gap of 5 s or more then goes through DriftRestitch, whose
 * trajectory replaces the plain join only when it accepted a segment.
 */
#include "engine/extraction/tail_stitch.h"

#include <cmath>

#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/extraction/drift_restitch.h"

namespace talvex::VaruBridge {

std::vector<TumPose> stitchTail(const std::vector<TumPose>& optimized, const std::vector<TumPose>& odometry) {
    std::vector<TumPose> tail;
    if (optimized.empty() || odometry.empty()) return tail;
    const TumPose& last = optimized.back();
    const double c = last.t;
    size_t anchor = 0;
    double best = std::abs(odometry[0].t - c);
    for (size_t k = 1; k < odometry.size(); ++k) {
        const double d = std::abs(odometry[k].t - c);
        if (d < best) {  // the first of equally near poses wins
            best = d;
            anchor = k;
        }
    }
    // Negated so that a NaN distance, as a NaN last time gives, also ends with no tail.
    if (!(best < 0.5)) return tail;
    const Mat3 Ro = Mat3::fromQuaternion(last.q);
    const Mat3 Ra = Mat3::fromQuaternion(odometry[anchor].q);
    const Mat3 M = Ro.mul(Ra.transpose());
    // Makes the anchor land exactly on the last pose. With the anchor at the origin, yaw 0, and
    // the last pose at (5, 0), yaw 90, the offset is (5, 0) and (100, 0) goes to (5, 100).
    const Vec3 offset = last.p - M.apply(odometry[anchor].p);
    for (const TumPose& o : odometry) {
        if (!(o.t > c)) continue;
        TumPose p;
        p.t = o.t;
        p.p = M.apply(o.p) + offset;
        p.q = M.mul(Mat3::fromQuaternion(o.q)).toQuaternion();
        tail.push_back(p);
    }
    return tail;
}

std::vector<TumPose> appendOdometryTail(const std::vector<TumPose>& traj, const std::vector<TumPose>& odometry,
                                        const std::vector<LidarScan>& scans, const SweepFile* file) {
    if (envIs("DODUZ_VARU_NO_TAIL", "1")) return traj;
    if (traj.empty() || odometry.empty()) return traj;
    const double optimisedEnd = traj.back().t;
    const double gap = odometry.back().t - optimisedEnd;
    if (!(gap > 0.2)) return traj;
    const std::vector<TumPose> tail = stitchTail(traj, odometry);
    if (tail.empty()) return traj;
    elog("VARU: " + formatInt((long long)tail.size()) + " poses de fin récupérées de l'odométrie (" +
         formatFixed(gap, 0) + " s que l'optimisation globale laissait de côté)");
    std::vector<TumPose> out = traj;
    out.insert(out.end(), tail.begin(), tail.end());
    if (gap >= 5 && !envIs("DODUZ_TAIL_RESTITCH", "0")) {
        DriftRestitch::Result r = DriftRestitch::run(scans, out, optimisedEnd, file);
        if (r.accepted >= 1) {
            elog("queue d'odométrie recalée sur la carte optimisée (" + formatInt(r.accepted) + " segment(s))");
            // A member of a local is not moved implicitly on return; without the move the poses
            // would be copied.
            return std::move(r.traj);
        }
    }
    return out;
}

}  // namespace talvex::VaruBridge

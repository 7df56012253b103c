/*
 * Reads and writes TUM pose files and scores an estimated trajectory against the truth.
 * evaluateTrajectory first pairs each estimated pose with the truth interpolated at its time, then
 * takes absolute errors after aligning the first pair, and drift from relative motions over
 * stretches of path. Both measures use distance along the truth. The truth must be sorted by time,
 * since the interpolation searches it by bisection.
 */
#include "testing/trajectory_eval.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/core/common/lignes.h"
#include "engine/core/common/numfmt.h"
#include "testing/peers.h"

namespace quarlis::testing {

using talvex::SE3;
using talvex::Vec3;

std::vector<TimedPose> readTum(const std::string& path) {
    std::vector<TimedPose> out;
    int lineNo = 0;
    for (const std::string& line : talvex::lignes(readFile(path), false)) {
        // Counted before comments and blanks are skipped, so that error messages count those lines
        // too.
        ++lineNo;
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        std::vector<double> v;
        size_t at = first;
        while (at < line.size()) {
            // At the last number the search finds nothing and returns npos; min turns that into
            // the line's end.
            const size_t end = std::min(line.find_first_of(" \t", at), line.size());
            auto num = talvex::parseDouble(std::string_view(line).substr(at, end - at));
            if (!num) throw std::runtime_error(path + ":" + std::to_string(lineNo) + ": not a number");
            v.push_back(*num);
            at = line.find_first_not_of(" \t", end);
            if (at == std::string::npos) break;
        }
        if (v.size() != 8) throw std::runtime_error(path + ":" + std::to_string(lineNo) + ": expected 8 values");
        talvex::Quaternion q{v[4], v[5], v[6], v[7]};
        const double n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
        // Decimal text rarely holds an exact unit quaternion, so it is scaled to length 1 before
        // becoming a rotation matrix.
        q = {q.x / n, q.y / n, q.z / n, q.w / n};
        out.push_back({v[0], SE3{talvex::Mat3::fromQuaternion(q), {v[1], v[2], v[3]}}});
    }
    return out;
}

void writeTum(const std::string& path, const std::vector<TimedPose>& poses) {
    std::string text = "# timestamp tx ty tz qx qy qz qw\n";
    for (const TimedPose& p : poses) {
        const talvex::Quaternion q = p.pose.R.toQuaternion();
        // The order readTum expects, with qw last; the heading above starts with # and is skipped
        // on reading.
        const double vals[8] = {p.time, p.pose.t.x, p.pose.t.y, p.pose.t.z, q.x, q.y, q.z, q.w};
        for (int i = 0; i < 8; ++i) {
            if (i) text += ' ';
            text += talvex::formatShortest(vals[i]);
        }
        text += '\n';
    }
    writeFile(path, text);
}

namespace {

// The truth at time t, or false outside its span.
bool interpolate(const std::vector<TimedPose>& truth, double t, SE3& out) {
    // Times outside the truth are refused, not extrapolated. This also guarantees that the search
    // below finds an element.
    if (truth.empty() || t < truth.front().time || t > truth.back().time) return false;
    auto it = std::lower_bound(truth.begin(), truth.end(), t,
                               [](const TimedPose& p, double v) { return p.time < v; });
    if (it->time == t || it == truth.begin()) {
        out = it->pose;
        return true;
    }
    const TimedPose& b = *it;
    const TimedPose& a = *(it - 1);
    // Here a.time < t < b.time, so the divisor is positive and u lies between 0 and 1.
    const double u = (t - a.time) / (b.time - a.time);
    // Scales the motion from a to b by u and applies it to a; only its rotation survives the next
    // assignment.
    out = a.pose.compose(talvex::scaleSE3(a.pose.inverse().compose(b.pose), u));
    // Translation linear rather than along the screw: the truth is dense.
    out.t = a.pose.t * (1 - u) + b.pose.t * u;
    return true;
}

}  // namespace

TrajectoryErrors evaluateTrajectory(const std::vector<TimedPose>& truth, const std::vector<TimedPose>& estimate,
                                    double segmentLength) {
    TrajectoryErrors r;
    std::vector<SE3> gt, est;
    for (const TimedPose& e : estimate) {
        SE3 g;
        if (!interpolate(truth, e.time, g)) continue;
        gt.push_back(g);
        est.push_back(e.pose);
    }
    r.matched = gt.size();
    if (gt.empty()) return r;
    // Moves the estimate so that its first pose meets the truth's exactly. This is no best fit
    // over the whole path: an orientation error in the first pose spreads into all later errors.
    const SE3 align = gt.front().compose(est.front().inverse());
    std::vector<double> arc(gt.size(), 0.0);
    double sum2 = 0;
    for (size_t k = 0; k < gt.size(); ++k) {
        if (k > 0) arc[k] = arc[k - 1] + talvex::norm(gt[k].t - gt[k - 1].t);
        const double e = talvex::norm(gt[k].t - align.compose(est[k]).t);
        sum2 += e * e;
        r.ateMax = std::max(r.ateMax, e);
        // Overwritten on each pass, so the last matched pose's error remains.
        r.endError = e;
    }
    r.distance = arc.back();
    r.ateRmse = std::sqrt(sum2 / double(gt.size()));
    if (r.distance > 0) r.endDriftPercent = 100 * r.endError / r.distance;

    // Compares the motion from i to j in both trajectories, so a common misplacement cancels and
    // no alignment is needed. The caller must ensure arc[j] > arc[i].
    auto relError = [&](size_t i, size_t j) {
        const SE3 dg = gt[i].inverse().compose(gt[j]);
        const SE3 de = est[i].inverse().compose(est[j]);
        return talvex::norm(dg.inverse().compose(de).t) / (arc[j] - arc[i]);
    };
    double driftSum = 0;
    size_t segments = 0;
    size_t j = 0;
    for (size_t i = 0; i < gt.size(); ++i) {
        // arc never decreases, so j only moves forward as i does. With arcs 0, 4, 9, 12 and a
        // length of 8, the pairs are 0 to 2 and 1 to 3.
        j = std::max(j, i);
        while (j < gt.size() && arc[j] - arc[i] < segmentLength) ++j;
        // Later starts have even less path left, so none of them can fill a segment either.
        if (j == gt.size()) break;
        driftSum += relError(i, j);
        ++segments;
    }
    // A path too short for one segment is scored from first to last pose; with no movement the
    // drift keeps its initial value.
    if (segments > 0)
        r.driftPercent = 100 * driftSum / double(segments);
    else if (r.distance > 0)
        r.driftPercent = 100 * relError(0, gt.size() - 1);
    return r;
}

}  // namespace quarlis::testing

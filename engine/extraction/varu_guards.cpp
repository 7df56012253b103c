/*
 * Screens LiDAR sweeps before SLAM and judges the trajectory that comes back. Both screening
 * functions reduce the sweeps to header times and point counts and pass them to screenTimes, which
 * logs the empty sweeps and fills the sparse segments, their total and the scan median.
 * trajectoryDiverged and noticeFailureTime later look up a failure time in that same Screening,
 * and post a notice whose fields are separated by '|'. Segment times count from the first kept
 * sweep, while a slip time counts from the first odometry pose.
 */
#include "engine/extraction/varu_guards.h"

#include <algorithm>
#include <cmath>

#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/progress.h"

namespace talvex::VaruBridge {

namespace {

// Field order is failure time, stretch, stretch median, scan median: t = 84.2 in a stretch 80-95
// with medians 120 and 900 gives "slam_sparse_reject|84|80-95|120|900".
std::string rejectNotice(double t, const SparseSegment& s, long long globalMedian) {
    return "slam_sparse_reject|" + formatFixed(t, 0) + "|" + formatFixed(s.t0, 0) + "-" + formatFixed(s.t1, 0) + "|" +
           formatInt(s.med) + "|" + formatInt(globalMedian);
}

// Only the time and the position are tested; the orientation plays no part in the distance and
// speed checks.
bool finitePose(const TumPose& p) {
    return std::isfinite(p.t) && std::isfinite(p.p.x) && std::isfinite(p.p.y) && std::isfinite(p.p.z);
}

}  // namespace

std::string Screening::sparseText() const {
    std::string out;
    for (const SparseSegment& s : segments) {
        if (!out.empty()) out += ", ";
        out += formatFixed(s.t0, 0) + "-" + formatFixed(s.t1, 0) + " s";
    }
    return out;
}

const SparseSegment* Screening::near(double t) const {
    // Segments are in time order, so where two margins overlap the earlier one wins: with 12-30
    // and 34-50, t = 32 returns 12-30. The pointer aims into segments and is valid only while that
    // vector is unchanged.
    for (const SparseSegment& s : segments)
        if (s.t0 - 3 <= t && t <= s.t1 + 3) return &s;
    return nullptr;
}

namespace {

// The logs and sparse stretches of a screening, from every sweep's header
// time and point count.
void screenTimes(const std::vector<double>& headers, const std::vector<long long>& allCounts, Screening& out) {
    std::vector<double> dropped;
    // Times of dropped sweeps count from the first sweep of the input, empty or not, unlike
    // segment times.
    const double first = headers.empty() ? 0 : headers.front();
    for (size_t i = 0; i < headers.size(); ++i)
        if (allCounts[i] == 0) dropped.push_back(headers[i] - first);
    if (!dropped.empty()) {
        const std::string n = formatInt((long long)dropped.size());
        // The latest dropped sweep decides for the whole group: empty sweeps at 0.1, 0.2 and 40 s
        // are all reported by the second message, not as warm-up.
        if (*std::max_element(dropped.begin(), dropped.end()) <= 15) {
            elog("VARU: " + n + " message(s) LiDAR vide(s) écarté(s) (chauffe du capteur, premières secondes)");
        } else {
            std::string times;
            for (size_t i = 0; i < std::min<size_t>(8, dropped.size()); ++i) {
                if (i > 0) times += ", ";
                times += formatFixed(dropped[i], 1);
            }
            if (dropped.size() >= 9) times += "…";
            elog("VARU: " + n + " message(s) LiDAR SANS AUCUN RETOUR écarté(s) à t=" + times +
                 " s du scan — rien devant le capteur (eau, ciel, vide)");
        }
    }
    std::vector<double> keptTimes;
    std::vector<long long> counts;
    // Both vectors grow together, so index i names the same sweep in each.
    for (size_t i = 0; i < headers.size(); ++i)
        if (allCounts[i] != 0) keptTimes.push_back(headers[i]), counts.push_back(allCounts[i]);
    // Leaving here keeps globalMedian at 0 and the segments empty. It also guarantees that sorted
    // and keptTimes are not empty below.
    if (counts.size() <= 50) return;

    std::vector<long long> sorted = counts;
    std::sort(sorted.begin(), sorted.end());
    out.globalMedian = sorted[sorted.size() / 2];
    // A sweep is sparse below 40 % of the median, held within 50 to 600 points: a median of 1000
    // gives 400, 100 gives 50 instead of 40, and 20000 gives 600 instead of 8000.
    const long long threshold = std::clamp<long long>((long long)std::floor(0.4 * double(out.globalMedian)), 50, 600);
    const double t0 = keptTimes.front();
    long long firstI = -1, lastI = -1;
    // Ends the open run, if there is one, and resets the indices for the next. A run shorter than
    // 2 s leaves no segment and adds nothing to sparseTotal.
    auto clore = [&] {
        if (firstI >= 0) {
            const double a = keptTimes[size_t(firstI)] - t0, b = keptTimes[size_t(lastI)] - t0;
            if (b - a >= 2) {
                // The range runs from the first to the last sparse sweep, so denser sweeps bridged
                // in between count in the stretch's median too.
                std::vector<long long> seg(counts.begin() + firstI, counts.begin() + lastI + 1);
                std::sort(seg.begin(), seg.end());
                out.segments.push_back({a, b, seg[seg.size() / 2]});
                out.sparseTotal += b - a;
            }
        }
        firstI = lastI = -1;
    };
    for (size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] < threshold) {
            if (firstI < 0) firstI = (long long)i;
            lastI = (long long)i;
        } else if (firstI >= 0 && keptTimes[i] - keptTimes[size_t(lastI)] > 1) {
            // A dense sweep ends the run only when it comes more than 1 s after the last sparse
            // one. Sparse sweeps at 10.0 and 10.8 s with dense ones between them stay in one run.
            clore();
        }
    }
    // A run that lasts until the final sweep has no dense sweep after it to close it.
    clore();
    if (!out.segments.empty()) {
        std::string list;
        for (const SparseSegment& s : out.segments) {
            if (!list.empty()) list += ", ";
            list += formatFixed(s.t0, 0) + "-" + formatFixed(s.t1, 0) + " s (" + formatInt(s.med) + " pts/image)";
        }
        elog("VARU: retours LiDAR CLAIRSEMÉS pendant " + formatFixed(out.sparseTotal, 0) + " s : " + list +
             " — médiane du scan " + formatInt(out.globalMedian) +
             " points par image (le capteur ne voit presque rien : eau, ciel, vide) ; le SLAM peut y glisser");
    }
}

}  // namespace

Screening screenScans(const std::vector<LidarScan>& scans) {
    Screening out;
    out.input = &scans;
    std::vector<double> headers;
    std::vector<long long> counts;
    headers.reserve(scans.size()), counts.reserve(scans.size());
    for (const LidarScan& s : scans) headers.push_back(s.headerTime), counts.push_back((long long)s.x.size());
    // The count comes from x.size() and the copy below tests x.empty(), so kept() and the segments
    // rest on the same sweeps.
    if (std::find(counts.begin(), counts.end(), 0) != counts.end()) {
        out.dropped = true;
        for (const LidarScan& s : scans)
            if (!s.x.empty()) out.filtered.push_back(s);
    }
    screenTimes(headers, counts, out);
    return out;
}

Screening screenSweepTimes(const std::vector<double>& headers, const std::vector<long long>& counts) {
    Screening out;
    out.dropped = std::find(counts.begin(), counts.end(), 0) != counts.end();
    // Both vectors need the same length, one entry a sweep, because screenTimes reads them with a
    // shared index.
    screenTimes(headers, counts, out);
    return out;
}

void noticeFailureTime(double t, const Screening& screening) {
    // A negative time stands for no failure time, so no stretch is looked up.
    if (t < 0) return;
    if (const SparseSegment* s = screening.near(t)) Notice::set(rejectNotice(t, *s, screening.globalMedian));
}

bool trajectoryDiverged(const std::vector<TumPose>& primary, const std::vector<TumPose>* odometry,
                        const Screening& screening) {
    // No poses is not a divergence here, and the code below reads primary[0], front() and back().
    if (primary.empty()) return false;
    // This must come before the measurements: comparisons with NaN are false, so std::max would
    // skip a NaN distance and the limits would never trip.
    const bool finite = std::all_of(primary.begin(), primary.end(), finitePose) &&
                        (!odometry || std::all_of(odometry->begin(), odometry->end(), finitePose));
    if (!finite) {
        // No distance or speed can be measured on such a trajectory.
        elog("VARU: trajectoire INVRAISEMBLABLE (poses non finies) — résultat rejeté");
        return true;
    }
    double maxDist = 0, maxSpeed = 0;
    for (size_t i = 0; i < primary.size(); ++i) {
        maxDist = std::max(maxDist, norm(primary[i].p - primary[0].p));
        if (i > 0) {
            const double dt = primary[i].t - primary[i - 1].t;
            // Poses at most 1 ms apart, repeated or out of order give no speed, which avoids
            // dividing by zero or by a tiny step. They still count for maxDist.
            if (dt > 0.001) maxSpeed = std::max(maxSpeed, norm(primary[i].p - primary[i - 1].p) / dt);
        }
    }
    // Stays -1 when no odometry step exceeds 3 m/s. Otherwise it is the time of the pose just
    // before the first such step: 0.4 m in 0.1 s is 4 m/s and sets it.
    double slip = -1;
    if (odometry) {
        const auto& o = *odometry;
        for (size_t i = 1; i < o.size(); ++i) {
            const double dt = o[i].t - o[i - 1].t;
            if (dt > 0.001 && norm(o[i].p - o[i - 1].p) / dt > 3) {
                slip = o[i - 1].t - o[0].t;
                break;
            }
        }
    }
    if (maxDist > 2000 || maxSpeed > 15) {
        // With no slip found, the start of the scan is used both for the lookup and for the log.
        const double r = std::max(slip, 0.0);
        const SparseSegment* s = screening.near(r);
        std::string suffix;
        if (s)
            suffix = " — pendant un passage CLAIRSEMÉ (" + formatFixed(s->t0, 0) + "-" + formatFixed(s->t1, 0) + " s : " +
                     formatInt(s->med) + " points par image contre " + formatInt(screening.globalMedian) +
                     " en médiane : eau, ciel ou vide devant le capteur)";
        elog("VARU: trajectoire INVRAISEMBLABLE (jusqu'à " + formatFixed(maxDist, 0) + " m du départ, " +
             formatFixed(maxSpeed, 1) + " m/s) — odométrie divergée à t=" + formatFixed(r, 1) + " s du scan (sur " +
             formatFixed(primary.back().t - primary.front().t, 0) + " s), résultat rejeté" + suffix);
        if (s) Notice::set(rejectNotice(r, *s, screening.globalMedian));
        return true;
    }
    if (slip >= 0) {
        elog("VARU: odométrie à plus de 3 m/s à t=" + formatFixed(slip, 1) +
             " s du scan (impossible à pied) : glissement probable à cet instant — résultat gardé, à vérifier (rejet "
             "seulement au-delà de 15 m/s ou 2 km)");
        // Each stretch lasts at least 2 s, so 3 s takes one longer stretch or two short ones. A
        // slip has priority over the plain sparse notice below.
        if (screening.sparseTotal >= 3)
            Notice::set("slam_sparse_slip|" + screening.sparseText() + "|" + formatInt(screening.globalMedian) + "|" +
                        formatFixed(slip, 0));
        else
            Notice::set("slam_slip|" + formatFixed(slip, 0));
    } else if (screening.sparseTotal >= 3) {
        Notice::set("slam_sparse|" + screening.sparseText() + "|" + formatInt(screening.globalMedian));
    }
    return false;
}

}  // namespace talvex::VaruBridge

/*
 * Lifts or lowers the poses of a walk so that its revisits agree in height. verticalRestitch gets
 * its sample poses from verticalNodes, pairs the nodes that meet again, solves one correction per
 * node by least squares, and spreads the result over all poses by linear interpolation. The solve
 * is tried first and judged afterwards by verticalCorrectionAccepted, so a rejected correction
 * costs the full solve but leaves no trace. Each way out before that verdict returns the input as
 * it came, without a log line. verticalRestitch does not ask verticalRestitchWanted; that choice
 * belongs to the caller.
 */
#include "engine/extraction/vertical_restitch.h"

#include <algorithm>
#include <cmath>

#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"

namespace talvex::VaruBridge {

namespace {

struct Node {
    double T, x, y, z;
};

// Takes a copy, so sorting does not disturb the caller's list. An even count gives the upper
// middle value: 1, 2, 3, 4 gives 3. The list must not be empty, which the 20-pair minimum ensures.
double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

bool verticalRestitchWanted(bool fineIndoorProfile) {
    if (envIs("DODUZ_VERTICAL_RESTITCH", "0")) return false;
    if (envIs("DODUZ_VERTICAL_RESTITCH", "1")) return true;
    return !fineIndoorProfile;
}

std::vector<size_t> verticalNodes(const std::vector<TumPose>& traj) {
    if (traj.size() < 101) return {};
    const double t0 = traj.front().t;
    const double D = traj.back().t - t0;
    // Written as a negation so that a NaN duration is refused too. Passing it means N is at least
    // 120, so N - 1 below cannot be zero.
    if (!(D > 120)) return {};
    const size_t N = std::min<size_t>(size_t(std::floor(D)), 1200);
    std::vector<size_t> nodes(N);
    // k only moves forward, which needs poses in time order and makes the search one pass over the
    // walk.
    size_t k = 0;
    for (size_t j = 0; j < N; ++j) {
        const double tau = t0 + double(j) * D / double(N - 1);
        while (k + 1 < traj.size() && std::abs(traj[k + 1].t - tau) <= std::abs(traj[k].t - tau)) ++k;
        nodes[j] = k;
    }
    return nodes;
}

bool verticalCorrectionAccepted(double medianBefore, double medianAfter, double largestCorrection) {
    return medianAfter < 0.5 * medianBefore && largestCorrection > 0.3;
}

std::vector<TumPose> verticalRestitch(const std::vector<TumPose>& traj) {
    const std::vector<size_t> poseOfNode = verticalNodes(traj);
    if (poseOfNode.empty()) return traj;
    const size_t N = poseOfNode.size();
    std::vector<Node> nodes(N);
    for (size_t j = 0; j < N; ++j) {
        const TumPose& p = traj[poseOfNode[j]];
        nodes[j] = {p.t, p.p.x, p.p.y, p.p.z};
        // A broken pose would make the medians meaningless: leave the walk alone.
        if (!std::isfinite(p.t) || !std::isfinite(p.p.x) || !std::isfinite(p.p.y) || !std::isfinite(p.p.z))
            return traj;
    }

    // Compares squared distances, 2.25 being 1.5 squared. The work is quadratic, at most 719,400
    // comparisons for 1200 nodes.
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t a = 0; a < N; ++a)
        for (size_t b = a + 1; b < N; ++b) {
            const double dx = nodes[a].x - nodes[b].x, dy = nodes[a].y - nodes[b].y;
            if (nodes[b].T - nodes[a].T > 60 && dx * dx + dy * dy < 2.25) pairs.emplace_back(a, b);
        }
    if (pairs.size() < 20) return traj;

    std::vector<double> mismatch;
    mismatch.reserve(pairs.size());
    for (auto [a, b] : pairs) mismatch.push_back(std::abs(nodes[a].z - nodes[b].z));
    const double before = medianOf(mismatch);
    if (!(before > 0.5)) return traj;

    // Normal equations of the chain (weight 400), the pairs (weight 1) and the
    // anchor of the first node (weight 10000), solved by Gauss-Seidel.
    constexpr double kChain = 400, kAnchor = 10000;
    std::vector<double> diag(N, 1e-9), rhs(N, 0.0), c(N, 0.0);
    std::vector<std::vector<size_t>> partners(N);
    for (size_t j = 0; j < N; ++j) {
        if (j > 0) diag[j] += kChain;
        if (j + 1 < N) diag[j] += kChain;
    }
    diag[0] += kAnchor;
    // A pair asks for c[a] - c[b] = z[b] - z[a]. With heights 0 and 2, d is 2: a is pulled up and
    // b down. The chain and the anchor aim at zero, so they add nothing to rhs.
    for (auto [a, b] : pairs) {
        diag[a] += 1;
        diag[b] += 1;
        const double d = nodes[b].z - nodes[a].z;
        rhs[a] += d;
        rhs[b] -= d;
        partners[a].push_back(b);
        partners[b].push_back(a);
    }
    // Updates in place: node j already sees this sweep's values of lower nodes and the previous
    // sweep's values of higher ones.
    for (int sweep = 0; sweep < 4000; ++sweep) {
        for (size_t j = 0; j < N; ++j) {
            double s = rhs[j];
            if (j > 0) s += kChain * c[j - 1];
            if (j + 1 < N) s += kChain * c[j + 1];
            for (size_t p : partners[j]) s += c[p];
            c[j] = s / diag[j];
        }
    }

    for (size_t i = 0; i < pairs.size(); ++i) {
        auto [a, b] = pairs[i];
        mismatch[i] = std::abs((nodes[a].z + c[a]) - (nodes[b].z + c[b]));
    }
    const double after = medianOf(mismatch);
    double largest = 0;
    for (double v : c) largest = std::max(largest, std::abs(v));
    if (!verticalCorrectionAccepted(before, after, largest)) return traj;

    elog("recollage vertical : " + formatInt((long long)pairs.size()) + " revisites · Δz médian " +
         formatFixed(before, 1) + " m → " + formatFixed(after, 2) + " m (correction max " + formatFixed(largest, 1) +
         " m)");

    std::vector<TumPose> out = traj;
    // i is kept from pose to pose because times ascend, and it stops at N - 2 so that i + 1 stays
    // a valid node.
    size_t i = 0;
    for (TumPose& p : out) {
        const double t = p.t;
        double corr;
        if (t > nodes[N - 1].T) {
            corr = c[N - 1];
        } else if (t < nodes[0].T) {
            corr = c[0];
        } else {
            while (i + 1 < N - 1 && t > nodes[i + 1].T) ++i;
            const double span = nodes[i + 1].T - nodes[i].T;
            // Two nodes can pick the same pose where poses are sparse, which leaves no span to
            // divide by.
            if (span == 0) {
                corr = c[i];
            } else {
                const double s = std::clamp((t - nodes[i].T) / span, 0.0, 1.0);
                corr = c[i] + (c[i + 1] - c[i]) * s;
            }
        }
        p.p.z += corr;
    }
    return out;
}

}  // namespace talvex::VaruBridge

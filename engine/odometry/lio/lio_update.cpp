#include <cmath>
#include <limits>
#include <cstdio>
#include <string>

#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/odometry/lio/lio_odometry.h"

namespace talvex {

using namespace lio;

namespace {

// Diagnostic lines go to standard output, each in one write.
void printLine(std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

bool LioOdometry::trace() {
    static const bool on = envIs("DODUZ_LIO_TRACE", "1");
    return on;
}

bool LioOdometry::dbg() {
    static const bool on = envIs("DODUZ_LIO_DEBUG", "1");
    return on;
}

LioOdometry::PlaneRow LioOdometry::planeRow(const Mat3& R, const Vec3& p, const Vec3& q, const Vec3& m,
                                            const Vec3& n) {
    PlaneRow row;
    row.r = dot(n, R.apply(q) + p - m);
    const Vec3 jr = cross(q, R.transpose().apply(n));
    row.J[0] = jr.x;
    row.J[1] = jr.y;
    row.J[2] = jr.z;
    row.J[3] = n.x;
    row.J[4] = n.y;
    row.J[5] = n.z;
    return row;
}

// The few nearest map points of one point's last full search, copied so
// that later passes of the same update touch no map memory. While the point
// stays in the voxel it was searched from (so a search sees the same
// neighbourhood) and has moved by `moved`, every other stored point of the
// neighbourhood is at least the farthest kept distance minus `moved` away; a
// kept candidate clearly nearer than that and than the other kept ones is
// what the search would return. The map does not change during an update.
struct LioOdometry::Match {
    static constexpr int kKept = 4;
    Vec3 w;                 // where the point stood
    int64_t key = 0;        // its voxel
    bool searched = false;
    int kept = 0;           // candidates found (fewer: the whole neighbourhood)
    Vec3 point[kKept];
    int32_t slot[kKept] = {};
    double farthest = 0;    // distance of the last kept candidate
    int32_t normalSlot = -1;  // voxel whose normal is held below
    bool hasNormal = false;
    Vec3 normal;
};

int LioOdometry::nearestFor(const Vec3& w, double maxDist2, Match& m) {
    const std::optional<int64_t> key = map.keyOf(w);
    if (!key) {
        m.searched = false;
        return -1;  // not representable: the search finds nothing
    }
    // Relative margin far above the rounding of the squared distances; a
    // choice closer than that to a tie or to the distance limit is searched
    // again.
    constexpr double kSlack = 1e-9;
    if (m.searched && *key == m.key) {
        if (m.kept == 0) return -1;  // the same empty neighbourhood
        double best = std::numeric_limits<double>::infinity(), second = best;
        int at = -1;
        for (int k = 0; k < m.kept; ++k) {
            const Vec3 d = m.point[k] - w;
            const double d2 = d.x * d.x + d.y * d.y + d.z * d.z;
            if (d2 < best) {
                second = best;
                best = d2;
                at = k;
            } else if (d2 < second) {
                second = d2;
            }
        }
        // Any point not kept is at least this far.
        const double others = m.kept < Match::kKept ? std::numeric_limits<double>::infinity()
                                                    : std::max(0.0, m.farthest - norm(w - m.w));
        if (best < std::min(second, others * others) * (1 - kSlack)) {
            if (best < maxDist2 * (1 - kSlack)) return at;
            if (best > maxDist2 * (1 + kSlack)) return -1;
        }
    }
    VoxelHashMap::Candidate near[Match::kKept];
    const int found = map.findNearestK(w, Match::kKept, near);
    m.w = w;
    m.key = *key;
    m.searched = true;
    m.kept = found;
    for (int k = 0; k < found; ++k) {
        m.point[k] = near[k].point;
        m.slot[k] = near[k].slot;
    }
    m.farthest = found > 0 ? std::sqrt(near[found - 1].d2) : 0;
    return found > 0 && near[0].d2 < maxDist2 ? 0 : -1;
}

int64_t LioOdometry::buildNormalEquations(const NominalState& x, const std::vector<Vec3>& source,
                                          std::vector<Match>& matches, double sigma2, double kScale, double H[36],
                                          double b[6]) {
    for (int k = 0; k < 36; ++k) H[k] = 0;
    for (int k = 0; k < 6; ++k) b[k] = 0;
    const double maxDist2 = config.maxCorrDistance * config.maxCorrDistance;
    matches.resize(source.size());
    int64_t count = 0;
    for (size_t at = 0; at < source.size(); ++at) {
        const Vec3& q = source[at];
        Match& m = matches[at];
        const int k = nearestFor(x.R.apply(q) + x.p, maxDist2, m);
        if (k < 0) continue;
        if (m.normalSlot != m.slot[k]) {
            const Vec3* n = map.slotNormal(m.slot[k]);
            m.normalSlot = m.slot[k];
            m.hasNormal = n != nullptr;
            if (n) m.normal = *n;
        }
        if (!m.hasNormal) continue;
        const Vec3& n = m.normal;
        ++count;
        const PlaneRow row = planeRow(x.R, x.p, q, m.point[k], n);
        const double r = row.r;
        const double a = std::fabs(r);
        const double huber = a <= kScale ? 1.0 : kScale / a;
        const double weight = (1 + config.lioVerticalBoost * std::fabs(n.z)) * huber / sigma2;
        const double* J = row.J;
        for (int i = 0; i < 6; ++i) {
            const double wi = weight * J[i];
            b[i] += wi * r;
            for (int j = i; j < 6; ++j) H[i * 6 + j] += wi * J[j];
        }
    }
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < i; ++j) H[i * 6 + j] = H[j * 6 + i];
    return count;
}

void LioOdometry::iteratedUpdate(LioFilter& filter, const std::vector<Vec3>& source, double sigma2,
                                 double kScale) {
    const std::optional<Matrix> Pinv = invSPD(filter.P, kDim);
    if (!Pinv) {
        if (LioOdometry::dbg() && LioOdometry::dbgCount < 5) {
            printLine("  [LIO] invSPD(P) ÉCHEC");
            ++LioOdometry::dbgCount;
        }
        return;
    }
    auto withMeasurement = [&](const double H[36]) {
        Matrix A = *Pinv;
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 6; ++j) A[size_t(i) * kDim + size_t(j)] += H[i * 6 + j];
        return A;
    };

    const NominalState x0 = filter.x;
    std::vector<Match> matches;
    double H[36], b[6];
    for (int64_t it = 1; it <= config.maxIESKFIters; ++it) {
        const int64_t count = buildNormalEquations(filter.x, source, matches, sigma2, kScale, H, b);
        const Matrix A = withMeasurement(H);
        const ErrorState dx = filter.x.boxminus(x0);
        std::vector<double> rhs = matVec(*Pinv, std::vector<double>(dx.begin(), dx.end()), kDim);
        for (double& v : rhs) v = -v;
        for (int k = 0; k < 6; ++k) rhs[size_t(k)] -= b[k];
        LioOdometry::lastMatched = count;
        const std::optional<std::vector<double>> delta = solveSPDn(A, rhs, kDim);
        if (!delta) break;
        const std::vector<double>& d = *delta;
        if (LioOdometry::dbg() && LioOdometry::dbgCount < 8) {
            printLine("  [LIO] Htr[3,3]=" + formatFixed(H[3 * 6 + 3], 1) + " rhs[3]=" + formatFixed(rhs[3], 4) +
                      " δp=(" + formatFixed(d[3], 4) + "," + formatFixed(d[4], 4) + "," + formatFixed(d[5], 4) +
                      ") δv=(" + formatFixed(d[6], 3) + "," + formatFixed(d[7], 3) + "," + formatFixed(d[8], 3) +
                      ")");
            ++LioOdometry::dbgCount;
        }
        filter.x.boxplus(d);
        double n2 = 0;
        for (double v : d) n2 += v * v;
        if (std::sqrt(n2) < 0.0001) break;
    }

    // Posterior covariance from the information at the final state.
    buildNormalEquations(filter.x, source, matches, sigma2, kScale, H, b);
    if (std::optional<Matrix> post = invSPD(withMeasurement(H), kDim)) {
        filter.P = std::move(*post);
        matSymmetrize(filter.P, kDim);
    }
}

}  // namespace talvex

/*
 * Removes outliers from a point cloud, pulls the remaining points towards the plane of their
 * neighbours, and separately stretches 8-bit intensities over the full range. denoise indexes the
 * points in cells, gives each point a default fate, lets judgeNeighbourhoods overwrite those
 * fates, and then builds a new cloud from the kept points. Neighbourhoods are read from the index
 * and results go to separate arrays, so no decision sees an already moved point. The counts of the
 * latest run sit in one mutex-guarded global that lastStats copies out. stretchIntensity shares
 * none of this and edits its cloud in place.
 */
#include <algorithm>
#include <cmath>
#include <mutex>

#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/filters/cell_index.h"
#include "engine/core/filters/cloud_filters.h"

namespace talvex::CloudFilters {

namespace {

std::mutex gStatsLock;
Stats gLastStats;

// One slot for the whole process: the latest run to finish overwrites it, so read it before
// starting another.
void setLastStats(const Stats& s) {
    std::lock_guard<std::mutex> g(gStatsLock);
    gLastStats = s;
}

// Widens the automatic radius of four point spacings: level 0 or below keeps 4, level 1 gives 5.6,
// and level 2 or above gives 10.
double levelFactor(int64_t level) {
    if (level <= 0) return 1.0;
    if (level == 1) return 1.4;
    return 2.5;
}

enum Outcome : uint8_t { unchanged, outlier, isolatedPoint, smoothedPoint };

}  // namespace

Stats lastStats() {
    std::lock_guard<std::mutex> g(gStatsLock);
    return gLastStats;
}

namespace {

// What the pass decides per point: its position after smoothing, whether it
// stays, what happened to it and how far it moved.
struct PointFates {
    // Interleaved x, y, z: point i occupies 3i to 3i + 2. All four arrays are indexed by the
    // cloud's point number, not by the index's cell order.
    std::vector<float> moved;
    std::vector<uint8_t> keep, outcome;
    // Stays 0 unless the point was smoothed, in the cloud's length unit.
    std::vector<double> shift;
};

PointFates startingFates(const PointCloud& cloud, const PointCellIndex& index, int64_t minNeighbors,
                         bool removeIsolated) {
    const int64_t n = cloud.count();
    PointFates f;
    f.moved.resize(3 * size_t(n));
    f.keep.assign(size_t(n), 1);
    f.outcome.assign(size_t(n), unchanged);
    f.shift.assign(size_t(n), 0.0);
    // Starting from the input position means a point that is skipped later comes out exactly where
    // it was.
    for (int64_t i = 0; i < n; ++i) {
        f.moved[3 * size_t(i)] = cloud.x[size_t(i)];
        f.moved[3 * size_t(i) + 1] = cloud.y[size_t(i)];
        f.moved[3 * size_t(i) + 2] = cloud.z[size_t(i)];
    }
    // A point with a non-finite coordinate is in no cell: it has no neighbour.
    if (index.pointCount() < n && minNeighbors > 0)
        for (int64_t i = 0; i < n; ++i)
            if (!std::isfinite(f.moved[3 * size_t(i)]) || !std::isfinite(f.moved[3 * size_t(i) + 1]) ||
                !std::isfinite(f.moved[3 * size_t(i) + 2])) {
                // The neighbourhood pass never visits these points, so their fate has to be
                // settled here, by the same rule it applies to sparse points.
                f.outcome[size_t(i)] = isolatedPoint;
                if (removeIsolated) f.keep[size_t(i)] = 0;
            }
    return f;
}

struct LocalPlane {
    double planarity, variance;
};

// Planarity is the smoothing weight, 0 for no plane and 1 for a perfect one; variance is the
// squared spread across the plane.
LocalPlane localPlane(const Eigenpair& e, double cxx, double cyy, double czz) {
    const double trace = cxx + cyy + czz;
    LocalPlane l;
    if (e.axisAligned) {
        l.variance = e.lambdaMin;
        // A flat patch has a smallest eigenvalue of 0 and scores 1; three equal eigenvalues are
        // each a third of the trace and score 0.
        l.planarity = trace > 0 ? 1 - 3 * e.lambdaMin / trace : 0;
    } else {
        l.variance = std::max(e.lambdaMin, 0.0);
        // The trace is the sum of the eigenvalues, so the middle one follows by subtraction.
        // Eigenvalues 4, 3 and 1 give (3 - 1) / 4 = 0.5; along a line the middle one is close to
        // the smallest and the result is near 0.
        const double mid = trace - e.lambdaMax - e.lambdaMin;
        l.planarity = e.lambdaMax > 1e-18 ? std::clamp((mid - e.lambdaMin) / e.lambdaMax, 0.0, 1.0) : 0.0;
    }
    // std::clamp lets a NaN through, so it is caught here.
    if (std::isnan(l.planarity)) l.planarity = 0;
    return l;
}

void judgeNeighbourhoods(const PointCellIndex& index, double radius, int64_t minNeighbors, double sigmaCut,
                         double strength, bool removeIsolated, PointFates& f) {
    const double r2 = radius * radius;
    // The callback writes only to the entries of its own point, so the order in which
    // neighbourhoods are visited does not affect the result.
    forEachNeighbourhood(index, r2, [&](int32_t pos, const float* p, const Neighbourhood& nb) {
        // pos counts in the index's cell order; pointAt turns it into the cloud's point number
        // used by the fates.
        const size_t i = size_t(index.pointAt(pos));
        if (nb.k < minNeighbors) {
            f.outcome[i] = isolatedPoint;
            if (removeIsolated) f.keep[i] = 0;
            return;
        }
        double cxx, cyy, czz, cxy, cxz, cyz;
        nb.covariance(cxx, cyy, czz, cxy, cxz, cyz);
        const Eigenpair e = smallestEigenpair(cxx, cyy, czz, cxy, cxz, cyz);
        // Without a usable normal the point keeps its default fate: kept, unmoved and counted
        // nowhere.
        if (e.degenerate) return;
        const LocalPlane plane = localPlane(e, cxx, cyy, czz);

        // p - m is minus the mean offset of the neighbours.
        double m[3];
        nb.meanOffset(m);
        // Signed distance from the point to the plane through the neighbours' mean, along the
        // normal.
        const double d = -(e.u[0] * m[0] + e.u[1] * m[1] + e.u[2] * m[2]);
        const double spread = plane.variance > 0 ? std::sqrt(plane.variance) : 0.0;
        // The 1e-4 floor stops a nearly perfect plane from rejecting tiny deviations: with
        // sigmaCut 1 and no spread, the cut is still 3e-4.
        if (std::fabs(d) > 3 * sigmaCut * std::max(1e-4, spread)) {
            f.outcome[i] = outlier;
            f.keep[i] = 0;
            return;
        }
        const double w = plane.planarity * strength;
        if (w > 0.01) {
            // A weight of 1 puts the point on the plane; 0.5 takes it halfway. Movement is along
            // the normal, never sideways.
            for (int a = 0; a < 3; ++a) f.moved[3 * i + size_t(a)] = float(double(p[a]) - e.u[a] * (d * w));
            f.shift[i] = std::fabs(d) * w;
            f.outcome[i] = smoothedPoint;
        }
    });
}

struct Tally {
    int64_t outliers = 0, isolated = 0, smoothed = 0;
    double shiftSum = 0;
};

PointCloud keptPoints(const PointCloud& cloud, const PointFates& f, Tally& tally) {
    const int64_t n = cloud.count();
    const bool withIntensity = cloud.hasIntensity(), withColor = cloud.hasColor();
    const bool withTime = cloud.time.size() == size_t(n);
    const size_t kept = size_t(std::count(f.keep.begin(), f.keep.end(), uint8_t(1)));
    std::vector<float> X, Y, Z, T;
    std::vector<uint8_t> I, R, G, B;
    X.reserve(kept);
    Y.reserve(kept);
    Z.reserve(kept);
    if (withIntensity) I.reserve(kept);
    if (withColor) {
        R.reserve(kept);
        G.reserve(kept);
        B.reserve(kept);
    }
    if (withTime) T.reserve(kept);
    for (size_t i = 0; i < size_t(n); ++i) {
        // Counted before the keep test, so isolated points are tallied whether they stay or go.
        if (f.outcome[i] == isolatedPoint) ++tally.isolated;
        if (f.outcome[i] == outlier) ++tally.outliers;
        if (!f.keep[i]) continue;
        if (f.outcome[i] == smoothedPoint) {
            ++tally.smoothed;
            tally.shiftSum += f.shift[i];
        }
        X.push_back(f.moved[3 * i]);
        Y.push_back(f.moved[3 * i + 1]);
        Z.push_back(f.moved[3 * i + 2]);
        if (withIntensity) I.push_back(cloud.intensity[i]);
        if (withColor) {
            R.push_back(cloud.red[i]);
            G.push_back(cloud.green[i]);
            B.push_back(cloud.blue[i]);
        }
        if (withTime) T.push_back(cloud.time[i]);
    }
    // No normals are passed on: they described the surface before smoothing.
    PointCloud result(std::move(X), std::move(Y), std::move(Z), std::move(I), std::move(R),
                      std::move(G), std::move(B));
    result.time = std::move(T);
    // Positions stay in the input's local frame, so its georeference still holds.
    result.copyFrameFrom(cloud);
    return result;
}

void reportDenoise(int64_t n, const PointCloud& result, const Tally& t) {
    const double meanShiftMm = t.smoothed > 0 ? t.shiftSum / double(t.smoothed) * 1000 : 0.0;
    // Initialised by position: total, outliers, smoothed, isolated, mean shift. The outlier count
    // does not include isolated points, even when those were dropped.
    setLastStats({n, t.outliers, t.smoothed, t.isolated, meanShiftMm});
    const double spacingMm = medianSpacing(result, 3000) * 1000;
    // A mean shift of 0.8 mm at a median spacing of 10 mm reads as 8 %.
    const double percent = spacingMm > 0 ? meanShiftMm / spacingMm * 100 : 0.0;
    elog("Filtres : " + formatInt(n) + " → " + formatInt(result.count()) + " points · " +
         formatInt(t.outliers) + " aberrants, " + formatInt(t.isolated) + " isolés (intacts), " +
         formatInt(t.smoothed) + " lissés · déplacement moyen " + formatFixed(meanShiftMm, 1) +
         " mm (" + formatFixed(percent, 0) +
         " % de l'espacement — au-delà de ~50 % on ne débruite plus, on remodèle)");
}

}  // namespace

PointCloud denoise(const PointCloud& cloud, double radius, int64_t minNeighbors, double sigmaCut,
                   double strength, bool removeIsolated, int64_t level) {
    const int64_t n = cloud.count();
    // Returns a full copy, normals included, and resets the statistics so that they do not
    // describe an earlier run.
    auto nothingToDo = [&] {
        setLastStats({n, 0, 0, 0, 0.0});
        return cloud;
    };
    if (n <= 1000) return nothingToDo();
    // Written as a negation so that NaN also selects the automatic radius.
    if (!(radius > 0)) radius = medianSpacing(cloud, 3000) * 4 * levelFactor(level);
    // The automatic radius can still be unusable, for instance 0 when the median spacing is 0; an
    // infinite radius from the caller also ends here.
    if (!(radius > 0) || !std::isfinite(radius)) return nothingToDo();

    const PointCellIndex index(cloud, radius);
    PointFates fates = startingFates(cloud, index, minNeighbors, removeIsolated);
    judgeNeighbourhoods(index, radius, minNeighbors, sigmaCut, strength, removeIsolated, fates);
    Tally tally;
    PointCloud result = keptPoints(cloud, fates, tally);
    reportDenoise(n, result, tally);
    return result;
}

void stretchIntensity(PointCloud& cloud, double loPct, double hiPct) {
    const int64_t n = cloud.count();
    if (n == 0 || !cloud.hasIntensity()) return;
    int64_t histogram[256] = {};
    for (size_t i = 0; i < size_t(n); ++i) ++histogram[cloud.intensity[i]];
    auto percentile = [&](double pct) -> int {
        // Number of points that must lie at or below the returned value. For 25600 points evenly
        // spread over 256 values, 2 % is 512; values 0 to 4 hold 500 and value 5 brings 600, so
        // the result is 5.
        const double t = std::trunc(double(n) * pct / 100);
        if (!(t > 0)) return 0;  // also a NaN percent
        int64_t cumulative = 0;
        for (int v = 0; v < 256; ++v) {
            cumulative += histogram[v];
            if (double(cumulative) >= t) return v;
        }
        // Reached when the percentage is above 100 and the target exceeds the point count.
        return 255;
    };
    const int lo = percentile(loPct), hi = percentile(hiPct);
    // Also keeps hi - lo positive for the divisions below.
    if (lo >= hi) {
        elog("intensité : dynamique nulle, étirement ignoré");
        return;
    }
    // With 256 possible inputs, the mapping is worked out once per value instead of once per
    // point.
    uint8_t table[256];
    for (int v = 0; v < 256; ++v)
        table[v] = uint8_t(std::clamp(double(v - lo) / double(hi - lo) * 255.0, 0.0, 255.0));
    for (uint8_t& value : cloud.intensity) value = table[value];
    elog("Intensité étirée : [" + formatInt(lo) + ", " + formatInt(hi) + "] → [0, 255] (contraste ×" +
         formatFixed(255.0 / double(hi - lo), 1) + ")");
}

}  // namespace talvex::CloudFilters

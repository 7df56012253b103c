/*
 * Joins groups of stations on different storeys through the staircase between two stations that
 * follow each other in the list. linkLevels picks the pairs, asks its steps for a seed correction
 * and for the surfels moved by it, and hands both to judgeLevel. That one refines the seed in
 * stages: a coarse grid of horizontal shifts, a fine grid about its peak, then yaw, then height.
 * Stair and storey scores are multiplied throughout the horizontal and yaw search, so a position
 * must suit both. An accepted correction moves the second station's whole group, and all
 * corrections of a pair turn about the same centre.
 */
#include "engine/stations/level_link.h"

#include <algorithm>
#include <cmath>

#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "engine/stations/group_link.h"

namespace talvex::StRegistration {

namespace {

constexpr double kDegree = 3.14159265358979323846 / 180;

std::string percent(double v) { return formatFixed(v * 100, 0) + " %"; }

// The row for a pair given up before the final verdict: no residual or condition was measured, so
// they are set to 100 cm and 0. Stations are numbered from 1 here, so l stands for index l - 1 and
// l + 1 for index l.
StLink refusedRow(int64_t l, double overlap, const StRigid4& correction, const std::string& reason) {
    return {l, l + 1, false, overlap, 100, 0, {correction.yaw, correction.t.x, correction.t.y, correction.t.z}, reason};
}

// Works on a copy, because a refused pair must leave the stations' own samples where they were.
// Only the points move; the other fields of each sample are kept.
std::vector<StSample> movedSamples(const std::vector<StSample>& samples, const StRigid4& r, const Vec3& c) {
    std::vector<StSample> out = samples;
    for (StSample& s : out) s.p = transformPoint(s.p, r, c);
    return out;
}

}  // namespace

// Keeps one surfel in k, with k rounded down, so n is a target and not a cap: 3000 surfels for n =
// 1200 give k = 2 and 1500 kept, and 2399 give k = 1 and all are kept. Lists shorter than n stay
// whole, an empty one stays empty, and n = 0 keeps just the first surfel.
std::vector<StSurfel> thinSurfels(const std::vector<StSurfel>& surfels, size_t n) {
    const size_t k = std::max<size_t>(1, n == 0 ? surfels.size() : surfels.size() / n);
    std::vector<StSurfel> out;
    for (size_t i = 0; i < surfels.size(); i += k) out.push_back(surfels[i]);
    return out;
}

namespace {

// The fixed level's stair, tread and storey surfels in grids, the moving
// level's thinned, and the pivot.
struct LevelScenes {
    const StSurfelGrid gridV, gridH, gridF;
    const std::vector<StSurfel> movingV, movingF, movingH;
    const Vec3 c;
};

// The stair and storey scores at the fine tolerances, each over its coarse maximum.
double fineScore(const LevelScenes& m, double yaw, const Vec3& t, double S, double F) {
    // Dividing by S and F puts both scores on a like scale before they are multiplied; both must
    // be above zero, which judgeLevel checks before it gets here. The product is zero as soon as
    // either part finds no match.
    return fraction(m.movingV, m.gridV, yaw, t, m.c, 0.12, 0.04) / S *
           (fraction(m.movingF, m.gridF, yaw, t, m.c, 0.15, 0.05) / F);
}

// The coarse grid's scores, x outer and y inner.
struct CoarseScores {
    // stair and storey are indexed as x index × offsets.size() + y index; coarsePeak decodes its
    // cells in the same way.
    std::vector<double> offsets, stair, storey;
};

// Each cell scored on its own, so the cells are shared out between workers.
CoarseScores coarseScores(const LevelScenes& sc) {
    CoarseScores g;
    // Offsets run from -1 m to +1 m in steps of 0.1 m, 21 in all. The limit of 1.0001 keeps the
    // last one in when the sum is rounded slightly above 1.
    for (int i = 0; -1 + i * 0.1 <= 1.0001; ++i) g.offsets.push_back(-1 + i * 0.1);
    const size_t m = g.offsets.size();
    g.stair.resize(m * m);
    g.storey.resize(m * m);
    // The vectors have their full size before the workers start and each worker writes only its
    // own cells, so no lock is needed.
    parallelFor(int64_t(m * m), [&](int64_t begin, int64_t end) {
        for (int64_t k = begin; k < end; ++k) {
            // Cell 220 of the 441 is 10 × 21 + 10, the zero shift in the middle. Yaw and height
            // stay at the seed's values in this search.
            const Vec3 t{g.offsets[size_t(k) / m], g.offsets[size_t(k) % m], 0};
            g.stair[size_t(k)] = fraction(sc.movingV, sc.gridV, 0, t, sc.c, 0.18, 0.05);
            g.storey[size_t(k)] = fraction(sc.movingF, sc.gridF, 0, t, sc.c, 0.22, 0.06);
        }
    });
    return g;
}

// The peak of the normalised product, and the best score more than two cells from it.
struct CoarsePeak {
    // px and py are indices into offsets, not metres.
    int64_t px, py;
    double peak, second, sharpness;
};

CoarsePeak coarsePeak(const CoarseScores& g, double S, double F) {
    const size_t m = g.offsets.size();
    std::vector<double> combined(m * m);
    size_t peakAt = 0;
    for (size_t k = 0; k < m * m; ++k) {
        combined[k] = (g.stair[k] / S) * (g.storey[k] / F);
        // Strictly greater, so the first of several equal cells is kept and the result is the same
        // on each run.
        if (combined[k] > combined[peakAt]) peakAt = k;
    }
    CoarsePeak p;
    p.peak = combined[peakAt];
    p.px = int64_t(peakAt / m);
    p.py = int64_t(peakAt % m);
    p.second = 0;
    // The 5 × 5 cells around the peak, 0.2 m to each side, are left out. They are the slopes of
    // the same peak, and counting them would make even a clear peak look doubtful.
    for (size_t k = 0; k < m * m; ++k)
        if (std::abs(int64_t(k / m) - p.px) > 2 || std::abs(int64_t(k % m) - p.py) > 2)
            p.second = std::max(p.second, combined[k]);
    // A peak of 0.9 with 0.3 as the next best gives 3. The floor of 1e-9 avoids a division by zero
    // when nothing else scores.
    p.sharpness = p.peak / std::max(p.second, 1e-9);
    return p;
}

// Fine grid about the peak with the tighter tolerances.
Vec3 fineOffset(const LevelScenes& sc, double x0, double y0, double S, double F) {
    std::vector<double> fx, fy;
    // 13 values from -0.15 m to +0.15 m about the peak in steps of 0.025 m, which reaches past the
    // neighbouring coarse cells. The small excess in the limit again guards the last value against
    // rounding.
    for (int i = 0; x0 - 0.15 + i * 0.025 <= x0 + 0.1501; ++i) fx.push_back(x0 - 0.15 + i * 0.025);
    for (int i = 0; y0 - 0.15 + i * 0.025 <= y0 + 0.1501; ++i) fy.push_back(y0 - 0.15 + i * 0.025);
    std::vector<double> fine(fx.size() * fy.size());
    parallelFor(int64_t(fine.size()), [&](int64_t begin, int64_t end) {
        for (int64_t k = begin; k < end; ++k) {
            const Vec3 t{fx[size_t(k) / fy.size()], fy[size_t(k) % fy.size()], 0};
            fine[size_t(k)] = fineScore(sc, 0, t, S, F);
        }
    });
    // Starting below zero lets the first cell win even if all scores are 0. The best is sought
    // after the parallel part and in index order, so ties do not depend on how the work was shared
    // out.
    double best = -1;
    Vec3 offset;
    for (size_t k = 0; k < fine.size(); ++k)
        if (fine[k] > best) {
            best = fine[k];
            offset = {fx[k / fy.size()], fy[k % fy.size()], 0};
        }
    return offset;
}

// Tries 25 yaws from -3° to +3° around the seed's, in steps of 0.25°, with the horizontal shift
// already fixed. On equal scores the lowest yaw is kept.
double bestYaw(const LevelScenes& sc, const Vec3& offset, double S, double F) {
    double yawBest = -1, psi = 0;
    for (int i = 0; i < 25; ++i) {
        const double yaw = (-3 + 0.25 * i) * kDegree;
        const double v2 = fineScore(sc, yaw, offset, S, F);
        if (v2 > yawBest) {
            yawBest = v2;
            psi = yaw;
        }
    }
    return psi;
}

// Uses the treads alone: a vertical face slides along itself when the height changes and says
// little about it, while a horizontal one leaves its counterpart at once. Heights run from -0.30 m
// to +0.30 m in steps of 0.025 m.
double bestHeight(const LevelScenes& sc, double psi, const Vec3& offset) {
    double heightBest = -1, z = 0;
    for (int i = 0; i < 25; ++i) {
        const double dz = -0.30 + 0.025 * i;
        const double v2 = fraction(sc.movingH, sc.gridH, psi, {offset.x, offset.y, dz}, sc.c, 0.12, 0.03);
        if (v2 > heightBest) {
            heightBest = v2;
            z = dz;
        }
    }
    return z;
}

LevelVerdict levelVerdict(int64_t l, const StRigid4& seed, const StRigid4& total, double S, double F,
                          const CoarsePeak& p) {
    auto deg = [](double rad, int decimals) { return formatFixed(rad / kDegree, decimals); };
    auto triple = [](const Vec3& t) {
        return "(" + formatFixed(t.x, 2) + " " + formatFixed(t.y, 2) + " " + formatFixed(t.z, 2) + ")";
    };
    elog("stations : raccord d'étage " + formatInt(l) + "→" + formatInt(l + 1) + " — amorce lacet " + deg(seed.yaw, 1) +
         "° t=" + triple(seed.t) + " ; escalier max " + formatFixed(S, 2) + ", étages max " + formatFixed(F, 2) +
         ", pic " + formatFixed(p.peak, 2) + " / 2e " + formatFixed(p.second, 2) + " (netteté " +
         formatFixed(p.sharpness, 1) + ") ; total lacet " + deg(total.yaw, 1) + "° t=" + triple(total.t));
    LevelVerdict v;
    // The height and yaw limits apply to the total, seed included: a seed of 0.40 m and a
    // refinement of 0.25 m make 0.65 m and are refused. The yaw limit is 30° in radians. The stair
    // score needs 0.25 here, more than the 0.2 that let the search go on.
    v.accepted = p.sharpness >= 2 && S >= 0.25 && std::abs(total.t.z) <= 0.6 &&
                 std::abs(total.yaw) <= 0.5235987755982988;
    v.total = total;
    const std::string reason =
        v.accepted ? "raccord d'étage : escalier " + percent(S) + " + étages " + percent(F) + ", pic net (×" +
                         formatFixed(p.sharpness, 1) + "), Δz " + formatFixedSigned(total.t.z, 2) + " m"
                   : "raccord d'étage non confirmé : pic ×" + formatFixed(p.sharpness, 1) + " (escalier " +
                         percent(S) + ", étages " + percent(F) + ", Δz " + formatFixedSigned(total.t.z, 2) + " m)";
    // The row has no columns of its own for these scores: the stair score goes in as overlap and
    // the sharpness of the peak as condition, with the residual left at 0.
    v.row = {l, l + 1, v.accepted, S, 0, p.sharpness, {total.yaw, total.t.x, total.t.y, total.t.z}, reason};
    return v;
}

}  // namespace

// Surfels named Q and B belong to the moving side and must already have been moved by the seed
// about c; P and A stay fixed. The searches therefore look only for what remains to be corrected.
LevelVerdict judgeLevel(int64_t l, const LevelSurfels& s, const StRigid4& seed, const Vec3& c) {
    elog("stations : raccord d'étage " + formatInt(l) + "→" + formatInt(l + 1) + ", surfels escalier V " +
         formatInt((long long)s.stairQ.size()) + "/" + formatInt((long long)s.stairP.size()) + " H " +
         formatInt((long long)s.treadQ.size()) + "/" + formatInt((long long)s.treadP.size()) + ", étages V " +
         formatInt((long long)s.storeyB.size()) + "/" + formatInt((long long)s.storeyA.size()));
    LevelVerdict v;
    if (s.stairQ.size() < 100 || s.stairP.size() < 100 || s.storeyB.size() < 200 || s.storeyA.size() < 200 ||
        s.treadQ.size() < 30) {
        v.row = refusedRow(l, 0, seed, "raccord d'étage : géométrie commune insuffisante");
        return v;
    }
    // The members are filled by position: the grids go stair, tread, storey, but the moving sets
    // go stair, storey, tread. Two swapped arguments would still compile.
    const LevelScenes sc{StSurfelGrid(s.stairP, 0.18), StSurfelGrid(s.treadP, 0.18), StSurfelGrid(s.storeyA, 0.22),
                         thinSurfels(s.stairQ, 1200),  thinSurfels(s.storeyB, 1200), thinSurfels(s.treadQ, 800),
                         c};
    const CoarseScores coarse = coarseScores(sc);
    const double S = *std::max_element(coarse.stair.begin(), coarse.stair.end());
    const double F = *std::max_element(coarse.storey.begin(), coarse.storey.end());
    // Also ensures that S and F are above zero before they are used as divisors below. Written as
    // a negated condition, it refuses a score that is not a number as well.
    if (!(S > 0.2 && F > 0.04)) {
        v.row = refusedRow(l, S, seed,
                           "raccord d'étage : scores trop faibles (escalier " + percent(S) + ", étages " + percent(F) +
                               ")");
        return v;
    }
    const CoarsePeak peak = coarsePeak(coarse, S, F);
    // The order matters: the yaw is scored at the shift found here, and the height at both.
    const Vec3 offset = fineOffset(sc, coarse.offsets[size_t(peak.px)], coarse.offsets[size_t(peak.py)], S, F);
    const double psi = bestYaw(sc, offset, S, F);
    const double z = bestHeight(sc, psi, offset);
    // The refinements were found on surfels already moved by the seed, so they are added to it;
    // the total applies to the stations as they stand now.
    const StRigid4 total{seed.yaw + psi, seed.t + Vec3{offset.x, offset.y, z}};
    return levelVerdict(l, seed, total, S, F, peak);
}

// The real seed and surfel steps. linkLevels takes them as a parameter, so others can be put in
// their place.
LevelSteps levelSteps() {
    LevelSteps steps;
    steps.seed = [](const StCloud& p, const StCloud& q, const Vec3& c) -> std::optional<StRigid4> {
        const auto found = wideSearch(StSurfaceMap(q.samples, 0.3), StSurfaceMap(p.samples, 0.3), c);
        if (!found) return std::nullopt;
        return found->seed;
    };
    steps.surfels = [](const std::vector<StCloud>& clouds, size_t p, size_t q, const StRigid4& seed, const Vec3& c) {
        // Moved about the same centre as in the search that found the seed; another centre would
        // put the samples elsewhere for the same yaw.
        const std::vector<StSample> moved = movedSamples(clouds[q].samples, seed, c);
        std::vector<StSample> storeyA, storeyB;
        // Gathers the other stations of the two storeys, whatever their group. p and q are left
        // out because they already supply the stair surfels, and the storey score is meant to be
        // separate evidence.
        for (size_t k = 0; k < clouds.size(); ++k) {
            if (k != p && clouds[k].level == clouds[p].level)
                storeyA.insert(storeyA.end(), clouds[k].samples.begin(), clouds[k].samples.end());
            if (k != q && clouds[k].level == clouds[q].level) {
                const std::vector<StSample> m = movedSamples(clouds[k].samples, seed, c);
                storeyB.insert(storeyB.end(), m.begin(), m.end());
            }
        }
        // nearQ holds p's surfels close to q, and nearP holds q's close to p, which is why the P
        // sets below are filled from nearQ.
        Zone nearQ = zoneSurfels(clouds[p].samples, moved, 0.12, 1.0);
        Zone nearP = zoneSurfels(moved, clouds[p].samples, 0.12, 1.0);
        LevelSurfels s;
        s.stairP = std::move(nearQ.vertical);
        s.treadP = std::move(nearQ.horizontal);
        s.stairQ = std::move(nearP.vertical);
        s.treadQ = std::move(nearP.horizontal);
        s.storeyA = zoneSurfels(storeyA, storeyB, 0.15, 1.5).vertical;
        s.storeyB = zoneSurfels(storeyB, storeyA, 0.15, 1.5).vertical;
        return s;
    };
    return steps;
}

// Goes once through the neighbouring stations in list order. Each accepted link changes positions
// and groups at once, so later pairs are judged from the updated stations.
void linkLevels(std::vector<StCloud>& clouds, std::vector<StLink>& links, const std::function<void(double)>& progress,
                const LevelSteps& steps) {
    const size_t n = clouds.size();
    for (size_t l = 1; l < n; ++l) {
        const StCloud &p = clouds[l - 1], &q = clouds[l];
        // Components are read afresh for each pair, so two stations already brought together by an
        // earlier link are passed over without a row.
        if (p.level == q.level || p.component == q.component || !p.trusted || !q.trusted) continue;
        // A copy and not a reference: q is moved in the loop below, and the stations of its group
        // that come after it must still turn about the old centre.
        const Vec3 c = q.center;
        const auto seed = steps.seed(p, q, c);
        if (!seed) {
            links.push_back(refusedRow(int64_t(l), 0, StRigid4{},
                                       "raccord d'étage : aucune amorce nette dans la cage d'escalier"));
            continue;
        }
        const LevelVerdict v = judgeLevel(int64_t(l), steps.surfels(clouds, l - 1, l, *seed, c), *seed, c);
        // The row is kept for a refusal too, so the reason can be seen; only the move depends on
        // the verdict.
        links.push_back(v.row);
        if (!v.accepted) continue;
        // q's whole group moves, on every level, and joins p's.
        const int64_t from = clouds[l].component, to = clouds[l - 1].component;
        for (StCloud& cloud : clouds)
            if (cloud.component == from) {
                apply(cloud, v.total, c);
                cloud.component = to;
            }
        // The number given up by q's group would leave a gap, so the groups are numbered again
        // before the next pair.
        renumberGroups(clouds);
        if (progress) progress(0.6);
    }
}

}  // namespace talvex::StRegistration

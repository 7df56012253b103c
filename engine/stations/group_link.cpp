/*
 * Decides which groups of station clouds belong together and merges them by giving their clouds
 * one component number. linkGroups gathers the samples of two groups on one level, hands them to a
 * judge with the signature of judgeGroupSamples, and moves the second group by the fitted
 * correction when the verdict accepts. judgeGroupSamples fits the two surfaces, retries from a
 * wide search when they barely overlap, lets judgeGroups weigh the fits and finally vetoes a match
 * of opposite wall faces. linkByTrajectory merges on the evidence of transits alone and moves
 * nothing. Both linkers also record refusals as links, and renumber the groups after each merge.
 */
#include "engine/stations/group_link.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"

namespace talvex::StRegistration {

namespace {

constexpr double kDegree = 3.14159265358979323846 / 180;

// Takes a fraction and leaves the percent sign to the caller: 0.12 gives "12".
std::string percent0(double v) { return formatFixed(v * 100, 0); }

// The fit's acceptance that leaves its weakly constrained direction to the trajectory.
constexpr const char* kWeakHeld = "directions contraintes recalées, direction faible tenue par la trajectoire";

}  // namespace

// Replaces each component by its rank among the distinct values, so numbers become consecutive
// from 0 while order and membership hold: 0, 2, 2, 5 becomes 0, 1, 1, 2.
void renumberGroups(std::vector<StCloud>& clouds) {
    std::vector<int64_t> distinct;
    for (const StCloud& c : clouds) distinct.push_back(c.component);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (StCloud& c : clouds)
        c.component = int64_t(std::lower_bound(distinct.begin(), distinct.end(), c.component) - distinct.begin());
}

// Picks one fit, then takes the first rule that matches it. The later rules can accept a fit that
// refused itself, with limits that depend on whether it started from a wide-search seed.
GroupVerdict judgeGroups(const Fit& first, const std::optional<WideResult>& wide, const std::optional<Fit>& second) {
    GroupVerdict v;
    if (wide && second)
        v.wideText = " · recherche large " + percent0(wide->identity) + " % → " + percent0(wide->best) +
                     " % puis recalage : ovl " + formatFixed(second->overlap, 2) + " p90 " +
                     formatFixed(second->residual * 100, 1) + " cm cond " + formatFixed(second->condition, 3) + " (" +
                     second->reason + ")";
    // A seed scoring under 0.3 is not relied on: the first fit is judged instead, though wideText
    // still reports the search and its refit.
    const bool fromSeed = wide && second && wide->best >= 0.3;
    v.chosen = fromSeed ? *second : first;
    const Fit& f = v.chosen;
    const double yaw = std::abs(f.correction.yaw), shift = norm(f.correction.t);
    // The match is on the exact text, so rewording the reason on one side only would send this
    // case to the plain acceptance below.
    if (f.accepted && fromSeed && f.reason == kWeakHeld) {
        // The weak direction of a refit from a wide-search seed is where the
        // seed put it, not where the trajectory holds it.
        v.reason = "direction faible non tenue après recherche large";
    } else if (f.accepted) {
        v.accepted = true;
        v.reason = f.reason;
    } else if (!fromSeed && yaw <= 0.03490658503988659 && shift <= 0.35 && f.condition > 0.05 && f.overlap >= 0.15 &&
               f.residual <= 0.08) {
        // The fit refused itself, but the correction stays within 2° and 0.35 m of where the
        // groups already were, so moderate overlap and a residual up to 8 cm suffice.
        v.accepted = true;
        v.reason = "confirmation entre groupes (petite correction, résidu plausible)";
    } else if (!fromSeed && yaw <= 0.017453292519943295 && shift <= 0.05 && f.overlap >= 0.08 && f.residual <= 0.07) {
        // Within 1° and 5 cm the groups already agree, so condition is not tested and 8 % overlap
        // is enough. An overlap of 0.10 with a 0.05 m residual passes and reads "10 %" and "50
        // mm".
        v.accepted = true;
        v.reason = "compatibilité vérifiée : recouvrement faible (" + percent0(f.overlap) + " %) mais concordance à " +
                   formatFixed(f.residual * 1000, 0) + " mm, aucun déplacement nécessaire (" +
                   formatFixed(shift * 1000, 0) + " mm, " + formatFixed(f.correction.yaw / kDegree, 2) + "°)";
    } else if (fromSeed && f.overlap >= 0.2 && f.condition > 0.05 && f.residual <= 0.06) {
        // A seeded correction may be large, so its size is not limited; overlap and residual must
        // meet tighter bounds than in the small-correction rule instead.
        v.accepted = true;
        v.reason = "recouvrement vérifié après recherche large";
    } else {
        v.reason = f.reason;
    }
    return v;
}

namespace {

// The surfels turned to face the nearest of the given centres.
std::vector<StSurfel> facing(std::vector<StSurfel> surfels, const std::vector<Vec3>& centres) {
    for (StSurfel& s : surfels) {
        // Stays null when there are no centres, and the surfel then keeps its normal as it came.
        const Vec3* nearest = nullptr;
        double best = 1e300;
        for (const Vec3& c : centres) {
            const Vec3 d = c - s.p;
            if (dot(d, d) < best) {
                best = dot(d, d);
                nearest = &c;
            }
        }
        // A negative product means the normal points away from the centre: normal (1, 0, 0) with
        // the centre 2 m towards -x gives -2 and is flipped.
        if (nearest && dot(s.normal, *nearest - s.p) < 0) s.normal = s.normal * -1.0;
    }
    return surfels;
}

}  // namespace

// Tells whether the correction lays b's walls on the back of a's. Each side's normals are first
// turned towards its own stations, so one face seen by both groups gives agreeing normals and the
// two faces of a wall give opposed ones; matched surfels then vote.
bool facesOpposite(const std::vector<StSurfel>& a, const std::vector<Vec3>& centresA, const std::vector<StSurfel>& b,
                   const std::vector<Vec3>& centresB, const StRigid4& correction, const Vec3& pivot) {
    const StSurfaceMap target = StSurfaceMap::fromSurfels(facing(a, centresA), 0.3);
    int64_t same = 0, opposite = 0;
    for (const StSurfel& s : facing(b, centresB)) {
        // Floors and ceilings face the same way under any horizontal shift.
        if (!(std::abs(s.normal.z) < 0.5)) continue;
        // Moved only after facing() has run, because centresB are given in b's uncorrected
        // position.
        const Vec3 q = transformPoint(s.p, correction, pivot);
        const Vec3 n = turnNormal(s.normal, correction.yaw);
        const auto m = target.nearest(q, 0.25);
        // The sign of the normals is what gets counted, so only their alignment is tested here, to
        // about 32°. The 5 cm limit is measured across the surface: a neighbour 20 cm away along
        // the same plane still counts.
        if (!m || !(std::abs(dot(n, m->normal)) > 0.85) || !(std::abs(dot(m->normal, q - m->p)) < 0.05)) continue;
        ++(dot(n, m->normal) > 0 ? same : opposite);
    }
    // A tie, or no matched pair at all, does not count as opposite.
    return opposite > same;
}

// Fits b onto a, so the chosen correction is meant for b's clouds about the given pivot. Returns
// nothing when either side has too few surfaces to judge.
std::optional<GroupVerdict> judgeGroupSamples(const GroupSide& a, const GroupSide& b, const Vec3& pivot) {
    auto surfels = [](Zone z) {
        z.vertical.insert(z.vertical.end(), z.horizontal.begin(), z.horizontal.end());
        // A member of a parameter is not moved implicitly on return, so the explicit move avoids
        // copying the list.
        return std::move(z.vertical);
    };
    // nearB holds a's surfels and nearA holds b's, which is why nearB builds mapA and goes with
    // a.centres further down. Swapping them would turn normals towards the wrong group's stations.
    const std::vector<StSurfel> nearB = surfels(zoneSurfels(a.samples, b.samples, 0.3, 2.5));
    const std::vector<StSurfel> nearA = surfels(zoneSurfels(b.samples, a.samples, 0.3, 2.5));
    const StSurfaceMap mapA = StSurfaceMap::fromSurfels(nearB, 0.3), mapB = StSurfaceMap::fromSurfels(nearA, 0.3);
    if (mapA.surfaces().size() < 100 || mapB.surfaces().size() < 100) return std::nullopt;
    const Fit first = fit(mapB, mapA, pivot, StRigid4{}, true);
    std::optional<WideResult> wide;
    std::optional<Fit> second;
    // The wide search runs only when the first fit found almost no overlap; a fit refused with
    // more overlap than that is judged as it stands.
    if (!first.accepted && first.overlap < 0.05) {
        wide = wideSearch(mapB, mapA, pivot);
        // Heights stay as the trajectory put them: the seed's own is dropped.
        if (wide) second = fit(mapB, mapA, pivot, StRigid4{wide->seed.yaw, {wide->seed.t.x, wide->seed.t.y, 0}}, true);
    }
    GroupVerdict v = judgeGroups(first, wide, second);
    // Surfel normals carry no side, so the fit can lay one face of a wall onto
    // the other (a shift by the wall's thickness, with a small residual).
    if (v.accepted && facesOpposite(nearB, a.centres, nearA, b.centres, v.chosen.correction, pivot)) {
        // Only the decision and its reason change; the chosen fit and wideText stay for linkGroups
        // to log and record.
        v.accepted = false;
        v.reason = "faces opposées d'une même paroi";
    }
    return v;
}

// Tries pairs of groups that meet between consecutive clouds, merging at most one pair per pass
// and restarting, since a merge changes both the numbering and the samples of the grown group. It
// ends at the first pass without a merge, or after 20.
void linkGroups(std::vector<StCloud>& clouds, std::vector<StLink>& links, double reach,
                const std::function<void(double)>& progress, const GroupJudge& judge) {
    const size_t n = clouds.size();
    for (int pass = 0; pass < 20 && n >= 2; ++pass) {
        // Lives for one pass, because numbers change after a merge. A pair refused earlier is
        // therefore judged again in the next pass and adds another link.
        std::set<std::pair<int64_t, int64_t>> seen;
        bool merged = false;
        for (size_t z = 1; z < n && !merged; ++z) {
            const int64_t ga = clouds[z - 1].component, gb = clouds[z].component;
            if (ga == gb) continue;
            if (!seen.insert({std::min(ga, gb), std::max(ga, gb)}).second) continue;
            const int64_t level = clouds[z].level;
            if (clouds[z - 1].level != level) continue;
            std::vector<size_t> as, bs;
            for (size_t k = 0; k < n; ++k) {
                if (clouds[k].level != level) continue;
                if (clouds[k].component == ga) as.push_back(k);
                if (clouds[k].component == gb) bs.push_back(k);
            }
            // One pair of stations closer than reach is enough, whichever members of the two
            // groups they are.
            bool near = false;
            for (size_t i : as)
                for (size_t j : bs) near = near || norm(clouds[i].center - clouds[j].center) < reach;
            if (!near) continue;
            GroupSide a, b;
            Vec3 pivot;
            for (size_t i : as) {
                a.samples.insert(a.samples.end(), clouds[i].samples.begin(), clouds[i].samples.end());
                a.centres.push_back(clouds[i].center);
            }
            for (size_t j : bs) {
                b.samples.insert(b.samples.end(), clouds[j].samples.begin(), clouds[j].samples.end());
                b.centres.push_back(clouds[j].center);
                pivot += clouds[j].center;
            }
            // The mean of b's centres on this level. bs holds at least cloud z, so the division is
            // never by zero.
            pivot = pivot / double(bs.size());
            const auto verdict = judge(a, b, pivot);
            // Without a verdict the pair leaves neither a log line nor a link.
            if (!verdict) continue;
            const Fit& f = verdict->chosen;
            // Gives the lowest and highest id, not a contiguous run: members 3, 4 and 9 read
            // "3-9".
            auto idRange = [&](const std::vector<size_t>& members) {
                int64_t lo = clouds[members.front()].id, hi = lo;
                for (size_t k : members) {
                    lo = std::min(lo, clouds[k].id);
                    hi = std::max(hi, clouds[k].id);
                }
                return formatInt(lo) + "-" + formatInt(hi);
            };
            const Vec3& t = f.correction.t;
            elog("stations : raccord de groupes " + idRange(as) + " — " + idRange(bs) + " : " +
                 (verdict->accepted ? std::string("accepté") : "refusé — " + verdict->reason) + " (recouvrement " +
                 formatFixed(f.overlap, 2) + ", p90 " + formatFixed(f.residual * 100, 1) + " cm, cond " +
                 formatFixed(f.condition, 3) + ", lacet " + formatFixed(f.correction.yaw / kDegree, 2) + "° t=(" +
                 formatFixed(t.x, 2) + " " + formatFixed(t.y, 2) + " " + formatFixed(t.z, 2) + "))" +
                 verdict->wideText);
            const std::string reason =
                verdict->accepted ? "raccord de groupes (" + formatInt((long long)as.size()) + "+" +
                                        formatInt((long long)bs.size()) + " stations) : " + verdict->reason +
                                        verdict->wideText
                                  : "raccord de groupes refusé : " + verdict->reason + verdict->wideText;
            // The link names the two consecutive clouds where the groups meet, and is recorded
            // before the refusal check so that refusals are kept too. The residual is stored in
            // centimetres.
            links.push_back({clouds[z - 1].id, clouds[z].id, verdict->accepted, f.overlap, f.residual * 100,
                             f.condition, {f.correction.yaw, t.x, t.y, t.z}, reason});
            if (!verdict->accepted) continue;
            // The whole group moves, including its clouds on other levels that took no part in the
            // fit, so its stations keep their places relative to each other.
            for (StCloud& cloud : clouds)
                if (cloud.component == gb) {
                    // Must use the pivot the judge was given, as the correction's yaw turns about
                    // it.
                    apply(cloud, f.correction, pivot);
                    cloud.component = ga;
                }
            renumberGroups(clouds);
            // ga, gb and seen refer to the old numbering from here on, so the pass has to end.
            merged = true;
        }
        if (!merged) break;
    }
    if (progress) progress(0.65);
}

// Merges the groups at both ends of a transit when both stations are trusted and the two measured
// rises agree. Clouds keep their positions; only component changes.
void linkByTrajectory(std::vector<StCloud>& clouds, std::vector<StLink>& links,
                      const std::vector<StTransit>& transits) {
    const int64_t n = int64_t(clouds.size());
    if (n < 2) return;
    for (const StTransit& tr : transits) {
        // Transit ends count from 1, so station 3 is clouds[2].
        const int64_t i = tr.from - 1, j = tr.to - 1;
        if (!(i >= 0 && j < n && i < j) || clouds[size_t(i)].component == clouds[size_t(j)].component) continue;
        std::string refusal;
        // The order matters: the optional values are read only after the branch that refuses when
        // they are absent. Rises of 3.10 m and 2.80 m differ by 0.30 and pass; 3.20 m and 2.80 m
        // are refused.
        if (!clouds[size_t(i)].trusted || !clouds[size_t(j)].trusted)
            refusal = "une station n'a pas validé son tour";
        else if (!tr.inertialRise || !tr.sensitivity)
            refusal = "montée inertielle indisponible";
        else if (!(*tr.sensitivity < 0.3))
            refusal = "IMU sensible (" + formatFixed(*tr.sensitivity, 2) + " m)";
        else if (!(std::abs(*tr.inertialRise - tr.lidarRise) < 0.35))
            refusal = "montées SLAM " + formatFixed(tr.lidarRise, 2) + " m et IMU " + formatFixed(*tr.inertialRise, 2) +
                      " m discordantes";
        std::string reason;
        if (refusal.empty()) {
            // Copied before the loop, which overwrites the very components they are read from.
            const int64_t from = clouds[size_t(j)].component, to = clouds[size_t(i)].component;
            for (StCloud& c : clouds)
                if (c.component == from) c.component = to;
            renumberGroups(clouds);
            reason = "raccord par la trajectoire (passage sain : montées SLAM " + formatFixed(tr.lidarRise, 2) +
                     " m / IMU " + formatFixed(*tr.inertialRise, 2) + " m)";
        } else {
            reason = "raccord par la trajectoire refusé : " + refusal;
        }
        elog("stations : " + formatInt(tr.from) + " → " + formatInt(tr.to) + " : " + reason);
        // The zeros stand for overlap, residual, condition and correction, as no fit was made
        // here.
        links.push_back({tr.from, tr.to, refusal.empty(), 0, 0, 0, {0, 0, 0, 0}, reason});
    }
}

}  // namespace talvex::StRegistration

/*
 * Compares the walls a floor plan found with the simulated storey's true walls and reduces the
 * comparison to one record of figures. The plan's walls are first turned back into the building's
 * frame, and those outside it are set aside by length. The rest meet a Truth built from the storey
 * in measure, which fills the record partly from the wall matcher and partly by projecting
 * detected walls on each truth wall's own axis. Printing and gating then read the finished record.
 */
#include "testing/plan_wall_figures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quarlis::testing {

using scansim::PlanWallTruth;
namespace P = talvex::Plan2D;

namespace {

// The vectors run in parallel: index w means the same wall in all of them, because truthOf appends
// once to each per wall. measure depends on this, even recovering a wall's index from its address
// in walls to find its doors.
struct Truth {
    std::vector<TruthWall> walls;
    std::vector<std::vector<std::pair<double, double>>> doors;  // per wall, along it
    std::vector<std::vector<char>> seen;  // per wall, 5 cm stations with either face seen
    std::vector<bool> twoFaced;           // both faces seen over half the wall or more
};

Truth truthOf(const PlanStorey& st) {
    Truth out;
    const StoreyColumns columns = storeyColumns(st);
    for (const PlanWallTruth* w : st.walls) {
        TruthWall t{{float(w->x0), float(w->y0)}, {float(w->x1), float(w->y1)}, float(w->thick), {}};
        out.doors.emplace_back();
        for (const auto& g : w->openings) {
            t.openings.push_back({float(g.from), float(g.to)});
            // An opening that starts at the floor is kept as a door as well; a raised one stays
            // only among the wall's openings.
            if (g.bottom == 0) out.doors.back().push_back({g.from, g.to});
        }
        out.walls.push_back(t);
        std::vector<char> seen = seenStations(st, *w, 0, &columns);
        const std::vector<char> other = seenStations(st, *w, 1, &columns);
        const auto share = [](const std::vector<char>& v) { return double(std::count(v.begin(), v.end(), 1)) / double(v.size()); };
        // The two shares must be taken before the faces are merged below. After the merge, seen
        // holds stations where either face showed, and a wall seen from one side alone could pass
        // as two-faced.
        out.twoFaced.push_back(share(seen) >= 0.5 && share(other) >= 0.5);
        for (size_t k = 0; k < seen.size(); ++k) seen[k] |= other[k];
        out.seen.push_back(std::move(seen));
    }
    return out;
}

// Along and across a truth wall's centre line.
struct Frame {
    // The direction is divided by the length, so the two ends of the wall must differ. across is
    // signed: for a wall from (0,0) to (4,0), the point (1,0.1) lies 1 along and 0.1 across, and
    // (1,-0.1) lies -0.1 across.
    double ox, oy, dx, dy, len;
    explicit Frame(const TruthWall& w) : ox(w.a.x), oy(w.a.y) {
        len = std::hypot(w.b.x - w.a.x, w.b.y - w.a.y);
        dx = (w.b.x - w.a.x) / len, dy = (w.b.y - w.a.y) / len;
    }
    double along(P::Vec2 p) const { return (p.x - ox) * dx + (p.y - oy) * dy; }
    double across(P::Vec2 p) const { return -(p.x - ox) * dy + (p.y - oy) * dx; }
};

void measure(WallFigures& f, const std::vector<DetectedWall>& detected, const Truth& truthPlan) {
    const std::vector<TruthWall>& truth = truthPlan.walls;
    const WallMatchReport r = matchWalls(detected, truth);
    f.rms = r.rmsPosition();
    for (size_t w = 0; w < truth.size(); ++w) {
        const auto& seen = truthPlan.seen[w];
        // Station k stands for the 5 cm around its middle, 0.05 * (k + 0.5). An opening from 0.5
        // to 1.4 m takes out stations 10 (0.525) to 27 (1.375), so 18 stations or 0.9 m are not
        // counted as scanned.
        for (size_t k = 0; k < seen.size(); ++k) {
            bool opening = false;
            for (const auto& [from, to] : truth[w].openings) opening |= 0.05 * (double(k) + 0.5) > from && 0.05 * (double(k) + 0.5) < to;
            f.scanned += seen[k] && !opening ? 0.05 : 0;
        }
    }
    for (size_t w = 0; w < truth.size(); ++w) {
        if (!truthPlan.twoFaced[w]) continue;
        ++f.twoFaced;
        const Frame fr(truth[w]);
        // One detected wall with a thickness, both its ends within 0.1 m of the centre line, is
        // enough. The break keeps twoFacedMeasured from passing twoFaced when several pieces lie
        // on the same wall.
        for (const DetectedWall& d : detected)
            if (d.thick > 0 && std::fabs(fr.across(d.a)) < 0.1 && std::fabs(fr.across(d.b)) < 0.1) {
                ++f.twoFacedMeasured;
                break;
            }
    }
    for (const TruthWallMatch& m : r.walls) {
        f.worst = std::max(f.worst, m.positionError);
        f.thickWorst = std::max(f.thickWorst, m.thickError);
        f.covered += m.covered, f.length += m.length;
    }
    f.spurious = r.spuriousLength;
    for (const DetectedWall& d : detected) {
        f.detected += std::hypot(d.b.x - d.a.x, d.b.y - d.a.y);
        f.thickMeasured += d.thick > 0;
    }
    // Ends past the truth wall they lie on, and doors closed by a wall.
    for (const TruthWall& t : truth) {
        const Frame fr(t);
        std::vector<std::pair<double, double>> on;
        for (const DetectedWall& d : detected) {
            // Both ends must be near the centre line, within 0.2 m for a wall 0.2 m thick, so a
            // wall that crosses this one and runs on is not taken as lying on it.
            const double c0 = fr.across(d.a), c1 = fr.across(d.b);
            if (std::fabs(c0) > t.thick / 2 + 0.1 || std::fabs(c1) > t.thick / 2 + 0.1) continue;
            // A detected wall may run opposite to the truth wall, hence the ordering of its ends.
            // Walls that end before this one starts or start after it ends are dropped next;
            // otherwise a wall further along the same line would count as overshoot.
            const double t0 = std::min(fr.along(d.a), fr.along(d.b)), t1 = std::max(fr.along(d.a), fr.along(d.b));
            if (t1 < 0 || t0 > fr.len) continue;
            on.push_back({t0, t1});
            // A truth wall ends at the face of the wall it meets; the corner
            // lies on that wall's centre line, half a thickness further
            // (every wall here is 0.2 m thick).
            const double past = std::max(-t0, t1 - fr.len) - t.thick / 2;
            // For a truth wall 4 m long and 0.2 m thick, a detected wall from -0.05 to 4.25 gives
            // max(0.05, 0.25) - 0.1 = 0.15. Walls that stop short give a negative value and leave
            // the figure alone.
            f.overshoot = std::max(f.overshoot, past);
            if (past > 0.2 || (d.thick > 0 && std::fabs(d.thick - t.thick) > 0.04))
                std::printf("  wall (%.2f,%.2f)-(%.2f,%.2f) t %.3f on truth (%.1f,%.1f)-(%.1f,%.1f)\n", d.a.x, d.a.y, d.b.x,
                            d.b.y, d.thick, t.a.x, t.a.y, t.b.x, t.b.y);
        }
        // Doors between two scanned wall parts (windows keep their wall
        // below and above them).
        for (const auto& [from, to] : truthPlan.doors[size_t(&t - truth.data())]) {
            // A single detected wall has to hold the whole span; pieces that only meet inside it
            // are not joined.
            auto covered = [&](double a, double b) {
                for (const auto& iv : on)
                    if (iv.first <= a && iv.second >= b) return true;
                return false;
            };
            // A door from 1.0 to 1.9 is checked only if walls were found over 0.7 to 0.95 and over
            // 1.95 to 2.2. Without wall on both sides, an open gap would say nothing about the
            // door.
            if (!(covered(from - 0.3, from - 0.05) && covered(to + 0.05, to + 0.3))) continue;
            ++f.doorsChecked;
            // The same door counts as closed when a wall reaches into the 0.2 m about its middle,
            // 1.35 to 1.55, so a wall end that merely intrudes a little at the jamb is let pass.
            // The break counts each door once.
            for (const auto& iv : on)
                if (iv.first < (from + to) / 2 + 0.1 && iv.second > (from + to) / 2 - 0.1) {
                    ++f.closedDoors;
                    std::printf("  door %.2f-%.2f on truth (%.1f,%.1f)-(%.1f,%.1f) closed\n", from, to, t.a.x, t.a.y,
                                t.b.x, t.b.y);
                    break;
                }
        }
    }
}

}  // namespace

WallFigures wallFigures(const P::Result& plan, const PlanStorey& st, double turn) {
    // Plan frame back to the building's. Walls outside it (the garden walls
    // and the neighbour's house, seen through the windows) are not the
    // storey's.
    WallFigures f;
    std::vector<DetectedWall> detected;
    for (size_t i = 0; i < plan.walls.size(); ++i) {
        const P::Seg w{plan.walls[i].first, plan.walls[i].second, plan.wallThick[i]};
        // The plan's own angle is undone first, then the turn given to the cloud, so a test that
        // turns its cloud must pass the same turn here.
        const DetectedWall d{turnPoint(turnPoint(w.a, plan.angle), -turn), turnPoint(turnPoint(w.b, plan.angle), -turn),
                             w.thick};
        // The midpoint alone decides, so a wall is never split: one from (17,5) to (19,5) has its
        // middle at x 18 and is kept whole. The limits are fixed numbers and must follow the
        // building if it changes.
        const double mx = (d.a.x + d.b.x) / 2, my = (d.a.y + d.b.y) / 2;
        if (mx < -0.5 || mx > 18.5 || my < -0.5 || my > 10.5)
            f.outside += w.len();
        else
            detected.push_back(d);
    }
    // This count includes the walls set aside as outside, while detected and thickMeasured cover
    // only those passed to measure.
    f.walls = int(plan.walls.size());
    measure(f, detected, truthOf(st));
    return f;
}

void printWallFigures(const char* name, const WallFigures& f) {
    std::printf("%s: %d walls (%d with thickness); position RMS %.3f worst %.3f m, thickness worst %.3f m, covered "
                "%.1f of %.1f m (%.1f m scanned), spurious %.2f of %.1f m, overshoot %.2f m, doors closed %d of %d; "
                "%.1f m of walls outside; thickness measured on %d of %d walls seen from both sides\n",
                name, f.walls, f.thickMeasured, f.rms, f.worst, f.thickWorst, f.covered, f.length, f.scanned,
                f.spurious, f.detected, f.overshoot, f.closedDoors, f.doorsChecked, f.outside, f.twoFacedMeasured,
                f.twoFaced);
}

// These are EXPECT checks, so one figure out of bounds does not hide the others in the test's
// output.
void expectCleanWalls(const WallFigures& f, double spuriousShare) {
    EXPECT_LE(f.rms, 0.03);
    EXPECT_LE(f.worst, 0.06);
    EXPECT_LE(f.thickWorst, 0.04);
    EXPECT_EQ(f.twoFacedMeasured, f.twoFaced);
    // Of the wall length the walk showed (the upper storey's south rooms are
    // only seen through their doors).
    EXPECT_GE(f.covered, 0.9 * f.scanned);
    // The allowance grows with the plan: at a share of 0.02, 50 m of detected wall may hold 1 m of
    // spurious length.
    EXPECT_LE(f.spurious, spuriousShare * f.detected);
    EXPECT_LE(f.overshoot, 0.2);
    EXPECT_EQ(f.closedDoors, 0);
}

}  // namespace quarlis::testing

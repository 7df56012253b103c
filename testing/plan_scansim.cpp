/*
 * Makes clouds of simulated buildings from a walk at its truth poses and compares them, or the
 * plans built from them, with the true walls. Sweeps are cast in a scene, carried into the
 * building's frame and shared out by height among the storeys, each of which also lists its true
 * walls. The storeys point into the scene, so whatever owns the scene must outlive them. On top of
 * this come turned clouds, a test of which wall stretches were seen, a test for clutter, and a set
 * of plans kept for the whole process.
 */
#include "testing/plan_scansim.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "engine/core/common/parallel.h"
#include "engine/plan/plan_level.h"
#include "testing/scansim/scansim.h"
#include "testing/scansim/sweep_points.h"
#include "testing/scansim/walk.h"

namespace quarlis::testing {

using namespace quarlis::scansim;

namespace {

// The storeys hold pointers into scene, so a Building must stay at one address once they are
// filled; it is therefore made on the heap and handed on by pointer.
struct Building {
    Scene scene;
    std::vector<PlanStorey> storeys;
};

std::unique_ptr<Building> build(bool attic) {
    auto b = std::make_unique<Building>();
    b->scene = makeBuilding(2, 1, attic);
    ScanSimOptions o;
    // The walk must be given the same storeys and attic as the scene above, or it would not follow
    // the building that is scanned.
    o.storeys = 2;
    o.attic = attic;
    const Walk walk = makeWalk(o);
    for (const PlanStoreyTruth& t : b->scene.planStoreys()) {
        PlanStorey st;
        st.scene = &b->scene;
        st.truth = t;
        // A wall belongs to a storey when its foot is exactly at the floor height. The exact
        // comparison relies on both values coming from the same scene.
        for (const PlanWallTruth& w : b->scene.planWalls())
            if (w.z0 == t.floorZ) st.walls.push_back(&w);
        b->storeys.push_back(std::move(st));
    }
    // Casting starts 3 s into the walk with a sweep every 0.1 s, so a walk of 63 s gives 600
    // sweeps.
    const int count = int((walk.duration() - 3) / 0.1);
    for (const Sweep& sw : castSweeps(b->scene, walk, count, 3000, 3, 1, 0.12))
        for (const SweepPoint& p : sw.points) {
            const talvex::Vec3 w = sw.pose.apply(talvex::Vec3(p.x, p.y, p.z));
            // The 10 cm margin keeps floor and ceiling points that noise pushes out of the storey.
            // A point within two storeys' bands goes to both, and one within none is dropped.
            for (PlanStorey& st : b->storeys)
                if (w.z >= st.truth.floorZ - 0.1 && w.z <= st.truth.ceilZ + 0.1) {
                    st.cloud.x.push_back(float(w.x));
                    st.cloud.y.push_back(float(w.y));
                    st.cloud.z.push_back(float(w.z));
                }
        }
    return b;
}

}  // namespace

// Each building is made on first request and then kept, so the returned reference stays valid for
// later callers. The lock is held during the making: a second thread waits and finds it done. A
// storey out of range throws from at().
const PlanStorey& planStorey(bool attic, int storey) {
    static std::mutex mutex;
    static std::map<bool, std::unique_ptr<Building>> built;
    std::lock_guard<std::mutex> lock(mutex);
    // A new key starts as a null pointer, so if the making throws, the slot stays null and the
    // next call tries again.
    auto& b = built[attic];
    if (!b) b = build(attic);
    return b->storeys.at(size_t(storey));
}

BuildingScan scanBuilding(int storeys, bool attic, int dwell, int dwellLaps) {
    BuildingScan b;
    b.storeyCount = storeys, b.attic = attic, b.dwell = dwell;
    // The scene is on the heap so that its address, which the storeys keep, survives the return or
    // move of the BuildingScan.
    b.scene = std::make_unique<Scene>(makeBuilding(storeys, 1, attic));
    ScanSimOptions o;
    o.storeys = storeys;
    o.attic = attic;
    o.dwellStorey = dwell;
    o.dwellLaps = dwellLaps;
    const Walk walk = makeWalk(o);
    // Chunks of a fixed number of sweeps, each with its own seed, so that the
    // cloud is the same on any number of processors.
    constexpr int kChunk = 40;
    const int count = int((walk.duration() - 3) / 0.1);
    // Rounds up: 605 sweeps make 16 chunks, the last with 5.
    const int chunks = (count + kChunk - 1) / kChunk;
    std::vector<std::vector<float>> parts(static_cast<size_t>(chunks));
    talvex::parallelChunks(chunks, std::max(1, talvex::activeProcessorCount()), [&](int, int64_t begin, int64_t end) {
        for (int64_t c = begin; c < end; ++c) {
            const int n = std::min(kChunk, count - int(c) * kChunk);
            // A chunk writes only to its own part, so the workers need no lock.
            std::vector<float>& out = parts[size_t(c)];
            // Start time and seed depend on the chunk number alone: chunk 2 starts at 3 + 0.1 * 80
            // = 11 s with seed 3.
            for (const Sweep& sw : castSweeps(*b.scene, walk, n, 3000, 3 + 0.1 * double(c * kChunk), 1 + uint64_t(c), 0.12))
                for (const SweepPoint& p : sw.points) {
                    const talvex::Vec3 w = sw.pose.apply(talvex::Vec3(p.x, p.y, p.z));
                    out.insert(out.end(), {float(w.x), float(w.y), float(w.z)});
                }
        }
    });
    for (const PlanStoreyTruth& t : b.scene->planStoreys()) {
        PlanStorey st;
        st.scene = b.scene.get();
        st.truth = t;
        for (const PlanWallTruth& w : b.scene->planWalls())
            if (w.z0 == t.floorZ) st.walls.push_back(&w);
        b.storeys.push_back(std::move(st));
    }
    // Joining the parts in chunk order, on one thread, makes the order of the points independent
    // of which worker finished first. The whole cloud takes every point, a storey only those in
    // its band.
    for (const std::vector<float>& part : parts)
        for (size_t i = 0; i < part.size(); i += 3) {
            b.cloud.x.push_back(part[i]), b.cloud.y.push_back(part[i + 1]), b.cloud.z.push_back(part[i + 2]);
            for (PlanStorey& st : b.storeys)
                if (part[i + 2] >= st.truth.floorZ - 0.1 && part[i + 2] <= st.truth.ceilZ + 0.1) {
                    st.cloud.x.push_back(part[i]);
                    st.cloud.y.push_back(part[i + 1]);
                    st.cloud.z.push_back(part[i + 2]);
                }
        }
    return b;
}

std::string BuildingScan::name() const {
    char s[96];
    std::snprintf(s, sizeof s, "%d storey(s)%s, dwelling on storey %d", storeyCount, attic ? " under an attic" : "",
                  dwell);
    return s;
}

// Turns about the vertical axis through the origin, in radians, anticlockwise: (1, 0) turned by a
// quarter goes to (0, 1). The copy brings z along, and x and y are read from the source because
// out.x is already changed when out.y is computed.
talvex::PointCloud turnedCloud(const talvex::PointCloud& c, double turn) {
    talvex::PointCloud out = c;
    const double cs = std::cos(turn), sn = std::sin(turn);
    for (size_t i = 0; i < c.x.size(); ++i) {
        out.x[i] = float(c.x[i] * cs - c.y[i] * sn);
        out.y[i] = float(c.x[i] * sn + c.y[i] * cs);
    }
    return out;
}

// The same rotation as turnedCloud, so a point found in a turned cloud comes back with the
// opposite angle, up to float rounding.
talvex::Plan2D::Vec2 turnPoint(talvex::Plan2D::Vec2 p, double turn) {
    const double cs = std::cos(turn), sn = std::sin(turn);
    return {float(p.x * cs - p.y * sn), float(p.x * sn + p.y * cs)};
}

namespace {

// Side of a square column in metres. storeyColumns files points by it and seenStations looks them
// up by it, so both must use this one value.
constexpr double kColumn = 0.25;
// How far from a wall's centre line a point can count for one of its faces:
// half the thickness and the 4 cm band, with room for rounding.
double reach(const PlanWallTruth& w) { return w.thick / 2 + 0.05; }

}  // namespace

// Sorts the indices of the storey's points by ground column, so that seenStations can visit only
// those near a wall. The points of column k are points[start[k]] up to, not including,
// points[start[k + 1]].
StoreyColumns storeyColumns(const PlanStorey& st) {
    StoreyColumns c;
    const double lo = st.truth.floorZ + 0.25, hi = st.truth.ceilZ - 0.25;  // no wall's band reaches beyond
    const auto& cl = st.cloud;
    // The height limits match the widest ones seenStations can use, so no point it would count is
    // left out. An x or y that is not finite would spoil the bounds and has no column.
    const auto kept = [&](size_t i) {
        const double z = cl.z[i];
        return !(z < lo || z >= hi) && std::isfinite(cl.x[i]) && std::isfinite(cl.y[i]);
    };
    double x1 = 0, y1 = 0;
    bool any = false;
    for (size_t i = 0; i < cl.z.size(); ++i)
        if (kept(i)) {
            if (!any) c.x0 = x1 = cl.x[i], c.y0 = y1 = cl.y[i], any = true;
            c.x0 = std::min(c.x0, double(cl.x[i])), x1 = std::max(x1, double(cl.x[i]));
            c.y0 = std::min(c.y0, double(cl.y[i])), y1 = std::max(y1, double(cl.y[i]));
        }
    if (!any) {
        c.start.assign(1, 0);
        return c;
    }
    // An extent of 6.1 m gives int(24.4) + 1 = 25 columns.
    c.nx = int((x1 - c.x0) / kColumn) + 1, c.ny = int((y1 - c.y0) / kColumn) + 1;
    const auto column = [&](size_t i) {
        const int a = std::min(c.nx - 1, int((cl.x[i] - c.x0) / kColumn));
        const int b = std::min(c.ny - 1, int((cl.y[i] - c.y0) / kColumn));
        return size_t(b) * size_t(c.nx) + size_t(a);
    };
    // Counts are stored one slot late so that the running sum turns them into starts: 2, 0 and 3
    // points are held as 0, 2, 0, 3 and become 0, 2, 2, 5.
    c.start.assign(size_t(c.nx) * size_t(c.ny) + 1, 0);
    for (size_t i = 0; i < cl.z.size(); ++i)
        if (kept(i)) ++c.start[column(i) + 1];
    for (size_t k = 1; k < c.start.size(); ++k) c.start[k] += c.start[k - 1];
    c.points.resize(c.start.back());
    // The next free slot of each column. It is a copy because start must keep its values; within a
    // column the indices stay in cloud order.
    std::vector<uint32_t> at(c.start.begin(), c.start.end() - 1);
    for (size_t i = 0; i < cl.z.size(); ++i)
        if (kept(i)) c.points[at[column(i)]++] = uint32_t(i);
    return c;
}

// Gives a flag for each 5 cm station of one wall face, set when points on that face fill at least
// three quarters of the height bands. A nonzero side is the left face, seen from the wall's first
// end to its second. The ends must differ, as the direction is divided by the length. Passing
// columns changes which points are visited, not the result.
std::vector<char> seenStations(const PlanStorey& st, const PlanWallTruth& w, int side, const StoreyColumns* columns) {
    const double len = std::hypot(w.x1 - w.x0, w.y1 - w.y0);
    const double dx = (w.x1 - w.x0) / len, dy = (w.y1 - w.y0) / len;
    const int n = int(len / 0.05) + 1;
    const double lo = st.truth.floorZ + 0.25, hi = std::min(st.truth.floorZ + w.height, st.truth.ceilZ) - 0.25;
    // Eight bands span the storey less 25 cm at either end, and a lower wall reaches fewer. With
    // the floor at 0 and the ceiling at 2.5 m, q is 4 per metre; a wall 1.6 m high has hi = 1.35
    // and topBand = int(4.4) = 4, so five bands.
    const double q = 8 / (st.truth.ceilZ - 0.25 - lo);
    const int topBand = std::min(7, int((hi - lo) * q));
    const double face = (side ? 1 : -1) * w.thick / 2;
    // Only openings that start at the floor are left out, with 5 cm on either side. Stations at a
    // window still count when the wall above and below it fills enough bands.
    auto inDoor = [&](double t) {
        for (const auto& g : w.openings)
            if (g.bottom == 0 && t > g.from - 0.05 && t < g.to + 0.05) return true;
        return false;
    };
    std::vector<unsigned> bands(size_t(n), 0);
    const auto look = [&](size_t i) {
        const double z = st.cloud.z[i];
        if (z < lo || z >= hi) return;
        const double ex = st.cloud.x[i] - w.x0, ey = st.cloud.y[i] - w.y0;
        const double t = ex * dx + ey * dy;
        // Dropping 5 cm at both ends keeps points of adjoining walls out, and also keeps t / 0.05
        // inside bands.
        if (t < 0.05 || t > len - 0.05 || inDoor(t)) return;
        if (std::fabs(-ex * dy + ey * dx - face) < 0.04) bands[size_t(t / 0.05)] |= 1u << std::min(7, int((z - lo) * q));
    };
    if (columns) {
        // The columns the wall's reach crosses: every point that can count lies in them.
        const StoreyColumns& c = *columns;
        const double r = reach(w);
        const auto cell = [](double v, double v0, int count) {
            // A wall reaching past the cloud is clamped to the border columns; look still rejects
            // points that are too far. The inner max keeps the upper limit from falling below the
            // lower one, which clamp does not allow.
            return std::clamp(int(std::floor((v - v0) / kColumn)), 0, std::max(0, count - 1));
        };
        const int a0 = cell(std::min(w.x0, w.x1) - r, c.x0, c.nx), a1 = cell(std::max(w.x0, w.x1) + r, c.x0, c.nx);
        const int b0 = cell(std::min(w.y0, w.y1) - r, c.y0, c.ny), b1 = cell(std::max(w.y0, w.y1) + r, c.y0, c.ny);
        for (int b = b0; c.nx > 0 && b <= b1; ++b)
            for (int a = a0; a <= a1; ++a) {
                const size_t k = size_t(b) * size_t(c.nx) + size_t(a);
                for (uint32_t e = c.start[k]; e < c.start[k + 1]; ++e) look(c.points[e]);
            }
    } else {
        for (size_t i = 0; i < st.cloud.x.size(); ++i) look(i);
    }
    std::vector<char> seen(size_t(n), 0);
    // Five bands need 3.75, so four filled; eight need six.
    for (int k = 0; k < n; ++k) seen[size_t(k)] = std::popcount(bands[size_t(k)]) >= 0.75 * (topBand + 1);
    return seen;
}

// Tells whether a spot, in the building's own frame, lies on stairs or furniture of this storey
// and clear of its walls.
bool onClutter(const PlanStorey& st, double x, double y) {
    // Away from the walls: within 0.15 m of a face a cell is the wall's.
    for (const PlanWallTruth* w : st.walls) {
        const double len = std::hypot(w->x1 - w->x0, w->y1 - w->y0);
        const double dx = (w->x1 - w->x0) / len, dy = (w->y1 - w->y0) / len;
        const double t = (x - w->x0) * dx + (y - w->y0) * dy, c = -(x - w->x0) * dy + (y - w->y0) * dx;
        // The 25 cm past either end cover the corners, where another wall's thickness adds to this
        // one.
        if (t > -0.25 && t < len + 0.25 && std::fabs(c) < w->thick / 2 + 0.15) return false;
    }
    const double z0 = st.truth.floorZ;
    for (const Box& b : st.scene->boxes()) {
        if (x < b.lo.x - 0.05 || x > b.hi.x + 0.05 || y < b.lo.y - 0.05 || y > b.hi.y + 0.05) continue;
        // The steps rise from the ground floor; the railing round the stair
        // opening upstairs (5 cm thick) is neither.
        const bool stairs = b.lo.x >= 12.9 && b.hi.x <= 16.7 && b.lo.y >= 0.35 && b.hi.y <= 1.65 &&
                            b.lo.z < z0 + 0.1 && b.hi.z > z0;
        // A table of 1.2 x 0.8 m standing on the floor and 0.75 m high passes; a cupboard of 2 m
        // or more, or a box 3 m long, does not. The 1e-6 allows for rounding of the floor height.
        const bool furniture = b.lo.z >= z0 - 1e-6 && b.lo.z < z0 + 0.5 && b.hi.z - z0 < 2.0 &&
                               std::min(b.hi.x - b.lo.x, b.hi.y - b.lo.y) > 0.1 &&
                               std::max(b.hi.x - b.lo.x, b.hi.y - b.lo.y) < 3;
        if (stairs || furniture) return true;
    }
    return false;
}

// Undoes two turns: the plan's angle leads back to the cloud as it was given, and -turn leads from
// there to the building. The run must have a plan.
talvex::Plan2D::Vec2 StoreyRun::toTruth(talvex::Plan2D::Vec2 p) const {
    return turnPoint(turnPoint(p, plan->angle), -turn);
}

std::string StoreyRun::name() const {
    char s[96];
    std::snprintf(s, sizeof s, "%s building, storey %d, turned %.0f", attic ? "attic" : "flat", index,
                  turn * 180 / 3.14159265358979);
    return s;
}

// Builds the plans once, on the first call: two buildings, two storeys and two turns make eight
// runs, with the building changing slowest and the turn fastest.
const std::vector<StoreyRun>& storeyRuns() {
    static const std::vector<StoreyRun> all = [] {
        std::vector<StoreyRun> out;
        for (bool attic : {false, true})
            for (int index : {0, 1})
                for (double turn : {0.0, 23 * 3.14159265358979 / 180}) {
                    const PlanStorey& st = planStorey(attic, index);
                    StoreyRun r;
                    r.attic = attic, r.index = index, r.storey = &st, r.turn = turn;
                    r.plan = talvex::Plan2D::build(turn == 0 ? st.cloud : turnedCloud(st.cloud, turn),
                                                   float(st.truth.floorZ), float(st.truth.ceilZ), index == 1);
                    // A run without a plan stays in the list with no walls, so a caller must test
                    // plan before using it.
                    if (r.plan)
                        for (size_t i = 0; i < r.plan->walls.size(); ++i)
                            r.walls.push_back({r.plan->walls[i].first, r.plan->walls[i].second, r.plan->wallThick[i]});
                    out.push_back(std::move(r));
                }
        return out;
    }();
    return all;
}

}  // namespace quarlis::testing

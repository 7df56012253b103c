#include "engine/plan/plan_level.h"

#include <cmath>
#include <limits>

#include "engine/core/common/numfmt.h"
#include "engine/plan/plan_detect.h"
#include "engine/plan/ransac_segments.h"

namespace talvex::Plan2D {

namespace {

bool finite(float v) { return std::isfinite(v); }
bool finite(Vec2 p) { return finite(p.x) && finite(p.y); }

Line line(const Seg& s) { return {s.a, s.b}; }

}  // namespace

WallCells levelCells(const PointCloud& cloud, float floorZ, float ceilZ, bool flatSlice) {
    if (!flatSlice) return wallMapFlags(cloud, floorZ, ceilZ);
    WallCells out;
    out.pts = flatWallCells(cloud);
    out.full.assign(out.pts.size(), true);
    return out;
}

void turnPoints(std::vector<Vec2>& points, float cosT, float sinT) {
    for (Vec2& p : points) p = {cosT * p.x - sinT * p.y, sinT * p.x + cosT * p.y};
}

void dropShortWalls(std::vector<Seg>& walls) {
    std::erase_if(walls, [](const Seg& w) { return w.len() < 0.35f; });
}

Regularized cleanWalls(const std::vector<Seg>& segments, const std::vector<Vec2>& cells, const std::vector<bool>& full) {
    // The plan frame's axes are the walls' directions measured on the points;
    // the pieces' own mean direction would tilt every wall by the cells' bias.
    Regularized r = regularize(segments, 0.0f);
    refineThickness(r.walls, cells, full);
    dedupeParallel(r.walls);
    extendToCorners(r.walls, cells, 1.5f);
    snapCorners(r.walls);
    dropShortWalls(r.walls);
    filterDiagonals(r.walls);
    dropDisconnected(r.walls);
    dropUnflankedDoors(r);
    return r;
}

void dropLowPieces(Regularized& r, const PointCloud& cloud, float cosT, float sinT, float ceilZ) {
    // A solid flight or a cupboard nearly as high as the room is no wall;
    // its cells still bound the room's grid, as furniture's do.
    dropPiecesBelowTheCeiling(r.walls, cloud, cosT, sinT, ceilZ);
    dropUnflankedDoors(r);
}

void movePiecesOntoFaces(Regularized& r, std::vector<OpeningDet>& openings, const PointCloud& cloud, float cosT,
                         float sinT, float zLo, float zHi) {
    const std::vector<Vec2> moves = wallsOnFaces(r.walls, cloud, cosT, sinT, zLo, zHi);
    // A door gap or an opening stays on the line of the wall it opens in:
    // the first moved wall along it whose line it was on.
    auto follow = [&](Vec2& p, Vec2& q) {
        const Seg s{p, q, 0};
        for (size_t k = 0; k < r.walls.size(); ++k) {
            const Seg& w = r.walls[k];
            const Vec2 m = moves[k];
            const Vec2 a{p.x + m.x, p.y + m.y}, b{q.x + m.x, q.y + m.y};
            if (angleGap(w, s) < 0.1f && std::min(distanceToWall(a, w), distanceToWall(b, w)) < 0.2f &&
                std::fabs((a.x - w.a.x) * (w.b.y - w.a.y) - (a.y - w.a.y) * (w.b.x - w.a.x)) < 0.01f * w.len()) {
                p = a, q = b;
                return;
            }
        }
    };
    for (Seg& d : r.doors) follow(d.a, d.b);
    for (OpeningDet& o : openings) follow(o.a, o.b);
    // The walls meeting a moved one end on it again.
    snapCorners(r.walls);
}

void dropUnflankedDoors(Regularized& r) {
    // A gap whose flanking pieces the filters dropped (a stair's sides, a
    // railing) is no door of any wall left.
    auto flanked = [&](Vec2 p, const Seg& d) {
        for (const Seg& w : r.walls)
            if (angleGap(w, d) < 0.1f && distanceToWall(p, w) < 0.2f) return true;
        return false;
    };
    std::erase_if(r.doors, [&](const Seg& d) { return !flanked(d.a, d) || !flanked(d.b, d); });
}

std::vector<std::vector<Vec2>> roomBarriers(const std::vector<Seg>& walls, const std::vector<Seg>& doors,
                                            const std::vector<Arc>& arcs, const std::vector<OpeningDet>& openings,
                                            const std::vector<std::vector<Vec2>>& bridges) {
    std::vector<std::vector<Vec2>> out;
    out.reserve(walls.size() + doors.size() + arcs.size() + openings.size() + bridges.size());
    for (const Seg& w : walls) out.push_back({w.a, w.b});
    for (const Seg& d : doors) out.push_back({d.a, d.b});
    for (const Arc& a : arcs) out.push_back(a.sampled(0.15f));
    for (const OpeningDet& o : openings) out.push_back({o.a, o.b});
    out.insert(out.end(), bridges.begin(), bridges.end());
    return out;
}

std::vector<Vec2> floorBandPoints(const PointCloud& cloud, float cosT, float sinT, float floorZ) {
    std::vector<Vec2> out;
    const float lo = floorZ - 0.05f, hi = floorZ + 0.12f;
    for (size_t i = 0; i < cloud.z.size(); ++i) {
        const float z = cloud.z[i];
        if (z >= lo && z <= hi) out.push_back({cloud.x[i], cloud.y[i]});
    }
    turnPoints(out, cosT, sinT);
    return out;
}

std::vector<Room> levelRooms(const std::vector<Vec2>& cells, const std::vector<std::vector<Vec2>>& barriers,
                             const PointCloud& cloud, float cosT, float sinT, float floorZ) {
    std::vector<Room> rooms = detectRooms(cells, barriers, 0.06f, 1, 1.0f, false);
    if (!rooms.empty()) return rooms;
    const std::vector<Vec2> floorPts = floorBandPoints(cloud, cosT, sinT, floorZ);
    if (floorPts.size() < 501) return {};
    return detectRooms(floorPts, barriers, 0.06f, 1, 1.0f, false);
}

std::optional<Result> build(const PointCloud& cloud, float floorZ, float ceilZ, bool topLevel, bool flatSlice) {
    if (cloud.count() < 1001) return std::nullopt;
    if (cloud.y.size() != cloud.x.size() || cloud.z.size() != cloud.x.size()) return std::nullopt;
    if (!finite(floorZ) || !finite(ceilZ)) return std::nullopt;

    WallCells wc = levelCells(cloud, floorZ, ceilZ, flatSlice);
    if (wc.pts.size() <= 200) return std::nullopt;
    std::vector<Seg> segments = ransacSegments(wc.pts, wc.full);
    if (segments.empty()) return std::nullopt;

    // The wall map's band; a flat slice is all wall.
    constexpr float kAll = std::numeric_limits<float>::max();
    const float bandLo = flatSlice ? -kAll : floorZ + 0.25f, bandHi = flatSlice ? kAll : ceilZ - 0.2f;
    // The segments' directions come from 5 cm cells: the points give the
    // plan's direction far better.
    const float angle = refineAngle(cloud, bandLo, bandHi, segments, dominantAngle(segments));
    if (!finite(angle)) return std::nullopt;
    const float cosT = std::cos(angle), sinT = -std::sin(angle);
    std::vector<Vec2>& cells = wc.pts;
    turnPoints(cells, cosT, sinT);
    for (Seg& s : segments) {
        std::vector<Vec2> ends{s.a, s.b};
        turnPoints(ends, cosT, sinT);
        s = {ends[0], ends[1], 0};
    }

    Regularized clean = cleanWalls(segments, cells, wc.full);
    if (!flatSlice) dropLowPieces(clean, cloud, cosT, sinT, ceilZ);
   
   
    std::vector<Seg>& walls = clean.walls;
    std::vector<Seg>& doors = clean.doors;
    if (walls.empty()) return std::nullopt;

    // Arcs see the walls before trimming: the stubs it cuts may be what an
    // arc joins.
    std::vector<Arc> arcs = detectArcs(cells, walls);
    refineArcs(arcs, cloud, cosT, sinT, bandLo, bandHi);
    trimOvershoots(walls, cells, 0.8f);

    std::vector<OpeningDet> openings;
    if (!flatSlice) openings = detectOpenings(cloud, cosT, sinT, walls, floorZ, ceilZ);
    absorbDoorGaps(openings, doors, ceilZ - floorZ);
    // Openings are found in a band a hand either side of the wall lines, which
    // the cells place well enough; the plan draws the walls on their faces.
    movePiecesOntoFaces(clean, openings, cloud, cosT, sinT, bandLo, bandHi);

    std::vector<RoofWindow> velux;
    if (topLevel && !flatSlice) velux = detectRoofWindows(cloud, cosT, sinT, floorZ, ceilZ);

    auto barriers = roomBarriers(walls, doors, arcs, openings, bridgeWallGaps(walls));
    // Walls the wall map lost over a stretch (their lower part hidden) still
    // close their rooms; seen above the furniture, so that a kitchen counter
    // on the way does not split an open room.
    const float aboveFurniture = flatSlice ? -kAll : std::min(floorZ + 1.6f, bandHi - 0.3f);
    for (auto& run : hiddenWallRuns(walls, cloud, cosT, sinT, aboveFurniture, bandHi)) barriers.push_back(std::move(run));

    Result r;
    r.rooms = levelRooms(cells, barriers, cloud, cosT, sinT, floorZ);
    // The grid's regions stop a cell and a dilation short of the walls.
    roomsToFaces(r.rooms, cloud, cosT, sinT, bandLo, aboveFurniture, bandHi);
    if (flatSlice) {
        r.hspMean = ceilZ - floorZ;
    } else {
        HeightStats hs = heightStats(cloud, cosT, sinT, floorZ, ceilZ);
        r.hspMean = hs.mean;
        r.carrezArea = hs.carrezArea;
        r.carrezLine = std::move(hs.iso);
    }
    if (!finite(r.hspMean) || !finite(r.carrezArea)) return std::nullopt;

    for (const Seg& w : walls) {
        r.walls.push_back(line(w));
        r.wallThick.push_back(w.thick);
    }
    r.arcs = std::move(arcs);
    for (const Seg& d : doors) r.doors.push_back(line(d));
    r.openings = std::move(openings);
    r.velux = std::move(velux);
    r.floorZ = floorZ;
    r.ceilZ = ceilZ;
    r.angle = angle;
    return r;
}

namespace {

bool finiteLine(const Line& l) { return finite(l.first) && finite(l.second); }

template <class T, class Keep, class Write>
void list(std::string& s, const char* key, const std::vector<T>& items, Keep keep, Write write) {
    s += '"';
    s += key;
    s += "\":[";
    bool first = true;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!keep(items[i], i)) continue;
        if (!first) s += ',';
        first = false;
        s += write(items[i], i);
    }
    s += "],";
}

void number(std::string& s, const char* key, float v) {
    s += '"';
    s += key;
    s += "\":";
    // Only a hand-made result can hold a non-finite value here.
    s += finite(v) ? formatFixed(double(v), 3) : "null";
}

}  // namespace

std::string json(const Result& r) {
    std::string s = "{";
    number(s, "floor", r.floorZ);
    s += ',';
    number(s, "ceiling", r.ceilZ);
    s += ',';
    number(s, "angle", r.angle);
    s += ',';
    list(
        s, "walls", r.walls,
        [&](const Line& w, size_t i) { return finiteLine(w) && (i >= r.wallThick.size() || finite(r.wallThick[i])); },
        [&](const Line& w, size_t i) { return wallJson(w, r.wallThick, i); });
    list(
        s, "arcs", r.arcs,
        [](const Arc& a, size_t) { return finite(a.c) && finite(a.r) && finite(a.a0) && finite(a.a1); },
        [](const Arc& a, size_t) { return arcJson(a); });
    list(s, "doors", r.doors, [](const Line& l, size_t) { return finiteLine(l); },
         [](const Line& l, size_t) { return segJson(l); });
    list(
        s, "openings", r.openings,
        [](const OpeningDet& o, size_t) {
            return finite(o.a) && finite(o.b) && finite(o.width) && finite(o.height) && finite(o.sill);
        },
        [](const OpeningDet& o, size_t) { return openingJson(o); });
    list(
        s, "velux", r.velux,
        [](const RoofWindow& v, size_t) {
            return finite(v.center) && finite(v.uDir) && finite(v.width) && finite(v.height) &&
                   finite(v.heightPlan) && finite(v.tilt);
        },
        [](const RoofWindow& v, size_t) { return roofWindowJson(v); });
    number(s, "hspmean", r.hspMean);
    s += ',';
    number(s, "carrez", r.carrezArea);
    s += ',';
    list(s, "carrezline", r.carrezLine, [](const Line& l, size_t) { return finiteLine(l); },
         [](const Line& l, size_t) { return segJson(l); });
    list(
        s, "rooms", r.rooms,
        [](const Room& m, size_t) {
            if (!finite(m.centroid) || !finite(m.areaM2)) return false;
            for (Vec2 p : m.polygon)
                if (!finite(p)) return false;
            return true;
        },
        [](const Room& m, size_t) { return roomJson(m); });
    s.back() = '}';
    return s;
}

}  // namespace talvex::Plan2D

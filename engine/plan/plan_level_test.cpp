#include "engine/plan/flat_draws.h"
#include "engine/plan/plan_level.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/core/common/numfmt.h"
#include "engine/plan/plan_detect.h"
#include "testing/peers.h"

namespace talvex::Plan2D {
namespace {

constexpr double kPi = 3.14159265358979;

// ---------------------------------------------------------------- plan JSON

TEST(PlanJson, TheEditorsExampleByteForByte) {
    Result r;
    r.floorZ = 0.012f, r.ceilZ = 2.512f, r.angle = 0.035f;
    r.walls = {{{0, 0}, {4, 0}}, {{4, 0}, {4, 3}}};
    r.wallThick = {0.2f, 0};
    r.doors = {{{1, 3}, {1.9f, 3}}};
    r.openings = {{{2, 0}, {3.2f, 0}, true, 1.2f, 1.35f, 0.9f}};
    r.hspMean = 2.5f, r.carrezArea = 11.16f;
    r.rooms = {{{1.97f, 1.47f}, 11.16f, {{0.06f, 0.06f}, {3.94f, 0.06f}, {3.94f, 2.94f}, {0.06f, 2.94f}}}};
    EXPECT_EQ(json(r),
              "{\"floor\":0.012,\"ceiling\":2.512,\"angle\":0.035,"
              "\"walls\":[[0.000,0.000,4.000,0.000,0.20],[4.000,0.000,4.000,3.000]],\"arcs\":[],"
              "\"doors\":[[1.000,3.000,1.900,3.000]],"
              "\"openings\":[{\"a\":[2.000,0.000],\"b\":[3.200,0.000],\"win\":true,\"w\":1.200,\"h\":1.350,"
              "\"sill\":0.900,\"hinge\":false,\"swing\":false}],"
              "\"velux\":[],\"hspmean\":2.500,\"carrez\":11.160,\"carrezline\":[],"
              "\"rooms\":[{\"area\":11.160,\"cx\":1.970,\"cy\":1.470,\"poly\":[0.060,0.060,3.940,0.060,3.940,2.940,"
              "0.060,2.940]}]}");
}

TEST(PlanJson, Cases) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        Result r;
        std::string want;
    };
    Result thick;
    thick.walls = {{{0, 0}, {1, 0}}, {{0, 0}, {0, 1}}};
    thick.wallThick = {0, 0.234f};
    Result tiny;
    tiny.angle = -0.0004f;
    Result door;
    door.openings = {{{0, 0}, {0.9f, 0}, false, 0.9f, 2.04f, 0}};
    Result nonFinite;
    nonFinite.walls = {{{0, 0}, {nan, 0}}, {{0, 0}, {1, 0}}, {{0, 0}, {0, 1}}};
    nonFinite.wallThick = {0.2f, inf, 0.1f};
    nonFinite.arcs = {{{0, 0}, inf, 0, 1}};
    nonFinite.rooms = {{{0, 0}, 1, {{0, 0}, {nan, 1}, {1, 1}}}, {{0, 0}, 2, {}}};
    nonFinite.carrezLine = {{{0, 0}, {1, nan}}};
    const std::string empty = "\"arcs\":[],\"doors\":[],\"openings\":[],\"velux\":[],\"hspmean\":0.000,"
                              "\"carrez\":0.000,\"carrezline\":[],";
    const Case cases[] = {
        {"every list empty", Result{},
         "{\"floor\":0.000,\"ceiling\":0.000,\"angle\":0.000,\"walls\":[]," + empty + "\"rooms\":[]}"},
        {"thickness 0 and 0.234", thick,
         "{\"floor\":0.000,\"ceiling\":0.000,\"angle\":0.000,\"walls\":[[0.000,0.000,1.000,0.000],"
         "[0.000,0.000,0.000,1.000,0.23]]," + empty + "\"rooms\":[]}"},
        {"-0.0004", tiny, "{\"floor\":0.000,\"ceiling\":0.000,\"angle\":-0.000,\"walls\":[]," + empty + "\"rooms\":[]}"},
        {"door opening", door,
         "{\"floor\":0.000,\"ceiling\":0.000,\"angle\":0.000,\"walls\":[],\"arcs\":[],\"doors\":[],\"openings\":[{"
         "\"a\":[0.000,0.000],\"b\":[0.900,0.000],\"win\":false,\"w\":0.900,\"h\":2.040,\"sill\":0.000,"
         "\"hinge\":false,\"swing\":false}],\"velux\":[],\"hspmean\":0.000,\"carrez\":0.000,\"carrezline\":[],"
         "\"rooms\":[]}"},
        // Elements holding a non-finite number are left out; the others keep
        // their own thickness.
        {"non-finite elements", nonFinite,
         "{\"floor\":0.000,\"ceiling\":0.000,\"angle\":0.000,\"walls\":[[0.000,0.000,0.000,1.000,0.10]]," + empty +
             "\"rooms\":[{\"area\":2.000,\"cx\":0.000,\"cy\":0.000,\"poly\":[]}]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json(c.r), c.want);
    }
    // A room's polygon: two numbers per vertex.
    Result room;
    room.rooms = {{{0, 0}, 1, {{0, 0}, {1, 0}, {1, 1}}}};
    EXPECT_NE(json(room).find("\"poly\":[0.000,0.000,1.000,0.000,1.000,1.000]}"), std::string::npos);
}

// ---------------------------------------------------------- pipeline steps

TEST(PlanSteps, ShortWallCut) {
    std::vector<Seg> walls = {{{0, 0}, {0.35f, 0}, 0}, {{0, 1}, {0.349f, 1}, 0}, {{0, 2}, {0, 2.5f}, 0.1f}};
    dropShortWalls(walls);
    ASSERT_EQ(walls.size(), 2u);
    EXPECT_EQ(walls[0].b.x, 0.35f);
    EXPECT_EQ(walls[1].thick, 0.1f);
}

TEST(PlanSteps, DoorGapsAgainstOpenings) {
    struct Case {
        const char* name;
        float gap;        // length of the door gap along y = 0 from x = 0
        float openingAt;  // distance of a detected opening's midpoint from the gap's, or < 0 for none
        float height;     // storey height
        bool stays, becomesDoor;
        float doorHeight;
    };
    const Case cases[] = {
        {"0.55 m", 0.55f, -1, 2.5f, false, true, 2.04f},
        {"1.3 m", 1.3f, -1, 2.5f, false, true, 2.04f},
        {"1.31 m", 1.31f, -1, 2.5f, true, false, 0},
        {"0.54 m", 0.54f, -1, 2.5f, true, false, 0},
        {"opening 0.5 m away", 0.9f, 0.5f, 2.5f, false, true, 2.04f},
        {"opening 0.49 m away", 0.9f, 0.49f, 2.5f, false, false, 0},
        {"storey 2.0 m high", 0.9f, -1, 2.0f, false, true, 1.95f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<OpeningDet> openings;
        const float mid = c.gap / 2;
        if (c.openingAt >= 0) openings.push_back({{mid - 0.4f, c.openingAt}, {mid + 0.4f, c.openingAt}, true, 0.8f, 1, 1});
        std::vector<Seg> doors = {{{0, 0}, {c.gap, 0}, 0}};
        absorbDoorGaps(openings, doors, c.height);
        EXPECT_EQ(doors.size(), c.stays ? 1u : 0u);
        const size_t made = openings.size() - (c.openingAt >= 0 ? 1 : 0);
        ASSERT_EQ(made, c.becomesDoor ? 1u : 0u);
        if (c.becomesDoor) {
            const OpeningDet& d = openings.back();
            EXPECT_FALSE(d.isWindow);
            EXPECT_FLOAT_EQ(d.width, c.gap);
            EXPECT_FLOAT_EQ(d.height, c.doorHeight);
            EXPECT_EQ(d.sill, 0);
        }
    }
}

TEST(PlanSteps, DoorGapsOnlyInWallsThatStay) {
    // A 6 by 4 m room with a 0.9 m door gap in its south wall, and inside it
    // two short aligned pieces (a stair's side) 0.6 m apart that the
    // isolated-wall filter drops: their gap must go with them.
    const std::vector<Seg> pieces = {{{0, 0}, {2, 0}, 0},       {{2.9f, 0}, {6, 0}, 0}, {{0, 4}, {6, 4}, 0},
                                     {{0, 0}, {0, 4}, 0},       {{6, 0}, {6, 4}, 0},    {{2, 1.6f}, {2.5f, 1.6f}, 0},
                                     {{3.1f, 1.6f}, {3.6f, 1.6f}, 0}};
    std::vector<Vec2> cells;
    for (const Seg& p : pieces)
        for (float t = 0; t <= p.len(); t += 0.05f)
            cells.push_back({p.a.x + (p.b.x - p.a.x) * t / p.len(), p.a.y + (p.b.y - p.a.y) * t / p.len()});
    const Regularized r = cleanWalls(pieces, cells, std::vector<bool>(cells.size(), true));
    for (const Seg& w : r.walls) EXPECT_GT(std::fabs(w.a.y - 1.6f), 0.2f) << "the stair's side stayed a wall";
    ASSERT_EQ(r.doors.size(), 1u);
    EXPECT_NEAR(r.doors[0].a.y, 0, 0.05);
    EXPECT_NEAR(std::fabs(r.doors[0].b.x - r.doors[0].a.x), 0.9f, 0.05);
}

// Points of faces along y = const from x0 to x1, 1 cm apart, at four
// heights, spread over +-1 cm across; `every` keeps one in so many.
void addFace(PointCloud& c, float y, float x0, float x1, int every = 1) {
    int i = 0;
    for (float x = x0; x <= x1; x += 0.01f)
        for (float z : {0.5f, 1.0f, 1.5f, 2.0f})
            if (++i % every == 0) c.x.push_back(x), c.y.push_back(y + 0.001f * float(i * 7919 % 21 - 10)), c.z.push_back(z);
}

TEST(PlanSteps, WallsOntoTheirFaces) {
    struct Case {
        const char* name;
        Seg wall;                 // along x from 0 to 4
        std::vector<float> faces, panes;  // dense faces; a pane with a quarter of a face's points
        float y, thick;           // the wall wanted
    };
    const Case cases[] = {
        {"one face, the cells' line 2.2 cm off, a pane behind it", {{0, -0.022f}, {4, -0.022f}, 0}, {0}, {-0.1f}, 0, 0},
        {"two faces, the line 2 cm off, too thin", {{0, 0.02f}, {4, 0.02f}, 0.18f}, {-0.1f, 0.1f}, {}, 0, 0.2f},
        {"one of two faces seen", {{0, 0.02f}, {4, 0.02f}, 0.2f}, {-0.1f}, {}, 0, 0.2f},
        {"a face 6 cm away", {{0, -0.06f}, {4, -0.06f}, 0}, {0}, {}, -0.06f, 0},
        {"a face of too few points", {{0, 0.02f}, {4, 0.02f}, 0}, {}, {0}, 0.02f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointCloud cloud;
        for (float y : c.faces) addFace(cloud, y, 0, 4);
        for (float y : c.panes) addFace(cloud, y, 1, 3, c.faces.empty() ? 1000 : 4);
        std::vector<Seg> walls{c.wall};
        const std::vector<Vec2> moves = wallsOnFaces(walls, cloud, 1, 0, 0, 3);
        ASSERT_EQ(moves.size(), 1u);
        EXPECT_NEAR(walls[0].a.y, c.y, 0.003f);
        EXPECT_NEAR(walls[0].b.y, c.y, 0.003f);
        EXPECT_NEAR(walls[0].thick, c.thick, 0.004f);
        EXPECT_NEAR(moves[0].y, walls[0].a.y - c.wall.a.y, 1e-5f);
        EXPECT_EQ(walls[0].a.x, 0);
        EXPECT_EQ(walls[0].b.x, 4);
    }
}

// Points of faces along x = const from y0 to y1, as addFace.
void addFaceAlongY(PointCloud& c, float x, float y0, float y1) {
    int i = 0;
    for (float y = y0; y <= y1; y += 0.01f)
        for (float z : {0.5f, 1.0f, 1.5f, 2.0f})
            ++i, c.x.push_back(x + 0.001f * float(i * 7919 % 21 - 10)), c.y.push_back(y), c.z.push_back(z);
}

// A room of 5.8 x 3.9 m whose cells stop short of its east face along the
// north part (a shelf's corner) and round that corner with a slanted stub:
// the outline runs on along the face, as wide as the walls; where the north
// part's face truly stands further in (a full-height cupboard), the jog stays.
TEST(PlanSteps, OutlineRunsOnAlongOneFace) {
    struct Case {
        const char* name;
        float northFace;  // x of the east face north of y = 2.95
        float area;
    };
    for (const Case& c : {Case{"a stub of the grid", 5.8f, 5.8f * 3.9f},
                          Case{"a cupboard's face", 5.66f, 5.8f * 3.9f - 0.14f * (3.9f - 2.63f)}}) {
        SCOPED_TRACE(c.name);
        PointCloud cloud;
        addFace(cloud, 0, 0, 5.8f), addFace(cloud, 3.9f, 0, 5.8f);
        addFaceAlongY(cloud, 0, 0, 3.9f), addFaceAlongY(cloud, 5.8f, 0, 2.6f);
        addFaceAlongY(cloud, c.northFace, 2.95f, 3.9f);
        if (c.northFace < 5.8f) addFace(cloud, 2.63f, c.northFace, 5.8f);
        Room r;
        r.polygon = {{0.12f, 0.12f}, {5.9f, 0.12f}, {5.9f, 2.45f}, {5.84f, 2.63f}, {5.66f, 2.63f}, {5.66f, 3.78f},
                     {0.12f, 3.78f}};
        std::vector<Room> rooms{r};
        roomsToFaces(rooms, cloud, 1, 0, 0, 1.9f, 2.1f);
        ASSERT_EQ(rooms.size(), 1u);
        float x0 = 1e9f, x1 = -1e9f, y0 = 1e9f, y1 = -1e9f;
        for (Vec2 v : rooms[0].polygon)
            x0 = std::min(x0, v.x), x1 = std::max(x1, v.x), y0 = std::min(y0, v.y), y1 = std::max(y1, v.y);
        EXPECT_NEAR(x0, 0, 0.005f);
        if (c.northFace == 5.8f) EXPECT_NEAR(x1, 5.8f, 0.005f);
        EXPECT_NEAR(y0, 0, 0.005f);
        EXPECT_NEAR(y1, 3.9f, 0.005f);
        // The jog's 0.18 m2 kept or gone (the cupboard's corner keeps a
        // few square centimetres of its stub).
        EXPECT_NEAR(rooms[0].areaM2, c.area, 0.06f);
    }
}

TEST(PlanSteps, OpeningsAndCornersFollowTheirWalls) {
    // A wall with a door gap and a window, 2 cm off its face, and a crossing
    // wall ending on it: the gap and the window stay on the wall's line, the
    // crossing wall meets it.
    PointCloud cloud;
    addFace(cloud, 0, 0, 1.8f);
    addFace(cloud, 0, 2.7f, 4.5f);
    Regularized r;
    r.walls = {{{0, 0.02f}, {1.8f, 0.02f}, 0}, {{2.7f, 0.02f}, {4.5f, 0.02f}, 0}, {{4, 0.02f}, {4, 3}, 0}};
    r.doors = {{{1.8f, 0.02f}, {2.7f, 0.02f}, 0}, {{4, 1}, {4, 1.9f}, 0}};
    std::vector<OpeningDet> openings = {{{0.5f, 0.02f}, {1.5f, 0.02f}, true, 1, 1.2f, 0.9f}};
    movePiecesOntoFaces(r, openings, cloud, 1, 0, 0, 3);
    EXPECT_NEAR(openings[0].a.y, 0, 0.003f);
    EXPECT_EQ(openings[0].a.x, 0.5f);
    ASSERT_EQ(r.walls.size(), 3u);
    for (int k = 0; k < 2; ++k) EXPECT_NEAR(r.walls[size_t(k)].a.y, 0, 0.003f);
    EXPECT_NEAR(r.walls[2].a.y, 0, 0.003f);
    EXPECT_EQ(r.walls[2].b.y, 3);
    ASSERT_EQ(r.doors.size(), 2u);
    EXPECT_NEAR(r.doors[0].a.y, 0, 0.003f);
    EXPECT_NEAR(r.doors[0].b.y, 0, 0.003f);
    EXPECT_EQ(r.doors[1].a.x, 4);
    EXPECT_EQ(r.doors[1].a.y, 1);
}

TEST(PlanSteps, BarriersInTheirOrder) {
    const std::vector<Seg> walls = {{{0, 0}, {1, 0}, 0.2f}};
    const std::vector<Seg> doors = {{{2, 0}, {3, 0}, 0}};
    const std::vector<Arc> arcs = {{{0, 0}, 1, 0, 0.6f}};
    const std::vector<OpeningDet> openings = {{{4, 0}, {5, 0}, true, 1, 1, 1}};
    const std::vector<std::vector<Vec2>> bridges = {{{6, 0}, {7, 0}}};
    const auto b = roomBarriers(walls, doors, arcs, openings, bridges);
    ASSERT_EQ(b.size(), 5u);
    EXPECT_EQ(b[0], (std::vector<Vec2>{{0, 0}, {1, 0}}));
    EXPECT_EQ(b[1], (std::vector<Vec2>{{2, 0}, {3, 0}}));
    EXPECT_EQ(b[2].size(), 5u);  // 0.6 m of arc every 0.15 m
    EXPECT_EQ(b[3], (std::vector<Vec2>{{4, 0}, {5, 0}}));
    EXPECT_EQ(b[4], bridges[0]);
}

// A closed 3 x 4 m outline as barriers, too few wall cells for a room, and
// floor points along a line outside it.
TEST(PlanSteps, FloorPointsWhenTheCellsGiveNoRoom) {
    const std::vector<std::vector<Vec2>> barriers = {{{0, 0}, {3, 0}, {3, 4}, {0, 4}, {0, 0}}};
    const std::vector<Vec2> cells(50, Vec2{1, 1});
    for (int count : {500, 501}) {
        SCOPED_TRACE(count);
        PointCloud cloud;
        for (int i = 0; i < count; ++i) {
            // In the floor band, from floorZ - 0.05 to floorZ + 0.12.
            cloud.x.push_back(-1 + 0.01f * float(i)), cloud.y.push_back(-1), cloud.z.push_back(i % 2 ? 0.95f : 1.12f);
        }
        // Outside the band: never floor points.
        for (float z : {0.94f, 1.13f}) cloud.x.push_back(1), cloud.y.push_back(1), cloud.z.push_back(z);
        EXPECT_EQ(floorBandPoints(cloud, 1, 0, 1.0f).size(), size_t(count));
        const auto rooms = levelRooms(cells, barriers, cloud, 1, 0, 1.0f);
        ASSERT_EQ(rooms.size(), count == 501 ? 1u : 0u);
        // Inside the outline less a dilated cell and a half on each side.
        if (!rooms.empty()) {
            EXPECT_NEAR(rooms[0].areaM2, (3 - 0.18) * (4 - 0.18), 0.1);
        }
    }
}

// ------------------------------------------------------------------- build

// Points at the centres of 5 cm wall cells (i, j), at heights filling bins
// 0, 2, 4 and 7 of the wall band of a storey from 0 to 2.5 m; the cell (0, 0)
// holds its points at the grid's origin.
void wallCell(PointCloud& c, int i, int j) {
    for (float z : {0.3f, 0.8f, 1.3f, 2.2f}) {
        c.x.push_back(i == 0 && j == 0 ? 0 : (float(i) + 0.5f) * 0.05f);
        c.y.push_back(i == 0 && j == 0 ? 0 : (float(j) + 0.5f) * 0.05f);
        c.z.push_back(z);
    }
}

// The rim of cells from (0, 0) to (w - 1, h - 1).
PointCloud rimRoom(int w, int h) {
    PointCloud c;
    for (int i = 0; i < w; ++i) wallCell(c, i, 0), wallCell(c, i, h - 1);
    for (int j = 1; j < h - 1; ++j) wallCell(c, 0, j), wallCell(c, w - 1, j);
    return c;
}

void floorPoint(PointCloud& c, float x, float y) { c.x.push_back(x), c.y.push_back(y), c.z.push_back(0); }

TEST(PlanBuild, PointAndCellCounts) {
    // 250 rim cells, 4 points each.
    PointCloud room = rimRoom(71, 56);
    ASSERT_EQ(room.count(), 1000);
    EXPECT_FALSE(build(room, 0, 2.5f, false));
    floorPoint(room, 1, 1);
    EXPECT_TRUE(build(room, 0, 2.5f, false));

    // 200 rim cells and floor points: no plan; one wall cell more: a plan.
    PointCloud small = rimRoom(56, 46);
    for (int i = 0; i < 300; ++i) floorPoint(small, 0.5f + 0.005f * float(i), 1);
    ASSERT_GT(small.count(), 1000);
    EXPECT_EQ(wallMapFlags(small, 0, 2.5f).pts.size(), 200u);
    EXPECT_FALSE(build(small, 0, 2.5f, false));
    wallCell(small, 28, 20);
    EXPECT_EQ(wallMapFlags(small, 0, 2.5f).pts.size(), 201u);
    EXPECT_TRUE(build(small, 0, 2.5f, false));

    // Heights that are not numbers give no plan.
    EXPECT_FALSE(build(room, std::numeric_limits<float>::quiet_NaN(), 2.5f, false));
    EXPECT_FALSE(build(room, 0, std::numeric_limits<float>::infinity(), false));
}

// A 6 x 4 m room 2.5 m high, its walls, floor and ceiling sampled every
// 5 cm, turned by `deg` about the origin.
PointCloud turnedRoom(double deg) {
    const double a = deg * kPi / 180, c = std::cos(a), s = std::sin(a);
    PointCloud out;
    auto put = [&](double x, double y, double z) {
        out.x.push_back(float(x * c - y * s)), out.y.push_back(float(x * s + y * c)), out.z.push_back(float(z));
    };
    for (double z = 0.05; z < 2.5; z += 0.1) {
        for (double t = 0; t <= 6; t += 0.05) put(t, 0, z), put(t, 4, z);
        for (double t = 0.05; t < 4; t += 0.05) put(0, t, z), put(6, t, z);
    }
    for (double x = 0.05; x < 6; x += 0.1)
        for (double y = 0.05; y < 4; y += 0.1) put(x, y, 0), put(x, y, 2.5);
    return out;
}

TEST(PlanBuild, AnglesFlatSliceAndTopLevel) {
    struct Case {
        double deg, angle;
    };
    for (const Case& c : {Case{60, -kPi / 6}, Case{30, kPi / 6}, Case{0, 0}}) {
        SCOPED_TRACE(c.deg);
        const auto r = build(turnedRoom(c.deg), 0, 2.5f, false);
        ASSERT_TRUE(r);
        EXPECT_NEAR(r->angle, c.angle, 0.01);
        EXPECT_EQ(r->walls.size(), r->wallThick.size());
        EXPECT_TRUE(r->velux.empty());
        ASSERT_EQ(r->rooms.size(), 1u);
        EXPECT_NEAR(r->hspMean, 2.5, 1e-4);
        EXPECT_EQ(r->carrezLine.size(), 0u);
    }
    // A thin cut: walls from the footprint, no windows, the storey height.
    PointCloud slice;
    const PointCloud room = turnedRoom(0);
    for (size_t i = 0; i < room.x.size(); ++i)
        if (room.z[i] > 1 && room.z[i] < 1.3)
            slice.x.push_back(room.x[i]), slice.y.push_back(room.y[i]), slice.z.push_back(room.z[i]);
    const auto flat = build(slice, 1, 3.5f, true, true);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->walls.size(), 4u);
    for (const OpeningDet& o : flat->openings) EXPECT_FALSE(o.isWindow);
    EXPECT_TRUE(flat->velux.empty());
    EXPECT_EQ(flat->hspMean, 2.5f);
    EXPECT_EQ(flat->carrezArea, 0);
    EXPECT_TRUE(flat->carrezLine.empty());
}

using flats::Draws;

// A flat of four rooms, W x H, 2.5 m high, walls 0.2 m thick: a middle wall
// at x = W / 2, a wall from the left meeting it at y = yl and one from the
// right at y = yr, 0.5 m apart; random points on the faces, the floor and the
// ceiling with noise, turned.
PointCloud fourRooms(uint64_t seed, double W, double H, double yl, double yr, double turn, double noise, int n) {
    const double m = W / 2, lo = std::min(yl, yr), hi = std::max(yl, yr);
    const double faces[][4] = {
        {0.1, 0.1, W - 0.1, 0.1}, {0.1, H - 0.1, W - 0.1, H - 0.1}, {0.1, 0.1, 0.1, H - 0.1},
        {W - 0.1, 0.1, W - 0.1, H - 0.1}, {m - 0.1, 0.1, m - 0.1, lo - 0.1}, {m + 0.1, 0.1, m + 0.1, lo - 0.1},
        {m - 0.1, lo + 0.1, m - 0.1, hi - 0.1}, {m + 0.1, lo + 0.1, m + 0.1, hi - 0.1},
        {m - 0.1, hi + 0.1, m - 0.1, H - 0.1}, {m + 0.1, hi + 0.1, m + 0.1, H - 0.1},
        {0.1, yl - 0.1, m - 0.1, yl - 0.1}, {0.1, yl + 0.1, m - 0.1, yl + 0.1},
        {m + 0.1, yr - 0.1, W - 0.1, yr - 0.1}, {m + 0.1, yr + 0.1, W - 0.1, yr + 0.1}};
    double total = 0;
    for (const auto& f : faces) total += std::hypot(f[2] - f[0], f[3] - f[1]);
    Draws d{seed};
    PointCloud c;
    const double cs = std::cos(turn), sn = std::sin(turn);
    for (int i = 0; i < n; ++i) {
        double x, y, z;
        const double r = d.uniform();
        if (r < 0.3) {
            x = 0.1 + (W - 0.2) * d.uniform(), y = 0.1 + (H - 0.2) * d.uniform(), z = r < 0.15 ? 0 : 2.5;
        } else {
            double u = total * d.uniform();
            size_t k = 0;
            for (; k + 1 < std::size(faces); ++k) {
                const double l = std::hypot(faces[k][2] - faces[k][0], faces[k][3] - faces[k][1]);
                if (u <= l) break;
                u -= l;
            }
            const auto& f = faces[k];
            const double t = u / std::hypot(f[2] - f[0], f[3] - f[1]);
            x = f[0] + (f[2] - f[0]) * t, y = f[1] + (f[3] - f[1]) * t, z = 2.5 * d.uniform();
        }
        x += noise * d.normal(), y += noise * d.normal(), z += noise * d.normal();
        c.x.push_back(float(x * cs - y * sn)), c.y.push_back(float(x * sn + y * cs)), c.z.push_back(float(z));
    }
    return c;
}

// No wall of the two inner walls runs on through the middle wall into the
// other side, where none stands; each side keeps its wall.
TEST(PlanBuild, NoWallThroughTheMiddleWallOfAFourRoomFlat) {
    struct Case {
        uint64_t seed;
        double W, H, yl, dy, turn, noise;
    };
    const Case cases[] = {
        {1, 8, 6, 3, 0.5, 0.0, 0.01},   {2, 8.6, 5.6, 2.7, 0.5, 0.45, 0.006}, {3, 10.1, 8, 4.76, 0.5, 0.48, 0.017},
        {4, 9.3, 7.2, 4.5, -0.5, -0.07, 0.018}, {5, 9.4, 7.6, 4.1, 0.5, -0.17, 0.02}, {6, 10.6, 8.4, 2.7, 0.5, -0.43, 0.015},
        {7, 7.6, 5.5, 2.6, 0.5, -0.38, 0.015},  {8, 11.5, 7.7, 4.5, 0.5, -0.34, 0.015},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        const auto r = build(fourRooms(c.seed, c.W, c.H, c.yl, c.yl + c.dy, c.turn, c.noise, 400000), 0, 2.5f, false);
        ASSERT_TRUE(r);
        bool left = false, right = false;
        for (const Line& w : r->walls) {
            // Back in the flat's own frame.
            auto back = [&](Vec2 p) {
                const double a = double(r->angle) - c.turn, cs = std::cos(a), sn = std::sin(a);
                return Vec2{float(p.x * cs - p.y * sn), float(p.x * sn + p.y * cs)};
            };
            const Vec2 a = back(w.first), b = back(w.second);
            if (std::fabs(a.y - b.y) > 0.2f) continue;
            const double y = (a.y + b.y) / 2, x0 = std::min(a.x, b.x), x1 = std::max(a.x, b.x);
            if (std::fabs(y - c.yl) < 0.15) {
                EXPECT_LT(x1, c.W / 2 + 0.3) << x0 << " " << y << " " << x1;
                left |= x1 - x0 > 1;
            }
            if (std::fabs(y - (c.yl + c.dy)) < 0.15) {
                EXPECT_GT(x0, c.W / 2 - 0.3) << x0 << " " << y << " " << x1;
                right |= x1 - x0 > 1;
            }
        }
        EXPECT_TRUE(left && right);
    }
}

// ------------------------------------------------------------------- rooms

// Points along a closed rectangle's outline every 2 cm, and the outline.
struct Outline {
    std::vector<Vec2> points;
    std::vector<std::vector<Vec2>> lines;
};
Outline rectangle(float x0, float y0, float x1, float y1) {
    Outline o;
    o.lines.push_back({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}});
    for (float t = x0; t <= x1; t += 0.02f) o.points.push_back({t, y0}), o.points.push_back({t, y1});
    for (float t = y0; t <= y1; t += 0.02f) o.points.push_back({x0, t}), o.points.push_back({x1, t});
    return o;
}

TEST(Rooms, TableOfRegions) {
    // 100 points give nothing whatever the lines; 101 are processed.
    Outline r34 = rectangle(0, 0, 3, 4);
    {
        std::vector<Vec2> hundred(r34.points.begin(), r34.points.begin() + 100);
        EXPECT_TRUE(detectRooms(hundred, r34.lines, 0.06f, 1, 1).empty());
        hundred.push_back(r34.points[100]);
        EXPECT_EQ(detectRooms(hundred, r34.lines, 0.06f, 1, 1).size(), 1u);
    }
    // The 3 x 4 m rectangle: one room inside it, counter-clockwise.
    const auto rooms = detectRooms(r34.points, r34.lines, 0.06f, 1, 1);
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_GT(rooms[0].areaM2, 10.5f);
    EXPECT_LT(rooms[0].areaM2, 12);
    EXPECT_NEAR(rooms[0].centroid.x, 1.5 - 0.03, 0.05);
    EXPECT_NEAR(rooms[0].centroid.y, 2 - 0.03, 0.05);
    for (Vec2 p : rooms[0].polygon) EXPECT_TRUE(p.x > 0 && p.x < 3 && p.y > 0 && p.y < 4);
    double twice = 0;
    for (size_t i = 0; i < rooms[0].polygon.size(); ++i) {
        const Vec2 p = rooms[0].polygon[i], q = rooms[0].polygon[(i + 1) % rooms[0].polygon.size()];
        twice += double(p.x) * q.y - double(q.x) * p.y;
    }
    EXPECT_GT(twice, 0);

    // A vertex at 1e30 m or non-finite: the grid would pass the cap: no room;
    // a NaN point is skipped.
    Outline far = r34;
    far.lines.push_back({{1e30f, 0}});
    EXPECT_TRUE(detectRooms(far.points, far.lines, 0.06f, 1, 1).empty());
    Outline nan = r34;
    nan.points.push_back({std::numeric_limits<float>::quiet_NaN(), 1});
    nan.lines.push_back({{std::numeric_limits<float>::infinity(), 0}, {1, 1}});
    EXPECT_EQ(detectRooms(nan.points, nan.lines, 0.06f, 1, 1).size(), 1u);
}

// Cells of 0.25 m: an inner region of k x 4 cells inside a ring of points.
TEST(Rooms, MinimumAreaEqualAreasGapsAndStrips) {
    auto ring = [](std::vector<Vec2>& pts, int i0, int j0, int i1, int j1) {
        // Points at cell centres on the rim of cells (i0, j0)-(i1, j1).
        for (int i = i0; i <= i1; ++i)
            pts.push_back({(float(i) + 0.5f) * 0.25f, (float(j0) + 0.5f) * 0.25f}),
                pts.push_back({(float(i) + 0.5f) * 0.25f, (float(j1) + 0.5f) * 0.25f});
        for (int j = j0; j <= j1; ++j)
            pts.push_back({(float(i0) + 0.5f) * 0.25f, (float(j) + 0.5f) * 0.25f}),
                pts.push_back({(float(i1) + 0.5f) * 0.25f, (float(j) + 0.5f) * 0.25f});
    };
    // No dilation: the inside of a rim of 8 x 6 cells is 6 x 4 = 24 cells,
    // 1.5 m2.
    std::vector<Vec2> pts;
    ring(pts, 0, 0, 7, 5);
    for (int k = 0; k < 80; ++k) pts.push_back(pts[size_t(k % 10)]);
    EXPECT_EQ(detectRooms(pts, {}, 0.25f, 0, 1.5f).size(), 1u);
    EXPECT_EQ(detectRooms(pts, {}, 0.25f, 0, 1.5625f).size(), 0u);
    const auto one = detectRooms(pts, {}, 0.25f, 0, 1.5f);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].areaM2, 1.5f);

    // Two rooms of equal area side by side: the lower-left first; a larger one
    // above comes first of all.
    std::vector<Vec2> two;
    ring(two, 0, 0, 7, 5), ring(two, 7, 0, 14, 5), ring(two, 0, 5, 14, 12);
    const auto three = detectRooms(two, {}, 0.25f, 0, 0.1f);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_GT(three[0].centroid.y, 1.5f);
    EXPECT_LT(three[1].centroid.x, three[2].centroid.x);
    EXPECT_EQ(three[1].areaM2, three[2].areaM2);

    // A wall along one row of cells across a closed box, with a gap: two free
    // cells are closed by a dilation of 1, three let the fill through.
    for (int gap : {2, 3}) {
        SCOPED_TRACE(gap);
        std::vector<Vec2> box;
        ring(box, 0, 0, 40, 30);
        for (int i = 1; i < 40; ++i)
            if (i < 20 || i >= 20 + gap) box.push_back({(float(i) + 0.5f) * 0.25f, 15.5f * 0.25f});
        EXPECT_EQ(detectRooms(box, {}, 0.25f, 1, 1).size(), gap == 2 ? 2u : 1u);
    }

    // A strip one cell wide (no dilation): mn lies two cells below and left
    // of the lowest point, (0.125, -0.125), so the strip holds columns 3 to 9
    // of row 3 and its centroid is mn + ((3 + 9) / 2, 3) cells.
    std::vector<Vec2> strip;
    ring(strip, 2, 1, 10, 3);
    for (int k = 0; k < 80; ++k) strip.push_back(strip[size_t(k % 8)]);
    const auto s = detectRooms(strip, {}, 0.25f, 0, 0.1f);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_FLOAT_EQ(s[0].centroid.x, 0.125f + 6 * 0.25f);
    EXPECT_FLOAT_EQ(s[0].centroid.y, -0.125f + 3 * 0.25f);
    EXPECT_EQ(s[0].areaM2, 7 * 0.0625f);
}

// An outline traced in its region's window is the whole grid's, vertex for
// vertex.
TEST(Rooms, WindowedOutlineIsTheWholeGrids) {
    const int w = 9, h = 7;
    Draws d{3};
    std::vector<int32_t> labels(size_t(w * h));
    for (auto& l : labels) l = int32_t(1 + (d.uniform() < 0.3 ? 1 : 0));
    for (int y = 2; y < 5; ++y)
        for (int x = 3; x < 7; ++x) labels[size_t(y * w + x)] = 3;
    labels[size_t(5 * w + 4)] = 3;
    for (int32_t id : {1, 2, 3}) {
        SCOPED_TRACE(id);
        int i0 = w, j0 = h, i1 = -1, j1 = -1;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (labels[size_t(y * w + x)] == id)
                    i0 = std::min(i0, x), i1 = std::max(i1, x), j0 = std::min(j0, y), j1 = std::max(j1, y);
        const auto whole = boundaryPolygon(id, labels, w, h, {-1.3f, 2.7f}, 0.06f);
        ASSERT_FALSE(whole.empty());
        EXPECT_EQ(boundaryPolygon(id, labels, w, h, {-1.3f, 2.7f}, 0.06f, {i0, j0, i1, j1}), whole);
    }
}

// A ring of five vertices whose leftmost and rightmost lie three apart: the
// short chain of three vertices is simplified too.
TEST(Rooms, SimplifyWithAShortSecondChain) {
    const std::vector<Vec2> ring = {{0, 0}, {1, -0.01f}, {2, -0.01f}, {3, 0}, {1.5f, 1}};
    EXPECT_EQ(simplifyPolygon(ring, 0.12f), (std::vector<Vec2>{{0, 0}, {3, 0}, {1.5f, 1}}));
}

// ----------------------------------------------------------------- heights

// One point per 0.1 m cell at its centre over nx x ny cells, at height z(x, y),
// and a floor point in each cell when `floor`; the grid's corner at the
// origin.
PointCloud heightGrid(int nx, int ny, float (*z)(float, float), bool floor = true) {
    PointCloud c;
    c.x.push_back(0), c.y.push_back(0), c.z.push_back(z(0.05f, 0.05f));
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            const float x = (float(i) + 0.5f) * 0.1f, y = (float(j) + 0.5f) * 0.1f;
            c.x.push_back(x), c.y.push_back(y), c.z.push_back(z(x, y));
            if (floor) c.x.push_back(x), c.y.push_back(y), c.z.push_back(0);
        }
    return c;
}

TEST(HeightStats, Cases) {
    // Empty, or no extent in x: the storey height.
    const HeightStats empty = heightStats(PointCloud{}, 1, 0, 0, 2.5f);
    EXPECT_EQ(empty.mean, 2.5f);
    EXPECT_EQ(empty.carrezArea, 0);
    EXPECT_TRUE(empty.iso.empty());
    PointCloud line;
    for (int i = 0; i < 10; ++i) line.x.push_back(1), line.y.push_back(float(i)), line.z.push_back(2);
    EXPECT_EQ(heightStats(line, 1, 0, 0, 2.5f).mean, 2.5f);

    // A flat ceiling 2.5 m up over a floor seen everywhere: 0.01 m2 a cell.
    const HeightStats flat = heightStats(heightGrid(20, 10, [](float, float) { return 2.5f; }), 1, 0, 0, 2.5f);
    EXPECT_FLOAT_EQ(flat.mean, 2.5f);
    EXPECT_NEAR(flat.carrezArea, 2.0, 1e-4);
    EXPECT_TRUE(flat.iso.empty());
    // Points with a non-finite coordinate are skipped, far ones make the
    // grid pass its cap.
    PointCloud odd = heightGrid(20, 10, [](float, float) { return 2.5f; });
    odd.x.push_back(std::numeric_limits<float>::quiet_NaN()), odd.y.push_back(1), odd.z.push_back(1);
    odd.x.push_back(1), odd.y.push_back(std::numeric_limits<float>::infinity()), odd.z.push_back(1);
    odd.x.push_back(1), odd.y.push_back(1), odd.z.push_back(-std::numeric_limits<float>::infinity());
    const HeightStats skipped = heightStats(odd, 1, 0, 0, 2.5f);
    EXPECT_EQ(skipped.mean, flat.mean);
    EXPECT_EQ(skipped.carrezArea, flat.carrezArea);
    odd.x.push_back(1e30f), odd.y.push_back(1e30f), odd.z.push_back(1);
    EXPECT_EQ(heightStats(odd, 1, 0, 0, 2.5f).carrezArea, 0);
    // Samples above ceilZ count as ceilZ.
    EXPECT_FLOAT_EQ(heightStats(heightGrid(20, 10, [](float, float) { return 3.5f; }), 1, 0, 0, 2.5f).mean, 2.5f);

    // 1.795 m counts for the Carrez area, 1.79 m does not.
    EXPECT_NEAR(heightStats(heightGrid(10, 10, [](float, float) { return 1.795f; }), 1, 0, 0, 2.5f).carrezArea, 1.0,
                1e-4);
    EXPECT_EQ(heightStats(heightGrid(10, 10, [](float, float) { return 1.79f; }), 1, 0, 0, 2.5f).carrezArea, 0);

    // Two ceiling samples in a block: no free height, no mean, no area.
    PointCloud two;
    for (float x : {0.05f, 0.15f}) two.x.push_back(x), two.y.push_back(0.05f), two.z.push_back(2.4f);
    for (float x : {0.05f, 0.15f}) two.x.push_back(x), two.y.push_back(0.05f), two.z.push_back(0);
    const HeightStats t = heightStats(two, 1, 0, 0, 2.5f);
    EXPECT_EQ(t.mean, 2.5f);
    EXPECT_EQ(t.carrezArea, 0);

    // Band bounds: floor points at floorZ - 0.08 and + 0.12 count, beyond
    // them not; a point at floorZ + 0.5 is no ceiling sample, one above is.
    struct Band {
        float floorPoint, ceilingPoint;
        bool floorSeen, ceilingSeen;
    };
    for (const Band& b : {Band{1 - 0.08f, 2.5f, true, true}, Band{1 + 0.12f, 2.5f, true, true},
                          Band{1 + 0.13f, 2.5f, false, true}, Band{1 - 0.09f, 2.5f, false, true},
                          Band{1, 1.5f, true, false}, Band{1, 1.5001f, true, true}}) {
        SCOPED_TRACE(b.floorPoint);
        PointCloud c;
        c.x.push_back(0), c.y.push_back(0), c.z.push_back(b.ceilingPoint);
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i) {
                const float x = (float(i) + 0.5f) * 0.1f, y = (float(j) + 0.5f) * 0.1f;
                c.x.insert(c.x.end(), {x, x}), c.y.insert(c.y.end(), {y, y}), c.z.insert(c.z.end(), {b.floorPoint, b.ceilingPoint});
            }
        const HeightStats h = heightStats(c, 1, 0, 1, 3.5f);
        const bool counted = b.floorSeen && b.ceilingSeen;
        EXPECT_EQ(h.carrezArea, 0);  // free heights of 1.5 m at most
        EXPECT_EQ(h.mean != 2.5f, counted) << h.mean;
    }

    // A ceiling falling from 2.5 to 1.2 m across 4 m: the 1.80 m line where
    // it crosses, at x = 2.154 m.
    const HeightStats slope =
        heightStats(heightGrid(40, 20, [](float x, float) { return 2.5f - 1.3f * x / 4; }), 1, 0, 0, 2.5f);
    EXPECT_NEAR(slope.mean, 1.85, 0.02);
    ASSERT_FALSE(slope.iso.empty());
    for (const Line& l : slope.iso) {
        EXPECT_NEAR(l.first.x, 2.154, 0.06);
        EXPECT_NEAR(l.second.x, 2.154, 0.06);
    }
}

}  // namespace
}  // namespace talvex::Plan2D

namespace talvex::Plan2D {
namespace {

// Random rooms: walls along random rows and columns with doorless gaps, as
// points; scipy labels the same raster (3 x 3 dilation, 4-connected regions,
// border regions dropped) and must find the same regions, cell counts and
// centroids; shapely checks the outlines.
TEST(Rooms, AgainstScipyAndShapely) {
    Draws d{5};
    std::string text;
    int rooms = 0;
    for (int set = 0; set < 24; ++set) {
        std::vector<Vec2> pts;
        const float size = 4 + 8 * float(d.uniform());
        auto wall = [&](Vec2 a, Vec2 b) {
            const int n = int(std::hypot(b.x - a.x, b.y - a.y) / 0.02f);
            for (int i = 0; i <= n; ++i)
                if (d.uniform() > 0.02) pts.push_back({a.x + (b.x - a.x) * float(i) / float(n), a.y + (b.y - a.y) * float(i) / float(n)});
        };
        wall({0, 0}, {size, 0}), wall({size, 0}, {size, size}), wall({size, size}, {0, size}), wall({0, size}, {0, 0});
        for (int k = 0; k < 6; ++k) {
            const float at = size * float(d.uniform()), from = size * 0.4f * float(d.uniform()),
                        to = size * (0.6f + 0.4f * float(d.uniform()));
            if (k % 2) wall({at, std::min(from, to)}, {at, std::max(from, to)});
            else wall({std::min(from, to), at}, {std::max(from, to), at});
        }
        for (int k = 0; k < 40; ++k) pts.push_back({size * float(d.uniform()), size * float(d.uniform())});
        const std::vector<Room> found = detectRooms(pts, {}, 0.06f, 1, 0.5f);
        rooms += int(found.size());
        text += "set " + formatInt((long long)(pts.size())) + "\n";
        for (Vec2 p : pts) text += formatShortest(p.x) + " " + formatShortest(p.y) + "\n";
        text += "rooms " + formatInt((long long)(found.size())) + "\n";
        for (const Room& r : found) {
            text += formatShortest(r.areaM2) + " " + formatShortest(r.centroid.x) + " " + formatShortest(r.centroid.y);
            for (Vec2 p : r.polygon) text += " " + formatShortest(p.x) + " " + formatShortest(p.y);
            text += "\n";
        }
    }
    ASSERT_GT(rooms, 20);
    quarlis::testing::TempDir dir;
    quarlis::testing::writeFile(dir.file("rooms.txt"), text);
    const auto run = quarlis::testing::runPython(
        "import sys\n"
        "import numpy as np\n"
        "from scipy import ndimage\n"
        "from shapely.geometry import Polygon, box\n"
        "from shapely.ops import unary_union\n"
        "f32=np.float32\n"
        "lines=open(sys.argv[1]).read().split('\\n')\n"
        "i=0; bad=[]; checked=0\n"
        "while i<len(lines) and lines[i].startswith('set'):\n"
        "  n=int(lines[i].split()[1]); pts=np.array([[float(v) for v in l.split()] for l in lines[i+1:i+1+n]],dtype=f32); i+=1+n\n"
        "  k=int(lines[i].split()[1]); got=[[float(v) for v in l.split()] for l in lines[i+1:i+1+k]]; i+=1+k\n"
        "  cell=f32(0.06); margin=f32(3)*cell\n"
        "  mn=pts.min(0)-margin; mx=pts.max(0)\n"
        "  w=int((mx[0]+margin-mn[0])/cell)+1; h=int((mx[1]+margin-mn[1])/cell)+1\n"
        "  g=np.zeros((h,w),bool)\n"
        "  ij=((pts-mn)/cell).astype(np.int64)\n"
        "  g[ij[:,1],ij[:,0]]=True\n"
        "  blocked=ndimage.binary_dilation(g,structure=np.ones((3,3),bool))\n"
        "  lab,nl=ndimage.label(~blocked)\n"
        "  want=[]\n"
        "  for r in range(1,nl+1):\n"
        "    rows,cols=np.nonzero(lab==r)\n"
        "    if rows.min()==0 or cols.min()==0 or rows.max()==h-1 or cols.max()==w-1: continue\n"
        "    area=f32(len(rows))*cell*cell\n"
        "    if area<f32(0.5): continue\n"
        "    want.append((float(area),float(mn[0]+f32(cols.mean())*cell),float(mn[1]+f32(rows.mean())*cell),rows,cols))\n"
        "  want.sort(key=lambda t:-t[0])\n"
        "  if len(want)!=len(got): bad.append(('count',len(want),len(got))); continue\n"
        "  for (a,cx,cy,rows,cols),g2 in zip(want,got):\n"
        "    checked+=1\n"
        "    if abs(a-g2[0])>1e-4 or abs(cx-g2[1])>1e-4 or abs(cy-g2[2])>1e-4: bad.append(('room',a,cx,cy,g2[:3]))\n"
        "    poly=Polygon(list(zip(g2[3::2],g2[4::2])))\n"
        "    runs=[]\n"
        "    for r in np.unique(rows):\n"
        "      cs=np.sort(cols[rows==r]); cut=np.nonzero(np.diff(cs)>1)[0]\n"
        "      for a,b in zip(np.r_[cs[0],cs[cut+1]],np.r_[cs[cut],cs[-1]]):\n"
        "        runs.append(box(mn[0]+a*cell,mn[1]+r*cell,mn[0]+(b+1)*cell,mn[1]+(r+1)*cell))\n"
        "    traced=Polygon(unary_union(runs).exterior)\n"
        "    if not poly.is_valid or not poly.exterior.is_ccw: bad.append(('invalid',g2[:3]))\n"
        "    if traced.hausdorff_distance(poly)>0.12+1e-4: bad.append(('far',g2[:3],traced.hausdorff_distance(poly)))\n"
        "print(checked,len(bad),bad[:3])\n",
        {dir.file("rooms.txt")}, "python3-scipy python3-shapely");
    EXPECT_EQ(run.out, formatInt((long long)(rooms)) + " 0 []\n") << run.err;
}

// The 1.80 m contour of a sloped ceiling with a dome against
// skimage.measure.find_contours on the free heights of the same grid,
// recomputed from the points: the same crossing points.
TEST(HeightStats, ContourAgainstSkimage) {
    PointCloud c;
    Draws d{11};
    for (int j = 0; j < 50; ++j)
        for (int i = 0; i < 60; ++i)
            for (int k = 0; k < 3; ++k) {
                const float x = (float(i) + float(d.uniform())) * 0.1f, y = (float(j) + float(d.uniform())) * 0.1f;
                const float dome = 0.6f * std::exp(-((x - 3.5f) * (x - 3.5f) + (y - 2.5f) * (y - 2.5f)) / 0.8f);
                c.x.push_back(x), c.y.push_back(y), c.z.push_back(1.3f + 0.2f * x + dome);
                c.x.push_back(x), c.y.push_back(y), c.z.push_back(0.01f);
            }
    const HeightStats h = heightStats(c, 1, 0, 0, 2.5f);
    ASSERT_GT(h.iso.size(), 20u);
    std::string text;
    for (size_t i = 0; i < c.x.size(); ++i)
        text += formatShortest(c.x[i]) + " " + formatShortest(c.y[i]) + " " + formatShortest(c.z[i]) + "\n";
    std::string segs;
    for (const Line& l : h.iso)
        segs += formatShortest(l.first.x) + " " + formatShortest(l.first.y) + " " + formatShortest(l.second.x) + " " +
                formatShortest(l.second.y) + "\n";
    quarlis::testing::TempDir dir;
    quarlis::testing::writeFile(dir.file("pts.txt"), text);
    quarlis::testing::writeFile(dir.file("iso.txt"), segs);
    const auto run = quarlis::testing::runPython(
        "import sys\n"
        "import numpy as np\n"
        "from skimage import measure\n"
        "f32=np.float32\n"
        "p=np.loadtxt(sys.argv[1],dtype=f32)\n"
        "x,y,z=p[:,0],p[:,1],p[:,2]\n"
        "mnx,mny=x.min(),y.min()\n"
        "nx=int((x.max()-mnx)/f32(0.1))+1; ny=int((y.max()-mny)/f32(0.1))+1\n"
        "c=np.minimum(((x-mnx)/f32(0.1)).astype(int),nx-1); r=np.minimum(((y-mny)/f32(0.1)).astype(int),ny-1)\n"
        "ceil=np.full((ny,nx),-np.inf,dtype=f32)\n"
        "sel=z>f32(0.5)\n"
        "np.maximum.at(ceil,(r[sel],c[sel]),z[sel])\n"
        "H=np.full((ny,nx),np.nan)\n"
        "for i in range(ny):\n"
        "  for j in range(nx):\n"
        "    v=sorted(ceil[max(0,i-1):i+2,max(0,j-1):j+2].ravel()); v=[t for t in v if t>-1e30]\n"
        "    if len(v)>=3: H[i,j]=min(2.5,v[len(v)//2])\n"
        "assert not np.isnan(H).any()\n"
        "pts=set()\n"
        "for cont in measure.find_contours(H,1.8):\n"
        "  for rr,cc in cont: pts.add((round(float(mnx)+(cc+0.5)*0.1,3),round(float(mny)+(rr+0.5)*0.1,3)))\n"
        "got=set()\n"
        "for l in open(sys.argv[2]):\n"
        "  a=[float(v) for v in l.split()]\n"
        "  got.add((round(a[0],3),round(a[1],3))); got.add((round(a[2],3),round(a[3],3)))\n"
        "def near(q,s): return any(abs(q[0]-t[0])<=1.5e-3 and abs(q[1]-t[1])<=1.5e-3 for t in s)\n"
        "print(len(got)>20, sum(not near(q,pts) for q in got), sum(not near(q,got) for q in pts))\n",
        {dir.file("pts.txt"), dir.file("iso.txt")}, "python3-skimage python3-numpy");
    EXPECT_EQ(run.out, "True 0 0\n") << run.err;
}

}  // namespace
}  // namespace talvex::Plan2D

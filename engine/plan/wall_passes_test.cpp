/*
 * Checks each wall pass on its own with hand-made segments and cells, mostly through tables whose
 * rows straddle a threshold from both sides. Small builders create walls along x, along y or at an
 * angle, and rows of cells that stand for scanned evidence. The passes edit their list in place,
 * so each case works on a copy and is compared with expected segments, indices or end positions.
 * The last test drives the trimming pass through environment variables, which it must reset
 * afterwards.
 */
#include "engine/plan/wall_passes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "engine/core/common/env.h"

namespace talvex::Plan2D {
namespace {

constexpr float kDeg = 3.14159265f / 180;

// End a takes the first coordinate and end b the second, which matters because the comparisons
// below do not accept swapped ends.
Seg along(float x0, float x1, float y, float thick = 0) { return {{x0, y}, {x1, y}, thick}; }
Seg upward(float x, float y0, float y1, float thick = 0) { return {{x, y0}, {x, y1}, thick}; }
// Places the ends half a length either side of mid, so length 2 at 30 degrees around the origin
// runs from (-0.87, -0.5) to (0.87, 0.5).
Seg atAngle(Vec2 mid, float len, float deg) {
    const float c = std::cos(deg * kDeg) * len / 2, s = std::sin(deg * kDeg) * len / 2;
    return {{mid.x - c, mid.y - s}, {mid.x + c, mid.y + s}, 0};
}
// Cells every 5 cm from p to q.
void line(std::vector<Vec2>& cells, Vec2 p, Vec2 q) {
    // Gives n + 1 cells with both ends included: 0.6 m yields 13. The points must be far enough
    // apart for n to be at least 1, since the loop divides by n.
    const int n = int(std::lround(std::hypot(q.x - p.x, q.y - p.y) / 0.05f));
    for (int i = 0; i <= n; ++i)
        cells.push_back({p.x + (q.x - p.x) * float(i) / float(n), p.y + (q.y - p.y) * float(i) / float(n)});
}

void expectSeg(const Seg& got, const Seg& want, float tol = 1e-4f) {
    EXPECT_NEAR(got.a.x, want.a.x, tol);
    EXPECT_NEAR(got.a.y, want.a.y, tol);
    EXPECT_NEAR(got.b.x, want.b.x, tol);
    EXPECT_NEAR(got.b.y, want.b.y, tol);
    EXPECT_NEAR(got.thick, want.thick, tol);
}

void expectSegs(const std::vector<Seg>& got, const std::vector<Seg>& want, float tol = 1e-4f) {
    // A fatal check, so the loop below never indexes past the shorter list. Order counts as well
    // as content.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        expectSeg(got[i], want[i], tol);
    }
}

TEST(Regularize, SnapsToThePrincipalDirections) {
    // A long wall along x far away keeps the dominant angle at 0.
    const Seg reference = along(-500, 500, 100);
    // The accepted deviation is wider around 0 than around 45: 10 degrees off 0 is kept, whereas
    // 36 degrees, 9 off the diagonal, is dropped. The rows for -10 and 95 cover the wrap below
    // zero and the perpendicular.
    struct Case {
        float deg;
        bool kept;
        float snapped;  // direction of the kept wall, degrees
    } cases[] = {{10, true, 0}, {13, false, 0}, {40, true, 45}, {36, false, 0}, {-10, true, 0}, {95, true, 90}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deg);
        const Regularized r = regularize({reference, atAngle({1, 2}, 2, c.deg)});
        ASSERT_EQ(r.walls.size(), c.kept ? 2u : 1u);
        if (!c.kept) continue;
        // Tells the two walls apart by length, 2 m against 1000 m, so the test does not depend on
        // their output order.
        const Seg& w = r.walls[0].len() < 10 ? r.walls[0] : r.walls[1];
        // The snapped direction is the dominant angle's, a few 1e-4 rad off 0.
        const float gap = std::fabs(w.angle() - c.snapped * kDeg);
        // Directions repeat after half a turn: an angle of 3.1413 for an expected 0 is really
        // 0.0003 off, hence the smaller of the gap and its complement.
        EXPECT_LT(std::min(gap, 3.1415925f - gap), 1e-3f);
        // Snapping is expected to turn the piece about its midpoint and keep its length.
        EXPECT_NEAR(w.mid().x, 1, 1e-4);
        EXPECT_NEAR(w.mid().y, 2, 1e-4);
        EXPECT_NEAR(w.len(), 2, 1e-4);
    }
}

TEST(Regularize, FacesGapsAndClusters) {
    // Lines at different heights merge at their length-weighted mean: 4 m at 0 and 0.6 m at 0.2
    // give 0.12 / 4.6 = 0.026, with no thickness as the second face is short. Along one line, a
    // 0.3 m gap is closed, a 0.9 m gap becomes a door and a 3 m gap is left alone.
    struct Case {
        const char* name;
        std::vector<Seg> pieces;
        std::vector<Seg> walls, doors;
    } cases[] = {
        {"faces 0.20 apart", {along(0, 3, 0), along(0, 3, 0.2f)}, {along(0, 3, 0.1f, 0.2f)}, {}},
        {"faces 0.05 apart", {along(0, 3, 0), along(0, 3, 0.05f)}, {along(0, 3, 0.025f)}, {}},
        {"a short second face", {along(0, 4, 0), along(1, 1.6f, 0.2f)}, {along(0, 4, 0.6f * 0.2f / 4.6f)}, {}},
        {"door gap", {along(0, 2, 0), along(2.9f, 5, 0)}, {along(0, 2, 0), along(2.9f, 5, 0)}, {along(2, 2.9f, 0)}},
        {"merged", {along(0, 2, 0), along(2.3f, 5, 0)}, {along(0, 5, 0)}, {}},
        {"3 m gap", {along(0, 2, 0), along(5, 7, 0)}, {along(0, 2, 0), along(5, 7, 0)}, {}},
        // Membership from the first member: {0, 0.4} then {0.8}.
        {"clusters", {along(0, 3, 0), along(0, 3, 0.4f), along(0, 3, 0.8f)},
         {along(0, 3, 0.2f, 0.4f), along(0, 3, 0.8f)}, {}},
        {"single piece", {along(1, 2, 0.3f)}, {along(1, 2, 0.3f)}, {}},
        {"nothing", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Regularized r = regularize(c.pieces);
        expectSegs(r.walls, c.walls);
        expectSegs(r.doors, c.doors);
    }
}

TEST(RefineThickness, CrossProfiles) {
    const Seg wall = along(0, 4, 0);
    struct Ridge {
        float y;
        bool full;
        // 81 stations at 5 cm cover x from 0 to 4, the whole wall; 70 stop at 3.45 and make a
        // weaker ridge.
        int stations = 81;  // from x = 0
    };
    // Pushes a cell and its flag together, because a flag list of another length would count as
    // all true.
    auto ridge = [](std::vector<Vec2>& cells, std::vector<bool>& full, Ridge r) {
        for (int i = 0; i < r.stations; ++i) cells.push_back({0.05f * float(i), r.y}), full.push_back(r.full);
    };
    // The shift is the expected y of the wall. Between two faces it is their middle: -0.09 and
    // 0.11 give 0.01 and a thickness of 0.2. In the two-line case each face is itself the mean of
    // its lines, -0.115 and -0.065 giving -0.09.
    struct Case {
        const char* name;
        std::vector<Ridge> ridges;
        float shift, thick;
    } cases[] = {
        // Bins 17 to 19 equally covered: the face is the line itself.
        {"one line 0.01 m beside", {{0.01f, true}}, 0.01f, 0},
        // Plateaus 13-15 and 21-23 around the ridges.
        {"ridges in bins 14 and 22", {{-0.09f, true}, {0.11f, true}}, 0.01f, 0.2f},
        {"second ridge not full", {{-0.09f, true}, {0.11f, false}}, -0.09f, 0},
        // Faces each seen as two lines of cells straddling them, the second
        // face better covered: 0.2 apart all the same, the wall between them.
        {"two-line faces", {{-0.115f, true, 70}, {-0.065f, true, 70}, {0.085f, true}, {0.135f, true}}, 0.01f, 0.2f},
        // A dense face's noise spills into the wall as sparse cells that
        // rarely span the band's height: they bridge the valley between the
        // faces but are neither face.
        {"noise inside the wall",
         {{-0.115f, true, 70}, {-0.065f, true, 70}, {-0.015f, false, 60}, {0.035f, false, 60}, {0.085f, true},
          {0.135f, true}},
         0.01f, 0.2f},
        {"ridges 0.05 m apart", {{-0.035f, true}, {0.015f, true}}, -0.01f, 0},
        {"nothing near", {{0.6f, true}}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Vec2> cells;
        std::vector<bool> full;
        for (const Ridge& r : c.ridges) ridge(cells, full, r);
        std::vector<Seg> walls{wall};
        refineThickness(walls, cells, full);
        // The x range must stay 0 to 4: the pass may shift the wall sideways but not change its
        // length.
        expectSeg(walls[0], along(0, 4, c.shift, c.thick), 1e-5f);
    }
}

TEST(RefineThickness, LengthAndEndMargin) {
    // Cells 0.1 m beside the wall only within 0.14 m of its ends.
    std::vector<Vec2> ends;
    // Three cells at each end and none between, so a shift could come only from the parts near the
    // ends.
    line(ends, {0, 0.1f}, {0.1f, 0.1f});
    line(ends, {0.9f, 0.1f}, {1.0f, 0.1f});
    std::vector<Vec2> full;
    line(full, {0, 0.1f}, {1.0f, 0.1f});
    // At 0.3 m the wall is left alone although cells run beside it; at 0.5 m they move it by 0.1;
    // at 1.0 m the cells near the ends no longer count.
    struct Case {
        const char* name;
        Seg wall;
        const std::vector<Vec2>& cells;
        float shift;
    } cases[] = {
        {"0.3 m untouched", along(0, 0.3f, 0), full, 0},
        {"0.5 m without margin", along(0, 0.5f, 0), full, 0.1f},
        {"1.0 m ignores cells near its ends", along(0, 1, 0), ends, 0},
        {"1.0 m along cells", along(0, 1, 0), full, 0.1f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Seg> walls{c.wall};
        // The empty flag list differs in length from the cells, so all cells count as full.
        refineThickness(walls, c.cells, {});
        EXPECT_NEAR(walls[0].a.y, c.shift, 1e-5);
        EXPECT_NEAR(walls[0].b.y, c.shift, 1e-5);
    }
}

TEST(DedupeParallel, Cases) {
    // The longer wall survives whichever comes first, and between equals the earlier one stays,
    // shown by its thickness of 0.1. Sharing a line is not enough: an overlap of 0.5 m between
    // walls of 2 and 2.5 m keeps both.
    struct Case {
        const char* name;
        std::vector<Seg> walls;
        std::vector<Seg> kept;
    } cases[] = {
        {"0.2 m apart", {along(0, 3, 0), along(0.2f, 2.7f, 0.2f)}, {along(0, 3, 0)}},
        {"shorter first", {along(0.2f, 2.7f, 0.2f), along(0, 3, 0)}, {along(0, 3, 0)}},
        {"0.35 m apart", {along(0, 3, 0), along(0.2f, 2.7f, 0.35f)}, {along(0, 3, 0), along(0.2f, 2.7f, 0.35f)}},
        {"collinear, overlap 0.5", {along(0, 2, 0), along(1.5f, 4, 0)}, {along(0, 2, 0), along(1.5f, 4, 0)}},
        {"identical", {along(0, 2, 0, 0.1f), along(0, 2, 0, 0.3f)}, {along(0, 2, 0, 0.1f)}},
        {"crossing", {along(0, 2, 0), upward(1, -1, 1)}, {along(0, 2, 0), upward(1, -1, 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Seg> walls = c.walls;
        dedupeParallel(walls);
        expectSegs(walls, c.kept);
    }
}

TEST(ExtendToCorners, Cases) {
    // The single far cell offers no support near the walls, while path fills the gap from x = 3 to
    // 4, so the pair of 1.0 m rows differs in evidence alone.
    std::vector<Vec2> far{{50, 50}}, path;
    line(path, {3, 0}, {4, 0});
    // A 0.3 m gap closes without evidence and a 1.0 m gap needs cells. The target may end 0.1 m
    // short of the crossing but not 0.2 m. In the row with two targets the farther is listed
    // first, so taking the first match would fail.
    struct Case {
        const char* name;
        std::vector<Seg> walls;
        const std::vector<Vec2>& cells;
        float endX;  // of the first wall's end b
    } cases[] = {
        {"0.3 m short", {along(0, 3, 0), upward(3.3f, -2, 2)}, far, 3.3f},
        {"1.0 m with cells", {along(0, 3, 0), upward(4, -2, 2)}, path, 4},
        {"1.0 m without cells", {along(0, 3, 0), upward(4, -2, 2)}, far, 3},
        {"1.6 m beyond the limit", {along(0, 3, 0), upward(4.6f, -2, 2)}, far, 3},
        {"crossing 0.2 m past the target's end", {along(0, 3, 0), upward(3.3f, 0.2f, 2)}, far, 3},
        {"crossing 0.1 m past the target's end", {along(0, 3, 0), upward(3.3f, 0.1f, 2)}, far, 3.3f},
        {"already on the line", {along(0, 3, 0), upward(3.04f, -2, 2)}, far, 3},
        {"target behind", {along(0, 3, 0), upward(2.8f, -2, 2)}, far, 3},
        {"the nearer of two", {along(0, 3, 0), upward(3.4f, -2, 2), upward(3.3f, -2, 2)}, far, 3.3f},
        {"0.3 m wall never", {along(2.7f, 3, 0), upward(3.3f, -2, 2)}, far, 3},
        {"target within 20 degrees", {along(0, 3, 0), atAngle({3.3f, 0}, 4, 15)}, far, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Seg> walls = c.walls;
        extendToCorners(walls, c.cells, 1.5f);
        EXPECT_NEAR(walls[0].b.x, c.endX, 1e-5);
        EXPECT_NEAR(walls[0].b.y, 0, 1e-5);
        // The other end must be exactly unchanged, hence equality without a tolerance.
        EXPECT_EQ(walls[0].a, c.walls[0].a);
    }
}

TEST(CellSupport, SamplesBesideThePath) {
    std::vector<Vec2> cells;
    line(cells, {0, 0.08f}, {0.5f, 0.08f});  // within 0.1 across of the first half
    const CellSupport support(cells);
    // The path has 20 samples at 5 cm, and the 11 from 0 to 0.5 have a cell 0.08 m to the side.
    EXPECT_NEAR(support({0, 0}, {0.95f, 0}), 11.0f / 20, 1e-6);  // samples 0..0.5 of 0..0.95
    // Here the cells are 0.22 m away across the path, beyond the 0.1 m reach.
    EXPECT_EQ(support({0, 0.3f}, {1, 0.3f}), 0);
    // No cell is anywhere near, yet a 0.04 m path counts as fully supported.
    EXPECT_EQ(support({7, 7}, {7.04f, 7}), 1);  // too short to sample
}

TEST(SnapCorners, Cases) {
    // In the L both ends move to (3, 0); in the T the through wall stays whole and only the end
    // beside it moves. In the tie both ends lie 0.2 m from the crossing and b is the one expected
    // to move.
    struct Case {
        const char* name;
        std::vector<Seg> walls, want;
    } cases[] = {
        {"L corner", {along(0, 2.7f, 0), upward(3, 0.3f, 3)}, {along(0, 3, 0), upward(3, 0, 3)}},
        {"T junction", {along(0, 6, 0), upward(3, 0.2f, 3)}, {along(0, 6, 0), upward(3, 0, 3)}},
        {"end b on a tie", {along(0, 6, 0), upward(3, -0.2f, 0.2f)}, {along(0, 6, 0), upward(3, -0.2f, 0)}},
        {"too far", {along(0, 2.5f, 0), upward(3, 0.5f, 3)}, {along(0, 2.5f, 0), upward(3, 0.5f, 3)}},
        // An end 0.3 m from the line of a wall that stops 1.6 m short of it
        // (beside a doorway) is no corner.
        {"the line of a far wall", {along(0, 2.7f, 0), upward(3, 1.6f, 4)}, {along(0, 2.7f, 0), upward(3, 1.6f, 4)}},
        {"parallel", {along(0, 2, 0), along(2.2f, 4, 0.1f)}, {along(0, 2, 0), along(2.2f, 4, 0.1f)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Seg> walls = c.walls;
        snapCorners(walls);
        expectSegs(walls, c.want);
    }
}

TEST(FilterDiagonals, Cases) {
    // Its ends lie 0.14 m from (0, 0) and (2, 2), well within the 0.4 m reach for a supporting
    // wall end.
    const Seg diagonal{{0.1f, 0.1f}, {1.9f, 1.9f}, 0};
    // Two horizontals support both ends but have no angle between them, so the diagonal goes. In
    // the third row the upright passes 0.1 m from the upper end, but its own nearest end is 1.9 m
    // away, and support is measured to ends only.
    struct Case {
        const char* name;
        std::vector<Seg> walls;
        std::vector<size_t> kept;  // indices, in order
    } cases[] = {
        {"canted corner", {along(-3, 0, 0), diagonal, upward(2, 2, 5)}, {0, 1, 2}},
        {"between two horizontals", {along(-3, 0, 0), diagonal, along(2, 5, 2)}, {0, 2}},
        {"one end only in a wall's middle", {along(-3, 0, 0), diagonal, upward(2, 0, 5)}, {0, 2}},
        {"30 degrees", {atAngle({0, 0}, 2, 30)}, {0}},
        {"60 degrees", {atAngle({0, 0}, 2, 60)}, {0}},
        {"isolated 45", {atAngle({0, 0}, 2, 45)}, {}},
        {"isolated 130, order kept", {along(0, 2, 5), atAngle({0, 0}, 2, 130), upward(9, 0, 2)}, {0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Seg> walls = c.walls;
        filterDiagonals(walls);
        std::vector<Seg> want;
        for (size_t i : c.kept) want.push_back(c.walls[i]);
        expectSegs(walls, want);
    }
}

TEST(DropDisconnected, Contacts) {
    // At 10 m it is far above the 1.5 m limit, so it is kept in each case and serves purely as
    // something to touch.
    const Seg base = upward(0, -5, 5);
    // Gaps of 0.1 m are within the 0.25 m contact distance. In the last row the upright starts 0.1
    // m above the middle of the 1.2 m wall, but that wall's ends are about 0.6 m from it, so no
    // contact is counted and the wall is dropped.
    struct Case {
        const char* name;
        std::vector<Seg> walls;
        size_t kept;
    } cases[] = {
        {"2 m alone", {along(3, 5, 0)}, 1},
        {"1.0 m, one end on a wall", {base, along(0.1f, 1.1f, 0)}, 2},
        {"0.6 m, one end on a wall", {base, along(0.1f, 0.7f, 0)}, 1},
        {"0.6 m, both ends on walls", {base, along(0.1f, 0.7f, 0), upward(0.8f, -3, 3)}, 3},
        {"1.2 m, touched in its middle only", {base, along(1, 2.2f, 1), upward(1.6f, 1.1f, 4)}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Seg> walls = c.walls;
        dropDisconnected(walls);
        EXPECT_EQ(walls.size(), c.kept);
    }
}

TEST(BridgeWallGaps, Cases) {
    using Bridges = std::vector<std::vector<Vec2>>;
    // The gap is 0.9 m, under the 1.2 m limit; the outer ends at x = 0 and 5 are free too but find
    // no partner. The next check widens the gap to 1.3 m.
    const Bridges one = bridgeWallGaps({along(0, 2, 0), along(2.9f, 5, 0)});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], (std::vector<Vec2>{{2, 0}, {2.9f, 0}}));
    EXPECT_TRUE(bridgeWallGaps({along(0, 2, 0), along(3.3f, 5, 0)}).empty());
    // The two free ends of one short wall are never bridged to each other.
    EXPECT_TRUE(bridgeWallGaps({along(0, 0.5f, 0)}).empty());
    // Free ends A, B, C of three walls in this order with |AC| < |AB| < 1.2.
    const Vec2 A{0, 0}, B{1, 0}, C{0, 0.8f};
    // A is examined before B and takes C at 0.8 m over B at 1.0 m. B then finds no unpaired end in
    // reach, so one bridge is made.
    const Bridges abc = bridgeWallGaps({{{-3, 0}, A, 0}, {B, {1, -3}, 0}, {C, {0, 4}, 0}});
    ASSERT_EQ(abc.size(), 1u);
    EXPECT_EQ(abc[0], (std::vector<Vec2>{A, C}));
}

TEST(TrimOvershoots, Cases) {
    // The dense cells follow the stub from the crossing at 0 to 0.6, showing a wall that goes on;
    // the far cell shows nothing there.
    std::vector<Vec2> far{{50, 50}}, dense;
    line(dense, {0, 0}, {0.6f, 0});
    // A cut lands on the crossing wall's centre line, even for one 0.2 m thick. Stubs longer than
    // the 0.8 m limit stay, as do cuts that would leave only 0.25 m of wall, overshoots of 0.015 m
    // and stubs that another wall ends against.
    struct Case {
        const char* name;
        std::vector<Seg> walls;
        const std::vector<Vec2>& cells;
        float endX;
    } cases[] = {
        {"0.15 m past a thin wall", {along(-3, 0.15f, 0), upward(0, -2, 2)}, far, 0},
        {"0.22 m past a 0.2 m wall", {along(-3, 0.22f, 0), upward(0, -2, 2, 0.2f)}, far, 0},
        {"0.6 m with cells", {along(-3, 0.6f, 0), upward(0, -2, 2)}, dense, 0.6f},
        {"0.6 m without cells", {along(-3, 0.6f, 0), upward(0, -2, 2)}, far, 0},
        {"0.9 m never", {along(-3, 0.9f, 0), upward(0, -2, 2)}, far, 0.9f},
        {"too little left behind", {along(-0.25f, 0.3f, 0), upward(0, -2, 2)}, far, 0.3f},
        {"crossing 0.015 m behind", {along(-3, 0.015f, 0), upward(0, -2, 2)}, far, 0.015f},
        {"another wall rests on the stub", {along(-3, 0.6f, 0), upward(0, -2, 2), upward(0.4f, 0.1f, 2)}, far, 0.6f},
        {"the nearer crossing", {along(-3, 0.6f, 0), upward(0, -2, 2), upward(0.2f, -2, 2)}, far, 0.2f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Seg> walls = c.walls;
        trimOvershoots(walls, c.cells, 0.8f);
        EXPECT_NEAR(walls[0].b.x, c.endX, 1e-5);
        EXPECT_EQ(walls[0].a, c.walls[0].a);
    }
}

TEST(TrimOvershoots, SwitchesAndReport) {
    // The upright spans y from -2 to 2 and so crosses both horizontals, leaving stubs of 0.12 and
    // 0.4 m.
    const std::vector<Seg> walls{along(-3, 0.12f, 0), along(-3, 0.4f, 1), upward(0, -2, 2)};
    const std::vector<Vec2> far{{50, 50}};
    // Only "0" stops the trimming: "1", "oui", an empty value and an unset variable leave it on.
    // Only "1" turns the report on, and with trimming off nothing is logged. The report lists the
    // cut lengths in wall order with two decimals.
    struct Case {
        std::optional<std::string> trim, debug;
        bool trimmed;
        std::string log;
    } cases[] = {
        {std::nullopt, std::nullopt, true, ""},
        {"0", "1", false, ""},
        {"1", "1", true, "plan2D : 2 bout(s) qui dépassaient coupés (m) : 0.12 0.40\n"},
        {"oui", "2", true, ""},
        {"", "true", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trim.value_or("unset") + "/" + c.debug.value_or("unset"));
        setEnvVar("DODUZ_PLAN2D_TRIM", c.trim);
        setEnvVar("DODUZ_PLAN2D_DEBUG", c.debug);
        std::vector<Seg> got = walls;
        ::testing::internal::CaptureStderr();
        trimOvershoots(got, far, 0.8f);
        // The text is compared in full, so any other output to stderr during the call would fail
        // the case.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
        EXPECT_NEAR(got[0].b.x, c.trimmed ? 0 : 0.12f, 1e-6);
        EXPECT_NEAR(got[1].b.x, c.trimmed ? 0 : 0.4f, 1e-6);
    }
    // The environment belongs to the whole process, so values left behind would reach later tests
    // that expect trimming. The checks above are non-fatal, so these resets run even after a
    // failed case.
    setEnvVar("DODUZ_PLAN2D_TRIM", std::nullopt);
    setEnvVar("DODUZ_PLAN2D_DEBUG", std::nullopt);
}

}  // namespace
}  // namespace talvex::Plan2D

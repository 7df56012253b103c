#pragma once
// The passes that turn RANSAC wall pieces into the plan's walls, in the plan
// frame: regularisation with door gaps, thickness and duplicates, corners,
// diagonal and isolated-wall filters, gap bridges and overshoot trimming.
// Plain functions over value lists, deterministic, no state between calls.
#include <utility>
#include <vector>

#include "engine/plan/plan_elements.h"

namespace talvex::Plan2D {

struct Regularized {
    std::vector<Seg> walls;  // thick set when both faces were found
    std::vector<Seg> doors;  // door-sized gaps between aligned pieces
};

// Snaps pieces to the principal directions, merges those on one wall line,
// measures two-faced walls and reports door gaps.
Regularized regularize(const std::vector<Seg>& segments);
// The same on the principal directions of `theta` instead of the pieces' own
// dominant angle.
Regularized regularize(const std::vector<Seg>& segments, float theta);

// Moves each wall onto its best-covered strip of cells, and between two faces
// when a second one shows (setting the thickness). `full` counts as all true
// when its length differs from `cells`.
void refineThickness(std::vector<Seg>& walls, const std::vector<Vec2>& cells, const std::vector<bool>& full);
// Removes walls that duplicate a longer, nearly parallel wall close beside them.
void dedupeParallel(std::vector<Seg>& walls);

// Fraction of the 5 cm samples of the path from p to q with a wall cell
// beside them (within 0.05 along and 0.1 across), over 0.25 m buckets.
class CellSupport {
public:
    explicit CellSupport(const std::vector<Vec2>& cells);
    float operator()(Vec2 p, Vec2 q) const;

private:
    static long long key(long long bx, long long by) { return bx * 1000003 + by; }
    std::vector<std::pair<long long, Vec2>> sorted_;  // cells by bucket key
};

// Lengthens wall ends straight ahead onto the nearest crossing wall within
// maxExt when the gap is short or the cells confirm the wall goes on.
void extendToCorners(std::vector<Seg>& walls, const std::vector<Vec2>& cells, float maxExt);
// Moves nearly touching ends of non-parallel walls onto their crossing.
void snapCorners(std::vector<Seg>& walls);

// Removes walls at about 45 degrees unless they cut a corner between two
// non-parallel walls.
void filterDiagonals(std::vector<Seg>& walls);
// Removes short walls touching no other wall.
void dropDisconnected(std::vector<Seg>& walls);
// Lines joining nearby free wall ends (barriers for the room search only).
std::vector<std::vector<Vec2>> bridgeWallGaps(const std::vector<Seg>& walls);

// Cuts wall ends that run past a crossing wall back to the crossing, unless
// the cells show the wall going on. DODUZ_PLAN2D_TRIM=0 turns it off;
// DODUZ_PLAN2D_DEBUG=1 logs the cut lengths.
void trimOvershoots(std::vector<Seg>& walls, const std::vector<Vec2>& cells, float maxStub);

// Folded-direction difference of two walls, in [0, pi/2].
float angleGap(const Seg& a, const Seg& b);
// Distance from p to the wall (its point a when it has no length).
float distanceToWall(Vec2 p, const Seg& w);

}  // namespace talvex::Plan2D

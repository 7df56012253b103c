/*
 * Two filters delete doubtful walls from a list in place, and a third pass pairs loose wall ends
 * into bridge lines without touching the walls. Each filter copies the list first and judges walls
 * against that copy, so earlier removals do not affect later decisions and the survivors keep
 * their order.
 */
#include <algorithm>
#include <cmath>
#include <optional>

#include "engine/plan/wall_passes.h"

namespace talvex::Plan2D {

namespace {

float dist(Vec2 a, Vec2 b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Both limits are strict: a wall at 36 degrees counts as diagonal, one at 30 does not.
bool diagonal(const Seg& w) {
    const float e = w.angle() * 180 / kHalfTurn;
    return std::fabs(e - 45) < 10 || std::fabs(e - 135) < 10;
}

}  // namespace

void filterDiagonals(std::vector<Seg>& walls) {
    const std::vector<Seg> input = walls;
    std::vector<char> isDiagonal(input.size());
    for (size_t i = 0; i < input.size(); ++i) isDiagonal[i] = diagonal(input[i]);
    // The non-diagonal wall with an end nearest to p, within 0.4 m.
    auto support = [&](size_t i, Vec2 p) {
        std::optional<size_t> found;
        float best = 0.4f;
        for (size_t j = 0; j < input.size(); ++j) {
            if (j == i || isDiagonal[j]) continue;
            for (Vec2 e : {input[j].a, input[j].b})
                if (dist(e, p) < best) best = dist(e, p), found = j;
        }
        return found;
    };
    walls.clear();
    for (size_t i = 0; i < input.size(); ++i) {
        if (isDiagonal[i]) {
            const auto sa = support(i, input[i].a), sb = support(i, input[i].b);
            // Both supports must exist and differ by at least 30 degrees (0.5236 rad). Two
            // parallel walls, or one wall serving both ends, give a gap near 0, so the diagonal is
            // dropped.
            if (!sa || !sb || angleGap(input[*sa], input[*sb]) < 0.52359873f) continue;
        }
        walls.push_back(input[i]);
    }
}

void dropDisconnected(std::vector<Seg>& walls) {
    const std::vector<Seg> input = walls;
    walls.clear();
    for (size_t i = 0; i < input.size(); ++i) {
        const float L = input[i].len();
        if (L < 1.5f) {
            // Counts pairs of an end and a wall, so a single end near two walls already gives 2.
            int contacts = 0;
            for (size_t j = 0; j < input.size(); ++j) {
                if (j == i) continue;
                contacts += distanceToWall(input[i].a, input[j]) < 0.25f;
                contacts += distanceToWall(input[i].b, input[j]) < 0.25f;
            }
            // From 0.8 m up to 1.5 m one contact is enough; below 0.8 m it takes two.
            if (contacts == 0 || (L < 0.8f && contacts < 2)) continue;
        }
        walls.push_back(input[i]);
    }
}

std::vector<std::vector<Vec2>> bridgeWallGaps(const std::vector<Seg>& walls) {
    struct End {
        Vec2 p;
        size_t wall;
    };
    std::vector<End> ends;
    for (size_t i = 0; i < walls.size(); ++i)
        for (Vec2 p : {walls[i].a, walls[i].b}) {
            bool free = true;
            for (size_t j = 0; j < walls.size() && free; ++j)
                if (j != i && distanceToWall(p, walls[j]) < 0.12f) free = false;
            if (free) ends.push_back({p, i});
        }
    std::vector<char> paired(ends.size(), 0);
    std::vector<std::vector<Vec2>> bridges;
    // Greedy in list order: each end takes its nearest unpaired partner closer than 1.2 m, so the
    // order of the walls can change the pairs.
    for (size_t i = 0; i < ends.size(); ++i) {
        if (paired[i]) continue;
        std::optional<size_t> best;
        float bestDistance = 1.2f;
        for (size_t j = 0; j < ends.size(); ++j) {
            if (j == i || paired[j] || ends[j].wall == ends[i].wall) continue;
            const float d = dist(ends[i].p, ends[j].p);
            if (d < bestDistance) bestDistance = d, best = j;
        }
        if (!best) continue;
        paired[i] = paired[*best] = 1;
        bridges.push_back({ends[i].p, ends[*best].p});
    }
    return bridges;
}

}  // namespace talvex::Plan2D

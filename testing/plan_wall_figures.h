#pragma once
// A storey plan's walls against the scansim truth, in the figures the plan
// tests gate: position, thickness, cover of the scanned length, spurious
// length, overshoot past corners and doors closed by a wall.
#include <vector>

#include "engine/plan/plan_elements.h"
#include "testing/plan_scansim.h"
#include "testing/wall_matcher.h"

namespace quarlis::testing {

struct WallFigures {
    double scanned = 0;  // truth wall length outside openings with a face seen over its height
    double rms = 0, worst = 0, thickWorst = 0, covered = 0, length = 0, spurious = 0, detected = 0, overshoot = 0;
    double outside = 0;  // detected length outside the building (seen through its windows)
    int walls = 0, thickMeasured = 0, closedDoors = 0, doorsChecked = 0;
    int twoFaced = 0, twoFacedMeasured = 0;  // truth walls seen from both sides, and of them with a thickness
};

// The walls of `plan`, built on `storey`'s cloud turned by `turn` radians,
// against the storey's truth walls.
WallFigures wallFigures(const talvex::Plan2D::Result& plan, const PlanStorey& storey, double turn = 0);
// One line of the figures, for the test's output.
void printWallFigures(const char* name, const WallFigures& f);
// The figures every clean storey plan holds (gtest expectations); the share
// of spurious wall length allowed may differ.
void expectCleanWalls(const WallFigures& f, double spuriousShare = 0.02);

}  // namespace quarlis::testing

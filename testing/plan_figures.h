#pragma once
// One storey's plan JSON, as the plan entries write it, against the storey's
// truth: walls in the plan tests' figures, openings, roof windows and rooms.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/plan_scansim.h"
#include "testing/plan_wall_figures.h"

namespace quarlis::testing {

struct LevelFigures {
    std::string what;
    WallFigures walls;
    int doors = 0, windows = 0, falseOpenings = 0, roofWindows = 0, farRoofWindows = 0;
    struct Room {
        double truthArea = 0, x = 0, y = 0;  // x, y: the truth outline's first vertex
        int hits = 0;                         // plan rooms whose centre lies in it
        double area = 0;                      // the last of them
    };
    std::vector<Room> rooms;
};

// `toTruth` carries plan coordinates into the building's frame.
LevelFigures measureLevel(const nlohmann::json& level, const PlanStorey& storey,
                          const std::function<talvex::Plan2D::Vec2(talvex::Plan2D::Vec2)>& toTruth);
void reportLevel(const LevelFigures& figures);

}  // namespace quarlis::testing

#pragma once
// Storeys of the scansim building as the floor-plan passes see them: one cloud
// per storey assembled from sweeps with the truth poses (no odometry error),
// with the storey's truth plan. Built once per process.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "engine/plan/plan_elements.h"
#include "testing/scansim/scene.h"

namespace quarlis::testing {

struct PlanStorey {
    const scansim::Scene* scene = nullptr;
    scansim::PlanStoreyTruth truth;
    std::vector<const scansim::PlanWallTruth*> walls;
    // The points between floorZ - 0.1 and ceilZ + 0.1, as the level builder
    // takes them.
    talvex::PointCloud cloud;
};

// Storey 0 or 1 of the two-storey building, with a flat roof or the attic.
const PlanStorey& planStorey(bool attic, int storey);

// A whole scansim building as one cloud from the truth poses: `storeys`
// storeys (the top one an attic when asked), the walk going round storey
// `dwell` (-1: none) `dwellLaps` more times, so that it is the densest. Cast
// on every core; each call casts anew, so keep it while it serves.
struct BuildingScan {
    int storeyCount = 0, dwell = -1;
    bool attic = false;
    std::unique_ptr<scansim::Scene> scene;
    talvex::PointCloud cloud;
    // Each truth storey, its cloud the points between its floor - 0.1 and its
    // ceiling + 0.1.
    std::vector<PlanStorey> storeys;
    std::string name() const;
};
BuildingScan scanBuilding(int storeys, bool attic, int dwell, int dwellLaps = 3);

// The cloud turned about the vertical through the origin by `turn` radians.
talvex::PointCloud turnedCloud(const talvex::PointCloud& cloud, double turn);
talvex::Plan2D::Vec2 turnPoint(talvex::Plan2D::Vec2 p, double turn);

// The 5 cm stations along a truth wall (from its first end) where the raw
// cloud shows one face (side 0: right of the line, 1: left) over three of
// every four of the wall map's height bands up to the wall's top; stations in
// doorways are never seen.
// `columns`, when given, the storey's columns (below): only the points beside
// the wall are read, with the same stations.
struct StoreyColumns;
std::vector<char> seenStations(const PlanStorey& storey, const scansim::PlanWallTruth& wall, int side,
                               const StoreyColumns* columns = nullptr);

// The storey cloud's points at the heights seenStations reads, by 0.25 m
// column, for a storey's walls to be looked at one after another.
struct StoreyColumns {
    double x0 = 0, y0 = 0;
    int nx = 0, ny = 0;
    std::vector<uint32_t> start;   // per column (x fastest), into `points`; one more at the end
    std::vector<uint32_t> points;  // indices into the storey cloud
};
StoreyColumns storeyColumns(const PlanStorey& storey);

// Whether (x, y) lies on furniture lower than 2 m, the staircase or the stair
// railing of the storey, away from the walls.
bool onClutter(const PlanStorey& storey, double x, double y);

// The plan of every storey of both buildings, as built and turned by 23
// degrees (the upper storey with its roof windows), built once per process.
struct StoreyRun {
    bool attic = false;
    int index = 0;
    const PlanStorey* storey = nullptr;
    double turn = 0;
    std::optional<talvex::Plan2D::Result> plan;
    std::vector<talvex::Plan2D::Seg> walls;  // the plan's walls with their thickness
    // Back in the truth frame.
    talvex::Plan2D::Vec2 toTruth(talvex::Plan2D::Vec2 p) const;
    std::string name() const;
};
const std::vector<StoreyRun>& storeyRuns();

}  // namespace quarlis::testing

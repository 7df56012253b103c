#pragma once
// The storeys of a cloud from the heights of its points, the plan of every
// storey, and the flat panels that stand for each storey's inner surfaces.
// Plain functions, no state between calls. Points with a non-finite
// coordinate are skipped everywhere.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "engine/plan/plan_elements.h"

namespace talvex::Plan2D {

struct Level {
    float floor = 0, ceil = 0;
    bool operator==(const Level&) const = default;
};

// Counts of 0.05 m height bins from zMin: n + 1 bins, n = trunc((zMax -
// zMin) / 0.05), at least 1 and at most 2,000,000 (100 km); heights whose
// index falls outside are not counted.
struct HeightHistogram {
    float zMin = 0;
    std::vector<int64_t> counts;
    int64_t heights = 0;  // the finite heights offered, counted or not
    float centre(size_t i) const;
};
inline constexpr int64_t kMaxHeightBins = 2'000'000;
HeightHistogram heightHistogram(const std::vector<float>& z, float zMin, float zMax);

// The main storey: the densest height and, 2.0 to 4.5 m from it, the
// densest other one (else the densest 1.5 m or more away, else 2.4 m above).
Level detectLevels(const std::vector<float>& z, float zMin, float zMax);
// One to three storeys from the lowest up: the storey below when its floor
// shows through the main floor's slab cells, the main storey, the storey
// above when a second slab sits over the main ceiling.
std::vector<Level> detectAllLevels(const PointCloud& cloud, float zMin, float zMax);

// Cells of `cell` along [lo, hi], trunc((hi - lo) / cell) + 1, counted in
// double; 0 when that is not a number or past any count worth allocating.
int64_t cellsAlong(float lo, float hi, float cell);

// Min and max of the points whose three coordinates are finite; none when
// there is no such point.
std::optional<Bounds> finiteBounds(const PointCloud& cloud);
// x, y, z of the finite points with floor - 0.1 <= z <= ceil + 0.1, in cloud
// order.
PointCloud levelSlice(const PointCloud& cloud, Level level);
// The storeys a cloud's plans are built on: those of the reference (else of
// the cloud) overlapping the cloud's heights by 0.8 m or more, else the
// cloud's own. Empty when the cloud or the reference has no finite point.
std::vector<Level> planLevels(const PointCloud& cloud, const PointCloud* reference);

// One plan per storey that yields one, from the lowest up; empty for 1000
// points or fewer, an empty reference or no plan at all. A cloud under 0.4 m
// high is one flat slice.
std::vector<Result> buildAll(const PointCloud& cloud, const PointCloud* levelsFrom = nullptr);
// {"levels":[...]} of the plans' JSON texts.
std::string levelsJson(const std::vector<Result>& plans);

// {"panels":[...]}: per storey, wall strips that follow the local ceiling and
// leave openings out, curved-wall facets, then floor and ceiling tiles; each
// panel 13 numbers, its kind first (0 floor, 1 wall, 2 ceiling).
std::string surfacePanelsJson(const PointCloud& cloud, const PointCloud* levelsFrom = nullptr);
// The panel texts of one storey from its slice and its plan.
void planPanels(std::vector<std::string>& out, const PointCloud& slice, const Result& plan, Level level);

}  // namespace talvex::Plan2D

#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/core/geometry/point_cloud.h"

// The engine's cloud filters: denoising, intensity stretch, normals, spacing
// and ground fill. All share the point-cell index of cell_index.h.
namespace talvex::CloudFilters {

// Counts of one denoising call.
struct Stats {
    int64_t total = 0;       // points in
    int64_t removed = 0;     // outliers dropped
    int64_t smoothed = 0;    // points moved
    int64_t isolated = 0;    // points with too few neighbours, dropped or not
    double meanShiftMm = 0;  // mean displacement of the moved points
    bool operator==(const Stats&) const = default;
};

// The counts of the most recent denoise call in this process.
Stats lastStats();

// Pulls points of planar neighbourhoods towards their plane and drops the
// points too far from it. radius <= 0 picks one from the median spacing and
// the level (0, 1, 2). The input is not modified; the result keeps the
// input's time base and georeference but no normals.
PointCloud denoise(const PointCloud& cloud, double radius, int64_t minNeighbors, double sigmaCut,
                   double strength, bool removeIsolated, int64_t level);

// Maps intensities linearly so the loPct and hiPct percentiles become 0 and 255.
void stretchIntensity(PointCloud& cloud, double loPct, double hiPct);

// Replaces the cloud's normals with one unit normal a point ((0, 0, 0) where
// none can be estimated), facing the viewpoint or, without one, pointing up.
// radius <= 0 picks four times the median spacing. Clouds below 101 points
// are left untouched.
void computeNormals(PointCloud& cloud, double radius, std::optional<std::array<float, 3>> viewpoint);

// Median distance from about `sample` points to their nearest other point, in
// metres; 0 when it cannot be estimated.
double medianSpacing(const PointCloud& cloud, int64_t sample);

// The ground fill's draws. The default is unseeded (entropy from the operating
// system), so two runs differ; tests seed their own for repeatable results.
class FillRandom {
public:
    static FillRandom fromSystem();
    explicit FillRandom(uint64_t seed);
    float uniform();          // [0, 1)
    float uniformClosed();    // [0, 1]
    float uniformPositive();  // [2^-23, 1]

private:
    uint64_t next();
    uint64_t s_[4];
};

struct Centre {
    double x = 0, y = 0;  // metres, cloud frame
};

// Fills holes of the floor within `radius` of the centres with synthetic
// ground points; returns the number of points appended (0 when nothing was
// done, the cloud then unchanged).
int64_t fillGround(PointCloud& cloud, const std::vector<Centre>& centres, double radius,
                   double cell, double fillRadius);
int64_t fillGround(PointCloud& cloud, const std::vector<Centre>& centres, double radius,
                   double cell, double fillRadius, FillRandom& random);

}  // namespace talvex::CloudFilters

#pragma once
// A tour of the scansim building as the building model and the surface mesh
// take it: the cloud of a whole walk assembled with the truth poses (no
// odometry error), coloured by a fixed pattern, and the walk's tripod
// stations, written as a cloud file and a tour folder with its nodes.json.
// Built once per process.
#include <string>
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "testing/scansim/scene.h"

namespace quarlis::testing {

struct TourScan {
    scansim::Scene scene;
    std::vector<talvex::Vec3> stations;  // the LiDAR's position at each station
    talvex::PointCloud cloud;
};

// The building of one or two storeys (flat roof), with its stations: two for
// one storey, seven (two upstairs) for two.
const TourScan& tourScan(int storeys);

// The same tour with one point in `step` (the stations all kept).
TourScan thinnedTour(const TourScan& scan, size_t step);

// Writes `<folder>/cloud.ply` (binary, with colour) and `<folder>/tour/nodes.json`
// (one node a station, in order); returns the cloud file's path.
std::string writeTour(const TourScan& scan, const std::string& folder);

// Distance from p to the nearest face of the scene's boxes.
double distanceToScene(const scansim::Scene& scene, const talvex::Vec3& p);

}  // namespace quarlis::testing

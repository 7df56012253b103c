#pragma once
// Georeferencing of an extraction from the GNSS data beside its scan: the
// best source present (PPK results, the GGA messages of a GNSS bag, the LiDAR
// bag's NavSatFix messages, gga.txt), a horizontal fit of the SLAM trajectory
// onto the fixes, the cloud moved onto them, and the French lines and notices
// that tell the user what was used.
#include <optional>
#include <string>
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "engine/core/geometry/rigid.h"
#include "engine/georef/georeference_records.h"

namespace talvex::Georeference {

// Moves `cloud` onto the local east-north-up plane of the first fix used and
// returns the fit; none (the cloud untouched) without usable GNSS data. The
// trajectory is not changed. `folder` holds the LiDAR bag `lidarBag`.
std::optional<Info> georeference(PointCloud& cloud, const std::vector<TrajPose>& trajectory,
                                 const std::string& folder, const std::string& lidarBag);

// The scan folder's entry names, sorted; empty when it cannot be listed.
std::vector<std::string> folderNames(const std::string& folder);
// The GNSS bag of a scan folder: the first name, in name order, starting with
// "gps" and ending in ".bag" (any case).
std::optional<std::string> gnssBagIn(const std::string& folder);

}  // namespace talvex::Georeference

#pragma once
// Free-space carving of a re-projected cloud by the tripod stations' own view
// of the room: a point that lies clearly in front of what the stations saw in
// its direction sits in space they saw empty and is removed when enough
// evidence agrees. Used when the station path was not taken for a scan that
// holds stations.
#include <string>
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "engine/extraction/tum.h"
#include "engine/interface/stores.h"
#include "engine/odometry/bag/sensor_types.h"

namespace talvex::VaruBridge {

// The cleaned cloud, or `cloud` itself when nothing is removed, the carving is
// switched off (DODUZ_STATIONS_CARVE=0) or refused (more than 12 % of the
// points unless DODUZ_STATIONS_CARVE=force). Never throws; logs its lines.
PointCloud stationCarve(PointCloud cloud, const std::vector<LidarScan>& scans, const std::vector<TumPose>& traj,
                        const std::vector<StationInfo>& stations);

// The points whose mask entry is true as a binary PLY (x, y, z, red, green,
// blue; grey from intensity, or 128, without colour), written atomically; a
// failed write is logged and otherwise ignored.
void writePlyBinary(const std::string& path, const PointCloud& cloud, const std::vector<bool>& mask);

// The depth map's cell of offset d from a station centre at distance r:
// 2048 columns from −x by decreasing azimuth, 1024 rows from straight up.
int64_t carveColumn(double dx, double dy);
int64_t carveRow(double dz, double r);

}  // namespace talvex::VaruBridge

#pragma once
// The import of a tripod scan folder: every station rebuilt, coloured,
// placed by the scanner's chain and refined against the ones before it, one
// PLY cloud of all, and with colour a panorama and depth file per station
// with the tour's nodes.json in "Visite virtuelle".
#include <cstdint>
#include <string>
#include <vector>

#include "engine/georef/fixed_station.h"

namespace talvex::FixedStationImport {

struct StationFolder {
    int64_t index = 0;  // the number in the folder's name
    std::string dir;
    std::string bag;  // task<index>.bag when present, else the first bag by name
};

// Folders named station<N> (any case, N a decimal integer) holding a bag,
// by N (equal numbers in name order).
std::vector<StationFolder> stationFolders(const std::string& folder);
// A JMK8 calibration and at least one station folder.
bool detect(const std::string& folder);
// The number of points written, or -2 (no calibration), -3 (no station) or
// -4 (the cloud could not be written).
int64_t run(const std::string& folder, const std::string& outPLY, bool colorize);

// eq%05d.jpg and eq%05d.depth.
std::string photoFileName(int64_t j);
std::string depthFileName(int64_t j);
// One node of nodes.json for station j (0-based) at P.
std::string nodeText(int64_t j, const Vec3& P);
// Removes the tour folder and makes it again, never following links.
bool resetTourFolder(const std::string& tour);

}  // namespace talvex::FixedStationImport

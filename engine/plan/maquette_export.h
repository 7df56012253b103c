#pragma once
// The simple building model of a tour: the cloud's points around the tour's
// stations, thinned and sorted, with the storeys found from the station and
// point heights, the roof height and the planar share, written into the
// folder "maquette" of the tour folder for its web page.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/geometry/point_cloud.h"

namespace talvex::MaquetteExport {

struct Station {
    std::array<double, 3> p{};  // metres, in the cloud's frame
    double cap = 0;             // heading, degrees
};

// The stations of a tour folder's "nodes.json", in node order; empty when the
// file cannot be read or is not a node list. A node whose "p" does not hold
// exactly three numbers is not a station; "cap" is 0 unless "q" holds four.
std::vector<Station> lireStations(const std::string& visiteDir);

// Indices (ascending) of the cloud points whose 0.5 m cell lies within
// `rayon` metres of a station's cell, horizontally, keeping the first point
// of each `maille` voxel. `stations` must not be empty.
std::vector<uint32_t> selectionner(const PointCloud& cloud, const std::vector<Station>& stations, double rayon,
                                   double maille);

// The centre of the fullest 3 cm bin (at least 10 bins) of the values strictly
// between lower and upper; nothing when fewer than 100 values fall there.
std::optional<double> pic(const std::vector<float>& values, double lower, double upper);

// A storey's floor (highest) or ceiling (lowest): among the 3 cm bins of
// pic() between lower and upper, the one nearest the station whose points
// cover at least half as many 0.25 m cells as the widest bin's, moved to the
// fullest bin within two of it; nothing when pic() gives nothing. A floor is
// then never taken for the ceiling of the storey below, which the station
// cannot see but which other storeys' walks scan densely.
std::optional<double> surface(const std::vector<float>& xyz, const std::vector<float>& z, double lower, double upper,
                              bool highest);

// Writes "positions.bin", "couleurs.bin" and, last, "meta.json" into
// visiteDir/maquette, at most `cible` points: the number of points written,
// 0 on failure (a line on standard error says why; "meta.json" is then
// absent or still describes the point files beside it).
int64_t build(const PointCloud& cloud, const std::string& visiteDir, int64_t cible, double rayon, double maille);

}  // namespace talvex::MaquetteExport

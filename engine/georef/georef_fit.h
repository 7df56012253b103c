#pragma once
// The numerical core of GNSS georeferencing: which fixes to trust, the clock
// alignments, the horizontal fit of a SLAM trajectory onto a local
// east-north-up plane and its application to a cloud.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "engine/core/geometry/rigid.h"
#include "engine/georef/georeference_records.h"

namespace talvex::Georeference {

struct Fit {
    double cy = 1, sy = 0, tx = 0, ty = 0, tz = 0;
    Info info;
};

struct Tier {
    std::vector<Fix> fixes;
    std::string label;
};

struct PpkChoice {
    bool usePPK = false;
    int ppkCm = 0, ggaCm = 0;  // RTK-fixed usable fixes of each
};

// Fixes with quality >= 2, at least 4 satellites and 0 < HDOP <= 20, in order.
std::vector<Fix> usable(const std::vector<Fix>& fixes);
// RTK fixed alone, else fixed and float, when at least 5 and a quarter of the
// input; else everything. Order kept.
Tier bestTier(const std::vector<Fix>& fixes);
PpkChoice preferPPK(const std::vector<Fix>& ppk, const std::vector<Fix>& gga);
// PPK seconds of the day moved onto the GGA fixes' clock: the whole-day and
// leap-second difference of the first fixes, refined within +-5 s by the
// horizontal agreement of nearby fixes.
std::vector<Fix> alignPPK(const std::vector<Fix>& ppk, const std::vector<Fix>& gga);
// Fixes whose clock does not overlap the trajectory's moved onto it by the
// offset that best fits their shape to the trajectory (logged); unchanged
// when they already overlap; empty when no offset fits.
std::vector<Fix> alignClock(const std::vector<Fix>& fixes, const std::vector<TrajPose>& trajectory);
// Rigid horizontal fit (rotation about the vertical and translation, no
// scale) plus the mean height difference, from each fix paired with the
// nearest trajectory sample within 2 s. Without toutesQualites only the best
// tier of the usable fixes counts. None below 5 pairs.
std::optional<Fit> compute(const std::vector<TrajPose>& trajectory, const std::vector<Fix>& fixes,
                           bool toutesQualites);
std::optional<Fit> compute(const std::vector<TrajPose>& trajectory, const std::string& gpsBag);
// The fit applied to a cloud's points in single precision.
void apply(double cy, double sy, double tx, double ty, double tz, PointCloud& cloud);

// Metres per degree of latitude and of longitude at a latitude (WGS 84).
std::pair<double, double> metersPerDegree(double latDeg);
// East-north metres about (lat0, lon0) on the local plane, and back.
std::pair<double, double> geodeticToTangent(double lat, double lon, double lat0, double lon0);
std::pair<double, double> tangentToGeodetic(double east, double north, double lat0, double lon0);

// Index of the trajectory sample nearest to t when within 2 s.
std::optional<size_t> nearestSample(const std::vector<TrajPose>& trajectory, double t);

}  // namespace talvex::Georeference

#pragma once
// A tripod station's equirectangular panorama: its photos reprojected through
// the registered points, balanced against each other, blended, toned, with a
// badge over the nadir hole, and the station's depth file.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/georef/fixed_station.h"

namespace talvex::FixedStationImport {

// Writes the RVDP file `depth` first (false at once when it cannot be
// written), then the panorama JPEG; true when the JPEG was written.
// Settings: DODUZ_FIXED_PANO_W (4 to 16384, default 6144), _THETA, _SEAM,
// _FLUX, _FONDU, _PROCHE, _MEDIANE, _BADGE.
bool writePanorama(const std::string& stationDir, const Calibration& calib, const std::vector<Vec3>& worldPoints,
                   const Mat3& Rw, const Vec3& tw, const Exposure& expo, const std::string& jpeg,
                   const std::string& depth, int64_t station);

// The panorama width from DODUZ_FIXED_PANO_W: 6144 when absent, not an
// integer or outside 4 to 16384 (logged).
int64_t panoramaWidth();

// The photos' gains for one colour channel: n x n system (row-major) and its
// right-hand side, solved by Gauss-Jordan (a column whose pivot is below
// 1e-12 is skipped); each gain clamped to [0.5, 2], 1 when its diagonal
// vanishes.
std::vector<double> solveGains(std::vector<double> A, std::vector<double> b, int64_t n);

// The gain system of one channel from the photos' reprojections (n images
// of `pixels` values each, -1 where unseen): a prior pulling each gain to 1
// and, for each pair overlapping on 200 pixels or more, the gain
// compensation terms of their mean values.
void gainSystem(const std::vector<const float*>& images, int64_t pixels, int64_t stride,
                std::vector<double>& A, std::vector<double>& b);

// Median luma of a 256-bin histogram (0 when empty) and the tone applied to
// the image: the exposure stretch when its gain is not 1, else the washed-out
// curve toward `target` (logged).
void applyTone(std::vector<uint8_t>& image, const std::vector<int64_t>& histogram, const Exposure& expo,
               double target);

// The 512 x 512 badge (RGB): rings, hour ticks and the station number.
std::vector<uint8_t> nadirBadge(int64_t station);

// The round badge over the nadir hole, sized from the first row from the
// bottom that is less than half empty (weights: the accumulated weight of
// pixel i at weights[i * stride]).
void drawNadirBadge(const float* weights, int64_t stride, int64_t W, int64_t H, std::vector<uint8_t>& image,
                    int64_t station);
// The same from the count of empty pixels (weight at most 0) of each row.
void drawNadirBadge(const std::vector<int64_t>& emptyPerRow, int64_t W, int64_t H, std::vector<uint8_t>& image,
                    int64_t station);

// The rows of each band the blend sums at a time; 0 restores the bands cut
// from the sums' memory budget.
void setPanoramaBandRowsForTesting(int64_t rows);

}  // namespace talvex::FixedStationImport

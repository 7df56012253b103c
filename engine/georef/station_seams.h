#pragma once
// Seams between a station's photos on the 1536 x 768 grid, their blend masks,
// and the local alignment of the photos to each other (block matching into
// smooth flow fields).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/georef/station_depth.h"

namespace talvex::FixedStationImport {

inline constexpr int64_t kSeamW = 1536, kSeamH = 768;

// One photo on the seam grid.
struct SeamPhoto {
    std::string camera;          // its camera's name
    std::vector<float> angle;    // kSeamW x kSeamH, from the optical axis; -1 unseen
    std::vector<uint8_t> colour; // kSeamW x kSeamH x 3, gains applied; 0 unseen
    double centreColumn = 0, centreRow = 0;
    std::optional<FlowField> flow;  // set by the local alignment
};

// Fills the centre column and row of a photo from its angle map.
void photoCentre(SeamPhoto& photo, double theta);

// Masks (kSeamW x kSeamH, 0 to 255), one per photo, from seams cut between
// neighbouring photos of each camera row and between the rows; cameras in
// calibration order. With align, the photos are first aligned locally
// (their maps warped, their flow fields set). Logs the shares.
std::vector<std::vector<uint8_t>> seamMasks(std::vector<SeamPhoto>& photos,
                                            const std::vector<std::string>& cameraOrder, bool align);

// The local alignment's steps.
std::vector<float> gris(const SeamPhoto& photo);
std::vector<float> demi(const std::vector<float>& image);
struct Match {
    bool present = false;
    float dx = 0, dy = 0;
};
std::vector<Match> apparier(const std::vector<float>& image, const std::vector<float>& reference, int64_t width,
                            int64_t height, int64_t cell, int64_t window, int64_t search,
                            const std::vector<Match>* prior);
// Drops the matches that too few neighbours support or that disagree with
// their neighbourhood's median (columns weighed by the row's width in angle);
// returns how many are left.
int64_t dropOutliers(std::vector<Match>& matches);
std::optional<FlowField> lisser(const std::vector<Match>& matches);
void plier(SeamPhoto& photo, const FlowField& flow);
// Aligns the photos in order (reference camera row first) and logs.
void alignPhotos(std::vector<SeamPhoto>& photos, const std::vector<std::vector<size_t>>& rows);

}  // namespace talvex::FixedStationImport

#pragma once
// The 360 camera's datasets. The 360 dataset: a COLMAP text model of four
// pinhole views around each chosen panorama. The street-view dataset: the 360 camera's panoramas mirrored into the
// viewer's pixel convention, one RVDP depth raster per panorama rendered from
// the cloud, and nodes.json placing every panorama in the cloud's frame. The
// station tour writes its tripod panoramas through the same writer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/colour/camera_calibration.h"
#include "engine/colour/image_colorizer.h"
#include "engine/core/geometry/point_cloud.h"
#include "engine/core/geometry/rigid.h"
#include "engine/exports/colmap_export.h"

namespace talvex::ColmapExport {

// Column and row of a camera-frame direction in a W x H panorama: the middle
// column looks along +z, columns grow toward -x, row 0 is straight up (+y).
// False when the pixel falls outside (an azimuth of exactly pi, straight down).
bool panoramaPixel(const Vec3& c, int64_t W, int64_t H, int64_t& u, int64_t& v);

// The cloud's points in 4 m cubes for the depth rasters, copied cell by cell
// so that a raster reads only the points around its camera, one after the
// other, whatever the cloud's size. Cell keys wrap (see cellKey), so two
// far-apart cells may share a list; the range test of each point sorts them
// out.
class DepthGrid {
public:
    static constexpr double kCell = 4.0;
    explicit DepthGrid(const PointCloud& cloud);
    static uint64_t cellKey(int64_t ix, int64_t iy, int64_t iz);
    // The points of a cell (x, y, z each), in cloud order; none when empty.
    std::pair<const float*, size_t> cell(int64_t ix, int64_t iy, int64_t iz) const;

private:
    std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> cells_;  // key -> (first, count) in xyz_
    std::vector<float> xyz_;
};

// The RVDP raster (W x H, millimetres, 0 where no point, nearest point wins)
// of the grid's points seen from the camera whose world-to-camera transform
// is w2c: only points farther than 0.3 m and nearer than `maxRange`.
std::vector<uint16_t> renderDepth(const DepthGrid& grid, const SE3& w2c, int64_t W = 1024, int64_t H = 512,
                                  double maxRange = 35.0);

// Writes outDir/streetview (recreated): eqNNNNN.jpg for each frame that could be
// written, eqNNNNN.depth with a cloud, and nodes.json. The camera's rotation in
// the body is the transpose of perFrameRt[i] when the list reaches frame i,
// else the calibration's; perFrameC[i], when present, replaces the camera
// centre. Images are mirrored and re-encoded unless DODUZ_360_HFLIP is "0".
// Nothing is written (0 nodes) without trajectory, frames or an
// equirectangular calibration, or with a cloud whose coordinate lists differ
// in length. `images` counts the nodes; `unwritten` names nodes.json when it
// could not be written. `mirror`, when given, decides the mirroring instead
// of the switch (frames already in the viewer's convention are not mirrored).
Written writeStreetview(const Trajectory& trajectory, const std::vector<ImageColorizer::Picture>& frames,
                        const CameraCalibration& calib, const std::optional<std::vector<Mat3>>& perFrameRt,
                        const std::string& outDir, const PointCloud* cloud,
                        const std::optional<std::vector<Vec3>>& perFrameC = std::nullopt,
                        std::optional<bool> mirror = std::nullopt);

// Labels "000", "090", ... and yaws (radians) of `count` views around the
// vertical.
std::vector<std::pair<std::string, double>> yawsFor(int64_t count);

// Writes images/ (eqNNNNN_yLLL.jpg, size x size) and sparse/0 under outDir:
// four pinhole views of fovDeg degrees per chosen frame, one shared camera,
// the cloud's points thinned to about maxPoints. The frames are thinned so
// that about maxImages views are written. The camera's rotation in the body
// is the transpose of perFrameRt[k] when the list reaches frame k, else the
// calibration's. Nothing is written without trajectory, frames or an
// equirectangular calibration, or with an inconsistent cloud. onProgress gets
// (frame index, frame count).
Written write360(const Trajectory& trajectory, const std::vector<ImageColorizer::Picture>& frames,
                 const CameraCalibration& calib, const std::optional<std::vector<Mat3>>& perFrameRt,
                 const PointCloud& cloud, const std::string& outDir, int64_t maxImages, int64_t maxPoints,
                 double fovDeg, int64_t size, const std::function<void(int64_t, int64_t)>& onProgress = {});

}  // namespace talvex::ColmapExport

#pragma once
// Posed image sets for structure-from-motion and Gaussian-splat trainers: the
// COLMAP text model (cameras, images, points) posed on the scanner's own
// trajectory, and the pinhole splat-training description beside it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/colour/camera_calibration.h"
#include "engine/colour/image_colorizer.h"
#include "engine/core/geometry/point_cloud.h"
#include "engine/exports/e57_export.h"

namespace talvex::ColmapExport {

// An image written into `images/` and its camera-to-world transform (camera
// x right, y down, z forward).
struct PosedImage {
    std::string name;
    SE3 c2w;
};

struct Written {
    int64_t images = 0;                  // JPEG files written and listed
    std::vector<std::string> unwritten;  // text or point files that could not be written
};

// The camera name as it may appear in a file name: letters, digits, "_", "-"
// and "." kept, anything else "_"; a name of dots only (or none) becomes "camera".
std::string fileSafeName(const std::string& camera);

// The shortest decimal text that reads back to the value, a whole value
// keeping ".0".
std::string number(double v);
std::string number(float v);

// Writes images/ and sparse/0 (cameras.txt, images.txt, points3D.txt) under
// outDir. pinholeFov > 0: every frame re-projected to an outSize square
// pinhole (one camera), with the splat-training files unless
// DODUZ_BRUSH_DATASET is "0"; otherwise the fisheye frames as decoded, one
// camera per calibration. onProgress gets (written, expected total).
Written write(const Trajectory& trajectory, const std::vector<ImageColorizer::Frame>& frames,
              const std::vector<CameraCalibration>& calibs, const PointCloud& cloud, const std::string& outDir,
              int64_t maxImages, int64_t maxPoints, double pinholeFov, int64_t outSize,
              const std::function<void(int64_t, int64_t)>& onProgress = {});

// transforms.json (OpenGL camera axes) and the seed points.ply of the
// coloured points within 12 m of the walk; returns the files that could not
// be written (a seed too poor to write is no failure).
std::vector<std::string> writeBrushDataset(const std::string& outDir, const std::vector<PosedImage>& frames,
                                           const Trajectory& trajectory, const PointCloud& cloud, double focal,
                                           int64_t size);

}  // namespace talvex::ColmapExport

namespace talvex {

// The body of doduz_export_colmap: the bag read again, its trajectory and
// cloud, the scanner cameras' COLMAP model; the image count, -1 (bag), -2 (no
// calibration), -3 (no image bag) or -4 (a dataset file not written).
int32_t exportColmapImpl(const std::string& lidarBag, const std::string& outDir, int32_t maxImages, int32_t maxPoints,
                         double pinholeFov, int32_t outSize);

}  // namespace talvex

#pragma once
// Posed image sets for structure-from-motion and Gaussian-splat trainers: the
// COLMAP text model (cameras, images, points) posed on the scanner's own
// trajectory, and the pinhole splat-training description beside it.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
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

// Every per-point list of the cloud empty or as long as its x list, y and z
// as long as x. The dataset writers refuse (write nothing) other clouds.
bool consistentCloud(const PointCloud& cloud);

// The COLMAP text model's parts, shared by the scanner-camera and 360
// datasets. An image line: id, world-to-camera quaternion (w, x, y, z) and
// translation, camera id, file name.
std::string imageLine(int64_t id, const SE3& w2c, int64_t cameraId, const std::string& name);
// The three comment lines that open images.txt.
std::vector<std::string> imagesHeader();
// points3D.txt: one point in n / maxPoints (every point under the cap, only
// the first with a cap of 1 or less), coloured by its colour, else its
// intensity, else 200 200 210. The text goes to `sink` in pieces of about a
// megabyte; false when the sink refuses one.
bool pointsText(const PointCloud& cloud, int64_t maxPoints, const std::function<bool(std::string_view)>& sink);
// cameras.txt, images.txt and points3D.txt (the cloud's points) into
// `sparse`, each replaced whole; the paths that could not be written are
// added to `unwritten`.
void writeModel(const std::string& sparse, const std::vector<std::string>& cameras,
                const std::vector<std::string>& images, const PointCloud& cloud, int64_t maxPoints,
                std::vector<std::string>& unwritten);

// Writes images/ and sparse/0 (cameras.txt, images.txt, points3D.txt) under
// outDir. pinholeFov > 0: every frame re-projected to an outSize square
// pinhole (one camera), with the splat-training files unless
// DODUZ_BRUSH_DATASET is "0"; otherwise the fisheye frames as decoded, one
// camera per calibration. onProgress gets (written, expected total). Nothing
// is written for an inconsistent cloud.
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
// cloud, then the 360 camera's dataset (360 or street view) when asked for and
// `build` gives the camera, else the scanner cameras' COLMAP model with its
// path tour; the image count, -1 (bag), -2 (no calibration), -3 (no image bag)
// or -4 (a dataset file not written).
int32_t exportColmapImpl(const std::string& lidarBag, const std::string& outDir, int32_t maxImages, int32_t maxPoints,
                         double pinholeFov, int32_t outSize, const Build360& build = build360);

}  // namespace talvex

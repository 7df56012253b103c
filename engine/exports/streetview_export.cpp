/*
 * Turns timed 360 frames and a trajectory into two datasets: mirrored panoramas with depth
 * rasters, and pinhole views with a COLMAP model. Both writers place a frame alike, interpolating
 * the body pose at its time and composing it with the camera's rotation and offset in the body.
 * For depth, the cloud is sorted once into a DepthGrid, and renderDepth projects the cells around
 * each camera through panoramaPixel. Inputs are checked before old output is deleted, and the
 * index files come last, listing only images that were written.
 */
#include "engine/exports/streetview_export.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/exports/e57_export.h"
#include "engine/georef/station_depth.h"

namespace talvex::ColmapExport {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kDepthW = FixedStationImport::kRvdpWidth, kDepthH = FixedStationImport::kRvdpHeight;
// The lower limit also keeps zero-length vectors away from panoramaPixel, which divides by the
// length.
constexpr double kMinDepth = 0.3;

// Pads the index to five digits: ("eq", 7, ".jpg") gives eq00007.jpg. Larger indices simply get
// longer.
std::string numbered(const char* stem, size_t i, const char* ext) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%05zu%s", stem, i, ext);
    return buf;
}

// The cell index of a coordinate; false for coordinates no cell can hold.
bool cellOf(double v, int64_t& i) {
    // Rounds down rather than toward zero: -0.5 belongs to cell -1, where a plain cast would merge
    // it with cell 0.
    const double c = std::floor(v / DepthGrid::kCell);
    // The negated comparison also refuses NaN. The bound keeps the cast to int64_t defined and
    // leaves room for adding neighbour offsets.
    if (!(std::fabs(c) < 1e15)) return false;
    i = int64_t(c);
    return true;
}

}  // namespace

// Azimuth gives the column and elevation the row. In a 1024 x 512 raster, +z lands at column 512,
// row 256, and -x at column 768.
bool panoramaPixel(const Vec3& c, int64_t W, int64_t H, int64_t& u, int64_t& v) {
    const double d = norm(c);
    const double a = std::atan2(-c.x, c.z);
    // Rounding can push the ratio slightly past 1, where asin would return NaN.
    const double e = std::asin(std::clamp(c.y / d, -1.0, 1.0));
    const double uf = (a / (2 * M_PI) + 0.5) * double(W), vf = (e / -M_PI + 0.5) * double(H);
    // Written as a negation so that NaN is refused before the casts.
    if (!(uf >= 0 && vf >= 0)) return false;
    u = int64_t(uf);
    v = int64_t(vf);
    return u < W && v < H;
}

// Far-apart indices can collide: (0, 2097152, 0) and (1, 0, 0) both give 2^42. Filling and lookup
// must therefore use this same function.
uint64_t DepthGrid::cellKey(int64_t ix, int64_t iy, int64_t iz) {
    // Shifts on the full two's-complement values, negative indices unmasked.
    return (uint64_t(ix) << 42) ^ (uint64_t(iy) << 21) ^ uint64_t(iz);
}

// A counting sort in two passes: count the points per cell, give each cell a contiguous range,
// then copy the points into the ranges. Points with a coordinate that cellOf refuses are left out.
DepthGrid::DepthGrid(const PointCloud& cloud) {
    const size_t n = std::min({cloud.x.size(), cloud.y.size(), cloud.z.size()});
    std::vector<uint64_t> keys(n);
    std::vector<uint8_t> valid(n, 0);
    cells_.reserve(n / 64 + 1);
    for (size_t i = 0; i < n; ++i) {
        int64_t ix, iy, iz;
        if (!cellOf(cloud.x[i], ix) || !cellOf(cloud.y[i], iy) || !cellOf(cloud.z[i], iz)) continue;
        keys[i] = cellKey(ix, iy, iz);
        valid[i] = 1;
        ++cells_[keys[i]].second;
    }
    // Counts of 3 and 2 become starts 0 and 3, with 15 floats in all. The count goes back to 0
    // because the second pass uses it as the write position and thereby restores it.
    uint32_t first = 0;
    for (auto& [key, range] : cells_) {
        range.first = first;
        first += range.second;
        range.second = 0;
    }
    xyz_.resize(size_t(first) * 3);
    for (size_t i = 0; i < n; ++i) {
        if (!valid[i]) continue;
        // No key is inserted in this pass, so the ranges laid out above stay valid.
        auto& range = cells_.find(keys[i])->second;
        float* at = &xyz_[size_t(range.first + range.second++) * 3];
        at[0] = cloud.x[i];
        at[1] = cloud.y[i];
        at[2] = cloud.z[i];
    }
}

// Uses find, so asking for an empty cell adds nothing to the map. The pointer leads into the
// grid's own storage and is valid only while the grid lives.
std::pair<const float*, size_t> DepthGrid::cell(int64_t ix, int64_t iy, int64_t iz) const {
    const auto it = cells_.find(cellKey(ix, iy, iz));
    if (it == cells_.end()) return {nullptr, 0};
    return {xyz_.data() + size_t(it->second.first) * 3, it->second.second};
}

std::vector<uint16_t> renderDepth(const DepthGrid& grid, const SE3& w2c, int64_t W, int64_t H, double maxRange) {
    std::vector<uint16_t> depth(size_t(W) * size_t(H), 0);
    // The translation of the inverse is the camera's position in the cloud's frame.
    const Vec3 centre = w2c.inverse().t;
    int64_t cx, cy, cz;
    if (!cellOf(centre.x, cx) || !cellOf(centre.y, cy) || !cellOf(centre.z, cz)) return depth;
    // With a range of 35 m and 4 m cells r is 9, so 19 x 19 x 19 cells are looked up, however
    // large the cloud is.
    const int64_t r = int64_t(std::ceil(maxRange / DepthGrid::kCell));
    for (int64_t dx = -r; dx <= r; ++dx)
        for (int64_t dy = -r; dy <= r; ++dy)
            for (int64_t dz = -r; dz <= r; ++dz) {
                const auto [xyz, count] = grid.cell(cx + dx, cy + dy, cz + dz);
                for (size_t k = 0; k < count; ++k) {
                    const float* q = xyz + k * 3;
                    const Vec3 c = w2c.apply({double(q[0]), double(q[1]), double(q[2])});
                    const double d = norm(c);
                    // The searched cube is larger than the sphere of maxRange, so its corners are
                    // cut here.
                    if (!(d > kMinDepth && d < maxRange)) continue;
                    int64_t u, v;
                    if (!panoramaPixel(c, W, H, u, v)) continue;
                    // Capped at 65500 so that a large maxRange cannot overflow 16 bits: 12.3456 m
                    // is stored as 12345.
                    const uint16_t m = uint16_t(std::min(d * 1000, 65500.0));
                    uint16_t& cellValue = depth[size_t(v) * size_t(W) + size_t(u)];
                    // 0 can mean an empty pixel because accepted points are farther than 0.3 m and
                    // so never round down to 0.
                    if (cellValue == 0 || cellValue > m) cellValue = m;
                }
            }
    return depth;
}

Written writeStreetview(const Trajectory& trajectory, const std::vector<ImageColorizer::Picture>& frames,
                        const CameraCalibration& calib, const std::optional<std::vector<Mat3>>& perFrameRt,
                        const std::string& outDir, const PointCloud* cloud,
                        const std::optional<std::vector<Vec3>>& perFrameC, std::optional<bool> mirror) {
    Written result;
    // These checks come before the folder is removed, so a refused call leaves an earlier export
    // in place.
    if (trajectory.empty() || frames.empty() || calib.model != CameraCalibration::Model::equirect) return result;
    if (cloud && !consistentCloud(*cloud)) return result;

    const fs::path dir = fs::path(outDir) / "streetview";
    std::error_code ec;
    // Removes frames of an earlier, longer export that would otherwise stay beside the new ones.
    // Errors do not throw here.
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);

    std::optional<DepthGrid> grid;
    if (cloud) grid.emplace(*cloud);
    const Mat3 calibRotation = expSO3(calib.extrinsicRotation);

    std::string nodes;
    // File names and the "i" field carry the frame index. A skipped frame leaves a gap and later
    // ones are not renumbered: without a JPEG in frame 1, eq00000 is followed by eq00002.
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::string name = numbered("eq", i, ".jpg");
        const std::string path = (dir / name).string();
        const auto& jpeg = frames[i].jpeg;
        if (!jpeg) continue;
        // A given `mirror` wins, and the environment switch counts only without one. This branch
        // stores the JPEG bytes unchanged, with no re-encoding.
        if (mirror ? !*mirror : envIs("DODUZ_360_HFLIP", "0")) {
            if (!writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size())))
                continue;
        } else {
            const auto mirrored = E57Export::hflipJPEG(*jpeg, 92);
            if (!mirrored || mirrored->width < 1 || mirrored->height < 1) continue;
            if (!writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(mirrored->bytes.data()),
                                                            mirrored->bytes.size())))
                continue;
        }

        const SE3 body = interpPose(trajectory, frames[i].time);
        // perFrameRt holds body-to-camera rotations.
        const Mat3 camInBody = perFrameRt && i < perFrameRt->size() ? (*perFrameRt)[i].transpose() : calibRotation;
        // Camera to body first, then body to world at the frame's time.
        const SE3 c2w = body.compose(SE3{camInBody, calib.extrinsicTranslation});
        // Only the centre is replaced, the rotation stays that of c2w. The depth raster below is
        // rendered from this same p, so it agrees with the node's position.
        const Vec3 p = perFrameC && i < perFrameC->size() ? (*perFrameC)[i] : c2w.t;

        // Stays empty without a cloud, and the node then has no "d" field.
        std::string depthKey;
        if (grid) {
            const std::string depthName = numbered("eq", i, ".depth");
            FixedStationImport::RangeRaster raster{kDepthW, kDepthH,
                                                   renderDepth(*grid, SE3{c2w.R, p}.inverse(), kDepthW, kDepthH)};
            FixedStationImport::writeRVDP(raster, (dir / depthName).string());
            depthKey = ",\"d\":\"" + depthName + "\"";
        }
        const Quaternion q = c2w.R.toQuaternion();
        // Tests the text rather than the index, because the first frames may have been skipped.
        if (!nodes.empty()) nodes += ",\n";
        nodes += "{\"i\":" + formatInt((long long)i) + ",\"t\":" + formatFixed(frames[i].time, 3) + ",\"img\":\"" +
                 name + "\"" + depthKey + ",\"p\":[" + formatFixed(p.x, 3) + "," + formatFixed(p.y, 3) + "," +
                 formatFixed(p.z, 3) + "],\"q\":[" + formatFixed(q.w, 6) + "," + formatFixed(q.x, 6) + "," +
                 formatFixed(q.y, 6) + "," + formatFixed(q.z, 6) + "]}";
        ++result.images;
    }

    std::string json = "{\"standard\":1,\"nodes\":[\n" + nodes + "\n],\"trajectory\":[";
    const size_t n = trajectory.size();
    // Thins long trajectories for the JSON: 5000 poses give step 2 and 2500 points. Fewer than
    // 4000 points are ever written.
    const size_t step = n < 2000 ? 1 : n / 2000;
    for (size_t k = 0; k < n; k += step) {
        const Vec3& t = trajectory[k].pose.t;
        if (k) json += ",";
        json += "[" + formatFixed(t.x, 2) + "," + formatFixed(t.y, 2) + "," + formatFixed(t.z, 2) + "]";
    }
    json += "]}";
    const std::string nodesPath = (dir / "nodes.json").string();
    if (!writeFileAtomically(nodesPath, json)) result.unwritten.push_back(nodesPath);
    return result;
}

// Four views give 000, 090, 180 and 270. Labels are cut to whole degrees while yaws stay exact:
// with 7 views the second is labelled 051 for 51.43 degrees. A count of 0 gives an empty list.
std::vector<std::pair<std::string, double>> yawsFor(int64_t count) {
    std::vector<std::pair<std::string, double>> views;
    for (int64_t i = 0; i < count; ++i) {
        char label[24];
        std::snprintf(label, sizeof label, "%03lld", (long long)(i * 360 / count));
        views.emplace_back(label, double(i) * 2 * M_PI / double(count));
    }
    return views;
}

Written write360(const Trajectory& trajectory, const std::vector<ImageColorizer::Picture>& frames,
                 const CameraCalibration& calib, const std::optional<std::vector<Mat3>>& perFrameRt,
                 const PointCloud& cloud, const std::string& outDir, int64_t maxImages, int64_t maxPoints,
                 double fovDeg, int64_t size, const std::function<void(int64_t, int64_t)>& onProgress) {
    Written result;
    if (trajectory.empty() || frames.empty() || calib.model != CameraCalibration::Model::equirect ||
        !consistentCloud(cloud))
        return result;
    const fs::path root(outDir), imagesDir = root / "images", sparse = root / "sparse" / "0";
    std::error_code ec;
    fs::remove_all(imagesDir, ec);
    fs::remove_all(root / "sparse", ec);
    fs::create_directories(imagesDir, ec);
    fs::create_directories(sparse, ec);

    // Q turns a view's directions (x right, y down, z forward) into the 360
    // camera's: a turn about the vertical after a half turn about x.
    struct View {
        std::string label;
        Mat3 Q;
    };
    std::vector<View> views;
    // The half turn sends y down to y up and z to -z, so the view with yaw 0 looks along the 360
    // camera's -z.
    const Mat3 flip = expSO3({M_PI, 0, 0});
    for (const auto& [label, yaw] : yawsFor(4)) views.push_back({label, expSO3({0, yaw, 0}).mul(flip)});

    // The tangent takes half the field of view in radians: 90 degrees at size 1000 gives f = 500,
    // with the principal point at 500.
    const double f = double(size) / (2 * std::tan(M_PI * fovDeg / 360));
    const double c = double(size) * 0.5;
    const std::vector<std::string> cameras = {
        "# Camera list", "# CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[f,fx,cx,cy]",
        "1 PINHOLE " + formatInt(size) + " " + formatInt(size) + " " + number(f) + " " + number(f) + " " + number(c) +
            " " + number(c)};
    std::vector<std::string> images = imagesHeader();

    const int64_t count = int64_t(frames.size());
    int64_t n = count * 4;
    if (maxImages > 1) n /= maxImages;
    int64_t step = n / 4;
    if (step < 2) step = 1;
    const Mat3 calibRotation = expSO3(calib.extrinsicRotation);
    for (int64_t k = 0; k < count; k += step) {
        const auto& frame = frames[size_t(k)];
        const SE3 body = interpPose(trajectory, frame.time);
        // perFrameRt holds body-to-camera rotations.
        const Mat3 camInBody =
            perFrameRt && size_t(k) < perFrameRt->size() ? (*perFrameRt)[size_t(k)].transpose() : calibRotation;
        const SE3 c2w = body.compose(SE3{camInBody, calib.extrinsicTranslation});
        for (const View& view : views) {
            // Skips all four views of a frame without a JPEG, yet progress is still reported for
            // it.
            if (!frame.jpeg) break;
            const auto raster = ImageColorizer::equirectToPinhole(*frame.jpeg, calib, view.Q, size, fovDeg);
            if (!raster) continue;
            const auto jpeg = E57Export::encodeJPEG(raster->data(), size, size, 92);
            const std::string name = numbered("eq", size_t(k), ("_y" + view.label + ".jpg").c_str());
            if (!jpeg || !writeFileAtomically((imagesDir / name).string(),
                                              std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size())))
                continue;
            // view.Q leads from the view to the 360 camera, so the composition is view to world.
            // COLMAP stores the opposite direction, hence the inverse.
            const SE3 w2c = c2w.compose(SE3{view.Q, {}}).inverse();
            // Counted only once the file is written, so image ids run from 1 without gaps.
            ++result.images;
            images.push_back(imageLine(result.images, w2c, 1, name));
            // COLMAP's text format has two lines per image. The second lists 2D points and is left
            // empty here.
            images.push_back("");
        }
        if (onProgress) onProgress(k, count);
    }
    // Written last, when the list of images that really exist is complete.
    writeModel(sparse.string(), cameras, images, cloud, maxPoints, result.unwritten);
    return result;
}

}  // namespace talvex::ColmapExport

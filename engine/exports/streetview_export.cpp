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
constexpr double kMinDepth = 0.3;

std::string numbered(const char* stem, size_t i, const char* ext) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%05zu%s", stem, i, ext);
    return buf;
}

// The cell index of a coordinate; false for coordinates no cell can hold.
bool cellOf(double v, int64_t& i) {
    const double c = std::floor(v / DepthGrid::kCell);
    if (!(std::fabs(c) < 1e15)) return false;
    i = int64_t(c);
    return true;
}

}  // namespace

bool panoramaPixel(const Vec3& c, int64_t W, int64_t H, int64_t& u, int64_t& v) {
    const double d = norm(c);
    const double a = std::atan2(-c.x, c.z);
    const double e = std::asin(std::clamp(c.y / d, -1.0, 1.0));
    const double uf = (a / (2 * M_PI) + 0.5) * double(W), vf = (e / -M_PI + 0.5) * double(H);
    if (!(uf >= 0 && vf >= 0)) return false;
    u = int64_t(uf);
    v = int64_t(vf);
    return u < W && v < H;
}

uint64_t DepthGrid::cellKey(int64_t ix, int64_t iy, int64_t iz) {
    // Shifts on the full two's-complement values, negative indices unmasked.
    return (uint64_t(ix) << 42) ^ (uint64_t(iy) << 21) ^ uint64_t(iz);
}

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
    uint32_t first = 0;
    for (auto& [key, range] : cells_) {
        range.first = first;
        first += range.second;
        range.second = 0;
    }
    order_.resize(first);
    for (size_t i = 0; i < n; ++i) {
        if (!valid[i]) continue;
        auto& range = cells_.find(keys[i])->second;
        order_[range.first + range.second++] = int32_t(i);
    }
}

std::pair<const int32_t*, size_t> DepthGrid::cell(int64_t ix, int64_t iy, int64_t iz) const {
    const auto it = cells_.find(cellKey(ix, iy, iz));
    if (it == cells_.end()) return {nullptr, 0};
    return {order_.data() + it->second.first, it->second.second};
}

std::vector<uint16_t> renderDepth(const PointCloud& cloud, const DepthGrid& grid, const SE3& w2c, int64_t W,
                                  int64_t H, double maxRange) {
    std::vector<uint16_t> depth(size_t(W) * size_t(H), 0);
    const Vec3 centre = w2c.inverse().t;
    int64_t cx, cy, cz;
    if (!cellOf(centre.x, cx) || !cellOf(centre.y, cy) || !cellOf(centre.z, cz)) return depth;
    const int64_t r = int64_t(std::ceil(maxRange / DepthGrid::kCell));
    for (int64_t dx = -r; dx <= r; ++dx)
        for (int64_t dy = -r; dy <= r; ++dy)
            for (int64_t dz = -r; dz <= r; ++dz) {
                const auto [idx, count] = grid.cell(cx + dx, cy + dy, cz + dz);
                for (size_t k = 0; k < count; ++k) {
                    const size_t i = size_t(idx[k]);
                    const Vec3 c = w2c.apply({double(cloud.x[i]), double(cloud.y[i]), double(cloud.z[i])});
                    const double d = norm(c);
                    if (!(d > kMinDepth && d < maxRange)) continue;
                    int64_t u, v;
                    if (!panoramaPixel(c, W, H, u, v)) continue;
                    const uint16_t m = uint16_t(std::min(d * 1000, 65500.0));
                    uint16_t& cellValue = depth[size_t(v) * size_t(W) + size_t(u)];
                    if (cellValue == 0 || cellValue > m) cellValue = m;
                }
            }
    return depth;
}

Written writeStreetview(const Trajectory& trajectory, const std::vector<ImageColorizer::Picture>& frames,
                        const CameraCalibration& calib, const std::optional<std::vector<Mat3>>& perFrameRt,
                        const std::string& outDir, const PointCloud* cloud,
                        const std::optional<std::vector<Vec3>>& perFrameC) {
    Written result;
    if (trajectory.empty() || frames.empty() || calib.model != CameraCalibration::Model::equirect) return result;
    // A cloud whose coordinate lists differ cannot be trusted point by point.
    if (cloud && (cloud->x.size() != cloud->y.size() || cloud->x.size() != cloud->z.size())) return result;

    const fs::path dir = fs::path(outDir) / "streetview";
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);

    std::optional<DepthGrid> grid;
    if (cloud) grid.emplace(*cloud);
    const Mat3 calibRotation = expSO3(calib.extrinsicRotation);

    std::string nodes;
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::string name = numbered("eq", i, ".jpg");
        const std::string path = (dir / name).string();
        const auto& jpeg = frames[i].jpeg;
        if (!jpeg) continue;
        if (envIs("DODUZ_360_HFLIP", "0")) {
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
        const SE3 c2w = body.compose(SE3{camInBody, calib.extrinsicTranslation});
        const Vec3 p = perFrameC && i < perFrameC->size() ? (*perFrameC)[i] : c2w.t;

        std::string depthKey;
        if (grid) {
            const std::string depthName = numbered("eq", i, ".depth");
            FixedStationImport::RangeRaster raster{kDepthW, kDepthH,
                                                   renderDepth(*cloud, *grid, SE3{c2w.R, p}.inverse(), kDepthW, kDepthH)};
            FixedStationImport::writeRVDP(raster, (dir / depthName).string());
            depthKey = ",\"d\":\"" + depthName + "\"";
        }
        const Quaternion q = c2w.R.toQuaternion();
        if (!nodes.empty()) nodes += ",\n";
        nodes += "{\"i\":" + formatInt((long long)i) + ",\"t\":" + formatFixed(frames[i].time, 3) + ",\"img\":\"" +
                 name + "\"" + depthKey + ",\"p\":[" + formatFixed(p.x, 3) + "," + formatFixed(p.y, 3) + "," +
                 formatFixed(p.z, 3) + "],\"q\":[" + formatFixed(q.w, 6) + "," + formatFixed(q.x, 6) + "," +
                 formatFixed(q.y, 6) + "," + formatFixed(q.z, 6) + "]}";
        ++result.images;
    }

    std::string json = "{\"standard\":1,\"nodes\":[\n" + nodes + "\n],\"trajectory\":[";
    const size_t n = trajectory.size();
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

}  // namespace talvex::ColmapExport

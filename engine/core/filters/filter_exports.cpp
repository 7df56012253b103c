// Voxel cleaning and the filter export, both replacing the cloud under its
// handle.
#include <algorithm>
#include <cmath>
#include <optional>

#include "engine/core/common/cstring.h"
#include "engine/core/common/env.h"
#include "engine/core/filters/cell_index.h"
#include "engine/core/filters/cloud_filters.h"
#include "engine/core/geometry/cloud_store.h"
#include "engine/core/io/cloud_writers.h"
#include "talvex.h"

using namespace talvex;

namespace {

// One point per voxel holding at least minPts points, at their mean, with their
// mean intensity and colour. Voxels come out in key order. Points with a
// non-finite coordinate are dropped.
PointCloud cleanCloud(const PointCloud& cloud, double voxel, int64_t minPts) {
    // Zero, negative, NaN and infinite edges return a full copy, non-finite points included.
    if (!(voxel > 0) || !std::isfinite(voxel)) return cloud;
    const CloudFilters::PointCellIndex index(cloud, voxel);
    const auto& cells = index.cells();
    // Running count of accepted voxels: slot[c] is the output position of cell c and the last
    // entry is the output size. Cells of 3, 1 and 2 points with minPts 2 give 0, 1, 1, 2. Knowing
    // the positions in advance lets the cells be handled in parallel, without locks and with the
    // same output order.
    std::vector<int64_t> slot(cells.size() + 1, 0);
    for (size_t c = 0; c < cells.size(); ++c)
        slot[c + 1] = slot[c] + (cells[c].end - cells[c].begin >= minPts ? 1 : 0);
    const size_t m = size_t(slot.back());
    const bool withIntensity = cloud.hasIntensity(), withColor = cloud.hasColor();
    std::vector<float> X(m), Y(m), Z(m);
    std::vector<uint8_t> I(withIntensity ? m : 0), R(withColor ? m : 0), G(withColor ? m : 0),
        B(withColor ? m : 0);
    index.parallelOverCells([&](size_t first, size_t end) {
        for (size_t c = first; c < end; ++c) {
            const auto& cell = cells[c];
            const int64_t count = cell.end - cell.begin;
            // Must stay the same test as in the slot count above; otherwise two cells could write
            // to one position or run past the end.
            if (count < minPts) continue;
            // Summed in double, since adding many floats would lose precision.
            double sx = 0, sy = 0, sz = 0;
            int64_t si = 0, sr = 0, sg = 0, sb = 0;
            for (int32_t pos = cell.begin; pos < cell.end; ++pos) {
                const float* p = index.positionAt(pos);
                sx += p[0];
                sy += p[1];
                sz += p[2];
                const size_t i = size_t(index.pointAt(pos));
                if (withIntensity) si += cloud.intensity[i];
                if (withColor) {
                    sr += cloud.red[i];
                    sg += cloud.green[i];
                    sb += cloud.blue[i];
                }
            }
            const size_t o = size_t(slot[c]);
            X[o] = float(sx / double(count));
            Y[o] = float(sy / double(count));
            Z[o] = float(sz / double(count));
            // Integer division truncates: intensities 10, 11 and 13 sum to 34 and give 11.
            if (withIntensity) I[o] = uint8_t(si / count);
            if (withColor) {
                R[o] = uint8_t(sr / count);
                G[o] = uint8_t(sg / count);
                B[o] = uint8_t(sb / count);
            }
        }
    });
    // Times and normals are not averaged, so the result has neither.
    PointCloud out(std::move(X), std::move(Y), std::move(Z), std::move(I), std::move(R), std::move(G),
                   std::move(B));
    // Positions stay in the input's local frame, so its georeference still holds.
    out.geoOffsetX = cloud.geoOffsetX;
    out.geoOffsetY = cloud.geoOffsetY;
    out.geoOffsetZ = cloud.geoOffsetZ;
    out.epsg = cloud.epsg;
    return out;
}

}  // namespace

extern "C" {

// Returns the new point count, or -1 for an unknown handle or any exception; nothing may be thrown
// across the C interface.
int64_t doduz_clean_cloud(int64_t h, double voxel, int32_t minPoints) {
    try {
        const CloudRef ref = CloudStore::get(h);
        if (!ref) return -1;
        PointCloud cleaned = cleanCloud(*ref, voxel, int64_t(minPoints));
        // Read before the move below, which leaves the local cloud without dependable contents.
        const int64_t count = cleaned.count();
        CloudStore::replace(h, std::move(cleaned));
        return count;
    } catch (...) {
        return -1;
    }
}

// Returns the point count, -1 for an unknown handle, or -2 for a missing path or a failure. The
// meaning of sigma depends on radius: with a positive radius it is the outlier cut, otherwise it
// is the level that scales the automatic radius, and the cut is fixed at 2.0.
int64_t doduz_filter_cloud(int64_t h, double radius, double sigma, double strength,
                           const char* plyPath) {
    try {
        const CloudRef ref = CloudStore::get(h);
        if (!ref) return -1;
        // Without a path nothing can be written: leave the cloud as it is.
        if (!plyPath) return -2;
        const std::string path = fromCString(plyPath);
        PointCloud filtered;
        if (radius > 0) {
            filtered = CloudFilters::denoise(*ref, radius, 6, sigma, strength, false, 1);
        } else {
            // Converting NaN or an out-of-range double to an integer is undefined, hence the clamp
            // first. Nothing is lost, as levels of 0 and below act alike, and so do levels of 2
            // and above. A sigma of 0.7 truncates to level 0.
            const int64_t level = std::isnan(sigma) ? 0 : int64_t(std::clamp(sigma, -1.0, 3.0));
            filtered = CloudFilters::denoise(*ref, 0, 6, 2.0, strength, false, level);
        }
        // Has to follow the denoiser, which moves points and does not carry normals over.
        if (envIs("DODUZ_NORMALS", "1")) CloudFilters::computeNormals(filtered, 0, std::nullopt);
        // Stretching is the default; only the value "1" turns it off.
        if (!envIs("DODUZ_RAW_INTENSITY", "1")) CloudFilters::stretchIntensity(filtered, 2, 98);
        const PLYAttributes attributes =
            filtered.hasColor() ? PLYAttributes::rgb(RGB8::doduzDefault()) : PLYAttributes::intensity();
        const int64_t count = filtered.count();
        // Stored before the file is written, so a failed write still leaves the filtered cloud
        // under the handle.
        CloudStore::replace(h, std::move(filtered));
        const CloudRef stored = CloudStore::get(h);
        // The handle may have been closed in the meantime by another thread.
        if (!stored) return -2;
        PointCloudExporter::writePLY(*stored, path, attributes);
        return count;
    } catch (...) {
        // The handle holds the filtered cloud once the denoiser has run.
        return -2;
    }
}

}  // extern "C"

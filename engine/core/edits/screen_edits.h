#pragma once
// Edits of a cloud by a selection drawn on the screen: a lasso polygon or
// brush disks, in pixels, over the points projected with the viewer's camera
// (projectToScreen). Each returns a new cloud; the source is never changed.
#include <cstdint>
#include <vector>

#include "engine/core/geometry/point_cloud.h"

namespace talvex {

// Even-odd crossing rule over the closed polygon (xs[k], ys[k]), k < n; the
// left edge belongs to the polygon, the right edge does not. n = 0: nothing.
bool pointInPolygon(float x, float y, const float* xs, const float* ys, int64_t n);

// The same answers as pointInPolygon, found by testing only the edges whose
// vertical span can hold the point's row.
class PolygonIndex {
public:
    // poly: n vertices (x, y), interleaved.
    PolygonIndex(const float* poly, int64_t n);
    bool contains(float x, float y) const;

private:
    int bandOf(double y) const;
    bool crosses(int64_t edge, float x, float y) const;
    std::vector<float> xs_, ys_;
    double lo_ = 0, hi_ = 0, scale_ = 0;
    int bands_ = 0;
    std::vector<int64_t> start_;   // bands_ + 1 offsets into edges_
    std::vector<int64_t> edges_;   // edge k joins vertex k - 1 (or the last) to vertex k
    std::vector<int64_t> always_;  // edges with a coordinate that is not finite
};

// Whether a screen position lies in at least one of n disks (cx, cy, r):
// (sx - cx)² + (sy - cy)² <= r² in floats, rim included.
class DiskIndex {
public:
    DiskIndex(const float* disks, int64_t n);
    bool hits(float sx, float sy) const;
    static bool inDisk(float sx, float sy, const float* disk);

private:
    int cellX(double v) const;
    int cellY(double v) const;
    std::vector<float> disks_;     // copied, 3 per disk
    double x0_ = 0, x1_ = -1, y0_ = 0, y1_ = -1, sx_ = 0, sy_ = 0;
    int gx_ = 0, gy_ = 0;
    std::vector<int64_t> start_;   // per cell offsets into cells_
    std::vector<int32_t> cells_;   // disk numbers per cell
    std::vector<int32_t> always_;  // disks too large or not finite, tested everywhere
};

// The screen the selection was drawn on.
struct ScreenView {
    const float* vp;  // 16 floats, column-major
    float W, H;       // pixels
};

// The points in front of the camera whose projection the polygon contains.
std::vector<uint8_t> selectPolygon(const PointCloud& c, const ScreenView& v, const float* poly,
                                   int64_t n);

// keepInside: the selection; otherwise everything else (points behind the
// camera included).
PointCloud cropPolygon(const PointCloud& c, const ScreenView& v, const float* poly, int64_t n,
                       bool keepInside);
int64_t countPolygon(const PointCloud& c, const ScreenView& v, const float* poly, int64_t n);
// A full copy with the selected points moved by the upper three rows of the
// column-major 4×4 `matrix`.
PointCloud transformPolygon(const PointCloud& c, const ScreenView& v, const float* poly, int64_t n,
                            const float* matrix);

// Erases the points in front of the camera under a disk. With a band, only
// points whose coordinate on `axis` (0 x, 1 y, else z) lies in [lo, hi].
struct Band {
    int32_t axis;
    float lo, hi;
};
PointCloud eraseDisks(const PointCloud& c, const ScreenView& v, const float* disks, int64_t n,
                      const Band* band);

// The kept points (keep[i] != 0) in order with their position, intensity and
// colour; no normals or times, time base 0, the source's offsets and EPSG.
PointCloud keepPoints(const PointCloud& c, const std::vector<uint8_t>& keep);

}  // namespace talvex

#pragma once
// One averaged point per occupied voxel of a regular grid.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "tools/livo/point_types.h"

namespace pcl {

template <typename PointT>
class VoxelGrid {
public:
    void setLeafSize(float lx, float ly, float lz) {
        leaf_size_[0] = lx;
        leaf_size_[1] = ly;
        leaf_size_[2] = lz;
        for (int a = 0; a < 3; ++a) inverse_leaf_size_[a] = 1.0f / leaf_size_[a];
    }
    void setInputCloud(const typename PointCloud<PointT>::ConstPtr& cloud) { input_ = cloud; }
    const float* getLeafSize() const { return leaf_size_; }

    // Points with a non-finite coordinate are left out. When the grid over the
    // cloud's extent would need 2^31 cells or more, a warning goes to standard
    // error and the input is copied unchanged.
    void filter(PointCloud<PointT>& output) const;

private:
    float leaf_size_[3] = {1, 1, 1};
    float inverse_leaf_size_[3] = {1, 1, 1};
    typename PointCloud<PointT>::ConstPtr input_;
};

template <typename PointT>
void VoxelGrid<PointT>::filter(PointCloud<PointT>& output) const {
    output.clear();
    if (!input_ || input_->points.empty()) return;
    const std::vector<PointT>& in = input_->points;
    const float inv[3] = {inverse_leaf_size_[0], inverse_leaf_size_[1], inverse_leaf_size_[2]};

    auto finite = [](const PointT& p) {
        return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
    };
    float lo[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                   std::numeric_limits<float>::max()};
    float hi[3] = {-lo[0], -lo[1], -lo[2]};
    bool any = false;
    for (const PointT& p : in) {
        if (!finite(p)) continue;
        any = true;
        const float c[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], c[a]);
            hi[a] = std::max(hi[a], c[a]);
        }
    }
    if (!any) return;

    // Cells along each axis; the product is taken in double so that no
    // extent, however large, can overflow before the comparison.
    constexpr double kMaxCells = 2147483648.0;  // 2^31
    double cells = 1;
    int64_t minB[3], maxB[3];
    bool fits = true;
    for (int a = 0; a < 3; ++a) {
        const float extent = (hi[a] - lo[a]) * inv[a];
        // A leaf that is not a positive size cannot index a grid either.
        if (!(inv[a] > 0) || !(extent < kMaxCells)) {
            fits = false;
            break;
        }
        cells *= double(int64_t(extent) + 1);
        const float bLo = std::floor(lo[a] * inv[a]);
        const float bHi = std::floor(hi[a] * inv[a]);
        // Cell numbers must stay integers that 64 bits hold.
        if (!(std::abs(bLo) < 4.0e18f && std::abs(bHi) < 4.0e18f)) {
            fits = false;
            break;
        }
        minB[a] = int64_t(bLo);
        maxB[a] = int64_t(bHi);
    }
    if (!fits || cells >= kMaxCells) {
        std::fputs("[VoxelGrid] taille de voxel trop petite pour l'emprise : nuage non filtré\n", stderr);
        output.points = in;
        output.width = input_->width;
        output.height = input_->height;
        output.is_dense = input_->is_dense;
        return;
    }
    // The floor-based counts can each exceed the truncated ones by one, so the
    // index is formed in 64 bits.
    const int64_t divX = maxB[0] - minB[0] + 1;
    const int64_t divY = maxB[1] - minB[1] + 1;

    struct Entry {
        uint64_t voxel;
        uint32_t point;
    };
    std::vector<Entry> entries;
    entries.reserve(in.size());
    // floor() for the cell numbers checked above: truncated, then one down
    // where truncation went up. No library call, the same integers.
    auto cellOf = [](float x) {
        const int64_t t = int64_t(x);
        return t - int64_t(float(t) > x);
    };
    for (std::size_t k = 0; k < in.size(); ++k) {
        const PointT& p = in[k];
        if (!finite(p)) continue;
        const int64_t i = cellOf(p.x * inv[0]) - minB[0];
        const int64_t j = cellOf(p.y * inv[1]) - minB[1];
        const int64_t l = cellOf(p.z * inv[2]) - minB[2];
        entries.push_back({uint64_t(i + (j + l * divY) * divX), uint32_t(k)});
    }
    // Ascending voxel index, input order inside a voxel: a stable radix sort
    // on 11-bit digits, as many as the largest index needs.
    uint64_t largest = 0;
    for (const Entry& e : entries) largest = std::max(largest, e.voxel);
    std::vector<Entry> spare(entries.size());
    for (int shift = 0; shift < 64 && (largest >> shift) != 0; shift += 11) {
        std::size_t start[2049] = {};
        for (const Entry& e : entries) ++start[((e.voxel >> shift) & 2047) + 1];
        for (int d = 0; d < 2048; ++d) start[d + 1] += start[d];
        for (const Entry& e : entries) spare[start[(e.voxel >> shift) & 2047]++] = e;
        entries.swap(spare);
    }

    output.points.reserve(entries.size());
    for (std::size_t first = 0; first < entries.size();) {
        std::size_t last = first + 1;
        while (last < entries.size() && entries[last].voxel == entries[first].voxel) ++last;
        PointT sum{};
        for (std::size_t e = first; e < last; ++e) {
            const PointT& p = in[entries[e].point];
            sum.x += p.x;
            sum.y += p.y;
            sum.z += p.z;
            sum.intensity += p.intensity;
            sum.curvature += p.curvature;
            sum.normal_x += p.normal_x;
            sum.normal_y += p.normal_y;
            sum.normal_z += p.normal_z;
        }
        const float n = float(last - first);
        PointT& out = output.points.emplace_back();
        out.x = sum.x / n;
        out.y = sum.y / n;
        out.z = sum.z / n;
        out.intensity = sum.intensity / n;
        out.curvature = sum.curvature / n;
        const float sq = sum.normal_x * sum.normal_x + sum.normal_y * sum.normal_y +
                         sum.normal_z * sum.normal_z;
        if (sq > 0) {
            const float norm = std::sqrt(sq);
            out.normal_x = sum.normal_x / norm;
            out.normal_y = sum.normal_y / norm;
            out.normal_z = sum.normal_z / norm;
        }
        first = last;
    }
    output.width = uint32_t(output.points.size());
    output.height = 1;
}

}  // namespace pcl

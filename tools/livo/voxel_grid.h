#pragma once
// One averaged point per occupied voxel of a regular grid.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>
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
    static bool finite(const PointT& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }
    // The stages of filter: each voxel's sums, then their means in order.
    void gather(const std::vector<PointT>& in, const float (&inv)[3], const int64_t (&minB)[3], int64_t divX,
                int64_t divY) const;
    void writeMeans(PointCloud<PointT>& output) const;

    struct Voxel {
        uint64_t voxel;
        PointT sum;
        uint32_t count;
    };
    static constexpr uint64_t kEmpty = ~uint64_t(0);  // no voxel index reaches it

    // Open addressing over the voxel indices, kept between calls and emptied
    // slot by slot after each; it grows to twice the most voxels seen, so
    // it stays small enough for the cache.
    void prepareTable() const {
        if (slots_.empty()) slots_.assign(1024, {kEmpty, 0});
        mask_ = slots_.size() - 1;
    }
    void grow() const {
        slots_.assign(2 * slots_.size(), {kEmpty, 0});
        mask_ = slots_.size() - 1;
        for (std::size_t e = 0; e < voxels_.size(); ++e) {
            std::size_t s = slotOf(voxels_[e].voxel);
            while (slots_[s].voxel != kEmpty) s = (s + 1) & mask_;
            slots_[s] = {voxels_[e].voxel, uint32_t(e)};
        }
    }
    std::size_t slotOf(uint64_t index) const {
        return std::size_t((index * 0x9E3779B97F4A7C15ull) >> 20) & mask_;
    }
    // The entry in voxels_ of the voxel, added when new.
    std::size_t voxelOf(uint64_t index) const {
        std::size_t s = slotOf(index);
        while (true) {
            Slot& slot = slots_[s];
            if (slot.voxel == index) return slot.entry;
            if (slot.voxel == kEmpty) {
                if (2 * (voxels_.size() + 1) > slots_.size()) {
                    grow();
                    return voxelOf(index);
                }
                slot = {index, uint32_t(voxels_.size())};
                Voxel& v = voxels_.emplace_back();
                v.voxel = index;
                v.sum = PointT{};
                v.count = 0;
                return slot.entry;
            }
            s = (s + 1) & mask_;
        }
    }
    void clearTable() const {
        for (const Voxel& v : voxels_) {
            std::size_t s = slotOf(v.voxel);
            while (slots_[s].voxel != v.voxel) s = (s + 1) & mask_;
            slots_[s].voxel = kEmpty;
        }
    }

    float leaf_size_[3] = {1, 1, 1};
    float inverse_leaf_size_[3] = {1, 1, 1};
    typename PointCloud<PointT>::ConstPtr input_;
    struct Slot {
        uint64_t voxel;
        uint32_t entry;
    };
    mutable std::vector<Slot> slots_;
    mutable std::size_t mask_ = 0;
    mutable std::vector<Voxel> voxels_;
    mutable std::vector<uint64_t> index_;
    mutable std::vector<std::pair<uint64_t, uint32_t>> order_;
};

template <typename PointT>
void VoxelGrid<PointT>::filter(PointCloud<PointT>& output) const {
    output.clear();
    if (!input_ || input_->points.empty()) return;
    const std::vector<PointT>& in = input_->points;
    const float inv[3] = {inverse_leaf_size_[0], inverse_leaf_size_[1], inverse_leaf_size_[2]};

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

    // Each voxel's sum gathered in input order as the points come, in a
    // table of the voxels seen, then the voxels written in ascending index.
    gather(in, inv, minB, divX, divY);
    writeMeans(output);
    output.width = uint32_t(output.points.size());
    output.height = 1;
}

template <typename PointT>
void VoxelGrid<PointT>::gather(const std::vector<PointT>& in, const float (&inv)[3], const int64_t (&minB)[3],
                               int64_t divX, int64_t divY) const {
    std::vector<Voxel>& voxels = voxels_;
    voxels.clear();
    prepareTable();
    // floor() for the cell numbers checked above: truncated, then one down
    // where truncation went up. No library call, the same integers.
    auto cellOf = [](float x) {
        const int64_t t = int64_t(x);
        return t - int64_t(float(t) > x);
    };
    // The voxel indices first, so that each slot can be fetched a few points
    // ahead of its use; a point mostly falls in the voxel of the one before.
    std::vector<uint64_t>& index = index_;
    index.clear();
    for (const PointT& p : in) {
        if (!finite(p)) {
            index.push_back(kEmpty);
            continue;
        }
        const int64_t i = cellOf(p.x * inv[0]) - minB[0];
        const int64_t j = cellOf(p.y * inv[1]) - minB[1];
        const int64_t l = cellOf(p.z * inv[2]) - minB[2];
        index.push_back(uint64_t(i + (j + l * divY) * divX));
    }
    constexpr std::size_t kAhead = 8;
    uint64_t lastIndex = kEmpty;
    std::size_t lastVoxel = 0;
    for (std::size_t k = 0; k < in.size(); ++k) {
        if (k + kAhead < in.size() && index[k + kAhead] != kEmpty) __builtin_prefetch(&slots_[slotOf(index[k + kAhead])]);
        if (index[k] == kEmpty) continue;
        if (index[k] != lastIndex) {
            lastIndex = index[k];
            lastVoxel = voxelOf(lastIndex);
        }
        const PointT& p = in[k];
        Voxel& v = voxels[lastVoxel];
        PointT& sum = v.sum;
        sum.x += p.x;
        sum.y += p.y;
        sum.z += p.z;
        sum.intensity += p.intensity;
        sum.curvature += p.curvature;
        sum.normal_x += p.normal_x;
        sum.normal_y += p.normal_y;
        sum.normal_z += p.normal_z;
        ++v.count;
    }
    clearTable();
}

template <typename PointT>
void VoxelGrid<PointT>::writeMeans(PointCloud<PointT>& output) const {
    const std::vector<Voxel>& voxels = voxels_;
    std::vector<std::pair<uint64_t, uint32_t>>& order = order_;
    order.clear();
    for (std::size_t g = 0; g < voxels.size(); ++g) order.emplace_back(voxels[g].voxel, uint32_t(g));
    std::sort(order.begin(), order.end());

    output.points.reserve(order.size());
    for (const auto& [voxel, g] : order) {
        const PointT& sum = voxels[g].sum;
        const float n = float(voxels[g].count);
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
    }
}

}  // namespace pcl

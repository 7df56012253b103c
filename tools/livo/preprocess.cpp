#include "tools/livo/preprocess.h"

#include <algorithm>
#include <utility>

namespace trelk {

void Preprocess::set(double blindRange, int32_t pointFilterNum) {
    blind = blindRange;
    blind_sqr = blind * blind;
    point_filter_num = std::max<int32_t>(pointFilterNum, 1);
}

void Preprocess::process(std::span<const RawPoint> raw, const CloudXYZINormal::Ptr& out) {
    velodyne_handler(raw);
    // Handed over rather than copied: the next call rebuilds the scan anyway.
    out->points = std::move(pl_full.points);
    out->width = pl_full.width;
    out->height = pl_full.height;
    out->is_dense = pl_full.is_dense;
    pl_full.clear();
}

void Preprocess::velodyne_handler(std::span<const RawPoint> raw) {
    pl_full.clear();
    if (raw.empty()) return;
    // Only the last point tells whether the scan carries point times.
    given_offset_time = raw.back().time > 0;
    if (!given_offset_time) ++scans_without_times;
    pl_full.points.reserve(raw.size() / std::size_t(point_filter_num) + 1);
    for (std::size_t i = 0; i < raw.size(); i += std::size_t(point_filter_num)) {
        const RawPoint& r = raw[i];
        const float range2 = r.x * r.x + r.y * r.y + r.z * r.z;
        if (!(range2 > blind_sqr)) continue;
        // Filled in place: a point assembled aside and then copied makes
        // the copy wait on its own pieces.
        pcl::PointXYZINormal& p = pl_full.points.emplace_back();
        p.x = r.x;
        p.y = r.y;
        p.z = r.z;
        p.intensity = r.intensity;
        // Milliseconds, through the microseconds rounded to single precision.
        p.curvature = given_offset_time ? float(r.time * 1000000.0) / 1000.0f : 0.0f;
    }
    pl_full.width = uint32_t(pl_full.points.size());
    pl_full.height = 1;
}

}  // namespace trelk

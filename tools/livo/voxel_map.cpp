#include "tools/livo/voxel_map.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <locale>
#include <sstream>

namespace trelk {

VoxelMapConfig voxelMapConfig(const LioParams& p) {
    VoxelMapConfig c;
    c.voxel_size = p.voxel_size;
    c.max_layer = p.max_layer;
    c.max_iterations = p.max_iterations;
    c.layer_init_num.assign(p.layer_init_num.begin(), p.layer_init_num.end());
    c.max_points_num = p.max_points_num;
    c.min_eigen_value = p.min_eigen_value;
    c.beam_err = p.beam_err;
    c.dept_err = p.dept_err;
    c.sigma_num = p.sigma_num;
    c.sliding_thresh = p.sliding_thresh;
    c.map_sliding_en = p.map_sliding_en;
    c.half_map_size = p.half_map_size;
    return c;
}

std::size_t VoxelLocationHash::operator()(const VOXEL_LOCATION& k) const {
    // Wrapping products: the value only spreads the buckets.
    auto mul = [](int64_t a) { return int64_t(uint64_t(a) * 116101u); };
    const int64_t m = 10000000000;
    const int64_t h = mul(mul(k.z) % m + k.y) % m + k.x;
    return std::size_t(h);
}

int64_t voxelCell(double coordinate, double s) {
    float q = float(coordinate / s);
    if (q < 0) q = q - 1.0f;
    // Far-off (diverged) coordinates saturate instead of overflowing.
    constexpr float kLimit = 9.2e18f;
    if (!(q > -kLimit)) return q != q ? 0 : -int64_t(9200000000000000000);
    if (!(q < kLimit)) return int64_t(9200000000000000000);
    return int64_t(q);
}

VOXEL_LOCATION voxelLocation(const Vec3& p, double s) {
    return {voxelCell(p.x(), s), voxelCell(p.y(), s), voxelCell(p.z(), s)};
}

VoxelMapManager::VoxelMapManager(const VoxelMapConfig& c, VoxelMap m)
    : config(c),
      map(std::move(m)),
      scan_undistorted(std::make_shared<CloudXYZINormal>()),
      scan_down_body(std::make_shared<CloudXYZINormal>()),
      scan_down_world(std::make_shared<CloudXYZINormal>()) {}

std::unique_ptr<VoxelOctoTree> VoxelMapManager::newRoot(const VOXEL_LOCATION& cell) const {
    const float s = float(config.voxel_size);
    auto root = std::make_unique<VoxelOctoTree>(config.max_layer, 0, config.layer_init_num.at(0),
                                                config.max_points_num,
                                                float(config.min_eigen_value));
    root->center = Vec3((double(cell.x) + 0.5) * s, (double(cell.y) + 0.5) * s,
                        (double(cell.z) + 0.5) * s);
    root->quarter_size = s * 0.25f;
    root->layer_init_num = config.layer_init_num;
    return root;
}

void VoxelMapManager::BuildVoxelMap() {
    const double s = float(config.voxel_size);
    const float rangeErr = float(config.dept_err);
    const float bearingErr = float(config.beam_err);
    const Mat3 RE = state.rotation * ext_rotation;
    const Mat3 Prot = state.covariance.block<3, 3>(0, 0);
    const Mat3 Ppos = state.covariance.block<3, 3>(3, 3);
    const std::size_t n = std::min({std::size_t(std::max(down_size, 0)),
                                    scan_down_body->size(), scan_down_world->size()});
    std::vector<pointWithVar> pvs(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& w = scan_down_world->points[i];
        const auto& b = scan_down_body->points[i];
        pointWithVar& pv = pvs[i];
        pv.world_point = Vec3(w.x, w.y, w.z);
        pv.body_point = Vec3(b.x, b.y, b.z);
        // A zero z becomes 0.0001 here, for the skew matrix as well.
        pv.body_cov = calcBodyCov(pv.body_point, rangeErr, bearingErr);
        const Mat3 B = skew(pv.body_point);
        pv.world_cov = RE * pv.body_cov * RE.transpose() + B * Prot * B.transpose() + Ppos;
    }
    for (const pointWithVar& pv : pvs) {
        const VOXEL_LOCATION cell = voxelLocation(pv.world_point, s);
        auto it = map.find(cell);
        if (it != map.end()) {
            it->second->points.push_back(pv);
            ++it->second->added_since_fit;
        } else {
            auto root = newRoot(cell);
            root->points.push_back(pv);
            root->added_since_fit = 1;
            map.emplace(cell, std::move(root));
        }
    }
    for (auto& [cell, root] : map) root->init_octo_tree();
}

void VoxelMapManager::UpdateVoxelMap(const std::vector<pointWithVar>& input_points) {
    const double s = float(config.voxel_size);
    for (const pointWithVar& pv : input_points) {
        const VOXEL_LOCATION cell = voxelLocation(pv.world_point, s);
        auto it = map.find(cell);
        if (it == map.end()) it = map.emplace(cell, newRoot(cell)).first;
        it->second->UpdateOctoTree(pv);
    }
}

namespace {

int32_t clampToInt32(int64_t v) {
    return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

void VoxelMapManager::mapSliding() {
    if ((last_position - last_slide_position).norm() < config.sliding_thresh) return;
    last_slide_position = last_position;
    const auto start = std::chrono::steady_clock::now();
    const int64_t h = config.half_map_size;
    int64_t c[3];
    for (int a = 0; a < 3; ++a) c[a] = clampToInt32(voxelCell(last_position(a), config.voxel_size));
    clearMemOutOfMap(clampToInt32(c[0] + h), clampToInt32(c[0] - h), clampToInt32(c[1] + h),
                     clampToInt32(c[1] - h), clampToInt32(c[2] + h), clampToInt32(c[2] - h));
    if (g_verbose > 0) {
        std::ostringstream line;
        line.imbue(std::locale::classic());
        line << "[DEBUG]: Map sliding using "
             << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
             << " secs\n";
        std::fputs(line.str().c_str(), stderr);
    }
}

void VoxelMapManager::clearMemOutOfMap(int32_t x_max, int32_t x_min, int32_t y_max,
                                       int32_t y_min, int32_t z_max, int32_t z_min) {
    std::size_t removed = 0;
    for (auto it = map.begin(); it != map.end();) {
        const VOXEL_LOCATION& k = it->first;
        if (k.x > x_max || k.x < x_min || k.y > y_max || k.y < y_min || k.z > z_max ||
            k.z < z_min) {
            it = map.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    if (g_verbose > 0) {
        const std::string line = "[DEBUG]: Delete " + std::to_string(removed) + " root voxels\n";
        std::fputs(line.c_str(), stderr);
    }
}

Eigen::Vector3f VoxelMapManager::RGBFromVoxel(const Vec3& p) const {
    const double s = config.voxel_size;
    const int64_t sum = int64_t(std::floor(p.x() / s)) + int64_t(std::floor(p.y() / s)) +
                        int64_t(std::floor(p.z() / s)) + 100000;
    switch (sum % 3) {
        case 0: return {255, 0, 0};
        case 1: return {0, 255, 0};
        case 2: return {0, 0, 255};
        default: return {0, 0, 0};
    }
}

void VoxelMapManager::build_single_residual(const pointWithVar& pv, const VoxelOctoTree* node,
                                            int layer, bool& found, double& prob,
                                            PointToPlane& best) const {
    const VoxelPlane& plane = node->plane;
    if (!plane.planar) {
        if (layer >= config.max_layer) return;
        for (const auto& leaf : node->leaves)
            if (leaf) build_single_residual(pv, leaf.get(), layer + 1, found, prob, best);
        return;
    }
    const Vec3& p = pv.world_point;
    const float dist = float(plane.normal.dot(p) + double(plane.offset));
    const float dc = float((plane.center - p).squaredNorm());
    const float range = std::sqrt(dc - dist * dist);
    if (!(range <= 3 * plane.radius)) return;
    Eigen::Matrix<double, 1, 6> J;
    J.head<3>() = (p - plane.center).transpose();
    J.tail<3>() = -plane.normal.transpose();
    const double sigma =
        double(J * plane.uncertainty * J.transpose()) + plane.normal.dot(pv.world_cov * plane.normal);
    if (!(std::abs(dist) < config.sigma_num * std::sqrt(sigma))) return;
    found = true;
    const double p_ = 1 / std::sqrt(sigma) * std::exp(-0.5 * double(dist) * double(dist) / sigma);
    if (p_ > prob) {
        prob = p_;
        best.body_point = pv.body_point;
        best.body_cov = pv.body_cov;
        best.plane_cov = plane.uncertainty;
        best.normal = plane.normal;
        best.center = plane.center;
        best.distance = dist;
    }
}

void VoxelMapManager::BuildResidualListOMP(const std::vector<pointWithVar>& pv_list,
                                           std::vector<PointToPlane>& ptpl_list) const {
    ptpl_list.clear();
    std::vector<PointToPlane> slots(pv_list.size());
    std::vector<char> flags(pv_list.size(), 0);
    const double s = config.voxel_size;
    for (std::size_t i = 0; i < pv_list.size(); ++i) {
        const pointWithVar& pv = pv_list[i];
        const VOXEL_LOCATION cell = voxelLocation(pv.world_point, s);
        const auto it = map.find(cell);
        if (it == map.end()) continue;
        const VoxelOctoTree* root = it->second.get();
        bool found = false;
        double prob = 0;
        PointToPlane slot;
        build_single_residual(pv, root, 0, found, prob, slot);
        if (!found) {
            // The neighbour toward which the point lies in the outer quarter.
            VOXEL_LOCATION near = cell;
            int64_t* k[3] = {&near.x, &near.y, &near.z};
            for (int a = 0; a < 3; ++a) {
                if (pv.world_point(a) > root->center(a) + root->quarter_size) ++*k[a];
                else if (pv.world_point(a) < root->center(a) - root->quarter_size) --*k[a];
            }
            const auto other = map.find(near);
            if (other != map.end())
                build_single_residual(pv, other->second.get(), 0, found, prob, slot);
        }
        if (found) {
            flags[i] = 1;
            slots[i] = slot;
        }
    }
    for (std::size_t i = 0; i < pv_list.size(); ++i)
        if (flags[i]) ptpl_list.push_back(slots[i]);
}

}  // namespace trelk

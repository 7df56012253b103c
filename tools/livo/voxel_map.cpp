/*
 * Estimates a sensor pose by fitting scan points to planes held in a hash map of octrees, and
 * keeps that map filled and bounded. BuildVoxelMap loads a whole scan at once, UpdateVoxelMap adds
 * points one by one. StateEstimation places the scan with the current pose, searches planes for
 * its points and corrects the pose from the signed distances, repeating until the steps are small.
 * It leaves the position in last_position, from which mapSliding decides when to drop distant
 * roots. Matches hold bare pointers into the octrees, so the map must not change while a search or
 * an estimation runs.
 */
#include "tools/livo/voxel_map.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <locale>
#include <sstream>
#include <thread>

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
    // Each remainder is below 1e10 in size, so adding a coordinate saturated at 9.2e18 by
    // voxelCell still fits in int64_t (about 9.223e18). Example for {1, 2, 3}: 3 * 116101 + 2 =
    // 348305, times 116101 is 40438558805, the remainder is 438558805, and adding x gives
    // 438558806.
    const int64_t m = 10000000000;
    const int64_t h = mul(mul(k.z) % m + k.y) % m + k.x;
    return std::size_t(h);
}

int64_t voxelCell(double coordinate, double s) {
    float q = float(coordinate / s);
    // The cast at the end truncates toward zero, so negative quotients are moved down by one
    // first: -0.2 / 0.5 = -0.4 becomes -1.4 and then cell -1. Without this, cell 0 would cover
    // both sides of the origin.
    if (q < 0) q = q - 1.0f;
    // Far-off (diverged) coordinates saturate instead of overflowing.
    constexpr float kLimit = 9.2e18f;
    // Written as a negated comparison so that NaN enters this branch too; it maps to cell 0.
    // Casting NaN or an out-of-range float to an integer would be undefined behaviour.
    if (!(q > -kLimit)) return q != q ? 0 : -int64_t(9200000000000000000);
    if (!(q < kLimit)) return int64_t(9200000000000000000);
    return int64_t(q);
}

VOXEL_LOCATION voxelLocation(const Vec3& p, double s) {
    return {voxelCell(p.x(), s), voxelCell(p.y(), s), voxelCell(p.z(), s)};
}

// The three clouds are allocated empty here because the methods dereference them without a null
// check. The map is moved in, since its unique_ptr roots cannot be copied.
VoxelMapManager::VoxelMapManager(const VoxelMapConfig& c, VoxelMap m)
    : config(c),
      map(std::move(m)),
      scan_undistorted(std::make_shared<CloudXYZINormal>()),
      scan_down_body(std::make_shared<CloudXYZINormal>()),
      scan_down_world(std::make_shared<CloudXYZINormal>()) {}

// Makes an empty root whose cube matches the cell. The edge is narrowed to float as in the two
// insertion methods, so the cube agrees with the cell they computed. An empty layer_init_num makes
// at(0) throw.
std::unique_ptr<VoxelOctoTree> VoxelMapManager::newRoot(const VOXEL_LOCATION& cell) const {
    const float s = float(config.voxel_size);
    auto root = std::make_unique<VoxelOctoTree>(config.max_layer, 0, config.layer_init_num.at(0),
                                                config.max_points_num,
                                                float(config.min_eigen_value));
    // The cell index names the low corner, hence the half: cell -2 with an edge of 0.5 gives a
    // centre of -0.75.
    root->center = Vec3((double(cell.x) + 0.5) * s, (double(cell.y) + 0.5) * s,
                        (double(cell.z) + 0.5) * s);
    // Centre plus or minus this value bounds the inner half of the cube on an axis. searchMatches
    // uses it to choose a neighbour.
    root->quarter_size = s * 0.25f;
    root->layer_init_num = config.layer_init_num;
    return root;
}

// Works in two passes: all points are first put into their roots, then each root is fitted once on
// its full set. scan_down_body and scan_down_world are paired by index, so both must hold the same
// points in the same order.
void VoxelMapManager::BuildVoxelMap() {
    const double s = float(config.voxel_size);
    const float rangeErr = float(config.dept_err);
    const float bearingErr = float(config.beam_err);
    const Mat3 RE = state.rotation * ext_rotation;
    const Mat3 Prot = state.covariance.block<3, 3>(0, 0);
    const Mat3 Ppos = state.covariance.block<3, 3>(3, 3);
    // A negative down_size counts as zero; cast directly to size_t it would become a huge count.
    // The cloud sizes cap the loop against reading past either cloud.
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
        // Sum of three sources of uncertainty in world axes: the sensor noise turned by the full
        // rotation, the rotation covariance acting through the point's lever arm, and the position
        // covariance.
        pv.world_cov = RE * pv.body_cov * RE.transpose() + B * Prot * B.transpose() + Ppos;
    }
    for (const pointWithVar& pv : pvs) {
        const VOXEL_LOCATION cell = voxelLocation(pv.world_point, s);
        auto it = map.find(cell);
        if (it != map.end()) {
            it->second->points.push_back(pv);
            // Points pushed directly bypass UpdateOctoTree, so the counter of points since the
            // last fit is kept by hand here and in the branch below.
            ++it->second->added_since_fit;
        } else {
            auto root = newRoot(cell);
            root->points.push_back(pv);
            root->added_since_fit = 1;
            map.emplace(cell, std::move(root));
        }
    }
    // Runs only after all points are in. The tests expect a root with exactly layer_init_num[0]
    // points to stay unfitted here and to be fitted on the next insertion.
    for (auto& [cell, root] : map) root->init_octo_tree();
}

// Unlike the bulk build there is no closing fit pass; the octree handles each point as it arrives.
// An unseen cell gets an empty root first, so new and existing cells share the same insertion
// call.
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

// Decides on distance alone and does not read map_sliding_en. A move of exactly sliding_thresh
// already slides.
void VoxelMapManager::mapSliding() {
    if ((last_position - last_slide_position).norm() < config.sliding_thresh) return;
    // Moves the reference point, so the next slide needs another full threshold of travel from
    // here.
    last_slide_position = last_position;
    const auto start = std::chrono::steady_clock::now();
    // Held in 64 bits so that adding it to a clamped 32-bit cell cannot overflow before the sum is
    // clamped again. With 0.5 m voxels and a half size of 100, x = 8 gives cell 16 and the bounds
    // -84 and 116.
    const int64_t h = config.half_map_size;
    int64_t c[3];
    for (int a = 0; a < 3; ++a) c[a] = clampToInt32(voxelCell(last_position(a), config.voxel_size));
    clearMemOutOfMap(clampToInt32(c[0] + h), clampToInt32(c[0] - h), clampToInt32(c[1] + h),
                     clampToInt32(c[1] - h), clampToInt32(c[2] + h), clampToInt32(c[2] - h));
    if (g_verbose > 0) {
        std::ostringstream line;
        // The classic locale keeps a decimal point and no digit grouping, whatever the global
        // locale is.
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
            // Erasing frees the whole octree of the root. The iterator moves on through erase's
            // return value, so it is advanced by hand only for kept entries; k must not be used
            // after this.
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
    // Uses a true floor in double precision, so a negative exact multiple stays in its own cell
    // here, unlike in voxelCell. Stepping one cell along an axis changes the sum by one and so the
    // colour: x = 0.6 with 0.5 m voxels gives 100001, remainder 2, blue.
    const int64_t sum = int64_t(std::floor(p.x() / s)) + int64_t(std::floor(p.y() / s)) +
                        int64_t(std::floor(p.z() / s)) + 100000;
    switch (sum % 3) {
        case 0: return {255, 0, 0};
        case 1: return {0, 255, 0};
        case 2: return {0, 0, 255};
        default: return {0, 0, 0};
    }
}

// Walks down the octree until it meets planes and keeps the most likely one that passes two gates.
// A node with a plane ends the descent even if that plane is rejected; a node without one passes
// the point to all its existing leaves, not just the one containing it.
void VoxelMapManager::bestPlane(const pointWithVar& pv, const VoxelOctoTree* node, int layer, bool& found,
                                double& prob, Match& best) const {
    const VoxelPlane& plane = node->plane;
    if (!plane.planar) {
        if (layer >= config.max_layer) return;
        for (const auto& leaf : node->leaves)
            if (leaf) bestPlane(pv, leaf.get(), layer + 1, found, prob, best);
        return;
    }
    const Vec3& p = pv.world_point;
    const float dist = float(plane.normal.dot(p) + double(plane.offset));
    const float dc = float((plane.center - p).squaredNorm());
    // Pythagoras: the distance to the centre without its part along the normal leaves the distance
    // within the plane. For an offset of (0.3, 0.4, 0.1) and a normal along z, sqrt(0.26 - 0.01) =
    // 0.5. Rounding may make the difference negative.
    const float range = std::sqrt(dc - dist * dist);
    // The negated test also rejects a NaN range. Points up to three plane radii from the centre
    // are accepted.
    if (!(range <= 3 * plane.radius)) return;
    Eigen::Matrix<double, 1, 6> J;
    // Derivative of the distance by the plane's normal and then its centre; the order must match
    // the layout of plane.uncertainty.
    J.head<3>() = (p - plane.center).transpose();
    J.tail<3>() = -plane.normal.transpose();
    // Variance of the distance: the plane's own uncertainty plus the point's covariance along the
    // normal. With a variance of 1e-4 and sigma_num = 3, the next gate admits distances below 0.03
    // m.
    const double sigma =
        double(J * plane.uncertainty * J.transpose()) + plane.normal.dot(pv.world_cov * plane.normal);
    if (!(std::abs(dist) < config.sigma_num * std::sqrt(sigma))) return;
    // Set before the likelihoods are compared, so a point that passes the gates counts as found
    // even when its likelihood is zero and no plane is stored.
    found = true;
    // Gaussian density without its constant factor, which is the same for all candidates. With a
    // variance of 1e-4, a distance of 0.01 scores about 60.7 and one of 0.02 about 13.5. On a tie
    // the earlier plane stays.
    const double p_ = 1 / std::sqrt(sigma) * std::exp(-0.5 * double(dist) * double(dist) / sigma);
    if (p_ > prob) {
        prob = p_;
        best.plane = &plane;
        best.distance = dist;
    }
}

namespace {

// A match without a plane (a plane whose likelihood underflows) stands for
// the all-zero residual.
PointToPlane residualOf(const pointWithVar& pv, const VoxelPlane* matched, float distance) {
    PointToPlane r;
    if (!matched) return r;
    const VoxelPlane& plane = *matched;
    r.body_point = pv.body_point;
    r.body_cov = pv.body_cov;
    r.plane_cov = plane.uncertainty;
    r.normal = plane.normal;
    r.center = plane.center;
    r.distance = distance;
    return r;
}

}  // namespace

void VoxelMapManager::build_single_residual(const pointWithVar& pv, const VoxelOctoTree* node,
                                            int layer, bool& found, double& prob,
                                            PointToPlane& best) const {
    // Starts empty, so a null plane after the search means that nothing beat the incoming prob;
    // the caller's best is then left untouched.
    Match m;
    bestPlane(pv, node, layer, found, prob, m);
    if (m.plane) best = residualOf(pv, m.plane, m.distance);
}

void VoxelMapManager::BuildResidualListOMP(const std::vector<pointWithVar>& pv_list,
                                           std::vector<PointToPlane>& ptpl_list) const {
    std::vector<Match> matches;
    // No lookup memory is passed, because this is a single search with no later iteration to
    // profit from it.
    searchMatches(pv_list, matches, nullptr);
    ptpl_list.clear();
    ptpl_list.reserve(matches.size());
    for (const Match& m : matches) ptpl_list.push_back(residualOf(pv_list[m.point], m.plane, m.distance));
}

// Tries each point in its own root and, failing that, in one neighbour. If given, lookups needs an
// entry for each point and may only be reused while the map is unchanged.
void VoxelMapManager::searchMatches(const std::vector<pointWithVar>& pv_list, std::vector<Match>& matches,
                                    std::vector<RootLookup>* lookups) const {
    matches.clear();
    const double s = config.voxel_size;
    // Each point reads the map and hands over only its own match, so the
    // split among workers cannot change the result.
    auto rootOf = [this](const VOXEL_LOCATION& cell, RootLookup::Cell* memo) -> const VoxelOctoTree* {
        // The stored cell is compared because a new pose may have moved the point. An absent root
        // is remembered as well, so empty cells are not looked up again.
        if (memo && memo->known && memo->cell == cell) return memo->root;
        const auto it = map.find(cell);
        const VoxelOctoTree* root = it == map.end() ? nullptr : it->second.get();
        if (memo) *memo = {cell, root, true};
        return root;
    };
    auto search = [&](std::size_t from, std::size_t to, auto&& emit) {
        // The roots first, all of them: the look-ups do not wait on one
        // another, and each root can be fetched a few points ahead of its use.
        constexpr std::size_t kAhead = 8;
        std::vector<const VoxelOctoTree*> roots(to - from);
        std::vector<VOXEL_LOCATION> cells(to - from);
        for (std::size_t i = from; i < to; ++i) cells[i - from] = voxelLocation(pv_list[i].world_point, s);
        for (std::size_t i = from; i < to; ++i) {
            RootLookup* memo = lookups ? &(*lookups)[i] : nullptr;
            if (i + kAhead < to) {
                const RootLookup* later = lookups ? &(*lookups)[i + kAhead] : nullptr;
                const VOXEL_LOCATION& cell = cells[i + kAhead - from];
                // Skipped when the point's stored lookup will answer, since the map is then not
                // touched. The later entry lies within this worker's own range, so no other thread
                // writes it.
                if (!later || !later->own.known || !(later->own.cell == cell)) map.prefetch(cell);
            }
            roots[i - from] = rootOf(cells[i - from], memo ? &memo->own : nullptr);
        }
        for (std::size_t i = from; i < to; ++i) {
            if (i + kAhead < to)
                if (const VoxelOctoTree* ahead = roots[i + kAhead - from]) {
                    __builtin_prefetch(ahead);
                    __builtin_prefetch(reinterpret_cast<const char*>(ahead) + 64);
                }
            // Half way there, a root without a plane has its children fetched.
            if (i + kAhead / 2 < to)
                if (const VoxelOctoTree* near = roots[i + kAhead / 2 - from]; near && !near->plane.planar)
                    for (const auto& leaf : near->leaves)
                        if (leaf) {
                            __builtin_prefetch(leaf.get());
                            __builtin_prefetch(reinterpret_cast<const char*>(leaf.get()) + 64);
                        }
            const VoxelOctoTree* root = roots[i - from];
            // Without a root there is no centre to choose a neighbour from, so the point goes
            // unmatched even if an adjacent cell holds a plane.
            if (!root) continue;
            const pointWithVar& pv = pv_list[i];
            bool found = false;
            double prob = 0;
            Match best{i, nullptr, 0};
            bestPlane(pv, root, 0, found, prob, best);
            if (!found) {
                // The neighbour toward which the point lies in the outer quarter.
                VOXEL_LOCATION near = cells[i - from];
                // The axes are tested independently, so the neighbour may be a diagonal one. With
                // a centre of 0.75 and a quarter of 0.125, x = 0.52 is below 0.625 and cell 1
                // becomes 0. A point in the inner half on all axes keeps its own cell.
                int64_t* k[3] = {&near.x, &near.y, &near.z};
                for (int a = 0; a < 3; ++a) {
                    if (pv.world_point(a) > root->center(a) + root->quarter_size) ++*k[a];
                    else if (pv.world_point(a) < root->center(a) - root->quarter_size) --*k[a];
                }
                RootLookup* memo = lookups ? &(*lookups)[i] : nullptr;
                const VoxelOctoTree* next = rootOf(near, memo ? &memo->near : nullptr);
                if (next) bestPlane(pv, next, 0, found, prob, best);
            }
            if (found) emit(best);
        }
    };
    const std::size_t n = pv_list.size();
    // Allows one more thread for each full 256 points: 1000 points and 8 workers give min(8, 4) =
    // 4 threads. A worker count of zero or less acts as one.
    const std::size_t threads = std::min<std::size_t>(std::max(workers, 1), n / 256 + 1);
    if (threads <= 1) {
        // Alone, the search already runs in point order.
        search(0, n, [&](const Match& m) { matches.push_back(m); });
        return;
    }
    std::vector<Match> slots(n);
    // One char for each point rather than vector<bool>, whose packed bits would make writes to
    // neighbouring points a data race.
    std::vector<char> flags(n, 0);
    auto keep = [&](const Match& m) {
        flags[m.point] = 1;
        slots[m.point] = m;
    };
    std::vector<std::thread> pool;
    // The ranges meet without gaps: 1000 points on 3 threads split into 0-333, 333-666 and
    // 666-1000, end excluded. w is captured by value because the loop goes on changing it; the
    // calling thread takes the first range.
    for (std::size_t w = 1; w < threads; ++w)
        pool.emplace_back([&, w] { search(n * w / threads, n * (w + 1) / threads, keep); });
    search(0, n / threads, keep);
    // The slots may be read only once all workers have finished. Reading them by index then
    // restores point order.
    for (auto& t : pool) t.join();
    for (std::size_t i = 0; i < n; ++i)
        if (flags[i]) matches.push_back(slots[i]);
}

void VoxelMapManager::TransformLidar(const Mat3& R, const Vec3& t, const CloudXYZINormal& in,
                                     pcl::PointCloud<pcl::PointXYZI>& out) const {
    out.points.resize(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const auto& p = in.points[i];
        const Vec3 w = R * (ext_rotation * Vec3(p.x, p.y, p.z) + ext_translation) + t;
        out.points[i] = {float(w.x()), float(w.y()), float(w.z()), p.intensity};
    }
    // PCL describes an unorganised cloud by a height of 1 and a width equal to the point count, so
    // both are set along with the resized points.
    out.width = uint32_t(in.size());
    out.height = 1;
}

Eigen::Matrix<double, 6, 1> measurementRow(const Mat3& R, const Mat3& extR, const Vec3& extT, const Vec3& body,
                                           const Vec3& normal) {
    Eigen::Matrix<double, 6, 1> h;
    // With q the point in the IMU frame, a small rotation d on the body side changes the distance
    // by n . R(d x q), which equals d . (q x R^T n). For R = I, q = (1, 0, 0) and n = (0, 0, 1)
    // this gives (0, -1, 0): turning about y lowers the point.
    h.head<3>() = skew(extR * body + extT) * R.transpose() * normal;
    h.tail<3>() = normal;
    return h;
}

void VoxelMapManager::StateEstimation(const StatesGroup& prior) {
    const CloudXYZINormal& body = *scan_down_body;
    const std::size_t n = std::min(std::size_t(std::max(down_size, 0)), body.size());
    cross_list.clear();
    body_cov_list.clear();
    cross_list.reserve(n);
    body_cov_list.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& pt = body.points[i];
        Vec3 b(pt.x, pt.y, pt.z);
        // Keeps z off zero for the covariance and the cross matrix only; the body point later
        // stored in point_list keeps its original z.
        if (pt.z == 0.0f) b.z() = 0.001;
        body_cov_list.push_back(calcBodyCov(b, float(config.dept_err), float(config.beam_err)));
        cross_list.push_back(skew(ext_rotation * b + ext_translation));
    }
    point_list.assign(n, pointWithVar{});
    // With no iterations allowed, the state and last_position stay as they were, and point_list
    // holds default points.
    if (config.max_iterations < 1) return;

    using Mat6 = Eigen::Matrix<double, 6, 6>;
    using Vec6 = Eigen::Matrix<double, 6, 1>;
    // The map does not change during the iterations, and a point mostly stays
    // in its cell from one to the next.
    std::vector<RootLookup> lookups(n);
    // Nor do the covariance and the prior: the pose-covariance term of each
    // point's world covariance, and its prior position and covariance, are
    // taken once.
    struct PriorTerms {
        Vec3 p;
        Mat3 Sw;
        bool known = false;
    };
    std::vector<PriorTerms> priorTerms(n);
    std::vector<Mat3> crossCov(n);
    std::vector<Match> matches;
    // Only the first six columns of G and the top-left 6x6 block of HTH are ever written, as a
    // plane distance depends on rotation and position alone. The rest must start at zero.
    Mat19 G = Mat19::Zero();
    Mat19 HTH = Mat19::Zero();
    const Mat19 Pinv = prior.covariance.inverse();
    const Mat3 priorRE = prior.rotation * ext_rotation;
    int converged = 0;
    pcl::PointCloud<pcl::PointXYZI> world;
    for (int j = 0; j < config.max_iterations; ++j) {
        TransformLidar(state.rotation, state.position, body, world);
        const Mat3& R = state.rotation;
        const Mat3 Prot = state.covariance.block<3, 3>(0, 0);
        const Mat3 Ppos = state.covariance.block<3, 3>(3, 3);
        for (std::size_t i = 0; i < n; ++i) {
            pointWithVar& pv = point_list[i];
            const auto& w = world.points[i];
            pv.world_point = Vec3(w.x, w.y, w.z);
            if (j == 0) {
                // The body point and its covariance stay through the iterations.
                const auto& b = body.points[i];
                pv.body_point = Vec3(b.x, b.y, b.z);
                pv.body_cov = body_cov_list[i];
                // Built as a value and copied: Eigen's assignment into an
                // existing matrix may sum in another order.
                const Mat3& X = cross_list[i];
                const Mat3 B = X * Prot * X.transpose();
                // Computed in the first iteration only, since the rotation covariance it rests on
                // stays fixed until the loop ends.
                crossCov[i] = B;
            }
            pv.world_cov = R * pv.body_cov * R.transpose() + crossCov[i] + Ppos;
        }
        // Matching is repeated at each new pose, so a point may change its plane or lose it
        // between iterations.
        searchMatches(point_list, matches, &lookups);
        effective_count = int(matches.size());
        double total = 0;
        for (const Match& m : matches) total += std::abs(double(m.distance));
        if (g_verbose > 1) {
            std::ostringstream line;
            line.imbue(std::locale::classic());
            line << "[ LIO ] Raw feature num: " << scan_undistorted->size()
                 << ", downsampled feature num:" << down_size
                 << " effective feature num: " << effective_count
                 << " average residual: " << total / effective_count << "\n";
            std::fputs(line.str().c_str(), stderr);
            std::fflush(stderr);
        }

        Mat6 hth = Mat6::Zero();
        Vec6 v = Vec6::Zero();
        for (const Match& m : matches) {
            static const VoxelPlane kNoPlane;
            static const pointWithVar kNoPoint;
            const VoxelPlane& plane = m.plane ? *m.plane : kNoPlane;
            const pointWithVar& pv = m.plane ? point_list[m.point] : kNoPoint;
            PriorTerms unmatched;
            // A match without a plane uses a throwaway entry. Writing to the point's own entry
            // would store terms of the default point and reuse them if the point finds a plane
            // later.
            PriorTerms& t = m.plane ? priorTerms[m.point] : unmatched;
            // Filled when a point first gets a plane. The weight is thus evaluated at the prior
            // pose, while the distance and the measurement row follow the current one.
            if (!t.known) {
                // Values first, then copied, as for the cross term.
                const Vec3 q = ext_rotation * pv.body_point + ext_translation;
                const Vec3 p = prior.rotation * q + prior.position;
                const Mat3 Sw = priorRE * pv.body_cov * priorRE.transpose();
                t.p = p;
                t.Sw = Sw;
                t.known = true;
            }
            Eigen::Matrix<double, 1, 6> J;
            J.head<3>() = (t.p - plane.center).transpose();
            J.tail<3>() = -plane.normal.transpose();
            const double sigmaPlane = J * plane.uncertainty * J.transpose();
            // The 0.001 keeps the divisor above zero and caps the weight at 1000 for non-negative
            // variances. Plane and point variances of 0.0005 each give 1 / 0.002 = 500.
            const double weight = 1.0 / (0.001 + sigmaPlane + plane.normal.dot(t.Sw * plane.normal));
            const Vec6 h = measurementRow(state.rotation, ext_rotation, ext_translation, pv.body_point, plane.normal);
            // Matches arrive in point order, so these floating-point sums do not depend on the
            // number of workers.
            hth.noalias() += weight * h * h.transpose();
            v += weight * h * (-double(m.distance));
        }
        HTH.block<6, 6>(0, 0) = hth;
        const Mat19 K1 = (HTH + Pinv).inverse();
        G.block<19, 6>(0, 0) = K1.block<19, 6>(0, 0) * hth;
        // Pulls the iterate back toward the prior; it is zero in the first iteration, when both
        // states are equal. With no matches hth and v are zero, so the step is just this
        // difference and no correction is made.
        const Vec19 delta = prior - state;
        const Vec19 step = K1.block<19, 6>(0, 0) * v + delta - G.block<19, 6>(0, 0) * delta.head<6>();
        state += step;

        // Radians to degrees and metres to centimetres: the step must be under 0.01 degrees and
        // 0.015 cm.
        const bool done = step.head<3>().norm() * 57.3 < 0.01 && step.segment<3>(3).norm() * 100 < 0.015;
        // Two small steps are needed, not necessarily in a row, as the count is never reset. With
        // five iterations, small steps at j = 1 and j = 2 stop the loop at 2; if none has come by
        // j = 3, that one is counted anyway.
        if (done || (converged == 0 && j == config.max_iterations - 2)) ++converged;
        if (converged >= 2 || j == config.max_iterations - 1) {
            // Applied once, on the way out, with the gain of the last iteration. Shrinking the
            // covariance earlier would count the same scan several times and invalidate the terms
            // cached above.
            state.covariance = (Mat19::Identity() - G) * state.covariance;
            last_position = state.position;
            break;
        }
    }
}

}  // namespace trelk

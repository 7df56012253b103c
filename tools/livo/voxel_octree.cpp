/*
 * Models the noise of LiDAR points and keeps an octree whose nodes fit planes to them.
 * UpdateOctoTree gathers points in a node until there are more than init_threshold, then
 * init_octo_tree makes the first fit. A planar node goes on collecting and refitting, while a
 * non-planar one above the deepest layer copies its points to its children and passes later ones
 * down. When a node is full, release drops its points and stops further updates, but the last
 * plane stays for matching.
 */
#include "tools/livo/voxel_octree.h"

#include <Eigen/Eigenvalues>
#include <cmath>

namespace trelk {

Mat3 calcBodyCov(Vec3& p, float range_inc, float degree_inc) {
    // The third entry of b1 below divides by d.z(), so a zero height has to go first.
    if (p.z() == 0) p.z() = 0.0001;
    const float range = float(p.norm());
    const float rangeVar = range_inc * range_inc;
    const double s = std::sin(double(degree_inc) * 0.017453293);
    const double bearingVar = s * s;
    Vec3 d = p;
    if (p.squaredNorm() > 0) d = p / p.norm();
    // Any vector perpendicular to the beam will do: d = (0.6, 0, 0.8) gives b1 = (1, 1, -0.75),
    // and the dot product is 0.6 - 0.6 = 0.
    Vec3 b1(1, 1, -(d.x() + d.y()) / d.z());
    if (b1.squaredNorm() > 0) b1.normalize();
    Vec3 b2 = b1.cross(d);
    if (b2.squaredNorm() > 0) b2.normalize();
    Eigen::Matrix<double, 3, 2> N;
    N.col(0) = b1;
    N.col(1) = b2;
    // Maps small turns about b1 and b2 to displacements across the beam, which grow with range:
    // one degree at 10 m is about 0.17 m.
    const Eigen::Matrix<double, 3, 2> A = double(range) * skew(d) * N;
    return double(rangeVar) * d * d.transpose() + bearingVar * A * A.transpose();
}

VoxelOctoTree::VoxelOctoTree(int max_layer_, int layer_, int init_threshold_, int max_points_,
                             float plane_threshold_)
    : layer(layer_),
      plane_threshold(plane_threshold_),
      init_threshold(init_threshold_),
      max_points(max_points_),
      max_layer(max_layer_) {}

// A non-planar result leaves normal, radius and uncertainty at zero and sets only the centre. The
// points must not be empty, since the sums are divided by their number.
void VoxelOctoTree::init_plane(const std::vector<pointWithVar>& pts, VoxelPlane* pl) const {
    pl->center.setZero();
    pl->normal.setZero();
    pl->uncertainty.setZero();
    pl->radius = 0;
    const double n = double(pts.size());
    Mat3 scatter = Mat3::Zero();
    Vec3 c = Vec3::Zero();
    for (const pointWithVar& pv : pts) {
        c += pv.world_point;
        scatter += pv.world_point * pv.world_point.transpose();
    }
    c /= n;
    scatter = scatter / n - c * c.transpose();
    pl->center = c;

    const Eigen::SelfAdjointEigenSolver<Mat3> solver(scatter);
    const Vec3 lambda = solver.eigenvalues();
    const Mat3 E = solver.eigenvectors();
    int lo = 0, hi = 0;
    for (int k = 1; k < 3; ++k) {
        if (lambda(k) < lambda(lo)) lo = k;
        if (lambda(k) > lambda(hi)) hi = k;
    }
    // Written as a negated comparison so that a NaN eigenvalue also counts as not planar.
    if (!(lambda(lo) < double(plane_threshold))) {
        pl->planar = false;
        return;
    }
    const Vec3 eMin = E.col(lo);
    // Derivative of the normal (through the eigenvector) and of the centre
    // with respect to each point.
    Mat3 coupling[3];
    // The row for lo stays zero, because a unit normal cannot change along itself. These factors
    // depend on no single point, so they are computed once.
    for (int m = 0; m < 3; ++m)
        if (m != lo)
            coupling[m] = (E.col(m) * eMin.transpose() + eMin * E.col(m).transpose()) /
                          (n * (lambda(lo) - lambda(m)));
    Eigen::Matrix<double, 6, 3> J;
    J.bottomRows<3>() = Mat3::Identity() / n;
    for (const pointWithVar& pv : pts) {
        Mat3 F = Mat3::Zero();
        for (int m = 0; m < 3; ++m)
            if (m != lo) F.row(m) = (pv.world_point - c).transpose() * coupling[m];
        J.topRows<3>() = E * F;
        // Point errors are taken as independent, so their contributions simply add up.
        pl->uncertainty += J * pv.world_cov * J.transpose();
    }
    pl->normal = eMin;
    pl->radius = float(std::sqrt(lambda(hi)));
    pl->offset = -float(pl->normal.dot(c));
    pl->planar = true;
}

void VoxelOctoTree::release() {
    updating = false;
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<pointWithVar>().swap(points);
    added_since_fit = 0;
}

void VoxelOctoTree::init_octo_tree() {
    // Sizes are compared unsigned: a negative setting never fits nor stops.
    if (!(points.size() > std::size_t(init_threshold))) return;
    init_plane(points, &plane);
    if (plane.planar) {
        if (points.size() > std::size_t(max_points)) release();
    } else {
        cut_octo_tree();
    }
    // Set for a non-planar node too: that is what makes UpdateOctoTree pass later points down.
    initialised = true;
    added_since_fit = 0;
}

int VoxelOctoTree::octant(const Vec3& p) const {
    return 4 * (p.x() > center.x()) + 2 * (p.y() > center.y()) + (p.z() > center.z());
}

VoxelOctoTree& VoxelOctoTree::child(int o) {
    if (!leaves[o]) {
        // The at() throws unless layer_init_num has an entry for the child's layer.
        auto c = std::make_unique<VoxelOctoTree>(max_layer, layer + 1,
                                                 layer_init_num.at(std::size_t(layer) + 1),
                                                 max_points, plane_threshold);
        c->layer_init_num = layer_init_num;
        const double q = quarter_size;
        c->center = center + Vec3(o & 4 ? q : -q, o & 2 ? q : -q, o & 1 ? q : -q);
        c->quarter_size = quarter_size / 2;
        leaves[o] = std::move(c);
    }
    return *leaves[o];
}

void VoxelOctoTree::cut_octo_tree() {
    if (layer >= max_layer) return;
    for (const pointWithVar& pv : points) {
        VoxelOctoTree& c = child(octant(pv.world_point));
        c.points.push_back(pv);
        ++c.added_since_fit;
    }
    // Children are fitted only after all points are handed out, so each first fit sees the child's
    // full share. A non-planar child splits further in the same way.
    for (auto& leaf : leaves)
        if (leaf) leaf->init_octo_tree();
}

void VoxelOctoTree::accumulate(const pointWithVar& pv, bool stopAbove) {
    if (!updating) return;
    ++added_since_fit;
    points.push_back(pv);
    if (added_since_fit > refit_threshold) {
        init_plane(points, &plane);
        added_since_fit = 0;
    }
    const std::size_t limit = std::size_t(max_points);
    if (stopAbove ? points.size() > limit : points.size() >= limit) release();
}

void VoxelOctoTree::UpdateOctoTree(const pointWithVar& pv) {
    if (!initialised) {
        ++added_since_fit;
        points.push_back(pv);
        init_octo_tree();
        return;
    }
    if (plane.planar) {
        // A planar node stops at max_points itself.
        accumulate(pv, false);
    } else if (layer < max_layer) {
        child(octant(pv.world_point)).UpdateOctoTree(pv);
    } else {
        // A non-planar node of the deepest layer stops only above max_points.
        accumulate(pv, true);
    }
}

VoxelOctoTree* VoxelOctoTree::find_correspond(const Vec3& position) {
    VoxelOctoTree* node = this;
    while (node->initialised && !node->plane.planar && node->layer < node->max_layer) {
        // A missing child ends the walk at its parent, so the result is never null.
        VoxelOctoTree* next = node->leaves[node->octant(position)].get();
        if (!next) break;
        node = next;
    }
    return node;
}

VoxelOctoTree* VoxelOctoTree::Insert(const pointWithVar& pv) {
    VoxelOctoTree* node = this;
    while (node->initialised && !node->plane.planar && node->layer < node->max_layer)
        node = &node->child(node->octant(pv.world_point));
    node->points.push_back(pv);
    ++node->added_since_fit;
    return node;
}

}  // namespace trelk

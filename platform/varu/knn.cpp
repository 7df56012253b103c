#include "platform/varu/knn.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include "engine/core/common/parallel.h"

namespace varu {

// The points are copied in leaf order, so that a leaf's points sit side by
// side, one array per coordinate so that a leaf's distances are computed a
// few at a time; each inner node keeps, along its axis, the left child's
// largest and the right child's smallest coordinate, the distance below
// which a child cannot hold a nearer point.
struct KdTree::Impl {
    struct Node {
        double leftHigh = 0, rightLow = 0;
        int axis = -1;      // -1: a leaf
        uint32_t a = 0, b = 0;  // the children, or the leaf's range of the coordinates
        uint32_t mid = 0;       // the right child's first point in leaf order
    };
    // The k best so far in the caller's arrays: nearest first, and the lower
    // index first among equal distances, so that ties never depend on the tree.
    struct Best {
        size_t* indices;
        double* sq_dists;
        size_t k, count;
        double limit;  // no neighbour farther than this (squared)
        double worst() const { return count < k ? limit : sq_dists[k - 1]; }
        void offer(double d, size_t i) {
            if (count < k ? d > limit : !(d < sq_dists[k - 1] || (d == sq_dists[k - 1] && i < indices[k - 1]))) return;
            size_t at = count < k ? count++ : k - 1;
            for (; at > 0 && (d < sq_dists[at - 1] || (d == sq_dists[at - 1] && i < indices[at - 1])); --at) {
                sq_dists[at] = sq_dists[at - 1];
                indices[at] = indices[at - 1];
            }
            sq_dists[at] = d;
            indices[at] = i;
        }
    };

    static constexpr uint32_t kLeaf = 12;
    std::vector<Node> nodes;
    std::vector<double> xs, ys, zs;  // in leaf order
    std::vector<uint32_t> ids;       // each one's index in the input

    // A point while the tree is built: its coordinates beside its index, so
    // that the median splits move the points themselves rather than reading
    // them through an index (the permutation is the same either way).
    struct Held {
        double c[3];
        uint32_t id;
    };

    // Points with a coordinate that is not finite are left out: no distance
    // to them means anything.
    explicit Impl(const Points4d& input) {
        std::vector<Held> p;
        p.reserve(input.size());
        for (size_t i = 0; i < input.size(); ++i)
            if (input[i].head<3>().allFinite()) p.push_back({{input[i].x(), input[i].y(), input[i].z()}, uint32_t(i)});
        const size_t n = p.size();
        nodes.reserve(2 * n / kLeaf + 2);
        if (n > 0) build(p, 0, uint32_t(n));
        xs.resize(n);
        ys.resize(n);
        zs.resize(n);
        ids.resize(n);
        for (size_t e = 0; e < n; ++e) {
            xs[e] = p[e].c[0];
            ys[e] = p[e].c[1];
            zs[e] = p[e].c[2];
            ids[e] = p[e].id;
        }
    }

    Eigen::Vector3d point(size_t e) const { return {xs[e], ys[e], zs[e]}; }

    // Split at the median of the widest axis.
    uint32_t build(std::vector<Held>& p, uint32_t begin, uint32_t end) {
        const uint32_t self = uint32_t(nodes.size());
        nodes.push_back({0, 0, -1, begin, end, 0});
        if (end - begin <= kLeaf) return self;
        double low[3] = {p[begin].c[0], p[begin].c[1], p[begin].c[2]}, high[3] = {low[0], low[1], low[2]};
        for (uint32_t i = begin + 1; i < end; ++i)
            for (int a = 0; a < 3; ++a) {
                low[a] = std::min(low[a], p[i].c[a]);
                high[a] = std::max(high[a], p[i].c[a]);
            }
        // The first widest axis, as Eigen's maxCoeff picks it.
        int axis = 0;
        for (int a = 1; a < 3; ++a)
            if (high[a] - low[a] > high[axis] - low[axis]) axis = a;
        const uint32_t mid = begin + (end - begin) / 2;
        std::nth_element(p.begin() + begin, p.begin() + mid, p.begin() + end,
                         [axis](const Held& x, const Held& y) { return x.c[axis] < y.c[axis]; });
        double leftHigh = -std::numeric_limits<double>::infinity(), rightLow = std::numeric_limits<double>::infinity();
        for (uint32_t i = begin; i < mid; ++i) leftHigh = std::max(leftHigh, p[i].c[axis]);
        for (uint32_t i = mid; i < end; ++i) rightLow = std::min(rightLow, p[i].c[axis]);
        const uint32_t left = build(p, begin, mid);
        const uint32_t right = build(p, mid, end);
        nodes[self] = {leftHigh, rightLow, axis, left, right, mid};
        return self;
    }

    void offerLeaf(const Node& node, const Eigen::Vector3d& q, Best& best) const {
        // The whole leaf's distances first (the loop vectorises), then the
        // few that can still count are offered.
        double d[kLeaf];
        const uint32_t n = node.b - node.a;
        const double *x = xs.data() + node.a, *y = ys.data() + node.a, *z = zs.data() + node.a;
        for (uint32_t e = 0; e < n; ++e) {
            const double dx = x[e] - q.x(), dy = y[e] - q.y(), dz = z[e] - q.z();
            d[e] = dx * dx + dy * dy + dz * dz;
        }
        for (uint32_t e = 0; e < n; ++e)
            if (d[e] <= best.worst()) best.offer(d[e], ids[node.a + e]);
    }

    // The neighbours of the tree's own point at leaf-order position `at`:
    // its leaf first, then the subtrees beside its path from the bottom up.
    // The point lies within every node on that path, so a subtree beside it
    // is as far as the gap along the axis they were split on, and the walk
    // down from the root a search for any point would take is left out.
    void searchOwn(uint32_t at, Best& best) const {
        const Eigen::Vector3d q = point(at);
        uint32_t path[64];
        int depth = 0;
        uint32_t n = 0;
        while (nodes[n].axis >= 0) {
            path[depth++] = n;
            n = at < nodes[n].mid ? nodes[n].a : nodes[n].b;
        }
        offerLeaf(nodes[n], q, best);
        double gaps[3] = {0, 0, 0};
        while (depth > 0) {
            const uint32_t up = path[--depth];
            const Node& node = nodes[up];
            const bool fromLeft = n == node.a;
            const double gap = std::max(0.0, fromLeft ? node.rightLow - q[node.axis] : q[node.axis] - node.leftHigh);
            const double bound = gap * gap;
            if (bound <= best.worst()) {
                gaps[node.axis] = bound;
                search(fromLeft ? node.b : node.a, q, bound, gaps, best);
                gaps[node.axis] = 0;
            }
            n = up;
        }
    }

    // `bound`: the squared distance from q to the node's region, made of the
    // per-axis parts in `gaps`.
    void search(uint32_t at, const Eigen::Vector3d& q, double bound, double* gaps, Best& best) const {
        const Node& node = nodes[at];
        if (node.axis < 0) {
            offerLeaf(node, q, best);
            return;
        }
        const double x = q[node.axis];
        const double toLeft = x - node.leftHigh, toRight = node.rightLow - x;  // > 0: outside that child
        const bool leftFirst = toLeft < toRight;
        const double nearGap = std::max(0.0, leftFirst ? toLeft : toRight);
        const double farGap = std::max(0.0, leftFirst ? toRight : toLeft);
        const double saved = gaps[node.axis];
        auto visit = [&](uint32_t child, double gap) {
            const double childBound = bound - saved + gap * gap;
            if (childBound > best.worst()) return;
            gaps[node.axis] = gap * gap;
            search(child, q, childBound, gaps, best);
        };
        visit(leftFirst ? node.a : node.b, nearGap);
        visit(leftFirst ? node.b : node.a, farGap);
        gaps[node.axis] = saved;
    }
};

KdTree::KdTree(const Points4d& points) : impl_(std::make_unique<Impl>(points)) {}
KdTree::~KdTree() = default;

size_t KdTree::knn(const Eigen::Vector3d& q, size_t k, size_t* indices, double* sq_dists, double max_sq_dist) const {
    if (impl_->ids.empty() || k == 0) return 0;
    Impl::Best best{indices, sq_dists, k, 0, max_sq_dist};
    double gaps[3] = {0, 0, 0};
    impl_->search(0, q, 0.0, gaps, best);
    return best.count;
}

namespace {

// `workers` threads each running `loop`, the caller one of them: the engine's
// kept threads, since a sweep runs a dozen such loops and starting threads for
// each costs a share of the work.
void run_workers(int workers, const std::function<void()>& loop) {
    talvex::parallelChunks(workers, workers, [&](int, int64_t, int64_t) { loop(); });
}

}  // namespace

void parallel_chunks(size_t n, int threads, const std::function<void(size_t, size_t)>& body) {
    // Fixed chunk boundaries: 64 chunks at most, whatever the thread count.
    const size_t chunks = std::max<size_t>(1, std::min<size_t>(64, n / 256));
    const size_t per = (n + chunks - 1) / std::max<size_t>(1, chunks);
    // The kept workers wake in microseconds, far less than a chunk's work: a
    // sweep of a few thousand points already shares out. More workers than
    // processors would only take turns.
    const int workers =
        std::max(1, std::min({threads, int(chunks), talvex::activeProcessorCount()}));
    if (workers == 1 || n == 0) {
        for (size_t c = 0; c < chunks; ++c) body(std::min(n, c * per), std::min(n, (c + 1) * per));
        return;
    }
    std::atomic<size_t> next{0};
    run_workers(workers, [&] {
        for (size_t c; (c = next.fetch_add(1)) < chunks;) body(std::min(n, c * per), std::min(n, (c + 1) * per));
    });
}

void parallel_tasks(size_t tasks, int threads, const std::function<void(size_t)>& task, size_t min_per_thread) {
    const int workers = std::max(1, std::min({threads, int(std::min<size_t>(tasks / std::max<size_t>(1, min_per_thread), 256)),
                                              talvex::activeProcessorCount()}));
    if (workers == 1) {
        for (size_t i = 0; i < tasks; ++i) task(i);
        return;
    }
    std::atomic<size_t> next{0};
    run_workers(workers, [&] {
        for (size_t i; (i = next.fetch_add(1)) < tasks;) task(i);
    });
}

std::vector<int> knn_neighbors(const Points4d& points, int k, int num_threads) {
    std::vector<int> out(points.size() * size_t(std::max(k, 0)), 0);
    if (points.empty() || k <= 0) return out;
    KdTree tree(points);
    const KdTree::Impl& t = *tree.impl_;
    for (size_t i = 0; i < points.size(); ++i)
        if (!points[i].head<3>().allFinite()) std::fill_n(out.begin() + long(i * size_t(k)), k, int(i));
    // Queries in the tree's order: neighbouring queries walk the same nodes.
    parallel_chunks(t.ids.size(), num_threads, [&](size_t b, size_t e) {
        std::vector<size_t> idx(static_cast<size_t>(k));
        std::vector<double> d(static_cast<size_t>(k));
        for (size_t at = b; at < e; ++at) {
            const size_t i = t.ids[at];
            KdTree::Impl::Best best{idx.data(), d.data(), size_t(k), 0, std::numeric_limits<double>::infinity()};
            t.searchOwn(uint32_t(at), best);
            const size_t found = best.count;
            for (int j = 0; j < k; ++j)
                out[i * size_t(k) + size_t(j)] = int(found == 0 ? i : idx[std::min(size_t(j), found - 1)]);
        }
    });
    return out;
}

Matrices4d estimate_covariances(const Points4d& points, const std::vector<int>& neighbors, int k, int num_threads,
                                std::vector<Eigen::Vector3d>* normals) {
    Matrices4d covs(points.size(), Eigen::Matrix4d::Zero());
    if (normals) normals->assign(points.size(), Eigen::Vector3d::Zero());
    if (k <= 0 || neighbors.size() < points.size() * size_t(k)) return covs;
    parallel_chunks(points.size(), num_threads, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            Eigen::Vector3d mean = Eigen::Vector3d::Zero();
            for (int j = 0; j < k; ++j) mean += points[size_t(neighbors[i * size_t(k) + size_t(j)])].head<3>();
            mean /= double(k);
            Eigen::Matrix3d c = Eigen::Matrix3d::Zero();
            for (int j = 0; j < k; ++j) {
                const Eigen::Vector3d d = points[size_t(neighbors[i * size_t(k) + size_t(j)])].head<3>() - mean;
                c += d * d.transpose();
            }
            c /= double(k);
            Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es;
            es.computeDirect(c);
            const Eigen::Vector3d values(1e-3, 1.0, 1.0);
            Eigen::Matrix3d reg = es.eigenvectors() * values.asDiagonal() * es.eigenvectors().transpose();
            covs[i].topLeftCorner<3, 3>() = reg * 1e-2;
            if (normals) (*normals)[i] = es.eigenvectors().col(0);
        }
    });
    return covs;
}

}  // namespace varu

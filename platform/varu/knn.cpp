#include "platform/varu/knn.h"

#include <nanoflann.hpp>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <atomic>
#include <thread>

#include "engine/core/common/parallel.h"

namespace varu {

namespace {

struct Adaptor {
    const Points4d& pts;
    size_t kdtree_get_point_count() const { return pts.size(); }
    double kdtree_get_pt(size_t i, size_t dim) const { return pts[i][int(dim)]; }
    template <class BBox>
    bool kdtree_get_bbox(BBox&) const {
        return false;
    }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Adaptor>, Adaptor, 3, size_t>;

}  // namespace

struct KdTree::Impl {
    Adaptor adaptor;
    Tree tree;
    explicit Impl(const Points4d& p) : adaptor{p}, tree(3, adaptor, nanoflann::KDTreeSingleIndexAdaptorParams(10)) {
        tree.buildIndex();
    }
};

KdTree::KdTree(const Points4d& points) : impl_(std::make_unique<Impl>(points)) {}
KdTree::~KdTree() = default;

size_t KdTree::knn(const Eigen::Vector3d& q, size_t k, size_t* indices, double* sq_dists) const {
    if (impl_->adaptor.pts.empty() || k == 0) return 0;
    const double query[3] = {q.x(), q.y(), q.z()};
    return impl_->tree.knnSearch(query, k, indices, sq_dists);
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
    parallel_chunks(points.size(), num_threads, [&](size_t b, size_t e) {
        std::vector<size_t> idx(static_cast<size_t>(k));
        std::vector<double> d(static_cast<size_t>(k));
        for (size_t i = b; i < e; ++i) {
            const size_t found = tree.knn(points[i].head<3>(), size_t(k), idx.data(), d.data());
            for (int j = 0; j < k; ++j)
                out[i * size_t(k) + size_t(j)] = int(found == 0 ? i : idx[std::min(size_t(j), found - 1)]);
        }
    });
    return out;
}

Matrices4d estimate_covariances(const Points4d& points, const std::vector<int>& neighbors, int k, int num_threads) {
    Matrices4d covs(points.size(), Eigen::Matrix4d::Zero());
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
            Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(c);
            const Eigen::Vector3d values(1e-3, 1.0, 1.0);
            Eigen::Matrix3d reg = es.eigenvectors() * values.asDiagonal() * es.eigenvectors().transpose();
            covs[i].topLeftCorner<3, 3>() = reg * 1e-2;
        }
    });
    return covs;
}

}  // namespace varu

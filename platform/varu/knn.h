#pragma once
// k-nearest-neighbour search and the per-point covariances VARU's registrations use.
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "platform/varu/records.h"

namespace varu {

class KdTree {
public:
    explicit KdTree(const Points4d& points);
    ~KdTree();
    // Up to k neighbours of q within max_sq_dist (squared), nearest first and
    // the lower index first among equals (indices and squared distances).
    size_t knn(const Eigen::Vector3d& q, size_t k, size_t* indices, double* sq_dists,
               double max_sq_dist = std::numeric_limits<double>::infinity()) const;

private:
    struct Impl;
    friend std::vector<int> knn_neighbors(const Points4d&, int, int);
    std::unique_ptr<Impl> impl_;
};

// k neighbours per point (the point itself included), k * n indices; a point
// with fewer than k neighbours repeats its farthest one.
std::vector<int> knn_neighbors(const Points4d& points, int k, int num_threads);

// The covariance of each point's neighbourhood, regularised to a plane
// (eigenvalues 1e-3, 1, 1 scaled by the largest) so that flat surfaces give
// point-to-plane-like residuals. Homogeneous 4x4 with a zero last row/column.
// `normals`, when given, receives each one's direction of least spread (the
// normal of its plane; zero where no covariance was estimated), which would
// otherwise take another eigen-solve of the covariance.
Matrices4d estimate_covariances(const Points4d& points, const std::vector<int>& neighbors, int k, int num_threads,
                                std::vector<Eigen::Vector3d>* normals = nullptr);

// Runs body(begin, end) over [0, n) in `threads` fixed chunks; the chunking
// depends only on n, so results gathered per chunk never depend on the thread count.
void parallel_chunks(size_t n, int threads, const std::function<void(size_t, size_t)>& body);

// Runs task(i) for i in [0, tasks) on up to `threads` threads, each thread
// started for at least min_per_thread tasks (small tasks do not pay for one).
void parallel_tasks(size_t tasks, int threads, const std::function<void(size_t)>& task, size_t min_per_thread = 8);

}  // namespace varu

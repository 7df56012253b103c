/*
 * Optimises a graph of poses joined by relative-pose constraints, then spreads the resulting
 * keyframe corrections over a full trajectory. Each iteration linearises the edges at the current
 * poses, sums them into a block system whose sparsity pattern is fixed at construction, solves for
 * one step and applies it to the nodes. The sparse and dense solvers read the same blocks, so they
 * differ only in how the factorisation is done. The second stage needs the optimised poses in
 * keyframe order, since it pairs them with the keyframes by index.
 */
#include "engine/odometry/loop/pose_graph.h"

#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "engine/core/geometry/dense.h"

namespace talvex {

namespace {

constexpr double kStep = 1e-6;         // numerical differentiation step
// Edges constrain only relative poses, so without this prior the whole graph could shift or turn
// at no cost and the matrix would be close to singular.
constexpr double kGauge = 1e6;         // prior on node 0
constexpr double kPivotFloor = 1e-15;  // the Cholesky pivot test of the dense solver

// Components 0-2 rotate and 3-5 translate, matching the residual order: c = 4 steps the
// translation along y.
SE3 perturbed(const SE3& T, int c, double step) {
    Vec3 rot{0, 0, 0}, trans{0, 0, 0};
    if (c < 3)
        rot[c] = step;
    else
        trans[c - 3] = step;
    return T.leftPerturb(rot, trans);
}

using Block = std::array<double, 36>;

// out += A^T diag(W) B for 6x6 row-major A, B.
void addAtWB(Block& out, const Jacobian6& A, const double W[6], const Jacobian6& B) {
    // Adds to the block instead of overwriting it, so edges that touch the same node or pair
    // accumulate.
    for (int m = 0; m < 6; ++m) {
        for (int i = 0; i < 6; ++i) {
            const double aw = A[size_t(6 * m + i)] * W[m];
            for (int j = 0; j < 6; ++j) out[size_t(6 * i + j)] += aw * B[size_t(6 * m + j)];
        }
    }
}

// The normal equations in 6x6 blocks: one diagonal block per node and one
// block below the diagonal per pair of nodes joined by an edge. Only the
// lower triangle is kept, which is all both solvers read.
struct BlockSystem {
    int64_t n = 0;
    std::vector<Block> diag;
    std::vector<Block> lower;                // block (row, col) with row > col
    std::vector<std::pair<int64_t, int64_t>> lowerAt;  // its (row, col)
    std::vector<int64_t> edgeBlock;          // per edge: index in lower, or -1 (a == b)
    std::vector<double> g;

    // Fixes the sparsity pattern from the edges. Parallel edges, in either direction, share one
    // block, and a self-edge gets none because its terms all fall on the diagonal block.
    BlockSystem(int64_t nodes, const std::vector<PoseGraphEdge>& edges) : n(nodes) {
        diag.resize(size_t(n));
        g.resize(size_t(6 * n));
        std::unordered_map<uint64_t, int64_t> index;
        for (const PoseGraphEdge& e : edges) {
            if (e.a == e.b) {
                edgeBlock.push_back(-1);
                continue;
            }
            const int64_t r = std::max(e.a, e.b), c = std::min(e.a, e.b);
            // Unique per pair because c < n: with n = 10, the pair (7, 2) gives 72.
            const uint64_t key = uint64_t(r) * uint64_t(n) + uint64_t(c);
            auto [it, fresh] = index.try_emplace(key, int64_t(lowerAt.size()));
            if (fresh) lowerAt.push_back({r, c});
            edgeBlock.push_back(it->second);
        }
        lower.resize(lowerAt.size());
    }

    // Zeroes values only; the block positions and the edge-to-block table stay valid for the next
    // iteration.
    void clear() {
        for (Block& b : diag) b.fill(0);
        for (Block& b : lower) b.fill(0);
        std::fill(g.begin(), g.end(), 0.0);
    }

    // Writes the lower triangle of the full matrix (row-major, order 6n).
    Matrix dense() const {
        const size_t N = size_t(6 * n);
        Matrix H(N * N, 0.0);
        // Diagonal blocks are copied only up to j = i, while the off-diagonal blocks are copied
        // whole because row > col puts them entirely below the diagonal.
        for (int64_t p = 0; p < n; ++p)
            for (int i = 0; i < 6; ++i)
                for (int j = 0; j <= i; ++j) H[size_t(6 * p + i) * N + size_t(6 * p + j)] = diag[size_t(p)][size_t(6 * i + j)];
        for (size_t k = 0; k < lower.size(); ++k) {
            const auto [r, c] = lowerAt[k];
            for (int i = 0; i < 6; ++i)
                for (int j = 0; j < 6; ++j) H[size_t(6 * r + i) * N + size_t(6 * c + j)] = lower[k][size_t(6 * i + j)];
        }
        return H;
    }
};

// Sparse LDL^T of the block system with an approximate-minimum-degree
// ordering, analysed once per optimisation (the pattern never changes).
class SparseSolver {
public:
    std::optional<std::vector<double>> solve(const BlockSystem& s) {
        const Eigen::Index N = Eigen::Index(6 * s.n);
        triplets_.clear();
        // A diagonal block contributes 6 * 7 / 2 = 21 entries of its lower triangle, an
        // off-diagonal block all 36.
        triplets_.reserve(size_t(21 * s.n) + 36 * s.lower.size());
        for (int64_t p = 0; p < s.n; ++p)
            for (int i = 0; i < 6; ++i)
                for (int j = 0; j <= i; ++j)
                    triplets_.emplace_back(int(6 * p + i), int(6 * p + j), s.diag[size_t(p)][size_t(6 * i + j)]);
        for (size_t k = 0; k < s.lower.size(); ++k) {
            const auto [r, c] = s.lowerAt[k];
            for (int i = 0; i < 6; ++i)
                for (int j = 0; j < 6; ++j)
                    triplets_.emplace_back(int(6 * r + i), int(6 * c + j), s.lower[k][size_t(6 * i + j)]);
        }
        Eigen::SparseMatrix<double> H(N, N);
        H.setFromTriplets(triplets_.begin(), triplets_.end());
        // The ordering depends only on the pattern, and zero-valued triplets are still stored as
        // entries, so it can be reused. One solver object must therefore stay with one block
        // system.
        if (!analysed_) {
            ldlt_.analyzePattern(H);
            analysed_ = true;
        }
        ldlt_.factorize(H);
        if (ldlt_.info() != Eigen::Success) return std::nullopt;
        // The dense solver's test: a pivot at or below the floor fails (a NaN
        // pivot goes through and spreads, as there).
        const auto& D = ldlt_.vectorD();
        for (Eigen::Index i = 0; i < D.size(); ++i)
            if (D[i] <= kPivotFloor) return std::nullopt;
        Eigen::VectorXd rhs(N);
        // The Gauss-Newton step solves H x = -g.
        for (Eigen::Index i = 0; i < N; ++i) rhs[i] = -s.g[size_t(i)];
        const Eigen::VectorXd x = ldlt_.solve(rhs);
        return std::vector<double>(x.data(), x.data() + x.size());
    }

private:
    std::vector<Eigen::Triplet<double>> triplets_;
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>, Eigen::Lower> ldlt_;
    bool analysed_ = false;
};

}  // namespace

Residual6 edgeResidual(const SE3& measurement, const SE3& a, const SE3& b) {
    // E is the identity when the relative pose equals the measurement. With both poses at the
    // identity and a measurement of 3 along x, the translation part is -3.
    const SE3 E = measurement.inverse().compose(a.inverse().compose(b));
    const Vec3 w = logSO3(E.R);
    return {w.x, w.y, w.z, E.t.x, E.t.y, E.t.z};
}

Jacobian6 numJacobian(const SE3& measurement, const SE3& a, const SE3& b, bool wrtA, const Residual6& base) {
    Jacobian6 J{};
    for (int c = 0; c < 6; ++c) {
        // Each pass perturbs one coordinate and fills one column. The divisor must be the same
        // step that was applied to the pose.
        const Residual6 r = wrtA ? edgeResidual(measurement, perturbed(a, c, kStep), b)
                                 : edgeResidual(measurement, a, perturbed(b, c, kStep));
        for (int m = 0; m < 6; ++m) J[size_t(6 * m + c)] = (r[size_t(m)] - base[size_t(m)]) / kStep;
    }
    return J;
}

std::vector<SE3> PoseGraph::optimize(int64_t maxIters, double huberDelta, LoopClosureStats& stats,
                                     PoseGraphSolver solver) const {
    const int64_t n = int64_t(nodes.size());
    // A negative limit would never be reached: it counts as none.
    if (n < 2 || edges.empty() || maxIters <= 0) return nodes;

    std::vector<SE3> P = nodes;
    double lambda = 1e-6;
    // Makes the first finite cost count as a decrease.
    double prevCost = std::numeric_limits<double>::max();
    int64_t k = 0;
    BlockSystem sys(n, edges);
    SparseSolver sparse;

    while (true) {
        sys.clear();
        double cost = 0;
        for (size_t e = 0; e < edges.size(); ++e) {
            const PoseGraphEdge& edge = edges[e];
            const SE3& Ta = P[size_t(edge.a)];
            const SE3& Tb = P[size_t(edge.b)];
            const Residual6 r = edgeResidual(edge.measurement, Ta, Tb);
            double rho2 = 0;
            for (double v : r) rho2 += v * v;
            const double rho = std::sqrt(rho2);
            // The weight depends on the unweighted norm of all six components and scales them
            // together: a threshold of 0.3 and a norm of 0.6 give 0.5.
            const double w = huberDelta >= rho ? 1.0 : huberDelta / std::max(rho, 1e-12);
            double W[6];
            for (int m = 0; m < 6; ++m) W[m] = (m < 3 ? edge.infoRot : edge.infoTrans) * w;
            for (int m = 0; m < 6; ++m) cost += 0.5 * W[m] * r[size_t(m)] * r[size_t(m)];
            const Jacobian6 Ja = numJacobian(edge.measurement, Ta, Tb, true, r);
            const Jacobian6 Jb = numJacobian(edge.measurement, Ta, Tb, false, r);

            // Blocks (a, a), (b, b), (a, b), (b, a) in that order; only the
            // one of (a, b) and (b, a) below the diagonal is kept.
            addAtWB(sys.diag[size_t(edge.a)], Ja, W, Ja);
            addAtWB(sys.diag[size_t(edge.b)], Jb, W, Jb);
            // With both ends on one node, the two cross terms belong to its diagonal block.
            if (edge.a == edge.b) {
                addAtWB(sys.diag[size_t(edge.a)], Ja, W, Jb);
                addAtWB(sys.diag[size_t(edge.a)], Jb, W, Ja);
            } else if (edge.a > edge.b) {
                addAtWB(sys.lower[size_t(sys.edgeBlock[e])], Ja, W, Jb);
            } else {
                addAtWB(sys.lower[size_t(sys.edgeBlock[e])], Jb, W, Ja);
            }
            for (int i = 0; i < 6; ++i) {
                double ga = 0, gb = 0;
                for (int m = 0; m < 6; ++m) {
                    ga += Ja[size_t(6 * m + i)] * W[m] * r[size_t(m)];
                    gb += Jb[size_t(6 * m + i)] * W[m] * r[size_t(m)];
                }
                sys.g[size_t(6 * edge.a + i)] += ga;
                sys.g[size_t(6 * edge.b + i)] += gb;
            }
        }
        // Index 7 * i walks the diagonal of a 6x6 block. The gradient gets no matching term, so
        // the prior resists movement from node 0's current pose.
        for (int i = 0; i < 6; ++i) sys.diag[0][size_t(7 * i)] += kGauge;
        // The damping also gives a node without edges a positive pivot; lambda never drops below
        // 1e-9, well above the pivot floor.
        for (Block& b : sys.diag)
            for (int i = 0; i < 6; ++i) b[size_t(7 * i)] += lambda;
        // Counted before the solve, so failed solves use up the iteration limit too.
        ++k;

        std::optional<std::vector<double>> delta;
        if (solver == PoseGraphSolver::Dense) {
            std::vector<double> rhs(sys.g.size());
            for (size_t i = 0; i < rhs.size(); ++i) rhs[i] = -sys.g[i];
            delta = solveSPDn(sys.dense(), rhs, int(6 * n));
        } else {
            delta = sparse.solve(sys);
        }

        if (delta) {
            double step2 = 0;
            for (int64_t l = 0; l < n; ++l) {
                const double* d = delta->data() + 6 * l;
                // Must be the same left perturbation, rotation first, that the Jacobians were
                // differentiated with.
                P[size_t(l)] = P[size_t(l)].leftPerturb({d[0], d[1], d[2]}, {d[3], d[4], d[5]});
            }
            for (double v : *delta) step2 += v * v;
            stats.gnIterations = k;
            // This cost was measured before the step just applied, not at the poses after it.
            stats.finalCost = cost;
            // Damping halves after a decrease and doubles otherwise, from 1e-6 to 5e-7 or 2e-6.
            // The step stays applied in both cases.
            lambda = cost < prevCost ? std::max(1e-9, lambda / 2) : 2 * lambda;
            if (std::sqrt(step2) < 1e-5) return P;
            prevCost = cost;
        } else {
            // A failed solve leaves the poses alone, so the next pass retries from the same point
            // with ten times the damping.
            lambda *= 10;
            if (lambda > 1e6) return P;
        }
        if (k == maxIters) return P;
    }
}

std::vector<SE3> repropagate(const std::vector<Keyframe>& keyframes, const std::vector<SE3>& corrected,
                             const std::vector<SE3>& poses, const std::vector<double>& poseTimes) {
    const size_t m = std::min(keyframes.size(), corrected.size());
    if (m == 0) return poses;
    std::vector<SE3> C(m);
    for (size_t i = 0; i < m; ++i) C[i] = corrected[i].compose(keyframes[i].odomPose.inverse());

    const int64_t first = keyframes[0].poseIndex, last = keyframes[m - 1].poseIndex;
    std::vector<SE3> out(poses.size());
    // Only moves forward as q grows, which needs keyframes in ascending pose index.
    size_t j = 0;
    for (size_t q = 0; q < poses.size(); ++q) {
        const int64_t qi = int64_t(q);
        SE3 correction;
        if (qi <= first) {
            correction = C[0];
        } else if (qi >= last) {
            correction = C[m - 1];
        } else {
            while (j + 2 < m && keyframes[j + 1].poseIndex <= qi) ++j;
            const double s0 = keyframes[j].time, s1 = keyframes[j + 1].time;
            const double tq = q < poseTimes.size() ? poseTimes[q] : s0;
            // Times 2 and 6 with a pose at 3 give 0.25. Equal or reversed keyframe times give 0,
            // which avoids the division, and the clamps hold poses timed outside the segment at
            // its ends.
            double u = s1 > s0 ? (tq - s0) / (s1 - s0) : 0.0;
            u = std::min(u, 1.0);
            if (u < 0) u = 0;
            // Scales the relative motion between the two corrections, so u = 0 gives C[j] and u =
            // 1 gives C[j + 1].
            correction = C[j].compose(scaleSE3(C[j].inverse().compose(C[j + 1]), u));
        }
        // Applied on the left, in the world frame: a pose equal to its keyframe's odomPose lands
        // on the corrected pose.
        out[q] = correction.compose(poses[q]);
    }
    return out;
}

}  // namespace talvex

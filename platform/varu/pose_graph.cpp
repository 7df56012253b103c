/*
 * Aligns pairs of point clouds and fits sets of poses to relative constraints. Registration starts
 * from a guess, draws the source towards the target's voxel Gaussians, then refines it against the
 * surfaces of the nearest target points while the correspondence distance shrinks. Both stages
 * apply their steps on the left of the pose, so increments are expressed in the target frame. The
 * pose graph is a separate Ceres problem over quaternions and translations, which holds the first
 * pose fixed and writes the solution back into the caller's poses.
 */
#include "platform/varu/pose_graph.h"

#include <ceres/ceres.h>

#include <array>
#include <cmath>

#include <Eigen/Eigenvalues>

#include "engine/core/geometry/weak_axes.h"
#include "platform/varu/knn.h"
#include "platform/varu/lio.h"

namespace varu {

namespace {

// The matrix form of the cross product, skew(w) * a = w x a, from which the rotation columns of
// the Jacobians below are built.
Eigen::Matrix3d skew(const Eigen::Vector3d& w) {
    Eigen::Matrix3d m;
    m << 0, -w.z(), w.y(), w.z(), 0, -w.x(), -w.y(), w.x(), 0;
    return m;
}

// Turns an increment, rotation vector first and translation last, into a transform. Below 1e-12
// rad the rotation is taken as identity, since the axis would come from a division by almost zero.
Eigen::Isometry3d stepOf(const Eigen::Matrix<double, 6, 1>& dx) {
    Eigen::Isometry3d s = Eigen::Isometry3d::Identity();
    const double a = dx.head<3>().norm();
    s.linear() = a < 1e-12 ? Eigen::Matrix3d::Identity() : Eigen::AngleAxisd(a, dx.head<3>() / a).toRotationMatrix();
    s.translation() = dx.tail<3>();
    return s;
}

// Gauss-Newton over Mahalanobis residuals; `match` gives, for a source point
// moved into the target, the target mean and covariance it is compared with.
template <typename Match>
bool gaussNewton(const PointCloud& source, Eigen::Isometry3d& T, int iterations, const Match& match) {
    bool converged = false;
    for (int it = 0; it < iterations; ++it) {
        Eigen::Matrix<double, 6, 6> H = Eigen::Matrix<double, 6, 6>::Zero();
        Eigen::Matrix<double, 6, 1> b = Eigen::Matrix<double, 6, 1>::Zero();
        size_t used = 0;
        for (size_t i = 0; i < source.size(); ++i) {
            // The point in the target frame at the current estimate; T changes with every
            // iteration, so the matches are looked up anew each time.
            const Eigen::Vector3d w = T * Eigen::Vector3d(source.points[i].head<3>());
            Eigen::Vector3d mean;
            Eigen::Matrix3d cov;
            if (!match(w, mean, cov)) continue;
            // The source covariance is rotated into the target frame before it is added, so W
            // weighs the residual by the uncertainty of both sides.
            const Eigen::Matrix3d W =
                (cov + T.linear() * source.covs[i].topLeftCorner<3, 3>() * T.linear().transpose()).inverse();
            const Eigen::Vector3d r = mean - w;
            const double e = std::sqrt(std::max(0.0, r.dot(W * r)));
            // Huber weight: up to 3 standard deviations a residual counts in full, beyond that its
            // pull stops growing. At e = 6 the weight is 0.5.
            const double k = e > 3.0 ? 3.0 / e : 1.0;
            Eigen::Matrix<double, 3, 6> J;
            // With r = mean - w and a left step, w moves by theta x w + t, so r changes by skew(w)
            // * theta - t.
            J.leftCols<3>() = skew(w);
            J.rightCols<3>() = -Eigen::Matrix3d::Identity();
            H += k * J.transpose() * W * J;
            b += k * J.transpose() * W * r;
            ++used;
        }
        // Six unknowns need at least six matched points. T keeps the steps already taken, as it is
        // updated in place.
        if (used < 6) return false;
        // A slight damping keeps the system solvable when the matches leave a direction free.
        H.diagonal().array() += 1e-6;
        const Eigen::Matrix<double, 6, 1> dx = H.ldlt().solve(-b);
        if (!dx.allFinite()) return false;
        T = stepOf(dx) * T;
        if (dx.head<3>().norm() < 1e-5 && dx.tail<3>().norm() < 1e-4) {
            converged = true;
            break;
        }
    }
    return converged || iterations > 0;
}

constexpr double kFinestReach = 0.1;     // metres: last correspondence distance of the fine stage
constexpr double kPlaneScale = 0.03;     // metres: Cauchy scale of the point-to-plane residuals
constexpr double kNormalAgreement = 0.8;  // cosine between matched surfaces' normals
// The pull towards the guess, as many correspondences' worth (per radian: a
// few metres of lever arm), and the largest step of one iteration.
constexpr double kGuessWeightPos = 10.0, kGuessWeightRot = 100.0;
constexpr double kMaxStepPos = 0.1, kMaxStepRot = 0.05;

// Each point's surface normal from its covariance, zero where it is not flat,
// turned towards where the point was seen from when that is known.
std::vector<Eigen::Vector3d> surfaceNormals(const PointCloud& cloud) {
    std::vector<Eigen::Vector3d> normals(cloud.size(), Eigen::Vector3d::Zero());
    const bool views = cloud.viewpoints.size() == cloud.size();
    for (size_t i = 0; i < cloud.size(); ++i) {
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es;
        es.computeDirect(Eigen::Matrix3d(cloud.covs[i].topLeftCorner<3, 3>()));
        // Eigenvalues come in ascending order. Variances of 1e-4, 1e-2, 1e-2 pass as a plane;
        // 1e-4, 1e-4, 1 describe a line, whose normal is undefined, and are skipped. An all-zero
        // covariance is skipped too.
        if (es.eigenvalues()[0] >= 0.1 * es.eigenvalues()[1]) continue;
        normals[i] = es.eigenvectors().col(0);
        if (views && normals[i].dot(cloud.viewpoints[i] - Eigen::Vector3d(cloud.points[i].head<3>())) < 0)
            normals[i] = -normals[i];
    }
    return normals;
}

}  // namespace

RegistrationResult register_clouds(const PointCloud& target, const PointCloud& source, const Eigen::Isometry3d& guess,
                                   const RegistrationSettings& s) {
    RegistrationResult out;
    out.T_target_source = guess;
    // Clouds too small or without covariances give back the guess unchanged.
    if (target.size() < 10 || source.size() < 10 || !target.has_covs() || !source.has_covs()) return out;
    Eigen::Isometry3d T = guess;
    // Coarse: voxel Gaussians of the target, wide voxels for a wide basin.
    {
        std::vector<GaussianVoxelMap> levels;
        double res = s.coarse_resolution;
        for (int l = 0; l < std::max(1, s.coarse_levels); ++l, res *= s.coarse_scaling) {
            levels.emplace_back(res);
            for (const auto& p : target.points) levels.back().insert(p.head<3>(), 0);
            // Lookups read the stored Gaussians, so they must be refreshed after the last
            // insertion.
            levels.back().finalize();
        }
        gaussNewton(source, T, s.max_iterations, [&](const Eigen::Vector3d& w, Eigen::Vector3d& mean, Eigen::Matrix3d& cov) {
            // Levels are tried in the order built, starting at coarse_resolution, and the first
            // with a usable voxel at w supplies the match.
            for (const auto& level : levels)
                if (const auto* v = level.lookup(w)) {
                    mean = v->mean;
                    cov = v->cov;
                    return true;
                }
            return false;
        });
    }
    // Fine: point-to-plane against the nearest target point's surface, both
    // surfaces' normals agreeing, the correspondence distance shrinking to a
    // few times the range noise, so that nothing is pulled towards the far face
    // of a thin wall or the side of a corner.
    KdTree tree(target.points);
    // The tree compares squared distances, so each limit is squared before it is passed.
    const double max2 = s.max_correspondence_dist * s.max_correspondence_dist;
    auto nearest = [&](const Eigen::Vector3d& w, size_t& idx) {
        double d2;
        return tree.knn(w, 1, &idx, &d2, max2) == 1;
    };
    const std::vector<Eigen::Vector3d> targetNormals = surfaceNormals(target), sourceNormals = surfaceNormals(source);
    // Normals turned to their side can tell a wall's two faces apart.
    const bool sided = target.viewpoints.size() == target.size() && source.viewpoints.size() == source.size();
    bool converged = false;
    // The reach halves down to kFinestReach: from 1.0 m the stages are 1.0, 0.5, 0.25, 0.125 and
    // 0.1. Each starts from the pose the one before it reached.
    for (double reach = s.max_correspondence_dist;; reach = std::max(kFinestReach, reach * 0.5)) {
        const double reach2 = reach * reach;
        for (int it = 0; it < s.max_iterations; ++it) {
            Eigen::Matrix<double, 6, 6> H = Eigen::Matrix<double, 6, 6>::Zero();
            Eigen::Matrix<double, 6, 1> b = Eigen::Matrix<double, 6, 1>::Zero();
            size_t used = 0;
            struct Residual {
                Eigen::Matrix<double, 1, 6> J;
                double k, r;
            };
            std::vector<Residual> residuals;
            for (size_t i = 0; i < source.size(); ++i) {
                const Eigen::Vector3d w = T * Eigen::Vector3d(source.points[i].head<3>());
                size_t idx;
                double d2;
                if (tree.knn(w, 1, &idx, &d2, reach2) != 1) continue;
                const Eigen::Vector3d& n = targetNormals[idx];
                // A zero normal marks a target point without a flat surface, which offers no plane
                // to measure against.
                if (n.squaredNorm() == 0) continue;
                if (sourceNormals[i].squaredNorm() > 0) {
                    const double agree = n.dot(T.linear() * sourceNormals[i]);
                    // A cosine of 0.8 allows about 37 degrees between the surfaces. With sided
                    // normals, the opposite face of a wall gives about -1 and is rejected; without
                    // them the sign means nothing, so only its size is compared.
                    if ((sided ? agree : std::abs(agree)) < kNormalAgreement) continue;
                }
                const double r = n.dot(w - Eigen::Vector3d(target.points[idx].head<3>()));
                // Cauchy weight: a residual of 0.03 m counts half, one of 0.09 m a tenth, so
                // outliers fade out without a hard cut.
                const double k = 1.0 / (1.0 + (r / kPlaneScale) * (r / kPlaneScale));
                Eigen::Matrix<double, 1, 6> J;
                J.leftCols<3>() = -n.transpose() * skew(w);
                J.rightCols<3>() = n.transpose();
                H += k * J.transpose() * J;
                b += k * J.transpose() * r;
                // Kept so that the equations can be rebuilt once the weak directions are known,
                // without searching the tree again.
                residuals.push_back({J, k, r});
                ++used;
            }
            // Ends this reach only; the loop over the reaches goes on with the pose as it stands.
            if (used < 6) break;
            // Along a corridor the walls' slightly tilted planes would slide
            // the sub-maps along it: only the surfaces facing it count there.
            Eigen::Matrix3d axes;
            const int weak = quarlis::weak_axes::weakTranslations(H.block<3, 3>(3, 3), axes);
            out.weak_axes = weak;
            if (weak > 0) {
                // The sums are started afresh because the weak directions are found from the full
                // ones. Only the translation part of each Jacobian is then reduced; its rotation
                // part, weight and residual stay.
                H.setZero();
                b.setZero();
                for (Residual& e : residuals) {
                    e.J.rightCols<3>() = quarlis::weak_axes::facingPart(e.J.rightCols<3>().transpose(), axes, weak).transpose();
                    H += e.k * e.J.transpose() * e.J;
                    b += e.k * e.J.transpose() * e.r;
                }
            }
            // Taken before the pull towards the guess is added, so it holds what the surfaces
            // alone say, linearised at the pose before this step.
            out.information = H;
            // A weak pull towards the guess holds what the overlap leaves free
            // (along a corridor, about a lone wall's normal).
            const Eigen::AngleAxisd turn(T.linear() * guess.linear().transpose());
            Eigen::Matrix<double, 6, 1> off;
            off << turn.angle() * turn.axis(), T.translation() - guess.translation();
            for (int a = 0; a < 6; ++a) {
                const double w = a < 3 ? kGuessWeightRot : kGuessWeightPos;
                H(a, a) += w;
                b(a) += w * off(a);
            }
            Eigen::Matrix<double, 6, 1> dx = H.ldlt().solve(-b);
            if (!dx.allFinite()) break;
            // Small steps: the correspondences only hold near where they were found.
            const double big = std::max(dx.head<3>().norm() / kMaxStepRot, dx.tail<3>().norm() / kMaxStepPos);
            // Rotation and translation shrink by the same factor, which keeps the step's
            // direction: 0.3 m with 0.02 rad gives big = 3 and becomes 0.1 m with about 0.0067
            // rad.
            if (big > 1) dx /= big;
            T = stepOf(dx) * T;
            if (dx.head<3>().norm() < 1e-5 && dx.tail<3>().norm() < 1e-4) {
                // Settling at a wider reach only ends that stage; it counts as convergence at the
                // finest one.
                converged = reach <= kFinestReach;
                break;
            }
        }
        if (reach <= kFinestReach) break;
    }
    out.converged = converged || s.max_iterations > 0;
    size_t inliers = 0;
    for (const auto& p : source.points) {
        size_t idx;
        // Counts source points with a target point within the full correspondence distance at the
        // final pose. Normals play no part, so this measures overlap, not the fit of the surfaces.
        if (nearest(T * Eigen::Vector3d(p.head<3>()), idx)) ++inliers;
    }
    out.inlier_fraction = double(inliers) / double(source.size());
    out.T_target_source = T;
    return out;
}

namespace {

// The difference between the relative pose of i and j and the measured one, scaled by w. Twice the
// vector part of a small rotation's quaternion is about its angle in radians, so one weight serves
// radians and metres: with w = 20, 0.05 rad and 0.05 m each give a residual of about 1.
struct RelativePoseError {
    Eigen::Quaterniond q;
    Eigen::Vector3d t;
    double w;
    template <typename T>
    bool operator()(const T* qi, const T* ti, const T* qj, const T* tj, T* res) const {
        Eigen::Map<const Eigen::Quaternion<T>> Qi(qi), Qj(qj);
        Eigen::Map<const Eigen::Matrix<T, 3, 1>> Ti(ti), Tj(tj);
        const Eigen::Quaternion<T> Qij = Qi.conjugate() * Qj;
        const Eigen::Matrix<T, 3, 1> tij = Qi.conjugate() * (Tj - Ti);
        const Eigen::Quaternion<T> dq = q.cast<T>().conjugate() * Qij;
        const Eigen::Matrix<T, 3, 1> dt = tij - t.cast<T>();
        for (int k = 0; k < 3; ++k) {
            res[k] = T(2.0 * w) * dq.vec()[k];
            res[3 + k] = T(w) * dt[k];
        }
        return true;
    }
};

}  // namespace

void optimize_pose_graph(std::vector<Eigen::Isometry3d, Eigen::aligned_allocator<Eigen::Isometry3d>>& poses,
                         const std::vector<PoseGraphFactor>& factors, int num_threads, bool dogleg) {
    if (poses.size() < 2 || factors.empty()) return;
    // Sized once and not resized afterwards: Ceres keeps pointers into these arrays until the
    // solve is done.
    std::vector<std::array<double, 4>> q(poses.size());
    std::vector<std::array<double, 3>> t(poses.size());
    for (size_t i = 0; i < poses.size(); ++i) {
        const Eigen::Quaterniond r(poses[i].linear());
        // Stored as x y z w, the memory order that Eigen's quaternion map and Ceres'
        // EigenQuaternionManifold both expect.
        q[i] = {r.x(), r.y(), r.z(), r.w()};
        t[i] = {poses[i].translation().x(), poses[i].translation().y(), poses[i].translation().z()};
    }
    ceres::Problem problem;
    for (const auto& f : factors) {
        auto* cost = new ceres::AutoDiffCostFunction<RelativePoseError, 6, 4, 3, 4, 3>(new RelativePoseError{
            Eigen::Quaterniond(f.T_i_j.linear()), f.T_i_j.translation(), 1.0 / std::max(1e-9, f.stddev)});
        // The width applies to the weighted residual, so it counts standard deviations; zero or
        // less leaves the factor with a plain squared cost. The problem takes ownership of cost
        // and loss.
        ceres::LossFunction* loss = f.robust_width > 0 ? new ceres::HuberLoss(f.robust_width) : nullptr;
        problem.AddResidualBlock(cost, loss, q[size_t(f.i)].data(), t[size_t(f.i)].data(), q[size_t(f.j)].data(),
                                 t[size_t(f.j)].data());
    }
    for (size_t i = 0; i < poses.size(); ++i)
        if (problem.HasParameterBlock(q[i].data())) problem.SetManifold(q[i].data(), new ceres::EigenQuaternionManifold);
    // Factors only fix poses relative to each other, so without a fixed pose the whole graph could
    // drift freely. Poses that no factor names are not in the problem, and Ceres refuses calls on
    // unknown blocks, hence the checks.
    if (problem.HasParameterBlock(q[0].data())) {
        problem.SetParameterBlockConstant(q[0].data());
        problem.SetParameterBlockConstant(t[0].data());
    }
    ceres::Solver::Options options;
    options.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
    options.max_num_iterations = 100;
    // Dogleg needs an exact factorisation, which the sparse Cholesky solver above provides.
    if (dogleg) options.trust_region_strategy_type = ceres::DOGLEG;
    // One thread: Ceres' sums then never depend on the worker count.
    options.num_threads = 1;
    (void)num_threads;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    for (size_t i = 0; i < poses.size(); ++i) {
        // Back from the stored x y z w to the constructor's w-first order, normalised so that the
        // result is a proper rotation.
        poses[i].linear() = Eigen::Quaterniond(q[i][3], q[i][0], q[i][1], q[i][2]).normalized().toRotationMatrix();
        poses[i].translation() = Eigen::Vector3d(t[i][0], t[i][1], t[i][2]);
    }
}

}  // namespace varu

#pragma once
// Degeneracy-aware point-to-plane registration, shared by the odometries of
// the back-ends. Along a plain corridor the walls' local planes, tilted by a
// few degrees of range noise, give more pull along the corridor than the few
// surfaces that truly face it (end walls, recesses, door frames), and that
// pull is noise: it slides the estimate at random. A translation weakly
// constrained by a registration is therefore registered only by the surfaces
// that face it; whatever holds the estimate besides (the IMU's prediction, a
// guess) carries the rest.
#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <cmath>

namespace quarlis::weak_axes {

// A translation whose information is below this share of the best-constrained
// one counts as weak.
constexpr double kWeakShare = 0.01;
// Along a weak axis a surface counts when its normal is within 60 degrees of it.
constexpr double kFacing = 0.5;

// The translations the 3 x 3 information `H` of point-to-plane residuals
// leaves weak, as the first columns of `axes` (unit vectors); their count, 0 to 2.
inline int weakTranslations(const Eigen::Matrix3d& H, Eigen::Matrix3d& axes) {
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es;
    es.computeDirect(H);
    const Eigen::Vector3d ev = es.eigenvalues();  // increasing
    if (!(ev[2] > 0)) return 0;
    int weak = 0;
    for (int d = 0; d < 2; ++d)
        if (ev[d] < kWeakShare * ev[2]) axes.col(weak++) = es.eigenvectors().col(d);
    return weak;
}

// The translation part `normal` (the residual's derivative by the position)
// without its component along each weak axis its surface does not face.
inline Eigen::Vector3d facingPart(Eigen::Vector3d normal, const Eigen::Matrix3d& axes, int weak) {
    for (int d = 0; d < weak; ++d) {
        const Eigen::Vector3d u = axes.col(d);
        const double along = normal.dot(u);
        if (std::abs(along) < kFacing) normal -= along * u;
    }
    return normal;
}

}  // namespace quarlis::weak_axes

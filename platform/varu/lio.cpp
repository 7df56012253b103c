#include "platform/varu/lio.h"

#include <Eigen/Eigenvalues>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "engine/core/geometry/weak_axes.h"
#include "platform/varu/knn.h"
#include "platform/varu/logging.h"
#include "platform/varu/sampling.h"

namespace varu {

namespace {

Eigen::Matrix3d skew(const Eigen::Vector3d& w) {
    Eigen::Matrix3d m;
    m << 0, -w.z(), w.y(), w.z(), 0, -w.x(), -w.y(), w.x(), 0;
    return m;
}

Eigen::Matrix3d expSO3(const Eigen::Vector3d& w) {
    const double a = w.norm();
    if (a < 1e-12) return Eigen::Matrix3d::Identity() + skew(w);
    return Eigen::AngleAxisd(a, w / a).toRotationMatrix();
}

std::string fmt(const char* f, double a, double b = 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a, b);
    return buf;
}

constexpr int kMinPoints = 30;          // a sweep with fewer kept points cannot be registered
constexpr double kLostFraction = 0.25;  // matched share under which the registration counts as lost
constexpr int kLostRun = 10;            // consecutive lost sweeps that end the run
constexpr double kMaxSpeed = 8.0;       // m/s: nobody carries the scanner faster
// Neighbouring returns of one sweep are not independent: each counts for a
// tenth, so that a handful of wrong matches cannot outweigh the IMU.
constexpr double kPointShare = 0.1;
constexpr double kPlaneSearch = 0.5;     // metres: the map points a local plane is fitted to
constexpr double kPlaneMargin = 0.3;      // metres from a cell's side within which its neighbour is searched too
constexpr double kPlaneThickness = 0.05;  // metres: those points' largest distance to their plane
constexpr double kPlaneSpacing = 0.08;   // metres between the points a local plane is fitted to
constexpr double kPlaneSpread = 0.05;    // metres: their least spread within the plane (a patch, not a line)
// Residuals beyond a few times the range noise are another surface (a corner's
// other wall, a frontier not mapped yet): they stop counting.
constexpr double kPlaneReach = 0.1;      // metres
constexpr double kCauchy = 1.0;          // Cauchy width, in standard deviations
constexpr double kNormalAgreement = 0.8;  // cosine between a point's own surface and the map's
constexpr int kRematch = 2;               // iterations that look for each point's plane again
// A point the last step moved less than this keeps its plane: its nearest
// map points (kPlaneSpacing apart) are still the same ones.
constexpr double kRematchMove = 0.01;     // metres
constexpr double kMaxJump = 0.3;  // metres a registration may move the prediction in one sweep
// Random walks of the IMU biases (per square-root second) and of the gravity
// vector (only its first estimate, tilted by the accelerometer bias, is off).
constexpr double kGyroBiasWalk = 1e-4;
constexpr double kAccBiasWalk = 1e-3;
constexpr double kGravityWalk = 1e-4;
// A live sensor's noise never repeats all six readings for this many samples
// in a row: the stream is frozen (a stalled driver re-sending its last value).
constexpr int kFrozenRun = 10;
constexpr double kImuGap = 0.05;  // seconds between readings beyond which the IMU counts as missing
// Spread of a frozen step's motion: angle (rad²/s) and velocity ((m/s)²/s)
// random walks wide enough for a walker's turns and steps between sweeps.
constexpr double kFrozenRotQ = 0.01;
constexpr double kFrozenVelQ = 0.5;
// Error-state blocks.
constexpr int kRot = 0, kPos = 3, kVel = 6, kBg = 9, kBa = 12, kGrav = 15;

}  // namespace

uint64_t GaussianVoxelMap::key(const Eigen::Vector3d& p) const { return gtsam_points::voxel_key(p, inv_); }

void GaussianVoxelMap::insert(const Eigen::Vector3d& p, long frame, const Eigen::Vector3d& view) {
    Voxel& v = voxels_[key(p)];
    v.sum += p;
    v.view_sum += view;
    v.sum2 += p * p.transpose();
    ++v.count;
    v.last = frame;
    v.dirty = true;
}

void GaussianVoxelMap::touch(uint64_t key, long frame) {
    if (Voxel* v = voxels_.find(key)) v->last = frame;
}

const GaussianVoxelMap::Voxel* GaussianVoxelMap::lookup(uint64_t key) const {
    const Voxel* v = voxels_.find(key);
    return v && v->count >= 5 ? v : nullptr;
}

void GaussianVoxelMap::finalize() {
    for (auto& v : voxels_.values()) {
        if (!v.dirty) continue;
        v.dirty = false;
        v.mean = v.sum / double(v.count);
        // A floor of 1 cm keeps thin voxels invertible.
        v.cov = v.sum2 / double(v.count) - v.mean * v.mean.transpose() + 1e-4 * Eigen::Matrix3d::Identity();
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(v.cov);
        v.planar = es.eigenvalues()[0] < 0.05 * es.eigenvalues()[1];
        v.normal = es.eigenvectors().col(0);
        v.normal_var = es.eigenvalues()[0];
        v.view_along = v.normal.dot(v.view_sum) / double(v.count);
    }
}

void GaussianVoxelMap::evict(long now, long frames) {
    voxels_.erase_if([&](const Voxel& v) { return now - v.last > frames; });
}

LioEstimator::LioEstimator(const OdometryEstimationCPUParams& prm) : params(prm) {
    T_imu_lidar = params.T_lidar_imu.inverse();
    double res = params.vgicp_resolution;
    // GICP: each point against the plane of its nearest map points only;
    // VGICP adds the map's voxel Gaussians where no such plane is found.
    const int voxelLevels = params.registration_type == "GICP" ? 0 : std::max(1, params.vgicp_voxelmap_levels);
    for (int l = 0; l < voxelLevels; ++l) {
        levels.emplace_back(res);
        res *= params.vgicp_voxelmap_scaling_factor;
    }
}

void LioEstimator::insert_imu(double stamp, const Eigen::Vector3d& acc, const Eigen::Vector3d& gyro) {
    if (!imu.empty() && stamp <= imu.back().t) return;  // out of order or repeated
    const bool same = !imu.empty() && acc == imu.back().acc && gyro == imu.back().gyro;
    repeats = same ? repeats + 1 : 0;
    imu.push_back({stamp, acc, gyro, false});
    if (repeats < kFrozenRun) return;
    // The whole run of repeats, once it is long enough to tell.
    for (size_t k = 0; k < size_t(repeats) && k + 1 < imu.size(); ++k) imu[imu.size() - 1 - k].frozen = true;
    if (repeats == kFrozenRun)
        logger()->warn("odométrie : centrale inertielle figée à {:.2f} s — mouvement suivi par le LiDAR seul",
                       imu[imu.size() - size_t(repeats)].t);
}

void LioEstimator::initialise(double t) {
    Eigen::Vector3d acc = Eigen::Vector3d::Zero(), gyro = Eigen::Vector3d::Zero();
    std::vector<Eigen::Vector3d> accs;
    for (const auto& s : imu)
        if (s.t >= t - 1.0 && s.t <= t + 0.05) {
            acc += s.acc;
            gyro += s.gyro;
            accs.push_back(s.acc);
        }
    if (accs.empty())
        for (const auto& s : imu) {
            acc += s.acc;
            gyro += s.gyro;
            accs.push_back(s.acc);
            if (accs.size() >= 20) break;
        }
    if (accs.empty()) throw std::runtime_error("VARU : aucune mesure inertielle avant la première image");
    acc /= double(accs.size());
    gyro /= double(accs.size());
    if (!acc.allFinite() || acc.norm() < 1e-3) throw std::runtime_error("VARU : gravité introuvable au démarrage");
    accScale = acc.norm() < 3.0 ? 9.80665 : 1.0;  // readings in g
    gravity = acc.norm() * accScale;
    double spread = 0;
    for (const auto& a : accs) spread += (a - acc).squaredNorm();
    spread = std::sqrt(spread / double(accs.size())) * accScale;
    // Standing still at the start: the mean rate is the gyroscope bias.
    const bool still = gyro.norm() < 0.03 && spread < 0.3;
    x = State();
    if (!params.fix_imu_bias && still) x.bg = gyro;
    // World +z against gravity: the mean specific force points up.
    x.R = Eigen::Quaterniond::FromTwoVectors(acc.normalized(), Eigen::Vector3d::UnitZ()).toRotationMatrix();
    x.g = Eigen::Vector3d(0, 0, -gravity);
    // The first frame fixes the map, so its pose is certain; the tilt left in
    // the gravity estimate (the accelerometer bias) and the motion are not.
    P.setZero();
    P.block<3, 3>(kRot, kRot).diagonal().setConstant(1e-8);
    P.block<3, 3>(kPos, kPos).diagonal().setConstant(1e-8);
    P.block<3, 3>(kVel, kVel).diagonal().setConstant(still ? 0.05 * 0.05 : 1.0);
    const double bgSigma = params.fix_imu_bias ? 0.0 : still ? 2e-3 : 1e-2;
    const double baSigma = params.fix_imu_bias ? 0.0 : 0.1;
    P.block<3, 3>(kBg, kBg).diagonal().setConstant(bgSigma * bgSigma);
    P.block<3, 3>(kBa, kBa).diagonal().setConstant(baSigma * baSigma);
    P.block<3, 3>(kGrav, kGrav).diagonal().setConstant(0.1 * 0.1);
    stateTime = t;
    initialised = true;
    logger()->info("odométrie : gravité {:.3f} m/s² (échelle {:.3f}), biais gyro {:.4f} {:.4f} {:.4f}", gravity,
                   accScale, x.bg.x(), x.bg.y(), x.bg.z());
}

std::vector<LioEstimator::Pose> LioEstimator::propagate(double t, bool covariance) {
    std::vector<Pose> poses;
    poses.push_back({stateTime, x.R, x.p});
    if (t <= stateTime) return poses;
    // Noise densities: the configured white noises, and bias random walks.
    const double gyroQ = params.imu_gyro_noise * params.imu_gyro_noise;
    const double accQ = params.imu_acc_noise * params.imu_acc_noise;
    const double intQ = params.imu_int_noise * params.imu_int_noise;
    const double bgQ = params.fix_imu_bias ? 0.0 : kGyroBiasWalk * kGyroBiasWalk;
    const double baQ = params.fix_imu_bias ? 0.0 : kAccBiasWalk * kAccBiasWalk;
    // The sample in force at the state time: the last one at or before it.
    size_t i = 0;
    while (i + 1 < imu.size() && imu[i + 1].t <= stateTime) ++i;
    double now = stateTime;
    while (now < t) {
        double next = t;
        if (i + 1 < imu.size() && imu[i + 1].t < t) next = std::max(now, imu[i + 1].t);
        const double dt = next - now;
        if (!imu.empty() && dt > 0) {
            // The reading at the middle of the step, between the samples around it.
            Eigen::Vector3d accM = imu[i].acc, gyroM = imu[i].gyro;
            if (i + 1 < imu.size() && imu[i + 1].t > imu[i].t) {
                const double u = std::clamp((0.5 * (now + next) - imu[i].t) / (imu[i + 1].t - imu[i].t), 0.0, 1.0);
                accM = (1 - u) * imu[i].acc + u * imu[i + 1].acc;
                gyroM = (1 - u) * imu[i].gyro + u * imu[i + 1].gyro;
            }
            // No live reading over the step: frozen, or dropped (impossible readings the
            // decoder discarded, a stalled stream) for longer than a few samples.
            const bool gap = i + 1 < imu.size() ? imu[i + 1].t - imu[i].t > kImuGap : next - imu[i].t > kImuGap;
            const bool frozen = gap || imu[i].frozen || (i + 1 < imu.size() && imu[i + 1].frozen);
            if (frozen && !inFreeze) frozenRate = imu[i].gyro - x.bg;
            inFreeze = frozen;
            frozeSinceFrame = frozeSinceFrame || frozen;
            const Eigen::Matrix3d R0 = x.R;
            const Eigen::Vector3d w = frozen ? frozenRate : Eigen::Vector3d(gyroM - x.bg);
            // Frozen: the specific force that cancels gravity (constant velocity).
            const Eigen::Vector3d fb = frozen ? Eigen::Vector3d(-(R0.transpose() * x.g)) : Eigen::Vector3d(accM * accScale - x.ba);
            const Eigen::Vector3d a = R0 * fb + x.g;
            x.p += x.v * dt + 0.5 * a * dt * dt;
            x.v += a * dt;
            x.R = R0 * expSO3(w * dt);
            if (covariance) {
                Cov F = Cov::Identity();
                F.block<3, 3>(kRot, kRot) = expSO3(-w * dt);
                F.block<3, 3>(kPos, kVel) = Eigen::Matrix3d::Identity() * dt;
                if (!frozen) {
                    F.block<3, 3>(kRot, kBg) = -Eigen::Matrix3d::Identity() * dt;
                    F.block<3, 3>(kVel, kRot) = -R0 * skew(fb) * dt;
                    F.block<3, 3>(kVel, kBa) = -R0 * dt;
                    F.block<3, 3>(kVel, kGrav) = Eigen::Matrix3d::Identity() * dt;
                }
                P = F * P * F.transpose();
                P.block<3, 3>(kRot, kRot).diagonal().array() += (frozen ? kFrozenRotQ : gyroQ) * dt;
                P.block<3, 3>(kPos, kPos).diagonal().array() += intQ * dt;
                P.block<3, 3>(kVel, kVel).diagonal().array() += (frozen ? kFrozenVelQ : accQ) * dt;
                // Nothing tells the biases apart while frozen.
                P.block<3, 3>(kBg, kBg).diagonal().array() += (frozen ? 0.0 : bgQ) * dt;
                P.block<3, 3>(kBa, kBa).diagonal().array() += (frozen ? 0.0 : baQ) * dt;
                P.block<3, 3>(kGrav, kGrav).diagonal().array() += kGravityWalk * kGravityWalk * dt;
            }
        } else if (dt > 0) {
            x.p += x.v * dt;
        }
        now = next;
        if (i + 1 < imu.size() && imu[i + 1].t <= now) ++i;
        poses.push_back({now, x.R, x.p});
    }
    stateTime = t;
    // Samples older than the state are no longer needed (one kept for the hold).
    while (imu.size() > 2 && imu[1].t < stateTime - 0.5) imu.pop_front();
    return poses;
}

// The operator carries the scanner: returns in a column below and around the
// sensor are the operator's own body, which moves with the sensor and would
// hold every estimate back to where the body was seen before.
std::vector<char> LioEstimator::bodyMask(const PointCloud& cloud, const Eigen::Isometry3d& T_wl, int threads) const {
    std::vector<char> usable(cloud.size(), 1);
    parallel_chunks(cloud.size(), threads, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            const Eigen::Vector3d d = T_wl.linear() * Eigen::Vector3d(cloud.points[i].head<3>());
            if (d.head<2>().norm() < 0.8 && d.z() < 0.6) usable[i] = 0;
        }
    });
    return usable;
}

int LioEstimator::planeCells(const Eigen::Vector3d& w, std::array<uint64_t, 8>& keys) const {
    // w's ivox cell and, along each axis where w lies near the cell's side,
    // the neighbour across that side.
    const double res = params.ivox_resolution, inv = 1.0 / res;
    const Eigen::Vector3d f = w * inv;
    Eigen::Vector3d step = Eigen::Vector3d::Zero();
    const double margin = std::min(0.5, kPlaneMargin * inv);
    for (int a = 0; a < 3; ++a) {
        const double in = f[a] - std::floor(f[a]);
        if (in < margin) step[a] = -res;
        else if (in > 1.0 - margin) step[a] = res;
    }
    int n = 0;
    for (int c = 0; c < 8; ++c) {
        if (((c & 1) && step.x() == 0) || ((c & 2) && step.y() == 0) || ((c & 4) && step.z() == 0)) continue;
        const Eigen::Vector3d at = w + Eigen::Vector3d(c & 1 ? step.x() : 0, c & 2 ? step.y() : 0, c & 4 ? step.z() : 0);
        keys[size_t(n++)] = gtsam_points::voxel_key(at, inv);
    }
    return n;
}

bool LioEstimator::nearestPlane(const Eigen::Vector3d& w, Plane& plane) const {
    std::array<uint64_t, 8> keys;
    const int nKeys = planeCells(w, keys);
    // The nearest points at least kPlaneSpacing apart: a dense map (fine
    // ivox settings) would otherwise give a patch too small for its normal to
    // stand out of the range noise.
    struct Candidate {
        double d2;
        uint32_t id;  // the cell's place in `cells` times kCellPoints, plus the point's in the cell
    };
    std::array<const Cell*, 8> cells;
    alignas(16) double d2s[8][kCellPoints];
    int nCells = 0;
    // Taken nearest first, ring by ring as far as the choice reaches: five
    // points kPlaneSpacing apart usually lie within the first ring, and a
    // dense map holds hundreds of candidates. The first ring is told apart as
    // the distances are computed, the later ones only when reached.
    constexpr double kFirstRing = 2.0 * kPlaneSpacing;
    constexpr size_t kScanned = 64;  // rings up to this size are scanned, larger ones heaped
    std::array<Candidate, 8 * kCellPoints> ring;
    size_t inRing = 0;
    for (int c = 0; c < nKeys; ++c) {
        const Cell* cell = ivox.find(keys[size_t(c)]);
        if (!cell) continue;
        double* d2 = d2s[nCells];
        const int n = cell->count;
        for (int j = 0; j < n; ++j) {
            const double dx = cell->x[j] - w.x(), dy = cell->y[j] - w.y(), dz = cell->z[j] - w.z();
            d2[j] = dx * dx + dy * dy + dz * dz;
        }
        // Every point written, only those of the first ring kept: no branch to mispredict.
        for (int j = 0; j < n; ++j) {
            ring[inRing] = {d2[j], uint32_t(nCells * kCellPoints + j)};
            inRing += d2[j] < kFirstRing * kFirstRing;
        }
        cells[size_t(nCells++)] = cell;
    }
    const auto nearer = [](const Candidate& a, const Candidate& b) { return a.d2 < b.d2 || (a.d2 == b.d2 && a.id < b.id); };
    const auto pointOf = [&](uint32_t id) { return cells[id / kCellPoints]->point(int(id % kCellPoints)); };
    constexpr int kNear = 5;
    std::array<Eigen::Vector3d, kNear> best;
    std::array<const Eigen::Vector3d*, kNear> bestView{};
    int found = 0;
    // The later rings: from the first ring's edge to twice as far, then to kPlaneSearch.
    const double bounds[] = {0.0, kFirstRing * kFirstRing, 4.0 * kFirstRing * kFirstRing, kPlaneSearch * kPlaneSearch};
    for (int r = 0; r < 3 && found < kNear; ++r) {
        if (r > 0) {
            inRing = 0;
            for (int k = 0; k < nCells; ++k)
                for (int j = 0; j < cells[size_t(k)]->count; ++j) {
                    const double d2 = d2s[k][j];
                    if (d2 >= bounds[r] && d2 < bounds[r + 1]) ring[inRing++] = {d2, uint32_t(k * kCellPoints + j)};
                }
        }
        // Whether cand, the nearest left, is taken; true once kNear are.
        const auto take = [&](const Candidate& cand) {
            const Eigen::Vector3d q = pointOf(cand.id);
            bool close = false;
            for (int b = 0; b < found && !close; ++b) close = (best[size_t(b)] - q).squaredNorm() < kPlaneSpacing * kPlaneSpacing;
            if (close) return false;
            best[size_t(found)] = q;
            bestView[size_t(found)] = &cells[cand.id / kCellPoints]->views[cand.id % kCellPoints];
            return ++found == kNear;
        };
        if (inRing <= kScanned) {
            // A ring of a few dozen: the nearest left found by a scan without
            // a branch to mispredict. The ring is in id order, so the first of
            // equal distances is the lower id; a point taken out counts as
            // infinitely far.
            for (size_t left = inRing; left > 0; --left) {
                size_t m = 0;
                double md = ring[0].d2;
                for (size_t e = 1; e < inRing; ++e) {
                    const bool lt = ring[e].d2 < md;
                    md = lt ? ring[e].d2 : md;
                    m = lt ? e : m;
                }
                const Candidate cand = ring[m];
                ring[m].d2 = std::numeric_limits<double>::infinity();
                if (take(cand)) break;
            }
            continue;
        }
        // The outer rings hold dozens of points of which a few are taken:
        // a heap hands them out nearest first without sorting them all.
        const auto farther = [&](const Candidate& a, const Candidate& b) { return nearer(b, a); };
        const auto first = ring.begin(), end = ring.begin() + long(inRing);
        std::make_heap(first, end, farther);
        for (size_t left = inRing; left > 0; --left) {
            std::pop_heap(first, first + long(left), farther);
            if (take(ring[left - 1])) break;
        }
    }
    if (found < kNear) return false;
    Eigen::Vector3d c = Eigen::Vector3d::Zero(), view = Eigen::Vector3d::Zero();
    for (int k = 0; k < kNear; ++k) {
        c += best[size_t(k)];
        view += *bestView[size_t(k)];
    }
    c /= double(kNear);
    Eigen::Matrix3d C = Eigen::Matrix3d::Zero();
    for (int k = 0; k < kNear; ++k) {
        const Eigen::Vector3d d = best[size_t(k)] - c;
        C += d * d.transpose();
    }
    C /= double(kNear);
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es;
    es.computeDirect(C);
    // A patch, not a line of points, and flat within the range noise.
    if (es.eigenvalues()[1] < 4.0 * es.eigenvalues()[0] || es.eigenvalues()[1] < kPlaneSpread * kPlaneSpread) return false;
    plane.normal = es.eigenvectors().col(0);
    for (int k = 0; k < kNear; ++k)
        if (std::abs(plane.normal.dot(best[size_t(k)] - c)) > kPlaneThickness) return false;
    plane.centre = c;
    plane.var = es.eigenvalues()[0] + 1e-4;
    plane.view_along = plane.normal.dot(view) / double(kNear);
    return true;
}

Eigen::Isometry3d LioEstimator::lidarPose(const State& s) const {
    Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
    T.linear() = s.R;
    T.translation() = s.p;
    return T * T_imu_lidar;
}

// Each point's voxel at each level, looked up again only when the point
// moved into another one: the map holds still through the iterations.
struct LioEstimator::VoxelRef {
    uint64_t key = ~uint64_t(0);  // no voxel's key (they have 63 bits)
    const GaussianVoxelMap::Voxel* voxel = nullptr;
};

struct LioEstimator::RegistrationSweep {
    explicit RegistrationSweep(const PointCloud& cloud) : cloud(cloud) {}
    const PointCloud& cloud;
    std::vector<char> usable;
    size_t nUsable = 0;
    // Each point's own surface normal (its neighbours' covariance), 0 when not
    // flat. The covariances are regularised to planes, so that every estimated
    // one is flat: its normal is the one found as it was estimated.
    std::vector<Eigen::Vector3d> ownNormal;
    // The sweep's points in the IMU frame.
    std::vector<Eigen::Vector3d> inImu;
    std::vector<std::pair<size_t, size_t>> ranges;
    // Each point's local map plane, found again after the first steps.
    std::vector<Plane> planes;
    std::vector<char> hasPlane;
    std::vector<Eigen::Vector3d> matchedAt;  // where each point's plane was looked for
    std::vector<VoxelRef> voxelRefs;
};

struct LioEstimator::NormalEquations {
    struct Residual {
        Eigen::Matrix<double, 1, 6> J;
        double k, rn;
    };
    Eigen::Matrix<double, 6, 6> H = Eigen::Matrix<double, 6, 6>::Zero();
    Eigen::Matrix<double, 6, 1> b = Eigen::Matrix<double, 6, 1>::Zero();
    size_t matched = 0;
    // Kept to be weighed again when a direction turns out to be weak.
    std::vector<Residual> residuals;
    void add(const Eigen::Matrix<double, 1, 6>& J, double k, double rn) {
        H += k * J.transpose() * J;
        b += k * J.transpose() * rn;
        residuals.push_back({J, k, rn});
    }
};

// A sweep's point at the current estimate, and what its matches share.
struct LioEstimator::SweepPoint {
    SweepPoint(const Eigen::Matrix3d& R, const Eigen::Vector3d& inImu, const Eigen::Matrix4d& cov)
        : R(R), inImu(inImu), cov(cov) {}
    const Eigen::Matrix3d& R;
    const Eigen::Vector3d& inImu;
    const Eigen::Matrix4d& cov;
    Eigen::Vector3d w, toPoint, ownWorld;
    bool hasOwn = false;
    Eigen::Matrix3d Cq;
    bool haveCq = false;
    // The covariance only when a match needs it.
    const Eigen::Matrix3d& worldCov() {
        if (!haveCq) {
            Cq = R * cov.topLeftCorner<3, 3>() * R.transpose();
            haveCq = true;
        }
        return Cq;
    }
    Eigen::Matrix<double, 1, 6> jacobian(const Eigen::Vector3d& nrm) const {
        Eigen::Matrix<double, 1, 6> J;
        J.leftCols<3>() = -nrm.transpose() * R * skew(inImu);
        J.rightCols<3>() = nrm.transpose();
        return J;
    }
};

LioEstimator::RegistrationSweep LioEstimator::prepareSweep(const PointCloud& cloud,
                                                           const std::vector<Eigen::Vector3d>& normals,
                                                           const State& pred) const {
    RegistrationSweep s(cloud);
    s.usable = bodyMask(cloud, lidarPose(pred), params.num_threads);
    for (char c : s.usable) s.nUsable += size_t(c);
    s.ownNormal.assign(cloud.size(), Eigen::Vector3d::Zero());
    s.inImu.resize(cloud.size());
    parallel_chunks(cloud.size(), params.num_threads, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            s.ownNormal[i] = T_imu_lidar.linear() * normals[i];
            s.inImu[i] = T_imu_lidar * Eigen::Vector3d(cloud.points[i].head<3>());
        }
    });
    parallel_chunks(cloud.size(), 1, [&](size_t b, size_t e) { s.ranges.emplace_back(b, e); });
    s.planes.resize(cloud.size());
    s.hasPlane.assign(cloud.size(), 0);
    s.matchedAt.resize(cloud.size());
    s.voxelRefs.resize(cloud.size() * levels.size());
    return s;
}

std::vector<LioEstimator::NormalEquations> LioEstimator::matchSweep(RegistrationSweep& s, int iter) const {
    std::vector<NormalEquations> parts(s.ranges.size());
    for (size_t c = 0; c < s.ranges.size(); ++c) parts[c].residuals.reserve(s.ranges[c].second - s.ranges[c].first);
    const Eigen::Matrix3d R = x.R;
    const Eigen::Vector3d p = x.p;
    const Eigen::Vector3d sensor = lidarPose(x).translation();
    parallel_tasks(s.ranges.size(), params.num_threads, [&](size_t c) {
        NormalEquations& acc = parts[c];
        for (size_t i = s.ranges[c].first; i < s.ranges[c].second; ++i) {
            if (!s.usable[i]) continue;
            SweepPoint q(R, s.inImu[i], s.cloud.covs[i]);
            q.w = R * s.inImu[i] + p;
            // Shared by the point's plane and its voxels at every level: computed once.
            q.toPoint = (q.w - sensor).normalized();
            q.hasOwn = s.ownNormal[i].squaredNorm() > 0;
            q.ownWorld = q.hasOwn ? Eigen::Vector3d(R * s.ownNormal[i]) : Eigen::Vector3d::Zero();
            if (iter < kRematch && (iter == 0 || (q.w - s.matchedAt[i]).squaredNorm() > kRematchMove * kRematchMove)) {
                s.hasPlane[i] = nearestPlane(q.w, s.planes[i]);
                s.matchedAt[i] = q.w;
            }
            if (s.hasPlane[i] && planeResidual(s.planes[i], q, acc)) {
                ++acc.matched;
                continue;
            }
            if (voxelResiduals(&s.voxelRefs[i * levels.size()], q, acc)) ++acc.matched;
        }
    }, 1);
    return parts;
}

bool LioEstimator::planeResidual(const Plane& pl, SweepPoint& q, NormalEquations& acc) const {
    const Eigen::Vector3d& nrm = pl.normal;
    const double along = nrm.dot(q.toPoint);
    const double rn = nrm.dot(q.w - pl.centre);
    if ((std::abs(pl.view_along) > 0.2 && along * pl.view_along < 0) ||
        (q.hasOwn && std::abs(nrm.dot(q.ownWorld)) < kNormalAgreement) || !(std::abs(rn) <= kPlaneReach))
        return false;
    const double var = pl.var + nrm.dot(q.worldCov() * nrm);
    const double e = std::abs(rn) / std::sqrt(var);
    const double k = kPointShare / var / (1.0 + (e / kCauchy) * (e / kCauchy));
    acc.add(q.jacobian(nrm), k, rn);
    return true;
}

bool LioEstimator::voxelResiduals(VoxelRef* refs, SweepPoint& q, NormalEquations& acc) const {
    const double maxCorr2 = params.max_correspondence_distance * params.max_correspondence_distance;
    bool any = false;
    for (size_t l = 0; l < levels.size(); ++l) {
        const auto& level = levels[l];
        VoxelRef& ref = refs[l];
        if (const uint64_t key = level.key(q.w); key != ref.key) {
            ref.key = key;
            ref.voxel = level.lookup(key);
        }
        const auto* vox = ref.voxel;
        if (!vox || !vox->planar) continue;
        const double reach = std::min(kPlaneReach, 0.5 * level.resolution());
        if ((vox->mean - q.w).squaredNorm() > maxCorr2) continue;
        // Along a wall only the distance to the plane counts: the
        // in-plane pull towards the voxel's mean would hold the
        // estimate back in corridors.
        const Eigen::Vector3d& nrm = vox->normal;
        // A surface seen from the other side (the far face of a wall).
        const double along = nrm.dot(q.toPoint);
        if (std::abs(vox->view_along) > 0.2 && along * vox->view_along < 0) continue;
        if (q.hasOwn && std::abs(nrm.dot(q.ownWorld)) < kNormalAgreement) continue;
        const double rn = nrm.dot(q.w - vox->mean);
        // Another surface of the same voxel, not this one.
        if (std::abs(rn) > reach) continue;
        const double var = vox->normal_var + nrm.dot(q.worldCov() * nrm);
        const double e = std::abs(rn) / std::sqrt(var);
        // Cauchy: far residuals stop pulling at all.
        const double k = kPointShare / var / (1.0 + (e / kCauchy) * (e / kCauchy));
        acc.add(q.jacobian(nrm), k, rn);
        any = true;
    }
    return any;
}

LioEstimator::NormalEquations LioEstimator::sumEquations(const std::vector<NormalEquations>& parts) {
    NormalEquations total;
    for (const auto& a : parts) {
        total.H += a.H;
        total.b += a.b;
        total.matched += a.matched;
    }
    weakAxes = 0;
    if (const int weak = quarlis::weak_axes::weakTranslations(total.H.block<3, 3>(3, 3), weakAxis); weak > 0) {
        // The weak directions registered only by the surfaces facing them:
        // the prediction (the IMU) carries the rest of them.
        weakAxes = weak;
        total.H.setZero();
        total.b.setZero();
        for (const auto& a : parts)
            for (NormalEquations::Residual r : a.residuals) {
                r.J.rightCols<3>() = quarlis::weak_axes::facingPart(r.J.rightCols<3>().transpose(), weakAxis, weak).transpose();
                total.H += r.k * r.J.transpose() * r.J;
                total.b += r.k * r.J.transpose() * r.rn;
            }
    }
    return total;
}

bool LioEstimator::gaussNewtonStep(const State& pred, const Cov& infoPred, const NormalEquations& total, Cov& info) {
    // Gauss-Newton on the sweep's residuals and the prediction's prior.
    Eigen::Matrix<double, 18, 1> fromPred;
    const Eigen::AngleAxisd aa(pred.R.transpose() * x.R);
    fromPred << aa.angle() * aa.axis(), x.p - pred.p, x.v - pred.v, x.bg - pred.bg, x.ba - pred.ba, x.g - pred.g;
    info = infoPred;
    info.topLeftCorner<6, 6>() += total.H;
    Eigen::Matrix<double, 18, 1> rhs = -infoPred * fromPred;
    rhs.head<6>() -= total.b;
    const Eigen::Matrix<double, 18, 1> dx = info.ldlt().solve(rhs);
    if (!dx.allFinite()) return false;
    x.R = x.R * expSO3(dx.segment<3>(kRot));
    x.p += dx.segment<3>(kPos);
    x.v += dx.segment<3>(kVel);
    x.bg += dx.segment<3>(kBg);
    x.ba += dx.segment<3>(kBa);
    x.g += dx.segment<3>(kGrav);
    return !(dx.head<3>().norm() < 1e-5 && dx.segment<3>(kPos).norm() < 1e-4);
}

void LioEstimator::registration(RegistrationSweep& sweep) {
    const State pred = x;
    // A floor keeps states held fixed (fixed biases) invertible.
    const Cov infoPred = (P + 1e-12 * Cov::Identity()).inverse();
    lastFraction = 0;
    Cov info = infoPred;
    for (int iter = 0; iter < std::max(1, params.max_iterations); ++iter) {
        const NormalEquations total = sumEquations(matchSweep(sweep, iter));
        lastFraction = sweep.nUsable >= size_t(kMinPoints) ? double(total.matched) / double(sweep.nUsable) : 0.0;
        if (!gaussNewtonStep(pred, infoPred, total, info)) break;
    }
    P = info.inverse();
    P = 0.5 * (P + P.transpose());
}

void LioEstimator::updateMap(const PointCloud& cloud, const Eigen::Isometry3d& T_wl, long id, bool first) {
    const std::vector<char> usable = bodyMask(cloud, T_wl, 1);
    std::vector<int32_t> kept;
    for (size_t i = 0; i < usable.size(); ++i)
        if (usable[i]) kept.push_back(int32_t(i));
    // The kept points random_sampling would keep, by index (the sweep's covariances not copied).
    const double rate = first ? 1.0 : params.target_downsampling_rate;
    std::vector<int32_t> sampled;
    if (rate >= 0.99) {
        sampled = kept;
    } else {
        for (int32_t j : gtsam_points::random_sampling_indices(kept.size(), rate, mt)) sampled.push_back(kept[size_t(j)]);
    }
    const double inv = 1.0 / params.ivox_resolution;
    const double minD2 = params.ivox_min_dist * params.ivox_min_dist;
    // Seen again, a cell and its voxels stay in the map even when nothing new
    // is added: for every kept point, not only the sampled ones, since far and
    // sparse surfaces (a corridor's end walls and recesses, the only ones that
    // hold it along its axis) get a few points a sweep and would otherwise
    // leave the map while still in view. Neighbouring points mostly share
    // their cells: each is looked up once per run of them.
    std::vector<uint64_t> lastKeys(levels.size() + 1, ~uint64_t(0));
    for (int32_t index : kept) {
        const Eigen::Vector3d w = T_wl * Eigen::Vector3d(cloud.points[size_t(index)].head<3>());
        if (const uint64_t key = gtsam_points::voxel_key(w, inv); key != lastKeys[0]) {
            lastKeys[0] = key;
            if (Cell* c = ivox.find(key)) c->last = id;
        }
        for (size_t l = 0; l < levels.size(); ++l)
            if (const uint64_t key = levels[l].key(w); key != lastKeys[l + 1]) {
                lastKeys[l + 1] = key;
                levels[l].touch(key, id);
            }
    }
    for (int32_t index : sampled) {
        const Eigen::Vector3d w = T_wl * Eigen::Vector3d(cloud.points[size_t(index)].head<3>());
        auto& cell = ivox[gtsam_points::voxel_key(w, inv)];
        cell.last = id;  // a new cell; the others were kept above
        if (cell.count >= kCellPoints) continue;
        bool near = false;
        for (int j = 0; j < cell.count && !near; ++j) near = (cell.point(j) - w).squaredNorm() < minD2;
        if (near) continue;
        const Eigen::Vector3d view = (w - T_wl.translation()).normalized();
        cell.add(w, view);
        for (auto& level : levels) level.insert(w, id, view);
    }
    for (auto& level : levels) {
        if (id % 10 == 0) level.evict(id, params.lru_thresh);
        level.finalize();
    }
    if (id % 10 == 0)
        ivox.erase_if([&](const Cell& cell) { return id - cell.last > params.lru_thresh; });
}

void LioEstimator::finishMapUpdate() {
    if (mapUpdate.joinable()) mapUpdate.join();
    if (mapFailure) std::rethrow_exception(std::exchange(mapFailure, nullptr));
}

LioEstimator::~LioEstimator() {
    if (mapUpdate.joinable()) mapUpdate.join();
}

namespace {

// The sensor's IMU pose at t along the sweep's motion (held at its ends).
void poseAt(const std::vector<LioEstimator::Pose>& motion, double t, Eigen::Matrix3d& Rt, Eigen::Vector3d& pt) {
    size_t j = 0;
    while (j + 1 < motion.size() && motion[j + 1].t <= t) ++j;
    if (j + 1 >= motion.size() || t <= motion[j].t) {
        Rt = motion[j].R;
        pt = motion[j].p;
        return;
    }
    const double a = (t - motion[j].t) / std::max(1e-9, motion[j + 1].t - motion[j].t);
    Rt = Eigen::Quaterniond(motion[j].R).slerp(a, Eigen::Quaterniond(motion[j + 1].R)).toRotationMatrix();
    pt = (1 - a) * motion[j].p + a * motion[j + 1].p;
}

}  // namespace

std::vector<LioEstimator::Pose> LioEstimator::motionOver(double stamp, double tMax) {
    // Propagated on a copy: the state stays at the stamp.
    const State save = x;
    const double saveTime = stateTime;
    const auto saved = imu;
    const bool saveFreeze = inFreeze, saveSince = frozeSinceFrame;
    const Eigen::Vector3d saveRate = frozenRate;
    std::vector<Pose> motion = propagate(stamp + tMax, false);
    x = save;
    stateTime = saveTime;
    imu = saved;
    inFreeze = saveFreeze;
    frozeSinceFrame = saveSince;
    frozenRate = saveRate;
    return motion;
}

std::shared_ptr<PointCloud> LioEstimator::deskew(const PreprocessedFrame& in, const std::vector<double>& times,
                                                 const std::vector<Pose>& motion, double stamp, const State& pred) const {
    const Eigen::Isometry3d T_lw_pred = lidarPose(pred).inverse();
    auto cloud = std::make_shared<PointCloud>();
    const size_t n = in.size();
    cloud->points.resize(n);
    cloud->times = times;
    cloud->intensities = in.intensities;
    // A point's move depends on its time alone: each chunk finds its own.
    parallel_chunks(n, params.num_threads, [&](size_t b, size_t e) {
        double lastT = std::nan("");
        Eigen::Isometry3d move = Eigen::Isometry3d::Identity();
        for (size_t i = b; i < e; ++i) {
            const double t = i < times.size() ? times[i] : 0.0;
            if (!(t == lastT)) {
                Eigen::Isometry3d Tt = Eigen::Isometry3d::Identity();
                Eigen::Matrix3d Rt;
                Eigen::Vector3d pt;
                poseAt(motion, stamp + t, Rt, pt);
                Tt.linear() = Rt;
                Tt.translation() = pt;
                move = T_lw_pred * Tt * T_imu_lidar;
                lastT = t;
            }
            cloud->points[i] << move * Eigen::Vector3d(in.points[i].head<3>()), 1.0;
        }
    });
    return cloud;
}

std::vector<Eigen::Vector3d> LioEstimator::estimateCovariances(const PreprocessedFrame& in, PointCloud& cloud) const {
    std::vector<int> neighbors = in.neighbors;
    int k = in.k_neighbors;
    if (k <= 0 || neighbors.size() < cloud.size() * size_t(k)) {
        k = 10;
        neighbors = knn_neighbors(cloud.points, k, params.num_threads);
    }
    std::vector<Eigen::Vector3d> normals;
    cloud.covs = estimate_covariances(cloud.points, neighbors, k, params.num_threads, &normals);
    return normals;
}

void LioEstimator::registerOrHold(RegistrationSweep* sweep, const State& pred, const Cov& Ppred) {
    if (sweep) {
        registration(*sweep);
    } else {
        lastFraction = 0;
    }
    // Lost: too few matches, or a correction no walk allows. The prediction stands.
    if ((lastFraction < kLostFraction || (x.p - pred.p).norm() > kMaxJump)) {
        ++lostRun;
        x = pred;
        P = Ppred;
    } else {
        lostRun = 0;
    }
}

void LioEstimator::followFreeze(double stamp, bool first) {
    // Through a freeze, the turn rate comes from the registered attitudes.
    if (frozeSinceFrame && !first && stamp > lastFrameTime) {
        const Eigen::AngleAxisd turn(lastFrameR.transpose() * x.R);
        frozenRate = turn.angle() * turn.axis() / (stamp - lastFrameTime);
    }
    frozeSinceFrame = false;
    lastFrameR = x.R;
    lastFrameTime = stamp;
}

void LioEstimator::checkDivergence(double stamp) const {
    if (!x.R.allFinite() || !x.p.allFinite() || !x.v.allFinite() || !P.allFinite())
        throw std::runtime_error(fmt("VARU : estimation divergée à %.2f s (état non fini)", stamp));
    if (x.v.norm() > kMaxSpeed)
        throw std::runtime_error(fmt("VARU : estimation divergée (vitesse invraisemblable de %.1f m/s à %.2f s)",
                                     x.v.norm(), stamp));
    if (lostRun >= kLostRun)
        throw std::runtime_error(fmt("VARU : estimation divergée (recalage perdu sur %.0f images, jusqu'à %.2f s)",
                                     double(lostRun), stamp));
}

EstimationFrame::ConstPtr LioEstimator::windowFrame(const std::shared_ptr<PointCloud>& cloud, long id, double stamp,
                                                    std::vector<EstimationFrame::ConstPtr>& marginalized) {
    Eigen::Isometry3d T_wi = Eigen::Isometry3d::Identity();
    T_wi.linear() = x.R;
    T_wi.translation() = x.p;
    auto f = std::make_shared<EstimationFrame>();
    f->id = id;
    f->stamp = stamp;
    f->T_lidar_imu = params.T_lidar_imu;
    f->T_world_lidar = T_wi * T_imu_lidar;
    f->T_world_imu = T_wi;
    f->v_world_imu = x.v;
    f->imu_bias << x.ba, x.bg;
    f->degenerate_axes = weakAxes;
    if (weakAxes > 0) f->degenerate_axis = weakAxis.col(0);
    // The preprocessed sweep is not kept (raw_frame): nothing reads it once
    // registered, and the window would hold five seconds of raw sweeps.
    f->frame = cloud;
    window.push_back(f);
    while (!window.empty() && stamp - window.front()->stamp > params.smoother_lag) {
        marginalized.push_back(window.front());
        window.pop_front();
    }
    return f;
}

EstimationFrame::ConstPtr LioEstimator::insert_frame(const PreprocessedFrame::Ptr& in,
                                                     std::vector<EstimationFrame::ConstPtr>& marginalized) {
    const double stamp = in->stamp;
    if (!initialised) initialise(stamp);
    propagate(stamp, true);
    const State pred = x;
    const Cov Ppred = P;

    std::vector<double> times(in->times);
    for (double& t : times)
        if (t > 1e6) t -= stamp;  // absolute point times
    double tMax = 0;
    for (double t : times) tMax = std::max(tMax, t);
    // Each point moved from the sensor pose at its own time to the one at the stamp.
    const auto cloud = deskew(*in, times, motionOver(stamp, tMax), stamp, pred);
    const std::vector<Eigen::Vector3d> normals = estimateCovariances(*in, *cloud);
    const bool first = nextId == 0;
    // The registration's set-up reads the sweep and the prediction, not the
    // map: it too runs beside the sweep before's map update.
    std::optional<RegistrationSweep> prepared;
    if (!first && cloud->size() >= size_t(kMinPoints)) prepared.emplace(prepareSweep(*cloud, normals, pred));

    finishMapUpdate();
    // The sweep before served its registration and its map update: its
    // covariances go, unless it has already left the window for the stages after.
    if (lastCloud && !window.empty() && window.back()->frame.get() == lastCloud.get())
        Matrices4d().swap(lastCloud->covs);
    lastCloud = cloud;
    weakAxes = 0;
    if (!first) registerOrHold(prepared ? &*prepared : nullptr, pred, Ppred);
    followFreeze(stamp, first);
    checkDivergence(stamp);

    // Map update: a share of the sweep (all of the first) thinned in the ivox
    // grid, beside the next sweep's preparation, which does not read the map.
    const long id = nextId++;
    const Eigen::Isometry3d T_wl = lidarPose(x);
    mapUpdate = std::thread([this, cloud, T_wl, id, first] {
        try {
            updateMap(*cloud, T_wl, id, first);
        } catch (...) {
            mapFailure = std::current_exception();
        }
    });
    auto f = windowFrame(cloud, id, stamp, marginalized);
    logger()->debug("odométrie : trame {} à {:.3f}, {} points, recalage {:.2f}", id, stamp, cloud->size(), lastFraction);
    return f;
}

std::vector<EstimationFrame::ConstPtr> LioEstimator::remaining() {
    finishMapUpdate();
    std::vector<EstimationFrame::ConstPtr> out(window.begin(), window.end());
    window.clear();
    return out;
}

}  // namespace varu

#include "platform/varu/lio.h"

#include <Eigen/Eigenvalues>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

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
constexpr double kMaxJump = 0.3;  // metres a registration may move the prediction in one sweep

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

void GaussianVoxelMap::touch(const Eigen::Vector3d& p, long frame) {
    auto it = voxels_.find(key(p));
    if (it != voxels_.end()) it->second.last = frame;
}

const GaussianVoxelMap::Voxel* GaussianVoxelMap::lookup(const Eigen::Vector3d& p) const {
    auto it = voxels_.find(key(p));
    if (it == voxels_.end() || it->second.count < 5) return nullptr;
    return &it->second;
}

void GaussianVoxelMap::finalize() {
    for (auto& [k, v] : voxels_) {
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
    for (auto it = voxels_.begin(); it != voxels_.end();) {
        if (now - it->second.last > frames)
            it = voxels_.erase(it);
        else
            ++it;
    }
}

LioEstimator::LioEstimator(const OdometryEstimationCPUParams& prm) : params(prm) {
    T_imu_lidar = params.T_lidar_imu.inverse();
    double res = params.vgicp_resolution;
    for (int l = 0; l < std::max(1, params.vgicp_voxelmap_levels); ++l) {
        levels.emplace_back(res);
        res *= params.vgicp_voxelmap_scaling_factor;
    }
}

void LioEstimator::insert_imu(double stamp, const Eigen::Vector3d& acc, const Eigen::Vector3d& gyro) {
    if (!imu.empty() && stamp <= imu.back().t) return;  // out of order or repeated
    imu.push_back({stamp, acc, gyro});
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
    if (!params.fix_imu_bias && gyro.norm() < 0.03 && spread < 0.3) bg = gyro;
    // World +z against gravity: the mean specific force points up.
    R = Eigen::Quaterniond::FromTwoVectors(acc.normalized(), Eigen::Vector3d::UnitZ()).toRotationMatrix();
    p.setZero();
    v.setZero();
    stateTime = t;
    initialised = true;
    logger()->info("odométrie : gravité {:.3f} m/s² (échelle {:.3f}), biais gyro {:.4f} {:.4f} {:.4f}", gravity,
                   accScale, bg.x(), bg.y(), bg.z());
}

std::vector<LioEstimator::Pose> LioEstimator::propagate(double t) {
    std::vector<Pose> poses;
    poses.push_back({stateTime, R, p});
    if (t <= stateTime) return poses;
    const Eigen::Vector3d g(0, 0, -gravity);
    // The sample in force at the state time: the last one at or before it.
    size_t i = 0;
    while (i + 1 < imu.size() && imu[i + 1].t <= stateTime) ++i;
    double now = stateTime;
    while (now < t) {
        const Imu* s = imu.empty() ? nullptr : &imu[i];
        double next = t;
        if (i + 1 < imu.size() && imu[i + 1].t < t) next = std::max(now, imu[i + 1].t);
        const double dt = next - now;
        if (s && dt > 0) {
            const Eigen::Vector3d w = s->gyro - bg;
            const Eigen::Vector3d a = R * (s->acc * accScale - ba) + g;
            p += v * dt + 0.5 * a * dt * dt;
            v += a * dt;
            R = R * expSO3(w * dt);
        } else if (dt > 0) {
            p += v * dt;
        }
        now = next;
        if (i + 1 < imu.size() && imu[i + 1].t <= now) ++i;
        poses.push_back({now, R, p});
    }
    stateTime = t;
    // Samples older than the state are no longer needed (one kept for the hold).
    while (imu.size() > 2 && imu[1].t < stateTime - 0.5) imu.pop_front();
    return poses;
}

// The operator carries the scanner: returns in a column below and around the
// sensor are the operator's own body, which moves with the sensor and would
// hold every estimate back to where the body was seen before.
std::vector<char> LioEstimator::bodyMask(const PointCloud& cloud, const Eigen::Isometry3d& T_wl) const {
    std::vector<char> usable(cloud.size(), 1);
    for (size_t i = 0; i < cloud.size(); ++i) {
        const Eigen::Vector3d d = T_wl.linear() * Eigen::Vector3d(cloud.points[i].head<3>());
        if (d.head<2>().norm() < 0.8 && d.z() < 0.6) usable[i] = 0;
    }
    return usable;
}

Eigen::Isometry3d LioEstimator::registration(const PointCloud& cloud, const Eigen::Isometry3d& guess) {
    const std::vector<char> usable = bodyMask(cloud, guess);
    Eigen::Isometry3d T = guess;
    const double maxCorr2 = params.max_correspondence_distance * params.max_correspondence_distance;
    const double huber = 3.0;
    lastFraction = 0;
    for (int iter = 0; iter < std::max(1, params.max_iterations); ++iter) {
        struct Acc {
            Eigen::Matrix<double, 6, 6> H = Eigen::Matrix<double, 6, 6>::Zero();
            Eigen::Matrix<double, 6, 1> b = Eigen::Matrix<double, 6, 1>::Zero();
            size_t matched = 0;
        };
        const size_t n = cloud.size();
        std::vector<Acc> parts(64);
        std::vector<std::pair<size_t, size_t>> ranges;
        parallel_chunks(n, 1, [&](size_t b, size_t e) { ranges.emplace_back(b, e); });
        parts.resize(ranges.size());
        parallel_tasks(ranges.size(), params.num_threads, [&](size_t c) {
            {
                Acc& acc = parts[c];
                for (size_t i = ranges[c].first; i < ranges[c].second; ++i) {
                    if (!usable[i]) continue;
                    const Eigen::Vector3d q = cloud.points[i].head<3>();
                    const Eigen::Vector3d w = T * q;
                    const Eigen::Matrix3d Cq = T.linear() * cloud.covs[i].topLeftCorner<3, 3>() * T.linear().transpose();
                    bool any = false;
                    for (const auto& level : levels) {
                        const auto* vox = level.lookup(w);
                        const double reach = 0.5 * level.resolution();
                        if (!vox) continue;
                        const Eigen::Vector3d r = vox->mean - w;
                        if (r.squaredNorm() > maxCorr2) continue;
                        if (vox->planar) {
                            // Along a wall only the distance to the plane counts: the
                            // in-plane pull towards the voxel's mean would hold the
                            // estimate back in corridors.
                            const Eigen::Vector3d& nrm = vox->normal;
                            // A surface seen from the other side (the far face of a wall).
                            const double along = nrm.dot((w - T.translation()).normalized());
                            if (std::abs(vox->view_along) > 0.2 && along * vox->view_along < 0) continue;
                            const double rn = nrm.dot(r);
                            // Another surface of the same voxel, not this one.
                            if (std::abs(rn) > reach) continue;
                            const double var = vox->normal_var + nrm.dot(Cq * nrm);
                            const double e = std::abs(rn) / std::sqrt(var);
                            // Cauchy: far residuals stop pulling at all.
                            const double k = 1.0 / (1.0 + (e / huber) * (e / huber));
                            Eigen::Matrix<double, 1, 6> J;
                            J.leftCols<3>() = nrm.cross(w).transpose();
                            J.rightCols<3>() = -nrm.transpose();
                            acc.H += (k * kPointShare / var) * J.transpose() * J;
                            acc.b += (k * kPointShare / var) * J.transpose() * rn;
                            any = true;
                            continue;
                        }
                        // Voxels that are not flat would pull each point towards
                        // their mean and hold the estimate back along corridors.
                    }
                    if (any) ++acc.matched;
                }
            }
        });
        Acc total;
        for (const auto& a : parts) {
            total.H += a.H;
            total.b += a.b;
            total.matched += a.matched;
        }
        lastFraction = n ? double(total.matched) / double(n) : 0.0;
        // A weak prior on the IMU prediction holds directions the scene leaves free.
        const Eigen::Matrix3d dR = T.linear() * guess.linear().transpose();
        const Eigen::AngleAxisd aa(dR);
        const Eigen::Vector3d dRot = aa.angle() * aa.axis();
        const Eigen::Vector3d dPos = T.translation() - guess.translation();
        const double sRot = 0.005 + params.imu_gyro_noise * 0.1, sPos = 0.02 + params.imu_acc_noise * 0.1 + params.imu_int_noise;
        Eigen::Matrix<double, 6, 1> prior;
        prior << Eigen::Vector3d::Constant(1.0 / (sRot * sRot)), Eigen::Vector3d::Constant(1.0 / (sPos * sPos));
        total.H.diagonal() += prior;
        total.b.head<3>() += prior.head<3>().cwiseProduct(dRot);
        total.b.tail<3>() += prior.tail<3>().cwiseProduct(dPos);
        const Eigen::Matrix<double, 6, 1> dx = total.H.ldlt().solve(-total.b);
        if (!dx.allFinite()) break;
        Eigen::Isometry3d step = Eigen::Isometry3d::Identity();
        step.linear() = expSO3(dx.head<3>());
        step.translation() = dx.tail<3>();
        T = step * T;
        if (dx.head<3>().norm() < 1e-5 && dx.tail<3>().norm() < 1e-4) break;
    }
    return T;
}

EstimationFrame::ConstPtr LioEstimator::insert_frame(const PreprocessedFrame::Ptr& in,
                                                     std::vector<EstimationFrame::ConstPtr>& marginalized) {
    const double stamp = in->stamp;
    if (!initialised) initialise(stamp);
    const double prevTime = stateTime;
    const Eigen::Matrix3d Rprev = R;
    propagate(stamp);
    const Eigen::Matrix3d Rpred = R;
    const Eigen::Vector3d ppred = p;

    // The motion over the sweep, from the state at the stamp on a copy.
    std::vector<double> times(in->times);
    for (double& t : times)
        if (t > 1e6) t -= stamp;  // absolute point times
    double tMax = 0, tMin = 0;
    for (double t : times) tMax = std::max(tMax, t), tMin = std::min(tMin, t);
    std::vector<Pose> motion;
    {
        const auto save = std::make_tuple(R, p, v, stateTime);
        const auto saved = imu;
        motion = propagate(stamp + tMax);
        std::tie(R, p, v, stateTime) = save;
        imu = saved;
    }
    auto poseAt = [&](double t, Eigen::Matrix3d& Rt, Eigen::Vector3d& pt) {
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
    };

    Eigen::Isometry3d T_wi = Eigen::Isometry3d::Identity();
    T_wi.linear() = Rpred;
    T_wi.translation() = ppred;
    const Eigen::Isometry3d T_wl_pred = T_wi * T_imu_lidar;
    const Eigen::Isometry3d T_lw_pred = T_wl_pred.inverse();

    // Deskew: each point moved from the sensor pose at its own time to the one at the stamp.
    auto cloud = std::make_shared<PointCloud>();
    const size_t n = in->size();
    cloud->points.resize(n);
    cloud->times = times;
    cloud->intensities = in->intensities;
    double lastT = std::nan("");
    Eigen::Isometry3d move = Eigen::Isometry3d::Identity();
    for (size_t i = 0; i < n; ++i) {
        const double t = i < times.size() ? times[i] : 0.0;
        if (!(t == lastT)) {
            Eigen::Isometry3d Tt = Eigen::Isometry3d::Identity();
            Eigen::Matrix3d Rt;
            Eigen::Vector3d pt;
            poseAt(stamp + t, Rt, pt);
            Tt.linear() = Rt;
            Tt.translation() = pt;
            move = T_lw_pred * Tt * T_imu_lidar;
            lastT = t;
        }
        cloud->points[i] << move * Eigen::Vector3d(in->points[i].head<3>()), 1.0;
    }
    std::vector<int> neighbors = in->neighbors;
    int k = in->k_neighbors;
    if (k <= 0 || neighbors.size() < n * size_t(k)) {
        k = 10;
        neighbors = knn_neighbors(cloud->points, k, params.num_threads);
    }
    cloud->covs = estimate_covariances(cloud->points, neighbors, k, params.num_threads);

    Eigen::Isometry3d T_wl = T_wl_pred;
    const bool first = nextId == 0;
    if (!first) {
        if (n >= size_t(kMinPoints)) {
            T_wl = registration(*cloud, T_wl_pred);
        } else {
            lastFraction = 0;
        }
        if (lastFraction < kLostFraction || (T_wl.translation() - T_wl_pred.translation()).norm() > kMaxJump) {
            ++lostRun;
            T_wl = T_wl_pred;
        } else {
            lostRun = 0;
        }
    }
    const Eigen::Isometry3d T_wi_new = T_wl * params.T_lidar_imu;
    const double dt = stamp - prevTime;
    if (!first && dt > 1e-3) {
        const Eigen::Vector3d dp = T_wi_new.translation() - ppred;
        v += 0.3 * dp / dt;
        if (!params.fix_imu_bias) {
            const Eigen::AngleAxisd aa(T_wi_new.linear() * Rpred.transpose());
            const Eigen::Vector3d wBody = Rpred.transpose() * (aa.angle() * aa.axis());
            bg -= 0.05 * wBody / dt;
        }
    }
    R = T_wi_new.linear();
    p = T_wi_new.translation();
    (void)Rprev;

    const double rel = stamp - (window.empty() ? stamp : window.front()->stamp);
    (void)rel;
    if (!R.allFinite() || !p.allFinite() || !v.allFinite())
        throw std::runtime_error(fmt("VARU : estimation divergée à %.2f s (état non fini)", stamp));
    if (v.norm() > kMaxSpeed)
        throw std::runtime_error(fmt("VARU : estimation divergée (vitesse invraisemblable de %.1f m/s à %.2f s)",
                                     v.norm(), stamp));
    if (lostRun >= kLostRun)
        throw std::runtime_error(fmt("VARU : estimation divergée (recalage perdu sur %.0f images, jusqu'à %.2f s)",
                                     double(lostRun), stamp));

    // Map update: a share of the sweep (all of the first) thinned in the ivox grid.
    const long id = nextId++;
    {
        const std::vector<char> usable = bodyMask(*cloud, T_wl);
        std::vector<int32_t> kept;
        for (size_t i = 0; i < usable.size(); ++i)
            if (usable[i]) kept.push_back(int32_t(i));
        auto sampled = gtsam_points::random_sampling(gtsam_points::sample(*cloud, kept),
                                                     first ? 1.0 : params.target_downsampling_rate, mt);
        const double inv = 1.0 / params.ivox_resolution;
        const double minD2 = params.ivox_min_dist * params.ivox_min_dist;
        for (const auto& q : sampled->points) {
            const Eigen::Vector3d w = T_wl * Eigen::Vector3d(q.head<3>());
            auto& cell = ivox[gtsam_points::voxel_key(w, inv)];
            cell.last = id;
            // Seen again: the voxels stay in the map even when nothing new is added.
            for (auto& level : levels) level.touch(w, id);
            if (cell.points.size() >= 30) continue;
            bool near = false;
            for (const auto& m : cell.points)
                if ((m - w).squaredNorm() < minD2) {
                    near = true;
                    break;
                }
            if (near) continue;
            cell.points.push_back(w);
            const Eigen::Vector3d view = (w - T_wl.translation()).normalized();
            for (auto& level : levels) level.insert(w, id, view);
        }
        for (auto& level : levels) {
            if (id % 10 == 0) level.evict(id, params.lru_thresh);
            level.finalize();
        }
        if (id % 10 == 0)
            for (auto it = ivox.begin(); it != ivox.end();)
                it = id - it->second.last > params.lru_thresh ? ivox.erase(it) : std::next(it);
    }

    auto f = std::make_shared<EstimationFrame>();
    f->id = id;
    f->stamp = stamp;
    f->T_lidar_imu = params.T_lidar_imu;
    f->T_world_lidar = T_wl;
    f->T_world_imu = T_wi_new;
    f->v_world_imu = v;
    f->imu_bias << ba, bg;
    f->raw_frame = in;
    f->frame = cloud;
    window.push_back(f);
    while (!window.empty() && stamp - window.front()->stamp > params.smoother_lag) {
        marginalized.push_back(window.front());
        window.pop_front();
    }
    logger()->debug("odométrie : trame {} à {:.3f}, {} points, recalage {:.2f}", id, stamp, n, lastFraction);
    return f;
}

std::vector<EstimationFrame::ConstPtr> LioEstimator::remaining() {
    std::vector<EstimationFrame::ConstPtr> out(window.begin(), window.end());
    window.clear();
    return out;
}

}  // namespace varu

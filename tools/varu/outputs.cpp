/*
 * Turns poses into text lines and gets them onto disk, for two trajectories. The running one goes
 * line by line through TumWriter, which buffers and throws when a write, flush or close fails; the
 * optimised one is built whole in memory from the sub-maps and written in one step. Both take
 * their lines from poseLine, which shares its layout with the live stream and gets its rotation
 * from quaternionOf.
 */
#include "tools/varu/outputs.h"

#include <cmath>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/numfmt.h"

namespace gorran {

Eigen::Vector4d quaternionOf(const Eigen::Matrix3d& m) {
    double q[3];
    double w;
    double t = m.trace();
    if (t > 0) {
        t = std::sqrt(t + 1.0);
        w = 0.5 * t;
        t = 0.5 / t;
        q[0] = (m(2, 1) - m(1, 2)) * t;
        q[1] = (m(0, 2) - m(2, 0)) * t;
        q[2] = (m(1, 0) - m(0, 1)) * t;
    } else {
        // With a trace of 0 or less, works from the largest diagonal entry, which for a rotation
        // keeps the value under the root at 1 or more and the divisor away from zero. A half turn
        // about z has the diagonal (-1, -1, 1): i is 2, t is 2, and the result is (0, 0, 1, 0).
        int i = 0;
        if (m(1, 1) > m(0, 0)) i = 1;
        if (m(2, 2) > m(i, i)) i = 2;
        const int j = (i + 1) % 3;
        const int k = (j + 1) % 3;
        t = std::sqrt(m(i, i) - m(j, j) - m(k, k) + 1.0);
        q[i] = 0.5 * t;
        t = 0.5 / t;
        w = (m(k, j) - m(j, k)) * t;
        q[j] = (m(j, i) + m(i, j)) * t;
        q[k] = (m(k, i) + m(i, k)) * t;
    }
    return {q[0], q[1], q[2], w};
}

namespace {

std::string poseText(double t, const Eigen::Isometry3d& pose, int timeDigits, int posDigits, int rotDigits) {
    const Eigen::Vector3d p = pose.translation();
    const Eigen::Vector4d q = quaternionOf(pose.linear());
    std::string s = talvex::formatFixed(t, timeDigits);
    for (int i = 0; i < 3; ++i) {
        s += ' ';
        s += talvex::formatFixed(p[i], posDigits);
    }
    for (int i = 0; i < 4; ++i) {
        s += ' ';
        s += talvex::formatFixed(q[i], rotDigits);
    }
    s += '\n';
    return s;
}

}  // namespace

std::string poseLine(double t, const Eigen::Isometry3d& pose) { return poseText(t, pose, 6, 6, 6); }

std::string liveLine(double t, const Eigen::Isometry3d& pose) {
    std::string s = "P ";
    s += poseText(t, pose, 6, 4, 5);
    return s;
}

TumWriter::TumWriter(const std::string& path) : path_(path) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) throw TrajectoryWriteError(path);
    // setvbuf must come before the first write to the stream, so the header goes after it.
    static_cast<void>(std::setvbuf(file_, nullptr, _IOFBF, 1u << 20));
    write(kTumHeader);
}

TumWriter::~TumWriter() {
    if (file_) std::fclose(file_);
}

void TumWriter::write(const std::string& line) {
    if (!file_ || std::fwrite(line.data(), 1, line.size(), file_) != line.size()) throw TrajectoryWriteError(path_);
}

void TumWriter::flush() {
    if (!file_ || std::fflush(file_) != 0) throw TrajectoryWriteError(path_);
}

// The stream is closed even when the flush failed, and file_ is cleared before the throw so that
// the destructor does not close it again.
void TumWriter::close() {
    if (!file_) throw TrajectoryWriteError(path_);
    const bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok || !closed) throw TrajectoryWriteError(path_);
}

void TumWriter::flushQuietly() {
    if (file_) std::fflush(file_);
}

std::string optimisedLines(const std::vector<varu::SubMap::ConstPtr>& submaps, size_t* count) {
    std::string text = kOptHeader;
    size_t lines = 0;
    for (const auto& m : submaps) {
        // The size test also keeps the middle index in range: it is taken from frames but used on
        // odom_frames.
        if (!m || m->odom_frames.empty() || m->odom_frames.size() < m->frames.size()) continue;
        const auto& middle = m->odom_frames[m->frames.size() / 2];
        if (!middle) continue;
        // inverse of a rigid transform [R | p] is [R^T | -R^T p]
        const Eigen::Matrix3d Rt = middle->T_world_imu.linear().transpose();
        Eigen::Isometry3d inv = Eigen::Isometry3d::Identity();
        inv.linear() = Rt;
        inv.translation() = -Rt * middle->T_world_imu.translation();
        // Takes odometry poses to optimised ones: applied to the middle frame it gives
        // T_world_origin.
        const Eigen::Isometry3d correction = m->T_world_origin * inv;
        for (const auto& f : m->odom_frames) {
            if (!f) continue;
            text += poseLine(f->stamp, correction * f->T_world_imu);
            ++lines;
        }
    }
    if (count) *count = lines;
    return text;
}

std::optional<size_t> writeOptimised(const std::string& path, const std::vector<varu::SubMap::ConstPtr>& submaps) {
    size_t count = 0;
    const std::string text = optimisedLines(submaps, &count);
    if (!talvex::writeFileAtomically(path, text)) return std::nullopt;
    return count;
}

}  // namespace gorran

/*
 * Turns a stream of odometry frames into a list of stations. update extends the open candidate, or
 * closes it and starts another at the current frame; garde then stores a sample of that frame's
 * points. cloture judges the candidate with fitRigidRotation and turnClosure, fed from the buffers
 * filled since demarre, and records it, logs a refusal or drops it silently. cloture must be
 * called once after the last frame, or the open candidate is never judged, and report comes last
 * because it reads the finished stations and press claims.
 */
#include "tools/varu/station_det.h"

#include <Eigen/Cholesky>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/numfmt.h"
#include "tools/varu/text.h"

namespace gorran {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Sums rather than a mean, so points can be added one by one. A cell is created by its first
// point, so count is at least 1 when turnClosure divides by it.
struct Cell {
    float sx = 0, sy = 0, sz = 0;
    int32_t count = 0;
};

// Packs the low 21 bits of each index, x lowest. Negative indices keep their two's complement
// bits, so -1 becomes 0x1FFFFF. Keys are unique over 2^21 cells per axis, about 20.97 km at 1 cm;
// cells further apart can share a key.
uint64_t cellKey(int32_t ix, int32_t iy, int32_t iz) {
    return (uint64_t(uint32_t(ix)) & 0x1FFFFF) | (uint64_t(uint32_t(iy)) & 0x1FFFFF) << 21 |
           (uint64_t(uint32_t(iz)) & 0x1FFFFF) << 42;
}

// Floor, not a plain cast: -0.005 m gives -1, where truncation would give 0 and make the cell
// around zero twice as wide.
int32_t cellIndex(float v) { return int32_t(std::floor(double(v) / 0.01)); }

}  // namespace

// The result lies in [-pi, pi] and jumps at the ends, so a difference of two headings has to be
// wrapped, as update does.
double headingOf(const Eigen::Isometry3d& pose) {
    const Eigen::Matrix3d R = pose.linear();
    return std::atan2(R(1, 0), R(0, 0));
}

// Accumulates the normal equations for u = (cx, cy, ax, ay) and solves the 4x4 system. Heights are
// ignored, surplus entries of the longer vector are dropped, and empty input returns a zero fit.
// The headings must vary: with a single heading, centre and arm cannot be told apart.
RigidFit fitRigidRotation(const std::vector<Eigen::Vector3d>& positions, const std::vector<double>& headings) {
    RigidFit fit;
    const size_t n = std::min(positions.size(), headings.size());
    if (n == 0) return fit;
    Eigen::Matrix4d AtA = Eigen::Matrix4d::Zero();
    Eigen::Vector4d Atb = Eigen::Vector4d::Zero();
    for (size_t i = 0; i < n; ++i) {
        const double c = std::cos(headings[i]), s = std::sin(headings[i]);
        // One row per coordinate: x = cx + c*ax - s*ay and y = cy + s*ax + c*ay.
        const Eigen::Vector4d rx(1, 0, c, -s), ry(0, 1, s, c);
        AtA += rx * rx.transpose() + ry * ry.transpose();
        Atb += rx * positions[i].x() + ry * positions[i].y();
    }
    const Eigen::Vector4d u = AtA.ldlt().solve(Atb);
    fit.centre = u.head<2>();
    fit.arm = u.tail<2>();
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double c = std::cos(headings[i]), s = std::sin(headings[i]);
        const Eigen::Vector2d model = fit.centre + Eigen::Vector2d(c * fit.arm.x() - s * fit.arm.y(),
                                                                   s * fit.arm.x() + c * fit.arm.y());
        sum += (positions[i].head<2>() - model).squaredNorm();
    }
    fit.rms = std::sqrt(sum / double(n));
    return fit;
}

Closure turnClosure(const std::deque<FramePts>& frames, double t0, double t1) {
    Closure out;
    const double D = t1 - t0;
    std::unordered_map<uint64_t, Cell> grid;
    grid.reserve(200000);
    size_t starts = 0;
    for (const auto& f : frames) {
        // D is the turn's duration, so a 10 s turn fills the grid from its first 1.5 s. Frames
        // between the two windows are used by neither loop.
        if (!(f.t <= t0 + 0.15 * D)) continue;
        for (const auto& p : f.pts) {
            Cell& c = grid[cellKey(cellIndex(p.x()), cellIndex(p.y()), cellIndex(p.z()))];
            c.sx += p.x();
            c.sy += p.y();
            c.sz += p.z();
            ++c.count;
            ++starts;
        }
    }
    // Too sparse a start would make matching meaningless, so both results keep their defaults:
    // distance -1, fraction 0.
    if (starts < 1000) return out;

    std::vector<float> matched;
    matched.reserve(200000);
    size_t ends = 0;
    for (const auto& f : frames) {
        if (!(f.t >= t1 - 0.15 * D)) continue;
        for (const auto& p : f.pts) {
            ++ends;
            const int32_t ix = cellIndex(p.x()), iy = cellIndex(p.y()), iz = cellIndex(p.z());
            float best = -1;
            // Seven cells per axis, 343 lookups per point. This finds any centroid within 3 cm on
            // each axis; the 6 cm limit below then cuts the far corners, where three offsets of
            // nearly 4 cm would give almost 6.9 cm.
            for (int dx = -3; dx <= 3; ++dx)
                for (int dy = -3; dy <= 3; ++dy)
                    for (int dz = -3; dz <= 3; ++dz) {
                        auto it = grid.find(cellKey(ix + dx, iy + dy, iz + dz));
                        if (it == grid.end()) continue;
                        const Cell& c = it->second;
                        const float n = float(c.count);
                        const float ex = p.x() - c.sx / n, ey = p.y() - c.sy / n, ez = p.z() - c.sz / n;
                        const float d = std::sqrt(ex * ex + ey * ey + ez * ez);
                        if (best < 0 || d < best) best = d;
                    }
            if (best >= 0 && double(best) < 0.06) matched.push_back(best);
        }
    }
    if (ends == 0) return out;
    out.fraction = double(matched.size()) / double(ends);
    // The share stands even when there are too few matches for a median. With 200 matches the
    // median taken is the 101st smallest, converted from metres to centimetres.
    if (matched.size() >= 200) {
        const auto mid = matched.begin() + std::ptrdiff_t(matched.size() / 2);
        std::nth_element(matched.begin(), mid, matched.end());
        out.distance = 100.0 * double(*mid);
    }
    return out;
}

// The comparisons are written so that a NaN residual fails, while an unmeasured closure of -1
// passes and leaves the decision to the residual alone.
bool stationValid(double rms, double closureCm) { return rms < 0.05 && !(closureCm > 3.5); }

StationDet::StationDet(std::function<void(const std::string&)> say) : say_(std::move(say)) {}

// Resets all claims, keeping found_ the same length as presses_, which cloture and report rely on
// when indexing. Call it before the frames arrive, since update reads the presses for its height
// tolerance.
void StationDet::setPresses(std::vector<double> presses) {
    presses_ = std::move(presses);
    found_.assign(presses_.size(), false);
}

// The given pose becomes the anchor and the first sample, so positions_ and headings_ stay paired.
// Recorded stations and press claims are untouched.
void StationDet::demarre(double t, const Eigen::Vector3d& p, double h) {
    active_ = true;
    t0_ = t1_ = t;
    anchorXY_ = p.head<2>();
    anchorZ_ = p.z();
    headingSum_ = 0;
    lastHeading_ = h;
    positions_.assign(1, p);
    headings_.assign(1, h);
    framePts_.clear();
}

void StationDet::update(const varu::EstimationFrame& frame) {
    const double t = frame.stamp;
    const Eigen::Vector3d p = frame.T_world_imu.translation();
    const double h = headingOf(frame.T_world_imu);
    if (!active_) {
        demarre(t, p, h);
    } else {
        // Wrapped so that crossing the heading jump counts as a small step: from 3.1 to -3.1 the
        // raw difference is -6.2, which becomes about 0.083 rad.
        double d = h - lastHeading_;
        while (d > kPi) d -= 2 * kPi;
        while (d < -kPi) d += 2 * kPi;
        // From 70 s before a press to 10 s after it, the scanner may move further in height
        // without ending the candidate.
        double heightTolerance = 0.15;
        for (double press : presses_)
            if (press - 70.0 <= t && t <= press + 10.0) heightTolerance = 0.8;
        // Distance is taken from the first pose, not the previous one, so slow drift also ends a
        // candidate. Absolute heading steps are summed, so turning back adds to the total instead
        // of cancelling.
        if ((p.head<2>() - anchorXY_).norm() < 0.25 && std::abs(p.z() - anchorZ_) < heightTolerance) {
            headingSum_ += std::abs(d);
            lastHeading_ = h;
            t1_ = t;
            positions_.push_back(p);
            headings_.push_back(h);
        } else {
            cloture();
            demarre(t, p, h);
        }
    }
    // Must follow the branch above: demarre empties framePts_, so storing earlier would lose the
    // first frame of a new candidate.
    garde(frame);
}

void StationDet::garde(const varu::EstimationFrame& frame) {
    if (!frame.frame || frame.frame->size() == 0) return;
    FramePts fp;
    fp.t = frame.stamp;
    const auto& pts = frame.frame->points;
    for (size_t i = 0; i < pts.size(); i += 8) {
        const Eigen::Vector3d q = pts[i].head<3>();
        const double r2 = q.squaredNorm();
        // Squared limits for 0.5 m and 20 m, measured from the sensor and therefore tested before
        // the move to world coordinates.
        if (r2 < 0.25 || r2 > 400.0) continue;
        fp.pts.push_back((frame.T_world_lidar * q).cast<float>());
    }
    framePts_.push_back(std::move(fp));
    // Trimmed in batches: the 801st frame removes the oldest 300 and leaves 501.
    if (framePts_.size() > 800) framePts_.erase(framePts_.begin(), framePts_.begin() + 300);
}

// A candidate that is too short, has turned less than 4.71 rad (about 270°) or has under 20
// positions is dropped without a message. The others are judged, and a second call in a row does
// nothing because active_ is already false.
void StationDet::cloture() {
    if (active_ && t1_ - t0_ >= minDuration_ && headingSum_ >= 4.71 && positions_.size() >= 20) {
        const RigidFit fit = fitRigidRotation(positions_, headings_);
        // The first press in list order that falls between 2 s before the start and 10 s after the
        // end claims the station.
        int press = -1;
        for (size_t i = 0; i < presses_.size() && press < 0; ++i)
            if (t0_ - 2.0 <= presses_[i] && presses_[i] <= t1_ + 10.0) press = int(i);
        const Closure closure = framePts_.size() >= 10 ? turnClosure(framePts_, t0_, t1_) : Closure{};
        Station st;
        st.t0 = t0_;
        st.t1 = t1_;
        st.cx = fit.centre.x();
        st.cy = fit.centre.y();
        st.bras = 100.0 * fit.arm.norm();
        st.lacet = headingSum_ * 180.0 / kPi;
        st.residu = 100.0 * fit.rms;
        st.fermeture = closure.distance;
        st.apparies = closure.fraction;
        if (stationValid(fit.rms, closure.distance)) {
            st.statut = press >= 0 ? 1 : 0;
            if (press >= 0) found_[size_t(press)] = true;
            stations_.push_back(st);
        } else if (press >= 0) {
            // A press outweighs a failed check: the station is kept with statut 2 so that later
            // users can tell it from a validated one.
            st.statut = 2;
            found_[size_t(press)] = true;
            stations_.push_back(st);
            say_(cfmt("station sur appui n°%d : %.1f s, lacet %.0f°, résidu %.1f cm, fermeture %.1f cm — GARDÉE sur "
                      "appui, NON validée (odométrie instable ?)",
                      press + 1, st.t1 - st.t0, st.lacet, st.residu, st.fermeture));
        } else if (!(fit.rms < 0.05)) {
            // When both checks fail, the residual is the reason given; the last branch is reached
            // only by a closure above 3.5 cm.
            say_(cfmt("station rejetée : %.1f s, lacet %.0f°, résidu rotation rigide %.1f cm", st.t1 - st.t0,
                      st.lacet, st.residu));
        } else {
            say_(cfmt("station rejetée : %.1f s, lacet %.0f°, fermeture 0/360° %.1f cm (%.0f %% appariés) — rotation "
                      "glissée ?",
                      st.t1 - st.t0, st.lacet, st.fermeture, st.apparies * 100.0));
        }
    }
    active_ = false;
    framePts_.clear();
}

// With no station the file is not touched, so one from an earlier run stays as it was. Unclaimed
// presses are listed either way.
void StationDet::report(const std::string& stationsPath) const {
    if (!stations_.empty()) {
        std::string text;
        for (const Station& s : stations_) {
            using talvex::formatFixed;
            text += formatFixed(s.t0, 6) + " " + formatFixed(s.t1, 6) + " " + formatFixed(s.cx, 4) + " " +
                    formatFixed(s.cy, 4) + " " + formatFixed(s.bras, 1) + " " + formatFixed(s.lacet, 0) + " " +
                    formatFixed(s.residu, 2) + " " + formatFixed(s.fermeture, 2) + " " + formatFixed(s.apparies, 2) +
                    " " + talvex::formatInt(s.statut) + "\n";
        }
        talvex::writeFileAtomically(stationsPath, text);  // a side file that cannot be written is not reported
        for (size_t i = 0; i < stations_.size(); ++i) {
            const Station& s = stations_[i];
            const char* suffix = s.statut == 1 ? " [appui]" : s.statut == 2 ? " [sur appui, NON validée]" : "";
            say_(cfmt("station %zu : %.1f s → %.1f s (%.0f s, lacet %.0f°, bras %.1f cm, résidu %.2f cm, fermeture "
                      "%.2f cm / %.0f %% appariés)%s",
                      i + 1, s.t0, s.t1, s.t1 - s.t0, s.lacet, s.bras, s.residu, s.fermeture, s.apparies * 100.0,
                      suffix));
        }
    }
    for (size_t j = 0; j < presses_.size(); ++j)
        if (!found_[j])
            say_(cfmt("appui STATION n°%zu (t=%.1f) : AUCUNE station trouvée autour — pas de tour complet, ou "
                      "odométrie perdue",
                      j + 1, presses_[j]));
}

}  // namespace gorran

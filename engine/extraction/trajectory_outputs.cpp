/*
 * Writes the stored trajectory and the scan stations as text files, in the same frame as the
 * exported cloud. An export takes the georeference and projection from their stores, moves the
 * poses or station means through that frame, formats the numbers and hands the whole text over for
 * one atomic write. Because the frame is read at call time, the stores must be filled before a
 * save. The self-test fills them with a synthetic walk, moves a cloud along a separate path,
 * exports through the public function and compares the two results.
 */
#include "engine/extraction/trajectory_outputs.h"

#include <unistd.h>

#include <cmath>
#include <limits>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/cstring.h"
#include "engine/core/common/lignes.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/georef/crs_projection.h"
#include "engine/georef/georef_fit.h"
#include "engine/extraction/tum.h"
#include "engine/interface/stores.h"
#include "engine/core/common/work_folder.h"
#include "talvex.h"

namespace talvex {

namespace {

// The frame has three states: no georeference leaves poses untouched, a georeference alone gives
// east-north-up, and both together give projected coordinates. A projection without a georeference
// counts as the first state in every method.
struct ExportFrame {
    std::optional<Georeference::Info> geo;
    std::optional<CrsXform> xform;

    std::string text() const {
        if (geo && xform) return "CRS projeté (recentré, unité du CRS)";
        if (geo) return "ENU (mètres, nord = +Y, haut = +Z)";
        return "repère local SLAM";
    }

    // Turns the point about the vertical by the heading held as cosine and sine, then shifts it.
    // Height is only shifted, never tilted. With cy = 0, sy = 1 and a shift of (10, 20, 1), the
    // point (1, 0, 0) becomes (10, 21, 1).
    Vec3 position(const Vec3& p) const {
        if (!geo) return p;
        const auto& g = *geo;
        const Vec3 enu{g.cy * p.x - g.sy * p.y + g.tx, g.sy * p.x + g.cy * p.y + g.ty, p.z + g.tz};
        // The rotation stays east-north-up: no grid convergence.
        return xform ? projectedFromTangent(enu, g, *xform) : enu;
    }

    SE3 pose(const SE3& s) const {
        if (!geo) return s;
        const auto& g = *geo;
        SE3 out;
        out.t = position(s.t);
        // Turning each column is the same as multiplying the heading rotation on the left of R, so
        // the sensor's axes follow the turn applied to its position.
        for (int j = 0; j < 3; ++j) {
            const Vec3 c = s.R.col(j);
            out.R.col(j) = {g.cy * c.x - g.sy * c.y, g.sy * c.x + g.cy * c.y, c.z};
        }
        return out;
    }
};

ExportFrame currentFrame() {
    ExportFrame f{GeoStore::get(), CrsXformStore::get()};
    // A projection without a georeference has nothing to project from.
    if (!f.geo) f.xform.reset();
    return f;
}

// Poses of the frame self-test: 20 along +x rising 1 cm each, then 20 along
// +y turned a quarter turn, one a second from 1.7e9 s.
std::vector<TrajPose> selfTestTrajectory() {
    std::vector<TrajPose> traj;
    for (int i = 0; i < 40; ++i) {
        TrajPose p;
        p.time = 1.7e9 + i;
        if (i < 20) {
            p.pose.t = {0.5 * i, 0, 0.01 * i};
        } else {
            p.pose.t = {10, 0.5 * i - 10, 0.2};
            p.pose.R = expSO3({0, 0, 3.14159265358979323846 / 2});
        }
        traj.push_back(p);
    }
    return traj;
}

// Returns 1 when the exported trajectory lies on the cloud and 0 otherwise. It overwrites the
// trajectory, georeference and CRS stores and does not restore them, so whatever a caller had
// stored there is lost.
int32_t trajFrameSelfTest() {
    const std::vector<TrajPose> traj = selfTestTrajectory();
    TrajStore::set(traj);
    std::vector<float> x, y, z;
    for (const TrajPose& p : traj) {
        x.push_back(float(p.pose.t.x));
        y.push_back(float(p.pose.t.y));
        z.push_back(float(p.pose.t.z));
    }
    // Fixes of the same walk turned 30 degrees and shifted 12 m east, 7 m
    // south, near latitude 41.69.
    std::vector<Georeference::Fix> fixes;
    const double c30 = std::cos(3.14159265358979323846 / 6), s30 = std::sin(3.14159265358979323846 / 6);
    for (const TrajPose& p : traj) {
        const double e = c30 * p.pose.t.x - s30 * p.pose.t.y + 12, n = s30 * p.pose.t.x + c30 * p.pose.t.y - 7;
        // Dividing by metres per degree turns the offsets into latitude and longitude. The first
        // pose, at the origin, gives e = 12 and n = -7, so its fix lies slightly north-south and
        // east-west of the reference by those amounts.
        fixes.push_back({p.time, 41.69 + n / 111067.2677926791, -71.55 + e / 83251.66420449267, p.pose.t.z + 41.5, 4,
                         18, 0.8});
    }
    const auto fit = Georeference::compute(traj, fixes, false);
    if (!fit) return 0;
    for (size_t i = 0; i < x.size(); ++i) {
        // Both inputs are copied first because x[i] is overwritten before y[i] is computed from
        // it.
        const double px = x[i], py = y[i];
        x[i] = float(fit->cy * px - fit->sy * py + fit->tx);
        y[i] = float(fit->sy * px + fit->cy * py + fit->ty);
        z[i] = float(z[i] + fit->tz);
    }
    GeoStore::set(fit->info);
    CRSStore::set(std::nullopt);
    CrsXformStore::set(std::nullopt);
    // The cloud's projection: transverse Mercator, recentred on the first
    // point's whole kilometres, heights plus alt0.
    CrsXform xf{CRSProjection::tm, 6378137, 298.257222101, -71.5, 41.0833333333, 0.99999375, 0, 100000, 0, 1, 0, 0};
    std::vector<Vec3> projected;
    for (size_t i = 0; i < x.size(); ++i) projected.push_back(projectedFromTangent({x[i], y[i], z[i]}, fit->info, xf));
    // The projection above ran with a zero origin, so these are full coordinates kept in double.
    // Subtracting the origin before the cast to float matters: around 95 km neighbouring floats
    // are 1/128 m apart, coarser than the 1 mm this test allows.
    xf.e0 = std::floor(projected.front().x / 1000) * 1000;
    xf.n0 = std::floor(projected.front().y / 1000) * 1000;
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = float(projected[i].x - xf.e0);
        y[i] = float(projected[i].y - xf.n0);
        z[i] = float(projected[i].z);
    }
    const PointCloud cloud(x, y, z);
    // From here on each return removes the handle first, so the synthetic cloud does not stay in
    // its store.
    const int64_t handle = CloudStore::add(cloud);
    CRSStore::set(CRSOrigin{xf.e0, xf.n0, 0, xf.unit});
    CrsXformStore::set(xf);

    // Written where no other user can place or read a file of that name.
    WorkFolder folder("doduz-traj-selftest-");
    const std::string file = folder.path() + "/doduz-traj-selftest-" + formatInt(long(::getpid())) + ".tum";
    // Goes through the public export, which reads the stores set above, so the frame selection is
    // tested along with the arithmetic. The 40 is the number of synthetic poses.
    if (!folder.ok() || doduz_save_trajectory(file.c_str()) != 40) {
        CloudStore::remove(handle);
        return 0;
    }
    std::string text;
    if (!readWholeFile(file, text)) {
        CloudStore::remove(handle);
        return 0;
    }
    double worst = 0;
    int compared = 0;
    for (const std::string& line : lignes(text, true)) {
        if (line[0] == '#') continue;
        std::vector<double> v;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
            if (j > i)
                if (auto d = parseDouble(std::string_view(line).substr(i, j - i))) v.push_back(*d);
            i = j;
        }
        // A row without a time and three coordinates ends the comparison, which leaves the count
        // below 40 and fails the test.
        if (v.size() < 4 || size_t(compared) >= x.size()) break;
        // Column 0 is the time, so the position starts at column 1. Rows are paired with cloud
        // points by index, which relies on the export keeping the trajectory's order.
        const double d[3] = {v[1] - x[size_t(compared)], v[2] - y[size_t(compared)], v[3] - z[size_t(compared)]};
        for (double e : d) worst = std::max(worst, std::fabs(e));
        ++compared;
    }
    elog("traj-frame-selftest : " + formatInt(compared) + " poses, écart max nuage↔trajectoire " +
         formatFixed(worst * 1000, 4) + " mm");
    CloudStore::remove(handle);
    // The count is needed as well as the distance: worst starts at 0, so a file with no rows would
    // otherwise pass.
    return worst < 0.001 && compared == 40 ? 1 : 0;
}

// Rounds half away from zero; non-finite or out-of-range headings are written
// as they are.
std::string headingText(double deg) {
    // The bound sits just under the largest long long, about 9.22e18. Converting a larger or
    // non-finite double to an integer is undefined behaviour.
    if (!std::isfinite(deg) || std::fabs(deg) >= 9.2e18) return formatShortest(deg);
    return formatInt((long long)std::round(deg));
}

}  // namespace

// Transforms a local copy, so the store keeps its SLAM frame and a second export does not apply
// the georeference twice. The label and the poses come from one snapshot of the frame and
// therefore agree.
std::pair<std::string, std::vector<TrajPose>> trajectoireExport() {
    std::vector<TrajPose> traj = TrajStore::get();
    const ExportFrame f = currentFrame();
    for (auto& p : traj) p.pose = f.pose(p.pose);
    return {f.text(), std::move(traj)};
}

}  // namespace talvex

using namespace talvex;

extern "C" {

// Returns the number of poses written, or -1 on failure. An empty trajectory still produces a file
// with its three header lines and returns 0. Exceptions are turned into -1 because they must not
// cross the C interface.
int32_t doduz_save_trajectory(const char* path) {
    try {
        auto [frame, poses] = trajectoireExport();
        std::string text = "# repère : " + frame + "\n# méthode : " + SlamChoixStore::texte() +
                           "\n# timestamp tx ty tz qx qy qz qw\n";
        for (const auto& p : poses) {
            const Quaternion q = p.pose.R.toQuaternion();
            text += formatShortest(p.time) + " " + formatShortest(p.pose.t.x) + " " + formatShortest(p.pose.t.y) +
                    " " + formatShortest(p.pose.t.z) + " " + formatShortest(q.x) + " " + formatShortest(q.y) + " " +
                    formatShortest(q.z) + " " + formatShortest(q.w) + "\n";
        }
        if (!writeFileAtomically(fromCString(path), text)) return -1;
        return int32_t(poses.size());
    } catch (...) {
        return -1;
    }
}

// Returns the number of station lines written, 0 when there are none, or -1 on failure. Stations
// that match no pose are left out, so the result can be smaller than the number stored.
int32_t doduz_save_stations(const char* path) {
    try {
        const std::string target = fromCString(path);
        // With nothing to write, a stations file left by an earlier export
        // beside the new cloud would pass for this scan's: remove it.
        auto nothing = [&] {
            // Only a successful removal is logged; when no file was there, the call stays silent.
            if (::unlink(target.c_str()) == 0)
                elog("stations : aucune station pour cette extraction — ancien fichier supprimé (" + target + ")");
            return 0;
        };
        const auto stations = StationStore::get();
        if (stations.empty()) return nothing();
        const auto traj = TrajStore::get();
        if (traj.empty()) return nothing();
        const ExportFrame f = currentFrame();
        std::string text =
            "# stations (trépied + tête panoramique) — position = moyenne de la trajectoire sur l'intervalle\n"
            "# t0 t1 x y z lacet_deg fermeture_cm apparies\n";
        int32_t lines = 0;
        for (const auto& s : stations) {
            Vec3 sum{0, 0, 0};
            size_t n = 0;
            // Both ends of the interval count, so a station with t0 equal to t1 still picks up a
            // pose at exactly that time.
            for (const auto& p : traj)
                if (s.t0 <= p.time && p.time <= s.t1) {
                    sum += p.pose.t;
                    ++n;
                }
            // Also guards the division by n below.
            if (n == 0) continue;
            // The mean is taken in the SLAM frame and transformed once. Poses at x = 2, 3 and 4
            // average to 3 before any georeference is applied.
            const Vec3 w = f.position(sum / double(n));
            text += formatShortest(s.t0) + " " + formatShortest(s.t1) + " " + formatShortest(w.x) + " " +
                    formatShortest(w.y) + " " + formatShortest(w.z) + " " + headingText(s.lacetDeg) + " " +
                    formatFixed(s.fermetureCm, 2) + " " + formatFixed(s.apparies, 2) + "\n";
            ++lines;
        }
        // Stations may exist while none overlaps the trajectory; that case also removes the old
        // file rather than writing a header alone.
        if (lines == 0) return nothing();
        if (!writeFileAtomically(target, text)) return -1;
        return lines;
    } catch (...) {
        return -1;
    }
}

int32_t doduz_traj_frame_selftest(void) {
    try {
        // An exception is reported as 0, the same result as a mismatch.
        return trajFrameSelfTest();
    } catch (...) {
        return 0;
    }
}

}  // extern "C"

#include "engine/extraction/trajectory_outputs.h"

#include <unistd.h>

#include <cmath>
#include <limits>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/cstring.h"
#include "engine/core/common/numfmt.h"
#include "talvex.h"

namespace talvex {

namespace {

struct ExportFrame {
    std::optional<Georeference::Info> geo;
    std::optional<CrsXform> xform;

    std::string text() const {
        if (geo && xform) return "CRS projeté (recentré, unité du CRS)";
        if (geo) return "ENU (mètres, nord = +Y, haut = +Z)";
        return "repère local SLAM";
    }

    Vec3 position(const Vec3& p) const {
        if (!geo) return p;
        const auto& g = *geo;
        const Vec3 enu{g.cy * p.x - g.sy * p.y + g.tx, g.sy * p.x + g.cy * p.y + g.ty, p.z + g.tz};
        // A projection is only stored by the CRS projection export, which is
        // not part of this engine yet; nothing can reach this branch before it.
        return enu;
    }

    SE3 pose(const SE3& s) const {
        if (!geo) return s;
        const auto& g = *geo;
        SE3 out;
        out.t = position(s.t);
        for (int j = 0; j < 3; ++j) {
            const Vec3 c = s.R.col(j);
            out.R.col(j) = {g.cy * c.x - g.sy * c.y, g.sy * c.x + g.cy * c.y, c.z};
        }
        return out;
    }
};

ExportFrame currentFrame() { return {GeoStore::get(), CrsXformStore::get()}; }

// Rounds half away from zero; non-finite or out-of-range headings are written
// as they are.
std::string headingText(double deg) {
    if (!std::isfinite(deg) || std::fabs(deg) >= 9.2e18) return formatShortest(deg);
    return formatInt((long long)std::round(deg));
}

}  // namespace

std::pair<std::string, std::vector<TrajPose>> trajectoireExport() {
    std::vector<TrajPose> traj = TrajStore::get();
    const ExportFrame f = currentFrame();
    for (auto& p : traj) p.pose = f.pose(p.pose);
    return {f.text(), std::move(traj)};
}

}  // namespace talvex

using namespace talvex;

extern "C" {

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

int32_t doduz_save_stations(const char* path) {
    try {
        const std::string target = fromCString(path);
        // With nothing to write, a stations file left by an earlier export
        // beside the new cloud would pass for this scan's: remove it.
        auto nothing = [&] {
            ::unlink(target.c_str());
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
            for (const auto& p : traj)
                if (s.t0 <= p.time && p.time <= s.t1) {
                    sum += p.pose.t;
                    ++n;
                }
            if (n == 0) continue;
            const Vec3 w = f.position(sum / double(n));
            text += formatShortest(s.t0) + " " + formatShortest(s.t1) + " " + formatShortest(w.x) + " " +
                    formatShortest(w.y) + " " + formatShortest(w.z) + " " + headingText(s.lacetDeg) + " " +
                    formatFixed(s.fermetureCm, 2) + " " + formatFixed(s.apparies, 2) + "\n";
            ++lines;
        }
        if (lines == 0) return nothing();
        if (!writeFileAtomically(target, text)) return -1;
        return lines;
    } catch (...) {
        return -1;
    }
}

}  // extern "C"

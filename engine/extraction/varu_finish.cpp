/*
 * Completes a cloud after its trajectory is known: ground is added under the tripod stations
 * first, then the cloud is coloured, so that the added points can receive colours too.
 * finishVaruResult records in a GroundFill where the added points start and how many there are,
 * and colour uses that range to limit or count its work. Station rows and the station-coloured
 * flag come from StationStore, and progress and colour statistics go out through Progress and
 * ColorStatStore.
 */
#include "engine/extraction/varu_finish.h"

#include <cmath>

#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"

namespace talvex {

StationSpots stationSpots(const std::vector<std::vector<double>>& rows, const std::vector<TrajPose>& trajectory) {
    StationSpots s;
    for (const auto& row : rows) {
        if (row.size() < 2) continue;
        const double t0 = row[0], t1 = row[1];
        double sx = 0, sy = 0;
        int64_t n = 0;
        for (const auto& p : trajectory)
            if (t0 <= p.time && p.time <= t1) {
                sx += p.pose.t.x;
                sy += p.pose.t.y;
                ++n;
            }
        // Without a pose there is no mean to take. Skipping before both pushes keeps centres and
        // windows at the same length, one pair per accepted row.
        if (n == 0) continue;
        s.centres.push_back({sx / double(n), sy / double(n)});
        s.windows.emplace_back(t0 - 2, t1 + 2);
    }
    return s;
}

FillSettings fillSettings() {
    FillSettings f;
    // Text that parseDouble rejects leaves the default in place, separately for each setting.
    if (auto v = getEnv("DODUZ_FILL_RADIUS"))
        if (auto d = parseDouble(*v)) f.radius = *d;
    if (auto v = getEnv("DODUZ_FILL_CELL"))
        if (auto d = parseDouble(*v)) f.cell = *d;
    return f;
}

namespace {

// Added points (from index `before`, `added` of them) with a colour that is
// not black.
int64_t colouredAdded(const PointCloud& cloud, int64_t before, int64_t added) {
    int64_t n = 0;
    for (int64_t i = before; i < before + added; ++i) {
        const size_t k = size_t(i);
        // The colour arrays may be shorter than the cloud; once one index is past an end, the
        // later ones are too.
        if (k >= cloud.red.size() || k >= cloud.green.size() || k >= cloud.blue.size()) break;
        if (cloud.red[k] || cloud.green[k] || cloud.blue[k]) ++n;
    }
    return n;
}

void colour(PointCloud& cloud, const std::vector<TrajPose>& trajectory, WorldColouring& c, const std::string& scanDir,
            const std::vector<ImuSample>& imu, const EngineOptionsValues& options, const GroundFill& fill) {
    const bool stationColoured = StationStore::colored();
    bool used360 = false;
    if (options.colSrc == 1) {
        elog("colorisation : caméra(s) du scanner (choix de l'utilisateur)");
    } else if (!envIs("DODUZ_360", "0") && !stationColoured) {
        if (auto cam = c.build360(scanDir, imu, cloud, trajectory)) {
            elog("colorisation : caméra 360 externe (" + formatInt((long long)cam->frames) + " frames, corrélation gyro " +
                 formatFixed(cam->corr, 2) + ")");
            c.useCamera360();
            used360 = true;
        }
    }
    if (options.colSrc == 2 && !used360)
        elog("colorisation : caméra 360 demandée mais aucune vidéo 360 exploitable — caméra du scanner utilisée");

    const int64_t before = fill.before, added = fill.added;
    if (stationColoured) {
        elog("colorisation : faite par le chemin stations (locale à la station)");
        if (added > 0 && before >= 0) {
            Progress::setStage("fill");
            // Colours and statistics are saved because recolorWorld may change both. The
            // statistics go back right after the call, and the colours of the first `before`
            // points once the array sizes have been checked.
            const std::vector<uint8_t> r = cloud.red, g = cloud.green, b = cloud.blue;
            const ImageColorizer::Stats stats = c.lastStats();
            const auto& windows = fill.spots.windows;
            // Only points from index `before` on are to be coloured, and only from frames that
            // stationFrame accepts.
            c.recolorWorld(cloud, trajectory, 20, before, [&](double t) { return stationFrame(t, windows); });
            c.setLastStats(stats);
            // The station path's colours stay on the points it coloured (the
            // fill appends colours of its own to a coloured cloud).
            if (int64_t(r.size()) >= before && int64_t(cloud.red.size()) == before + added && before > 0 &&
                int64_t(g.size()) >= before && int64_t(b.size()) >= before && int64_t(cloud.green.size()) >= before &&
                int64_t(cloud.blue.size()) >= before) {
                std::copy(r.begin(), r.begin() + before, cloud.red.begin());
                std::copy(g.begin(), g.begin() + before, cloud.green.begin());
                std::copy(b.begin(), b.begin() + before, cloud.blue.begin());
            }
            elog("sol : " + formatInt((long long)colouredAdded(cloud, before, added)) + " des " +
                 formatInt((long long)added) + " points ajoutés colorisés par les images des tours");
            Progress::setStage("");
        }
        return;
    }
    Progress::setStage("colorize");
    // Index 0 and an empty filter mean the whole cloud and every frame.
    c.recolorWorld(cloud, trajectory, 20, 0, {});
    Progress::setStage("");
    // Statistics are published on this path only; the station path returns earlier.
    ColorStatStore::set(c.lastStats());
    if (added >= 1 && before >= 0)
        elog("sol : " + formatInt((long long)colouredAdded(cloud, before, added)) + " des " +
             formatInt((long long)added) + " points ajoutés colorisés par les images");
}

}  // namespace

bool stationFrame(double t, const std::vector<std::pair<double, double>>& windows) {
    // Rounding absorbs floating-point noise: 12.4 gives 124, a multiple of 4, while 12.5 gives 125
    // and is refused. The comparison is negated so that NaN, which fails any comparison, returns
    // false. The bound lies below 2^53, where doubles still hold every integer exactly.
    const double k = std::round(10 * t);
    if (!(std::fabs(k) < 9e15) || std::fmod(k, 4.0) != 0) return false;
    for (const auto& [w0, w1] : windows)
        if (w0 <= t && t <= w1) return true;
    return false;
}

GroundFill finishVaruResult(PointCloud& cloud, const std::vector<TrajPose>& trajectory, WorldColouring* colorizer,
                            const std::string& scanDir, const std::vector<ImuSample>& imu,
                            const EngineOptionsValues& options) {
    GroundFill fill;
    if (options.fillGnd && !envIs("DODUZ_FILL_GROUND", "0")) {
        fill.spots = stationSpots(StationStore::rows(), trajectory);
        if (!fill.spots.centres.empty()) {
            Progress::setStage("fill");
            // Taken before the fill, so it is also the index of the first added point. It stays -1
            // when no station has poses, which tells colour that no fill ran.
            fill.before = cloud.count();
            const FillSettings f = fillSettings();
            fill.added = CloudFilters::fillGround(cloud, fill.spots.centres, f.radius, f.cell, 1.6);
            Progress::setStage("");
        }
    }
    // A null colouriser is allowed and leaves the cloud with the ground fill only.
    if (colorizer) colour(cloud, trajectory, *colorizer, scanDir, imu, options, fill);
    return fill;
}

}  // namespace talvex
